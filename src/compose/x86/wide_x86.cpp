// SSE2, AVX2 and AVX-512 kernels of the rig table's rows
// (compose/wide_kernels.h).
//
// Sampling: where the walk hands over the ready form's steps, the AVX2
// form takes each step with windows through the same row windows and byte
// picks as the three-camera kernels (ready_steps_avx2.h), sixteen samples
// at a time (the windows of interleaved chroma gathered from every second
// byte first); the VBMI set's form takes a step of a plane of one byte a
// sample per 512-bit register, a pixel per 32-bit lane, its bytes picked
// by vpermi2b (below). Everything else reads
// the entries: the pixel offsets are worked out in lanes and read back as
// scalars, each neighbourhood is read with two 16-bit loads (or four byte
// loads for interleaved chroma), and the sums are formed in lanes as the
// three-camera kernels form them (rows first, then columns: the same
// integer as the rule's). SSE2 has no byte shuffles, so its form reads the
// entries everywhere, eight at a time in 16-bit lanes.
//
// The crossfade divides by the fade's reciprocal (rows.h), exact for every
// numerator a zone can give, in 32-bit lanes with 64-bit products.
//
// Samples short of a group, and planes whose rows lie more than 32767
// bytes apart (the AVX2 offsets are 32-bit), take the plain rule.
#include "compose/rows.h"

#if ZELVO_COMPOSE_X86

#include <emmintrin.h>
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compose/compose_table.h"
#include "compose/wide_kernels.h"
#include "compose/x86/ready_steps_avx2.h"

#define ZELVO_SSE2 __attribute__((target("sse2")))
#define ZELVO_SSE2_INLINE __attribute__((target("sse2"), always_inline)) inline

namespace zelvo::compose {

namespace {

inline std::uint32_t Load16(const std::uint8_t* p) noexcept
{
    std::uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The neighbourhood of a pixel as bytes a b (upper row) c d (lower row),
// the first in the lowest byte.
inline std::uint32_t Neighbourhood(const std::uint8_t* p, std::ptrdiff_t stride, int step) noexcept
{
    if (step == 1) return Load16(p) | Load16(p + stride) << 16;
    return std::uint32_t{p[0]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[stride]} << 16 |
           std::uint32_t{p[stride + 2]} << 24;
}

inline const std::uint8_t* PixelOf(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry& e) noexcept
{
    return plane + std::ptrdiff_t{e.y} * stride + std::ptrdiff_t{e.x} * step;
}

inline void StoreSamples(std::uint8_t* out, int outStep, std::uint64_t bytes, int count) noexcept
{
    if (outStep == 1) {
        std::memcpy(out, &bytes, static_cast<std::size_t>(count));
        return;
    }
    for (int k = 0; k < count; ++k) out[static_cast<std::ptrdiff_t>(k) * outStep] = static_cast<std::uint8_t>(bytes >> (8 * k));
}

// The rows some rows below an entry's: those the next rows of the output
// read there, which the processor's prefetchers do not foresee along a
// curved row. Addresses are worked as integers (a prefetch past the plane
// is harmless, a pointer there is not).
constexpr int kAheadRows = 6;

ZELVO_SSE2_INLINE void PrefetchRowsBelow(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry& e)
{
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(plane) +
                              static_cast<std::uintptr_t>((std::ptrdiff_t{e.y} + kAheadRows) * stride + std::ptrdiff_t{e.x} * step);
    _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T0);
}

// ---- SSE2 -------------------------------------------------------------------

// The low words of four 32-bit lanes of x and y as eight 16-bit lanes, and
// the high words.
ZELVO_SSE2_INLINE __m128i LowWords(__m128i x, __m128i y)
{
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(x, 16), 16), _mm_srai_epi32(_mm_slli_epi32(y, 16), 16));
}

ZELVO_SSE2_INLINE __m128i HighWords(__m128i x, __m128i y)
{
    return _mm_packs_epi32(_mm_srai_epi32(x, 16), _mm_srai_epi32(y, 16));
}

