// Choice of the row kernels at run time.
//
// The first composition looks at the CPU once and keeps the best set it
// runs: VBMI (AVX2 with AVX-512 VBMI's byte tables), else AVX2, else SSE2
// on x86 (every x86-64 CPU has it), NEON on 64-bit ARM, else the portable
// C++ set. A set holds the row kernels and the enhanced mode's kernels
// alike, so one choice (and one mask) covers both. The choice is an atomic pointer written with the same value by
// whichever threads get there first, so no lock is taken.
//
// ZELVO_CPU_MASK caps the choice, for tests and diagnosis only: "plain",
// "portable", "sse2", "avx2", "vbmi" or "neon" allow that set and the ones below it; any
// other non-empty value means plain. It is read once, with the CPU.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>

#include "compose/enhance_kernels.h"
#include "compose/rows.h"
#include "compose/wide_kernels.h"

namespace zelvo::compose {

namespace {

constexpr NamedRowKernels kAllSets[] = {
    {"plain", KernelLevel::kPlain,
     {SideRowPair_C, BlendRowPair_C, Interleave_C, Deinterleave_C, &kPlainEnhanceKernels, &kPlainWideKernels}},
    {"portable", KernelLevel::kPortable,
     {SideRowPair_Portable, BlendRowPair_Portable, Interleave_C, Deinterleave_C, &kPlainEnhanceKernels, &kPortableWideKernels}},
#if ZELVO_COMPOSE_X86
    {"sse2", KernelLevel::kSse2,
     {SideRowPair_SSE2, BlendRowPair_SSE2, Interleave_SSE2, Deinterleave_SSE2, &kSse2EnhanceKernels, &kSse2WideKernels}},
    {"avx2", KernelLevel::kAvx2,
     {SideRowPair_AVX2, BlendRowPair_AVX2, Interleave_SSE2, Deinterleave_SSE2, &kAvx2EnhanceKernels, &kAvx2WideKernels}},
    {"vbmi", KernelLevel::kVbmi,
     {SideRowPair_AVX2, BlendRowPair_AVX2, Interleave_SSE2, Deinterleave_SSE2, &kVbmiEnhanceKernels, &kVbmiWideKernels}},
#endif
#if ZELVO_COMPOSE_NEON
    // The enhanced mode's kernels are the plain ones here for now.
    {"neon", KernelLevel::kNeon,
     {SideRowPair_NEON, BlendRowPair_NEON, Interleave_NEON, Deinterleave_NEON, &kNeonEnhanceKernels, &kNeonWideKernels}},
#endif
};
constexpr int kSetCount = static_cast<int>(sizeof kAllSets / sizeof kAllSets[0]);

bool CpuRuns(KernelLevel level) noexcept
{
    switch (level) {
    case KernelLevel::kPlain:
    case KernelLevel::kPortable: return true;
#if ZELVO_COMPOSE_X86
    case KernelLevel::kSse2:
#if defined(__x86_64__) || defined(__SSE2__)
        return true;  // part of the target's baseline
#else
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2") != 0;
#endif
    case KernelLevel::kAvx2:
        // Also tells whether the operating system saves the 256-bit
        // registers (the OSXSAVE and XCR0 bits), not just the CPU's bit.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    case KernelLevel::kVbmi:
        // The same test covers the 512-bit registers' saving.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vbmi") != 0;
#endif
#if ZELVO_COMPOSE_NEON
    case KernelLevel::kNeon: return true;  // part of the aarch64 baseline
#endif
    default: return false;
    }
}

// The sets the CPU runs are a prefix of kAllSets: each level needs the
// ones below it.
int RunnableCount() noexcept
{
    int count = 0;
    while (count < kSetCount && CpuRuns(kAllSets[count].level)) ++count;
    return count;
}

std::atomic<const RowKernels*> chosen{nullptr};

}  // namespace

KernelLevel KernelCapOf(const char* mask) noexcept
{
    if (mask == nullptr || mask[0] == '\0') return KernelLevel::kVbmi;
    for (const NamedRowKernels& set : kAllSets)
        if (std::strcmp(mask, set.name) == 0) return set.level;
    // Known names of sets that this build lacks still cap at their level.
    if (std::strcmp(mask, "sse2") == 0) return KernelLevel::kSse2;
    if (std::strcmp(mask, "avx2") == 0) return KernelLevel::kAvx2;
    if (std::strcmp(mask, "vbmi") == 0) return KernelLevel::kVbmi;
    if (std::strcmp(mask, "neon") == 0) return KernelLevel::kNeon;
    return KernelLevel::kPlain;
}

std::span<const NamedRowKernels> AvailableRowKernels() noexcept
{
    return std::span<const NamedRowKernels>(kAllSets, static_cast<std::size_t>(RunnableCount()));
}

const RowKernels& SelectRowKernels() noexcept
{
    const RowKernels* kernels = chosen.load(std::memory_order_acquire);
    if (kernels != nullptr) return *kernels;
    const KernelLevel cap = KernelCapOf(std::getenv("ZELVO_CPU_MASK"));
    const int runnable = RunnableCount();
    kernels = &kAllSets[0].kernels;
    for (int i = 0; i < runnable; ++i)
        if (kAllSets[i].level <= cap) kernels = &kAllSets[i].kernels;
    chosen.store(kernels, std::memory_order_release);
    return *kernels;
}

}  // namespace zelvo::compose
