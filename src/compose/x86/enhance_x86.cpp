// The enhanced mode's x86 kernels: SSE2, AVX2 and AVX-512 VBMI forms of
// the plain kernels (enhance_c.cpp), the same integer sums and bytes.
#include "compose/enhance_kernels.h"

#if ZELVO_COMPOSE_X86

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compose/enhance_steps.h"
#include "compose/x86/ready_steps_avx2.h"

namespace zelvo::compose {

// Maps `count` luma bytes through the side's luma table, which holds
// min(255, min(v, 16) + ((max(v - 16, 0) gain + 32768) >> 16)) for each v
// (CorrectedLuma). Here the same is worked sixteen bytes at a time: the
// part above video black, d = max(v - 16, 0) (a saturating subtraction),
// scaled in 16-bit lanes, packed with saturation and added back to
// min(v, 16) with saturation. The gain, at most 8 x 65536, splits into a
// whole = gain >> 15 (at most 16) and a rest = gain & 32767, and
//   (d gain + 32768) >> 16 = (d whole + ((2 rest d) >> 16) + 1) >> 1,
// since the sum's bits above 15 are d whole + (d rest >> 15) + 1: the
// rounding average of d whole and the high half of d (2 rest).
void CorrectLumaSse2(std::uint8_t* row, std::size_t count, const std::uint8_t* table, std::int64_t gain) noexcept
{
    std::size_t k = 0;
    const __m128i whole = _mm_set1_epi16(static_cast<short>(gain >> 15));
    const __m128i rest = _mm_set1_epi16(static_cast<short>(static_cast<std::uint16_t>((gain & 0x7FFF) << 1)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i black = _mm_set1_epi8(static_cast<char>(kVideoBlack));
    auto scale = [&](__m128i v) { return _mm_avg_epu16(_mm_mullo_epi16(v, whole), _mm_mulhi_epu16(v, rest)); };
    for (; k + 16 <= count; k += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
        const __m128i above = _mm_subs_epu8(bytes, black);
        const __m128i lo = scale(_mm_unpacklo_epi8(above, zero));
        const __m128i hi = scale(_mm_unpackhi_epi8(above, zero));
        const __m128i scaled = _mm_adds_epu8(_mm_packus_epi16(lo, hi), _mm_min_epu8(bytes, black));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + k), scaled);
    }
    CorrectLuma(row + k, count - k, table, gain);
}

// CorrectLuma thirty-two bytes at a time, for the AVX2 kernel set; the
// same sums.
__attribute__((target("avx2"))) void CorrectLumaAvx2(std::uint8_t* row, std::size_t count, const std::uint8_t* table,
                                                     std::int64_t gain) noexcept
{
    const __m256i whole = _mm256_set1_epi16(static_cast<short>(gain >> 15));
    const __m256i rest = _mm256_set1_epi16(static_cast<short>(static_cast<std::uint16_t>((gain & 0x7FFF) << 1)));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i black = _mm256_set1_epi8(static_cast<char>(kVideoBlack));
    std::size_t k = 0;
    for (; k + 32 <= count; k += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k));
        const __m256i above = _mm256_subs_epu8(bytes, black);
        const __m256i lo = _mm256_unpacklo_epi8(above, zero);
        const __m256i hi = _mm256_unpackhi_epi8(above, zero);
        const __m256i slo = _mm256_avg_epu16(_mm256_mullo_epi16(lo, whole), _mm256_mulhi_epu16(lo, rest));
        const __m256i shi = _mm256_avg_epu16(_mm256_mullo_epi16(hi, whole), _mm256_mulhi_epu16(hi, rest));
        // The unpacks and the pack work within each 128-bit half alike, so
        // the bytes come back in their order.
        const __m256i scaled = _mm256_adds_epu8(_mm256_packus_epi16(slo, shi), _mm256_min_epu8(bytes, black));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + k), scaled);
    }
    CorrectLuma(row + k, count - k, table, gain);
}

