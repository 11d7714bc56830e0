/*
 * Turns the bytes of a rig file into a built table attached to the host's record, and reads the
 * model back out of such a record. Loading runs in a fixed order: decode, build, refuse an empty
 * camera, allocate the map, attach the table, then write the header fields. A failure after the
 * build frees what was made so far, and the record's fields change once nothing more can fail.
 */
#include "config/rig_load.h"

#include "common/record_slots.h"
#include "config/rig_file.h"
#include "config/rig_model.h"
#include "config/rig_table.h"
#include "common/wide_table.h"

namespace zelvo::rig {

std::uint8_t LoadRigFile(std::FILE* file, CombineParam& context) noexcept
{
    // One byte more than the longest rig file, so that an overlong file shows as a length past the
    // limit and not as a valid prefix.
    unsigned char bytes[kRigLongestFile + 1];
    const std::size_t length = std::fread(bytes, 1, sizeof bytes, file);
    return LoadRigBytes(bytes, length, context);
}

std::uint8_t LoadRigBytes(const unsigned char* bytes, std::size_t length, CombineParam& context) noexcept
{
    RigModelCopy copy;
    if (!DecodeRigFile(bytes, length, &copy)) return ZELVO_ERR_LOAD;

    BuiltTable built{};
    if (BuildWideTable(copy.model, true, &built) != ZELVO_OK) return ZELVO_ERR_LOAD;
    if (built.emptyCamera >= 0) {
        ReleaseWideTable(built.table);
        return ZELVO_ERR_LOAD;
    }
    // The record's slots come with a table header of no entries.
    MapEntry* map = AllocateRecordTable(0);
    if (map == nullptr) {
        ReleaseWideTable(built.table);
        return ZELVO_ERR_LOAD;
    }
    // The slot is set through a copy, so a failure leaves `context.map` as it was.
    CombineParam probe = context;
    probe.map = map;
    if (!SetRecordSlot(probe, RecordSlot::kWideTable, built.table, ReleaseWideTable)) {
        ReleaseWideTable(built.table);
        FreeRecordTable(map);
        return ZELVO_ERR_LOAD;
    }
    context.map = map;
    context.mapWidth = copy.model.outputWidth;
    context.mapHeight = copy.model.outputHeight;
    context.leftBlendStart = 0;
    context.leftBlendEnd = 0;
    context.rightBlendStart = 0;
    context.rightBlendEnd = 0;
    context.fullStartX = 0;
    context.fullEndX = copy.model.outputWidth;
    context.cropStartX = built.crop.x0;
    context.cropEndX = built.crop.x1;
    context.cropStartY = built.crop.y0;
    context.cropEndY = built.crop.y1;
    return ZELVO_OK;
}

}  // namespace zelvo::rig

extern "C" ZELVO_API uint8_t ZELVO_CALL Zelvo_GetRigModel(const CombineParam* context, ZelvoRigModel* model,
                                                           ZelvoCamera* cameras, uint32_t capacity)
{
    if (context == nullptr || model == nullptr || cameras == nullptr) return ZELVO_ERR_ARGUMENT;
    const zelvo::WideTable* table = zelvo::WideTableOf(*context);
    if (table == nullptr || capacity < table->cameraCount) return ZELVO_ERR_ARGUMENT;
    for (std::uint32_t k = 0; k < table->cameraCount; ++k) cameras[k] = table->cameras[k];
    *model = table->model;
    // The table's own model holds a null camera pointer; the caller's array takes its place.
    model->cameras = cameras;
    return ZELVO_OK;
}
