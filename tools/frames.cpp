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
    if (!yuv.isContinuous() || yuv.total() != frame.bytes.size()) {
        throw ToolError("internal: unexpected I420 layout from the colour conversion");
    }
    std::memcpy(frame.bytes.data(), yuv.data, frame.bytes.size());
    return frame;
}

cv::Mat I420ToBgr(const std::uint8_t* bytes, int width, int height)
{
    // cvtColor reads the planes from one single-channel matrix of 3H/2 rows.
    const cv::Mat yuv(height * 3 / 2, width, CV_8UC1, const_cast<std::uint8_t*>(bytes));
    cv::Mat bgr;
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_I420);
    return bgr;
}

void SaveImage(OutputFile& output, const cv::Mat& image)
{
    const std::string extension = LowerExtension(output.path());
    const bool jpeg = extension == "jpg" || extension == "jpeg";
    std::vector<std::uint8_t> encoded;
    std::vector<int> parameters;
    if (jpeg) parameters = {cv::IMWRITE_JPEG_QUALITY, 95};
    if (!cv::imencode(jpeg ? ".jpg" : ".png", image, encoded, parameters)) {
        throw ToolError("cannot encode " + output.Name());
    }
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
