// The rows of a rig table's window: the walk's work on one row pair of a
// rig record, span by span, through the set's wide kernels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/wide_table.h"
#include "compose/wide_kernels.h"
#include "compose/wide_ready.h"

namespace zelvo::compose {

// One camera frame: the starts of row 0 of its planes, the signed
// distances in bytes from one row to the next, and the distance between
// successive chroma samples (1, or 2 for interleaved U,V pairs).
struct WideFrame {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    std::ptrdiff_t lumaStride;
    std::ptrdiff_t uStride;
    std::ptrdiff_t vStride;
    int chromaStep;
};

// The crossfades' reciprocals a call has worked out, by zone width: a
// table has few widths, and working one out for every blend span of every
// row and plane cost a frame some 2 %.
struct FadeReciprocals {
    static constexpr int kCount = 4;
    int divisor[kCount];  // 0: none yet
    Reciprocal reciprocal[kCount];
    int next;  // the one to replace
};

// Everything fixed for one call: the table and its ready form, the
// frames, the window's columns x0 .. x1 - 1.
struct WideCall {
    const WideTable* table;
    const WideReady* ready;  // the table's ready form, or null
    const WideKernels* kernels;
    // The set's chroma interleaving, for outputs of U,V pairs.
    void (*interleave)(std::uint8_t* pairs, const std::uint8_t* u, const std::uint8_t* v, std::size_t samples);
    WideFrame frames[kMaxRigCameras];
    // The enhanced mode's per-camera corrections of Y, U and V, or null.
    const std::uint8_t (*corrections)[3][256];
    int x0;
    int x1;
    // Filled as the walk goes; each call has its own.
    mutable FadeReciprocals reciprocals;
};

// The reciprocal of a zone width (1 .. 65535) through the call's
// reciprocals: ReciprocalOf's, worked out once per width while the call
// meets at most FadeReciprocals::kCount of them, the oldest replaced.
const Reciprocal& FadeReciprocalOf(const WideCall& call, int divisor) noexcept;

// One output luma row: row y of the table's luma rows, the window's
// columns, into out (the window's first column).
void ComposeWideLumaRow(const WideCall& call, int y, std::uint8_t* out) noexcept;

// One output row of chroma samples: row j of the table's chroma rows, the
// window's samples (x0 / 2 .. x0 / 2 + (x1 - x0) / 2 - 1), into u and v
// (samples outStep bytes apart). Pairs (outStep 2, V the byte after U)
// are composed as two rows of their own and interleaved.
void ComposeWideChromaRow(const WideCall& call, int j, std::uint8_t* u, std::uint8_t* v, int outStep) noexcept;

}  // namespace zelvo::compose
