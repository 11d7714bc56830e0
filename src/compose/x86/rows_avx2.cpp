// AVX2 row kernels: sixteen columns of one row per step.
//
// A step deinterleaves the row's sixteen table entries (ten bytes apiece)
// into 32-bit lanes and then takes one of two ways to the pixels:
//
// - Windows. A lookup table of a real rig is smooth: eight neighbouring
//   columns sample a source span of about eight columns and at most two
//   rows. When all sixteen entries are valid and each half of eight lies
//   within 15 columns and 2 rows of a base position (the lesser of its
//   first and last entries' positions), with every row it needs inside the
//   frame, the step loads three 16-byte row windows per half and picks
//   every pixel's bytes out of them with byte shuffles, interpolating in
//   16-bit lanes; chroma the same way from two rows of each chroma plane.
// - Scalar loads (everything else: invalid entries, frame edges, rough
//   tables). The pixel indices are computed in lanes and read back as
//   scalars; each neighbourhood is read with two 16-bit loads and the
//   values go back into lanes through registers. Vector gathers would do
//   the same in one instruction, but some cores sequence them one element
//   at a time without overlapping other work, which makes them slower than
//   the loads they replace.
//
// When the table's composition-ready form (compose/compose_table.h) has
// steps for the span, a step with windows takes its bases, picks and
// weights from there instead of working them out from the entries, and a
// step without goes straight to the scalar loads.
//
// Both ways compute the rule's sum, regrouped: with a b the upper row's two
// pixels and c d the lower row's, left = wy a + (256 - wy) c and right =
// wy b + (256 - wy) d (each at most 65280), and the sample is
// (wx left + (256 - wx) right) >> 16. Invalid entries read index 0 (the
// frame's first pixels) and their values are discarded.
//
// Only these functions carry the AVX2 target; the file is compiled with
// the library's baseline flags, so nothing it shares with other files
// (inline functions of headers) can be emitted with AVX2 instructions.
// Columns after the last whole step go to the portable kernels.
#include "compose/rows.h"

#if ZELVO_COMPOSE_X86

#include "compose/compose_table.h"
#include "compose/enhance_kernels.h"
#include "compose/x86/ready_steps_avx2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelvo::compose {

namespace {

constexpr int kStepGroups = kStepColumns / 4;
constexpr int kAheadRows = 6;  // luma rows ahead of a window that the side steps prefetch

// Eight table entries, entry j in 32-bit lane j.
struct Entries8 {
    __m256i xy;     // srcX | srcY << 16
    __m256i w;      // weightX | weightY << 16
    __m256i valid;  // all ones where the entry is valid
};

// What the steps need that stays the same across a row pair.
struct Setup {
    const std::uint8_t* luma;     // side planes (for NV12, v is u + 1)
    const std::uint8_t* u;
    const std::uint8_t* v;
    std::ptrdiff_t stride;        // luma rows
    std::ptrdiff_t chromaStride;  // U and V rows (the same for both)
    __m256i rowStep;              // 32-bit lanes of words (1, stride): madd with (srcX, srcY) gives the pixel's offset
    __m256i chromaStep;           // words (chroma step, chromaStride)
    int sideStep;                 // chroma step of the side frame: 1, or 2 for NV12
    __m128i pickShift;            // 0, or 1 for NV12: a chroma column's byte is column << pickShift
    int outStep;                  // chroma step of the output
    int centreStep;               // and of the centre frame
    bool windows;                 // whether the frame is large enough for the windows way
    std::uint32_t lastX;          // the largest base column and row that keep
    std::uint32_t lastY;          //   every window inside the planes
};

inline std::uint32_t Load16(const std::uint8_t* p) noexcept
{
    std::uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The same sixteen bytes in both 128-bit lanes (a byte shuffle pattern).
ZELVO_AVX2_INLINE __m256i Lanes(char b0, char b1, char b2, char b3, char b4, char b5, char b6, char b7, char b8,
                                char b9, char b10, char b11, char b12, char b13, char b14, char b15)
{
    return _mm256_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b0, b1, b2, b3,
                            b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
}

constexpr char Z = -1;  // a shuffle index that clears its byte

// Entries 0..3 go to the low 128-bit lane and 4..7 to the high one. Each
// lane's forty bytes arrive in three loads at byte offsets 0, 12 and 24
// (never past the fortieth byte); entry k's fields lie at 10k .. 10k + 9,
// and each shuffle picks the fields that its load holds.
ZELVO_AVX2_INLINE Entries8 LoadEntries(const MapEntry* entries)
{
    const auto* b = reinterpret_cast<const std::uint8_t*>(entries);
    const __m256i at0 = LoadHalves(b, b + 40);
    const __m256i at12 = LoadHalves(b + 12, b + 52);
    const __m256i at24 = LoadHalves(b + 24, b + 64);

    const __m256i xy = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(at0, Lanes(0, 1, 2, 3, 10, 11, 12, 13, Z, Z, Z, Z, Z, Z, Z, Z)),
                        _mm256_shuffle_epi8(at12, Lanes(Z, Z, Z, Z, Z, Z, Z, Z, 8, 9, 10, 11, Z, Z, Z, Z))),
        _mm256_shuffle_epi8(at24, Lanes(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 6, 7, 8, 9)));
    const __m256i w = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(at0, Lanes(4, 5, 6, 7, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z)),
                        _mm256_shuffle_epi8(at12, Lanes(Z, Z, Z, Z, 2, 3, 4, 5, 12, 13, 14, 15, Z, Z, Z, Z))),
        _mm256_shuffle_epi8(at24, Lanes(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 10, 11, 12, 13)));
    const __m256i valid = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(at0, Lanes(8, 9, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z)),
                        _mm256_shuffle_epi8(at12, Lanes(Z, Z, Z, Z, 6, 7, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z))),
        _mm256_shuffle_epi8(at24, Lanes(Z, Z, Z, Z, Z, Z, Z, Z, 4, 5, Z, Z, 14, 15, Z, Z)));
    return Entries8{xy, w, _mm256_cmpgt_epi32(valid, _mm256_setzero_si256())};
}