// The weights (weightX | weightY << 16) of four entries.
ZELVO_SSE2_INLINE __m128i WeightsOf4(const WideEntry* e)
{
    const __m128 q0 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e)));
    const __m128 q1 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 2)));
    return _mm_castps_si128(_mm_shuffle_ps(q0, q1, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Four values into lanes through registers (not through memory, where the
// vector load would wait for the scalar stores).
ZELVO_SSE2_INLINE __m128i Four_SSE2(std::uint32_t v0, std::uint32_t v1, std::uint32_t v2, std::uint32_t v3)
{
    const __m128i low = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(v0)), _mm_cvtsi32_si128(static_cast<int>(v1)));
    const __m128i high = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(v2)), _mm_cvtsi32_si128(static_cast<int>(v3)));
    return _mm_unpacklo_epi64(low, high);
}

// Eight samples in 16-bit lanes: the rows' sums fit 16 bits exactly (at
// most 65280); the columns' need 24, whose high halves are added with the
// carry of the low halves' sum.
ZELVO_SSE2_INLINE __m128i Samples8_SSE2(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* e)
{
    PrefetchRowsBelow(plane, stride, step, e[0]);
    std::uint32_t px[8];
    for (int k = 0; k < 8; ++k) px[k] = Neighbourhood(PixelOf(plane, stride, step, e[k]), stride, step);
    const __m128i v0 = Four_SSE2(px[0], px[1], px[2], px[3]), v1 = Four_SSE2(px[4], px[5], px[6], px[7]);
    const __m128i ab = LowWords(v0, v1), cd = HighWords(v0, v1);
    const __m128i byte = _mm_set1_epi16(0xFF);
    const __m128i a = _mm_and_si128(ab, byte), b = _mm_srli_epi16(ab, 8);
    const __m128i c = _mm_and_si128(cd, byte), d = _mm_srli_epi16(cd, 8);
    const __m128i w0 = WeightsOf4(e), w1 = WeightsOf4(e + 4);
    const __m128i wx = LowWords(w0, w1), wy = HighWords(w0, w1);
    const __m128i c256 = _mm_set1_epi16(256);
    const __m128i wyc = _mm_sub_epi16(c256, wy), wxc = _mm_sub_epi16(c256, wx);
    const __m128i left = _mm_add_epi16(_mm_mullo_epi16(a, wy), _mm_mullo_epi16(c, wyc));
    const __m128i right = _mm_add_epi16(_mm_mullo_epi16(b, wy), _mm_mullo_epi16(d, wyc));
    const __m128i lo1 = _mm_mullo_epi16(wx, left), hi1 = _mm_mulhi_epu16(wx, left);
    const __m128i lo2 = _mm_mullo_epi16(wxc, right), hi2 = _mm_mulhi_epu16(wxc, right);
    const __m128i low = _mm_add_epi16(lo1, lo2);
    // A carry exactly where the wrapped sum is below lo1 (unsigned).
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i carry = _mm_cmpgt_epi16(_mm_xor_si128(lo1, flip), _mm_xor_si128(low, flip));
    return _mm_sub_epi16(_mm_add_epi16(hi1, hi2), carry);
}

ZELVO_SSE2_INLINE std::uint64_t Bytes8_SSE2(__m128i words)
{
    std::uint64_t value;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&value), _mm_packus_epi16(words, words));
    return value;
}

// (first w + second (divisor - w)) / divisor for eight samples whose first
// weights are w0, w0 + step, ...: the products in 32-bit lanes, the
// division by the reciprocal in 64-bit ones.
ZELVO_SSE2_INLINE __m128i Quotients4_SSE2(__m128i numerator, const Reciprocal& r)
{
    const __m128i m = _mm_set1_epi32(static_cast<int>(r.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(r.shift);
    const __m128i even = _mm_srl_epi64(_mm_mul_epu32(numerator, m), shift);
    const __m128i odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(numerator, 32), m), shift);
    return _mm_or_si128(_mm_and_si128(even, _mm_set_epi32(0, -1, 0, -1)), _mm_slli_epi64(odd, 32));
}

}  // namespace

ZELVO_SSE2 void WideSample_SSE2(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* entries,
                                const ComposeStep*, std::uint8_t* out, int outStep, int count) noexcept
{
    int k = 0;
    for (; k + 8 <= count; k += 8)
        StoreSamples(out + static_cast<std::ptrdiff_t>(k) * outStep, outStep,
                     Bytes8_SSE2(Samples8_SSE2(plane, stride, step, entries + k)), 8);
    for (; k < count; ++k) out[static_cast<std::ptrdiff_t>(k) * outStep] = WideSample(plane, stride, step, entries[k]);
}

