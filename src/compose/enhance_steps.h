// The walk over a run's true-position chroma steps that every vector form
// of StepTrueChroma shares: which of the run's spots a whole step of the
// ready form's shape serves, which the side kernel already worked (done),
// which steps are uncovered, and which spots are left to the form's
// gathers. The forms differ only in how they work one step (workStep:
// the step's sixteen samples of each plane, corrected when the run
// corrects, stored at outU and outV, or as U,V pairs at outU) and how they
// gather spots (gather: a SpotRun).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compose/enhance_kernels.h"

namespace zelvo::compose {

// The run's spots start at column `column` of its row's spots, whose steps
// are `steps`; side planes of one byte a sample only (I420). A step that
// the run covers only in part is worked whole aside and the run's samples
// copied; samples past the last step and in steps without windows are
// gathered.
template <typename WorkStep, typename Gather>
void StepTrueChromaBy(const SpotRun& r, const ComposeStep* steps, std::size_t stepCount, std::size_t column,
                      const FusedChromaSteps done, WorkStep workStep, Gather gather) noexcept
{
    if (steps == nullptr || r.u.step != 1 || r.v.step != 1) {
        gather(r);
        return;
    }
    const std::size_t count = static_cast<std::size_t>((r.end - r.begin + 1) / 2);
    const std::size_t end = column + count;
    // Spots from .. to of the row by the gathers.
    auto gathered = [&r, &gather, column](std::size_t from, std::size_t to) {
        if (from >= to) return;
        SpotRun part = r;
        part.spot = r.spot + (from - column);
        part.begin = r.begin + 2 * static_cast<int>(from - column);
        part.end = part.begin + 2 * static_cast<int>(to - from);
        gather(part);
    };
    const std::size_t firstStep = column / 16;
    const std::size_t lastStep = std::min(stepCount, (end + 15) / 16);
    const bool pairs = r.step == 2 && r.outV == r.outU + 1;  // interleaved output, V after U
    if (firstStep >= lastStep || !(r.step == 1 || pairs)) {
        gathered(column, end);
        return;
    }
    const SideCorrection& correction = r.state->side[r.side];
    TrueChromaSteps t{};
    t.u = r.u.data;
    t.v = r.v.data;
    t.uStride = r.u.stride;
    t.vStride = r.v.stride;
    t.correct = r.lutU != nullptr;
    t.gain = static_cast<std::int32_t>(correction.gain);
    t.roundU = static_cast<std::int32_t>(correction.offsetU * 256 + 32768);
    t.roundV = static_cast<std::int32_t>(correction.offsetV * 256 + 32768);
    t.outStep = r.step;
    // Output byte of spot `spot` of the row (U; V too for separate planes).
    auto outAt = [&r, column](std::size_t spot) {
        return ((r.begin - r.x0) / 2 + static_cast<std::ptrdiff_t>(spot - column)) * r.step;
    };
    std::size_t pending = column;  // first spot not yet written
    for (std::size_t k = firstStep; k < lastStep; ++k) {
        if (k == done.first && !done.leftOut && k < done.last && 16 * k >= column && 16 * done.last <= end) {
            // The kernel worked every one of the done steps.
            gathered(pending, 16 * k);
            pending = 16 * done.last;
            k = done.last - 1;
            continue;
        }
        const ComposeStep& step = steps[k];
        // The run's spots of this step: all sixteen, or at the run's ends
        // only some of them.
        const std::size_t from = std::max(16 * k, column), to = std::min(16 * k + 16, end);
        const bool whole = to - from == 16;
        if (step.base[0] == kNoWindows) {
            if (step.base[1] != kUncoveredStep) continue;
            gathered(pending, from);
            pending = to;
            // U and V alike, so one block for U,V pairs.
            const std::size_t n = to - from;
            std::memset(r.outU + outAt(from), kNoChroma, r.step == 1 ? n : 2 * n);
            if (r.step == 1) std::memset(r.outV + outAt(from), kNoChroma, n);
            continue;
        }
        gathered(pending, from);
        pending = to;
        // Steps with windows among the done ones the side kernel worked
        // along with the luma.
        if (whole && k >= done.first && k < done.last) continue;
        if (whole) {
            workStep(t, step, r.outU + outAt(from), r.outV + outAt(from));
            continue;
        }
        // Part of a step: all sixteen samples worked aside, the run's ones
        // copied (as U,V pairs, or per plane).
        alignas(16) std::uint8_t aside[32];
        workStep(t, step, aside, aside + 16);
        const std::size_t skip = from - 16 * k, n = to - from;
        if (r.step == 1) {
            std::memcpy(r.outU + outAt(from), aside + skip, n);
            std::memcpy(r.outV + outAt(from), aside + 16 + skip, n);
        } else {
            std::memcpy(r.outU + outAt(from), aside + 2 * skip, 2 * n);
        }
    }
    gathered(pending, end);
}

}  // namespace zelvo::compose