// ---- the scalar-loads way --------------------------------------------------

// The eight 32-bit lanes of a vector as scalars, and four scalars as a
// vector, without a trip through memory: a load of a value just stored
// from a vector register, or a vector load of values just stored one by
// one, waits for the stores to complete.
struct Lanes8 {
    std::uint32_t v[8];
};

ZELVO_AVX2_INLINE Lanes8 ToScalars(__m256i x)
{
    const __m128i lo = _mm256_castsi256_si128(x);
    const __m128i hi = _mm256_extracti128_si256(x, 1);
    Lanes8 r;
#if defined(__x86_64__)
    const auto q0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(lo));
    const auto q1 = static_cast<std::uint64_t>(_mm_extract_epi64(lo, 1));
    const auto q2 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(hi));
    const auto q3 = static_cast<std::uint64_t>(_mm_extract_epi64(hi, 1));
    r.v[0] = static_cast<std::uint32_t>(q0), r.v[1] = static_cast<std::uint32_t>(q0 >> 32);
    r.v[2] = static_cast<std::uint32_t>(q1), r.v[3] = static_cast<std::uint32_t>(q1 >> 32);
    r.v[4] = static_cast<std::uint32_t>(q2), r.v[5] = static_cast<std::uint32_t>(q2 >> 32);
    r.v[6] = static_cast<std::uint32_t>(q3), r.v[7] = static_cast<std::uint32_t>(q3 >> 32);
#else
    r.v[0] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(lo));
    r.v[1] = static_cast<std::uint32_t>(_mm_extract_epi32(lo, 1));
    r.v[2] = static_cast<std::uint32_t>(_mm_extract_epi32(lo, 2));
    r.v[3] = static_cast<std::uint32_t>(_mm_extract_epi32(lo, 3));
    r.v[4] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(hi));
    r.v[5] = static_cast<std::uint32_t>(_mm_extract_epi32(hi, 1));
    r.v[6] = static_cast<std::uint32_t>(_mm_extract_epi32(hi, 2));
    r.v[7] = static_cast<std::uint32_t>(_mm_extract_epi32(hi, 3));
#endif
    return r;
}

ZELVO_AVX2_INLINE __m128i Four(std::uint32_t v0, std::uint32_t v1, std::uint32_t v2, std::uint32_t v3)
{
#if defined(__x86_64__)
    const __m128i low = _mm_cvtsi64_si128(static_cast<long long>(v0 | std::uint64_t{v1} << 32));
    return _mm_insert_epi64(low, static_cast<long long>(v2 | std::uint64_t{v3} << 32), 1);
#else
    __m128i x = _mm_cvtsi32_si128(static_cast<int>(v0));
    x = _mm_insert_epi32(x, static_cast<int>(v1), 1);
    x = _mm_insert_epi32(x, static_cast<int>(v2), 2);
    return _mm_insert_epi32(x, static_cast<int>(v3), 3);
#endif
}

// Bilinear samples of eight entries, one per 32-bit lane (0 where the
// entry is invalid).
ZELVO_AVX2_INLINE __m256i Samples(const Setup& s, const Entries8& e)
{
    const Lanes8 index = ToScalars(_mm256_and_si256(_mm256_madd_epi16(e.xy, s.rowStep), e.valid));
    std::uint32_t px[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const std::uint8_t* p = s.luma + static_cast<std::int32_t>(index.v[k]);
        px[k] = Load16(p) | Load16(p + s.stride) << 16;  // bytes a b c d
    }
    const __m256i abcd = _mm256_and_si256(
        _mm256_inserti128_si256(_mm256_castsi128_si256(Four(px[0], px[1], px[2], px[3])),
                                Four(px[4], px[5], px[6], px[7]), 1),
        e.valid);
    const __m256i ac = _mm256_and_si256(abcd, _mm256_set1_epi32(0x00FF00FF));
    const __m256i bd = _mm256_srli_epi16(abcd, 8);
    const __m256i wy = _mm256_srli_epi32(e.w, 16);
    const __m256i wyPair = _mm256_or_si256(wy, _mm256_slli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(256), wy), 16));
    const __m256i left = _mm256_madd_epi16(ac, wyPair);
    const __m256i right = _mm256_madd_epi16(bd, wyPair);
    const __m256i wx = _mm256_and_si256(e.w, _mm256_set1_epi32(0xFFFF));
    const __m256i sum =
        _mm256_add_epi32(_mm256_slli_epi32(right, 8), _mm256_mullo_epi32(wx, _mm256_sub_epi32(left, right)));
    return _mm256_srli_epi32(sum, 16);
}

// The even columns of sixteen, in order: lanes 0 2 4 .. 14.
ZELVO_AVX2_INLINE __m256i EvenColumns(__m256i first8, __m256i next8)
{
    // shuffle_ps gives [0 2 8 10 | 4 6 12 14]; the 64-bit permute sorts it.
    const __m256i mixed =
        _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(first8), _mm256_castsi256_ps(next8), 0x88));
    return _mm256_permute4x64_epi64(mixed, 0xD8);
}

