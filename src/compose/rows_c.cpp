// Plain row kernels: the reference every vector variant must match.
#include "compose/rows.h"

namespace zelvo::compose {

namespace {

constexpr RowKernels kPlainKernels{SideRowPair_C, BlendRowPair_C};

}  // namespace

void SideRowPair_C(const SideFrame& side, const RowPair& rows, int groups) noexcept
{
    const MapEntry* upper = rows.entriesUpper;
    const MapEntry* lower = rows.entriesLower;
    std::uint8_t* lumaUpper = rows.lumaUpper;
    std::uint8_t* lumaLower = rows.lumaLower;
    std::uint8_t* u = rows.u;
    std::uint8_t* v = rows.v;
    for (int g = 0; g < groups; ++g) {
        StoreFour(lumaUpper, SideRegionLuma(side, upper[0]), SideRegionLuma(side, upper[1]),
                  SideRegionLuma(side, upper[2]), SideRegionLuma(side, upper[3]));
        // Chroma follows the upper row's entries of the even columns only.
        StoreTwo(u, SideRegionChroma(side, side.u, upper[0]), SideRegionChroma(side, side.u, upper[2]));
        StoreTwo(v, SideRegionChroma(side, side.v, upper[0]), SideRegionChroma(side, side.v, upper[2]));
        StoreFour(lumaLower, SideRegionLuma(side, lower[0]), SideRegionLuma(side, lower[1]),
                  SideRegionLuma(side, lower[2]), SideRegionLuma(side, lower[3]));
        upper += 4;
        lower += 4;
        lumaUpper += 4;
        lumaLower += 4;
        u += 2;
        v += 2;
    }
}

void BlendRowPair_C(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept
{
    const MapEntry* upper = rows.entriesUpper;
    const MapEntry* lower = rows.entriesLower;
    const std::uint8_t* centreUpper = rows.centreUpper;
    const std::uint8_t* centreLower = rows.centreLower;
    const std::uint8_t* centreU = rows.centreU;
    const std::uint8_t* centreV = rows.centreV;
    std::uint8_t* lumaUpper = rows.lumaUpper;
    std::uint8_t* lumaLower = rows.lumaLower;
    std::uint8_t* u = rows.u;
    std::uint8_t* v = rows.v;
    const int d = fade.divisor;
    const int step = fade.step;
    int w0 = fade.sideWeight;  // side weight of the group's first column
    for (int g = 0; g < groups; ++g) {
        const int w1 = w0 + step;
        const int w2 = w1 + step;
        const int w3 = w2 + step;
        StoreFour(lumaUpper, BlendZoneLuma(side, upper[0], centreUpper[0], w0, d),
                  BlendZoneLuma(side, upper[1], centreUpper[1], w1, d),
                  BlendZoneLuma(side, upper[2], centreUpper[2], w2, d),
                  BlendZoneLuma(side, upper[3], centreUpper[3], w3, d));
        // A chroma sample fades with the weights of its own (even) column.
        StoreTwo(u, BlendZoneChroma(side, side.u, upper[0], centreU[0], w0, d),
                 BlendZoneChroma(side, side.u, upper[2], centreU[1], w2, d));
        StoreTwo(v, BlendZoneChroma(side, side.v, upper[0], centreV[0], w0, d),
                 BlendZoneChroma(side, side.v, upper[2], centreV[1], w2, d));
        StoreFour(lumaLower, BlendZoneLuma(side, lower[0], centreLower[0], w0, d),
                  BlendZoneLuma(side, lower[1], centreLower[1], w1, d),
                  BlendZoneLuma(side, lower[2], centreLower[2], w2, d),
                  BlendZoneLuma(side, lower[3], centreLower[3], w3, d));
        w0 = w3 + step;
        upper += 4;
        lower += 4;
        centreUpper += 4;
        centreLower += 4;
        centreU += 2;
        centreV += 2;
        lumaUpper += 4;
        lumaLower += 4;
        u += 2;
        v += 2;
    }
}

const RowKernels& PlainRowKernels() noexcept
{
    return kPlainKernels;
}

}  // namespace zelvo::compose
