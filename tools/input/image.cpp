#include "input/image.h"

#include <cstring>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/common.h"
#include "input/standard_error.h"

namespace zelvo::tool {

namespace {

std::uint32_t Big32(const std::uint8_t* p) noexcept
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::optional<cv::Size> PngHeaderSize(std::span<const std::uint8_t> b)
{
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The signature, then the IHDR chunk: length, type, width, height.
    if (b.size() < 24 || std::memcmp(b.data(), kSignature, 8) != 0 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) {
        return std::nullopt;
    }
    const std::uint32_t width = Big32(b.data() + 16);
    const std::uint32_t height = Big32(b.data() + 20);
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return std::nullopt;
    return cv::Size(static_cast<int>(width), static_cast<int>(height));
}

// The orientation tag (1 to 8) of an Exif block after its "Exif\0\0"
// mark; 1 when IFD0 has none, 0 when the block cannot be read.
int ExifOrientation(const std::uint8_t* tiff, std::size_t size)
{
    if (size < 8) return 0;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 0;
    auto u16 = [&](std::size_t at) {
        return little ? unsigned(tiff[at]) | unsigned(tiff[at + 1]) << 8 : unsigned(tiff[at]) << 8 | tiff[at + 1];
    };
    auto u32 = [&](std::size_t at) { return std::uint32_t(u16(little ? at + 2 : at)) << 16 | u16(little ? at : at + 2); };
    const std::uint32_t ifd = u32(4);
    if (ifd > size || size - ifd < 2) return 0;
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t entry = std::size_t(ifd) + 2 + std::size_t(i) * 12;
        if (entry + 12 > size) return 0;
        if (u16(entry) == 0x0112) {
            const unsigned value = u16(entry + 8);
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

std::optional<cv::Size> JpegHeaderSize(std::span<const std::uint8_t> b)
{
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    std::optional<cv::Size> frame;
    int orientation = 1;
    bool firstApp1 = true;
    std::size_t pos = 2;
    while (pos + 2 <= b.size()) {
        if (b[pos] != 0xFF) return std::nullopt;
        const std::uint8_t marker = b[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        pos += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) break;                           // end, or the first scan
        if (pos + 2 > b.size()) return std::nullopt;
        const std::size_t length = std::size_t(b[pos]) << 8 | b[pos + 1];
        if (length < 2 || length > b.size() - pos) return std::nullopt;
        const std::uint8_t* segment = b.data() + pos + 2;
        const std::size_t segmentSize = length - 2;
        const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            if (segmentSize < 5) return std::nullopt;
            const int height = segment[1] << 8 | segment[2];
            const int width = segment[3] << 8 | segment[4];
            if (width == 0 || height == 0) return std::nullopt;  // height given later (DNL)
            frame = cv::Size(width, height);
        } else if (marker == 0xE1 && firstApp1) {
            // The decoder turns the picture by the first APP1 block's Exif orientation.
            firstApp1 = false;
            if (segmentSize >= 6 && std::memcmp(segment, "Exif\0\0", 6) == 0) {
                orientation = ExifOrientation(segment + 6, segmentSize - 6);
                if (orientation == 0) return std::nullopt;
            }
        }
        pos += length;
    }
    if (!frame) return std::nullopt;
    if (orientation >= 5) return cv::Size(frame->height, frame->width);  // turned by a quarter
    return frame;
}

// A JPEG whose first scan starts but that has no end marker after it was
// cut short: the decoder fills the missing rows with grey and says nothing.
// (An end marker cannot occur inside the scans, whose 0xFF bytes are
// followed by 0x00 or a restart marker.)
bool JpegCutShort(std::span<const std::uint8_t> b)
{
    if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) return false;
    std::size_t pos = 2;
    // Walk the segments to the first scan, as JpegHeaderSize does.
    while (pos + 4 <= b.size()) {
        if (b[pos] != 0xFF) return false;  // not a layout this check knows; the decoder judges it
        const std::uint8_t marker = b[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        if (marker == 0xD9) return false;
        const std::size_t length = std::size_t(b[pos + 2]) << 8 | b[pos + 3];
        if (marker == 0xDA) break;
        if (length < 2) return false;
        pos += 2 + length;
    }
    if (pos + 4 > b.size()) return true;  // ends before its first scan
    for (std::size_t i = b.size() - 1; i > pos; --i) {
        if (b[i] == 0xD9 && b[i - 1] == 0xFF) return false;
    }
    return true;
}

}  // namespace

std::optional<cv::Size> ImageHeaderSize(std::span<const std::uint8_t> bytes)
{
    if (std::optional<cv::Size> png = PngHeaderSize(bytes)) return png;
    return JpegHeaderSize(bytes);
}

ImageFile ReadImageFile(const std::filesystem::path& path, const std::string& role)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        throw ToolError("cannot read the " + role + " image " + Shown(path) + ": file not found");
    }
    if (std::filesystem::is_directory(path, error)) {
        throw ToolError("cannot read the " + role + " image " + Shown(path) + ": it is a directory");
    }
    ImageFile file{path, role, ReadWholeFile(path), std::nullopt};
    file.headerSize = ImageHeaderSize(file.bytes);
    return file;
}

