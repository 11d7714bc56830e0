// The composition-ready form of a rig table, built once at load.
//
// The same steps of sixteen columns as a three-camera table's ready form
// (compose_table.h: weights as bytes, each pixel's place in two 16-byte
// row windows, 4 bytes a pixel against an entry's 8), here for each span
// of each plane row and each camera the span samples: step k of a span's
// camera covers its entries 16 k .. 16 k + 15, from the span's first
// column, and a span of n columns that are no whole number of steps has
// one step more, of its last sixteen entries (n - 16 .. n - 1), which
// overlaps the one before: composition takes the span's last columns
// through it, writing some of that step's samples a second time with the
// same bytes. Steps whose entries do not fit windows are read through the
// entries. A window is sixteen samples of three rows: sixteen bytes of
// luma or I420 chroma, every second byte of 31 of interleaved chroma.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/wide_table.h"
#include "compose/compose_table.h"

namespace zelvo::compose {

inline constexpr std::uint32_t kNoWideSteps = 0xFFFFFFFFu;

// The steps of a span of n columns (n at least 16): the whole steps, and
// the one that ends with the span when they do not reach its end.
constexpr int StepsOfSpan(int n) noexcept
{
    return n / kStepColumns + (n % kStepColumns != 0 ? 1 : 0);
}

struct WideReady {
    const WideTable* table;  // the table it describes
    // Per span of the table: the index of the first step of its first
    // camera's entries and of its second's, or kNoWideSteps.
    const std::uint32_t* spanSteps;  // 2 per span
    const ComposeStep* steps;
    std::uint64_t stepCount;
    std::uint64_t stepsWithWindows;
    std::uint64_t bytes;  // the whole block
};

// The form of the record's rig table, or null (the table's camera and
// plane sizes give each step's window limits). Released by
// ReleaseWideReady. For tests and benchmarks; loading attaches it through
// AttachWideReady.
WideReady* BuildWideReady(const WideTable& table) noexcept;
void ReleaseWideReady(void* ready) noexcept;

// Builds the form of a loaded rig record and hangs it from the record's
// slot; false (the record unchanged) without a rig table, a step with
// windows or memory. Composition gives the same bytes either way.
bool AttachWideReady(const CombineParam& record) noexcept;

// The record's form, when it describes the record's table; else null.
const WideReady* WideReadyOf(const CombineParam& record) noexcept;

// The steps of one camera of a span (0 the first, 1 the second), or null.
inline const ComposeStep* SpanSteps(const WideReady* ready, std::size_t span, int camera) noexcept
{
    if (ready == nullptr) return nullptr;
    const std::uint32_t first = ready->spanSteps[2 * span + static_cast<std::size_t>(camera)];
    return first == kNoWideSteps ? nullptr : ready->steps + first;
}

}  // namespace zelvo::compose
