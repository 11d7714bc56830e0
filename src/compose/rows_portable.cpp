// Portable row kernels: plain C++ tuned for scalar cores, the set that
// processors without a vector set of their own run.
//
// Same bytes as the plain kernels, computed with less work:
// - A bilinear sample takes three multiplications instead of six:
//   wx a + (256 - wx) b is the same integer as 256 b + wx (a - b).
// - The crossfade divides by the zone width through its reciprocal (an
//   exact multiplication and shift, see Reciprocal in rows.h) instead of an
//   integer division per value.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "compose/rows.h"

namespace zelvo::compose {

namespace {

// The side sample of a valid entry. upper and lower lie in 0 .. 65280 and
// (lower << 8) + wy (upper - lower) in 0 .. 255 * 65536, so int suffices.
inline int Sample(const SideFrame& side, const MapEntry& e) noexcept
{
    const std::ptrdiff_t stride = side.lumaStride;
    const std::uint8_t* p = side.y + std::ptrdiff_t{e.srcY} * stride + e.srcX;
    const int wx = e.weightX;
    const int wy = e.weightY;
    const int upper = (p[1] << 8) + wx * (p[0] - p[1]);
    const int lower = (p[stride + 1] << 8) + wx * (p[stride] - p[stride + 1]);
    return ((lower << 8) + wy * (upper - lower)) >> 16;
}

inline std::uint8_t Luma(const SideFrame& side, const MapEntry& e) noexcept
{
    return e.valid != 0 ? static_cast<std::uint8_t>(Sample(side, e)) : kNoLuma;
}

inline std::uint8_t FadeWith(int side, int centre, int sideWeight, int divisor, const Reciprocal& r) noexcept
{
    const auto numerator = static_cast<std::uint32_t>(side * sideWeight + centre * (divisor - sideWeight));
    return static_cast<std::uint8_t>(DivideByReciprocal(numerator, r));
}

inline std::uint8_t FadedLuma(const SideFrame& side, const MapEntry& e, std::uint8_t centre, int sideWeight,
                              const Fade& fade) noexcept
{
    return e.valid != 0 ? FadeWith(Sample(side, e), centre, sideWeight, fade.divisor, fade.reciprocal) : centre;
}

}  // namespace

Reciprocal ReciprocalOf(int divisor) noexcept
{
    const std::uint64_t d = static_cast<std::uint64_t>(divisor);
    const std::uint64_t largest = 255 * d;  // the largest numerator
    // Below the least shift with 2^shift >= d the multiplier is 1 and the
    // excess d - 2^shift at least 1: 255 d e >= 255 d > 2^shift, no shift
    // there passes. The walk asks for every blend span of every row.
    for (int shift = static_cast<int>(std::bit_width(d - 1)); shift < 64; ++shift) {
        const std::uint64_t power = std::uint64_t{1} << shift;
        const std::uint64_t multiplier = (power + d - 1) / d;
        const std::uint64_t excess = multiplier * d - power;
        if (largest * excess < power) {
            // For divisor <= 65535 this holds by shift 40, and multiplier
            // is then below 2^32 (see Reciprocal).
            return Reciprocal{static_cast<std::uint32_t>(multiplier), shift,
                              largest * multiplier < (std::uint64_t{1} << 32)};
        }
    }
    return Reciprocal{1, 0, false};  // not reached for divisors in range
}

void SideRowPair_Portable(const SideFrame& side, const RowPair& rows, int groups) noexcept
{
    RowPair r = rows;
    for (int g = 0; g < groups; ++g) {
        StoreFour(r.lumaUpper, Luma(side, r.entriesUpper[0]), Luma(side, r.entriesUpper[1]),
                  Luma(side, r.entriesUpper[2]), Luma(side, r.entriesUpper[3]));
        StoreTwo(r.u, r.chromaStep, SideRegionChroma(side, side.u, side.uStride, r.entriesUpper[0]),
                 SideRegionChroma(side, side.u, side.uStride, r.entriesUpper[2]));
        StoreTwo(r.v, r.chromaStep, SideRegionChroma(side, side.v, side.vStride, r.entriesUpper[0]),
                 SideRegionChroma(side, side.v, side.vStride, r.entriesUpper[2]));
        StoreFour(r.lumaLower, Luma(side, r.entriesLower[0]), Luma(side, r.entriesLower[1]),
                  Luma(side, r.entriesLower[2]), Luma(side, r.entriesLower[3]));
        r = Advanced(r, 4, false);
    }
}

void BlendRowPair_Portable(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept
{
    RowPair r = rows;
    const int step = fade.step;
    int w0 = fade.sideWeight;
    for (int g = 0; g < groups; ++g) {
        const int w1 = w0 + step;
        const int w2 = w1 + step;
        const int w3 = w2 + step;
        StoreFour(r.lumaUpper, FadedLuma(side, r.entriesUpper[0], r.centreUpper[0], w0, fade),
                  FadedLuma(side, r.entriesUpper[1], r.centreUpper[1], w1, fade),
                  FadedLuma(side, r.entriesUpper[2], r.centreUpper[2], w2, fade),
                  FadedLuma(side, r.entriesUpper[3], r.centreUpper[3], w3, fade));
        StoreTwo(r.u, r.chromaStep, FadedChroma(side, side.u, side.uStride, r.entriesUpper[0], r.centreU[0], w0, fade),
                 FadedChroma(side, side.u, side.uStride, r.entriesUpper[2], r.centreU[r.centreChromaStep], w2, fade));
        StoreTwo(r.v, r.chromaStep, FadedChroma(side, side.v, side.vStride, r.entriesUpper[0], r.centreV[0], w0, fade),
                 FadedChroma(side, side.v, side.vStride, r.entriesUpper[2], r.centreV[r.centreChromaStep], w2, fade));
        StoreFour(r.lumaLower, FadedLuma(side, r.entriesLower[0], r.centreLower[0], w0, fade),
                  FadedLuma(side, r.entriesLower[1], r.centreLower[1], w1, fade),
                  FadedLuma(side, r.entriesLower[2], r.centreLower[2], w2, fade),
                  FadedLuma(side, r.entriesLower[3], r.centreLower[3], w3, fade));
        w0 = w3 + step;
        r = Advanced(r, 4, true);
    }
}

}  // namespace zelvo::compose
