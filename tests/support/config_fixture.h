// Small config files built byte by byte, independently of the library's
// own writer, for tests of loading, the crop update and composition.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "zelvo.h"

namespace zelvo_test {

struct Header {
    std::uint16_t mapWidth = 0, mapHeight = 0;
    std::uint16_t leftBlendStart = 0, leftBlendEnd = 0, rightBlendStart = 0, rightBlendEnd = 0;
    std::uint16_t fullStartX = 0, fullEndX = 0;
    std::uint16_t cropStartX = 0, cropEndX = 0, cropStartY = 0, cropEndY = 0;
};

inline void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline std::vector<std::uint8_t> HeaderBytes(const Header& h)
{
    std::vector<std::uint8_t> out;
    for (std::uint16_t v : {h.mapWidth, h.mapHeight, h.leftBlendStart, h.leftBlendEnd, h.rightBlendStart,
                            h.rightBlendEnd, h.fullStartX, h.fullEndX, h.cropStartX, h.cropEndX, h.cropStartY,
                            h.cropEndY})
        PutU16(out, v);
    return out;
}

inline std::vector<std::uint8_t> ConfigBytes(const Header& h, const std::vector<MapEntry>& table)
{
    std::vector<std::uint8_t> out = HeaderBytes(h);
    for (const MapEntry& e : table)
        for (std::uint16_t v : {e.srcX, e.srcY, e.weightX, e.weightY, e.valid}) PutU16(out, v);
    return out;
}

// A table of the header's size whose every entry samples (1, 1) of the side
// frame with full weights: valid for any frame of at least 3 x 3 pixels.
inline std::vector<MapEntry> UniformTable(const Header& h, std::uint16_t valid = 1)
{
    const MapEntry e{1, 1, 256, 256, valid};
    return std::vector<MapEntry>(std::size_t{h.mapWidth} * h.mapHeight, e);
}

// A header for cameras of w x h pixels with calibration-like bounds.
inline Header CameraHeader(std::uint16_t w, std::uint16_t h)
{
    Header hd;
    hd.mapWidth = static_cast<std::uint16_t>(3 * w);
    hd.mapHeight = h;
    hd.leftBlendStart = w;
    hd.leftBlendEnd = static_cast<std::uint16_t>(w + w / 4);
    hd.rightBlendStart = static_cast<std::uint16_t>(2 * w - w / 4);
    hd.rightBlendEnd = static_cast<std::uint16_t>(2 * w);
    hd.fullStartX = static_cast<std::uint16_t>(w / 2);
    hd.fullEndX = static_cast<std::uint16_t>(2 * w + w / 2);
    hd.cropStartX = w;
    hd.cropEndX = static_cast<std::uint16_t>(2 * w);
    hd.cropStartY = 0;
    hd.cropEndY = h;
    return hd;
}

inline std::filesystem::path TempDir()
{
    const char* env = std::getenv("ZELVO_TEST_TMP");
    std::filesystem::path dir = env != nullptr ? env : std::filesystem::temp_directory_path() / "zelvo-tests";
    std::filesystem::create_directories(dir);
    return dir;
}

// A fresh path in the scratch directory, unique per test and name.
inline std::string TempPath(const std::string& name)
{
    static int serial = 0;
    const auto path = TempDir() / (std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-" + name);
    std::filesystem::remove_all(path);
    return path.string();
}

// A fresh empty directory for one test.
inline std::filesystem::path ScratchDir(const std::string& name)
{
    const std::filesystem::path dir = TempPath(name);
    std::filesystem::create_directories(dir);
    return dir;
}

// The names in a directory, to show what a call left behind.
inline std::set<std::string> Listing(const std::filesystem::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// The little-endian 16-bit value at a byte offset of a file's bytes.
inline std::uint16_t U16At(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zelvo_test
