// NEON forms of the NV12 chroma (de)interleaving and of the enhanced
// mode's plain kernels (enhance_c.cpp): the same sums and bytes, sixteen
// or eight at a time. A side's 256-byte correction table is looked up
// straight, four 64-byte lookups (TBL, then TBX for the other quarters)
// per sixteen bytes.
#include "compose/rows.h"

#if ZELVO_COMPOSE_NEON

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "compose/arm/ready_steps_neon.h"
#include "compose/enhance.h"
#include "compose/enhance_kernels.h"
#include "compose/enhance_steps.h"

namespace zelvo::compose {

void Interleave_NEON(std::uint8_t* pairs, const std::uint8_t* u, const std::uint8_t* v, std::size_t samples) noexcept
{
    std::size_t k = 0;
    for (; k + 16 <= samples; k += 16) vst2q_u8(pairs + 2 * k, (uint8x16x2_t{{vld1q_u8(u + k), vld1q_u8(v + k)}}));
    Interleave_C(pairs + 2 * k, u + k, v + k, samples - k);
}

void Deinterleave_NEON(std::uint8_t* u, std::uint8_t* v, const std::uint8_t* pairs, std::size_t samples) noexcept
{
    std::size_t k = 0;
    for (; k + 16 <= samples; k += 16) {
        const uint8x16x2_t both = vld2q_u8(pairs + 2 * k);
        vst1q_u8(u + k, both.val[0]);
        vst1q_u8(v + k, both.val[1]);
    }
    Deinterleave_C(u + k, v + k, pairs + 2 * k, samples - k);
}

namespace {

// A 256-byte table in sixteen registers.
struct Table256 {
    uint8x16x4_t quarter[4];
};

inline Table256 LoadTable(const std::uint8_t* table) noexcept
{
    return Table256{{vld1q_u8_x4(table), vld1q_u8_x4(table + 64), vld1q_u8_x4(table + 128), vld1q_u8_x4(table + 192)}};
}

// table[b] for sixteen bytes: each quarter's lookup takes the bytes of its
// range and leaves the others (out of its range) as they are.
inline uint8x16_t LookUp(const Table256& t, uint8x16_t bytes) noexcept
{
    const uint8x16_t sixtyFour = vdupq_n_u8(64);
    uint8x16_t index = bytes;
    uint8x16_t out = vqtbl4q_u8(t.quarter[0], index);
    index = vsubq_u8(index, sixtyFour);
    out = vqtbx4q_u8(out, t.quarter[1], index);
    index = vsubq_u8(index, sixtyFour);
    out = vqtbx4q_u8(out, t.quarter[2], index);
    index = vsubq_u8(index, sixtyFour);
    return vqtbx4q_u8(out, t.quarter[3], index);
}

// floor(n / d) for four numerators through the reciprocal, with 64-bit
// products (exact for every shift).
inline uint32x4_t Divide4(uint32x4_t numerator, const Reciprocal& r) noexcept
{
    const uint32x2_t m = vdup_n_u32(r.multiplier);
    const int64x2_t shift = vdupq_n_s64(-r.shift);
    const uint64x2_t low = vshlq_u64(vmull_u32(vget_low_u32(numerator), m), shift);
    const uint64x2_t high = vshlq_u64(vmull_high_u32(numerator, vcombine_u32(m, m)), shift);
    return vcombine_u32(vmovn_u64(low), vmovn_u64(high));
}

// Four values mixed with the centre's by fill distance d (0 .. kRamp) when
// ramp, then crossfaded by their side weights when blend; the centre's
// where d is 0.
struct Finish {
    bool ramp, blend;
    int divisor;
    Reciprocal reciprocal;
};

inline uint32x4_t Finish4(const Finish& r, uint32x4_t v, uint32x4_t c, uint32x4_t d, int32x4_t weight) noexcept
{
    if (r.ramp) {
        const uint32x4_t ramp = vdupq_n_u32(kRamp);
        const uint32x4_t sum = vmlaq_u32(vmlaq_u32(vdupq_n_u32(kRamp / 2), v, d), c, vsubq_u32(ramp, d));
        v = vshrq_n_u32(sum, 3);  // kRamp is 8
    }
    if (r.blend) {
        const uint32x4_t w = vreinterpretq_u32_s32(weight);
        const uint32x4_t divisor = vdupq_n_u32(static_cast<std::uint32_t>(r.divisor));
        v = Divide4(vmlaq_u32(vmulq_u32(v, w), c, vsubq_u32(divisor, w)), r.reciprocal);
    }
    return vbslq_u32(vceqzq_u32(d), c, v);
}

// Finish4 for sixteen bytes, lanes 4q .. 4q + 3 with side weights weight[q].
struct Weights16 {
    int32x4_t q[4];
};

inline uint8x16_t Finish16(const Finish& r, uint8x16_t v, uint8x16_t c, uint8x16_t d, const Weights16& weight) noexcept
{
    const uint16x8_t v16[2] = {vmovl_u8(vget_low_u8(v)), vmovl_high_u8(v)};
    const uint16x8_t c16[2] = {vmovl_u8(vget_low_u8(c)), vmovl_high_u8(c)};
    const uint16x8_t d16[2] = {vmovl_u8(vget_low_u8(d)), vmovl_high_u8(d)};
    uint16x4_t results[4];
    for (int q = 0; q < 4; ++q) {
        const int h = q / 2;
        const bool high = (q & 1) != 0;
        const uint32x4_t vq = high ? vmovl_high_u16(v16[h]) : vmovl_u16(vget_low_u16(v16[h]));
        const uint32x4_t cq = high ? vmovl_high_u16(c16[h]) : vmovl_u16(vget_low_u16(c16[h]));
        const uint32x4_t dq = high ? vmovl_high_u16(d16[h]) : vmovl_u16(vget_low_u16(d16[h]));
        results[q] = vmovn_u32(Finish4(r, vq, cq, dq, weight.q[q]));
    }
    return vcombine_u8(vmovn_u16(vcombine_u16(results[0], results[1])), vmovn_u16(vcombine_u16(results[2], results[3])));
}

// The sixteen rounded bilinear samples of a chroma step (ChromaAt), whose
// weights are 128ths (1 .. 127) of the first column and the upper row:
// each row's pair a wx + b (128 - wx) exactly (at most 32640), the rows
// mixed as bottom + round((top - bottom) wy / 128) by the rounding
// doubling multiplication with 256 wy (at most 32512), and that rounded
// to a byte's scale.
inline uint8x16_t ChromaBilinear16(const StepBytes& p, uint8x16_t wx, uint8x16_t wy) noexcept
{
    const uint8x16_t wxc = vsubq_u8(vdupq_n_u8(128), wx);
    auto half = [&](bool high) {
        const uint16x8_t top = high ? vmlal_high_u8(vmull_high_u8(p.a, wx), p.b, wxc)
                                    : vmlal_u8(vmull_u8(vget_low_u8(p.a), vget_low_u8(wx)), vget_low_u8(p.b),
                                               vget_low_u8(wxc));
        const uint16x8_t bottom = high ? vmlal_high_u8(vmull_high_u8(p.c, wx), p.d, wxc)
                                       : vmlal_u8(vmull_u8(vget_low_u8(p.c), vget_low_u8(wx)), vget_low_u8(p.d),
                                                  vget_low_u8(wxc));
        const int16x8_t weight = vreinterpretq_s16_u16(high ? vshll_high_n_u8(wy, 8) : vshll_n_u8(vget_low_u8(wy), 8));
        const int16x8_t difference = vsubq_s16(vreinterpretq_s16_u16(top), vreinterpretq_s16_u16(bottom));
        const uint16x8_t mixed =
            vaddq_u16(bottom, vreinterpretq_u16_s16(vqrdmulhq_s16(difference, weight)));
        return vmovn_u16(vrshrq_n_u16(mixed, 7));
    };
    return vcombine_u8(half(false), half(true));
}

// Sixteen chroma values through a side's correction as the tables hold it
// (BuildTables): 128 + ((C - 128) gain + round) >> 16, clamped to a byte,
// with round = offset 256 + 32768. (C - 128) gain stays within 2^27 for
// gains up to 8.
inline uint8x16_t CorrectChroma16(uint8x16_t values, std::int32_t gain, std::int32_t round) noexcept
{
    const int32x4_t g = vdupq_n_s32(gain), r = vdupq_n_s32(round), centre = vdupq_n_s32(128);
    auto quarter = [&](int16x4_t c) {
        return vaddq_s32(vshrq_n_s32(vmlaq_s32(r, vmovl_s16(c), g), 16), centre);
    };
    const int16x8_t low = vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(values), vdup_n_u8(128)));
    const int16x8_t high = vreinterpretq_s16_u16(vsubl_high_u8(values, vdupq_n_u8(128)));
    const uint16x8_t words0 = vcombine_u16(vqmovun_s32(quarter(vget_low_s16(low))), vqmovun_s32(quarter(vget_high_s16(low))));
    const uint16x8_t words1 =
        vcombine_u16(vqmovun_s32(quarter(vget_low_s16(high))), vqmovun_s32(quarter(vget_high_s16(high))));
    return vcombine_u8(vqmovn_u16(words0), vqmovn_u16(words1));
}