// CorrectLuma sixty-four bytes at a time straight from the table, for
// processors with AVX-512 VBMI: a byte permute over each half of the table
// (by a byte's low seven bits), the half chosen by its top bit.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void CorrectLumaVbmi(std::uint8_t* row, std::size_t count,
                                                                          const std::uint8_t* table,
                                                                          std::int64_t gain) noexcept
{
    const __m512i q0 = _mm512_loadu_si512(table), q1 = _mm512_loadu_si512(table + 64);
    const __m512i q2 = _mm512_loadu_si512(table + 128), q3 = _mm512_loadu_si512(table + 192);
    std::size_t k = 0;
    for (; k + 64 <= count; k += 64) {
        const __m512i bytes = _mm512_loadu_si512(row + k);
        const __m512i low = _mm512_permutex2var_epi8(q0, bytes, q1);
        const __m512i high = _mm512_permutex2var_epi8(q2, bytes, q3);
        _mm512_storeu_si512(row + k, _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes), low, high));
    }
    CorrectLumaAvx2(row + k, count - k, table, gain);
}

bool CpuHasVbmi() noexcept
{
    // Also tells whether the operating system saves the 512-bit registers.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    }();
    return has;
}

// SpotTrueChroma eight samples at a time, for the AVX2 kernel set: the
// 2 x 2 samples of each plane come as two 32-bit gathers (a row's x0 and
// x1 bytes lie in the four from x0), the bilinear sums are the plain
// code's integer sums (ChromaAt). Samples whose four bytes could pass the
// row's last sample (x0 > W / 2 - 4) are left out of the gathers and taken
// one at a time, as are runs whose byte offsets do not fit 32 bits.
// One plane's eight bilinear samples at chroma columns x0 (and x0 + 1),
// rows y0 and y1, horizontal weights wx ((128 - fx) | fx << 16) and the
// upper row's weight wy (128 - fy); lanes out of mask are not read.
__attribute__((target("avx2"), always_inline)) inline __m256i BilinearAvx2(const PlaneView& p, __m256i x0,
                                                                            __m256i y0, __m256i y1, __m256i wx,
                                                                            __m256i wy, __m256i mask) noexcept
{
    const __m256i stride = _mm256_set1_epi32(static_cast<int>(p.stride));
    const __m256i xo = p.step == 1 ? x0 : _mm256_add_epi32(x0, x0);
    const __m256i i0 = _mm256_add_epi32(_mm256_mullo_epi32(y0, stride), xo);
    const __m256i i1 = _mm256_add_epi32(_mm256_mullo_epi32(y1, stride), xo);
    const int* base = reinterpret_cast<const int*>(p.data);
    __m256i g0 = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, i0, mask, 1);
    __m256i g1 = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, i1, mask, 1);
    // The x0 and x1 bytes as two 16-bit halves.
    if (p.step == 2) {
        const __m256i lowBytes = _mm256_set1_epi32(0x00FF00FF);
        g0 = _mm256_and_si256(g0, lowBytes);
        g1 = _mm256_and_si256(g1, lowBytes);
    } else {
        const __m256i byte0 = _mm256_set1_epi32(0xFF);
        const __m256i byte2 = _mm256_set1_epi32(0xFF0000);
        g0 = _mm256_or_si256(_mm256_and_si256(g0, byte0), _mm256_and_si256(_mm256_slli_epi32(g0, 8), byte2));
        g1 = _mm256_or_si256(_mm256_and_si256(g1, byte0), _mm256_and_si256(_mm256_slli_epi32(g1, 8), byte2));
    }
    const __m256i top = _mm256_madd_epi16(g0, wx);
    const __m256i bottom = _mm256_madd_epi16(g1, wx);
    const __m256i half = _mm256_set1_epi32(64);
    const __m256i mix =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(top, bottom), wy), half), 7);
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(bottom, mix), half), 7);
}