// The weights' products need 16-bit weights: a zone wider than 32767
// columns takes the plain rule.
ZELVO_SSE2 void WideFade_SSE2(std::uint8_t* out, int outStep, const std::uint8_t* second, Fade fade, int count) noexcept
{
    int k = 0;
    if (outStep == 1 && fade.divisor <= 32767) {
        const __m128i zero = _mm_setzero_si128();
        const int d = fade.step;
        const __m128i lanes = _mm_setr_epi32(0, d, 2 * d, 3 * d);
        for (; k + 8 <= count; k += 8) {
            // Per 32-bit lane the words (first, second) and (w, divisor - w).
            const __m128i firsts = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + k)), zero);
            const __m128i seconds = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(second + k)), zero);
            const __m128i pairsLow = _mm_unpacklo_epi16(firsts, seconds), pairsHigh = _mm_unpackhi_epi16(firsts, seconds);
            std::uint64_t result = 0;
            for (int half = 0; half < 2; ++half) {
                const int w0 = fade.sideWeight + (k + 4 * half) * fade.step;
                const __m128i w = _mm_add_epi32(_mm_set1_epi32(w0), lanes);
                const __m128i weights = _mm_or_si128(w, _mm_slli_epi32(_mm_sub_epi32(_mm_set1_epi32(fade.divisor), w), 16));
                const __m128i q = Quotients4_SSE2(_mm_madd_epi16(half == 0 ? pairsLow : pairsHigh, weights), fade.reciprocal);
                const __m128i b = _mm_packus_epi16(_mm_packs_epi32(q, q), zero);
                result |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(b))) << (32 * half);
            }
            std::memcpy(out + k, &result, 8);
        }
    }
    for (; k < count; ++k) {
        std::uint8_t& o = out[static_cast<std::ptrdiff_t>(k) * outStep];
        o = WideFaded(o, second[k], fade.sideWeight + k * fade.step, fade);
    }
}

// ---- AVX2 -------------------------------------------------------------------

namespace {

ZELVO_AVX2_INLINE __m128i FourLanes(std::uint32_t v0, std::uint32_t v1, std::uint32_t v2, std::uint32_t v3)
{
    __m128i x = _mm_cvtsi32_si128(static_cast<int>(v0));
    x = _mm_insert_epi32(x, static_cast<int>(v1), 1);
    x = _mm_insert_epi32(x, static_cast<int>(v2), 2);
    return _mm_insert_epi32(x, static_cast<int>(v3), 3);
}

// Eight samples through the entries, in 32-bit lanes.
ZELVO_AVX2_INLINE __m256i Samples8_AVX2(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* e)
{
    // Entry j's words x y in 32-bit lane 2j and its weights in 2j + 1:
    // each load sorted to [xy xy xy xy | w w w w], then the halves joined.
    const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i q0 = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e)), order);
    const __m256i q1 = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 4)), order);
    const __m256i xy = _mm256_permute2x128_si256(q0, q1, 0x20);
    const __m256i w = _mm256_permute2x128_si256(q0, q1, 0x31);
    const __m256i x = _mm256_and_si256(xy, _mm256_set1_epi32(0xFFFF));
    const __m256i offsets = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(xy, 16), _mm256_set1_epi32(static_cast<int>(stride))),
                                             step == 1 ? x : _mm256_add_epi32(x, x));
    PrefetchRowsBelow(plane, stride, step, e[0]);
    alignas(32) std::int32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), offsets);
    std::uint32_t px[8];
    if (step == 1) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) px[k] = Load16(plane + at[k]) | Load16(plane + at[k] + stride) << 16;
    } else {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) px[k] = Neighbourhood(plane + at[k], stride, 2);
    }
    // Into lanes through registers: a vector load of values just stored
    // one by one would wait for the stores to complete.
    const __m256i abcd = _mm256_inserti128_si256(_mm256_castsi128_si256(FourLanes(px[0], px[1], px[2], px[3])),
                                                 FourLanes(px[4], px[5], px[6], px[7]), 1);
    const __m256i ac = _mm256_and_si256(abcd, _mm256_set1_epi32(0x00FF00FF));
    const __m256i bd = _mm256_srli_epi16(abcd, 8);
    const __m256i wy = _mm256_srli_epi32(w, 16);
    const __m256i wyPair = _mm256_or_si256(wy, _mm256_slli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(256), wy), 16));
    const __m256i left = _mm256_madd_epi16(ac, wyPair);
    const __m256i right = _mm256_madd_epi16(bd, wyPair);
    const __m256i wx = _mm256_and_si256(w, _mm256_set1_epi32(0xFFFF));
    const __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(right, 8), _mm256_mullo_epi32(wx, _mm256_sub_epi32(left, right)));
    return _mm256_srli_epi32(sum, 16);
}

