// Building a rig record's table (common/wide_table.h) from its model:
// every output position's direction, each camera's position there, which
// camera owns it, the blend zones, and the cropped window.
#pragma once

#include <cstdint>

#include "common/wide_table.h"
#include "config/rig_model.h"

namespace zelvo::rig {

// The largest rectangle of the output (even bounds) all of whose pixels
// and their chroma samples are covered; all zero when there is none.
struct CropWindow {
    std::uint16_t x0, x1, y0, y1;
};

struct BuiltTable {
    WideTable* table;  // one block, released by ReleaseWideTable; null when not asked for
    CropWindow crop;
    int emptyCamera;   // the first camera that covers no output pixel, or -1
};

// Builds the table of a checked model's geometry (the model is kept with
// the table, for hosts to ask for). With keep false only
// the coverage and the crop are worked out (the table is not kept).
// Returns 0, or 3 when memory runs out (nothing kept).
std::uint8_t BuildWideTable(const ZelvoRigModel& model, bool keep, BuiltTable* built) noexcept;

void ReleaseWideTable(void* block) noexcept;

}  // namespace zelvo::rig
