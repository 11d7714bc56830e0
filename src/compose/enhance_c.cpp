// The enhanced mode's plain kernels: each job one pixel or sample at a
// time exactly as the rules read, the reference of every faster form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compose/enhance_kernels.h"

namespace zelvo::compose {

// Maps `count` luma bytes through the side's luma table, which holds
// CorrectedLuma(v, gain) for each v (BuildTables).
void CorrectLuma(std::uint8_t* row, std::size_t count, const std::uint8_t* table, std::int64_t) noexcept
{
    // The row is mapped in place, so each byte may go through here only once per row pair; a
    // second call would apply the correction twice. The gain goes unused because the table already
    // holds its effect.
    for (std::size_t k = 0; k < count; ++k) row[k] = table[row[k]];
}

// The run's covered samples at their true position, corrected; uncovered
// ones kNoChroma, as the exact rules have them.
void SideTrueChroma(const SideChromaRun& r) noexcept
{
    const MapEntry* const upper = r.upper;
    const MapEntry* const lower = r.lower;
    const PlaneView u = r.u, v = r.v;
    const int cw = r.chromaWidth, ch = r.chromaHeight;
    const std::uint8_t* const lutU = r.lutU;
    const std::uint8_t* const lutV = r.lutV;
    std::uint8_t* const outU = r.outU;
    std::uint8_t* const outV = r.outV;
    for (int x = r.begin; x < r.end; x += 2) {
        const MapEntry& e = upper[x];
        // Two columns share one chroma sample: with x - x0 = 6 this is 3 for separate planes (step
        // 1) and 6 for U,V pairs (step 2).
        const std::ptrdiff_t sample = (x - r.x0) / 2 * r.step;
        // The upper row's entry alone decides whether the sample is covered; the lower one only
        // helps to place it.
        if (e.valid == 0) {
            outU[sample] = kNoChroma;
            outV[sample] = kNoChroma;
            continue;
        }
        const ChromaSpot spot = ChromaSpotOf(cw, ch, e, lower[x]);
        StoreSideChroma(ChromaAt(u, spot), ChromaAt(v, spot), lutU, lutV, outU + sample, outV + sample);
    }
}

// SideTrueChroma with the spots looked up: the same samples, bytes and
// rounding.
void SpotTrueChroma(const SpotRun& r) noexcept
{
    const std::uint16_t* const sx = r.state->spotX + r.spot;
    const PlaneView u = r.u, v = r.v;
    const std::ptrdiff_t lastX = r.chromaWidth - 1, lastY = r.chromaHeight - 1;
    const std::uint8_t* const lutU = r.lutU;
    const std::uint8_t* const lutV = r.lutV;
    std::uint8_t* const outU = r.outU;
    std::uint8_t* const outV = r.outV;
    // Rounded up so that an odd length keeps its last chroma column: begin 10 and end 15 give 3
    // samples, for columns 10, 12 and 14.
    const int count = (r.end - r.begin + 1) / 2;
    std::ptrdiff_t sample = (r.begin - r.x0) / 2 * r.step;
    for (int j = 0; j < count; ++j, sample += r.step) {
        if (sx[j] == kNoSpot) {
            outU[sample] = kNoChroma;
            outV[sample] = kNoChroma;
            continue;
        }
        // sx already starts at r.spot, but StoredSpot indexes the state's whole arrays, so the
        // run's offset is added back here.
        const ChromaSpot spot = StoredSpot(*r.state, r.spot + static_cast<std::size_t>(j), lastX, lastY);
        StoreSideChroma(ChromaAt(u, spot), ChromaAt(v, spot), lutU, lutV, outU + sample, outV + sample);
    }
}

// Works in place: out holds the side luma on entry and the result on return, so a run cannot be
// repeated without writing the side luma again.
void RecomputeLuma(const LumaRecompute& r) noexcept
{
    for (int i = 0; i < r.count; ++i) {
        const int d = r.distance[i];
        const int centre = r.centre[i];
        if (d == 0) {
            r.out[i] = static_cast<std::uint8_t>(centre);
            continue;
        }
        int v = r.out[i];
        if (r.lut != nullptr) v = r.lut[v];
        // Correction comes first, so that the ramp and the crossfade mix an already matched side
        // value with the centre.
        if (r.ramp) v = Ramp(v, centre, d);
        if (r.blend) v = CrossfadeBy(v, centre, r.weight + r.step * i, r.divisor, r.reciprocal);
        r.out[i] = static_cast<std::uint8_t>(v);
    }
}

// The pass may hand in the same bytes as side and out, so a sample's U and V are both read before
// either is stored.
void RecomputeChroma(const ChromaRecompute& r) noexcept
{
    for (int i = 0; i < r.count; ++i) {
        // Distances are per luma column, so sample i takes that of column 2i, the first of its
        // pair.
        const int d = r.distance[2 * i];
        const int centreU = r.centreU[i * r.centreStep], centreV = r.centreV[i * r.centreStep];
        int u = centreU, v = centreV;
        if (d != 0) {
            u = r.sideU[i * r.sideStep];
            v = r.sideV[i * r.sideStep];
            // lutU alone switches the correction; the pass can leave lutV set when lutU is null.
            if (r.lutU != nullptr) {
                u = r.lutU[u];
                v = r.lutV[v];
            }
            if (r.ramp) {
                u = Ramp(u, centreU, d);
                v = Ramp(v, centreV, d);
            }
            if (r.blend) {
                const int weight = r.weight + r.step * i;
                u = CrossfadeBy(u, centreU, weight, r.divisor, r.reciprocal);
                v = CrossfadeBy(v, centreV, weight, r.divisor, r.reciprocal);
            }
        }
        r.outU[i * r.outStep] = static_cast<std::uint8_t>(u);
        r.outV[i * r.outStep] = static_cast<std::uint8_t>(v);
    }
}

// Plain code reads no steps: the run from its spots.
void StepTrueChroma(const SpotRun& r, const ComposeStep*, std::size_t, std::size_t, FusedChromaSteps) noexcept
{
    SpotTrueChroma(r);
}

// Corrects samples already in the output, in place and once; spotX, outU and outV must all start
// at the same sample.
void CorrectSpotChroma(const std::uint16_t* spotX, int count, std::uint8_t* outU, std::uint8_t* outV,
                       std::ptrdiff_t step, const SideCorrection&, const std::uint8_t* lutU,
                       const std::uint8_t* lutV) noexcept
{
    std::ptrdiff_t sample = 0;
    for (int j = 0; j < count; ++j, sample += step) {
        // An uncovered sample keeps its kNoChroma, which the tables could otherwise shift to a
        // tint.
        if (spotX[j] == kNoSpot) continue;
        outU[sample] = lutU[outU[sample]];
        outV[sample] = lutV[outV[sample]];
    }
}

// The null last member makes FusableTrueChroma, and FusableZoneChroma through it, return false for
// this set.
const EnhanceKernels kPlainEnhanceKernels{CorrectLuma,    RecomputeLuma,     RecomputeChroma, SpotTrueChroma,
                                          StepTrueChroma, CorrectSpotChroma, nullptr};

}  // namespace zelvo::compose