// Eight 32-bit lanes (each 0 .. 255) as eight bytes, lane 0 lowest.
ZELVO_AVX2_INLINE std::uint64_t Bytes8_AVX2(__m256i values)
{
    const __m256i words = _mm256_packus_epi32(values, values);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(bytes)));
    const auto high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1)));
    return low | std::uint64_t{high} << 32;
}

// The row windows' lines kAheadRows below a step's, as PrefetchRowsBelow.
// Steps ahead of the one at work that are fetched, across the pages at
// which the processor's own prefetchers stop (32 took 4 % longer a frame,
// 96 no less).
constexpr int kAheadSteps = 64;

ZELVO_AVX2_INLINE void PrefetchAhead(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const ComposeStep& s)
{
    const auto base = reinterpret_cast<std::uintptr_t>(plane);
    for (int h = 0; h < 2; ++h) {
        const std::uintptr_t at = base +
                                  static_cast<std::uintptr_t>((std::ptrdiff_t{s.base[2 * h + 1]} + kAheadRows) * stride) +
                                  static_cast<std::uintptr_t>(std::ptrdiff_t{s.base[2 * h]} * step);
        _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T0);
    }
}

// The sixteen samples of a ready step (ready_steps_avx2.h's sums with one
// multiplication a row: a wy + c (256 - wy) = 256 c + (a - c) wy, whose
// product fits 16 signed bits with the ready weights of 1 .. 255, and the
// sum, at most 65280, is exact modulo 2^16).
template <int Step>
ZELVO_AVX2_INLINE __m256i StepSamples(const std::uint8_t* plane, std::ptrdiff_t stride, const ComposeStep& step)
{
    const StepPairs p = ReadyPairs<Step>(plane, stride, step);
    const __m256i byte = _mm256_set1_epi16(0xFF);
    const __m256i a = _mm256_and_si256(p.ab, byte), b = _mm256_srli_epi16(p.ab, 8);
    const __m256i c = _mm256_and_si256(p.cd, byte), d = _mm256_srli_epi16(p.cd, 8);
    const __m256i wx = StepWeights(step.weightX), wy = StepWeights(step.weightY);
    const __m256i left = _mm256_add_epi16(_mm256_slli_epi16(c, 8), _mm256_mullo_epi16(_mm256_sub_epi16(a, c), wy));
    const __m256i right = _mm256_add_epi16(_mm256_slli_epi16(d, 8), _mm256_mullo_epi16(_mm256_sub_epi16(b, d), wy));
    // The columns' sums need 24 bits: their high and low halves, the low
    // halves' carry added.
    const __m256i wxc = _mm256_sub_epi16(_mm256_set1_epi16(256), wx);
    const __m256i lo1 = _mm256_mullo_epi16(wx, left), hi1 = _mm256_mulhi_epu16(wx, left);
    const __m256i lo2 = _mm256_mullo_epi16(wxc, right), hi2 = _mm256_mulhi_epu16(wxc, right);
    const __m256i low = _mm256_add_epi16(lo1, lo2);
    const __m256i noCarry = _mm256_cmpeq_epi16(_mm256_max_epu16(low, lo1), low);
    return _mm256_add_epi16(_mm256_add_epi16(hi1, hi2), _mm256_add_epi16(noCarry, _mm256_set1_epi16(1)));
}

