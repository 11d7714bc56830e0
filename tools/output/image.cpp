#include "output/image.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "base/common.h"
#include "base/output_file.h"

namespace zelvo::tool {

std::string ImageFormat(const OutputFile& output)
{
    const std::string extension = LowerExtension(output.path());
    if (extension == "png" || extension == "bmp" || extension == "webp") return "." + extension;
    if (extension == "jpg" || extension == "jpeg") return ".jpg";
    if (extension == "tif" || extension == "tiff") return ".tif";
    // Standard output, a descriptor or a FIFO has no name to go by.
    if (extension.empty() && !output.ReplacesFile()) return ".png";
    throw UsageError("cannot tell the image format of " + output.Name() + " from its name" +
                     (extension.empty() ? std::string() : " (." + extension + ")") +
                     "; end it in .png, .jpg, .tif, .bmp or .webp");
}

void SaveImage(OutputFile& output, const cv::Mat& image)
{
    const std::string format = ImageFormat(output);
    std::vector<std::uint8_t> encoded;
    std::vector<int> parameters;
    if (format == ".jpg") parameters = {cv::IMWRITE_JPEG_QUALITY, 95};
    if (format == ".webp") parameters = {cv::IMWRITE_WEBP_QUALITY, 95};
    bool encodedOk = false;
    try {
        encodedOk = cv::imencode(format, image, encoded, parameters);
    } catch (const cv::Exception&) {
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