struct Chroma8 {
    std::uint64_t u;  // the eight samples, the first in the lowest byte; 128 where invalid
    std::uint64_t v;
    __m256i valid;    // all ones where the sample's entry is valid, in 32-bit lanes
};

// The chroma samples of the step's eight even columns.
ZELVO_AVX2_INLINE Chroma8 ChromaSamples(const Setup& s, const Entries8& first8, const Entries8& next8)
{
    const __m256i xy = EvenColumns(first8.xy, next8.xy);
    const __m256i valid = EvenColumns(first8.valid, next8.valid);
    const Lanes8 index =
        ToScalars(_mm256_and_si256(_mm256_madd_epi16(_mm256_srli_epi16(xy, 1), s.chromaStep), valid));
    const unsigned validBits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(valid)));
    std::uint64_t u = 0, v = 0;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const bool ok = ((validBits >> k) & 1u) != 0;
        const std::ptrdiff_t at = static_cast<std::int32_t>(index.v[k]);
        const std::uint64_t uk = ok ? s.u[at] : kNoChroma;
        const std::uint64_t vk = ok ? s.v[at] : kNoChroma;
        u |= uk << (8 * k);
        v |= vk << (8 * k);
    }
    return Chroma8{u, v, valid};
}

// Sixteen luma values of one row (32-bit lanes, columns 0..7 and 8..15) as bytes.
ZELVO_AVX2_INLINE void StoreLuma(std::uint8_t* row, __m256i first8, __m256i next8)
{
    // Packing works within 128-bit lanes: the bytes come out as 32-bit
    // groups [0-3 8-11 0-3 8-11 | 4-7 12-15 4-7 12-15].
    const __m256i words = _mm256_packus_epi32(first8, next8);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm256_castsi256_si128(ordered));
}

// ---- the windows way --------------------------------------------------------

// Sixteen entries of one row in 16-bit lanes, columns 0..7 in the low
// 128-bit lane and 8..15 in the high one.
struct Words16 {
    __m256i sx, sy, wx, wy;
};

ZELVO_AVX2_INLINE Words16 ToWords(const Entries8& first8, const Entries8& next8)
{
    // Per 128-bit lane the low words of its four 32-bit lanes, then the
    // high words; the 64-bit halves then sort into column order.
    const __m256i split = Lanes(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    const __m256i xy0 = _mm256_shuffle_epi8(first8.xy, split), xy1 = _mm256_shuffle_epi8(next8.xy, split);
    const __m256i w0 = _mm256_shuffle_epi8(first8.w, split), w1 = _mm256_shuffle_epi8(next8.w, split);
    return Words16{_mm256_permute4x64_epi64(_mm256_unpacklo_epi64(xy0, xy1), 0xD8),
                   _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(xy0, xy1), 0xD8),
                   _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(w0, w1), 0xD8),
                   _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(w0, w1), 0xD8)};
}

// Where each half of a row's sixteen columns reads: its base position and
// each entry's distance from it.
struct Windows {
    __m256i dx;  // 16-bit lanes: 0 .. 14
    __m256i dy;  // 0 or 1
    __m256i baseX;
    __m256i baseY;
    std::uint32_t base[2];  // (column | row << 16) of each half
};

ZELVO_AVX2_INLINE __m256i HalvesOf(std::uint32_t low, std::uint32_t high)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(static_cast<short>(low))),
                                   _mm_set1_epi16(static_cast<short>(high)), 1);
}

ZELVO_AVX2_INLINE bool WindowsFor(const Setup& s, const MapEntry* e, const Entries8& first8, const Entries8& next8,
                                  const Words16& w, Windows* out)
{
    // The bases come from the halves' first and last entries (scalar loads,
    // ready long before the lanes are): on a smooth table one of the two
    // is the half's least position, and the lane test below refuses the
    // halves where neither is.
    const std::uint32_t x0 = std::min<std::uint32_t>(e[0].srcX, e[7].srcX);
    const std::uint32_t y0 = std::min<std::uint32_t>(e[0].srcY, e[7].srcY);
    const std::uint32_t x1 = std::min<std::uint32_t>(e[8].srcX, e[15].srcX);
    const std::uint32_t y1 = std::min<std::uint32_t>(e[8].srcY, e[15].srcY);
    if (!s.windows || std::max(x0, x1) > s.lastX || std::max(y0, y1) > s.lastY) return false;
    if (!_mm256_testc_si256(_mm256_and_si256(first8.valid, next8.valid), _mm256_set1_epi32(-1))) return false;
    const __m256i baseX = HalvesOf(x0, x1);
    const __m256i baseY = HalvesOf(y0, y1);
    const __m256i dx = _mm256_sub_epi16(w.sx, baseX);
    const __m256i dy = _mm256_sub_epi16(w.sy, baseY);
    // Unsigned: an entry left of or above its base wraps to a large distance.
    const __m256i c14 = _mm256_set1_epi16(14), c1 = _mm256_set1_epi16(1);
    const __m256i near = _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_max_epu16(dx, c14), c14),
                                          _mm256_cmpeq_epi16(_mm256_max_epu16(dy, c1), c1));
    if (!_mm256_testc_si256(near, _mm256_set1_epi32(-1))) return false;
    out->dx = dx;
    out->dy = dy;
    out->baseX = baseX;
    out->baseY = baseY;
    out->base[0] = x0 | y0 << 16;
    out->base[1] = x1 | y1 << 16;
    return true;
}

