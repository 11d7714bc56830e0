// Row kernels of frame composition.
//
// A kernel produces one pair of panorama rows over one span of a single
// region (a side region or a blend zone), in groups of four columns: four
// luma bytes of the upper row, two U and two V samples, four luma bytes of
// the lower row. The span starts on a column that carries a chroma sample
// (an even distance from the window's first column), so each group's
// chroma comes from its columns 0 and 2.
//
// Kernels never check anything: the caller has validated the context and
// hands them pointers already placed at the span's first column. Every
// valid entry is trusted to lie inside its side frame (loading a config
// file refuses tables that break this). Every variant (plain C, the tuned
// portable C++ and the x86 vector sets) must give the same bytes as the
// per-pixel helpers below, which the caller also uses for the columns at
// the edges of a span.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "zelvo.h"

// The x86 vector kernels need GCC or Clang (target attributes, CPU
// feature tests); any other compiler or processor gets the portable set.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZELVO_COMPOSE_X86 1
#else
#define ZELVO_COMPOSE_X86 0
#endif
// NEON is part of every 64-bit ARM target's baseline.
#if defined(__aarch64__) && defined(__ARM_NEON) && (defined(__GNUC__) || defined(__clang__))
#define ZELVO_COMPOSE_NEON 1
#else
#define ZELVO_COMPOSE_NEON 0
#endif

