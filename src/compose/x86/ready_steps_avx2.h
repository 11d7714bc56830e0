// The AVX2 pieces that read a step of a composition-ready form
// (compose/compose_table.h): the row windows, the byte picks and the
// bilinear sums. The row kernels read the table's form for the side
// frames' luma; the enhanced mode reads steps of the same shape for the
// side chroma.
//
// Only these functions carry the AVX2 target, and they are always
// inlined into callers that carry it too.
#pragma once

#include "compose/enhance.h"
#include "compose/rows.h"

#if ZELVO_COMPOSE_X86

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "compose/compose_table.h"

#define ZELVO_AVX2 __attribute__((target("avx2")))
#define ZELVO_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace zelvo::compose {
namespace {

ZELVO_AVX2_INLINE __m256i LoadHalves(const std::uint8_t* low, const std::uint8_t* high)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The sixteen bilinear samples of a row in 16-bit lanes, from each lane's
// pixel pairs a b (upper row, byte 0 and 1 of ab) and c d (lower row):
// the sum shifted down by 16, truncated.
ZELVO_AVX2_INLINE __m256i Bilinear16(__m256i ab, __m256i cd, __m256i wx, __m256i wy)
{
    const __m256i byte = _mm256_set1_epi16(0xFF);
    const __m256i a = _mm256_and_si256(ab, byte), b = _mm256_srli_epi16(ab, 8);
    const __m256i c = _mm256_and_si256(cd, byte), d = _mm256_srli_epi16(cd, 8);

    // left and right fit 16 bits exactly (at most 65280), though their
    // products with the second weights need 24: the high and low halves of
    // those are added with the carry of the low halves' sum.
    const __m256i c256 = _mm256_set1_epi16(256);
    const __m256i wyc = _mm256_sub_epi16(c256, wy);
    const __m256i left = _mm256_add_epi16(_mm256_mullo_epi16(a, wy), _mm256_mullo_epi16(c, wyc));
    const __m256i right = _mm256_add_epi16(_mm256_mullo_epi16(b, wy), _mm256_mullo_epi16(d, wyc));
    const __m256i wxc = _mm256_sub_epi16(c256, wx);
    const __m256i lo1 = _mm256_mullo_epi16(wx, left), hi1 = _mm256_mulhi_epu16(wx, left);
    const __m256i lo2 = _mm256_mullo_epi16(wxc, right), hi2 = _mm256_mulhi_epu16(wxc, right);
    const __m256i low = _mm256_add_epi16(lo1, lo2);
    // No carry exactly where the wrapped sum is not below lo1: the mask is
    // then -1 and cancels the 1 added.
    const __m256i noCarry = _mm256_cmpeq_epi16(_mm256_max_epu16(low, lo1), low);
    return _mm256_add_epi16(_mm256_add_epi16(hi1, hi2), _mm256_add_epi16(noCarry, _mm256_set1_epi16(1)));
}

// The sixteen rounded bilinear samples of a chroma step (the enhanced
// mode's ChromaAt), whose weights are 128ths (1 .. 127) of the first
// column and the upper row: the multiply-add works each row's pair a b as
// a wx + b (128 - wx) exactly (at most 32640, no saturation), the rows
// are mixed as bottom + round((top - bottom) wy / 128) by the rounding
// multiplication with 256 wy (at most 32512), and that is rounded to a
// byte's scale.
ZELVO_AVX2_INLINE __m256i ChromaBilinear16(__m256i ab, __m256i cd, __m256i wx, __m256i wy)
{
    // Per lane the bytes wx, 128 - wx: 32768 - 255 wx in 16 bits.
    const __m256i pairs = _mm256_sub_epi16(_mm256_set1_epi16(-32768), _mm256_mullo_epi16(wx, _mm256_set1_epi16(255)));
    const __m256i top = _mm256_maddubs_epi16(ab, pairs);
    const __m256i bottom = _mm256_maddubs_epi16(cd, pairs);
    const __m256i mixed =
        _mm256_add_epi16(bottom, _mm256_mulhrs_epi16(_mm256_sub_epi16(top, bottom), _mm256_slli_epi16(wy, 8)));
    return _mm256_srli_epi16(_mm256_add_epi16(mixed, _mm256_set1_epi16(64)), 7);
}

// A row window of sixteen samples of a plane whose samples lie two bytes
// apart (a U or V plane of interleaved chroma), gathered into sixteen
// bytes: samples 0..7 from the even bytes of the 16 bytes at p, 8..15 from
// the odd bytes of the 16 at p + 15, so that nothing after the last
// sample's byte is read.
ZELVO_AVX2_INLINE __m128i InterleavedWindow(const std::uint8_t* p)
{
    const __m128i even = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i odd = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 1, 3, 5, 7, 9, 11, 13, 15);
    return _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), even),
                        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 15)), odd));
}