// One step of true-position side chroma (enhance.h): both planes' sixteen
// samples, corrected when the steps correct, kNoChroma where the step's
// mask leaves a sample uncovered, stored at outU and outV or as U,V pairs
// at outU.
inline void TrueChromaStep(const TrueChromaSteps& t, const ComposeStep& step, std::uint8_t* outU,
                           std::uint8_t* outV) noexcept
{
    const uint8x16_t wx = vld1q_u8(step.weightX), wy = vld1q_u8(step.weightY);
    uint8x16_t u = ChromaBilinear16(ReadyBytes(t.u, t.uStride, step), wx, wy);
    uint8x16_t v = ChromaBilinear16(ReadyBytes(t.v, t.vStride, step), wx, wy);
    if (t.correct) {
        u = CorrectChroma16(u, t.gain, t.roundU);
        v = CorrectChroma16(v, t.gain, t.roundV);
    }
    if (step.chroma[2] != 0) {
        // Byte j set where bit j of the covered mask is.
        const uint8x16_t mask = vcombine_u8(vdup_n_u8(step.chroma[0]), vdup_n_u8(step.chroma[1]));
        const uint8x16_t bits = vreinterpretq_u8_u64(vdupq_n_u64(0x8040201008040201ull));
        const uint8x16_t keep = vtstq_u8(mask, bits);
        const uint8x16_t none = vdupq_n_u8(kNoChroma);
        u = vbslq_u8(keep, u, none);
        v = vbslq_u8(keep, v, none);
    }
    if (t.outStep == 1) {
        vst1q_u8(outU, u);
        vst1q_u8(outV, v);
    } else {
        vst2q_u8(outU, (uint8x16x2_t{{u, v}}));
    }
}

}  // namespace