ZELVO_AVX2_INLINE __m256i Quotients8_AVX2(__m256i numerator, const Reciprocal& r)
{
    const __m256i m = _mm256_set1_epi32(static_cast<int>(r.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(r.shift);
    const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(numerator, m), shift);
    const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(numerator, 32), m), shift);
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

}  // namespace

namespace {

// One step of sixteen samples at o: through its windows, or its entries.
// Step is the plane's sample step for the windows; the entries take step.
template <int Step>
ZELVO_AVX2_INLINE void SampleStep(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* entries,
                                  const ComposeStep& s, std::uint8_t* o, int outStep)
{
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(&s) + kAheadSteps * sizeof(ComposeStep)),
                 _MM_HINT_T0);
    if (s.base[0] != kNoWindows) {
        PrefetchAhead(plane, stride, Step, s);
        const __m128i bytes = Bytes16(StepSamples<Step>(plane, stride, s));
        if (outStep == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
        } else {
            std::uint64_t halves[2];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), bytes);
            StoreSamples(o, outStep, halves[0], 8);
            StoreSamples(o + 8 * outStep, outStep, halves[1], 8);
        }
    } else {
        StoreSamples(o, outStep, Bytes8_AVX2(Samples8_AVX2(plane, stride, step, entries)), 8);
        StoreSamples(o + 8 * outStep, outStep, Bytes8_AVX2(Samples8_AVX2(plane, stride, step, entries + 8)), 8);
    }
}

// The samples after the whole steps (or all of them without steps).
ZELVO_AVX2_INLINE void SampleRest(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* entries,
                                  std::uint8_t* out, int outStep, int k, int count)
{
    for (; k + 8 <= count; k += 8)
        StoreSamples(out + static_cast<std::ptrdiff_t>(k) * outStep, outStep,
                     Bytes8_AVX2(Samples8_AVX2(plane, stride, step, entries + k)), 8);
    for (; k < count; ++k) out[static_cast<std::ptrdiff_t>(k) * outStep] = WideSample(plane, stride, step, entries[k]);
}

// The whole steps of count samples, each through SampleStep<Step>; the
// samples they took.
template <int Step>
ZELVO_AVX2_INLINE int SampleWholeSteps(const std::uint8_t* plane, std::ptrdiff_t stride, int step,
                                       const WideEntry* entries, const ComposeStep* steps, std::uint8_t* out,
                                       int outStep, int count)
{
    int k = 0;
    for (; k + kStepColumns <= count; k += kStepColumns)
        SampleStep<Step>(plane, stride, step, entries + k, steps[k / kStepColumns],
                         out + static_cast<std::ptrdiff_t>(k) * outStep, outStep);
    return k;
}

}  // namespace

ZELVO_AVX2 void WideSample_AVX2(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* entries,
                                const ComposeStep* steps, std::uint8_t* out, int outStep, int count) noexcept
{
    if (stride > 32767 || stride < -32767) {
        WideSample_C(plane, stride, step, entries, nullptr, out, outStep, count);
        return;
    }
    int k = 0;
    if (steps != nullptr)
        k = step == 1 ? SampleWholeSteps<1>(plane, stride, step, entries, steps, out, outStep, count)
                      : SampleWholeSteps<2>(plane, stride, step, entries, steps, out, outStep, count);
    SampleRest(plane, stride, step, entries, out, outStep, k, count);
}

// ---- AVX-512 (the VBMI set) -----------------------------------------------------
//
// One step with windows in one 512-bit register, a pixel per 32-bit lane.
// vpermi2b picks each pixel's four bytes a b (upper row) c d (lower row)
// straight from its half's three window rows, held as one register per
// half; the sums are the plain rule's order, columns first, in two
// multiply-adds: with the pixels moved to signed bytes (v - 128),
// vpmaddubsw of the byte pairs (wx, 256 - wx) gives upper - 32768 and
// lower - 32768 exactly (both in -32768 .. 32512, no saturation), and
// vpmaddwd of those with (wy, 256 - wy) the 32-bit sum less 2^23. The
// sample is byte 2 of the sum, which adding 2^23 back only flips in its
// top bit.

#define ZELVO_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi")))
#define ZELVO_AVX512_INLINE __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi"), always_inline)) inline

