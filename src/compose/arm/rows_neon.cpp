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

#include "compose/arm/ready_steps_neon.h"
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

// ---- eight entries of a row at a time -----------------------------------------

// Byte k of field f (MapEntry's u16 fields: 0 srcX, 1 srcY, 2 weightX,
// 3 weightY, 4 valid) of eight consecutive entries: entry k's field lies at
// bytes 10 k + 2 f and 10 k + 2 f + 1 of their 80 bytes.
struct FieldIndices {
    std::uint8_t bytes[16];
};

constexpr FieldIndices IndicesOf(int field) noexcept
{
    FieldIndices f{};
    for (int k = 0; k < 8; ++k) {
        f.bytes[2 * k] = static_cast<std::uint8_t>(10 * k + 2 * field);
        f.bytes[2 * k + 1] = static_cast<std::uint8_t>(10 * k + 2 * field + 1);
    }
    return f;
}

constexpr FieldIndices kWeightX = IndicesOf(2), kWeightY = IndicesOf(3), kValid = IndicesOf(4);

// One field of eight entries in 16-bit lanes: bytes 0..63 through a
// four-register lookup, 64..79 through a second one that leaves the
// others (out of its range) as they are.
inline uint16x8_t FieldOf(const uint8x16x4_t& head, uint8x16_t tail, const FieldIndices& indices) noexcept
{
    const uint8x16_t index = vld1q_u8(indices.bytes);
    const uint8x16_t low = vqtbl4q_u8(head, index);
    return vreinterpretq_u16_u8(vqtbx1q_u8(low, tail, vsubq_u8(index, vdupq_n_u8(64))));
}

// A 2 x 2 neighbourhood's two pixel pairs for lane k; an invalid entry
// reads the plane's first pixels (its lane is cleared later).
template <int k>
inline void GatherPairs(const SideFrame& side, const MapEntry& e, uint16x8_t& ab, uint16x8_t& cd) noexcept
{
    const std::ptrdiff_t stride = side.lumaStride;
    const std::ptrdiff_t index = e.valid != 0 ? std::ptrdiff_t{e.srcY} * stride + e.srcX : 0;
    const std::uint8_t* p = side.y + index;
    ab = vsetq_lane_u16(Load16(p), ab, k);
    cd = vsetq_lane_u16(Load16(p + stride), cd, k);
}

// The bilinear samples of eight entries of one row (0 where the entry is
// invalid), and the mask of the valid ones.
struct RowSamples8 {
    uint16x8_t samples;
    uint16x8_t valid;
};

inline RowSamples8 EntrySamples8(const SideFrame& side, const MapEntry* e) noexcept
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(e);
    const uint8x16x4_t head = vld1q_u8_x4(bytes);
    const uint8x16_t tail = vld1q_u8(bytes + 64);
    const uint16x8_t valid = vtstq_u16(FieldOf(head, tail, kValid), vdupq_n_u16(0xFFFF));
    uint16x8_t pairsAb = vdupq_n_u16(0), pairsCd = vdupq_n_u16(0);
    GatherPairs<0>(side, e[0], pairsAb, pairsCd);
    GatherPairs<1>(side, e[1], pairsAb, pairsCd);
    GatherPairs<2>(side, e[2], pairsAb, pairsCd);
    GatherPairs<3>(side, e[3], pairsAb, pairsCd);
    GatherPairs<4>(side, e[4], pairsAb, pairsCd);
    GatherPairs<5>(side, e[5], pairsAb, pairsCd);
    GatherPairs<6>(side, e[6], pairsAb, pairsCd);
    GatherPairs<7>(side, e[7], pairsAb, pairsCd);
    // An invalid entry's weights may exceed 256: its lane wraps, unsigned,
    // and is cleared.
    const uint16x8_t byte = vdupq_n_u16(0xFF);
    const uint16x8_t a = vandq_u16(pairsAb, byte), b = vshrq_n_u16(pairsAb, 8);
    const uint16x8_t c = vandq_u16(pairsCd, byte), d = vshrq_n_u16(pairsCd, 8);
    const uint16x8_t y = FieldOf(head, tail, kWeightY);
    const uint16x8_t yc = vsubq_u16(vdupq_n_u16(256), y);
    const uint16x8_t left = vmlaq_u16(vmulq_u16(a, y), c, yc);
    const uint16x8_t right = vmlaq_u16(vmulq_u16(b, y), d, yc);
    return RowSamples8{vandq_u16(Columns(left, right, FieldOf(head, tail, kWeightX)), valid), valid};
}

// ---- the composition-ready form --------------------------------------------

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

// Eight columns of a row pair: each row's eight luma samples at once, the
// four chroma samples of its even columns one by one.
inline void SideEight(const SideFrame& side, const RowPair& r) noexcept
{
    vst1_u8(r.lumaUpper, vmovn_u16(EntrySamples8(side, r.entriesUpper).samples));
    vst1_u8(r.lumaLower, vmovn_u16(EntrySamples8(side, r.entriesLower).samples));
    const std::size_t step = static_cast<std::size_t>(r.chromaStep);
    for (int k = 0; k < 4; ++k) {
        const MapEntry& e = r.entriesUpper[2 * k];
        r.u[k * step] = SideRegionChroma(side, side.u, side.uStride, e);
        r.v[k * step] = SideRegionChroma(side, side.v, side.vStride, e);
    }
}

