// Frames as the library sees them (planar I420, tightly packed) and their
// conversion from and to the BGR images that OpenCV reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zelvo.h"

namespace zelvo::tool {

// Bytes of an I420 frame of even width and height.
inline std::size_t I420Bytes(int width, int height) noexcept
{
    return std::size_t(width) * std::size_t(height) * 3 / 2;
}

// The layouts of raw 4:2:0 frames: I420 (planes Y, U, V) and NV12 (plane Y,
// then U,V pairs interleaved); both take width * height * 3 / 2 bytes.
enum class PixelFormat { kI420, kNv12 };
// "i420" or "nv12" (also "yuv420p", ffmpeg's name for I420); UsageError otherwise.
PixelFormat ParsePixelFormat(const std::string& text);
const char* PixelFormatName(PixelFormat format) noexcept;   // "I420", "NV12"

struct I420Frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;

    I420Frame() = default;
    I420Frame(int w, int h) : width(w), height(h), bytes(I420Bytes(w, h)) {}

    std::uint8_t* y() noexcept { return bytes.data(); }
    std::uint8_t* u() noexcept { return bytes.data() + std::size_t(width) * height; }
    std::uint8_t* v() noexcept { return u() + std::size_t(width / 2) * (height / 2); }
    const std::uint8_t* y() const noexcept { return bytes.data(); }
    const std::uint8_t* u() const noexcept { return bytes.data() + std::size_t(width) * height; }
    const std::uint8_t* v() const noexcept { return u() + std::size_t(width / 2) * (height / 2); }
};

// Row pointers of one 4:2:0 frame packed in bytes (width x height, in the
// layout given), as the library reads and writes it.
ZelvoImage DescribeFrame(std::vector<std::uint8_t>& bytes, int width, int height, PixelFormat format);

// BGR (even width and height) to I420 and back, with OpenCV's conversion.
I420Frame BgrToI420(const cv::Mat& bgr);
cv::Mat I420ToBgr(const std::uint8_t* bytes, int width, int height);

}  // namespace zelvo::tool