__attribute__((target("avx2"))) void SpotTrueChromaAvx2(const SpotRun& r) noexcept
{
    const std::int64_t cw = r.chromaWidth, ch = r.chromaHeight;
    auto fits = [&](const PlaneView& p) {
        if (p.step != 1 && p.step != 2) return false;
        const std::int64_t stride = p.stride < 0 ? -std::int64_t{p.stride} : std::int64_t{p.stride};
        return stride < (std::int64_t{1} << 30) && (ch - 1) * stride + (cw - 1) * p.step + 4 < (std::int64_t{1} << 31);
    };
    const int count = (r.end - r.begin + 1) / 2;
    if (count < 8 || !fits(r.u) || !fits(r.v)) {
        SpotTrueChroma(r);
        return;
    }
    const std::uint16_t* const sx = r.state->spotX + r.spot;
    const std::uint16_t* const sy = r.state->spotY + r.spot;
    const std::uint8_t* const sfx = r.state->spotFx + r.spot;
    const std::uint8_t* const sfy = r.state->spotFy + r.spot;
    const PlaneView u = r.u, v = r.v;
    const std::ptrdiff_t lastX = r.chromaWidth - 1, lastY = r.chromaHeight - 1;
    const std::uint8_t* const lutU = r.lutU;
    const std::uint8_t* const lutV = r.lutV;
    std::uint8_t* const outU = r.outU;
    std::uint8_t* const outV = r.outV;
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i full = _mm256_set1_epi32(128);
    const __m256i lastRow = _mm256_set1_epi32(static_cast<int>(lastY));
    const __m256i gatherLimit = _mm256_set1_epi32(static_cast<int>(cw - 3));  // x0 < cw - 3
    alignas(32) std::int32_t valuesU[8];
    alignas(32) std::int32_t valuesV[8];
    const __m256i noSpot = _mm256_set1_epi32(kNoSpot);
    const SideCorrection& correction = r.state->side[r.side];
    const __m256i gain = _mm256_set1_epi32(static_cast<int>(correction.gain));
    const __m256i roundU = _mm256_set1_epi32(static_cast<int>(correction.offsetU * 256 + 32768));
    const __m256i roundV = _mm256_set1_epi32(static_cast<int>(correction.offsetV * 256 + 32768));
    // Whole groups of outputs are written at once where U and V are
    // planes of their own or interleaved (V right after U).
    const bool vectorStore = r.step == 1 || (r.step == 2 && outV == outU + 1);
    std::ptrdiff_t sample = (r.begin - r.x0) / 2 * r.step;
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256i x0 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sx + j)));
        const __m256i y0 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sy + j)));
        const __m256i fx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sfx + j)));
        const __m256i fy = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sfy + j)));
        const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(y0, one), lastRow);
        const __m256i wx = _mm256_or_si256(_mm256_sub_epi32(full, fx), _mm256_slli_epi32(fx, 16));
        // kNoSpot lies above the limit too.
        const __m256i mask = _mm256_cmpgt_epi32(gatherLimit, x0);
        const __m256i wy = _mm256_sub_epi32(full, fy);
        __m256i cu8 = BilinearAvx2(u, x0, y0, y1, wx, wy, mask);
        __m256i cv8 = BilinearAvx2(v, x0, y0, y1, wx, wy, mask);
        const __m256i valid = _mm256_cmpgt_epi32(noSpot, x0);
        if (vectorStore && _mm256_movemask_epi8(_mm256_xor_si256(valid, mask)) == 0) {
            // Every covered sample was gathered: the correction as the
            // tables work it (BuildTables), then the covered bytes stored
            // and kNoChroma for the others.
            if (lutU != nullptr) {
                cu8 = CorrectChroma8(cu8, gain, roundU);
                cv8 = CorrectChroma8(cv8, gain, roundV);
            }
            // Eight 16-bit lanes each, then bytes clamped to 0 .. 255.
            const __m128i u16 = _mm_packs_epi32(_mm256_castsi256_si128(cu8), _mm256_extracti128_si256(cu8, 1));
            const __m128i v16 = _mm_packs_epi32(_mm256_castsi256_si128(cv8), _mm256_extracti128_si256(cv8, 1));
            const __m128i keep16 = _mm_packs_epi32(_mm256_castsi256_si128(valid), _mm256_extracti128_si256(valid, 1));
            if (r.step == 1) {
                const __m128i keep = _mm_packs_epi16(keep16, keep16);
                const __m128i bytesU = _mm_packus_epi16(u16, u16), bytesV = _mm_packus_epi16(v16, v16);
                const __m128i none = _mm_set1_epi8(static_cast<char>(kNoChroma));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(outU + sample), _mm_blendv_epi8(none, bytesU, keep));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(outV + sample), _mm_blendv_epi8(none, bytesV, keep));
            } else {
                // Interleaved, V one byte after U.
                const __m128i keep = _mm_unpacklo_epi8(_mm_packs_epi16(keep16, keep16), _mm_packs_epi16(keep16, keep16));
                const __m128i bytes = _mm_unpacklo_epi8(_mm_packus_epi16(u16, u16), _mm_packus_epi16(v16, v16));
                const __m128i none = _mm_set1_epi8(static_cast<char>(kNoChroma));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(outU + sample), _mm_blendv_epi8(none, bytes, keep));
            }
            sample += 8 * r.step;
            continue;
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(valuesU), cu8);
        _mm256_store_si256(reinterpret_cast<__m256i*>(valuesV), cv8);
        for (int l = 0; l < 8; ++l, sample += r.step) {
            const int k = j + l;
            if (sx[k] == kNoSpot) {
                outU[sample] = kNoChroma;
                outV[sample] = kNoChroma;
                continue;
            }
            int cu, cv;
            if (sx[k] < cw - 3) {
                cu = valuesU[l];
                cv = valuesV[l];
            } else {
                const ChromaSpot spot = StoredSpot(*r.state, r.spot + static_cast<std::size_t>(k), lastX, lastY);
                cu = ChromaAt(u, spot);
                cv = ChromaAt(v, spot);
            }
            StoreSideChroma(cu, cv, lutU, lutV, outU + sample, outV + sample);
        }
    }
    if (j < count) {
        SpotRun rest = r;
        rest.spot += static_cast<std::size_t>(j);
        rest.begin += 2 * j;
        SpotTrueChroma(rest);
    }
}