void StepTrueChromaNeon(const SpotRun& r, const ComposeStep* steps, std::size_t stepCount, std::size_t column,
                        FusedChromaSteps done) noexcept
{
    StepTrueChromaBy(r, steps, stepCount, column, done, TrueChromaStep, SpotTrueChromaNeon);
}

// The NEON side kernel, whose chroma the pass writes again, followed by the
// true chroma steps handed to it; a step without windows is left to the
// pass.
void SideLeavingChroma_NEON(const SideFrame& side, const RowPair& rows, int groups,
                            const TrueChromaSteps* trueChroma) noexcept
{
    SideRowPair_NEON(side, rows, groups);
    if (trueChroma == nullptr) return;
    const TrueChromaSteps& t = *trueChroma;
    for (int k = t.first; k < t.last; ++k) {
        const ComposeStep& step = t.steps[k];
        if (step.base[0] == kNoWindows) {
            if (t.leftOut != nullptr) *t.leftOut = true;
            continue;
        }
        const std::ptrdiff_t sample = static_cast<std::ptrdiff_t>(k - t.first) * 16 * t.outStep;
        TrueChromaStep(t, step, t.outU + sample, t.outV + sample);
    }
}

void CorrectLumaNeon(std::uint8_t* row, std::size_t count, const std::uint8_t* table, std::int64_t gain) noexcept
{
    std::size_t k = 0;
    if (count >= 16) {
        const Table256 t = LoadTable(table);
        for (; k + 16 <= count; k += 16) vst1q_u8(row + k, LookUp(t, vld1q_u8(row + k)));
    }
    CorrectLuma(row + k, count - k, table, gain);
}

