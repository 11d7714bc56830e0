// Plain row kernels: the reference every vector variant must match.
#include "compose/rows.h"

#include "compose/enhance_kernels.h"
#include "compose/wide_kernels.h"

namespace zelvo::compose {

namespace {

// Composes row pairs one pixel at a time through the helpers of rows.h, dividing outright where
// other sets use the reciprocal. The side and blend kernels each walk a local copy of the cursors
// and finish a whole group before moving it on four columns. PlainRowKernels hands out this set,
// which holds the enhance and wide sets by address only.
constexpr RowKernels kPlainKernels{SideRowPair_C, BlendRowPair_C, Interleave_C, Deinterleave_C,
                                   &kPlainEnhanceKernels, &kPlainWideKernels};

}  // namespace

// Each entry passes its own valid test, so a group may mix sourced pixels and gaps; a gap gives
// luma 0 and chroma 128 without reading the side frame.
void SideRowPair_C(const SideFrame& side, const RowPair& rows, int groups) noexcept
{
    RowPair r = rows;
    for (int g = 0; g < groups; ++g) {
        StoreFour(r.lumaUpper, SideRegionLuma(side, r.entriesUpper[0]), SideRegionLuma(side, r.entriesUpper[1]),
                  SideRegionLuma(side, r.entriesUpper[2]), SideRegionLuma(side, r.entriesUpper[3]));
        // Chroma follows the upper row's entries of the even columns only.
        StoreTwo(r.u, r.chromaStep, SideRegionChroma(side, side.u, side.uStride, r.entriesUpper[0]),
                 SideRegionChroma(side, side.u, side.uStride, r.entriesUpper[2]));
        StoreTwo(r.v, r.chromaStep, SideRegionChroma(side, side.v, side.vStride, r.entriesUpper[0]),
                 SideRegionChroma(side, side.v, side.vStride, r.entriesUpper[2]));
        StoreFour(r.lumaLower, SideRegionLuma(side, r.entriesLower[0]), SideRegionLuma(side, r.entriesLower[1]),
                  SideRegionLuma(side, r.entriesLower[2]), SideRegionLuma(side, r.entriesLower[3]));
        // false leaves the centre pointers alone, since side spans keep them null.
        r = Advanced(r, 4, false);
    }
}

// The weight moves with the column, not the row, so both rows share w0 to w3. With divisor 8,
// sideWeight 7 and step -1 the first group weighs the side 7, 6, 5, 4 and its chroma 7 and 5; side
// 200 over centre 100 at weight 7 gives 1500 / 8 = 187, truncated. An invalid entry keeps the
// centre's value.
void BlendRowPair_C(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept
{
    RowPair r = rows;
    const int d = fade.divisor;
    const int step = fade.step;
    int w0 = fade.sideWeight;  // side weight of the group's first column
    for (int g = 0; g < groups; ++g) {
        const int w1 = w0 + step;
        const int w2 = w1 + step;
        const int w3 = w2 + step;
        StoreFour(r.lumaUpper, BlendZoneLuma(side, r.entriesUpper[0], r.centreUpper[0], w0, d),
                  BlendZoneLuma(side, r.entriesUpper[1], r.centreUpper[1], w1, d),
                  BlendZoneLuma(side, r.entriesUpper[2], r.centreUpper[2], w2, d),
                  BlendZoneLuma(side, r.entriesUpper[3], r.centreUpper[3], w3, d));
        // A chroma sample fades with the weights of its own (even) column.
        StoreTwo(r.u, r.chromaStep, BlendZoneChroma(side, side.u, side.uStride, r.entriesUpper[0], r.centreU[0], w0, d),
                 BlendZoneChroma(side, side.u, side.uStride, r.entriesUpper[2], r.centreU[r.centreChromaStep], w2, d));
        StoreTwo(r.v, r.chromaStep, BlendZoneChroma(side, side.v, side.vStride, r.entriesUpper[0], r.centreV[0], w0, d),
                 BlendZoneChroma(side, side.v, side.vStride, r.entriesUpper[2], r.centreV[r.centreChromaStep], w2, d));
        StoreFour(r.lumaLower, BlendZoneLuma(side, r.entriesLower[0], r.centreLower[0], w0, d),
                  BlendZoneLuma(side, r.entriesLower[1], r.centreLower[1], w1, d),
                  BlendZoneLuma(side, r.entriesLower[2], r.centreLower[2], w2, d),
                  BlendZoneLuma(side, r.entriesLower[3], r.centreLower[3], w3, d));
        // Carries the ramp across the group boundary: after 7, 6, 5, 4 the next group starts at 3.
        w0 = w3 + step;
        r = Advanced(r, 4, true);
    }
}

// Writes 2 * samples bytes, U at the even offsets.
void Interleave_C(std::uint8_t* pairs, const std::uint8_t* u, const std::uint8_t* v, std::size_t samples) noexcept
{
    for (std::size_t k = 0; k < samples; ++k) {
        pairs[2 * k] = u[k];
        pairs[2 * k + 1] = v[k];
    }
}

void Deinterleave_C(std::uint8_t* u, std::uint8_t* v, const std::uint8_t* pairs, std::size_t samples) noexcept
{
    for (std::size_t k = 0; k < samples; ++k) {
        u[k] = pairs[2 * k];
        v[k] = pairs[2 * k + 1];
    }
}

const RowKernels& PlainRowKernels() noexcept
{
    return kPlainKernels;
}

}  // namespace zelvo::compose