inline void SideGroups(const SideFrame& side, const RowPair& rows, int groups) noexcept
{
    RowPair r = rows;
    for (; groups >= 2; groups -= 2) {
        SideEight(side, r);
        r = Advanced(r, 8, false);
    }
    if (groups == 1) {
        StoreGroup(r.lumaUpper, r.lumaLower, GroupSamples(side, r.entriesUpper, r.entriesLower));
        StoreTwo(r.u, r.chromaStep, SideRegionChroma(side, side.u, side.uStride, r.entriesUpper[0]),
                 SideRegionChroma(side, side.u, side.uStride, r.entriesUpper[2]));
        StoreTwo(r.v, r.chromaStep, SideRegionChroma(side, side.v, side.vStride, r.entriesUpper[0]),
                 SideRegionChroma(side, side.v, side.vStride, r.entriesUpper[2]));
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

// Side weights of eight columns from w0 on, in two sets of four 32-bit lanes.
struct Weights8 {
    uint32x4_t low, high;
};

inline Weights8 WeightsFrom(int w0, int step) noexcept
{
    const std::int32_t columnSteps[4] = {0, step, 2 * step, 3 * step};
    const int32x4_t low = vaddq_s32(vdupq_n_s32(w0), vld1q_s32(columnSteps));
    return Weights8{vreinterpretq_u32_s32(low), vreinterpretq_u32_s32(vaddq_s32(low, vdupq_n_s32(4 * step)))};
}

// Eight columns of one row of a blend zone: an invalid entry's side weight
// is 0, which leaves the centre pixel.
inline void BlendRowEight(const SideFrame& side, const MapEntry* e, const std::uint8_t* centre, std::uint8_t* out,
                          const Weights8& w, const Fade& fade) noexcept
{
    const RowSamples8 s8 = EntrySamples8(side, e);
    const uint32x4_t validLow = vreinterpretq_u32_s32(vmovl_s16(vget_low_s16(vreinterpretq_s16_u16(s8.valid))));
    const uint32x4_t validHigh = vreinterpretq_u32_s32(vmovl_high_s16(vreinterpretq_s16_u16(s8.valid)));
    const uint16x8_t faded = Crossfade8(s8.samples, vmovl_u8(vld1_u8(centre)), vandq_u32(w.low, validLow),
                                        vandq_u32(w.high, validHigh), fade);
    vst1_u8(out, vmovn_u16(faded));
}

// The chroma samples of `count` even columns from the span's first one.
inline void BlendChroma(const SideFrame& side, const RowPair& r, int w0, const Fade& fade, int count) noexcept
{
    for (int k = 0; k < count; ++k) {
        const int w = w0 + 2 * k * fade.step;
        const MapEntry& e = r.entriesUpper[2 * k];
        const std::size_t at = static_cast<std::size_t>(k) * static_cast<std::size_t>(r.chromaStep);
        const std::size_t centreAt = static_cast<std::size_t>(k) * static_cast<std::size_t>(r.centreChromaStep);
        r.u[at] = FadedChroma(side, side.u, side.uStride, e, r.centreU[centreAt], w, fade);
        r.v[at] = FadedChroma(side, side.v, side.vStride, e, r.centreV[centreAt], w, fade);
    }
}

inline void BlendGroups(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept
{
    RowPair r = rows;
    const int step = fade.step;
    int w0 = fade.sideWeight;
    for (; groups >= 2; groups -= 2) {
        const Weights8 w = WeightsFrom(w0, step);
        BlendRowEight(side, r.entriesUpper, r.centreUpper, r.lumaUpper, w, fade);
        BlendRowEight(side, r.entriesLower, r.centreLower, r.lumaLower, w, fade);
        BlendChroma(side, r, w0, fade, 4);
        w0 += 8 * step;
        r = Advanced(r, 8, true);
    }
    if (groups == 1) {
        const std::int32_t columnSteps[4] = {0, step, 2 * step, 3 * step};
        const uint32x4_t weights = vreinterpretq_u32_s32(vaddq_s32(vdupq_n_s32(w0), vld1q_s32(columnSteps)));
        const uint16x8_t samples = GroupSamples(side, r.entriesUpper, r.entriesLower);
        const uint16x8_t faded = Crossfade8(samples, CentreGroup(r.centreUpper, r.centreLower),
                                            vandq_u32(weights, ValidMask4(r.entriesUpper)),
                                            vandq_u32(weights, ValidMask4(r.entriesLower)), fade);
        StoreGroup(r.lumaUpper, r.lumaLower, faded);
        BlendChroma(side, r, w0, fade, 2);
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
            BlendChroma(side, r, fade.sideWeight, fade, kStepColumns / 2);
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
