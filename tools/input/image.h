// Still images as camera inputs: PNG and JPEG files read, their sizes
// checked from their headers before the decoder allocates the picture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace zelvo::tool {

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

// The stills of a rig's cameras, each of its own size: checkSize (may be
// empty) is given each input's index and size, from its header before it
// is decoded and again after. roles name the inputs in messages.
std::vector<cv::Mat> LoadRigStills(const std::vector<std::string>& paths, const std::vector<std::string>& roles,
                                   const std::function<void(std::size_t, cv::Size)>& checkSize);

}  // namespace zelvo::tool
