// SSE2 row kernels: one group (four columns of a row pair) per step.
//
// SSE2 has no gather and no byte shuffle, so each entry's 2 x 2
// neighbourhood is read with two 16-bit loads from an index computed in
// scalar code, and the arithmetic runs on the group's eight pixels in
// 16-bit lanes. An invalid entry reads the plane's first pixels and its
// values are cleared, which needs the row below the first one (H >= 2;
// smaller frames have no valid entries and go to the portable kernels).
//
// SSE2 is part of the baseline of every x86-64 build and of the 32-bit
// build's flags, so this file needs no target attributes.
#include "compose/rows.h"

#if ZELVO_COMPOSE_X86

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelvo::compose {

namespace {

inline std::uint32_t Load16(const std::uint8_t* p) noexcept
{
    std::uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Two 16-bit values as one 32-bit lane, the first in the low half.
inline std::uint32_t Pair(std::uint32_t low, std::uint32_t high) noexcept
{
    return low | high << 16;
}

// Bilinear samples of one group: the four entries of the upper row and
// the four of the lower row, one per 16-bit lane in that order (0 where
// the entry is invalid).
//
// left = wy a + (256 - wy) c and right = wy b + (256 - wy) d fit 16 bits
// exactly (at most 65280); (wx left + (256 - wx) right) >> 16 is the sum of
// the two products' high halves and the carry of their low halves' sum.
//
// The loop is unrolled so that the values stay in registers: read back from
// memory as vectors, values just stored one by one would wait for the
// stores.
__attribute__((always_inline)) inline __m128i GroupSamples(const SideFrame& side, const MapEntry* upper,
                                                           const MapEntry* lower) noexcept
{
    const std::ptrdiff_t stride = side.lumaStride;
    std::uint32_t ab[8], cd[8], w[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const MapEntry& e = k < 4 ? upper[k] : lower[k - 4];
        const std::uint32_t keep = 0u - static_cast<std::uint32_t>(e.valid != 0);
        const std::ptrdiff_t index = (std::ptrdiff_t{e.srcY} * stride + e.srcX) & -static_cast<std::ptrdiff_t>(keep & 1u);
        const std::uint8_t* p = side.y + index;
        ab[k] = Load16(p) & keep;
        cd[k] = Load16(p + stride) & keep;
        w[k] = std::uint32_t{e.weightX} | std::uint32_t{e.weightY} << 16;
    }
    const __m128i pairsAb = _mm_setr_epi32(static_cast<int>(Pair(ab[0], ab[1])), static_cast<int>(Pair(ab[2], ab[3])),
                                           static_cast<int>(Pair(ab[4], ab[5])), static_cast<int>(Pair(ab[6], ab[7])));
    const __m128i pairsCd = _mm_setr_epi32(static_cast<int>(Pair(cd[0], cd[1])), static_cast<int>(Pair(cd[2], cd[3])),
                                           static_cast<int>(Pair(cd[4], cd[5])), static_cast<int>(Pair(cd[6], cd[7])));
    const __m128i w0 = _mm_setr_epi32(static_cast<int>(w[0]), static_cast<int>(w[1]), static_cast<int>(w[2]),
                                      static_cast<int>(w[3]));
    const __m128i w1 = _mm_setr_epi32(static_cast<int>(w[4]), static_cast<int>(w[5]), static_cast<int>(w[6]),
                                      static_cast<int>(w[7]));
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    // Weights at most 256: the signed packs keep them.
    const __m128i wx = _mm_packs_epi32(_mm_and_si128(w0, low16), _mm_and_si128(w1, low16));
    const __m128i wy = _mm_packs_epi32(_mm_srli_epi32(w0, 16), _mm_srli_epi32(w1, 16));
    const __m128i byte = _mm_set1_epi16(0xFF);
    const __m128i a = _mm_and_si128(pairsAb, byte), b = _mm_srli_epi16(pairsAb, 8);
    const __m128i c = _mm_and_si128(pairsCd, byte), d = _mm_srli_epi16(pairsCd, 8);
    const __m128i c256 = _mm_set1_epi16(256);
    const __m128i wyc = _mm_sub_epi16(c256, wy);
    const __m128i left = _mm_add_epi16(_mm_mullo_epi16(a, wy), _mm_mullo_epi16(c, wyc));
    const __m128i right = _mm_add_epi16(_mm_mullo_epi16(b, wy), _mm_mullo_epi16(d, wyc));
    const __m128i wxc = _mm_sub_epi16(c256, wx);
    const __m128i lo1 = _mm_mullo_epi16(wx, left), hi1 = _mm_mulhi_epu16(wx, left);
    const __m128i lo2 = _mm_mullo_epi16(wxc, right), hi2 = _mm_mulhi_epu16(wxc, right);
    const __m128i low = _mm_add_epi16(lo1, lo2);
    // Carry where the wrapped sum is below lo1 (an unsigned comparison,
    // done signed on values shifted by 2^15): the mask is -1 there.
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i carry = _mm_cmpgt_epi16(_mm_xor_si128(lo1, bias), _mm_xor_si128(low, bias));
    return _mm_sub_epi16(_mm_add_epi16(hi1, hi2), carry);
}

// Eight values (16-bit lanes, four of the upper row then four of the lower
// one) as two 32-bit stores, the first column in the lowest address.
inline void StoreGroup(std::uint8_t* upper, std::uint8_t* lower, __m128i values) noexcept
{
    const __m128i bytes = _mm_packus_epi16(values, values);
    const int up = _mm_cvtsi128_si32(bytes);
    const int down = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
    std::memcpy(upper, &up, 4);
    std::memcpy(lower, &down, 4);
}

// floor(n / d) in four 32-bit lanes through the reciprocal, with 64-bit
// products (exact for every shift).
inline __m128i Divide4(__m128i numerator, __m128i multiplier, __m128i shift) noexcept
{
    const __m128i even = _mm_srl_epi64(_mm_mul_epu32(numerator, multiplier), shift);
    const __m128i odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(numerator, 32), multiplier), shift);
    return _mm_or_si128(_mm_and_si128(even, _mm_set_epi32(0, -1, 0, -1)), _mm_slli_epi64(odd, 32));
}

// The crossfade of four columns (side values in 32-bit lanes): sideWeights
// holds their side weights, set to 0 where the entry is invalid so that
// the centre value comes out.
inline __m128i Crossfade4(__m128i side, const std::uint8_t* centre, __m128i sideWeights, const MapEntry* e,
                          __m128i divisor, __m128i multiplier, __m128i shift) noexcept
{
    const __m128i valid = _mm_setr_epi32(-static_cast<int>(e[0].valid != 0), -static_cast<int>(e[1].valid != 0),
                                         -static_cast<int>(e[2].valid != 0), -static_cast<int>(e[3].valid != 0));
    int centreBytes;
    std::memcpy(&centreBytes, centre, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i centres = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(centreBytes), zero), zero);
    const __m128i weight = _mm_and_si128(sideWeights, valid);
    const __m128i weights = _mm_or_si128(weight, _mm_slli_epi32(_mm_sub_epi32(divisor, weight), 16));
    const __m128i numerator = _mm_madd_epi16(_mm_or_si128(side, _mm_slli_epi32(centres, 16)), weights);
    return Divide4(numerator, multiplier, shift);
}

}  // namespace