namespace {

// The byte tables, each for one 512-bit register: byte 4 k + j serves
// pixel k's byte j (a, b, c, d).
struct VbmiTables {
    std::uint8_t pick[64];     // pixel k's pick code (step byte 32 + k)
    std::uint8_t slot[64];     // j in bits 4 and 5, the row table's index with the code's upper nibble
    std::uint8_t rows[64];     // by j and upper nibble: the byte's row (16 each) and column step
    std::uint8_t half[64];     // 64 for the second half's pixels: the second register of vpermi2b
    std::uint8_t weightX[64];  // wx (step byte k) or 256 - wx (the negated step's byte k)
    std::uint8_t weightY[64];  // wy (step byte 16 + k) or 256 - wy, in the low byte of each word
    std::uint8_t sample[64];   // byte 2 of lane k of the first register, then of the second
};

constexpr VbmiTables MakeVbmiTables()
{
    VbmiTables t{};
    for (int i = 0; i < 64; ++i) {
        const int k = i / 4, j = i % 4;
        t.pick[i] = static_cast<std::uint8_t>(32 + k);
        t.slot[i] = static_cast<std::uint8_t>(16 * j);
        // Row table entry i: j = i / 16, upper nibble n = i % 16: bit 0 the
        // column step, bits 1 and 2 the upper row, bit 3 one row for both.
        const int rj = i / 16, n = i % 16;
        const int upper = (n >> 1) & 3, lower = (n & 8) != 0 ? upper : upper + 1;
        t.rows[i] = static_cast<std::uint8_t>(16 * (rj < 2 ? upper : lower) + ((rj & 1) != 0 ? (n & 1) : 0));
        t.half[i] = static_cast<std::uint8_t>(k < 8 ? 0 : 64);
        t.weightX[i] = static_cast<std::uint8_t>((j & 1) == 0 ? k : 64 + k);
        t.weightY[i] = static_cast<std::uint8_t>(j == 0 ? 16 + k : j == 2 ? 64 + 16 + k : 0);
        t.sample[i] = static_cast<std::uint8_t>(i < 16 ? 4 * i + 2 : i < 32 ? 64 + 4 * (i - 16) + 2 : 0);
    }
    return t;
}

alignas(64) constexpr VbmiTables kVbmiTables = MakeVbmiTables();

// The tables and constants in registers, loaded once a call. The empty
// asm hides their values: else the compiler makes some of them afresh in
// the loop (broadcasts that take the shuffle ports the picks need).
struct VbmiConstants {
    __m512i pick, slot, rows, half, weightX, weightY, sample, lowNibble, topBit;
    __mmask16 second, third;  // the window rows' quarters
    __mmask64 lowBytes;       // bytes 0 and 2 of each 32-bit lane
};

ZELVO_AVX512_INLINE VbmiConstants LoadVbmiConstants()
{
    VbmiConstants c{_mm512_load_si512(kVbmiTables.pick),    _mm512_load_si512(kVbmiTables.slot),
                    _mm512_load_si512(kVbmiTables.rows),    _mm512_load_si512(kVbmiTables.half),
                    _mm512_load_si512(kVbmiTables.weightX), _mm512_load_si512(kVbmiTables.weightY),
                    _mm512_load_si512(kVbmiTables.sample),  _mm512_set1_epi8(0x0F),
                    _mm512_set1_epi8(static_cast<char>(0x80)), 0x00F0, 0x0F00, 0x5555555555555555ull};
    __asm__("" : "+v"(c.pick), "+v"(c.slot), "+v"(c.rows), "+v"(c.half), "+v"(c.weightX), "+v"(c.weightY));
    __asm__("" : "+v"(c.sample), "+v"(c.lowNibble), "+v"(c.topBit), "+k"(c.second), "+k"(c.third), "+k"(c.lowBytes));
    return c;
}

// A half's three window rows in the first three quarters (the fourth
// repeats the first): loads that need no shuffle.
ZELVO_AVX512_INLINE __m512i WindowRows(std::uintptr_t w, std::ptrdiff_t stride, const VbmiConstants& c)
{
    auto row = [&](std::ptrdiff_t r) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + static_cast<std::uintptr_t>(r * stride)));
    };
    __m512i x = _mm512_maskz_broadcast_i32x4(0xFFFF, row(0));
    x = _mm512_mask_broadcast_i32x4(x, c.second, row(1));
    return _mm512_mask_broadcast_i32x4(x, c.third, row(2));
}

