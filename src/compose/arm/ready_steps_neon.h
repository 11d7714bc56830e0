// The NEON pieces that read a step of a composition-ready form
// (compose/compose_table.h): the row windows and the byte picks. The row
// kernels read the table's form for the side frames' luma; the enhanced
// mode reads steps of the same shape for the side chroma.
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

// The step's sixteen pixel pairs, as bytes in column order: a and b of the
// upper row's pair, c and d of the lower row's.
struct StepBytes {
    uint8x16_t a, b, c, d;
};

inline StepBytes ReadyBytes(const std::uint8_t* plane, std::ptrdiff_t stride, const ComposeStep& step) noexcept
{
    const std::uint8_t* p0 = plane + std::ptrdiff_t{step.base[1]} * stride + step.base[0];
    const std::uint8_t* p1 = plane + std::ptrdiff_t{step.base[3]} * stride + step.base[2];
    const uint8x16_t codes = vld1q_u8(step.pick);
    const HalfPairs h0 = PickHalf(p0, stride, vzip1q_u8(codes, codes));
    const HalfPairs h1 = PickHalf(p1, stride, vzip2q_u8(codes, codes));
    return StepBytes{vuzp1q_u8(h0.ab, h1.ab), vuzp2q_u8(h0.ab, h1.ab), vuzp1q_u8(h0.cd, h1.cd),
                     vuzp2q_u8(h0.cd, h1.cd)};
}

}  // namespace
}  // namespace zelvo::compose

#endif  // ZELVO_COMPOSE_NEON