void SideRowPair_SSE2(const SideFrame& side, const RowPair& rows, int groups) noexcept
{
    if (side.height < 2) {
        SideRowPair_Portable(side, rows, groups);
        return;
    }
    RowPair r = rows;
    for (int g = 0; g < groups; ++g) {
        StoreGroup(r.lumaUpper, r.lumaLower, GroupSamples(side, r.entriesUpper, r.entriesLower));
        StoreTwo(r.u, r.chromaStep, SideRegionChroma(side, side.u, side.uStride, r.entriesUpper[0]),
                 SideRegionChroma(side, side.u, side.uStride, r.entriesUpper[2]));
        StoreTwo(r.v, r.chromaStep, SideRegionChroma(side, side.v, side.vStride, r.entriesUpper[0]),
                 SideRegionChroma(side, side.v, side.vStride, r.entriesUpper[2]));
        r = Advanced(r, 4, false);
    }
}

void BlendRowPair_SSE2(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept
{
    if (side.height < 2) {
        BlendRowPair_Portable(side, rows, fade, groups);
        return;
    }
    RowPair r = rows;
    const __m128i divisor = _mm_set1_epi32(fade.divisor);
    const __m128i multiplier = _mm_set1_epi32(static_cast<int>(fade.reciprocal.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(fade.reciprocal.shift);
    const int step = fade.step;
    const __m128i columnSteps = _mm_setr_epi32(0, step, 2 * step, 3 * step);
    int w0 = fade.sideWeight;
    for (int g = 0; g < groups; ++g) {
        const __m128i weights = _mm_add_epi32(_mm_set1_epi32(w0), columnSteps);
        const __m128i samples = GroupSamples(side, r.entriesUpper, r.entriesLower);
        const __m128i zero = _mm_setzero_si128();
        const __m128i faded = _mm_packs_epi32(
            Crossfade4(_mm_unpacklo_epi16(samples, zero), r.centreUpper, weights, r.entriesUpper, divisor,
                       multiplier, shift),
            Crossfade4(_mm_unpackhi_epi16(samples, zero), r.centreLower, weights, r.entriesLower, divisor,
                       multiplier, shift));
        StoreGroup(r.lumaUpper, r.lumaLower, faded);
        const int w2 = w0 + 2 * step;
        StoreTwo(r.u, r.chromaStep, FadedChroma(side, side.u, side.uStride, r.entriesUpper[0], r.centreU[0], w0, fade),
                 FadedChroma(side, side.u, side.uStride, r.entriesUpper[2], r.centreU[r.centreChromaStep], w2, fade));
        StoreTwo(r.v, r.chromaStep, FadedChroma(side, side.v, side.vStride, r.entriesUpper[0], r.centreV[0], w0, fade),
                 FadedChroma(side, side.v, side.vStride, r.entriesUpper[2], r.centreV[r.centreChromaStep], w2, fade));
        w0 += 4 * step;
        r = Advanced(r, 4, true);
    }
}

// Sixteen samples of each plane a step; the rest one at a time.
void Interleave_SSE2(std::uint8_t* pairs, const std::uint8_t* u, const std::uint8_t* v, std::size_t samples) noexcept
{
    std::size_t k = 0;
    for (; k + 16 <= samples; k += 16) {
        const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + k));
        const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 2 * k), _mm_unpacklo_epi8(us, vs));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 2 * k + 16), _mm_unpackhi_epi8(us, vs));
    }
    Interleave_C(pairs + 2 * k, u + k, v + k, samples - k);
}

void Deinterleave_SSE2(std::uint8_t* u, std::uint8_t* v, const std::uint8_t* pairs, std::size_t samples) noexcept
{
    std::size_t k = 0;
    const __m128i low = _mm_set1_epi16(0xFF);
    for (; k + 16 <= samples; k += 16) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 2 * k));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 2 * k + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + k),
                         _mm_packus_epi16(_mm_and_si128(p0, low), _mm_and_si128(p1, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k), _mm_packus_epi16(_mm_srli_epi16(p0, 8), _mm_srli_epi16(p1, 8)));
    }
    Deinterleave_C(u + k, v + k, pairs + 2 * k, samples - k);
}

}  // namespace zelvo::compose

#endif  // ZELVO_COMPOSE_X86
