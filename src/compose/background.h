// The colour of output pixels that no camera covers (Zelvo_SetBackground).
//
// The exact rules give an uncovered side pixel luma 0 and chroma 128. A
// record may choose other bytes; composition then paints them over each
// row pair once the kernels (and the enhanced pass) have written it. The
// uncovered pixels are the invalid entries of the side regions, found
// from runs of invalid entries per table row that are worked out once,
// when the background is chosen: the table is read-only once loaded, and
// the runs cover every column, so that the blend bounds and the window may
// change afterwards. The default bytes keep no state, so the exact path
// costs nothing more.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"

namespace zelvo::compose {

struct Background;

// The record's chosen background when it is not the default and was
// worked out for a table of the record's size, else null. One registry
// walk; no allocation.
const Background* ActiveBackground(const CombineParam& record) noexcept;

// The columns of one call where an invalid entry is an uncovered pixel,
// already clipped to the window: the left side region's part and the right
// one's (begin >= end: none), with the enhanced fill's columns left out.
struct UncoveredColumns {
    int leftBegin, leftEnd;
    int rightBegin, rightEnd;
    int x0;           // the window's first column (output column 0)
    int chromaLimit;  // a chroma sample needs both its columns: sample columns below this
};

// Paints the uncovered pixels of one row pair (row y, and y + 1 when
// pair): the luma rows at output column 0, and when pair the chroma
// samples of the upper row's uncovered chroma-carrying columns (an even
// distance from x0), chromaStep bytes apart.
void PaintBackground(const Background& background, const UncoveredColumns& columns, int y, bool pair,
                     std::uint8_t* lumaUpper, std::uint8_t* lumaLower, std::uint8_t* u, std::uint8_t* v,
                     std::ptrdiff_t chromaStep) noexcept;

}  // namespace zelvo::compose