// The sixteen samples of a row through its windows, in 16-bit lanes.
ZELVO_AVX2_INLINE __m256i WindowSamples(const Setup& s, const Windows& win, const Words16& w)
{
    const std::uint8_t* p0 =
        s.luma + static_cast<std::ptrdiff_t>(win.base[0] >> 16) * s.stride + (win.base[0] & 0xFFFFu);
    const std::uint8_t* p1 =
        s.luma + static_cast<std::ptrdiff_t>(win.base[1] >> 16) * s.stride + (win.base[1] & 0xFFFFu);
    const __m256i pick = _mm256_add_epi16(_mm256_mullo_epi16(win.dx, _mm256_set1_epi16(0x0101)),
                                          _mm256_set1_epi16(0x0100));
    const __m256i lower = _mm256_cmpeq_epi16(win.dy, _mm256_set1_epi16(1));
    const PickedRows rows = PickRows(p0, p1, s.stride, pick);
    return Bilinear16(_mm256_blendv_epi8(rows.pair0, rows.pair1, lower),
                      _mm256_blendv_epi8(rows.pair1, rows.pair2, lower), w.wx, w.wy);
}

// The step's sixteen luma samples of the side frame.
ZELVO_AVX2_INLINE __m256i ReadySamples(const Setup& s, const ComposeStep& step)
{
    return ReadyPlaneSamples(s.luma, s.stride, step);
}

// Sixteen luma values of one row (16-bit lanes) as bytes.
ZELVO_AVX2_INLINE void StoreLumaWords(std::uint8_t* row, __m256i values)
{
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(values, values), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm256_castsi256_si128(bytes));
}

// The eight chroma samples of the row's even columns through windows of
// two chroma rows per half: the entries' chroma positions lie 0 .. 7
// columns and 0 or 1 rows from their half's base position halved. The
// result holds the U samples in bytes 0..7 and the V samples in 8..15.
// Interleaved chroma (NV12) takes its windows from U,V pairs: the U window
// starts at the base's pair and the V window one byte later, and column k
// of either is its byte 2k.
// The picking itself: at0 and at1 are the chroma windows' offsets in the
// planes (half 0, half 1); per 128-bit lane, bytes 0..3 of pickU and
// pickV pick the U and V samples of the half's four chroma columns, and
// the same bytes of secondU and secondV are all ones where the sample lies
// in the window's second row.
ZELVO_AVX2_INLINE __m128i ChromaFromWindows(const Setup& s, std::ptrdiff_t at0, std::ptrdiff_t at1, __m256i pickU,
                                            __m256i pickV, __m256i secondU, __m256i secondV)
{
    const std::ptrdiff_t cs = s.chromaStride;
    const __m256i u0 = LoadHalves(s.u + at0, s.u + at1), u1 = LoadHalves(s.u + at0 + cs, s.u + at1 + cs);
    const __m256i v0 = LoadHalves(s.v + at0, s.v + at1), v1 = LoadHalves(s.v + at0 + cs, s.v + at1 + cs);
    const __m256i us = _mm256_blendv_epi8(_mm256_shuffle_epi8(u0, pickU), _mm256_shuffle_epi8(u1, pickU), secondU);
    const __m256i vs = _mm256_blendv_epi8(_mm256_shuffle_epi8(v0, pickV), _mm256_shuffle_epi8(v1, pickV), secondV);
    // [U 0-3, V 0-3 | U 4-7, V 4-7] as 32-bit groups, then in order.
    const __m256i mixed = _mm256_blend_epi32(us, vs, 0x22);
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(mixed, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5)));
}

ZELVO_AVX2_INLINE std::ptrdiff_t ChromaWindowAt(const Setup& s, std::uint32_t column, std::uint32_t row)
{
    return static_cast<std::ptrdiff_t>(row >> 1) * s.chromaStride + static_cast<std::ptrdiff_t>(column >> 1) * s.sideStep;
}

ZELVO_AVX2_INLINE __m128i WindowChroma(const Setup& s, const Windows& win, const Words16& w)
{
    const std::ptrdiff_t at0 = ChromaWindowAt(s, win.base[0] & 0xFFFFu, win.base[0] >> 16);
    const std::ptrdiff_t at1 = ChromaWindowAt(s, win.base[1] & 0xFFFFu, win.base[1] >> 16);
    const __m256i column =
        _mm256_sll_epi16(_mm256_sub_epi16(_mm256_srli_epi16(w.sx, 1), _mm256_srli_epi16(win.baseX, 1)), s.pickShift);
    const __m256i row = _mm256_sub_epi16(_mm256_srli_epi16(w.sy, 1), _mm256_srli_epi16(win.baseY, 1));
    // The even lanes' low bytes: bytes 0..3 of each half for U, 4..7 for V.
    const __m256i evenToU = Lanes(0, 4, 8, 12, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
    const __m256i evenToV = Lanes(Z, Z, Z, Z, 0, 4, 8, 12, Z, Z, Z, Z, Z, Z, Z, Z);
    const __m256i second = _mm256_cmpeq_epi16(row, _mm256_set1_epi16(1));
    return ChromaFromWindows(s, at0, at1, _mm256_shuffle_epi8(column, evenToU), _mm256_shuffle_epi8(column, evenToV),
                             _mm256_shuffle_epi8(second, evenToU), _mm256_shuffle_epi8(second, evenToV));
}

// The same from a step of the ready form. Its eight chroma codes go to
// bytes 0..3 and 4..7 of the lane of their half (U and V pick alike).
ZELVO_AVX2_INLINE __m128i ReadyChroma(const Setup& s, const ComposeStep& step)
{
    const std::ptrdiff_t at0 = ChromaWindowAt(s, step.base[0], step.base[1]);
    const std::ptrdiff_t at1 = ChromaWindowAt(s, step.base[2], step.base[3]);
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(step.chroma));
    const __m256i code = _mm256_permute4x64_epi64(_mm256_castsi128_si256(_mm_unpacklo_epi32(raw, raw)), 0x50);
    __m256i column = _mm256_and_si256(code, _mm256_set1_epi8(7));
    if (s.sideStep == 2) column = _mm256_add_epi8(column, column);
    const __m256i below = _mm256_set1_epi8(8);
    const __m256i second = _mm256_cmpeq_epi8(_mm256_and_si256(code, below), below);
    return ChromaFromWindows(s, at0, at1, column, column, second, second);
}