void CorrectSpotChromaNeon(const std::uint16_t* spotX, int count, std::uint8_t* outU, std::uint8_t* outV,
                           std::ptrdiff_t step, const SideCorrection& correction, const std::uint8_t* lutU,
                           const std::uint8_t* lutV) noexcept
{
    int j = 0;
    if (count >= 16 && (step == 1 || step == 2)) {
        const Table256 tu = LoadTable(lutU), tv = LoadTable(lutV);
        const uint16x8_t none = vdupq_n_u16(kNoSpot);
        for (; j + 16 <= count; j += 16) {
            const uint8x16_t covered = vmvnq_u8(vcombine_u8(vmovn_u16(vceqq_u16(vld1q_u16(spotX + j), none)),
                                                            vmovn_u16(vceqq_u16(vld1q_u16(spotX + j + 8), none))));
            std::uint8_t* const u = outU + j * step;
            std::uint8_t* const v = outV + j * step;
            if (step == 1) {
                const uint8x16_t us = vld1q_u8(u), vs = vld1q_u8(v);
                vst1q_u8(u, vbslq_u8(covered, LookUp(tu, us), us));
                vst1q_u8(v, vbslq_u8(covered, LookUp(tv, vs), vs));
            } else {
                // U,V pairs: V is the byte after U.
                uint8x16x2_t pairs = vld2q_u8(u);
                pairs.val[0] = vbslq_u8(covered, LookUp(tu, pairs.val[0]), pairs.val[0]);
                pairs.val[1] = vbslq_u8(covered, LookUp(tv, pairs.val[1]), pairs.val[1]);
                vst2q_u8(u, pairs);
            }
        }
    }
    CorrectSpotChroma(spotX + j, count - j, outU + j * step, outV + j * step, step, correction, lutU, lutV);
}

void RecomputeLumaNeon(const LumaRecompute& r) noexcept
{
    int i = 0;
    std::uint8_t* const out = r.out;
    const std::uint8_t* const centre = r.centre;
    const std::uint8_t* const distance = r.distance;
    const int count = r.count;
    if (count >= 16) {
        const bool correct = r.lut != nullptr;
        const Finish finish{r.ramp, r.blend, r.divisor, r.reciprocal};
        Table256 t{};
        if (correct) t = LoadTable(r.lut);
        const std::int32_t steps[4] = {0, r.step, 2 * r.step, 3 * r.step};
        int32x4_t weight = vaddq_s32(vdupq_n_s32(r.weight), vld1q_s32(steps));
        const int32x4_t four = vdupq_n_s32(4 * r.step);
        for (; i + 16 <= count; i += 16) {
            uint8x16_t v = vld1q_u8(out + i);
            if (correct) v = LookUp(t, v);
            const uint8x16_t c = vld1q_u8(centre + i);
            const uint8x16_t d = vld1q_u8(distance + i);
            const int32x4_t w4 = vaddq_s32(weight, four), w8 = vaddq_s32(w4, four), w12 = vaddq_s32(w8, four);
            vst1q_u8(out + i, Finish16(finish, v, c, d, Weights16{{weight, w4, w8, w12}}));
            weight = vaddq_s32(w12, four);
        }
    }
    if (i < count) {
        RecomputeLuma(RestOf(r, i));
    }
}