cv::Mat DecodeImage(const ImageFile& file)
{
    if (JpegCutShort(file.bytes)) {
        throw ToolError("cannot read the " + file.role + " image " + Shown(file.path) +
                        ": the JPEG is cut short (it has no end marker)");
    }
    // Decoding from memory keeps OpenCV from printing its own warnings.
    cv::Mat image;
    try {
        const QuietStandardError quiet;
        image = cv::imdecode(file.bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        image.release();
    }
    if (image.empty()) {
        const bool known = file.headerSize.has_value();
        const bool png = known && file.bytes.size() > 1 && file.bytes[1] == 'P';
        throw ToolError("cannot read the " + file.role + " image " + Shown(file.path) + ": " +
                        (known ? std::string(png ? "a damaged PNG image" : "a damaged JPEG image")
                               : std::string("not a PNG or JPEG image")));
    }
    return image;
}

cv::Mat LoadImage(const std::filesystem::path& path, const std::string& role)
{
    return DecodeImage(ReadImageFile(path, role));
}

Stills LoadStills(const std::filesystem::path& left, const std::filesystem::path& centre,
                  const std::filesystem::path& right, const std::function<void(cv::Size)>& checkSize)
{
    ImageFile files[3] = {ReadImageFile(left, "left"), ReadImageFile(centre, "centre"), ReadImageFile(right, "right")};
    cv::Mat images[3];
    auto decode = [&](int i) {
        images[i] = DecodeImage(files[i]);
        files[i].bytes = {};
    };
    auto sameSizes = [](const cv::Size (&sizes)[3]) {
        if (sizes[0] != sizes[1] || sizes[2] != sizes[1]) {
            throw ToolError("the three images differ in size: left " + SizeText(sizes[0].width, sizes[0].height) +
                            ", centre " + SizeText(sizes[1].width, sizes[1].height) + ", right " +
                            SizeText(sizes[2].width, sizes[2].height));
        }
    };
    // Only an image whose header says nothing is decoded to learn its size.
    cv::Size sizes[3];
    for (int i = 0; i < 3; ++i) {
        if (!files[i].headerSize) decode(i);
        sizes[i] = files[i].headerSize ? *files[i].headerSize : images[i].size();
    }
    sameSizes(sizes);
    if (checkSize) checkSize(sizes[1]);
    for (int i = 0; i < 3; ++i) {
        if (images[i].empty()) decode(i);
        sizes[i] = images[i].size();
    }
    sameSizes(sizes);
    if (checkSize) checkSize(sizes[1]);
    return {images[0], images[1], images[2]};
}

std::vector<cv::Mat> LoadRigStills(const std::vector<std::string>& paths, const std::vector<std::string>& roles,
                                   const std::function<void(std::size_t, cv::Size)>& checkSize)
{
    // Every header is read and checked before any picture is decoded.
    std::vector<ImageFile> files;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        files.push_back(ReadImageFile(paths[i], roles[i]));
        if (files.back().headerSize && checkSize) checkSize(i, *files.back().headerSize);
    }
    std::vector<cv::Mat> images;
    for (std::size_t i = 0; i < files.size(); ++i) {
        images.push_back(DecodeImage(files[i]));
        files[i].bytes = {};
        if (checkSize) checkSize(i, images.back().size());
    }
    return images;
}

}  // namespace zelvo::tool
