/*
 * Turns a panorama into an encoded still in memory and then writes it out in one piece. The
 * extension of the output's name selects a row of the encoder table, which gives the OpenCV format
 * and whether a quality setting applies. Encoding comes before the output is opened, and the
 * commit comes last, so a failure at any step throws without committing.
 */
#include "output/image.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "base/common.h"
#include "base/output_file.h"

namespace zelvo::tool {

namespace {

// The encoders by the extensions that choose them, with their settings.
struct ImageEncoder {
    const char* extension;   // of the output's name, lower case
    const char* format;      // OpenCV's name of the encoder
    int qualityParameter;    // 0: none
};

constexpr ImageEncoder kEncoders[] = {
    {"png", ".png", 0},
    {"jpg", ".jpg", cv::IMWRITE_JPEG_QUALITY},
    {"jpeg", ".jpg", cv::IMWRITE_JPEG_QUALITY},
    {"tif", ".tif", 0},
    {"tiff", ".tif", 0},
    {"bmp", ".bmp", 0},
    {"webp", ".webp", cv::IMWRITE_WEBP_QUALITY},
};

// The table holds lower-case extensions without the dot. A name with an unlisted extension is
// refused even when the output replaces no file; PNG is the fallback only when there is no
// extension at all.
const ImageEncoder& EncoderFor(const OutputFile& output)
{
    const std::string extension = LowerExtension(output.path());
    for (const ImageEncoder& encoder : kEncoders) {
        if (extension == encoder.extension) return encoder;
    }
    // Standard output, a descriptor or a FIFO has no name to go by.
    if (extension.empty() && !output.ReplacesFile()) return kEncoders[0];
    throw UsageError("cannot tell the image format of " + output.Name() + " from its name" +
                     (extension.empty() ? std::string() : " (." + extension + ")") +
                     "; end it in .png, .jpg, .tif, .bmp or .webp");
}

}  // namespace

std::string ImageFormat(const OutputFile& output)
{
    return EncoderFor(output).format;
}

void SaveImage(OutputFile& output, const cv::Mat& image)
{
    const ImageEncoder& encoder = EncoderFor(output);
    const std::string format = encoder.format;
    std::vector<std::uint8_t> encoded;
    std::vector<int> parameters;
    // JPEG and WebP are encoded at quality 95; the other formats pass an empty list and keep
    // OpenCV's defaults.
    if (encoder.qualityParameter != 0) parameters = {encoder.qualityParameter, 95};
    bool encodedOk = false;
    try {
        encodedOk = cv::imencode(format, image, encoded, parameters);
    } catch (const cv::Exception&) {
        // OpenCV may report failure by returning false or by throwing, and both end in the same
        // ToolError.
        encodedOk = false;
    }
    if (!encodedOk) throw ToolError("cannot encode " + output.Name() + " as " + format.substr(1));
    std::FILE* file = output.Open();
    if (std::fwrite(encoded.data(), 1, encoded.size(), file) != encoded.size()) {
        throw ToolError("cannot write " + output.Name() + ": " + ErrnoText(errno));
    }
    output.Commit();
}

void SaveImage(const std::filesystem::path& path, const cv::Mat& image)
{
    OutputFile output(path);
    SaveImage(output, image);
}

}  // namespace zelvo::tool
