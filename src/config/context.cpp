// The combine context: loading a config file into a host's record, the
// choice of output mode, and release of the record's buffers.
#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "common/memory.h"
#include "config/config_file.h"
#include "common/record_slots.h"
#include "config/rig_file.h"
#include "config/rig_load.h"
#include "zelvo.h"

namespace {

using zelvo::kEntryBytes;

// A directory is not a config file. Windows refuses to open one; POSIX
// opens it and fails on the first read, which would look like a damaged
// file (7) instead of one that cannot be opened (2).
bool IsDirectory(std::FILE* file) noexcept
{
#if defined(_WIN32)
    (void)file;
    return false;
#else
    struct stat status {};
    return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

// A pipe, FIFO, socket or character device: a stream that cannot seek.
bool IsStream(std::FILE* file) noexcept
{
#if defined(_WIN32)
    (void)file;
    return false;
#else
    struct stat status {};
    return fstat(fileno(file), &status) == 0 &&
           (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISSOCK(status.st_mode));
#endif
}

// Reads the table of an open file, whose header is in the record, into
// the record. Returns 0 or 7; on 7 after the allocation, map keeps the
// partial table.
std::uint8_t LoadTableAfterHeader(std::FILE* file, CombineParam& context) noexcept
{
    const std::uint64_t count = zelvo::TableEntryCount(context.mapWidth, context.mapHeight);
    const std::uint64_t bytes = count * kEntryBytes;

    // A file shorter than its header claims can never load.
    if (zelvo::EndsWithin(file, bytes)) return ZELVO_ERR_LOAD;

    // The table comes with room for the record's slots ahead of it.
    context.map = zelvo::AllocateRecordTable(count);
    if (context.map == nullptr) return ZELVO_ERR_LOAD;
    if (zelvo::ReadTable(file, context.map, count) < count) return ZELVO_ERR_LOAD;
    return ZELVO_OK;
}

// Reads the header and the table of an open file into the record.
std::uint8_t LoadTable(std::FILE* file, CombineParam& context) noexcept
{
    if (!zelvo::ReadHeaderFields(file, zelvo::HeaderFieldsOf(context))) return ZELVO_ERR_LOAD;
    return LoadTableAfterHeader(file, context);
}

// A stream is told apart by its first bytes, as it cannot be measured: a
// rig file's magic, and then the whole rig file (a longer one is
// damaged), or a three-camera header and its table. *rig says which.
std::uint8_t LoadStream(std::FILE* file, CombineParam& context, bool* rig) noexcept
{
    unsigned char head[zelvo::rig::kRigLongestFile + 1];
    static_assert(sizeof head >= zelvo::kHeaderBytes, "a three-camera header fits the rig file's buffer");
    std::size_t length = std::fread(head, 1, zelvo::kHeaderBytes, file);
    *rig = length >= sizeof zelvo::rig::kRigMagic &&
           std::memcmp(head, zelvo::rig::kRigMagic, sizeof zelvo::rig::kRigMagic) == 0;
    if (*rig) {
        length += std::fread(head + length, 1, sizeof head - length, file);
        return zelvo::rig::LoadRigBytes(head, length, context);
    }
    if (length < static_cast<std::size_t>(zelvo::kHeaderBytes)) return ZELVO_ERR_LOAD;
    zelvo::ParseHeaderFields(head, zelvo::kHeaderFieldCount, zelvo::HeaderFieldsOf(context));
    return LoadTableAfterHeader(file, context);
}

}  // namespace

extern "C" {

ZELVO_API uint8_t ZELVO_CALL Zelvo_InitCombineParam(CombineParam* context, const char* configPath)
{
    if (context == nullptr || configPath == nullptr) return ZELVO_ERR_ARGUMENT;

    // Whatever the record held before is the host's to have released.
    context->map = nullptr;
    context->output = nullptr;

    std::FILE* file = std::fopen(configPath, "rb");
    if (file == nullptr) return ZELVO_ERR_FILE;
    if (IsDirectory(file)) {
        std::fclose(file);
        return ZELVO_ERR_FILE;
    }
    // A rig file (two to eight cameras, its table built from its model) or
    // a three-camera config file.
    bool rig = false;
    std::uint8_t loaded;
    if (IsStream(file)) {
        loaded = LoadStream(file, *context, &rig);
    } else {
        rig = zelvo::rig::LooksLikeRigFile(file);
        loaded = rig ? zelvo::rig::LoadRigFile(file, *context) : LoadTable(file, *context);
    }
    std::fclose(file);
    if (loaded != ZELVO_OK) return loaded;

    // Composition reads the side frames at every valid entry's 2 x 2
    // neighbourhood; a table that points outside them is damaged.
    if (!rig && !zelvo::TableFitsFrames(context->map, context->mapWidth, context->mapHeight)) {
        zelvo::FreeRecordTable(context->map);
        context->map = nullptr;
        return ZELVO_ERR_LOAD;
    }

    // Room for an I420 frame of the whole panorama, which bounds either mode.
    const std::uint64_t pixels = zelvo::TableEntryCount(context->mapWidth, context->mapHeight);
    context->output = static_cast<uint8_t*>(zelvo::AllocateBytes(pixels * 3 / 2));
    if (context->output == nullptr) return ZELVO_ERR_MEMORY;

    // Whatever composition keeps of a loaded table (its ready form, which
    // the fast kernels read instead of the entries), through the hook it
    // registered; without it composition reads the entries alike.
    zelvo::RunLoadedTableHook(*context);
    return ZELVO_OK;
}

ZELVO_API uint8_t ZELVO_CALL Zelvo_SetShowMode(uint8_t mode, CombineParam* context,
                                                uint16_t* outWidth, uint16_t* outHeight)
{
    if (context == nullptr || outWidth == nullptr || outHeight == nullptr) return ZELVO_ERR_ARGUMENT;

    // Stored before it is examined: an unknown mode stays in the record and
    // composes as cropped mode.
    context->showMode = mode;
    if (mode == 0) {
        *outWidth = static_cast<uint16_t>(context->fullEndX - context->fullStartX);
        *outHeight = context->mapHeight;
        return ZELVO_OK;
    }
    if (mode == 1) {
        *outWidth = static_cast<uint16_t>(context->cropEndX - context->cropStartX);
        *outHeight = static_cast<uint16_t>(context->cropEndY - context->cropStartY);
        return ZELVO_OK;
    }
    return ZELVO_ERR_ARGUMENT;
}

ZELVO_API uint8_t ZELVO_CALL Zelvo_ReleaseRC(CombineParam* context)
{
    if (context == nullptr) return ZELVO_ERR_ARGUMENT;
    if (context->output != nullptr) {
        zelvo::FreeBytes(context->output);
        context->output = nullptr;
    }
    if (context->map != nullptr) {
        // With the table go the blocks hanging from its slots.
        zelvo::FreeRecordTable(context->map);
        context->map = nullptr;
    }
    return ZELVO_OK;
}

}  // extern "C"
