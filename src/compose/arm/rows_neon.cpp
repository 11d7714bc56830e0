// NEON row kernels (64-bit ARM, where NEON is part of the baseline).
//
// Steps of sixteen columns that the table's composition-ready form
// describes with windows are worked as the AVX2 kernels work them: three
// 16-byte rows per half-step window, the pixel pairs picked by table
// lookups (TBL), the bilinear sums in 16- and 32-bit lanes. Everything
// else (spans without the form, steps without windows, span tails) goes
// one group of four columns at a time through scalar loads and the same
// vector sums. Every sum is the reference's integer: the 16-bit partial
// sums a wy + c (256 - wy) are at most 65280, and the 32-bit totals at
// most 256 * 65280.
#include "compose/rows.h"

#if ZELVO_COMPOSE_NEON

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compose/compose_table.h"

namespace zelvo::compose {

namespace {

constexpr int kStepGroups = kStepColumns / 4;

inline std::uint16_t Load16(const std::uint8_t* p) noexcept
{
    std::uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// (wx left + (256 - wx) right) >> 16 for eight lanes, where left and right
// are the rows' partial sums: the high halves of the 32-bit totals.
inline uint16x8_t Columns(uint16x8_t left, uint16x8_t right, uint16x8_t wx) noexcept
{
    const uint16x8_t wxc = vsubq_u16(vdupq_n_u16(256), wx);
    const uint32x4_t low = vmlal_u16(vmull_u16(vget_low_u16(wx), vget_low_u16(left)), vget_low_u16(wxc),
                                     vget_low_u16(right));
    const uint32x4_t high = vmlal_u16(vmull_u16(vget_high_u16(wx), vget_high_u16(left)), vget_high_u16(wxc),
                                      vget_high_u16(right));
    return vcombine_u16(vshrn_n_u32(low, 16), vshrn_n_u32(high, 16));
}

// Bilinear samples of one group: the four entries of the upper row and
// the four of the lower row, one per 16-bit lane in that order (0 where
// the entry is invalid). An invalid entry reads the plane's first pixels
// and is cleared, which needs a second row (height >= 2).
inline uint16x8_t GroupSamples(const SideFrame& side, const MapEntry* upper, const MapEntry* lower) noexcept
{
    const std::ptrdiff_t stride = side.lumaStride;
    std::uint16_t ab[8], cd[8], wx[8], wy[8], keep[8];
    for (int k = 0; k < 8; ++k) {
        const MapEntry& e = k < 4 ? upper[k] : lower[k - 4];
        const bool valid = e.valid != 0;
        const std::ptrdiff_t index = valid ? std::ptrdiff_t{e.srcY} * stride + e.srcX : 0;
        const std::uint8_t* p = side.y + index;
        ab[k] = Load16(p);
        cd[k] = Load16(p + stride);
        // Weights of invalid entries may exceed 256; their lanes are
        // cleared, but the sums must not overflow before that.
        wx[k] = valid ? e.weightX : 0;
        wy[k] = valid ? e.weightY : 0;
        keep[k] = valid ? 0xFFFF : 0;
    }
    const uint16x8_t pairsAb = vld1q_u16(ab), pairsCd = vld1q_u16(cd);
    const uint16x8_t byte = vdupq_n_u16(0xFF);
    const uint16x8_t a = vandq_u16(pairsAb, byte), b = vshrq_n_u16(pairsAb, 8);
    const uint16x8_t c = vandq_u16(pairsCd, byte), d = vshrq_n_u16(pairsCd, 8);
    const uint16x8_t y = vld1q_u16(wy);
    const uint16x8_t yc = vsubq_u16(vdupq_n_u16(256), y);
    const uint16x8_t left = vmlaq_u16(vmulq_u16(a, y), c, yc);
    const uint16x8_t right = vmlaq_u16(vmulq_u16(b, y), d, yc);
    return vandq_u16(Columns(left, right, vld1q_u16(wx)), vld1q_u16(keep));
}

inline void StoreGroup(std::uint8_t* upper, std::uint8_t* lower, uint16x8_t values) noexcept
{
    const uint32x2_t bytes = vreinterpret_u32_u8(vmovn_u16(values));
    const std::uint32_t up = vget_lane_u32(bytes, 0), down = vget_lane_u32(bytes, 1);
    std::memcpy(upper, &up, 4);
    std::memcpy(lower, &down, 4);
}

// ---- the composition-ready form --------------------------------------------

// The sixteen pixel pairs (a, b) of the upper row and (c, d) of the lower
// row of a half step: per 16-bit lane the two bytes its pick code names in
// the half's three window rows (rows.h of the ready form).
struct HalfPairs {
    uint8x16_t ab, cd;
};

inline HalfPairs PickHalf(const std::uint8_t* window, std::ptrdiff_t stride, uint8x16_t codes) noexcept
{
    // Each lane's two byte indices: p, and p + 1 when bit 4 is set.
    const uint8x16_t first = vandq_u8(codes, vdupq_n_u8(0x0F));
    const uint8x16_t plusOne = vshrq_n_u8(vandq_u8(codes, vdupq_n_u8(0x10)), 4);
    const uint8x16_t odd = vreinterpretq_u8_u16(vdupq_n_u16(0xFF00));
    const uint8x16_t index = vaddq_u8(first, vandq_u8(plusOne, odd));
    const uint8x16_t pair0 = vqtbl1q_u8(vld1q_u8(window), index);
    const uint8x16_t pair1 = vqtbl1q_u8(vld1q_u8(window + stride), index);
    const uint8x16_t pair2 = vqtbl1q_u8(vld1q_u8(window + 2 * stride), index);
    const uint8x16_t rowOne = vtstq_u8(codes, vdupq_n_u8(0x20));
    const uint8x16_t rowTwo = vtstq_u8(codes, vdupq_n_u8(0x40));
    const uint8x16_t sameRow = vtstq_u8(codes, vdupq_n_u8(0x80));
    const uint8x16_t ab = vbslq_u8(rowTwo, pair2, vbslq_u8(rowOne, pair1, pair0));
    const uint8x16_t cd = vbslq_u8(sameRow, ab, vbslq_u8(rowOne, pair2, pair1));
    return HalfPairs{ab, cd};
}

// The step's sixteen luma samples as bytes (truncated, as the entries give
// them). The ready weights are 1 .. 255, so 256 - w fits a byte too.
inline uint8x16_t ReadySamples(const std::uint8_t* plane, std::ptrdiff_t stride, const ComposeStep& step) noexcept
{
    const std::uint8_t* p0 = plane + std::ptrdiff_t{step.base[1]} * stride + step.base[0];
    const std::uint8_t* p1 = plane + std::ptrdiff_t{step.base[3]} * stride + step.base[2];
    const uint8x16_t codes = vld1q_u8(step.pick);
    const HalfPairs h0 = PickHalf(p0, stride, vzip1q_u8(codes, codes));
    const HalfPairs h1 = PickHalf(p1, stride, vzip2q_u8(codes, codes));
    const uint8x16_t a = vuzp1q_u8(h0.ab, h1.ab), b = vuzp2q_u8(h0.ab, h1.ab);
    const uint8x16_t c = vuzp1q_u8(h0.cd, h1.cd), d = vuzp2q_u8(h0.cd, h1.cd);
    const uint8x16_t wy = vld1q_u8(step.weightY);
    const uint8x16_t wyc = vsubq_u8(vdupq_n_u8(0), wy);
    const uint16x8_t leftLow = vmlal_u8(vmull_u8(vget_low_u8(a), vget_low_u8(wy)), vget_low_u8(c), vget_low_u8(wyc));
    const uint16x8_t leftHigh = vmlal_high_u8(vmull_high_u8(a, wy), c, wyc);
    const uint16x8_t rightLow = vmlal_u8(vmull_u8(vget_low_u8(b), vget_low_u8(wy)), vget_low_u8(d), vget_low_u8(wyc));
    const uint16x8_t rightHigh = vmlal_high_u8(vmull_high_u8(b, wy), d, wyc);
    const uint8x16_t wx = vld1q_u8(step.weightX);
    const uint16x8_t low = Columns(leftLow, rightLow, vmovl_u8(vget_low_u8(wx)));
    const uint16x8_t high = Columns(leftHigh, rightHigh, vmovl_high_u8(wx));
    return vcombine_u8(vmovn_u16(low), vmovn_u16(high));
}

// The eight chroma samples of the step's even columns in one plane: the
// chroma windows hold two chroma rows of sixteen bytes from each half's
// base position halved; a sample's code gives its column in the window
// (bits 0..2, in samples of `sampleStep` bytes) and its row (bit 3).
inline uint8x8_t ReadyChroma(const std::uint8_t* plane, std::ptrdiff_t stride, int sampleStep,
                             const ComposeStep& step) noexcept
{
    auto at = [&](std::uint16_t column, std::uint16_t row) {
        return std::ptrdiff_t{row >> 1} * stride + std::ptrdiff_t{column >> 1} * sampleStep;
    };
    const std::uint8_t* w0 = plane + at(step.base[0], step.base[1]);
    const std::uint8_t* w1 = plane + at(step.base[2], step.base[3]);
    const uint8x8_t codes = vld1_u8(step.chroma);
    uint8x8_t index = vand_u8(codes, vdup_n_u8(7));
    if (sampleStep == 2) index = vadd_u8(index, index);
    // Samples 4..7 belong to the second half: its window is table bytes 16..31.
    index = vadd_u8(index, vcreate_u8(0x1010101000000000ull));
    const uint8x16x2_t first = {{vld1q_u8(w0), vld1q_u8(w1)}};
    const uint8x16x2_t second = {{vld1q_u8(w0 + stride), vld1q_u8(w1 + stride)}};
    return vbsl_u8(vtst_u8(codes, vdup_n_u8(8)), vqtbl2_u8(second, index), vqtbl2_u8(first, index));
}

inline void StoreChroma8(std::uint8_t* u, std::uint8_t* v, uint8x8_t us, uint8x8_t vs, int step) noexcept
{
    if (step == 2) {
        vst2_u8(u, (uint8x8x2_t{{us, vs}}));
    } else {
        vst1_u8(u, us);
        vst1_u8(v, vs);
    }
}

inline bool HasWindows(const ComposeStep* step) noexcept
{
    return step != nullptr && step->base[0] != kNoWindows;
}

// ---- side regions -------------------------------------------------------------

inline void SideGroups(const SideFrame& side, const RowPair& rows, int groups) noexcept
{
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

// ---- blend zones --------------------------------------------------------------

// floor(n / d) for four 32-bit numerators through the reciprocal, with
// 64-bit products (exact for every shift).
inline uint32x4_t Divide4(uint32x4_t numerator, std::uint32_t multiplier, int64x2_t shift) noexcept
{
    const uint32x2_t m = vdup_n_u32(multiplier);
    const uint64x2_t low = vshlq_u64(vmull_u32(vget_low_u32(numerator), m), shift);
    const uint64x2_t high = vshlq_u64(vmull_high_u32(numerator, vcombine_u32(m, m)), shift);
    return vcombine_u32(vmovn_u64(low), vmovn_u64(high));
}

// (side sw + centre (d - sw)) / d for eight values; sideWeight holds the
// columns' side weights, already 0 where the entry is invalid.
inline uint16x8_t Crossfade8(uint16x8_t side, uint16x8_t centre, uint32x4_t weightLow, uint32x4_t weightHigh,
                             const Fade& fade) noexcept
{
    const uint32x4_t d = vdupq_n_u32(static_cast<std::uint32_t>(fade.divisor));
    const int64x2_t shift = vdupq_n_s64(-fade.reciprocal.shift);
    const uint32x4_t low = vmlaq_u32(vmulq_u32(vmovl_u16(vget_low_u16(side)), weightLow),
                                     vmovl_u16(vget_low_u16(centre)), vsubq_u32(d, weightLow));
    const uint32x4_t high = vmlaq_u32(vmulq_u32(vmovl_high_u16(side), weightHigh), vmovl_high_u16(centre),
                                      vsubq_u32(d, weightHigh));
    return vcombine_u16(vmovn_u32(Divide4(low, fade.reciprocal.multiplier, shift)),
                        vmovn_u32(Divide4(high, fade.reciprocal.multiplier, shift)));
}

inline uint32x4_t ValidMask4(const MapEntry* e) noexcept
{
    const std::uint32_t v[4] = {e[0].valid != 0 ? ~0u : 0u, e[1].valid != 0 ? ~0u : 0u, e[2].valid != 0 ? ~0u : 0u,
                                e[3].valid != 0 ? ~0u : 0u};
    return vld1q_u32(v);
}

inline uint16x8_t CentreGroup(const std::uint8_t* upper, const std::uint8_t* lower) noexcept
{
    std::uint32_t up, down;
    std::memcpy(&up, upper, 4);
    std::memcpy(&down, lower, 4);
    return vmovl_u8(vcreate_u8(std::uint64_t{up} | std::uint64_t{down} << 32));
}

inline std::uint8_t FadedChroma(const SideFrame& side, const std::uint8_t* plane, std::ptrdiff_t stride, const MapEntry& e,
                                std::uint8_t centre, int sideWeight, const Fade& fade) noexcept
{
    if (e.valid == 0) return centre;
    const int value = plane[SideChromaIndex(side, stride, e)];
    const auto numerator = static_cast<std::uint32_t>(value * sideWeight + centre * (fade.divisor - sideWeight));
    return static_cast<std::uint8_t>(DivideByReciprocal(numerator, fade.reciprocal));
}

inline void BlendGroups(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept
{
    RowPair r = rows;
    const int step = fade.step;
    const std::int32_t columnSteps[4] = {0, step, 2 * step, 3 * step};
    const int32x4_t steps = vld1q_s32(columnSteps);
    int w0 = fade.sideWeight;
    for (int g = 0; g < groups; ++g) {
        const uint32x4_t weights = vreinterpretq_u32_s32(vaddq_s32(vdupq_n_s32(w0), steps));
        const uint16x8_t samples = GroupSamples(side, r.entriesUpper, r.entriesLower);
        const uint16x8_t faded = Crossfade8(samples, CentreGroup(r.centreUpper, r.centreLower),
                                            vandq_u32(weights, ValidMask4(r.entriesUpper)),
                                            vandq_u32(weights, ValidMask4(r.entriesLower)), fade);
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

// One row of a ready step in a blend zone: its sixteen side samples (every
// entry of a step with windows is valid) crossfaded with the centre row.
inline void BlendReadyRow(const SideFrame& side, const ComposeStep& step, const std::uint8_t* centre,
                          std::uint8_t* out, int w0, const Fade& fade) noexcept
{
    const uint8x16_t samples = ReadySamples(side.y, side.lumaStride, step);
    const uint8x16_t centres = vld1q_u8(centre);
    const std::int32_t columnSteps[4] = {0, fade.step, 2 * fade.step, 3 * fade.step};
    const int32x4_t steps = vld1q_s32(columnSteps);
    const int32x4_t four = vdupq_n_s32(4 * fade.step);
    const int32x4_t w0to3 = vaddq_s32(vdupq_n_s32(w0), steps);
    const int32x4_t w4to7 = vaddq_s32(w0to3, four);
    const int32x4_t w8to11 = vaddq_s32(w4to7, four);
    const int32x4_t w12to15 = vaddq_s32(w8to11, four);
    const uint16x8_t low = Crossfade8(vmovl_u8(vget_low_u8(samples)), vmovl_u8(vget_low_u8(centres)),
                                      vreinterpretq_u32_s32(w0to3), vreinterpretq_u32_s32(w4to7), fade);
    const uint16x8_t high = Crossfade8(vmovl_high_u8(samples), vmovl_high_u8(centres), vreinterpretq_u32_s32(w8to11),
                                       vreinterpretq_u32_s32(w12to15), fade);
    vst1q_u8(out, vcombine_u8(vmovn_u16(low), vmovn_u16(high)));
}

}  // namespace

void SideRowPair_NEON(const SideFrame& side, const RowPair& rows, int groups) noexcept
{
    if (side.height < 2) {
        SideRowPair_Portable(side, rows, groups);
        return;
    }
    const int steps = rows.stepsUpper != nullptr ? groups / kStepGroups : 0;
    RowPair r = rows;
    for (int i = 0; i < steps; ++i) {
        const ComposeStep* upper = rows.stepsUpper + i;
        const ComposeStep* lower = rows.stepsLower + i;
        if (HasWindows(upper) && HasWindows(lower)) {
            vst1q_u8(r.lumaUpper, ReadySamples(side.y, side.lumaStride, *upper));
            vst1q_u8(r.lumaLower, ReadySamples(side.y, side.lumaStride, *lower));
            StoreChroma8(r.u, r.v, ReadyChroma(side.u, side.uStride, side.chromaStep, *upper),
                         ReadyChroma(side.v, side.vStride, side.chromaStep, *upper), r.chromaStep);
        } else {
            SideGroups(side, r, kStepGroups);
        }
        r = Advanced(r, kStepColumns, false);
    }
    SideGroups(side, r, groups - steps * kStepGroups);
}

void BlendRowPair_NEON(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept
{
    if (side.height < 2) {
        BlendRowPair_Portable(side, rows, fade, groups);
        return;
    }
    const int steps = rows.stepsUpper != nullptr ? groups / kStepGroups : 0;
    RowPair r = rows;
    for (int i = 0; i < steps; ++i) {
        const ComposeStep* upper = rows.stepsUpper + i;
        const ComposeStep* lower = rows.stepsLower + i;
        if (HasWindows(upper) && HasWindows(lower)) {
            BlendReadyRow(side, *upper, r.centreUpper, r.lumaUpper, fade.sideWeight, fade);
            BlendReadyRow(side, *lower, r.centreLower, r.lumaLower, fade.sideWeight, fade);
            // The chroma of the step's even columns, from the entries as the
            // per-group kernels take it.
            for (int k = 0; k < kStepColumns / 2; ++k) {
                const int w = fade.sideWeight + 2 * k * fade.step;
                const MapEntry& e = r.entriesUpper[2 * k];
                const std::size_t at = static_cast<std::size_t>(k) * static_cast<std::size_t>(r.chromaStep);
                const std::size_t centreAt = static_cast<std::size_t>(k) * static_cast<std::size_t>(r.centreChromaStep);
                r.u[at] = FadedChroma(side, side.u, side.uStride, e, r.centreU[centreAt], w, fade);
                r.v[at] = FadedChroma(side, side.v, side.vStride, e, r.centreV[centreAt], w, fade);
            }
        } else {
            BlendGroups(side, r, fade, kStepGroups);
        }
        fade.sideWeight += fade.step * kStepColumns;
        r = Advanced(r, kStepColumns, true);
    }
    BlendGroups(side, r, fade, groups - steps * kStepGroups);
}

}  // namespace zelvo::compose

#endif  // ZELVO_COMPOSE_NEON
