/*
 * Reads a config file into a ConfigFile without judging its contents. The path-based readers share
 * ReadConfig, which opens the file and passes the stream to ReadConfigStream; InspectConfigStream
 * goes there directly with a stream the caller opened. ReadConfigStream first settles the size,
 * draining a pipe into memory, then reads the header bytes and branches: a rig file is kept as raw
 * bytes, anything else is decoded into header fields and table entries. The read order matters,
 * since the source moves forward and is never rewound.
 */
#include "info/config_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "base/common.h"

namespace zelvo::tool {

// This order is the file's order, and it has to match the value list in HeaderField and the
// pointer list in ReadConfigStream; a change to one needs the same change in the other two.
const char* const kHeaderFieldNames[12] = {
    "mapWidth",   "mapHeight", "leftBlendStart", "leftBlendEnd", "rightBlendStart", "rightBlendEnd",
    "fullStartX", "fullEndX",  "cropStartX",     "cropEndX",     "cropStartY",      "cropEndY"};

std::uint16_t HeaderField(const ConfigHeader& h, int index) noexcept
{
    const std::uint16_t values[12] = {h.mapWidth,        h.mapHeight,     h.leftBlendStart,
                                      h.leftBlendEnd,    h.rightBlendStart, h.rightBlendEnd,
                                      h.fullStartX,      h.fullEndX,      h.cropStartX,
                                      h.cropEndX,        h.cropStartY,    h.cropEndY};
    // An index outside 0 to 11 gives 0, which cannot be told from a field that really holds 0.
    return (index >= 0 && index < 12) ? values[index] : 0;
}

const MapEntry* ConfigFile::At(int x, int y) const noexcept
{
    if (x < 0 || y < 0 || x >= header.mapWidth || y >= header.mapHeight) return nullptr;
    const std::uint64_t index = std::uint64_t(y) * header.mapWidth + std::uint64_t(x);
    // A position can lie inside the header's dimensions and still be missing from a short table.
    // With mapWidth 12, (3, 2) is index 27, which is null if 20 entries were read. The pointer is
    // valid as long as the table is not changed.
    return index < table.size() ? &table[index] : nullptr;
}

namespace {

std::uint16_t Le16(const std::uint8_t* bytes) noexcept
{
    // The low byte comes first: 0x34, 0x12 gives 0x1234, whatever the host's byte order.
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

namespace {

// Reads from a stream or from bytes in memory alike.
class Source {
public:
    // Neither pointer is owned. A null bytes selects the stream; otherwise the vector must stay
    // unchanged while the Source is in use.
    Source(std::FILE* file, const std::vector<std::uint8_t>* bytes) : file_(file), bytes_(bytes) {}
    std::size_t Read(std::uint8_t* dest, std::size_t count)
    {
        if (bytes_ == nullptr) return std::fread(dest, 1, count, file_);
        // offset_ never passes the vector's size, so the subtraction cannot wrap. At the end it
        // yields 0, just as fread does.
        const std::size_t got = std::min(count, bytes_->size() - offset_);
        std::copy_n(bytes_->data() + offset_, got, dest);
        offset_ += got;
        return got;
    }

private:
    std::FILE* file_;
    const std::vector<std::uint8_t>* bytes_;
    std::size_t offset_ = 0;
};

// Reads the config from an open stream, at its start; path names it in
// messages.
ConfigFile ReadConfigStream(std::FILE* file, const std::filesystem::path& path, bool readTable,
                            bool allowShortHeader)
{
    ConfigFile config;
    struct stat info{};
    // A failed fstat also counts as not regular, and the stream is then read to its end.
    config.regularFile = ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    if (config.regularFile) {
        config.fileSize = static_cast<std::uintmax_t>(info.st_size);
    } else {
        // Whatever is written into the pipe, to its end: its size is known
        // only then, and it cannot be read a second time.
        std::uint8_t chunk[65536];
        for (;;) {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
            config.streamBytes.insert(config.streamBytes.end(), chunk, chunk + got);
            // fread returns a short count at the end of the stream or on an error; the ferror test
            // after the loop tells the two apart.
            if (got < sizeof chunk) break;
        }
        if (std::ferror(file)) throw ToolError("cannot read config " + Shown(path) + ": read error");
        config.fileSize = config.streamBytes.size();
    }
    // A drained pipe has nothing left to give, so the header and table must come from the bytes
    // kept in memory.
    Source source(file, config.regularFile ? nullptr : &config.streamBytes);

    std::uint8_t head[kConfigHeaderBytes];
    const std::size_t got = source.Read(head, sizeof head);
    if (got >= 8 && std::memcmp(head, "ZELVORIG", 8) == 0) {
        // A rig file: read whole (up to the limit) for the rig's reader.
        config.rig = true;
        config.rigBytes.assign(head, head + got);
        std::uint8_t chunk[4096];
        // The loop runs only if the first read filled head, as a shorter file has already ended.
        // The last request is trimmed to the limit: after 24 + 15 x 4096 = 61464 bytes, just 4072
        // more are asked for.
        while (got == sizeof head && config.rigBytes.size() < kRigReadLimit) {
            const std::size_t more =
                source.Read(chunk, std::min(sizeof chunk, kRigReadLimit - config.rigBytes.size()));
            config.rigBytes.insert(config.rigBytes.end(), chunk, chunk + more);
            if (more == 0) break;
        }
        if (std::ferror(file)) throw ToolError("cannot read config " + Shown(path) + ": read error");
        return config;
    }
    if (got < sizeof head) {
        if (allowShortHeader && !std::ferror(file)) {
            config.headerComplete = false;
            config.fileSize = got;
            return config;
        }
        throw ToolError("damaged config " + Shown(path) + ": the file is " + std::to_string(got) +
                        " bytes long, shorter than the 24-byte header");
    }
    std::uint16_t* fields[12] = {&config.header.mapWidth,        &config.header.mapHeight,
                                 &config.header.leftBlendStart,  &config.header.leftBlendEnd,
                                 &config.header.rightBlendStart, &config.header.rightBlendEnd,
                                 &config.header.fullStartX,      &config.header.fullEndX,
                                 &config.header.cropStartX,      &config.header.cropEndX,
                                 &config.header.cropStartY,      &config.header.cropEndY};
    for (int i = 0; i < 12; ++i) *fields[i] = Le16(head + 2 * i);
    config.expectedEntries = std::uint64_t(config.header.mapWidth) * config.header.mapHeight;
    // expectedEntries is already set here, so expectedBytes() works for a caller that did not want
    // the table.
    if (!readTable) return config;

    // Read what is there, up to the size that the header promises, so that a
    // short table is reported rather than refused.
    const std::uint64_t present =
        config.fileSize >= kConfigHeaderBytes ? (config.fileSize - kConfigHeaderBytes) / kConfigEntryBytes : 0;
    const std::uint64_t available = std::min<std::uint64_t>(config.expectedEntries, present);
    // Reserving by what the file can hold, not by the header alone, keeps a small damaged file
    // that claims 65535 x 65535 entries from demanding gigabytes.
    config.table.reserve(static_cast<std::size_t>(available));
    std::vector<std::uint8_t> chunk(kConfigEntryBytes * 8192);
    // Works in batches of up to 8192 entries, so a table of 20000 takes reads of 8192, 8192 and
    // 3616. Bytes after the promised table are not read into it.
    while (config.table.size() < config.expectedEntries) {
        const std::uint64_t want =
            std::min<std::uint64_t>(8192, config.expectedEntries - config.table.size());
        const std::size_t bytes = source.Read(chunk.data(), want * kConfigEntryBytes);
        // The division drops an entry that was cut off partway, so the table holds complete
        // entries only.
        const std::size_t entries = bytes / kConfigEntryBytes;
        for (std::size_t i = 0; i < entries; ++i) {
            const std::uint8_t* e = chunk.data() + i * kConfigEntryBytes;
            config.table.push_back(MapEntry{Le16(e), Le16(e + 2), Le16(e + 4), Le16(e + 6), Le16(e + 8)});
        }
        if (bytes < want * kConfigEntryBytes) break;
    }
    if (std::ferror(file)) throw ToolError("cannot read config " + Shown(path) + ": read error");
    return config;
}

ConfigFile ReadConfig(const std::filesystem::path& path, bool readTable, bool allowShortHeader)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        throw ToolError("cannot open config " + Shown(path) + ": file not found");
    }
    // fopen can succeed on a directory under Linux, with the failure showing up at the first read,
    // so the case is caught here with a clearer message.
    if (std::filesystem::is_directory(path, error)) {
        throw ToolError("cannot open config " + Shown(path) + ": it is a directory");
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw ToolError("cannot open config " + Shown(path) + ": " + ErrnoText(errno));
    return ReadConfigStream(file.get(), path, readTable, allowShortHeader);
}

}  // namespace

bool LooksLikeRigFile(const std::filesystem::path& path)
{
    struct stat info{};
    // The type is checked before opening because fopen on a FIFO can block until a writer appears.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    char magic[8] = {};
    return std::fread(magic, 1, sizeof magic, file.get()) == sizeof magic &&
           std::memcmp(magic, "ZELVORIG", sizeof magic) == 0;
}

ConfigFile ReadConfigFile(const std::filesystem::path& path, bool readTable)
{
    return ReadConfig(path, readTable, false);
}

ConfigFile InspectConfigFile(const std::filesystem::path& path)
{
    return ReadConfig(path, true, true);
}

// The stream stays the caller's: it is read from its current position and is not closed here.
ConfigFile InspectConfigStream(std::FILE* file, const std::filesystem::path& path)
{
    return ReadConfigStream(file, path, true, true);
}

}  // namespace zelvo::tool