namespace {

// Eight samples of U and of V `step` bytes apart: separate planes (step
// 1), or U,V pairs with V right after U (step 2).
inline bool Loads8(const std::uint8_t* u, const std::uint8_t* v, std::ptrdiff_t step) noexcept
{
    return step == 1 || (step == 2 && v == u + 1);
}

inline uint8x16_t Load8(const std::uint8_t* u, const std::uint8_t* v, std::ptrdiff_t step) noexcept
{
    if (step == 1) return vcombine_u8(vld1_u8(u), vld1_u8(v));
    const uint8x8x2_t pairs = vld2_u8(u);
    return vcombine_u8(pairs.val[0], pairs.val[1]);
}

// The 2 x 2 chroma samples of spot k of a plane, for the bilinear sums:
// columns x0 and x1, rows y0 and y1 (ChromaSpot), as four lane values.
struct Corners {
    std::uint16_t a0[8], b0[8], a1[8], b1[8];
};

inline void CornersOf(const PlaneView& p, const ChromaSpot& s, int lane, Corners& c) noexcept
{
    const std::uint8_t* r0 = p.data + s.y0 * p.stride;
    const std::uint8_t* r1 = p.data + s.y1 * p.stride;
    c.a0[lane] = r0[s.x0 * p.step];
    c.b0[lane] = r0[s.x1 * p.step];
    c.a1[lane] = r1[s.x0 * p.step];
    c.b1[lane] = r1[s.x1 * p.step];
}

// ChromaAt for eight spots: each row's pair exactly (at most 32640), the
// rows mixed as bottom + round((top - bottom) (128 - fy) / 128) in 32-bit
// products, then rounded to a byte's scale.
inline uint8x8_t ChromaAt8(const Corners& c, uint16x8_t fx, uint16x8_t fy) noexcept
{
    const uint16x8_t full = vdupq_n_u16(128);
    const uint16x8_t wx = vsubq_u16(full, fx);
    const uint16x8_t top = vmlaq_u16(vmulq_u16(vld1q_u16(c.a0), wx), vld1q_u16(c.b0), fx);
    const uint16x8_t bottom = vmlaq_u16(vmulq_u16(vld1q_u16(c.a1), wx), vld1q_u16(c.b1), fx);
    const int16x8_t difference = vsubq_s16(vreinterpretq_s16_u16(top), vreinterpretq_s16_u16(bottom));
    const int16x8_t wy = vreinterpretq_s16_u16(vsubq_u16(full, fy));
    const int16x8_t mix = vcombine_s16(vrshrn_n_s32(vmull_s16(vget_low_s16(difference), vget_low_s16(wy)), 7),
                                       vrshrn_n_s32(vmull_high_s16(difference, wy), 7));
    const uint16x8_t mixed = vaddq_u16(bottom, vreinterpretq_u16_s16(mix));
    return vmovn_u16(vrshrq_n_u16(mixed, 7));
}

}  // namespace

// SpotTrueChroma eight spots at a time: the corners loaded one by one (no
// gathers here), the sums in vector lanes, the tables by lookups; an
// uncovered spot reads the planes' first sample and takes kNoChroma.
void SpotTrueChromaNeon(const SpotRun& r) noexcept
{
    const int count = (r.end - r.begin + 1) / 2;
    const std::uint16_t* const sx = r.state->spotX + r.spot;
    const std::uint8_t* const sfx = r.state->spotFx + r.spot;
    const std::uint8_t* const sfy = r.state->spotFy + r.spot;
    const std::ptrdiff_t lastX = r.chromaWidth - 1, lastY = r.chromaHeight - 1;
    const bool correct = r.lutU != nullptr;
    const bool pairs = r.step == 2 && r.outV == r.outU + 1;
    int j = 0;
    if (count >= 8 && (r.step == 1 || pairs)) {
        Table256 tu{}, tv{};
        if (correct) {
            tu = LoadTable(r.lutU);
            tv = LoadTable(r.lutV);
        }
        const uint16x8_t none = vdupq_n_u16(kNoSpot);
        std::ptrdiff_t sample = (r.begin - r.x0) / 2 * r.step;
        for (; j + 8 <= count; j += 8, sample += 8 * r.step) {
            Corners cu, cv;
            for (int l = 0; l < 8; ++l) {
                const std::size_t k = r.spot + static_cast<std::size_t>(j + l);
                ChromaSpot spot{0, 0, 0, 0, 0, 0};
                if (sx[j + l] != kNoSpot) spot = StoredSpot(*r.state, k, lastX, lastY);
                CornersOf(r.u, spot, l, cu);
                CornersOf(r.v, spot, l, cv);
            }
            const uint16x8_t fx = vmovl_u8(vld1_u8(sfx + j)), fy = vmovl_u8(vld1_u8(sfy + j));
            uint8x16_t values = vcombine_u8(ChromaAt8(cu, fx, fy), ChromaAt8(cv, fx, fy));
            if (correct) values = vcombine_u8(vget_low_u8(LookUp(tu, values)), vget_high_u8(LookUp(tv, values)));
            const uint8x8_t uncovered = vmovn_u16(vceqq_u16(vld1q_u16(sx + j), none));
            const uint8x16_t keep = vmvnq_u8(vcombine_u8(uncovered, uncovered));
            values = vbslq_u8(keep, values, vdupq_n_u8(kNoChroma));
            if (r.step == 1) {
                vst1_u8(r.outU + sample, vget_low_u8(values));
                vst1_u8(r.outV + sample, vget_high_u8(values));
            } else {
                vst2_u8(r.outU + sample, (uint8x8x2_t{{vget_low_u8(values), vget_high_u8(values)}}));
            }
        }
    }
    if (j < count) {
        SpotRun rest = r;
        rest.spot += static_cast<std::size_t>(j);
        rest.begin += 2 * j;
        SpotTrueChroma(rest);
    }
}