// The side's correction applied to the kernels' chroma samples of a run of
// spots (exposure without true chroma): covered samples (spotX not
// kNoSpot) through the tables' sums, sixteen at a time; output chroma of
// separate planes (step 1) or of U,V pairs (step 2, V after U), else the
// tables one sample at a time.
__attribute__((target("avx2"))) void CorrectSpotChromaAvx2(const std::uint16_t* spotX, int count, std::uint8_t* outU,
                                                           std::uint8_t* outV, std::ptrdiff_t step,
                                                           const SideCorrection& correction, const std::uint8_t* lutU,
                                                           const std::uint8_t* lutV) noexcept
{
    const std::int32_t g = static_cast<std::int32_t>(correction.gain);
    const __m256i gain = GainPairs(g);
    const int roundU = RoundAround128(g, static_cast<std::int32_t>(correction.offsetU * 256 + 32768));
    const int roundV = RoundAround128(g, static_cast<std::int32_t>(correction.offsetV * 256 + 32768));
    const __m256i noSpot = _mm256_set1_epi16(static_cast<short>(kNoSpot));
    int j = 0;
    if (step == 1) {
        const __m256i ru = _mm256_set1_epi32(roundU), rv = _mm256_set1_epi32(roundV);
        for (; j + 16 <= count; j += 16) {
            const __m256i none = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(spotX + j)), noSpot);
            const __m128i keep = _mm_packs_epi16(_mm256_castsi256_si128(none), _mm256_extracti128_si256(none, 1));
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(outU + j));
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(outV + j));
            const __m128i cu = Bytes16(CorrectChroma16(_mm256_cvtepu8_epi16(u), gain, ru));
            const __m128i cv = Bytes16(CorrectChroma16(_mm256_cvtepu8_epi16(v), gain, rv));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(outU + j), _mm_blendv_epi8(cu, u, keep));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(outV + j), _mm_blendv_epi8(cv, v, keep));
        }
    } else if (step == 2 && outV == outU + 1) {
        // Eight pairs at a time: U and V values alternate in the lanes, and
        // so do their rounding terms.
        const __m256i round = _mm256_setr_epi32(roundU, roundV, roundU, roundV, roundU, roundV, roundU, roundV);
        for (; j + 16 <= count; j += 16) {
            const __m256i none = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(spotX + j)), noSpot);
            for (int h = 0; h < 2; ++h) {
                std::uint8_t* at = outU + 2 * (j + 8 * h);
                const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
                const __m128i keep = h == 0 ? _mm256_castsi256_si128(none) : _mm256_extracti128_si256(none, 1);
                const __m128i corrected = Bytes16(CorrectChroma16(_mm256_cvtepu8_epi16(pairs), gain, round));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_blendv_epi8(corrected, pairs, keep));
            }
        }
    }
    for (; j < count; ++j) {
        if (spotX[j] == kNoSpot) continue;
        const std::ptrdiff_t sample = j * step;
        outU[sample] = lutU[outU[sample]];
        outV[sample] = lutV[outV[sample]];
    }
}

