// The composition-ready form of a loaded table, built once at load.
//
// The fast kernels spend most of a frame on work that is the same for
// every frame: taking the 10-byte entries apart into lanes and finding,
// for each run of sixteen columns of a row, where the 2 x 2 neighbourhoods
// of its pixels lie. The ready form does that work once: for each step of
// sixteen columns of a row it holds the weights as bytes, every pixel's
// place in two 16-byte row windows (one per half of eight columns) and the
// windows' base positions, and the same for the chroma samples of the
// step's even columns: 64 bytes per 16 pixels, 4 bytes a pixel against
// the entry's 10. Steps whose entries do not fit windows (invalid
// entries, frame edges, rough tables) are marked, and the kernels read
// their entries as before.
//
// Steps lie on a fixed grid per region: from each blend zone's and the
// right side region's first column, and in the left side region ending at
// its last column. A span that starts off the grid takes its first columns
// through the entries. The form describes the table as it was at load: the
// table is read-only from then on.
//
// Only the AVX2 kernels read the form; every other set reads the entries,
// and all of them give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/wide_table.h"
#include "zelvo.h"

namespace zelvo::compose {

inline constexpr int kStepColumns = 16;
inline constexpr std::uint16_t kNoWindows = 0xFFFF;  // in base[0]: the step reads its entries

// One step of sixteen columns of one row, one 64-byte line.
//
// Weights of 0 and 256 do not fit a byte, and need none: a pixel with
// weight 0 may be any pixel, so a column weight of 256 becomes 255 with
// the second column's pixel read from the first column (255 a + 1 a =
// 256 a, the same integer), a column weight of 0 becomes 1 with the first
// column's pixel read from the second, and a row weight of 256 or 0
// becomes 255 or 1 with both rows of the neighbourhood read from the row
// that carries the whole weight. Every sum the kernels form stays the
// same integer.
struct ComposeStep {
    std::uint8_t weightX[16];  // 1 .. 255
    std::uint8_t weightY[16];
    // Column k: bits 0..3 the position p of its first pixel in its half's
    // 16-byte row window (0..15); bit 4 set when the second pixel is at
    // p + 1 (else at p too); the upper pixel pair lies in window row 0, 1
    // (bit 5) or 2 (bit 6); bit 7 set when the lower pair is read from the
    // upper pair's row instead of the next.
    std::uint8_t pick[16];
    // Chroma sample k (column 2k): bits 0..2 its chroma column's distance
    // from its half's base column halved (0..7), bit 3 set when it lies in
    // the chroma row after the base row halved.
    std::uint8_t chroma[8];
    // Column and row of half 0's base (window row 0), then of half 1's;
    // base[0] is kNoWindows when the step has no windows.
    std::uint16_t base[4];
};
static_assert(sizeof(ComposeStep) == 64, "one step per 64-byte line");

// The steps of one region: step k of row y covers columns
// first + 16 k .. first + 16 k + 15 and lies at steps[offset + y * count + k].
struct ComposeGrid {
    int first;
    int count;
    std::size_t offset;
};

enum ComposeGridIndex { kLeftSideGrid = 0, kLeftZoneGrid = 1, kRightZoneGrid = 2, kRightSideGrid = 3, kGridCount = 4 };

struct ComposeTable {
    // The header fields the form was built for.
    std::uint16_t mapWidth, mapHeight, leftBlendStart, leftBlendEnd, rightBlendStart, rightBlendEnd;
    ComposeGrid grids[kGridCount];
    const ComposeStep* steps;
    std::uint64_t bytes;  // the whole block
};

// Steps of the enhanced mode's side chroma (rows.h) have no use for the
// chroma codes: there bytes 0 and 1 hold a mask of the samples that are
// covered (bit j for sample j), the others taking kNoChroma, and byte 2 is
// 1 when the mask has a clear bit.
inline void SetChromaStepMask(ComposeStep& step, std::uint16_t covered) noexcept
{
    step.chroma[0] = static_cast<std::uint8_t>(covered & 0xFF);
    step.chroma[1] = static_cast<std::uint8_t>(covered >> 8);
    step.chroma[2] = covered != 0xFFFF ? 1 : 0;
}

// Fills the step for the sixteen entries e[0..15]; false when they do not
// fit windows: every entry valid, with weights of at most 256, and each
// half's base (its least column, or lastX where that is less, and its
// least row, at most lastY) such that every entry lies within 14 columns
// (15 with a whole-column weight, 256) and one row of it, and its chroma
// column within 7. The windows read columns
// base .. base + 15 and rows base .. base + 2 of each half. Entries need
// not be a table's: the enhanced mode describes its side chroma samples
// the same way.
bool FillComposeStep(const MapEntry* e, int lastX, int lastY, ComposeStep* step) noexcept;

// The same for sixteen entries of a rig table (all of them valid), without
// the chroma codes (zero): a rig's chroma planes are sampled as planes of
// their own, each with its steps.
bool FillWideStep(const WideEntry* e, int lastX, int lastY, ComposeStep* step) noexcept;

// Builds the form for a loaded record and hangs it from the record's
// slot; false (and the record unchanged) when there is nothing to gain
// (frames narrower than a window, no step with windows, blend bounds out of
// order), when the record's table has no slots, or when the memory cannot
// be allocated. Composition works the same either way.
bool AttachComposeTable(const CombineParam& record) noexcept;

// The record's form when it still matches the record's header, else null.
const ComposeTable* ComposeTableOf(const CombineParam& record) noexcept;

// The form of a table (not attached to anything), or null; released by
// ReleaseComposeTable. For tests and benchmarks.
ComposeTable* BuildComposeTable(const CombineParam& record) noexcept;
void ReleaseComposeTable(void* table) noexcept;

}  // namespace zelvo::compose