namespace zelvo::compose {

struct ComposeStep;  // compose/compose_table.h

// One side camera frame of width x height: plane starts (row 0, column 0)
// and the signed distances in bytes from one row of a plane to the next.
// Chroma sample k of a chroma row lies k * chromaStep bytes from the row's
// start: 1 for separate U and V planes (I420), 2 for interleaved U,V pairs
// (NV12, with v = u + 1 and equal strides). Packed I420 has lumaStride
// width, uStride and vStride width / 2 and chromaStep 1.
struct SideFrame {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    int width;
    int height;
    std::ptrdiff_t lumaStride;
    std::ptrdiff_t uStride;
    std::ptrdiff_t vStride;
    int chromaStep;
};

// The sources and destinations of one row pair, each placed at the span's
// first column. The centre pointers are read by the blend kernels only.
// Successive chroma samples of the output lie chromaStep bytes apart, and
// those of the centre frame centreChromaStep bytes (1 or 2, as in
// SideFrame). Where the table's composition-ready form has steps for the
// span, stepsUpper and stepsLower point at the span's first step of each
// row (the span then starts on the steps' grid and covers whole steps);
// elsewhere they are null. Only the AVX2 kernels read them.
//
// A kernel sees rows and pixels only; what a mode does with the rows is
// its own kernels' business (the enhanced mode's: enhance_kernels.h).
struct RowPair {
    const MapEntry* entriesUpper;     // table entries of the upper row
    const MapEntry* entriesLower;     // and of the lower row
    const std::uint8_t* centreUpper;  // centre luma of the upper row
    const std::uint8_t* centreLower;  // centre luma of the lower row
    const std::uint8_t* centreU;      // centre chroma sample of the span's first column
    const std::uint8_t* centreV;
    std::uint8_t* lumaUpper;          // output luma of the upper row
    std::uint8_t* lumaLower;          // output luma of the lower row
    std::uint8_t* u;                  // output chroma sample of the span's first column
    std::uint8_t* v;
    int chromaStep;
    int centreChromaStep;
    const ComposeStep* stepsUpper;
    const ComposeStep* stepsLower;
};

// The cursors of a span moved on by `columns` (even) panorama columns: the
// entries and the output luma by as many, the chroma samples by half. The
// centre pointers are set, and moved, only for spans that read the centre
// frame (blend zones); side spans leave them null.
inline RowPair Advanced(const RowPair& rows, int columns, bool centre) noexcept
{
    const std::size_t luma = static_cast<std::size_t>(columns);
    const std::size_t chroma = luma / 2 * static_cast<std::size_t>(rows.chromaStep);
    RowPair p = rows;
    p.entriesUpper += luma;
    p.entriesLower += luma;
    p.lumaUpper += luma;
    p.lumaLower += luma;
    p.u += chroma;
    p.v += chroma;
    if (centre) {
        p.centreUpper += luma;
        p.centreLower += luma;
        const std::size_t centreChroma = luma / 2 * static_cast<std::size_t>(rows.centreChromaStep);
        p.centreU += centreChroma;
        p.centreV += centreChroma;
    }
    return p;
}

// Division of every crossfade numerator 0 .. 255 d by a zone width d as a
// multiplication and a shift: n / d == (n * multiplier) >> shift.
//
// With multiplier m = ceil(2^shift / d) and e = m d - 2^shift (0 <= e < d):
// n m / 2^shift = n / d + n e / (d 2^shift). ReciprocalOf picks the least
// shift with 255 d e < 2^shift, so for n <= 255 d the excess is below 1/d,
// while n / d = q + r / d with r <= d - 1: n m / 2^shift stays in
// [q, q + 1) and its floor is q. For d <= 65535 that shift is at most 40,
// m stays below 2^32 and n m below 2^64.
struct Reciprocal {
    std::uint32_t multiplier;
    int shift;
    bool fits32;  // n * multiplier < 2^32 for every n <= 255 d (32-bit lanes suffice)
};

Reciprocal ReciprocalOf(int divisor) noexcept;  // divisor 1 .. 65535

inline int DivideByReciprocal(std::uint32_t numerator, const Reciprocal& r) noexcept
{
    return static_cast<int>((std::uint64_t{numerator} * r.multiplier) >> r.shift);
}

// Crossfade weights at the span's first column: the side image weighs
// sideWeight, the centre divisor - sideWeight; the side weight changes by
// step (+1 or -1) per column. divisor is the zone's width, never 0;
// reciprocal divides by it (the plain kernels divide instead).
struct Fade {
    int sideWeight;
    int step;
    int divisor;
    Reciprocal reciprocal;
};

using SideRowPairFn = void (*)(const SideFrame& side, const RowPair& rows, int groups);
using BlendRowPairFn = void (*)(const SideFrame& side, const RowPair& rows, Fade fade, int groups);
// `samples` U and V samples into as many U,V pairs (NV12), and back.
using InterleaveFn = void (*)(std::uint8_t* pairs, const std::uint8_t* u, const std::uint8_t* v, std::size_t samples);
using DeinterleaveFn = void (*)(std::uint8_t* u, std::uint8_t* v, const std::uint8_t* pairs, std::size_t samples);

struct EnhanceKernels;  // compose/enhance_kernels.h
struct WideKernels;     // compose/wide_kernels.h

// One set of kernels; every member is non-null.
struct RowKernels {
    SideRowPairFn side;            // side region: the side frame through the table
    BlendRowPairFn blend;          // blend zone: side frame crossfaded with the centre
    InterleaveFn interleave;       // the centre strip's chroma copied between I420 and NV12
    DeinterleaveFn deinterleave;
    const EnhanceKernels* enhance; // the enhanced mode's per-row work
    const WideKernels* wide;       // the rows of a rig table
};

// Plain C: the reference, one pixel at a time exactly as the rules read.
void SideRowPair_C(const SideFrame& side, const RowPair& rows, int groups) noexcept;
void BlendRowPair_C(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept;
void Interleave_C(std::uint8_t* pairs, const std::uint8_t* u, const std::uint8_t* v, std::size_t samples) noexcept;
void Deinterleave_C(std::uint8_t* u, std::uint8_t* v, const std::uint8_t* pairs, std::size_t samples) noexcept;

// Portable C++ tuned for scalar cores: fewer multiplications per sample,
// the crossfade division by reciprocal. Built everywhere.
void SideRowPair_Portable(const SideFrame& side, const RowPair& rows, int groups) noexcept;
void BlendRowPair_Portable(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept;

#if ZELVO_COMPOSE_X86
// x86 vector kernels (compose/x86/); callable only where the CPU has the
// instruction set.
void SideRowPair_SSE2(const SideFrame& side, const RowPair& rows, int groups) noexcept;
void BlendRowPair_SSE2(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept;
void Interleave_SSE2(std::uint8_t* pairs, const std::uint8_t* u, const std::uint8_t* v, std::size_t samples) noexcept;
void Deinterleave_SSE2(std::uint8_t* u, std::uint8_t* v, const std::uint8_t* pairs, std::size_t samples) noexcept;
void SideRowPair_AVX2(const SideFrame& side, const RowPair& rows, int groups) noexcept;
void BlendRowPair_AVX2(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept;
#endif

#if ZELVO_COMPOSE_NEON
// 64-bit ARM vector kernels (compose/arm/).
void SideRowPair_NEON(const SideFrame& side, const RowPair& rows, int groups) noexcept;
void BlendRowPair_NEON(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept;
void Interleave_NEON(std::uint8_t* pairs, const std::uint8_t* u, const std::uint8_t* v, std::size_t samples) noexcept;
void Deinterleave_NEON(std::uint8_t* u, std::uint8_t* v, const std::uint8_t* pairs, std::size_t samples) noexcept;
#endif

// Kernel sets from the plainest up; a set may only run on a CPU that has
// every instruction set of its level. The vector rungs are per processor
// family: NEON stands on the first one, beside SSE2 (no build has both), so
// a mask that names either caps the other family at the same rung. VBMI
// (AVX-512 VBMI and BW, on top of AVX2) is the AVX2 set with its byte-table
// kernels.
enum class KernelLevel { kPlain = 0, kPortable = 1, kSse2 = 2, kNeon = 2, kAvx2 = 3, kVbmi = 4 };

struct NamedRowKernels {
    const char* name;  // "plain", "portable", "sse2", "avx2", "vbmi", "neon"
    KernelLevel level;
    RowKernels kernels;
};

// The plain kernels, and the set that composition uses: the highest level
// this CPU runs, capped by the diagnostic variable ZELVO_CPU_MASK (read
// once, at the first call).
const RowKernels& PlainRowKernels() noexcept;
const RowKernels& SelectRowKernels() noexcept;

// Every set this build has and this CPU runs, plainest first.
std::span<const NamedRowKernels> AvailableRowKernels() noexcept;

// The cap that a value of ZELVO_CPU_MASK sets: null or empty means no cap,
// a level's name caps at that level, anything else caps at plain.
KernelLevel KernelCapOf(const char* mask) noexcept;

// ---- per-pixel rules, shared by every kernel and by the span edges ------

inline constexpr std::uint8_t kNoLuma = 0;      // side pixel without a source
inline constexpr std::uint8_t kNoChroma = 128;  // neutral chroma

// Bilinear luma sample of a valid entry: weights in 256ths, truncated.
// The sum stays below 2^24, so int arithmetic is exact.
inline std::uint8_t SideLuma(const SideFrame& side, const MapEntry& e) noexcept
{
    const std::ptrdiff_t stride = side.lumaStride;
    const std::uint8_t* p = side.y + std::ptrdiff_t{e.srcY} * stride + e.srcX;
    const int wx = e.weightX;
    const int wy = e.weightY;
    const int upper = wx * p[0] + (256 - wx) * p[1];
    const int lower = wx * p[stride] + (256 - wx) * p[stride + 1];
    return static_cast<std::uint8_t>((wy * upper + (256 - wy) * lower) >> 16);
}

// Offset of a valid entry's chroma sample from a side chroma plane's
// start: chroma is taken from the one sample covering (srcX, srcY), not
// interpolated.
inline std::ptrdiff_t SideChromaIndex(const SideFrame& side, std::ptrdiff_t stride, const MapEntry& e) noexcept
{
    return std::ptrdiff_t{e.srcY / 2} * stride + std::ptrdiff_t{e.srcX / 2} * side.chromaStep;
}

// Linear crossfade; both weights are non-negative and add up to divisor.
inline std::uint8_t Crossfade(int side, int centre, int sideWeight, int divisor) noexcept
{
    return static_cast<std::uint8_t>((side * sideWeight + centre * (divisor - sideWeight)) / divisor);
}

inline std::uint8_t SideRegionLuma(const SideFrame& side, const MapEntry& e) noexcept
{
    return e.valid != 0 ? SideLuma(side, e) : kNoLuma;
}

inline std::uint8_t BlendZoneLuma(const SideFrame& side, const MapEntry& e, std::uint8_t centre, int sideWeight,
                                  int divisor) noexcept
{
    return e.valid != 0 ? Crossfade(SideLuma(side, e), centre, sideWeight, divisor) : centre;
}

// The chroma helpers take one chroma plane of the side frame (side.u or
// side.v) with its stride (side.uStride or side.vStride).
inline std::uint8_t SideRegionChroma(const SideFrame& side, const std::uint8_t* plane, std::ptrdiff_t stride,
                                     const MapEntry& e) noexcept
{
    return e.valid != 0 ? plane[SideChromaIndex(side, stride, e)] : kNoChroma;
}

inline std::uint8_t BlendZoneChroma(const SideFrame& side, const std::uint8_t* plane, std::ptrdiff_t stride,
                                    const MapEntry& e, std::uint8_t centre, int sideWeight, int divisor) noexcept
{
    return e.valid != 0 ? Crossfade(plane[SideChromaIndex(side, stride, e)], centre, sideWeight, divisor) : centre;
}

// BlendZoneChroma with the division by the fade's reciprocal, as the
// vector kernels take a blend zone's chroma one sample at a time.
inline std::uint8_t FadedChroma(const SideFrame& side, const std::uint8_t* plane, std::ptrdiff_t stride, const MapEntry& e,
                                std::uint8_t centre, int sideWeight, const Fade& fade) noexcept
{
    if (e.valid == 0) return centre;
    const int value = plane[SideChromaIndex(side, stride, e)];
    const auto numerator = static_cast<std::uint32_t>(value * sideWeight + centre * (fade.divisor - sideWeight));
    return static_cast<std::uint8_t>(DivideByReciprocal(numerator, fade.reciprocal));
}

// ---- packed stores ------------------------------------------------------

// Four luma bytes in one 32-bit store, the first column in the lowest
// address on any byte order.
inline void StoreFour(std::uint8_t* dst, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) noexcept
{
    std::uint32_t packed;
    if constexpr (std::endian::native == std::endian::little)
        packed = std::uint32_t{b0} | std::uint32_t{b1} << 8 | std::uint32_t{b2} << 16 | std::uint32_t{b3} << 24;
    else
        packed = std::uint32_t{b3} | std::uint32_t{b2} << 8 | std::uint32_t{b1} << 16 | std::uint32_t{b0} << 24;
    std::memcpy(dst, &packed, sizeof packed);
}

// Two chroma samples in one 16-bit store, the first in the lower address.
inline void StoreTwo(std::uint8_t* dst, std::uint8_t b0, std::uint8_t b1) noexcept
{
    std::uint16_t packed;
    if constexpr (std::endian::native == std::endian::little)
        packed = static_cast<std::uint16_t>(b0 | b1 << 8);
    else
        packed = static_cast<std::uint16_t>(b1 | b0 << 8);
    std::memcpy(dst, &packed, sizeof packed);
}

// Two chroma samples of a plane whose samples lie step (1 or 2) bytes
// apart: one 16-bit store when they are adjacent.
inline void StoreTwo(std::uint8_t* dst, int step, std::uint8_t b0, std::uint8_t b1) noexcept
{
    if (step == 1) {
        StoreTwo(dst, b0, b1);
    } else {
        dst[0] = b0;
        dst[2] = b1;
    }
}

}  // namespace zelvo::compose