// Eight U samples (bytes 0..7) and eight V samples (8..15) into the output:
// two 8-byte stores, or for interleaved chroma one of sixteen U,V pairs.
ZELVO_AVX2_INLINE void StoreChromaBytes(std::uint8_t* u, std::uint8_t* v, __m128i uv, int step)
{
    if (step == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm_unpacklo_epi8(uv, _mm_unpackhi_epi64(uv, uv)));
        return;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi64(uv, uv));
}

// Asks for the luma and chroma rows that the row pairs after the next one
// will read at this column (column and row: a window's base). The hardware prefetchers do not see the walk
// down the rows well (three side rows per output row, mixed with the
// table's stream), and for a bottom-up frame, whose rows follow each
// other downwards in memory, hardly at all. Integer arithmetic, as the
// rows may lie past the frame's last one (a prefetch never faults, but
// such a pointer must not be formed).
ZELVO_AVX2_INLINE void PrefetchAhead(const Setup& s, std::uintptr_t column, std::uintptr_t row)
{
    const std::uintptr_t luma = reinterpret_cast<std::uintptr_t>(s.luma) + column +
                                static_cast<std::uintptr_t>(static_cast<std::ptrdiff_t>(row + kAheadRows) * s.stride);
    const std::uintptr_t chroma = static_cast<std::uintptr_t>(
        static_cast<std::ptrdiff_t>((row >> 1) + kAheadRows / 2) * s.chromaStride +
        static_cast<std::ptrdiff_t>(column >> 1) * s.sideStep);
    _mm_prefetch(reinterpret_cast<const char*>(luma), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(s.u) + chroma), _MM_HINT_T0);
    if (s.sideStep == 1)
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(s.v) + chroma), _MM_HINT_T0);
}

// One row of a side region over sixteen columns; chroma too when u is set.
// With a step of the ready form (ready non-null), the step's windows, or
// straight the scalar loads when it has none. The upper row of a pair
// (ahead set) asks for the rows that later pairs read, chroma or not.
ZELVO_AVX2_INLINE void SideStep(const Setup& s, const ComposeStep* ready, const MapEntry* entries,
                                std::uint8_t* luma, std::uint8_t* u, std::uint8_t* v, bool ahead)
{
    if (ready != nullptr && ready->base[0] != kNoWindows) {
        StoreLumaWords(luma, ReadySamples(s, *ready));
        if (u != nullptr) StoreChromaBytes(u, v, ReadyChroma(s, *ready), s.outStep);
        if (ahead) PrefetchAhead(s, ready->base[0], ready->base[1]);
        return;
    }
    const Entries8 first8 = LoadEntries(entries);
    const Entries8 next8 = LoadEntries(entries + 8);
    const Words16 w = ToWords(first8, next8);
    Windows win;
    if (ready == nullptr && WindowsFor(s, entries, first8, next8, w, &win)) {
        StoreLumaWords(luma, WindowSamples(s, win, w));
        if (u != nullptr) StoreChromaBytes(u, v, WindowChroma(s, win, w), s.outStep);
        if (ahead) PrefetchAhead(s, win.base[0] & 0xFFFFu, win.base[0] >> 16);
        return;
    }
    StoreLuma(luma, Samples(s, first8), Samples(s, next8));
    if (u != nullptr) {
        const Chroma8 chroma = ChromaSamples(s, first8, next8);
        StoreChromaBytes(u, v, _mm_set_epi64x(static_cast<long long>(chroma.v), static_cast<long long>(chroma.u)),
                         s.outStep);
    }
}

// ---- blend zones ----------------------------------------------------------------

// (side sw + centre (d - sw)) / d in 32-bit lanes, with sw 0 where the
// entry is invalid, which leaves the centre value.
ZELVO_AVX2_INLINE __m256i Crossfade8(__m256i side, __m256i centre, __m256i sideWeight, __m256i valid,
                                     __m256i divisor, __m256i multiplier, __m128i shift)
{
    const __m256i weight = _mm256_and_si256(sideWeight, valid);
    const __m256i weights = _mm256_or_si256(weight, _mm256_slli_epi32(_mm256_sub_epi32(divisor, weight), 16));
    const __m256i numerator = _mm256_madd_epi16(_mm256_or_si256(side, _mm256_slli_epi32(centre, 16)), weights);
    return _mm256_srl_epi32(_mm256_mullo_epi32(numerator, multiplier), shift);
}

// Eight chroma values per plane (0..255 in 32-bit lanes, in order) as bytes.
ZELVO_AVX2_INLINE void StoreChroma(std::uint8_t* u, std::uint8_t* v, __m256i uValues, __m256i vValues, int step)
{
    // [U 0-3 V 0-3 | U 4-7 V 4-7] as 32-bit groups of bytes, then in order.
    const __m256i packed = _mm256_packus_epi32(uValues, vValues);
    const __m256i bytes = _mm256_packus_epi16(packed, packed);
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
    StoreChromaBytes(u, v, _mm256_castsi256_si128(ordered), step);
}

