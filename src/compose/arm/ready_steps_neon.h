// The NEON pieces that read a step of a composition-ready form
// (compose/compose_table.h): the row windows, the byte picks and the
// bilinear sums. The row kernels read the table's form for the side
// frames' luma, the rig kernels a rig table's form for every plane; the
// enhanced mode reads steps of the same shape for the side chroma.
#pragma once

#include "compose/rows.h"

#if ZELVO_COMPOSE_NEON

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "compose/compose_table.h"

namespace zelvo::compose {
namespace {

// The sixteen pixel pairs (a, b) of the upper row and (c, d) of the lower
// row of a half step: per 16-bit lane the two bytes its pick code names in
// the half's three window rows (rows.h of the ready form).
struct HalfPairs {
    uint8x16_t ab, cd;
};

// A row window of sixteen samples: sixteen bytes (Step 1), or for a plane
// whose samples lie two bytes apart (a U or V plane of interleaved chroma)
// the even bytes of the 16 at p and the odd bytes of the 16 at p + 15, so
// that nothing after the last sample's byte is read.
template <int Step>
inline uint8x16_t LoadWindow(const std::uint8_t* p) noexcept
{
    if constexpr (Step == 1) {
        return vld1q_u8(p);
    } else {
        const uint8x16x2_t bytes{{vld1q_u8(p), vld1q_u8(p + 15)}};
        const uint8x16_t index{0, 2, 4, 6, 8, 10, 12, 14, 17, 19, 21, 23, 25, 27, 29, 31};
        return vqtbl2q_u8(bytes, index);
    }
}

template <int Step = 1>
inline HalfPairs PickHalf(const std::uint8_t* window, std::ptrdiff_t stride, uint8x16_t codes) noexcept
{
    // Each lane's two byte indices: p, and p + 1 when bit 4 is set.
    const uint8x16_t first = vandq_u8(codes, vdupq_n_u8(0x0F));
    const uint8x16_t plusOne = vshrq_n_u8(vandq_u8(codes, vdupq_n_u8(0x10)), 4);
    const uint8x16_t odd = vreinterpretq_u8_u16(vdupq_n_u16(0xFF00));
    const uint8x16_t index = vaddq_u8(first, vandq_u8(plusOne, odd));
    const uint8x16_t pair0 = vqtbl1q_u8(LoadWindow<Step>(window), index);
    const uint8x16_t pair1 = vqtbl1q_u8(LoadWindow<Step>(window + stride), index);
    const uint8x16_t pair2 = vqtbl1q_u8(LoadWindow<Step>(window + 2 * stride), index);
    const uint8x16_t rowOne = vtstq_u8(codes, vdupq_n_u8(0x20));
    const uint8x16_t rowTwo = vtstq_u8(codes, vdupq_n_u8(0x40));
    const uint8x16_t sameRow = vtstq_u8(codes, vdupq_n_u8(0x80));
    const uint8x16_t ab = vbslq_u8(rowTwo, pair2, vbslq_u8(rowOne, pair1, pair0));
    const uint8x16_t cd = vbslq_u8(sameRow, ab, vbslq_u8(rowOne, pair2, pair1));
    return HalfPairs{ab, cd};
}

// The step's sixteen pixel pairs, as bytes in column order: a and b of the
// upper row's pair, c and d of the lower row's.
struct StepBytes {
    uint8x16_t a, b, c, d;
};

template <int Step = 1>
inline StepBytes ReadyBytes(const std::uint8_t* plane, std::ptrdiff_t stride, const ComposeStep& step) noexcept
{
    const std::uint8_t* p0 = plane + std::ptrdiff_t{step.base[1]} * stride + std::ptrdiff_t{step.base[0]} * Step;
    const std::uint8_t* p1 = plane + std::ptrdiff_t{step.base[3]} * stride + std::ptrdiff_t{step.base[2]} * Step;
    const uint8x16_t codes = vld1q_u8(step.pick);
    const HalfPairs h0 = PickHalf<Step>(p0, stride, vzip1q_u8(codes, codes));
    const HalfPairs h1 = PickHalf<Step>(p1, stride, vzip2q_u8(codes, codes));
    return StepBytes{vuzp1q_u8(h0.ab, h1.ab), vuzp2q_u8(h0.ab, h1.ab), vuzp1q_u8(h0.cd, h1.cd),
                     vuzp2q_u8(h0.cd, h1.cd)};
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

// The step's sixteen luma samples as bytes (truncated, as the entries give
// them). The ready weights are 1 .. 255, so 256 - w fits a byte too.
template <int Step = 1>
inline uint8x16_t ReadySamples(const std::uint8_t* plane, std::ptrdiff_t stride, const ComposeStep& step) noexcept
{
    const StepBytes p = ReadyBytes<Step>(plane, stride, step);
    const uint8x16_t a = p.a, b = p.b, c = p.c, d = p.d;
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

}  // namespace
}  // namespace zelvo::compose

#endif  // ZELVO_COMPOSE_NEON