namespace {

// One step of true-position chroma for the shared walk over a run's steps
// (enhance_steps.h), with the AVX2 sums.
__attribute__((target("avx2"))) void TrueChromaStepAvx2(const TrueChromaSteps& t, const ComposeStep& step,
                                                        std::uint8_t* outU, std::uint8_t* outV) noexcept
{
    TrueChromaStep(t, step, outU, outV);
}

}  // namespace

// SpotTrueChromaAvx2 with the run's whole chroma steps read through their
// windows, sixteen samples of each plane from a few row loads and byte
// shuffles: the same sums, rounded the same way.
void StepTrueChromaAvx2(const SpotRun& r, const ComposeStep* steps, std::size_t stepCount, std::size_t column,
                        const FusedChromaSteps done) noexcept
{
    StepTrueChromaBy(r, steps, stepCount, column, done, TrueChromaStepAvx2, SpotTrueChromaAvx2);
}

#define ZELVO_VBMI __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi")))
#define ZELVO_VBMI_INLINE __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi"), always_inline)) inline

namespace {

ZELVO_VBMI_INLINE __m512i Quarters(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                                   const std::uint8_t* d)
{
    __m512i x = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
    x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c)), 2);
    return _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)), 3);
}

// Sixteen bytes of a step (picks or weights) as words, once for each
// 256-bit half.
ZELVO_VBMI_INLINE __m512i WordsTwice(const std::uint8_t (&bytes)[16])
{
    return _mm512_maskz_broadcast_i64x4(0xFF, _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes))));
}

}  // namespace