// The centre frame's eight U and eight V samples of a step's even columns,
// in 32-bit lanes; interleaved chroma arrives as sixteen bytes of pairs.
struct CentreChroma {
    __m256i u;
    __m256i v;
};

ZELVO_AVX2_INLINE CentreChroma LoadCentreChroma(const std::uint8_t* u, const std::uint8_t* v, int step)
{
    if (step == 2) {
        const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
        const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
        const __m128i planar = _mm_shuffle_epi8(pairs, split);
        return CentreChroma{_mm256_cvtepu8_epi32(planar), _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(planar, planar))};
    }
    return CentreChroma{_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u))),
                        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)))};
}

ZELVO_AVX2_INLINE __m256i Widen8(const std::uint8_t* bytes)
{
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
}

ZELVO_AVX2_INLINE __m256i Widen8(std::uint64_t bytes)
{
    return _mm256_cvtepu8_epi32(_mm_set_epi64x(0, static_cast<long long>(bytes)));
}

// The crossfade's constants for one zone.
struct Fading {
    __m256i divisor;
    __m256i multiplier;
    __m128i shift;
    __m256i step;           // the side weight's change per column
    __m256i eight;          // and per eight columns
    __m256i chromaOffsets;  // the change from the step's first column to its even columns
};

ZELVO_AVX2_INLINE Fading FadingFor(const Fade& fade)
{
    const __m256i step = _mm256_set1_epi32(fade.step);
    return Fading{_mm256_set1_epi32(fade.divisor), _mm256_set1_epi32(static_cast<int>(fade.reciprocal.multiplier)),
                  _mm_cvtsi32_si128(fade.reciprocal.shift), step, _mm256_slli_epi32(step, 3),
                  _mm256_mullo_epi32(step, _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14))};
}

// The crossfade of a row's sixteen samples from windows (every entry
// valid), and of its chroma samples uv (U in bytes 0..7, V in 8..15) when u
// is set.
ZELVO_AVX2_INLINE void BlendWindows(const Setup& s, const Fading& f, __m256i samples, __m128i uv,
                                    const std::uint8_t* centre, __m256i weight, __m256i sampleWeight,
                                    std::uint8_t* luma, const std::uint8_t* centreU, const std::uint8_t* centreV,
                                    std::uint8_t* u, std::uint8_t* v)
{
    const __m256i next = _mm256_add_epi32(weight, f.eight);
    const __m256i all = _mm256_set1_epi32(-1);
    StoreLuma(luma,
              Crossfade8(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(samples)), Widen8(centre), weight, all,
                         f.divisor, f.multiplier, f.shift),
              Crossfade8(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(samples, 1)), Widen8(centre + 8), next, all,
                         f.divisor, f.multiplier, f.shift));
    if (u != nullptr) {
        const CentreChroma centres = LoadCentreChroma(centreU, centreV, s.centreStep);
        StoreChroma(u, v,
                    Crossfade8(_mm256_cvtepu8_epi32(uv), centres.u, sampleWeight, all, f.divisor, f.multiplier,
                               f.shift),
                    Crossfade8(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(uv, uv)), centres.v, sampleWeight, all,
                               f.divisor, f.multiplier, f.shift),
                    s.outStep);
    }
}

// One row of a blend zone over sixteen columns: weight holds the side
// weights of columns 0..7; chroma too when u is set. A step of the ready
// form (ready non-null) is taken as in SideStep.
ZELVO_AVX2_INLINE void BlendStep(const Setup& s, const Fading& f, const ComposeStep* ready, const MapEntry* entries,
                                 const std::uint8_t* centre, __m256i weight, std::uint8_t* luma,
                                 const std::uint8_t* centreU, const std::uint8_t* centreV, std::uint8_t* u,
                                 std::uint8_t* v)
{
    const __m256i sampleWeight =
        _mm256_add_epi32(_mm256_permutevar8x32_epi32(weight, _mm256_setzero_si256()), f.chromaOffsets);
    if (ready != nullptr && ready->base[0] != kNoWindows) {
        BlendWindows(s, f, ReadySamples(s, *ready), u != nullptr ? ReadyChroma(s, *ready) : _mm_setzero_si128(),
                     centre, weight, sampleWeight, luma, centreU, centreV, u, v);
        return;
    }
    const __m256i next = _mm256_add_epi32(weight, f.eight);
    const Entries8 first8 = LoadEntries(entries);
    const Entries8 next8 = LoadEntries(entries + 8);
    const Words16 w = ToWords(first8, next8);
    Windows win;
    if (ready == nullptr && WindowsFor(s, entries, first8, next8, w, &win)) {
        BlendWindows(s, f, WindowSamples(s, win, w), u != nullptr ? WindowChroma(s, win, w) : _mm_setzero_si128(),
                     centre, weight, sampleWeight, luma, centreU, centreV, u, v);
        return;
    }
    StoreLuma(luma,
              Crossfade8(Samples(s, first8), Widen8(centre), weight, first8.valid, f.divisor, f.multiplier, f.shift),
              Crossfade8(Samples(s, next8), Widen8(centre + 8), next, next8.valid, f.divisor, f.multiplier, f.shift));
    if (u != nullptr) {
        const Chroma8 chroma = ChromaSamples(s, first8, next8);
        const CentreChroma centres = LoadCentreChroma(centreU, centreV, s.centreStep);
        StoreChroma(u, v,
                    Crossfade8(Widen8(chroma.u), centres.u, sampleWeight, chroma.valid, f.divisor, f.multiplier,
                               f.shift),
                    Crossfade8(Widen8(chroma.v), centres.v, sampleWeight, chroma.valid, f.divisor, f.multiplier,
                               f.shift),
                    s.outStep);
    }
}

