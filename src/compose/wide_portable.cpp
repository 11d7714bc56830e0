// Portable C++ kernels of the rig table's rows, tuned for scalar cores:
// each row's pair as 256 b + wx (a - b) and the rows as 256 lower +
// wy (upper - lower), three multiplications a sample against the rule's
// six; the same integer (rows.h's regrouped sums). The crossfade divides
// by the fade's reciprocal.
#include "compose/wide_kernels.h"

namespace zelvo::compose {

namespace {
constexpr int kAheadRows = 6;
}

void WideSample_Portable(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* entries,
                         const ComposeStep*, std::uint8_t* out, int outStep, int count) noexcept
{
    for (int k = 0; k < count; ++k) {
        const WideEntry& e = entries[k];
        const std::uint8_t* p = plane + std::ptrdiff_t{e.y} * stride + std::ptrdiff_t{e.x} * step;
#if defined(__GNUC__) || defined(__clang__)
        if ((k & 15) == 0) {
            const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(kAheadRows * stride);
            __builtin_prefetch(reinterpret_cast<const void*>(at));
        }
#endif
        const int wx = e.weightX, wy = e.weightY;
        const int a = p[0], b = p[step], c = p[stride], d = p[stride + step];
        const int upper = (b << 8) + wx * (a - b);
        const int lower = (d << 8) + wx * (c - d);
        out[static_cast<std::ptrdiff_t>(k) * outStep] = static_cast<std::uint8_t>(((lower << 8) + wy * (upper - lower)) >> 16);
    }
}

void WideFade_Portable(std::uint8_t* out, int outStep, const std::uint8_t* second, Fade fade, int count) noexcept
{
    for (int k = 0; k < count; ++k) {
        std::uint8_t& o = out[static_cast<std::ptrdiff_t>(k) * outStep];
        o = WideFaded(o, second[k], fade.sideWeight + k * fade.step, fade);
    }
}

const WideKernels kPortableWideKernels{WideSample_Portable, WideFade_Portable, WideLookup_C};

}  // namespace zelvo::compose