// RecomputeChroma eight samples of each plane at a time (U in lanes 0..7,
// V in 8..15), in 32-bit lanes for the ramp and the crossfade. The fill
// distances lie two bytes apart: eight of them are read as sixteen bytes,
// so the loop keeps one sample back.
void RecomputeChromaNeon(const ChromaRecompute& r) noexcept
{
    int i = 0;
    const int count = r.count;
    if (Loads8(r.sideU, r.sideV, r.sideStep) && Loads8(r.centreU, r.centreV, r.centreStep) &&
        Loads8(r.outU, r.outV, r.outStep)) {
        const bool correct = r.lutU != nullptr;
        const Finish finish{r.ramp, r.blend, r.divisor, r.reciprocal};
        Table256 tu{}, tv{};
        if (correct && count >= 9) {
            tu = LoadTable(r.lutU);
            tv = LoadTable(r.lutV);
        }
        const std::int32_t steps[4] = {0, r.step, 2 * r.step, 3 * r.step};
        const int32x4_t four = vdupq_n_s32(4 * r.step);
        for (; i + 9 <= count; i += 8) {
            uint8x16_t side = Load8(r.sideU + i * r.sideStep, r.sideV + i * r.sideStep, r.sideStep);
            if (correct) side = vcombine_u8(vget_low_u8(LookUp(tu, side)), vget_high_u8(LookUp(tv, side)));
            const uint8x16_t centre = Load8(r.centreU + i * r.centreStep, r.centreV + i * r.centreStep, r.centreStep);
            const uint8x8_t d8 = vld2_u8(r.distance + 2 * i).val[0];
            const uint8x16_t d = vcombine_u8(d8, d8);
            const int32x4_t w0 = vaddq_s32(vdupq_n_s32(r.weight + r.step * i), vld1q_s32(steps));
            const int32x4_t w4 = vaddq_s32(w0, four);
            const uint8x16_t finished = Finish16(finish, side, centre, d, Weights16{{w0, w4, w0, w4}});
            const uint8x8_t u = vget_low_u8(finished), v = vget_high_u8(finished);
            if (r.outStep == 1) {
                vst1_u8(r.outU + i, u);
                vst1_u8(r.outV + i, v);
            } else {
                vst2_u8(r.outU + 2 * i, (uint8x8x2_t{{u, v}}));
            }
        }
    }
    if (i < count) {
        RecomputeChroma(RestOf(r, i));
    }
}

const EnhanceKernels kNeonEnhanceKernels{CorrectLumaNeon,    RecomputeLumaNeon,     RecomputeChromaNeon, SpotTrueChromaNeon,
                                         StepTrueChromaNeon, CorrectSpotChromaNeon, SideLeavingChroma_NEON};

}  // namespace zelvo::compose

#endif  // ZELVO_COMPOSE_NEON
