// Reads a config file for inspection: the 24-byte header of twelve
// little-endian 16-bit fields and the table of mapWidth x mapHeight
// entries of five such fields. Unlike loading in the library, this reader
// keeps whatever it finds (a short table, extra bytes) so that `zelvo info`
// can say what is wrong with a damaged file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "zelvo.h"

namespace zelvo::tool {

struct ConfigHeader {
    std::uint16_t mapWidth = 0;
    std::uint16_t mapHeight = 0;
    std::uint16_t leftBlendStart = 0;
    std::uint16_t leftBlendEnd = 0;
    std::uint16_t rightBlendStart = 0;
    std::uint16_t rightBlendEnd = 0;
    std::uint16_t fullStartX = 0;
    std::uint16_t fullEndX = 0;
    std::uint16_t cropStartX = 0;
    std::uint16_t cropEndX = 0;
    std::uint16_t cropStartY = 0;
    std::uint16_t cropEndY = 0;

    // Camera frame size that the panorama implies.
    int frameWidth() const noexcept { return mapWidth / 3; }
    int frameHeight() const noexcept { return mapHeight; }
};

inline constexpr int kConfigHeaderBytes = 24;
// A rig file is at most 1276 bytes; a damaged one is read this far.
inline constexpr std::size_t kRigReadLimit = 65536;
inline constexpr int kConfigEntryBytes = 10;

// The header field names in file order, and the value of field i.
extern const char* const kHeaderFieldNames[12];
std::uint16_t HeaderField(const ConfigHeader& header, int index) noexcept;

struct ConfigFile {
    std::uintmax_t fileSize = 0;   // bytes in the file (read to its end when it is no regular file)
    bool headerComplete = true;    // false only from InspectConfigFile, for files under 24 bytes
    // When the config was not a regular file (a FIFO, <(...)), it can be
    // read only once: every byte read, for the library to load a copy of.
    bool regularFile = true;
    std::vector<std::uint8_t> streamBytes;
    // A rig file (Zelvo_CreateRig: its first bytes are "ZELVORIG", also
    // when it is short): the file's bytes from its start, at most
    // kRigReadLimit of them; header and table are then left empty.
    bool rig = false;
    std::vector<std::uint8_t> rigBytes;
    ConfigHeader header;
    std::vector<MapEntry> table;   // the complete entries found, in file order
    std::uint64_t expectedEntries = 0;

    bool tableComplete() const noexcept { return table.size() == expectedEntries; }
    std::uint64_t expectedBytes() const noexcept
    {
        return kConfigHeaderBytes + expectedEntries * kConfigEntryBytes;
    }
    // Entry (x, y), or null when the table does not reach it.
    const MapEntry* At(int x, int y) const noexcept;
};

// Throws ToolError when the file cannot be read or is shorter than the
// header. With readTable false only the header and the size are read. The
// file is opened once, so a FIFO or a pipe (<(cat rig.cfg)) works too.
ConfigFile ReadConfigFile(const std::filesystem::path& path, bool readTable = true);
// The same, but a file shorter than the header is returned with
// headerComplete false (and a zero header) instead of refused.
ConfigFile InspectConfigFile(const std::filesystem::path& path);
// The same from a stream open for reading at the file's start (Python's
// zelvo.info() opens the file itself); path names it in messages.
ConfigFile InspectConfigStream(std::FILE* file, const std::filesystem::path& path);

// Whether a regular file starts with a rig file's "ZELVORIG"; false for
// anything else (a pipe is not read: its bytes can be read only once).
bool LooksLikeRigFile(const std::filesystem::path& path);

// Side-image position of a valid entry, recovered from its integer part and
// weights (weightX = floor(256 * (1 - fraction))), to within 1/256 pixel.
inline double EntryU(const MapEntry& entry) noexcept
{
    return entry.srcX + (256.0 - entry.weightX) / 256.0;
}
inline double EntryV(const MapEntry& entry) noexcept
{
    return entry.srcY + (256.0 - entry.weightY) / 256.0;
}

}  // namespace zelvo::tool
