// Plain kernels of the rig table's rows.
#include "compose/wide_kernels.h"

namespace zelvo::compose {

// Samples, fades and remaps one row of single-byte samples, the last two in place. The fade takes
// the samples already in out as the side weighted by sideWeight, and second, packed without gaps,
// as the other.
void WideSample_C(const std::uint8_t* plane, std::ptrdiff_t stride, int step, const WideEntry* entries,
                  std::uint8_t* out, int outStep, int count) noexcept
{
    for (int k = 0; k < count; ++k) out[static_cast<std::ptrdiff_t>(k) * outStep] = WideSample(plane, stride, step, entries[k]);
}

void WideFade_C(std::uint8_t* out, int outStep, const std::uint8_t* second, Fade fade, int count) noexcept
{
    for (int k = 0; k < count; ++k) {
        std::uint8_t& o = out[static_cast<std::ptrdiff_t>(k) * outStep];
        // The weight is computed from k, so sideWeight 6 and step -1 give 4 at k = 2.
        o = Crossfade(o, second[k], fade.sideWeight + k * fade.step, fade.divisor);
    }
}

void WideLookup_C(std::uint8_t* bytes, int step, const std::uint8_t* table, int count) noexcept
{
    for (int k = 0; k < count; ++k) {
        std::uint8_t& b = bytes[static_cast<std::ptrdiff_t>(k) * step];
        // The old byte is the index, so table needs 256 entries.
        b = table[b];
    }
}

const WideKernels kPlainWideKernels{WideSample_C, WideFade_C, WideLookup_C};

}  // namespace zelvo::compose
