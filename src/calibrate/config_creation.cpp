// Config file creation, the last step of calibration: the table from the
// two transforms, the cropped rectangle, and a new config file.
//
// The file is written under a temporary name beside the target and renamed
// over it only once every byte has reached the disk, so a calibration that
// fails half way (a full disk, a size limit, a failing close) leaves an
// existing config file exactly as it was and reports 2.
#include <cstdint>
#include <cstring>

#include "calibrate/calibrate.h"
#include "calibrate/platform_dir.h"
#include "common/memory.h"
#include "config/config_file.h"

namespace zelvo {

namespace {

// Room for a directory part of up to 255 characters and its terminator.
constexpr std::size_t kDirectoryBufferSize = 260;
constexpr std::size_t kLongestDirectoryPart = 255;

// When the file cannot be created, its directory may be missing: makes
// that one level, named by everything before the last backslash or, when
// there is none, the last forward slash. Deeper missing levels are not
// made. False when there is no separator, the directory part is too long,
// or the directory cannot be made (also when it exists already).
bool MakeMissingDirectory(const char* configPath) noexcept
{
    const char* separator = std::strrchr(configPath, '\\');
    if (separator == nullptr) separator = std::strrchr(configPath, '/');
    if (separator == nullptr) return false;

    const auto length = static_cast<std::size_t>(separator - configPath);
    if (length > kLongestDirectoryPart) return false;
    char directory[kDirectoryBufferSize] = {};
    std::memcpy(directory, configPath, length);
    return MakeOneDirectory(directory);
}

std::uint8_t WriteConfig(const char* configPath, CombineParam& record) noexcept
{
    // An empty name names no file and has no directory part.
    if (configPath == nullptr || configPath[0] == '\0') return ZELVO_ERR_FILE;
    // A read-only file or a directory in the target's place could not be
    // opened for writing; a rename would replace it regardless.
    if (TargetRefusesReplacement(configPath)) return ZELVO_ERR_FILE;

    TemporaryFile temp;
    CreateTemporaryBeside(configPath, temp);
    if (temp.file == nullptr) {
        // A directory made here stays, whatever follows.
        if (!MakeMissingDirectory(configPath)) return ZELVO_ERR_FILE;
        CreateTemporaryBeside(configPath, temp);
        if (temp.file == nullptr) return ZELVO_ERR_FILE;
    }

    FindValidRectangle(record);

    std::uint16_t values[kHeaderFieldCount];
    CopyHeaderValues(record, values);
    bool complete = WriteHeaderFields(temp.file, values);
    const std::uint64_t count = TableEntryCount(record.mapWidth, record.mapHeight);
    if (complete && WriteTable(temp.file, record.map, count) < count) complete = false;
    if (!complete) {
        DiscardTemporary(temp);
        return ZELVO_ERR_FILE;
    }
    return CommitTemporary(temp) ? ZELVO_OK : ZELVO_ERR_FILE;
}

}  // namespace

std::uint8_t CreateConfigFile(const char* configPath, std::int32_t width, std::int32_t height,
                              std::int32_t leftBlendStart, std::int32_t leftBlendEnd,
                              std::int32_t rightBlendStart, std::int32_t rightBlendEnd) noexcept
{
    auto* record = static_cast<CombineParam*>(AllocateBytes(sizeof(CombineParam)));
    if (record == nullptr) return ZELVO_ERR_MEMORY;
    // Zeroed so that nothing is ever read uninitialised; output and
    // showMode stay unused.
    *record = CombineParam{};
    record->leftBlendStart = static_cast<std::uint16_t>(leftBlendStart);
    record->leftBlendEnd = static_cast<std::uint16_t>(leftBlendEnd);
    record->rightBlendStart = static_cast<std::uint16_t>(rightBlendStart);
    record->rightBlendEnd = static_cast<std::uint16_t>(rightBlendEnd);

    // No file or directory is touched unless the table is complete and
    // covers the centre image.
    std::uint8_t result = GenerateMap(width, height, *record);
    if (result == ZELVO_OK) result = WriteConfig(configPath, *record);

    FreeBytes(record->map);
    FreeBytes(record);
    return result;
}

}  // namespace zelvo
