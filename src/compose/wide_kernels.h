// Kernels of the rig table's rows (common/wide_table.h): sampling one
// plane of a camera along a row of entries, and the crossfade of a blend
// zone. Each kernel set has them; the plain forms are the reference every
// faster form must match byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/wide_table.h"
#include "compose/rows.h"

namespace zelvo::compose {

// out[k * outStep] = the plane's bilinear sample at entries[k], for k in
// 0 .. count - 1. Samples of a plane row lie step bytes apart (1, or 2 for
// the U or V bytes of interleaved chroma); rows lie stride bytes apart.
using WideSampleFn = void (*)(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* entries,
                              std::uint8_t* out, int outStep, int count);
// out[k * outStep] = (out[k * outStep] w + second[k] (divisor - w)) / divisor
// with w = fade.sideWeight + k fade.step: the first camera's samples in
// out fade into the second's.
using WideFadeFn = void (*)(std::uint8_t* out, int outStep, const std::uint8_t* second, Fade fade, int count);

// bytes[k * step] = table[bytes[k * step]]: a camera's samples through its
// exposure correction (the enhanced mode).
using WideLookupFn = void (*)(std::uint8_t* bytes, int step, const std::uint8_t* table, int count);

struct WideKernels {
    WideSampleFn sample;
    WideFadeFn fade;
    WideLookupFn lookup;
};

// The one bilinear rule, as the three-camera entries' (SideLuma).
inline std::uint8_t WideSample(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry& e) noexcept
{
    const std::uint8_t* p = plane + std::ptrdiff_t{e.y} * stride + std::ptrdiff_t{e.x} * step;
    const int wx = e.weightX;
    const int wy = e.weightY;
    const int upper = wx * p[0] + (256 - wx) * p[step];
    const int lower = wx * p[stride] + (256 - wx) * p[stride + step];
    return static_cast<std::uint8_t>((wy * upper + (256 - wy) * lower) >> 16);
}

void WideSample_C(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* entries,
                  std::uint8_t* out, int outStep, int count) noexcept;
void WideFade_C(std::uint8_t* out, int outStep, const std::uint8_t* second, Fade fade, int count) noexcept;
void WideLookup_C(std::uint8_t* bytes, int step, const std::uint8_t* table, int count) noexcept;

extern const WideKernels kPlainWideKernels;

}  // namespace zelvo::compose
