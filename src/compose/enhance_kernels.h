// The enhanced mode's per-row kernels: one plain form of each job
// (enhance_c.cpp), the reference that every faster form (x86/) is tested
// against, and the forms of each kernel set (rows.h, dispatch.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "compose/enhance_state.h"
#include "compose/rows.h"

namespace zelvo::compose {

// A run of side-region chroma samples, columns begin, begin + 2, ... below
// end, none in a blend zone or a fill column.
struct SideChromaRun {
    const MapEntry* upper;
    const MapEntry* lower;
    int begin, end, x0;
    PlaneView u, v;
    int chromaWidth, chromaHeight;
    const std::uint8_t* lutU;  // null: no correction
    const std::uint8_t* lutV;
    std::uint8_t* outU;
    std::uint8_t* outV;
    std::ptrdiff_t step;
};

// A run of side chroma samples whose spots were worked out when the mode
// was set: the run's chroma columns begin, begin + 2, .. below end, the
// first one's spot at index spot.
struct SpotRun {
    const EnhancedState* state;
    std::size_t spot;
    int begin, end, x0;
    PlaneView u, v;
    int chromaWidth, chromaHeight;
    const std::uint8_t* lutU;  // null: no correction
    const std::uint8_t* lutV;
    std::uint8_t* outU;
    std::uint8_t* outV;
    std::ptrdiff_t step;
    int side;  // whose correction the tables hold
};

// The recomputed luma of a run of pixels in the centre frame's columns
// (blend zones, fill columns) from the side luma the kernels wrote there:
// uncovered pixels (fill distance 0) take the centre's, covered ones are
// corrected, mixed with the centre by distance when ramp, then crossfaded
// when blend. The same bytes as working each pixel from its entry.
struct LumaRecompute {
    std::uint8_t* out;             // the kernels' side luma in, the result out
    const std::uint8_t* centre;    // the centre frame's luma of the same pixels
    const std::uint8_t* distance;  // their fill distances
    int count;
    const std::uint8_t* lut;  // the side's luma table, or null: no correction
    std::int64_t gain;        // and its gain (65536ths)
    bool ramp;
    bool blend;
    int weight;  // blend: the first pixel's side weight, changing by step per pixel
    int step;
    int divisor;
    Reciprocal reciprocal;
};

// The recomputed chroma of a run of chroma samples in the centre frame's
// columns, from side samples worked out before (at their true position,
// or the kernels' nearest ones): as RecomputeLuma, with the upper row's
// fill distance of each sample's column.
struct ChromaRecompute {
    const std::uint8_t* sideU;  // the side samples, sideStep bytes apart
    const std::uint8_t* sideV;
    std::ptrdiff_t sideStep;
    const std::uint8_t* centreU;  // the centre frame's samples, centreStep apart
    const std::uint8_t* centreV;
    std::ptrdiff_t centreStep;
    const std::uint8_t* distance;  // the fill distances, two bytes apart
    std::uint8_t* outU;            // the results, outStep apart
    std::uint8_t* outV;
    std::ptrdiff_t outStep;
    int count;
    const std::uint8_t* lutU;  // the side's chroma tables, or null: no correction
    const std::uint8_t* lutV;
    bool ramp;
    bool blend;
    int weight;  // blend: the first sample's side weight, changing by step per sample
    int step;
    int divisor;
    Reciprocal reciprocal;
    const SideCorrection* correction;  // what the tables hold, for the vector code
};

// The same runs from their pixel or sample i on, for a faster form that
// leaves its last ones to the plain form.
inline LumaRecompute RestOf(const LumaRecompute& r, int i) noexcept
{
    LumaRecompute rest = r;
    rest.out += i;
    rest.centre += i;
    rest.distance += i;
    rest.count -= i;
    rest.weight += r.step * i;
    return rest;
}

inline ChromaRecompute RestOf(const ChromaRecompute& r, int i) noexcept
{
    ChromaRecompute rest = r;
    rest.sideU += i * r.sideStep;
    rest.sideV += i * r.sideStep;
    rest.centreU += i * r.centreStep;
    rest.centreV += i * r.centreStep;
    rest.distance += 2 * i;
    rest.outU += i * r.outStep;
    rest.outV += i * r.outStep;
    rest.count -= i;
    rest.weight += r.step * i;
    return rest;
}

// Side chroma samples of U and V, through the side's tables when the run
// corrects (lutU not null), stored at outU and outV.
inline void StoreSideChroma(int cu, int cv, const std::uint8_t* lutU, const std::uint8_t* lutV, std::uint8_t* outU,
                            std::uint8_t* outV) noexcept
{
    if (lutU != nullptr) {
        cu = lutU[cu];
        cv = lutV[cv];
    }
    *outU = static_cast<std::uint8_t>(cu);
    *outV = static_cast<std::uint8_t>(cv);
}

using CorrectLumaFn = void (*)(std::uint8_t* row, std::size_t count, const std::uint8_t* table, std::int64_t gain);
using StepChromaFn = void (*)(const SpotRun& run, const ComposeStep* steps, std::size_t stepCount, std::size_t column,
                              FusedChromaSteps done);
using CorrectSpotChromaFn = void (*)(const std::uint16_t* spotX, int count, std::uint8_t* outU, std::uint8_t* outV,
                                     std::ptrdiff_t step, const SideCorrection& correction, const std::uint8_t* lutU,
                                     const std::uint8_t* lutV);
using SideLeavingChromaFn = void (*)(const SideFrame& side, const RowPair& rows, int groups,
                                     const TrueChromaSteps* trueChroma);

// One set's enhanced kernels; every member but sideLeavingChroma is
// non-null.
struct EnhanceKernels {
    // Maps luma bytes through a side's luma table, which holds
    // CorrectedLuma(v, gain) for each v.
    CorrectLumaFn correctLuma;
    // The blend zones' and fill columns' luma and chroma from the side
    // samples (LumaRecompute, ChromaRecompute).
    void (*recomputeLuma)(const LumaRecompute& run);
    void (*recomputeChroma)(const ChromaRecompute& run);
    // A run's side chroma at its true position from the spots worked out
    // ahead (SpotRun), and the same where the spots' steps may be read
    // (steps null: none); steps done.first .. done.last - 1 were written
    // by the side kernel, which the form may take as they are.
    void (*spotChroma)(const SpotRun& run);
    StepChromaFn stepChroma;
    // The correction applied to the kernels' chroma samples of a run of
    // spots, the covered ones (spotX not kNoSpot).
    CorrectSpotChromaFn correctSpotChroma;
    // The side kernel for spans whose chroma the pass writes again: it may
    // leave the chroma, and it works the true chroma steps handed to it
    // along with the luma. Null where the set's side kernel works no
    // steps: the walk then runs the side kernel and hands none.
    SideLeavingChromaFn sideLeavingChroma;
};

extern const EnhanceKernels kPlainEnhanceKernels;
#if ZELVO_COMPOSE_X86
extern const EnhanceKernels kSse2EnhanceKernels;
extern const EnhanceKernels kAvx2EnhanceKernels;
extern const EnhanceKernels kVbmiEnhanceKernels;
#endif
#if ZELVO_COMPOSE_NEON
extern const EnhanceKernels kNeonEnhanceKernels;
#endif

// The plain forms (enhance_c.cpp).
void CorrectLuma(std::uint8_t* row, std::size_t count, const std::uint8_t* table, std::int64_t gain) noexcept;
void RecomputeLuma(const LumaRecompute& r) noexcept;
void RecomputeChroma(const ChromaRecompute& r) noexcept;
void SpotTrueChroma(const SpotRun& r) noexcept;
void StepTrueChroma(const SpotRun& r, const ComposeStep* steps, std::size_t stepCount, std::size_t column,
                    FusedChromaSteps done) noexcept;
void CorrectSpotChroma(const std::uint16_t* spotX, int count, std::uint8_t* outU, std::uint8_t* outV,
                       std::ptrdiff_t step, const SideCorrection& correction, const std::uint8_t* lutU,
                       const std::uint8_t* lutV) noexcept;
// The side chroma of a run of columns from the table's entries, at their
// true position (SideChromaRun); the pass's form where no spots serve.
void SideTrueChroma(const SideChromaRun& r) noexcept;

#if ZELVO_COMPOSE_X86
// The x86 forms (x86/enhance_x86.cpp, x86/rows_avx2.cpp); callable only
// where the CPU has the instruction set.
void CorrectLumaSse2(std::uint8_t* row, std::size_t count, const std::uint8_t* table, std::int64_t gain) noexcept;
void CorrectLumaAvx2(std::uint8_t* row, std::size_t count, const std::uint8_t* table, std::int64_t gain) noexcept;
void CorrectLumaVbmi(std::uint8_t* row, std::size_t count, const std::uint8_t* table, std::int64_t gain) noexcept;
bool CpuHasVbmi() noexcept;  // for the tests of the VBMI form; composition asks dispatch.cpp
void RecomputeLumaAvx2(const LumaRecompute& r) noexcept;
void RecomputeChromaAvx2(const ChromaRecompute& r) noexcept;
void SpotTrueChromaAvx2(const SpotRun& r) noexcept;
void StepTrueChromaAvx2(const SpotRun& r, const ComposeStep* steps, std::size_t stepCount, std::size_t column,
                        FusedChromaSteps done) noexcept;
void CorrectSpotChromaAvx2(const std::uint16_t* spotX, int count, std::uint8_t* outU, std::uint8_t* outV,
                           std::ptrdiff_t step, const SideCorrection& correction, const std::uint8_t* lutU,
                           const std::uint8_t* lutV) noexcept;
void SideLeavingChroma_AVX2(const SideFrame& side, const RowPair& rows, int groups,
                            const TrueChromaSteps* trueChroma) noexcept;
// The VBMI set's: one true chroma step's U and V in one 512-bit pass.
void TrueChromaStepVbmi(const TrueChromaSteps& t, const ComposeStep& step, std::uint8_t* outU,
                        std::uint8_t* outV) noexcept;
void StepTrueChromaVbmi(const SpotRun& r, const ComposeStep* steps, std::size_t stepCount, std::size_t column,
                        FusedChromaSteps done) noexcept;
void SideLeavingChroma_VBMI(const SideFrame& side, const RowPair& rows, int groups,
                            const TrueChromaSteps* trueChroma) noexcept;
#endif

#if ZELVO_COMPOSE_NEON
// The NEON forms (arm/enhance_neon.cpp).
void CorrectLumaNeon(std::uint8_t* row, std::size_t count, const std::uint8_t* table, std::int64_t gain) noexcept;
void RecomputeLumaNeon(const LumaRecompute& r) noexcept;
void RecomputeChromaNeon(const ChromaRecompute& r) noexcept;
void SpotTrueChromaNeon(const SpotRun& r) noexcept;
void StepTrueChromaNeon(const SpotRun& r, const ComposeStep* steps, std::size_t stepCount, std::size_t column,
                        FusedChromaSteps done) noexcept;
void SideLeavingChroma_NEON(const SideFrame& side, const RowPair& rows, int groups,
                            const TrueChromaSteps* trueChroma) noexcept;
void CorrectSpotChromaNeon(const std::uint16_t* spotX, int count, std::uint8_t* outU, std::uint8_t* outV,
                           std::ptrdiff_t step, const SideCorrection& correction, const std::uint8_t* lutU,
                           const std::uint8_t* lutV) noexcept;
#endif

}  // namespace zelvo::compose
