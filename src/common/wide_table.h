// The table of a rig record (a rig file of two to eight cameras), as
// loading builds it from the rig's model and composition reads it.
//
// Every row of the output's luma plane, and every row of its chroma
// samples, is a list of spans: columns no camera covers, columns one
// camera covers alone (or owns), and blend zones where one camera fades
// into the next. A span reads one entry per column for each camera it
// samples: the 2 x 2 neighbourhood in that camera's plane (luma, or U and
// V alike) and the bilinear weights, in 256ths as MapEntry's. Loading
// built every entry inside its plane, so composition trusts them as it
// trusts a checked three-camera table.
//
// The table lives in one block of library memory hung from the record's
// kWideTable slot; the record's `map` points at no entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/record_slots.h"
#include "zelvo.h"

namespace zelvo {

inline constexpr int kMaxRigCameras = 8;

// Column x (of the camera's plane) weighs weightX, column x + 1 256 -
// weightX; likewise the rows. Both neighbours lie inside the plane.
struct WideEntry {
    std::uint16_t x;
    std::uint16_t y;
    std::uint16_t weightX;
    std::uint16_t weightY;
};
static_assert(sizeof(WideEntry) == 8, "entries are 8 bytes");

enum WideSpanKind : std::uint8_t { kWideUncovered = 0, kWideCamera = 1, kWideBlend = 2 };

// Columns begin .. end - 1 of one plane row. A camera span samples camera
// `first` through entries[entries + (x - begin)]; a blend span also
// samples `second` through entries[secondEntries + (x - begin)] and gives
// column x (first (fadeOrigin - x) + second (fadeDivisor - fadeOrigin + x))
// / fadeDivisor, truncated.
struct WideSpan {
    std::uint16_t begin;
    std::uint16_t end;
    std::uint8_t kind;
    std::uint8_t first;
    std::uint8_t second;
    std::uint8_t reserved;
    std::uint32_t entries;
    std::uint32_t secondEntries;
    std::int32_t fadeOrigin;
    std::uint32_t fadeDivisor;
};

struct WideRow {
    std::uint32_t firstSpan;
    std::uint32_t spanCount;
};

struct WideTable {
    // The model the table was built from (model.cameras is null here).
    ZelvoRigModel model;
    ZelvoCamera cameras[kMaxRigCameras];
    std::uint32_t cameraCount;
    std::uint16_t cameraWidth[kMaxRigCameras];
    std::uint16_t cameraHeight[kMaxRigCameras];
    std::uint16_t width;   // output luma columns
    std::uint16_t height;  // output luma rows
    // height luma rows, then height / 2 rows of chroma samples (width / 2
    // columns each).
    const WideRow* rows;
    const WideSpan* spans;
    const WideEntry* entries;
    std::uint64_t spanCount;
    std::uint64_t entryCount;
    std::uint64_t bytes;  // the whole block, this header included
};

inline const WideRow& LumaRowOf(const WideTable& table, int y) noexcept { return table.rows[y]; }
inline const WideRow& ChromaRowOf(const WideTable& table, int j) noexcept { return table.rows[table.height + j]; }

// The record's rig table, or null for a three-camera record (or none).
inline const WideTable* WideTableOf(const CombineParam& record) noexcept
{
    return static_cast<const WideTable*>(RecordSlotOf(record, RecordSlot::kWideTable));
}

}  // namespace zelvo
