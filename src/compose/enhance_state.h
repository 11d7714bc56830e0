// The enhanced mode's state and the per-pixel rules that its building,
// measuring, pass and kernels share (enhance.cpp tells the mode's rules).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/record_slots.h"
#include "compose/compose_table.h"
#include "compose/enhance.h"
#include "compose/rows.h"
#include "zelvo.h"

namespace zelvo::compose {

inline constexpr std::uint32_t kKnownFlags = ZELVO_ENHANCE_EXPOSURE | ZELVO_ENHANCE_CHROMA | ZELVO_ENHANCE_FILL;
inline constexpr std::uint32_t kDefaultTimeConstantUs = 250000;
inline constexpr std::uint32_t kDefaultIntervalUs = 33333;
inline constexpr int kRamp = 8;
inline constexpr std::int64_t kUnitGain = 65536;
inline constexpr std::int64_t kMinGain = kUnitGain / 8;
inline constexpr std::int64_t kMaxGain = kUnitGain * 8;
inline constexpr std::int64_t kMaxOffset = 64 * 256;  // 64 levels
inline constexpr std::uint32_t kMinSamples = 64;
// The measurement's rows: every fourth below 512 rows, and on taller
// frames an even step that takes some 32 rows of each zone (every 32nd at
// 1080p).
inline constexpr int MeasuredRowStep(int height) noexcept
{
    return height < 512 ? 4 : std::max(4, (height / 32) & ~1);
}
// Video black: luma the exposure leaves where it is. Side frames are video
// range, where a change of exposure scales Y - 16 (and C - 128), not Y.
inline constexpr int kVideoBlack = 16;
inline constexpr int kDark = kVideoBlack + 8;  // pairs with a value below this or
inline constexpr int kBright = 247;            //   above this are not measured
inline constexpr std::uint16_t kNoSpot = 0xFFFF;  // above any chroma column (W / 2 < 32768)
// In base[1] of a chroma step without windows: none of its samples is covered.
inline constexpr std::uint16_t kUncoveredStep = 0xFFFF;

enum Plane { kY = 0, kU = 1, kV = 2 };

struct SideCorrection {
    std::int64_t gain;     // 65536ths, of Y - 16 and of C - 128
    std::int64_t offsetU;  // 256ths of a level
    std::int64_t offsetV;
    std::uint32_t samples;
    bool primed;  // a measurement has been taken
};

// The fraction of the distance to a new measurement that a correction
// moves, in 65536ths: interval / (timeConstant + interval), 0 meaning the
// defaults.
inline std::int64_t AlphaOf(std::uint32_t timeConstantUs, std::uint32_t intervalUs) noexcept
{
    const std::int64_t tc = timeConstantUs == 0 ? kDefaultTimeConstantUs : timeConstantUs;
    const std::int64_t dt = intervalUs == 0 ? kDefaultIntervalUs : intervalUs;
    return std::max<std::int64_t>(1, dt * 65536 / (tc + dt));
}

inline std::int64_t Towards(std::int64_t current, std::int64_t target, std::int64_t alpha) noexcept
{
    return current + (((target - current) * alpha) >> 16);
}

struct EnhancedState {
    std::uint32_t flags;
    std::uint32_t timeConstantUs;
    std::uint32_t intervalUs;
    std::int64_t alpha;  // 65536ths
    SideCorrection side[2];
    std::uint32_t measurements;
    std::uint8_t table[2][3][256];  // side, plane, value

    // The fill distances: columns W .. leftBlendEnd - 1, then
    // rightBlendStart .. 2W - 1, of every row, each 0 (uncovered) .. kRamp.
    int width;
    int height;
    int leftBlendEnd;
    int rightBlendStart;
    std::size_t fillColumns;
    std::uint8_t* fill;

    // Where each side-region chroma sample of the columns outside the
    // centre frame lies in its side's chroma planes (ChromaSpotOf), worked
    // out once from the table for windows that start on an even column and
    // row: per side (left columns 0, 2, .. W - 2, right 2W, .. 3W - 2), row
    // pair and chroma column, index (side * spotRows + pair) * spotColumns +
    // column. spotX is kNoSpot where the upper entry has no position.
    std::size_t spotColumns;  // W / 2
    std::size_t spotRows;     // H / 2
    std::uint16_t* spotX;
    std::uint16_t* spotY;
    std::uint8_t* spotFx;
    std::uint8_t* spotFy;

    // The same samples sixteen at a time as steps of the composition-ready
    // form's shape (compose_table.h), their weights in 128ths
    // (ChromaWeights), for the kernels that read steps (the x86 forms) with
    // I420 side frames: step k of a side's row pair holds spots 16 k .. 16 k + 15,
    // at index (side * spotRows + pair) * chromaStepCount + k; a step with
    // an uncovered sample or windows past the planes has none (kNoWindows).
    std::size_t chromaStepCount;  // W / 32
    ComposeStep* chromaSteps;

