// Portable row kernels: plain C++ tuned for scalar cores, the set that
// processors without a vector set of their own run.
//
// Same bytes as the plain kernels, computed with less work:
// - A bilinear sample takes three multiplications instead of six:
//   wx a + (256 - wx) b is the same integer as 256 b + wx (a - b).
// - The crossfade divides by the zone width through its reciprocal (an
//   exact multiplication and shift, see Reciprocal in rows.h) instead of an
//   integer division per value.
#include <cstddef>
#include <cstdint>

#include "compose/rows.h"

namespace zelvo::compose {

namespace {

// The side sample of a valid entry. upper and lower lie in 0 .. 65280 and
// (lower << 8) + wy (upper - lower) in 0 .. 255 * 65536, so int suffices.
inline int Sample(const SideFrame& side, const MapEntry& e) noexcept
{
    const std::size_t stride = static_cast<std::size_t>(side.width);
    const std::uint8_t* p = side.y + std::size_t{e.srcY} * stride + e.srcX;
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

inline std::uint8_t FadedChroma(const SideFrame& side, const std::uint8_t* plane, const MapEntry& e,
                                std::uint8_t centre, int sideWeight, const Fade& fade) noexcept
{
    return e.valid != 0
               ? FadeWith(plane[SideChromaIndex(side, e)], centre, sideWeight, fade.divisor, fade.reciprocal)
               : centre;
}

}  // namespace

Reciprocal ReciprocalOf(int divisor) noexcept
{
    const std::uint64_t d = static_cast<std::uint64_t>(divisor);
    const std::uint64_t largest = 255 * d;  // the largest numerator
    for (int shift = 0; shift < 64; ++shift) {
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
    const MapEntry* upper = rows.entriesUpper;
    const MapEntry* lower = rows.entriesLower;
    std::uint8_t* lumaUpper = rows.lumaUpper;
    std::uint8_t* lumaLower = rows.lumaLower;
    std::uint8_t* u = rows.u;
    std::uint8_t* v = rows.v;
    for (int g = 0; g < groups; ++g) {
        StoreFour(lumaUpper, Luma(side, upper[0]), Luma(side, upper[1]), Luma(side, upper[2]),
                  Luma(side, upper[3]));
        StoreTwo(u, SideRegionChroma(side, side.u, upper[0]), SideRegionChroma(side, side.u, upper[2]));
        StoreTwo(v, SideRegionChroma(side, side.v, upper[0]), SideRegionChroma(side, side.v, upper[2]));
        StoreFour(lumaLower, Luma(side, lower[0]), Luma(side, lower[1]), Luma(side, lower[2]),
                  Luma(side, lower[3]));
        upper += 4;
        lower += 4;
        lumaUpper += 4;
        lumaLower += 4;
        u += 2;
        v += 2;
    }
}

void BlendRowPair_Portable(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept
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
    const int step = fade.step;
    int w0 = fade.sideWeight;
    for (int g = 0; g < groups; ++g) {
        const int w1 = w0 + step;
        const int w2 = w1 + step;
        const int w3 = w2 + step;
        StoreFour(lumaUpper, FadedLuma(side, upper[0], centreUpper[0], w0, fade),
                  FadedLuma(side, upper[1], centreUpper[1], w1, fade),
                  FadedLuma(side, upper[2], centreUpper[2], w2, fade),
                  FadedLuma(side, upper[3], centreUpper[3], w3, fade));
        StoreTwo(u, FadedChroma(side, side.u, upper[0], centreU[0], w0, fade),
                 FadedChroma(side, side.u, upper[2], centreU[1], w2, fade));
        StoreTwo(v, FadedChroma(side, side.v, upper[0], centreV[0], w0, fade),
                 FadedChroma(side, side.v, upper[2], centreV[1], w2, fade));
        StoreFour(lumaLower, FadedLuma(side, lower[0], centreLower[0], w0, fade),
                  FadedLuma(side, lower[1], centreLower[1], w1, fade),
                  FadedLuma(side, lower[2], centreLower[2], w2, fade),
                  FadedLuma(side, lower[3], centreLower[3], w3, fade));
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

}  // namespace zelvo::compose
