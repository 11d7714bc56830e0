// The crop-rectangle update: replaces the four crop fields of an existing
// config file and writes the whole header and table back from offset 0.
// The file keeps its length; bytes after the table are never touched.
#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/memory.h"
#include "config/config_file.h"
#include "config/rig_file.h"
#include "zelvo.h"

namespace {

struct NewRectangle {
    std::uint16_t startX, endX, startY, endY;
};

// Everything after the file is open; the caller closes it.
std::uint8_t UpdateOpenFile(std::FILE* file, const NewRectangle& rect) noexcept
{
    CombineParam header{};
    if (!zelvo::ReadHeaderFields(file, zelvo::HeaderFieldsOf(header))) return ZELVO_ERR_UPDATE_READ;

    if (rect.startX < header.fullStartX || rect.endX > header.fullEndX || rect.endY > header.mapHeight)
        return ZELVO_ERR_ARGUMENT;

    const std::uint64_t count = zelvo::TableEntryCount(header.mapWidth, header.mapHeight);
    const std::uint64_t bytes = count * zelvo::kEntryBytes;
    // A file shorter than its header claims cannot be read completely.
    if (zelvo::EndsWithin(file, bytes)) return ZELVO_ERR_UPDATE_READ;

    auto* table = static_cast<MapEntry*>(zelvo::AllocateBytes(bytes));
    if (table == nullptr) return ZELVO_ERR_MEMORY;

    std::uint8_t result = ZELVO_OK;
    if (zelvo::ReadTable(file, table, count) < count) {
        result = ZELVO_ERR_UPDATE_READ;
    } else if (std::fseek(file, 0, SEEK_SET) != 0) {
        result = ZELVO_ERR_UPDATE_WRITE;  // nothing written yet
    } else {
        std::uint16_t values[zelvo::kHeaderFieldCount];
        zelvo::CopyHeaderValues(header, values);
        values[8] = rect.startX;
        values[9] = rect.endX;
        values[10] = rect.startY;
        values[11] = rect.endY;
        // Every write is attempted, and a flush that fails means the bytes
        // may not have reached the file.
        bool complete = zelvo::WriteHeaderFields(file, values);
        if (zelvo::WriteTable(file, table, count) < count) complete = false;
        if (std::fflush(file) != 0) complete = false;
        if (!complete) result = ZELVO_ERR_UPDATE_WRITE;
    }
    zelvo::FreeBytes(table);
    return result;
}

// Opens the config for reading and writing, and only when it is a regular
// file: a FIFO, a device or a directory in its place gives null. The file is opened without waiting (a FIFO with no
// writer would block an ordinary open or its first read for ever) and
// looked at before anything is read.
std::FILE* OpenRegularForUpdate(const char* path) noexcept
{
#if defined(_WIN32)
    const int descriptor = _open(path, _O_RDWR | _O_BINARY);
    if (descriptor < 0) return nullptr;
    struct _stat64 info;
    if (_fstat64(descriptor, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        _close(descriptor);
        return nullptr;
    }
    std::FILE* file = _fdopen(descriptor, "rb+");
    if (file == nullptr) _close(descriptor);
    return file;
#else
    const int descriptor = ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat info;
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return nullptr;
    }
    // Regular files never block; clear the flag all the same.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags == -1 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        ::close(descriptor);
        return nullptr;
    }
    std::FILE* file = ::fdopen(descriptor, "rb+");
    if (file == nullptr) ::close(descriptor);
    return file;
#endif
}

}  // namespace

extern "C" ZELVO_API uint8_t ZELVO_CALL Zelvo_UpdateConfigFile(uint16_t cropStartX, uint16_t cropEndX,
                                                                uint16_t cropStartY, uint16_t cropEndY,
                                                                const char* configPath)
{
    if (cropStartX >= cropEndX || cropStartY >= cropEndY || configPath == nullptr)
        return ZELVO_ERR_ARGUMENT;

    // Anything but a regular file cannot be a config to update: 2.
    std::FILE* file = OpenRegularForUpdate(configPath);
    if (file == nullptr) return ZELVO_ERR_FILE;
    // A rig file's windows follow from its model: it has no rectangle to
    // replace.
    if (zelvo::rig::LooksLikeRigFile(file)) {
        std::fclose(file);
        return ZELVO_ERR_ARGUMENT;
    }
    std::uint8_t result = UpdateOpenFile(file, NewRectangle{cropStartX, cropEndX, cropStartY, cropEndY});
    // A close that fails after our writes may have lost them.
    if (std::fclose(file) != 0 && result == ZELVO_OK) result = ZELVO_ERR_UPDATE_WRITE;
    return result;
}