// The windows of both halves: one byte a sample (Step 1) or two.
template <int Step>
ZELVO_AVX2_INLINE __m256i LoadWindows(const std::uint8_t* low, const std::uint8_t* high)
{
    if constexpr (Step == 1) {
        return LoadHalves(low, high);
    } else {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(InterleavedWindow(low)), InterleavedWindow(high), 1);
    }
}

// The three rows of the row windows at p0 (columns 0..7) and p1 (8..15),
// each picked by pick: per 16-bit lane two bytes of the lane's window.
struct PickedRows {
    __m256i pair0, pair1, pair2;
};

template <int Step = 1>
ZELVO_AVX2_INLINE PickedRows PickRows(const std::uint8_t* p0, const std::uint8_t* p1, std::ptrdiff_t W, __m256i pick)
{
    return PickedRows{_mm256_shuffle_epi8(LoadWindows<Step>(p0, p1), pick),
                      _mm256_shuffle_epi8(LoadWindows<Step>(p0 + W, p1 + W), pick),
                      _mm256_shuffle_epi8(LoadWindows<Step>(p0 + 2 * W, p1 + 2 * W), pick)};
}

// The sixteen pixel pairs ab (upper) and cd (lower) of a step in a plane
// whose samples lie Step bytes apart (1, or 2 for interleaved chroma), for
// the bilinear sums. The step holds
// the windows' bases, the picks and the weights. Each pick code gives both
// bytes of its lane's pair: the position p, and p + 1 or p again for the
// second (bit 4); bits 5 and 6 move the upper pair ab to window row 1 or
// 2, and bit 7 takes the lower pair cd from ab's row instead of the next.
// The blends look at bit 7 of each byte, so the code, copied into both
// bytes of its lane, is moved left by one or two bits to serve as the mask
// of bit 6 or 5.
struct StepPairs {
    __m256i ab, cd;
};

template <int Step = 1>
ZELVO_AVX2_INLINE StepPairs ReadyPairs(const std::uint8_t* plane, std::ptrdiff_t stride, const ComposeStep& step)
{
    const std::uint8_t* p0 = plane + std::ptrdiff_t{step.base[1]} * stride + std::ptrdiff_t{step.base[0]} * Step;
    const std::uint8_t* p1 = plane + std::ptrdiff_t{step.base[3]} * stride + std::ptrdiff_t{step.base[2]} * Step;
    const __m256i code = _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(step.pick)));
    const __m256i both = _mm256_or_si256(code, _mm256_slli_epi16(code, 8));
    const __m256i pick = _mm256_add_epi16(_mm256_and_si256(both, _mm256_set1_epi16(0x0F0F)),
                                          _mm256_slli_epi16(_mm256_and_si256(code, _mm256_set1_epi16(0x10)), 4));
    const PickedRows rows = PickRows<Step>(p0, p1, stride, pick);
    const __m256i rowOne = _mm256_slli_epi16(both, 2), rowTwo = _mm256_slli_epi16(both, 1);
    const __m256i ab =
        _mm256_blendv_epi8(_mm256_blendv_epi8(rows.pair0, rows.pair1, rowOne), rows.pair2, rowTwo);
    const __m256i cd = _mm256_blendv_epi8(_mm256_blendv_epi8(rows.pair1, rows.pair2, rowOne), ab, both);
    return StepPairs{ab, cd};
}

ZELVO_AVX2_INLINE __m256i StepWeights(const std::uint8_t (&weights)[16])
{
    return _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(weights)));
}

// The step's sixteen luma samples (truncated, as the table's entries give
// them).
ZELVO_AVX2_INLINE __m256i ReadyPlaneSamples(const std::uint8_t* plane, std::ptrdiff_t stride, const ComposeStep& step)
{
    const StepPairs p = ReadyPairs(plane, stride, step);
    return Bilinear16(p.ab, p.cd, StepWeights(step.weightX), StepWeights(step.weightY));
}

