/*
 * Describes packed 4:2:0 frames to the library and converts between them and OpenCV's BGR images.
 * DescribeFrame only points into the caller's bytes, whereas both conversions return pixels of
 * their own. The plane arithmetic relies on even width and height.
 */
#include "base/frames.h"

#include <cstring>

#include <opencv2/imgproc.hpp>

#include "base/common.h"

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

// Row pointers of one 4:2:0 frame packed in bytes, as the library reads and
// writes it.
ZelvoImage DescribeFrame(std::vector<std::uint8_t>& bytes, int width, int height, PixelFormat format)
{
    ZelvoImage image{};
    std::uint8_t* y = bytes.data();
    // For 640 x 480 the chroma starts at byte 307200. In I420 the V plane follows 320 * 240 =
    // 76800 bytes later, at 384000, and the frame ends at 460800.
    std::uint8_t* chroma = y + std::size_t(width) * height;
    // The image borrows these pointers, so the vector must outlive it and must not be resized
    // meanwhile.
    image.planes[0] = y;
    image.strides[0] = width;
    if (format == PixelFormat::kNv12) {
        image.format = ZELVO_FORMAT_NV12;
        image.planes[1] = chroma;
        // A chroma row holds width / 2 pairs of two bytes, hence a full width.
        image.strides[1] = width;
    } else {
        image.format = ZELVO_FORMAT_I420;
        image.planes[1] = chroma;
        image.planes[2] = chroma + std::size_t(width / 2) * (height / 2);
        image.strides[1] = width / 2;
        image.strides[2] = width / 2;
    }
    return image;
}

I420Frame BgrToI420(const cv::Mat& bgr)
{
    I420Frame frame(bgr.cols, bgr.rows);
    cv::Mat yuv;
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
    // The result has one channel, so total() counts bytes; the single memcpy below needs them
    // without gaps between rows.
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

}  // namespace zelvo::tool