// TrueChromaStep with U in the low half of each register and V in the
// high one: the picks, weights and row choices are the step's, shared by
// the planes, so each is worked once (ready_steps_avx2.h's ReadyPairs,
// ChromaBilinear16 and CorrectChroma16, lane for lane).
ZELVO_VBMI void TrueChromaStepVbmi(const TrueChromaSteps& t, const ComposeStep& step, std::uint8_t* outU,
                                   std::uint8_t* outV) noexcept
{
    const std::ptrdiff_t us = t.uStride, vs = t.vStride;
    const std::uint8_t* u0 = t.u + std::ptrdiff_t{step.base[1]} * us + step.base[0];
    const std::uint8_t* u1 = t.u + std::ptrdiff_t{step.base[3]} * us + step.base[2];
    const std::uint8_t* v0 = t.v + std::ptrdiff_t{step.base[1]} * vs + step.base[0];
    const std::uint8_t* v1 = t.v + std::ptrdiff_t{step.base[3]} * vs + step.base[2];
    const __m512i code = WordsTwice(step.pick);
    const __m512i both = _mm512_or_si512(code, _mm512_slli_epi16(code, 8));
    const __m512i pick = _mm512_add_epi16(_mm512_and_si512(both, _mm512_set1_epi16(0x0F0F)),
                                          _mm512_slli_epi16(_mm512_and_si512(code, _mm512_set1_epi16(0x10)), 4));
    const __m512i pair0 = _mm512_shuffle_epi8(Quarters(u0, u1, v0, v1), pick);
    const __m512i pair1 = _mm512_shuffle_epi8(Quarters(u0 + us, u1 + us, v0 + vs, v1 + vs), pick);
    const __m512i pair2 = _mm512_shuffle_epi8(Quarters(u0 + 2 * us, u1 + 2 * us, v0 + 2 * vs, v1 + 2 * vs), pick);
    const __mmask64 rowOne = _mm512_movepi8_mask(_mm512_slli_epi16(both, 2));
    const __mmask64 rowTwo = _mm512_movepi8_mask(_mm512_slli_epi16(both, 1));
    const __mmask64 sameRow = _mm512_movepi8_mask(both);
    const __m512i ab = _mm512_mask_blend_epi8(rowTwo, _mm512_mask_blend_epi8(rowOne, pair0, pair1), pair2);
    const __m512i cd = _mm512_mask_blend_epi8(sameRow, _mm512_mask_blend_epi8(rowOne, pair1, pair2), ab);

    const __m512i wx = WordsTwice(step.weightX), wy = WordsTwice(step.weightY);
    const __m512i pairs = _mm512_sub_epi16(_mm512_set1_epi16(-32768), _mm512_mullo_epi16(wx, _mm512_set1_epi16(255)));
    const __m512i top = _mm512_maddubs_epi16(ab, pairs);
    const __m512i bottom = _mm512_maddubs_epi16(cd, pairs);
    const __m512i mixed =
        _mm512_add_epi16(bottom, _mm512_mulhrs_epi16(_mm512_sub_epi16(top, bottom), _mm512_slli_epi16(wy, 8)));
    __m512i c = _mm512_srli_epi16(_mm512_add_epi16(mixed, _mm512_set1_epi16(64)), 7);
    if (t.correct) {
        const __m512i gain = _mm512_set1_epi32(GainPair(t.gain));
        const __m512i round = _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(RoundAround128(t.gain, t.roundU)),
                                                      _mm512_set1_epi32(RoundAround128(t.gain, t.roundV)));
        const __m512i scaled = _mm512_slli_epi16(c, 7);
        const __m512i lo = _mm512_madd_epi16(_mm512_unpacklo_epi16(scaled, c), gain);
        const __m512i hi = _mm512_madd_epi16(_mm512_unpackhi_epi16(scaled, c), gain);
        c = _mm512_packs_epi32(_mm512_maskz_srai_epi32(0xFFFF, _mm512_add_epi32(lo, round), 16),
                               _mm512_maskz_srai_epi32(0xFFFF, _mm512_add_epi32(hi, round), 16));
    }
    // U 0..15 in bytes 0..15, V in 16..31, clamped to 0 .. 255. (The
    // masked forms here and above are the plain ones with every lane
    // kept, written so because GCC 12 warns of the undefined vector the
    // plain forms pass to their builtins.)
    __m256i bytes = _mm512_maskz_cvtusepi16_epi8(0xFFFFFFFFu, _mm512_max_epi16(c, _mm512_setzero_si512()));
    if (step.chroma[2] != 0) {
        const std::uint32_t covered = std::uint32_t{step.chroma[0]} | std::uint32_t{step.chroma[1]} << 8;
        bytes = _mm256_mask_blend_epi8(covered | covered << 16, _mm256_set1_epi8(static_cast<char>(kNoChroma)), bytes);
    }
    const __m128i bu = _mm256_castsi256_si128(bytes), bv = _mm256_extracti128_si256(bytes, 1);
    if (t.outStep == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outU), bu);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outV), bv);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outU), _mm_unpacklo_epi8(bu, bv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outU + 16), _mm_unpackhi_epi8(bu, bv));
    }
}

void StepTrueChromaVbmi(const SpotRun& r, const ComposeStep* steps, std::size_t stepCount, std::size_t column,
                        const FusedChromaSteps done) noexcept
{
    StepTrueChromaBy(r, steps, stepCount, column, done, TrueChromaStepVbmi, SpotTrueChromaAvx2);
}

namespace {

// What the eight-lane groups of a run of recomputed luma or chroma share:
// the ramp towards the centre and the crossfade, the zone's width divided
// by its reciprocal's multiplication (which 32 bits hold when it fits32).
struct FinishLanes {
    bool ramp, blend;
    __m256i zero, four, eight, divisor, multiplier;
    __m128i shift;
};

__attribute__((target("avx2"), always_inline)) inline FinishLanes FinishLanesOf(bool ramp, bool blend,
                                                                                int divisor,
                                                                                const Reciprocal& reciprocal)
{
    return FinishLanes{ramp,
                       blend,
                       _mm256_setzero_si256(),
                       _mm256_set1_epi32(4),
                       _mm256_set1_epi32(8),
                       _mm256_set1_epi32(divisor),
                       _mm256_set1_epi32(static_cast<int>(reciprocal.multiplier)),
                       _mm_cvtsi32_si128(reciprocal.shift)};
}

// The side weights of a group's eight pixels, the first one's weight
// changing by step per pixel.
__attribute__((target("avx2"), always_inline)) inline __m256i WeightLanes(int weight, int step)
{
    return _mm256_add_epi32(_mm256_set1_epi32(weight),
                            _mm256_mullo_epi32(_mm256_set1_epi32(step), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

// Eight corrected side values mixed with the centre's by fill distance d
// when ramp, then crossfaded by their side weights when blend; the
// centre's where d is 0 (uncovered).
__attribute__((target("avx2"), always_inline)) inline __m256i Finish8(const FinishLanes& k, __m256i side,
                                                                     __m256i centre, __m256i d, __m256i weight)
{
    if (k.ramp)
        side = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(side, d), _mm256_mullo_epi32(centre, _mm256_sub_epi32(k.eight, d))),
                             k.four),
            3);
    if (k.blend) {
        const __m256i numerator =
            _mm256_add_epi32(_mm256_mullo_epi32(side, weight), _mm256_mullo_epi32(centre, _mm256_sub_epi32(k.divisor, weight)));
        side = _mm256_srl_epi32(_mm256_mullo_epi32(numerator, k.multiplier), k.shift);
    }
    return _mm256_blendv_epi8(side, centre, _mm256_cmpeq_epi32(d, k.zero));
}

}  // namespace