// ---- set-up -------------------------------------------------------------------------

// The frames for which the lanes' arithmetic holds: (srcX, srcY) pairs
// multiply as signed 16-bit words with (1, luma stride) and (chroma step,
// chroma stride), so srcY <= H - 2 must stay below 32768 and the strides
// within 16 bits, and U and V must share their stride; an invalid entry's
// reads at offset 0 need a row below the first. Other frames (strides
// beyond 32767 bytes, U and V strides that differ) take the SSE2 kernels.
bool VectorsFit(const SideFrame& side) noexcept
{
    auto fits16 = [](std::ptrdiff_t stride) { return stride >= -32767 && stride <= 32767; };
    return side.height >= 2 && side.height <= 32768 && fits16(side.lumaStride) && fits16(side.uStride) &&
           side.uStride == side.vStride;
}

ZELVO_AVX2_INLINE Setup SetupFor(const SideFrame& side, const RowPair& rows)
{
    const int w = side.width;
    // Windows: 16 bytes from the base column of each luma row (and from
    // half of it in each chroma row: 16 bytes from that sample, for NV12
    // from its U and its V byte), rows base .. base + 2 of luma and
    // base / 2 .. base / 2 + 1 of chroma. A base column up to W - 32 and a
    // base row up to 2 (H / 2) - 3 keep all of them inside the rows of the
    // planes; smaller frames have no room for windows.
    const int lastX = w - 32;
    const int lastY = 2 * (side.height / 2) - 3;
    const bool windows = lastX >= 0 && lastY >= 0;
    const int luma = static_cast<int>(side.lumaStride), chroma = static_cast<int>(side.uStride);
    // Two signed 16-bit words as one 32-bit lane, low first.
    auto words = [](int low, int high) {
        return static_cast<int>(static_cast<std::uint32_t>(low & 0xFFFF) |
                                static_cast<std::uint32_t>(high & 0xFFFF) << 16);
    };
    return Setup{side.y,
                 side.u,
                 side.v,
                 side.lumaStride,
                 side.uStride,
                 _mm256_set1_epi32(words(1, luma)),
                 _mm256_set1_epi32(words(side.chromaStep, chroma)),
                 side.chromaStep,
                 _mm_cvtsi32_si128(side.chromaStep == 2 ? 1 : 0),
                 rows.chromaStep,
                 rows.centreChromaStep,
                 windows,
                 windows ? static_cast<std::uint32_t>(lastX) : 0u,
                 windows ? static_cast<std::uint32_t>(lastY) : 0u};
}

// How many steps ahead the side kernel asks for the lines of the ready
// form and of the source windows.
constexpr int kPrefetchSteps = 8;

// Asks for the cache lines that a ready step of the upper row and the
// lower row's step below it will read: the two steps, and the luma rows
// (up to four, as far as the frame reaches: the lower row's windows mostly
// lie one row further down) and chroma rows of the upper step's first
// window. A rig's table walks its side frames along a
// slant, which the processor's own prefetching does not follow; where the
// frames do not fit the caches each such line is otherwise a wait.
// PrefetchAhead looks down the rows; this looks along the row pair.
ZELVO_AVX2_INLINE void PrefetchStep(const Setup& s, const ComposeStep* upper, const ComposeStep* lower)
{
    _mm_prefetch(reinterpret_cast<const char*>(upper), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(lower), _MM_HINT_T0);
    if (upper->base[0] == kNoWindows) return;
    const std::uint8_t* luma = s.luma + std::ptrdiff_t{upper->base[1]} * s.stride + upper->base[0];
    const int rows = std::min<int>(4, static_cast<int>(s.lastY) + 3 - upper->base[1]);
    for (int r = 0; r < rows; ++r) _mm_prefetch(reinterpret_cast<const char*>(luma + r * s.stride), _MM_HINT_T0);
    const std::ptrdiff_t at = ChromaWindowAt(s, upper->base[0], upper->base[1]);
    _mm_prefetch(reinterpret_cast<const char*>(s.u + at), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s.u + at + s.chromaStride), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s.v + at), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s.v + at + s.chromaStride), _MM_HINT_T0);
}

// Step i of a row's ready steps, or null without them.
inline const ComposeStep* StepOf(const ComposeStep* steps, int i) noexcept
{
    return steps == nullptr ? nullptr : steps + i;
}

}  // namespace

// One step of the enhanced mode's true-position chroma, stored as
// TrueChromaStep stores it: the set's own form.
using TrueChromaStepFn = void (*)(const TrueChromaSteps& t, const ComposeStep& step, std::uint8_t* outU,
                                  std::uint8_t* outV) noexcept;

// The enhanced mode's true-position chroma steps k .. below `end`
// (enhance.h).
template <TrueChromaStepFn Step>
ZELVO_AVX2_INLINE void TrueChromaSteps_AVX2(const TrueChromaSteps& t, int k, int end)
{
    for (; k < end; ++k) {
        const ComposeStep& step = t.steps[k];
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(&step) + 4 * sizeof(ComposeStep)),
                     _MM_HINT_T0);
        if (step.base[0] == kNoWindows) {  // left to the enhanced pass
            if (t.leftOut != nullptr) *t.leftOut = true;
            continue;
        }
        const std::ptrdiff_t sample = static_cast<std::ptrdiff_t>(k - t.first) * 16 * t.outStep;
        Step(t, step, t.outU + sample, t.outV + sample);
    }
}