// The start of a half's window (its base column of its base row); the
// integer, for the prefetches some rows below.
ZELVO_AVX512_INLINE std::uintptr_t WindowOf(const std::uint8_t* plane, std::ptrdiff_t stride, const ComposeStep& s, int h)
{
    return reinterpret_cast<std::uintptr_t>(plane) +
           static_cast<std::uintptr_t>(std::ptrdiff_t{s.base[2 * h + 1]} * stride + s.base[2 * h]);
}

// Steps ahead of the one at work that are fetched: these kernels take a
// step in about half the AVX2 form's time, and ask further ahead (64 steps
// did less well, 192 no better).
constexpr int kVbmiAheadSteps = 128;

// Output bytes ahead of the ones being written that are fetched: the
// stores then find their lines in the cache instead of waiting for them in
// the store queue (a frame in 0.9 of the time; 256 or 4096 ahead did less
// well, a write hint no better).
constexpr int kVbmiAheadOutput = 1024;

// The sixteen sums of a step with windows, the sample in byte 2 of each
// 32-bit lane with its top bit flipped; asks for the step kVbmiAheadSteps
// on and the line kAheadRows below its first window: the second half's
// window lies eight columns on, mostly in the same line, and the next
// step's first window sixteen on.
ZELVO_AVX512_INLINE __m512i StepSums(const std::uint8_t* plane, std::ptrdiff_t stride, const ComposeStep& s,
                                     const VbmiConstants& c)
{
    const std::uintptr_t w0 = WindowOf(plane, stride, s, 0), w1 = WindowOf(plane, stride, s, 1);
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(&s) + kVbmiAheadSteps * sizeof(ComposeStep)),
                 _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(w0 + static_cast<std::uintptr_t>(kAheadRows * stride)), _MM_HINT_T0);
    const __m512i step = _mm512_loadu_si512(&s);
    const __m512i window0 = WindowRows(w0, stride, c);
    const __m512i window1 = WindowRows(w1, stride, c);
    // Each byte's place in the two halves' 128 window bytes: the code's
    // column, its half, and the row and column step its upper nibble and
    // the byte's j give.
    const __m512i code = _mm512_maskz_permutexvar_epi8(~0ull, c.pick, step);
    const __m512i slot = _mm512_ternarylogic_epi32(_mm512_srli_epi16(code, 4), c.lowNibble, c.slot, 0xEA);  // a & b | c
    const __m512i column = _mm512_ternarylogic_epi32(code, c.lowNibble, c.half, 0xEA);
    const __m512i at = _mm512_add_epi8(column, _mm512_maskz_permutexvar_epi8(~0ull, slot, c.rows));
    const __m512i pixels = _mm512_xor_si512(_mm512_permutex2var_epi8(window0, at, window1), c.topBit);
    const __m512i negated = _mm512_sub_epi8(_mm512_setzero_si512(), step);
    const __m512i wx = _mm512_permutex2var_epi8(step, c.weightX, negated);
    const __m512i wy = _mm512_maskz_permutex2var_epi8(c.lowBytes, step, c.weightY, negated);
    return _mm512_madd_epi16(_mm512_maddubs_epi16(wx, pixels), wy);
}

// The low 256 or 128 bits of a register, as the cast intrinsics give them
// (GCC 12's casts pass an undefined vector to their builtins and warn of
// it); the copy is a register's own lower part.
ZELVO_AVX512_INLINE __m256i Low256(__m512i x)
{
    __m256i low;
    std::memcpy(&low, &x, sizeof low);
    return low;
}

ZELVO_AVX512_INLINE __m128i Low128(__m512i x)
{
    __m128i low;
    std::memcpy(&low, &x, sizeof low);
    return low;
}

ZELVO_AVX512_INLINE void StoreTwoSteps(std::uint8_t* o, __m512i sums0, __m512i sums1, const VbmiConstants& c)
{
    const __m512i bytes = _mm512_xor_si512(_mm512_permutex2var_epi8(sums0, c.sample, sums1), c.topBit);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), Low256(bytes));
}

