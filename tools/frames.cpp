/*
 * Moves pictures between image files, BGR matrices and tightly packed I420 buffers. Loading checks
 * the path, reads the bytes into memory and lets OpenCV decode them. Saving picks a format from
 * the output's name, encodes in memory and then writes through an OutputFile. A failed decode or
 * encode becomes a ToolError, while an unknown pixel format or file extension is a UsageError.
 */
#include "frames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common.h"
#include "output_file.h"

namespace zelvo::tool {

PixelFormat ParsePixelFormat(const std::string& text)
{
    if (text == "i420" || text == "yuv420p") return PixelFormat::kI420;
    if (text == "nv12") return PixelFormat::kNv12;
    throw UsageError("pixel format '" + text + "' is neither 'i420' nor 'nv12'");
}

const char* PixelFormatName(PixelFormat format) noexcept
{
    return format == PixelFormat::kNv12 ? "NV12" : "I420";
}

cv::Mat LoadImage(const std::filesystem::path& path, const std::string& role)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        throw ToolError("cannot read the " + role + " image " + Shown(path) + ": file not found");
    }
    if (std::filesystem::is_directory(path, error)) {
        throw ToolError("cannot read the " + role + " image " + Shown(path) + ": it is a directory");
    }
    // Decoding from memory keeps OpenCV from printing its own warnings.
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    cv::Mat image;
    try {
        // IMREAD_COLOR gives three 8-bit channels, so a greyscale file also arrives as BGR. A
        // failed decode shows up as an empty matrix or as an exception, and the catch block folds
        // the second into the first.
        image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        image.release();
    }
    if (image.empty()) {
        throw ToolError("cannot read the " + role + " image " + Shown(path) +
                        ": not a PNG or JPEG image");
    }
    return image;
}

I420Frame BgrToI420(const cv::Mat& bgr)
{
    I420Frame frame(bgr.cols, bgr.rows);
    cv::Mat yuv;
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
    // The memcpy below needs one unbroken run of bytes of exactly this length. For 640 x 480 both
    // sides are 460800: 720 rows of 640 one-byte elements.
    if (!yuv.isContinuous() || yuv.total() != frame.bytes.size()) {
        throw ToolError("internal: unexpected I420 layout from the colour conversion");
    }
    std::memcpy(frame.bytes.data(), yuv.data, frame.bytes.size());
    return frame;
}

// The yuv matrix borrows the caller's bytes without copying them, so they must stay valid until
// the conversion ends; the returned matrix owns its pixels.
cv::Mat I420ToBgr(const std::uint8_t* bytes, int width, int height)
{
    // cvtColor reads the planes from one single-channel matrix of 3H/2 rows.
    const cv::Mat yuv(height * 3 / 2, width, CV_8UC1, const_cast<std::uint8_t*>(bytes));
    cv::Mat bgr;
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_I420);
    return bgr;
}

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
    // Encoding has succeeded by now, so an image that cannot be encoded never gets as far as
    // opening the output.
    std::FILE* file = output.Open();
    if (std::fwrite(encoded.data(), 1, encoded.size(), file) != encoded.size()) {
        throw ToolError("cannot write " + output.Name() + ": " + ErrnoText(errno));
    }
    // Reached only once fwrite has taken the whole buffer; a short write throws before the commit.
    output.Commit();
}

void SaveImage(const std::filesystem::path& path, const cv::Mat& image)
{
    OutputFile output(path);
    SaveImage(output, image);
}

}  // namespace zelvo::tool