// RecomputeLuma eight pixels at a time in 32-bit lanes, for the AVX2
// kernel set: the table's value is CorrectedLuma's sum, the
// crossfade's division the reciprocal's multiplication, which 32 bits
// hold when it fits32.
__attribute__((target("avx2"))) void RecomputeLumaAvx2(const LumaRecompute& r) noexcept
{
    int i = 0;
    if (!r.blend || r.reciprocal.fits32) {
        const __m256i gain = _mm256_set1_epi32(static_cast<int>(r.gain));
        const __m256i half = _mm256_set1_epi32(32768), top = _mm256_set1_epi32(255);
        const __m256i black = _mm256_set1_epi32(kVideoBlack);
        const FinishLanes k = FinishLanesOf(r.ramp, r.blend, r.divisor, r.reciprocal);
        const __m256i weightStep = _mm256_set1_epi32(8 * r.step);
        __m256i weight = WeightLanes(r.weight, r.step);
        // Locals, so that the stores cannot make the compiler reload them.
        std::uint8_t* const out = r.out;
        const std::uint8_t* const centre = r.centre;
        const std::uint8_t* const distance = r.distance;
        const bool correct = r.lut != nullptr;
        const int count = r.count;
        for (; i + 8 <= count; i += 8) {
            __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + i)));
            const __m256i c = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(centre + i)));
            const __m256i d = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(distance + i)));
            if (correct) {
                const __m256i low = _mm256_min_epi32(v, black);
                const __m256i above = _mm256_sub_epi32(v, low);
                const __m256i scaled = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(above, gain), half), 16);
                v = _mm256_min_epi32(_mm256_add_epi32(low, scaled), top);
            }
            v = Finish8(k, v, c, d, weight);
            if (k.blend) weight = _mm256_add_epi32(weight, weightStep);
            const __m256i words = _mm256_packus_epi32(v, v);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(ordered));
        }
    }
    if (i < r.count) {
        RecomputeLuma(RestOf(r, i));
    }
}

namespace {

// Eight samples of U and of V, 32-bit lanes, from planes of their own
// (step 1) or from U,V pairs (step 2, V right after U: sixteen bytes).
struct Chroma8Lanes {
    __m256i u, v;
};

__attribute__((target("avx2"), always_inline)) inline Chroma8Lanes LoadChroma8(const std::uint8_t* u,
                                                                              const std::uint8_t* v,
                                                                              std::ptrdiff_t step)
{
    if (step == 1)
        return Chroma8Lanes{_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u))),
                            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)))};
    const __m128i split = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u)),
                                           _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
    return Chroma8Lanes{_mm256_cvtepu8_epi32(split), _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(split, split))};
}

// Every second byte from p (p[0], p[2], .. p[14]) in 32-bit lanes, from
// two loads of eight bytes that end at p[14].
__attribute__((target("avx2"), always_inline)) inline __m256i EvenBytes8(const std::uint8_t* p)
{
    const __m128i both = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 7)));
    const __m128i even = _mm_shuffle_epi8(both, _mm_setr_epi8(0, 2, 4, 6, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1));
    return _mm256_cvtepu8_epi32(even);
}

}  // namespace