ZELVO_AVX512_INLINE void StoreStep(std::uint8_t* o, __m512i sums, const VbmiConstants& c)
{
    const __m512i bytes = _mm512_xor_si512(_mm512_maskz_permutexvar_epi8(~0ull, c.sample, sums), c.topBit);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), Low128(bytes));
}

// Steps without windows, out of the loop's way (a call there would cost
// the loop its registers).
__attribute__((target("avx2"), noinline)) void SampleStepsAVX2(const std::uint8_t* plane, std::ptrdiff_t stride,
                                                               int step, const WideEntry* entries, const ComposeStep* s,
                                                               std::uint8_t* o, int steps)
{
    SampleWholeSteps<1>(plane, stride, step, entries, s, o, 1, kStepColumns * steps);
}

}  // namespace

ZELVO_AVX512 void WideSample_VBMI(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* entries,
                                  const ComposeStep* steps, std::uint8_t* out, int outStep, int count) noexcept
{
    if (stride > 32767 || stride < -32767 || steps == nullptr || step != 1 || outStep != 1) {
        WideSample_AVX2(plane, stride, step, entries, steps, out, outStep, count);
        return;
    }
    const VbmiConstants c = LoadVbmiConstants();
    const int whole = count / kStepColumns;
    int k = 0;
    while (k + 2 <= whole) {
        // The run of pairs with windows, with no call in its way.
        for (; k + 2 <= whole && steps[k].base[0] != kNoWindows && steps[k + 1].base[0] != kNoWindows; k += 2) {
            _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(out) +
                                                       static_cast<std::uintptr_t>(kStepColumns * k + kVbmiAheadOutput)),
                         _MM_HINT_T0);
            StoreTwoSteps(out + kStepColumns * k, StepSums(plane, stride, steps[k], c),
                          StepSums(plane, stride, steps[k + 1], c), c);
        }
        if (k + 2 > whole) break;
        SampleStepsAVX2(plane, stride, step, entries + kStepColumns * k, steps + k, out + kStepColumns * k, 2);
        k += 2;
    }
    if (k < whole) {
        const ComposeStep& s = steps[k];
        if (s.base[0] != kNoWindows) {
            StoreStep(out + kStepColumns * k, StepSums(plane, stride, s, c), c);
        } else {
            SampleStepsAVX2(plane, stride, step, entries + kStepColumns * k, &s, out + kStepColumns * k, 1);
        }
        ++k;
    }
    SampleRest(plane, stride, step, entries, out, 1, kStepColumns * k, count);
}

ZELVO_AVX2 void WideFade_AVX2(std::uint8_t* out, int outStep, const std::uint8_t* second, Fade fade, int count) noexcept
{
    int k = 0;
    if (outStep == 1) {
        const __m256i lanes = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(fade.step));
        const __m256i divisor = _mm256_set1_epi32(fade.divisor);
        for (; k + 8 <= count; k += 8) {
            const __m256i firsts = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + k)));
            const __m256i seconds = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(second + k)));
            const __m256i w = _mm256_add_epi32(_mm256_set1_epi32(fade.sideWeight + k * fade.step), lanes);
            const __m256i numerator = _mm256_add_epi32(_mm256_mullo_epi32(firsts, w),
                                                       _mm256_mullo_epi32(seconds, _mm256_sub_epi32(divisor, w)));
            const std::uint64_t bytes = Bytes8_AVX2(Quotients8_AVX2(numerator, fade.reciprocal));
            std::memcpy(out + k, &bytes, 8);
        }
    }
    for (; k < count; ++k) {
        std::uint8_t& o = out[static_cast<std::ptrdiff_t>(k) * outStep];
        o = WideFaded(o, second[k], fade.sideWeight + k * fade.step, fade);
    }
}

const WideKernels kSse2WideKernels{WideSample_SSE2, WideFade_SSE2, WideLookup_C};
const WideKernels kAvx2WideKernels{WideSample_AVX2, WideFade_AVX2, WideLookup_C};
const WideKernels kVbmiWideKernels{WideSample_VBMI, WideFade_AVX2, WideLookup_C};

}  // namespace zelvo::compose

#endif  // ZELVO_COMPOSE_X86
