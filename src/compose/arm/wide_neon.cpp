// NEON kernels of the rig table's rows (compose/wide_kernels.h).
//
// Sampling: each step of the ready form with windows goes through the
// three-camera kernels' row windows and table lookups (ready_steps_neon.h;
// the windows of interleaved chroma gathered from every second byte),
// sixteen samples at a time; the rest
// through the entries, eight at a time: scalar loads of each
// neighbourhood, the sums in 16-bit lanes (the rows' sums fit exactly,
// at most 65280) and the columns' in 32-bit ones.
//
// The crossfade divides by the fade's reciprocal (rows.h) with 64-bit
// products.
#include "compose/rows.h"

#if ZELVO_COMPOSE_NEON

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compose/arm/ready_steps_neon.h"
#include "compose/compose_table.h"
#include "compose/wide_kernels.h"

namespace zelvo::compose {

namespace {

inline std::uint16_t LoadPair(const std::uint8_t* p, int step) noexcept
{
    if (step == 1) {
        std::uint16_t value;
        std::memcpy(&value, p, sizeof value);
        return value;  // the first byte lowest on this little-endian target
    }
    return static_cast<std::uint16_t>(p[0] | p[2] << 8);
}

inline void StoreSamples(std::uint8_t* out, int outStep, uint8x8_t bytes) noexcept
{
    if (outStep == 1) {
        vst1_u8(out, bytes);
        return;
    }
    std::uint8_t b[8];
    vst1_u8(b, bytes);
    for (int k = 0; k < 8; ++k) out[static_cast<std::ptrdiff_t>(k) * outStep] = b[k];
}

inline uint8x8_t Samples8(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* e) noexcept
{
    std::uint16_t ab[8], cd[8];
    for (int k = 0; k < 8; ++k) {
        const std::uint8_t* p = plane + std::ptrdiff_t{e[k].y} * stride + std::ptrdiff_t{e[k].x} * step;
        ab[k] = LoadPair(p, step);
        cd[k] = LoadPair(p + stride, step);
    }
    // The entries' words: x, y, weightX, weightY.
    const uint16x8x4_t fields = vld4q_u16(reinterpret_cast<const std::uint16_t*>(e));
    const uint16x8_t pairsAb = vld1q_u16(ab), pairsCd = vld1q_u16(cd);
    const uint16x8_t byte = vdupq_n_u16(0xFF);
    const uint16x8_t a = vandq_u16(pairsAb, byte), b = vshrq_n_u16(pairsAb, 8);
    const uint16x8_t c = vandq_u16(pairsCd, byte), d = vshrq_n_u16(pairsCd, 8);
    const uint16x8_t y = fields.val[3];
    const uint16x8_t yc = vsubq_u16(vdupq_n_u16(256), y);
    const uint16x8_t left = vmlaq_u16(vmulq_u16(a, y), c, yc);
    const uint16x8_t right = vmlaq_u16(vmulq_u16(b, y), d, yc);
    return vmovn_u16(Columns(left, right, fields.val[2]));
}

// Four quotients of numerators by the reciprocal.
inline uint32x4_t Quotients4(uint32x4_t numerator, uint32x2_t multiplier, int64x2_t shift) noexcept
{
    const uint64x2_t low = vshlq_u64(vmull_u32(vget_low_u32(numerator), multiplier), shift);
    const uint64x2_t high = vshlq_u64(vmull_u32(vget_high_u32(numerator), multiplier), shift);
    return vcombine_u32(vmovn_u64(low), vmovn_u64(high));
}

}  // namespace

void WideSample_NEON(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* entries,
                     const ComposeStep* steps, std::uint8_t* out, int outStep, int count) noexcept
{
    int k = 0;
    if (steps != nullptr) {
        for (; k + kStepColumns <= count; k += kStepColumns) {
            std::uint8_t* o = out + static_cast<std::ptrdiff_t>(k) * outStep;
            const ComposeStep& s = steps[k / kStepColumns];
            if (s.base[0] != kNoWindows) {
                const uint8x16_t bytes =
                    step == 1 ? ReadySamples<1>(plane, stride, s) : ReadySamples<2>(plane, stride, s);
                if (outStep == 1) {
                    vst1q_u8(o, bytes);
                } else {
                    StoreSamples(o, outStep, vget_low_u8(bytes));
                    StoreSamples(o + 8 * outStep, outStep, vget_high_u8(bytes));
                }
            } else {
                StoreSamples(o, outStep, Samples8(plane, stride, step, entries + k));
                StoreSamples(o + 8 * outStep, outStep, Samples8(plane, stride, step, entries + k + 8));
            }
        }
    }
    for (; k + 8 <= count; k += 8)
        StoreSamples(out + static_cast<std::ptrdiff_t>(k) * outStep, outStep, Samples8(plane, stride, step, entries + k));
    for (; k < count; ++k) out[static_cast<std::ptrdiff_t>(k) * outStep] = WideSample(plane, stride, step, entries[k]);
}

void WideFade_NEON(std::uint8_t* out, int outStep, const std::uint8_t* second, Fade fade, int count) noexcept
{
    int k = 0;
    if (outStep == 1) {
        const int32x4_t lanes = vmulq_n_s32(int32x4_t{0, 1, 2, 3}, fade.step);
        const uint32x2_t multiplier = vdup_n_u32(fade.reciprocal.multiplier);
        const int64x2_t shift = vdupq_n_s64(-fade.reciprocal.shift);
        const uint32x4_t divisor = vdupq_n_u32(static_cast<std::uint32_t>(fade.divisor));
        for (; k + 8 <= count; k += 8) {
            const uint16x8_t firsts = vmovl_u8(vld1_u8(out + k));
            const uint16x8_t seconds = vmovl_u8(vld1_u8(second + k));
            uint32x4_t quotients[2];
            for (int half = 0; half < 2; ++half) {
                const int w0 = fade.sideWeight + (k + 4 * half) * fade.step;
                const uint32x4_t w = vreinterpretq_u32_s32(vaddq_s32(vdupq_n_s32(w0), lanes));
                const uint32x4_t f = vmovl_u16(half == 0 ? vget_low_u16(firsts) : vget_high_u16(firsts));
                const uint32x4_t s = vmovl_u16(half == 0 ? vget_low_u16(seconds) : vget_high_u16(seconds));
                const uint32x4_t numerator = vmlaq_u32(vmulq_u32(f, w), s, vsubq_u32(divisor, w));
                quotients[half] = Quotients4(numerator, multiplier, shift);
            }
            vst1_u8(out + k, vmovn_u16(vcombine_u16(vmovn_u32(quotients[0]), vmovn_u32(quotients[1]))));
        }
    }
    for (; k < count; ++k) {
        std::uint8_t& o = out[static_cast<std::ptrdiff_t>(k) * outStep];
        o = WideFaded(o, second[k], fade.sideWeight + k * fade.step, fade);
    }
}

const WideKernels kNeonWideKernels{WideSample_NEON, WideFade_NEON, WideLookup_C};

}  // namespace zelvo::compose

#endif  // ZELVO_COMPOSE_NEON
