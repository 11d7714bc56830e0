// Frames as the library sees them (planar I420, tightly packed) and their
// conversion from and to the BGR images that OpenCV reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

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

// The size that a PNG or JPEG file's header gives (for a JPEG, as its Exif
// orientation turns it, the way the decoder does), read without decoding;
// nullopt for other formats and for headers that cannot be read.
std::optional<cv::Size> ImageHeaderSize(std::span<const std::uint8_t> bytes);

// An image file read into memory but not decoded yet, so that its size can
// be checked before the decoder allocates the picture.
struct ImageFile {
    std::filesystem::path path;
    std::string role;                     // names the input in messages ("left")
    std::vector<std::uint8_t> bytes;
    std::optional<cv::Size> headerSize;   // ImageHeaderSize(bytes)
};
ImageFile ReadImageFile(const std::filesystem::path& path, const std::string& role);
// 8-bit BGR; ToolError when the bytes are not an image OpenCV can decode,
// are a damaged PNG or JPEG, or a JPEG cut short (which the decoder would
// fill with grey). What the image libraries print is kept off standard error.
cv::Mat DecodeImage(const ImageFile& file);

// Reads a PNG or JPEG still as 8-bit BGR; ToolError for a missing file or
// one that is not an image. `role` names the input in messages ("left").
cv::Mat LoadImage(const std::filesystem::path& path, const std::string& role);

// The left, centre and right stills of one size. The sizes in the files'
// headers are compared, and checkSize (may be empty) is given the common
// size, before any of them is decoded, so that a huge or mismatched image
// is refused without the memory its picture would take.
struct Stills {
    cv::Mat left, centre, right;
};
Stills LoadStills(const std::filesystem::path& left, const std::filesystem::path& centre,
                  const std::filesystem::path& right, const std::function<void(cv::Size)>& checkSize);

// BGR (even width and height) to I420 and back, with OpenCV's conversion.
I420Frame BgrToI420(const cv::Mat& bgr);
cv::Mat I420ToBgr(const std::uint8_t* bytes, int width, int height);

class OutputFile;

// The encoder's extension for an image written to output, from the end of
// its name: ".png", ".jpg" (also for .jpeg), ".tif" (also .tiff), ".bmp" or
// ".webp"; ".png" for standard output, a descriptor or a FIFO without an
// extension. UsageError for any other name, before anything is written.
std::string ImageFormat(const OutputFile& output);

// Encodes an image in the format ImageFormat() names and writes it through
// an OutputFile ("-" writes standard output).
void SaveImage(OutputFile& output, const cv::Mat& image);
void SaveImage(const std::filesystem::path& path, const cv::Mat& image);

}  // namespace zelvo::tool