    // The spots of the fill columns' chroma samples (columns W, W + 2, ..
    // below leftBlendEnd, then zoneRightStart, zoneRightStart + 2, .. below
    // 2W, where zoneRightStart is rightBlendStart made even), in the same
    // arrays after the side spots: row pair p's at zoneBase + p * zoneColumns.
    std::size_t zoneBase;
    std::size_t zoneColumns;
    std::size_t zoneLeft;  // how many of them are the left side's
    int zoneRightStart;
    // And their steps, as chromaSteps: per row pair zoneStepsLeft steps of
    // the left side's part, then zoneStepsRight of the right side's.
    std::size_t zoneStepsLeft;
    std::size_t zoneStepsRight;
    ComposeStep* zoneSteps;
};

#if defined(ZELVO_FAULT_INJECTION)
extern bool fromEntries;  // WorkEnhancedPixelsFromEntries
#else
inline constexpr bool fromEntries = false;
#endif

// Whether the state was worked out for this geometry, so that its fill
// distances, spots and steps are the record's.
inline bool MadeFor(const EnhancedState& s, int width, int height, int leftBlendEnd, int rightBlendStart) noexcept
{
    return s.width == width && s.height == height && s.leftBlendEnd == leftBlendEnd &&
           s.rightBlendStart == rightBlendStart;
}

// Whether the spots (and their steps) hold the chroma samples of the row
// pair at row y of a window from column x0: they are those of windows on
// an even column and row, for frames of the state's size.
inline bool SpotsServe(const EnhancedState& s, int width, int height, int x0, int y) noexcept
{
    return !fromEntries && s.spotX != nullptr && (x0 & 1) == 0 && (y & 1) == 0 && s.width == width &&
           s.height == height;
}

// Where a side's part of the fill columns' spots of the row pair at row y
// starts (EnhancedState), and its steps.
inline std::size_t ZoneSpotsOf(const EnhancedState& s, int y, int side) noexcept
{
    return s.zoneBase + static_cast<std::size_t>(y / 2) * s.zoneColumns + (side == 0 ? 0 : s.zoneLeft);
}

inline ComposeStep* ZoneStepsOf(const EnhancedState& s, int y, int side) noexcept
{
    return s.zoneSteps + static_cast<std::size_t>(y / 2) * (s.zoneStepsLeft + s.zoneStepsRight) +
           (side == 0 ? 0 : s.zoneStepsLeft);
}

inline EnhancedState* StateOf(const CombineParam& record) noexcept
{
    return static_cast<EnhancedState*>(RecordSlotOf(record, RecordSlot::kEnhanced));
}

// The record's geometry, when it is one composition accepts: W even, the
// blend zones inside the centre frame and in order.
struct Geometry {
    int width;
    int height;
    int lbs, lbe, rbs, rbe;
};

inline bool GeometryOf(const CombineParam& record, Geometry* g) noexcept
{
    if (record.mapWidth % 3 != 0) return false;
    const int w = record.mapWidth / 3;
    if ((w & 1) != 0) return false;
    const int lbs = record.leftBlendStart, lbe = record.leftBlendEnd;
    const int rbs = record.rightBlendStart, rbe = record.rightBlendEnd;
    if (!(w <= lbs && lbs <= lbe && lbe <= rbs && rbs <= rbe && rbe <= 2 * w)) return false;
    *g = Geometry{w, record.mapHeight, lbs, lbe, rbs, rbe};
    return true;
}

// Rebuilds the side's mapping tables from their corrections.
void BuildTables(EnhancedState& s) noexcept;

// The luma rule: values above video black scaled about it, those at or
// below it kept (so that 0, the exact rules' uncovered pixel, stays 0):
//   min(255, min(v, 16) + ((max(v - 16, 0) gain + 32768) >> 16)).
inline int CorrectedLuma(int v, std::int64_t gain) noexcept
{
    const std::int64_t above = std::max(v - kVideoBlack, 0);
    return static_cast<int>(std::min<std::int64_t>(255, std::min(v, kVideoBlack) + ((above * gain + 32768) >> 16)));
}

// ---- samples ----------------------------------------------------------------

inline int SideLumaOf(const PlaneView& p, const MapEntry& e) noexcept
{
    // Luma samples lie one byte apart.
    const int wx = e.weightX, wy = e.weightY;
    const std::uint8_t* q = p.data + std::ptrdiff_t{e.srcY} * p.stride + e.srcX;
    const int upper = wx * q[0] + (256 - wx) * q[1];
    const int lower = wx * q[p.stride] + (256 - wx) * q[p.stride + 1];
    return (wy * upper + (256 - wy) * lower) >> 16;
}

// The exact rule: the one sample covering (srcX, srcY).
inline int NearestChroma(const PlaneView& p, const MapEntry& e) noexcept { return p.At(e.srcX / 2, e.srcY / 2); }

// Where the chroma of an output sample lies in a side frame's chroma
// planes. The sample sits on its even column, half-way between the pair's
// two rows, so its side position is the mean of the two entries'
// positions (the upper one moved half a row down when the lower entry has
// no position). Side chroma sample (cx, cy) sits at side luma position
// (2cx, 2cy + 1/2); positions are worked in 1024ths of a chroma sample
// and rounded to 128ths, the weights' unit (as fine as the table's 256ths
// of a luma pixel), and positions outside the plane are clamped to its
// edge.
struct ChromaSpot {
    std::ptrdiff_t x0, x1, y0, y1;  // the 2 x 2 chroma samples
    int fx, fy;                     // weights of x1 and y1, 0 .. 127
};

inline ChromaSpot ChromaSpotOf(int chromaWidth, int chromaHeight, const MapEntry& upper, const MapEntry& lower) noexcept
{
    // Luma positions in 256ths: column srcX weighs weightX, so the
    // position is srcX + (256 - weightX) / 256.
    const int ux = upper.srcX * 256 + (256 - upper.weightX);
    const int uy = upper.srcY * 256 + (256 - upper.weightY);
    int sx, sy;  // sums of two positions: 512ths of a luma pixel, 1024ths of a chroma sample
    if (lower.valid != 0) {
        sx = ux + lower.srcX * 256 + (256 - lower.weightX);
        sy = uy + lower.srcY * 256 + (256 - lower.weightY);
    } else {
        sx = 2 * ux;
        sy = 2 * uy + 256;
    }
    const int cx = (std::max(0, sx) + 4) >> 3;  // 128ths
    const int cy = (std::max(0, sy - 256) + 4) >> 3;
    ChromaSpot spot{cx >> 7, 0, cy >> 7, 0, cx & 127, cy & 127};
    if (spot.x0 >= chromaWidth - 1) {
        spot.x0 = chromaWidth - 1;
        spot.fx = 0;
    }
    if (spot.y0 >= chromaHeight - 1) {
        spot.y0 = chromaHeight - 1;
        spot.fy = 0;
    }
    spot.x1 = std::min<std::ptrdiff_t>(spot.x0 + 1, chromaWidth - 1);
    spot.y1 = std::min<std::ptrdiff_t>(spot.y0 + 1, chromaHeight - 1);
    return spot;
}

// Spot k as it was worked out, with its second column and row (the last
// ones, lastX and lastY, at the planes' edges).
inline ChromaSpot StoredSpot(const EnhancedState& s, std::size_t k, std::ptrdiff_t lastX, std::ptrdiff_t lastY) noexcept
{
    ChromaSpot spot{s.spotX[k], 0, s.spotY[k], 0, s.spotFx[k], s.spotFy[k]};
    spot.x1 = std::min<std::ptrdiff_t>(spot.x0 + 1, lastX);
    spot.y1 = std::min<std::ptrdiff_t>(spot.y0 + 1, lastY);
    return spot;
}
// The bilinear sample in 128ths: each row's pair exactly (at most 32640),
// then the rows mixed as bottom + round((top - bottom) (128 - fy) / 128)
// and that rounded to a byte. The vector forms work these very sums (a
// multiply-add per row, a rounding multiplication for the mix).
inline int ChromaAt(const PlaneView& p, const ChromaSpot& s) noexcept
{
    const std::uint8_t* r0 = p.data + s.y0 * p.stride;
    const std::uint8_t* r1 = p.data + s.y1 * p.stride;
    const std::ptrdiff_t a = s.x0 * p.step, b = s.x1 * p.step;
    const int top = (128 - s.fx) * r0[a] + s.fx * r0[b];
    const int bottom = (128 - s.fx) * r1[a] + s.fx * r1[b];
    const int mixed = bottom + (((top - bottom) * (128 - s.fy) + 64) >> 7);
    return (mixed + 64) >> 7;
}

inline int TrueChroma(const PlaneView& p, int chromaWidth, int chromaHeight, const MapEntry& upper,
               const MapEntry& lower) noexcept
{
    if (chromaWidth < 1 || chromaHeight < 1) return 128;
    return ChromaAt(p, ChromaSpotOf(chromaWidth, chromaHeight, upper, lower));
}

inline int Ramp(int side, int centre, int weight) noexcept
{
    return (side * weight + centre * (kRamp - weight) + kRamp / 2) / kRamp;
}

// The exact rules' crossfade, the zone's width divided by its reciprocal
// (exact for every sum of two weighted bytes, see rows.h).
inline int CrossfadeBy(int side, int centre, int sideWeight, int divisor, const Reciprocal& reciprocal) noexcept
{
    return DivideByReciprocal(static_cast<std::uint32_t>(side * sideWeight + centre * (divisor - sideWeight)),
                              reciprocal);
}

}  // namespace zelvo::compose