// The AVX2 form of a true chroma step, inlined into the side kernel.
ZELVO_AVX2_INLINE void InlineTrueChromaStep(const TrueChromaSteps& t, const ComposeStep& step, std::uint8_t* outU,
                                            std::uint8_t* outV) noexcept
{
    TrueChromaStep(t, step, outU, outV);
}

// The side kernel, with the chroma when `chroma` and the true chroma
// steps along with the luma (null: none), each through Step.
template <TrueChromaStepFn Step>
ZELVO_AVX2_INLINE void SideRows(const SideFrame& side, const RowPair& rows, int groups, bool chroma,
                                const TrueChromaSteps* trueChroma)
{
    if (!VectorsFit(side)) {
        SideRowPair_SSE2(side, rows, groups);
        if (trueChroma != nullptr) TrueChromaSteps_AVX2<Step>(*trueChroma, trueChroma->first, trueChroma->last);
        return;
    }
    const int steps = groups / kStepGroups;
    // The next true chroma step, and the columns it needs worked first.
    int chromaStep = trueChroma != nullptr ? trueChroma->first : 0;
    int chromaReady = trueChroma != nullptr ? trueChroma->lead + 32 : 0;
    if (steps > 0) {
        const Setup s = SetupFor(side, rows);
        RowPair r = rows;
        for (int i = 0; i < steps; ++i) {
            // The upper step's line is read before the prefetch's test of
            // it, kPrefetchSteps ahead: inside the row's steps only.
            if (rows.stepsUpper != nullptr && i + kPrefetchSteps < steps)
                PrefetchStep(s, rows.stepsUpper + i + kPrefetchSteps, rows.stepsLower + i + kPrefetchSteps);
            SideStep(s, StepOf(rows.stepsUpper, i), r.entriesUpper, r.lumaUpper, chroma ? r.u : nullptr, r.v, true);
            SideStep(s, StepOf(rows.stepsLower, i), r.entriesLower, r.lumaLower, nullptr, nullptr, false);
            r = Advanced(r, kStepColumns, false);
            // The side chroma at its true position, once the luma steps
            // have asked for its rows: the chroma's arithmetic fills the
            // time the luma spends waiting for memory.
            if (trueChroma != nullptr && chromaStep < trueChroma->last && chromaReady <= kStepColumns * (i + 1)) {
                TrueChromaSteps_AVX2<Step>(*trueChroma, chromaStep, chromaStep + 1);
                ++chromaStep;
                chromaReady += 32;
            }
        }
    }
    if (trueChroma != nullptr) TrueChromaSteps_AVX2<Step>(*trueChroma, chromaStep, trueChroma->last);
    const int rest = groups - steps * kStepGroups;
    if (rest > 0) SideRowPair_Portable(side, Advanced(rows, steps * kStepColumns, false), rest);
}

ZELVO_AVX2 void SideRowPair_AVX2(const SideFrame& side, const RowPair& rows, int groups) noexcept
{
    SideRows<InlineTrueChromaStep>(side, rows, groups, true, nullptr);
}

ZELVO_AVX2 void SideLeavingChroma_AVX2(const SideFrame& side, const RowPair& rows, int groups,
                                       const TrueChromaSteps* trueChroma) noexcept
{
    SideRows<InlineTrueChromaStep>(side, rows, groups, false, trueChroma);
}

// The VBMI set's: the same luma, and each true chroma step's two planes
// at once (TrueChromaStepVbmi).
ZELVO_AVX2 void SideLeavingChroma_VBMI(const SideFrame& side, const RowPair& rows, int groups,
                                       const TrueChromaSteps* trueChroma) noexcept
{
    SideRows<TrueChromaStepVbmi>(side, rows, groups, false, trueChroma);
}

ZELVO_AVX2 void BlendRowPair_AVX2(const SideFrame& side, const RowPair& rows, Fade fade, int groups) noexcept
{
    if (!VectorsFit(side)) {
        BlendRowPair_SSE2(side, rows, fade, groups);
        return;
    }
    const int steps = fade.reciprocal.fits32 ? groups / kStepGroups : 0;
    if (steps > 0) {
        const Setup s = SetupFor(side, rows);
        const Fading f = FadingFor(fade);
        RowPair r = rows;
        // Side weights of the step's columns 0..7; 8..15 follow.
        __m256i weight = _mm256_add_epi32(_mm256_set1_epi32(fade.sideWeight),
                                          _mm256_mullo_epi32(f.step, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        for (int i = 0; i < steps; ++i) {
            BlendStep(s, f, StepOf(rows.stepsUpper, i), r.entriesUpper, r.centreUpper, weight, r.lumaUpper, r.centreU,
                      r.centreV, r.u, r.v);
            BlendStep(s, f, StepOf(rows.stepsLower, i), r.entriesLower, r.centreLower, weight, r.lumaLower, nullptr,
                      nullptr, nullptr, nullptr);
            weight = _mm256_add_epi32(weight, _mm256_slli_epi32(f.eight, 1));
            r = Advanced(r, kStepColumns, true);
        }
    }
    const int rest = groups - steps * kStepGroups;
    if (rest > 0) {
        fade.sideWeight += fade.step * steps * kStepColumns;
        BlendRowPair_Portable(side, Advanced(rows, steps * kStepColumns, true), fade, rest);
    }
}

}  // namespace zelvo::compose

#endif  // ZELVO_COMPOSE_X86