// RecomputeChroma eight samples of each plane at a time, for the AVX2
// kernel set: the same sums as the tables (BuildTables), the ramp and the
// crossfade's reciprocal in 32-bit lanes, where it fits32. Every step is
// 1, or 2 for U,V pairs.
__attribute__((target("avx2"))) void RecomputeChromaAvx2(const ChromaRecompute& r) noexcept
{
    auto fits = [](const std::uint8_t* u, const std::uint8_t* v, std::ptrdiff_t step) {
        return step == 1 || (step == 2 && v == u + 1);
    };
    int i = 0;
    if ((!r.blend || r.reciprocal.fits32) && (r.lutU == nullptr || r.correction != nullptr) &&
        fits(r.sideU, r.sideV, r.sideStep) && fits(r.centreU, r.centreV, r.centreStep) &&
        fits(r.outU, r.outV, r.outStep)) {
        const bool correct = r.lutU != nullptr;
        const __m256i gain = _mm256_set1_epi32(correct ? static_cast<int>(r.correction->gain) : 0);
        const __m256i roundU = _mm256_set1_epi32(correct ? static_cast<int>(r.correction->offsetU * 256 + 32768) : 0);
        const __m256i roundV = _mm256_set1_epi32(correct ? static_cast<int>(r.correction->offsetV * 256 + 32768) : 0);
        const __m256i top = _mm256_set1_epi32(255);
        const FinishLanes k = FinishLanesOf(r.ramp, r.blend, r.divisor, r.reciprocal);
        const __m256i weightStep = _mm256_set1_epi32(8 * r.step);
        __m256i weight = WeightLanes(r.weight, r.step);
        for (; i + 8 <= r.count; i += 8) {
            Chroma8Lanes side = LoadChroma8(r.sideU + i * r.sideStep, r.sideV + i * r.sideStep, r.sideStep);
            const Chroma8Lanes centre =
                LoadChroma8(r.centreU + i * r.centreStep, r.centreV + i * r.centreStep, r.centreStep);
            const __m256i d = EvenBytes8(r.distance + 2 * i);
            if (correct) {
                // The tables' values: the sum, clamped to a byte.
                side.u = _mm256_min_epi32(_mm256_max_epi32(CorrectChroma8(side.u, gain, roundU), k.zero), top);
                side.v = _mm256_min_epi32(_mm256_max_epi32(CorrectChroma8(side.v, gain, roundV), k.zero), top);
            }
            const __m256i u = Finish8(k, side.u, centre.u, d, weight);
            const __m256i v = Finish8(k, side.v, centre.v, d, weight);
            if (r.blend) weight = _mm256_add_epi32(weight, weightStep);
            // [U 0-3, V 0-3 | U 4-7, V 4-7] as bytes of 32-bit groups, then
            // U 0-7 in bytes 0..7 and V 0-7 in 8..15.
            const __m256i words = _mm256_packus_epi32(u, v);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            const __m128i uv = _mm256_castsi256_si128(
                _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5)));
            if (r.outStep == 1) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(r.outU + i), uv);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(r.outV + i), _mm_unpackhi_epi64(uv, uv));
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(r.outU + 2 * i), _mm_unpacklo_epi8(uv, _mm_unpackhi_epi64(uv, uv)));
            }
        }
    }
    if (i < r.count) {
        RecomputeChroma(RestOf(r, i));
    }
}

const EnhanceKernels kSse2EnhanceKernels{CorrectLumaSse2, RecomputeLuma,     RecomputeChroma, SpotTrueChroma,
                                         StepTrueChroma,  CorrectSpotChroma, nullptr};
const EnhanceKernels kAvx2EnhanceKernels{CorrectLumaAvx2,    RecomputeLumaAvx2,     RecomputeChromaAvx2,
                                         SpotTrueChromaAvx2, StepTrueChromaAvx2,    CorrectSpotChromaAvx2,
                                         SideLeavingChroma_AVX2};
const EnhanceKernels kVbmiEnhanceKernels{CorrectLumaVbmi,    RecomputeLumaAvx2,     RecomputeChromaAvx2,
                                         SpotTrueChromaAvx2, StepTrueChromaVbmi,    CorrectSpotChromaAvx2,
                                         SideLeavingChroma_VBMI};

}  // namespace zelvo::compose

#endif  // ZELVO_COMPOSE_X86
