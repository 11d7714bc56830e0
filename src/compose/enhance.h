// The enhanced composition mode as the walk sees it: exposure and colour
// matched to the centre camera, side chroma at its true position, centre
// fill of uncovered side pixels (zelvo.h tells what each does).
//
// It is a pass over each row pair after the exact walk has written it, so
// the exact path stays as it is. The pass (enhance_pass.cpp) decides which
// columns it rewrites and runs the call's kernel set's enhanced kernels
// over them (enhance_kernels.h), so every set gives the same enhanced
// bytes. In the side regions it maps the kernels' luma through the side's
// correction table; where it needs more (blend zones, fill columns, every
// chroma sample) it recomputes the pixel from the frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compose/rows.h"
#include "zelvo.h"

namespace zelvo::compose {

// One plane as rows of samples: sample (col, row) at data[row * stride +
// col * step]. Packed I420 and strided or bottom-up planes alike; NV12
// chroma is two views of one plane with step 2.
struct PlaneView {
    const std::uint8_t* data;
    std::ptrdiff_t stride;
    std::ptrdiff_t step;

    std::uint8_t At(std::ptrdiff_t col, std::ptrdiff_t row) const noexcept { return data[row * stride + col * step]; }
};

struct FrameView {
    PlaneView y;
    PlaneView u;
    PlaneView v;
};

// The view of a described camera frame of width x height, checked as
// Zelvo_ComposeImage checks its frames (compose.cpp); false when it would
// refuse the descriptor.
bool ImageFrameView(const ZelvoImage* image, int width, int height, FrameView* view) noexcept;

struct EnhancedState;
struct EnhanceKernels;

// Side chroma samples at their true position as steps of sixteen of the
// composition-ready form's shape (the enhanced mode works them out): steps
// first .. last - 1 of the row pair, step k holding the chroma samples of
// columns lead + 32 k .. lead + 32 k + 31 counted from the span's first
// column, each through the side's correction when correct. A side kernel
// that works them does so once it has passed the step's columns, and
// stores step k's samples at outU, outV + (k - first) 16 outStep.
struct TrueChromaSteps {
    const ComposeStep* steps;
    bool* leftOut;  // set when one of the steps had no windows and was left to the pass (null: not told)
    int first, last;
    int lead;
    const std::uint8_t* u;  // the side's chroma planes, one byte a sample
    const std::uint8_t* v;
    std::ptrdiff_t uStride, vStride;
    bool correct;
    std::int32_t gain;  // 65536ths
    std::int32_t roundU, roundV;  // offset 256 + 32768
    std::uint8_t* outU;
    std::uint8_t* outV;
    std::ptrdiff_t outStep;  // 1, or 2 for U,V pairs (V one byte after U)
};

// The true chroma steps first .. last - 1 of a row pair that the side
// kernel worked, and whether it left any of them (those without windows)
// to the enhanced pass.
struct FusedChromaSteps {
    std::size_t first, last;
    bool leftOut;
};


// The record's enhanced state when its mode is on (some flag set), else
// null. One registry walk; no allocation.
const EnhancedState* ActiveEnhancedState(const CombineParam& record) noexcept;

// One side region or blend zone of the walk (compose.cpp), clipped to the
// window, as the pass rewrites it.
struct EnhanceSpan {
    int begin;
    int end;
    int side;  // 0 left, 1 right
    bool blend;
    int fadeOrigin;  // blend: side weight at column x is fadeOrigin + fadeStep * x
    int fadeStep;
    int divisor;     // blend: the zone's width (1 for a side region)
    Reciprocal reciprocal;
};

// Everything an enhanced pass needs that is fixed for one call. The
// composition has already checked the sizes, the window and the blend
// bounds against the record.
struct EnhanceCall {
    const EnhancedState* state;
    FrameView left;
    FrameView centre;
    FrameView right;
    int frameWidth;
    int frameHeight;
    const MapEntry* map;
    std::size_t mapWidth;
    int x0, x1;  // the window's columns
    int leftBlendStart, leftBlendEnd, rightBlendStart, rightBlendEnd;
    const EnhanceKernels* kernels;  // the call's kernel set's enhanced kernels
    // The walk's side regions and blend zones in the window, left to right.
    EnhanceSpan spans[4];
    int spanCount;
};

// One row pair of the output as the exact walk left it: luma of output
// column x - x0 at lumaUpper[x - x0] (and lumaLower when pair), the chroma
// sample of a chroma-carrying column at u[(x - x0) / 2 * chromaStep].
struct EnhanceRows {
    int y;     // panorama row of the upper row
    bool pair; // false: a lone last row, luma only
    std::uint8_t* lumaUpper;
    std::uint8_t* lumaLower;
    std::uint8_t* u;
    std::uint8_t* v;
    std::ptrdiff_t chromaStep;
    // Per side, the chroma steps that the side kernel worked along with
    // the luma: of the side columns (FusableTrueChroma), and of the fill
    // columns (FusableZoneChroma).
    FusedChromaSteps trueChromaDone[2];
    FusedChromaSteps zoneChromaDone[2];
};

#if defined(ZELVO_FAULT_INJECTION)
// Test seam, compiled into test builds only: with it on, the pass works
// every pixel of the blend zones and fill columns, and every side chroma
// sample, from the table's entries, as if nothing had been worked out
// ahead, so that tests can hold the shortcuts to it.
void WorkEnhancedPixelsFromEntries(bool on) noexcept;
#endif

// Whether the pass takes the blend zones' side luma from the output, as
// the side kernels write it (the mode was set for the record's geometry as
// it is). Otherwise the zones are left to the pass alone.
bool EnhanceReadsZoneSideLuma(const EnhanceCall& call) noexcept;

// Whether the pass gives the uncovered side pixels of the columns inside
// the centre frame (W .. 2W - 1) the centre's, so that they are covered.
bool EnhanceFillsUncovered(const EnhanceCall& call) noexcept;

// Whether the pass writes every chroma sample of the side regions (true
// chroma on), so that the kernels need not.
bool EnhanceRewritesSideChroma(const EnhanceCall& call) noexcept;

// The true-position side chroma of one side region's row pair (row y) as
// steps that the set's side kernel may work along with the luma
// (EnhanceKernels::sideLeavingChroma), when the
// pass would take them from its steps too: everything of t but first,
// last, lead and the output pointers, the panorama column of step 0's
// first sample and the row's number of steps. False where the pass works
// the side chroma alone.
bool FusableTrueChroma(const EnhanceCall& call, int side, int y, std::ptrdiff_t outStep, TrueChromaSteps* t,
                       int* origin, int* stepCount) noexcept;

// The same for the fill columns' true chroma (blend zones included), as
// the side kernel may work it in a blend zone's span: its side's fill
// columns from column *origin on, *stepCount steps, which the pass then
// finishes from the output as it does the zones' side luma.
bool FusableZoneChroma(const EnhanceCall& call, int side, int y, std::ptrdiff_t outStep, TrueChromaSteps* t,
                       int* origin, int* stepCount) noexcept;

// Rewrites the side regions' and blend zones' bytes of one row pair: every
// byte of the blend zones, the side regions' luma where it changes, and
// with true chroma every chroma sample of the side regions.
void EnhanceRowPair(const EnhanceCall& call, const EnhanceRows& rows) noexcept;

}  // namespace zelvo::compose
