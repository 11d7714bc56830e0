// The crop-rectangle update: replaces the four crop fields of an existing
// config file and writes the whole header and table back from offset 0.
// The file keeps its length; bytes after the table are never touched.
#include <cstdio>

#include "common/memory.h"
#include "config/config_file.h"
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

}  // namespace

extern "C" ZELVO_API uint8_t ZELVO_CALL Zelvo_UpdateConfigFile(uint16_t cropStartX, uint16_t cropEndX,
                                                                uint16_t cropStartY, uint16_t cropEndY,
                                                                const char* configPath)
{
    if (cropStartX >= cropEndX || cropStartY >= cropEndY || configPath == nullptr)
        return ZELVO_ERR_ARGUMENT;

    std::FILE* file = std::fopen(configPath, "rb+");
    if (file == nullptr) return ZELVO_ERR_FILE;
    std::uint8_t result = UpdateOpenFile(file, NewRectangle{cropStartX, cropEndX, cropStartY, cropEndY});
    // A close that fails after our writes may have lost them.
    if (std::fclose(file) != 0 && result == ZELVO_OK) result = ZELVO_ERR_UPDATE_WRITE;
    return result;
}