// The chroma step's sixteen samples of one plane, rounded.
ZELVO_AVX2_INLINE __m256i ReadyChromaSamples(const std::uint8_t* plane, std::ptrdiff_t stride, const ComposeStep& step)
{
    const StepPairs p = ReadyPairs(plane, stride, step);
    return ChromaBilinear16(p.ab, p.cd, StepWeights(step.weightX), StepWeights(step.weightY));
}

// Eight chroma values (32-bit lanes) through a side's correction as the
// enhanced mode's tables work it: 128 + ((C - 128) gain + offset 256 +
// 32768) >> 16, before the clamp to a byte (round holds offset 256 + 32768
// per 32-bit lane).
ZELVO_AVX2_INLINE __m256i CorrectChroma8(__m256i values, __m256i gain, __m256i round)
{
    const __m256i centre = _mm256_set1_epi32(128);
    return _mm256_add_epi32(
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(values, centre), gain), round), 16),
        centre);
}

// The same sum for sixteen chroma values of 16-bit lanes (in order), with
// no 32-bit multiplication: madd of the pairs (128 C, C) with the gain's
// pairs (gain >> 7, gain & 127) is C gain, and the -128 before the gain and
// the +128 after it fold into the rounding term (RoundAround128). The
// pairs fit: 128 C <= 32640, gain >> 7 <= 4096 for gains up to 8.
constexpr std::int32_t GainPair(std::int32_t gain) noexcept
{
    return (gain >> 7) | ((gain & 127) << 16);
}

ZELVO_AVX2_INLINE __m256i GainPairs(std::int32_t gain)
{
    return _mm256_set1_epi32(GainPair(gain));
}

constexpr std::int32_t RoundAround128(std::int32_t gain, std::int32_t round) noexcept
{
    return round - 128 * gain + (128 << 16);
}

ZELVO_AVX2_INLINE __m256i CorrectChroma16(__m256i values, __m256i gainPairs, __m256i roundAround128)
{
    const __m256i scaled = _mm256_slli_epi16(values, 7);
    // Per 128-bit half the unpacks take lanes 0-3 and 4-7, and the pack
    // puts them back in that order.
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(scaled, values), gainPairs);
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(scaled, values), gainPairs);
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, roundAround128), 16),
                              _mm256_srai_epi32(_mm256_add_epi32(hi, roundAround128), 16));
}

// Sixteen values of 16-bit lanes as bytes, clamped to 0 .. 255.
ZELVO_AVX2_INLINE __m128i Bytes16(__m256i values)
{
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(values, values), 0x08));
}

// One step of true-position side chroma (rows.h): the sixteen samples of
// each plane, bilinear and rounded, corrected, stored at outU and outV
// (outStep 1) or as sixteen U,V pairs at outU (outStep 2).
ZELVO_AVX2_INLINE void TrueChromaStep(const TrueChromaSteps& t, const ComposeStep& step, std::uint8_t* outU,
                                      std::uint8_t* outV)
{
    __m256i cu = ReadyChromaSamples(t.u, t.uStride, step);
    __m256i cv = ReadyChromaSamples(t.v, t.vStride, step);
    if (t.correct) {
        const __m256i gain = GainPairs(t.gain);
        cu = CorrectChroma16(cu, gain, _mm256_set1_epi32(RoundAround128(t.gain, t.roundU)));
        cv = CorrectChroma16(cv, gain, _mm256_set1_epi32(RoundAround128(t.gain, t.roundV)));
    }
    __m128i bu = Bytes16(cu), bv = Bytes16(cv);
    if (step.chroma[2] != 0) {
        // Byte j all ones where bit j of the mask is set: each mask byte
        // copied to its eight bytes, then tested bit by bit.
        const __m128i mask = _mm_shuffle_epi8(_mm_cvtsi32_si128(step.chroma[0] | step.chroma[1] << 8),
                                              _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
        const __m128i bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
        const __m128i keep = _mm_cmpeq_epi8(_mm_and_si128(mask, bits), bits);
        const __m128i none = _mm_set1_epi8(static_cast<char>(kNoChroma));
        bu = _mm_blendv_epi8(none, bu, keep);
        bv = _mm_blendv_epi8(none, bv, keep);
    }
    if (t.outStep == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outU), bu);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outV), bv);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outU), _mm_unpacklo_epi8(bu, bv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outU + 16), _mm_unpackhi_epi8(bu, bv));
    }
}

}  // namespace
}  // namespace zelvo::compose

#endif  // ZELVO_COMPOSE_X86
