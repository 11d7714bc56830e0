// The enhanced composition mode: its state, the three exports that set it,
// feed it and report it, and the pass that composition runs over each row
// pair when the mode is on.
//
// Everything here is integer arithmetic, so that the corrections and the
// bytes they give are the same on every processor and compiler.
//
// Corrections. Per side camera a luma gain g (in 65536ths) and chroma
// offsets dU, dV (in 256ths of a level); a side sample becomes
//   Y' = g Y,   C' = 128 + g (C - 128) + dC,
// the model of an exposure difference (every colour channel scaled alike,
// so luma and the chroma differences scale together) followed by a
// white-balance shift. Each side's three tables of 256 bytes hold the
// mapping; composition only looks values up.
//
// Measurement. Over the side's blend zone, every second column of every
// fourth row, or of some 32 rows on frames of 512 rows or more
// (MeasuredRowStep; more rows add little to a mean over many hundreds of
// pairs), the side camera's sample (bilinear, as composition takes it) is
// paired with the centre camera's pixel at the same panorama position.
// Pairs where either is near black or white are left out, since clipping
// breaks the model there. The gain is the ratio of the sums, the offsets
// what remains of the chroma means after the gain. The applied correction
// follows the measured one exponentially: each measurement moves it by a
// fraction alpha = interval / (timeConstant + interval) of the distance.
//
// Centre fill. In the columns inside the centre frame, a side pixel the
// side camera does not cover takes the centre camera's pixel; covered
// pixels within kRamp pixels (chessboard distance) of an uncovered one mix
// in the centre pixel by distance, so no edge appears. The distances are
// worked out once, when the mode is set, for the table's geometry then.
#include "compose/enhance.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/memory.h"
#include "compose/compose_table.h"
#include "compose/rows.h"
#include "common/record_slots.h"
#include "zelvo.h"

#if ZELVO_COMPOSE_X86
#include <immintrin.h>

#include "compose/x86/ready_steps_avx2.h"
#endif

namespace zelvo::compose {

namespace {

constexpr std::uint32_t kKnownFlags = ZELVO_ENHANCE_EXPOSURE | ZELVO_ENHANCE_CHROMA | ZELVO_ENHANCE_FILL;
constexpr std::uint32_t kDefaultTimeConstantUs = 250000;
constexpr std::uint32_t kDefaultIntervalUs = 33333;
constexpr int kRamp = 8;
constexpr std::int64_t kUnitGain = 65536;
constexpr std::int64_t kMinGain = kUnitGain / 8;
constexpr std::int64_t kMaxGain = kUnitGain * 8;
constexpr std::int64_t kMaxOffset = 64 * 256;  // 64 levels
constexpr std::uint32_t kMinSamples = 64;
// The measurement's rows: every fourth below 512 rows, and on taller
// frames an even step that takes some 32 rows of each zone (every 32nd at
// 1080p).
constexpr int MeasuredRowStep(int height) noexcept
{
    return height < 512 ? 4 : std::max(4, (height / 32) & ~1);
}
constexpr int kDark = 8;     // pairs with a value below this or
constexpr int kBright = 247; //   above this are not measured
constexpr std::uint16_t kNoSpot = 0xFFFF;  // above any chroma column (W / 2 < 32768)
// In base[1] of a chroma step without windows: none of its samples is covered.
constexpr std::uint16_t kUncoveredStep = 0xFFFF;

enum Plane { kY = 0, kU = 1, kV = 2 };

struct SideCorrection {
    std::int64_t gain;     // 65536ths
    std::int64_t offsetU;  // 256ths of a level
    std::int64_t offsetV;
    std::uint32_t samples;
    bool primed;  // a measurement has been taken
};

}  // namespace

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
    // (ChromaWeights), for the AVX2 kernel set with I420
    // side frames: step k of a side's row pair holds spots 16 k .. 16 k + 15,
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
namespace {
bool fromEntries = false;
}
void WorkEnhancedPixelsFromEntries(bool on) noexcept { fromEntries = on; }
#else
constexpr bool fromEntries = false;
#endif

namespace {

// Whether the state was worked out for this geometry, so that its fill
// distances, spots and steps are the record's.
bool MadeFor(const EnhancedState& s, int width, int height, int leftBlendEnd, int rightBlendStart) noexcept
{
    return s.width == width && s.height == height && s.leftBlendEnd == leftBlendEnd &&
           s.rightBlendStart == rightBlendStart;
}

// Whether the spots (and their steps) hold the chroma samples of the row
// pair at row y of a window from column x0: they are those of windows on
// an even column and row, for frames of the state's size.
bool SpotsServe(const EnhancedState& s, int width, int height, int x0, int y) noexcept
{
    return !fromEntries && s.spotX != nullptr && (x0 & 1) == 0 && (y & 1) == 0 && s.width == width &&
           s.height == height;
}

// Where a side's part of the fill columns' spots of the row pair at row y
// starts (EnhancedState), and its steps.
std::size_t ZoneSpotsOf(const EnhancedState& s, int y, int side) noexcept
{
    return s.zoneBase + static_cast<std::size_t>(y / 2) * s.zoneColumns + (side == 0 ? 0 : s.zoneLeft);
}

ComposeStep* ZoneStepsOf(const EnhancedState& s, int y, int side) noexcept
{
    return s.zoneSteps + static_cast<std::size_t>(y / 2) * (s.zoneStepsLeft + s.zoneStepsRight) +
           (side == 0 ? 0 : s.zoneStepsLeft);
}

}  // namespace

// The block: the state, the fill distances (at most W x H bytes), the
// spots (3 W x H bytes, and at most 3 (W + 2) H / 2 more for the fill
// columns, whose columns number at most W + 1), the chroma steps
// (2 W x H bytes, and at most (W + 2) H for the fill columns) and the
// padding that aligns the spots and the steps: at most 9 W H + 5 H bytes
// and 2 KiB, as zelvo.h states.
static_assert(sizeof(EnhancedState) + 31 + 63 <= 2048, "the enhanced state's fixed part is at most 2 KiB");

namespace {

std::uint8_t Clamp255(std::int64_t v) noexcept
{
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}

void BuildTables(EnhancedState& s) noexcept
{
    for (int side = 0; side < 2; ++side) {
        const SideCorrection& c = s.side[side];
        for (int v = 0; v < 256; ++v) {
            s.table[side][kY][v] = Clamp255((v * c.gain + 32768) >> 16);
            const std::int64_t scaled = (v - 128) * c.gain;
            s.table[side][kU][v] = Clamp255(128 + ((scaled + c.offsetU * 256 + 32768) >> 16));
            s.table[side][kV][v] = Clamp255(128 + ((scaled + c.offsetV * 256 + 32768) >> 16));
        }
    }
}

std::int64_t AlphaOf(std::uint32_t timeConstantUs, std::uint32_t intervalUs) noexcept
{
    const std::int64_t tc = timeConstantUs == 0 ? kDefaultTimeConstantUs : timeConstantUs;
    const std::int64_t dt = intervalUs == 0 ? kDefaultIntervalUs : intervalUs;
    return std::max<std::int64_t>(1, dt * 65536 / (tc + dt));
}

void ReleaseState(void* block) noexcept { FreeBytes(block); }

EnhancedState* StateOf(const CombineParam& record) noexcept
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

bool GeometryOf(const CombineParam& record, Geometry* g) noexcept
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

// Chessboard distance, capped at kRamp, from each fill column's pixel to
// the nearest uncovered one among the same side's fill columns.
bool BuildFill(const CombineParam& record, const Geometry& g, EnhancedState& s) noexcept
{
    const std::size_t columns = s.fillColumns;
    const std::size_t rows = static_cast<std::size_t>(g.height);
    if (columns == 0 || rows == 0) return true;
    std::uint8_t* across = static_cast<std::uint8_t*>(AllocateBytes(std::uint64_t{columns} * rows));
    if (across == nullptr) return false;

    const std::size_t mapWidth = record.mapWidth;
    const int ranges[2][2] = {{g.width, g.lbe}, {g.rbs, 2 * g.width}};
    std::size_t base = 0;
    for (const auto& range : ranges) {
        const int begin = range[0];
        const int count = range[1] - range[0];
        for (std::size_t y = 0; y < rows; ++y) {
            const MapEntry* entries = record.map + y * mapWidth + static_cast<std::size_t>(begin);
            std::uint8_t* out = across + y * columns + base;
            int d = kRamp;
            for (int i = 0; i < count; ++i) {
                d = entries[i].valid != 0 ? std::min(d + 1, kRamp) : 0;
                out[i] = static_cast<std::uint8_t>(d);
            }
            d = kRamp;
            for (int i = count - 1; i >= 0; --i) {
                d = out[i] == 0 ? 0 : std::min(d + 1, kRamp);
                out[i] = static_cast<std::uint8_t>(std::min<int>(out[i], d));
            }
        }
        base += static_cast<std::size_t>(count);
    }
    for (std::size_t y = 0; y < rows; ++y) {
        const std::size_t lo = y >= kRamp ? y - kRamp : 0;
        const std::size_t hi = std::min(rows - 1, y + kRamp);
        for (std::size_t x = 0; x < columns; ++x) {
            int d = kRamp;
            for (std::size_t k = lo; k <= hi; ++k) {
                const int dy = static_cast<int>(k > y ? k - y : y - k);
                d = std::min(d, std::max(dy, static_cast<int>(across[k * columns + x])));
            }
            s.fill[y * columns + x] = static_cast<std::uint8_t>(d);
        }
    }
    FreeBytes(across);
    return true;
}

// ---- samples ----------------------------------------------------------------

int SideLumaOf(const PlaneView& p, const MapEntry& e) noexcept
{
    // Luma samples lie one byte apart.
    const int wx = e.weightX, wy = e.weightY;
    const std::uint8_t* q = p.data + std::ptrdiff_t{e.srcY} * p.stride + e.srcX;
    const int upper = wx * q[0] + (256 - wx) * q[1];
    const int lower = wx * q[p.stride] + (256 - wx) * q[p.stride + 1];
    return (wy * upper + (256 - wy) * lower) >> 16;
}

// The exact rule: the one sample covering (srcX, srcY).
int NearestChroma(const PlaneView& p, const MapEntry& e) noexcept { return p.At(e.srcX / 2, e.srcY / 2); }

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

void SetSpot(EnhancedState& s, std::size_t k, int chromaWidth, int chromaRows, const MapEntry& upper,
             const MapEntry& lower) noexcept
{
    if (upper.valid == 0) {
        s.spotX[k] = kNoSpot;
        s.spotY[k] = 0;
        s.spotFx[k] = 0;
        s.spotFy[k] = 0;
        return;
    }
    const ChromaSpot spot = ChromaSpotOf(chromaWidth, chromaRows, upper, lower);
    s.spotX[k] = static_cast<std::uint16_t>(spot.x0);
    s.spotY[k] = static_cast<std::uint16_t>(spot.y0);
    s.spotFx[k] = static_cast<std::uint8_t>(spot.fx);
    s.spotFy[k] = static_cast<std::uint8_t>(spot.fy);
}

// The spots of the fill columns (EnhancedState).
void BuildZoneSpots(const CombineParam& record, const Geometry& g, EnhancedState& s) noexcept
{
    const int cw = g.width / 2, chromaRows = g.height / 2;
    const std::size_t mapWidth = record.mapWidth;
    for (int p = 0; p < chromaRows; ++p) {
        const MapEntry* upper = record.map + static_cast<std::size_t>(2 * p) * mapWidth;
        const MapEntry* lower = upper + mapWidth;
        std::size_t k = ZoneSpotsOf(s, 2 * p, 0);  // the right side's follow the left's
        for (int x = g.width; x < g.lbe; x += 2) SetSpot(s, k++, cw, chromaRows, upper[x], lower[x]);
        for (int x = s.zoneRightStart; x < 2 * g.width; x += 2) SetSpot(s, k++, cw, chromaRows, upper[x], lower[x]);
    }
}

// The spots of the columns outside the centre frame (EnhancedState).
void BuildSpots(const CombineParam& record, const Geometry& g, EnhancedState& s) noexcept
{
    const int cw = g.width / 2, chromaRows = g.height / 2;
    const std::size_t mapWidth = record.mapWidth;
    for (int side = 0; side < 2; ++side) {
        const int firstColumn = side == 0 ? 0 : 2 * g.width;
        for (int p = 0; p < chromaRows; ++p) {
            const MapEntry* upper = record.map + static_cast<std::size_t>(2 * p) * mapWidth;
            const MapEntry* lower = upper + mapWidth;
            const std::size_t base =
                (static_cast<std::size_t>(side) * s.spotRows + static_cast<std::size_t>(p)) * s.spotColumns;
            for (int j = 0; j < cw; ++j) {
                const int x = firstColumn + 2 * j;
                SetSpot(s, base + static_cast<std::size_t>(j), cw, chromaRows, upper[x], lower[x]);
            }
        }
    }
}

// A filled step's weights, even 256ths (2 .. 254), or 255 or 1 where both
// bytes of a pair are one sample, as 128ths: 1 .. 127, and 64 for one
// sample (64 a + 64 a), so that the kernel's multiply-add never meets 128.
std::uint8_t ChromaWeight(std::uint8_t weight) noexcept
{
    return static_cast<std::uint8_t>(weight == 255 || weight == 1 ? 64 : weight / 2);
}

void ChromaWeights(ComposeStep& step) noexcept
{
    for (int k = 0; k < 16; ++k) {
        step.weightX[k] = ChromaWeight(step.weightX[k]);
        step.weightY[k] = ChromaWeight(step.weightY[k]);
    }
}

// The chroma steps (EnhancedState) from the spots. A sample weighs its
// spot's column x0 by 128 - fx and its row y0 by 128 - fy, twice that in
// the 256ths an entry weighs srcX and srcY by, so the steps are filled as
// a table's are and their weights then halved to 128ths (ChromaWeights);
// their windows must lie inside the W / 2 x H / 2 chroma planes.
// `count` steps from the spots at `first` on, sixteen each.
void FillChromaSteps(const EnhancedState& s, std::size_t first, std::size_t count, int lastX, int lastY,
                     ComposeStep* steps) noexcept
{
    for (std::size_t k = 0; k < count; ++k) {
        MapEntry e[16];
        for (std::size_t j = 0; j < 16; ++j) {
            const std::size_t i = first + 16 * k + j;
            e[j] = MapEntry{s.spotX[i], s.spotY[i], static_cast<std::uint16_t>(256 - 2 * s.spotFx[i]),
                            static_cast<std::uint16_t>(256 - 2 * s.spotFy[i]),
                            s.spotX[i] != kNoSpot ? std::uint16_t{1} : std::uint16_t{0}};
        }
        // A step with some samples uncovered takes, in their places, the
        // spot of a covered neighbour, and the mask of the covered ones
        // (ChromaStepMask) tells which to keep.
        std::uint16_t covered = 0;
        for (int j = 0; j < 16; ++j) covered = static_cast<std::uint16_t>(covered | (e[j].valid != 0 ? 1u << j : 0u));
        if (covered != 0 && covered != 0xFFFF) {
            int last = -1;
            for (int j = 0; j < 16; ++j) {
                if (e[j].valid != 0) {
                    for (int i = last + 1; i < j; ++i) e[i] = e[j];  // uncovered ones before the first covered
                    last = j;
                } else if (last >= 0) {
                    e[j] = e[last];
                }
            }
        }
        ComposeStep& step = steps[k];
        if (covered == 0 || lastX < 0 || lastY < 0 || !FillComposeStep(e, lastX, lastY, &step)) {
            step.base[0] = kNoWindows;
            step.base[1] = covered == 0 ? kUncoveredStep : 0;
            continue;
        }
        ChromaWeights(step);
        SetChromaStepMask(step, covered);
    }
}

void BuildChromaSteps(const Geometry& g, EnhancedState& s) noexcept
{
    const int lastX = g.width / 2 - 16, lastY = g.height / 2 - 3;
    for (std::size_t row = 0; row < 2 * s.spotRows; ++row)
        FillChromaSteps(s, row * s.spotColumns, s.chromaStepCount, lastX, lastY,
                        s.chromaSteps + row * s.chromaStepCount);
    // The fill columns' spots: each side's part of a row pair on its own.
    for (int y = 0; y < g.height - 1; y += 2)
        for (int side = 0; side < 2; ++side)
            FillChromaSteps(s, ZoneSpotsOf(s, y, side), side == 0 ? s.zoneStepsLeft : s.zoneStepsRight, lastX, lastY,
                            ZoneStepsOf(s, y, side));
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

int TrueChroma(const PlaneView& p, int chromaWidth, int chromaHeight, const MapEntry& upper,
               const MapEntry& lower) noexcept
{
    if (chromaWidth < 1 || chromaHeight < 1) return 128;
    return ChromaAt(p, ChromaSpotOf(chromaWidth, chromaHeight, upper, lower));
}

}  // namespace

// Maps `count` luma bytes through the side's luma table, which holds
// min(255, (v gain + 32768) >> 16) for each v (BuildTables). With SSE2 the
// same is worked sixteen bytes at a time in 16-bit lanes: the gain, at most
// 8 x 65536, splits into a whole = gain >> 15 (at most 16) and a rest =
// gain & 32767, and
//   (v gain + 32768) >> 16 = (v whole + ((2 rest v) >> 16) + 1) >> 1,
// since the sum's bits above 15 are v whole + (v rest >> 15) + 1: the
// rounding average of v whole and the high half of v (2 rest).
void CorrectLuma(std::uint8_t* row, std::size_t count, const std::uint8_t* table, std::int64_t gain) noexcept
{
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i whole = _mm_set1_epi16(static_cast<short>(gain >> 15));
    const __m128i rest = _mm_set1_epi16(static_cast<short>(static_cast<std::uint16_t>((gain & 0x7FFF) << 1)));
    const __m128i zero = _mm_setzero_si128();
    auto scale = [&](__m128i v) { return _mm_avg_epu16(_mm_mullo_epi16(v, whole), _mm_mulhi_epu16(v, rest)); };
    for (; k + 16 <= count; k += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
        const __m128i lo = scale(_mm_unpacklo_epi8(bytes, zero));
        const __m128i hi = scale(_mm_unpackhi_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + k), _mm_packus_epi16(lo, hi));
    }
#else
    (void)gain;
#endif
    for (; k < count; ++k) row[k] = table[row[k]];
}

#if ZELVO_COMPOSE_X86
// CorrectLuma thirty-two bytes at a time, for the AVX2 kernel set; the
// same sums.
__attribute__((target("avx2"))) void CorrectLumaAvx2(std::uint8_t* row, std::size_t count, const std::uint8_t* table,
                                                     std::int64_t gain) noexcept
{
    const __m256i whole = _mm256_set1_epi16(static_cast<short>(gain >> 15));
    const __m256i rest = _mm256_set1_epi16(static_cast<short>(static_cast<std::uint16_t>((gain & 0x7FFF) << 1)));
    const __m256i zero = _mm256_setzero_si256();
    std::size_t k = 0;
    for (; k + 32 <= count; k += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k));
        const __m256i lo = _mm256_unpacklo_epi8(bytes, zero);
        const __m256i hi = _mm256_unpackhi_epi8(bytes, zero);
        const __m256i slo = _mm256_avg_epu16(_mm256_mullo_epi16(lo, whole), _mm256_mulhi_epu16(lo, rest));
        const __m256i shi = _mm256_avg_epu16(_mm256_mullo_epi16(hi, whole), _mm256_mulhi_epu16(hi, rest));
        // The unpacks and the pack work within each 128-bit half alike, so
        // the bytes come back in their order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + k), _mm256_packus_epi16(slo, shi));
    }
    CorrectLuma(row + k, count - k, table, gain);
}

// CorrectLuma sixty-four bytes at a time straight from the table, for
// processors with AVX-512 VBMI: a byte permute over each half of the table
// (by a byte's low seven bits), the half chosen by its top bit.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void CorrectLumaVbmi(std::uint8_t* row, std::size_t count,
                                                                          const std::uint8_t* table,
                                                                          std::int64_t gain) noexcept
{
    const __m512i q0 = _mm512_loadu_si512(table), q1 = _mm512_loadu_si512(table + 64);
    const __m512i q2 = _mm512_loadu_si512(table + 128), q3 = _mm512_loadu_si512(table + 192);
    std::size_t k = 0;
    for (; k + 64 <= count; k += 64) {
        const __m512i bytes = _mm512_loadu_si512(row + k);
        const __m512i low = _mm512_permutex2var_epi8(q0, bytes, q1);
        const __m512i high = _mm512_permutex2var_epi8(q2, bytes, q3);
        _mm512_storeu_si512(row + k, _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes), low, high));
    }
    CorrectLumaAvx2(row + k, count - k, table, gain);
}

bool CpuHasVbmi() noexcept
{
    // Also tells whether the operating system saves the 512-bit registers.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    }();
    return has;
}
#endif

namespace {

// A run of side-region chroma samples, columns begin, begin + 2, ... below
// end, none in a blend zone or a fill column.
struct SideChromaRun {
    const MapEntry* upper;
    const MapEntry* lower;
    int begin, end, x0;
    PlaneView u, v;
    int chromaWidth, chromaHeight;
    const std::uint8_t* lutU;  // null: no correction
    const std::uint8_t* lutV;
    std::uint8_t* outU;
    std::uint8_t* outV;
    std::ptrdiff_t step;
};

// The run's covered samples at their true position, corrected; uncovered
// ones kNoChroma, as the exact rules have them.
void SideTrueChroma(const SideChromaRun r) noexcept
{
    const MapEntry* const upper = r.upper;
    const MapEntry* const lower = r.lower;
    const PlaneView u = r.u, v = r.v;
    const int cw = r.chromaWidth, ch = r.chromaHeight;
    const std::uint8_t* const lutU = r.lutU;
    const std::uint8_t* const lutV = r.lutV;
    std::uint8_t* const outU = r.outU;
    std::uint8_t* const outV = r.outV;
    for (int x = r.begin; x < r.end; x += 2) {
        const MapEntry& e = upper[x];
        const std::ptrdiff_t sample = (x - r.x0) / 2 * r.step;
        if (e.valid == 0) {
            outU[sample] = kNoChroma;
            outV[sample] = kNoChroma;
            continue;
        }
        const ChromaSpot spot = ChromaSpotOf(cw, ch, e, lower[x]);
        int cu = ChromaAt(u, spot);
        int cv = ChromaAt(v, spot);
        if (lutU != nullptr) {
            cu = lutU[cu];
            cv = lutV[cv];
        }
        outU[sample] = static_cast<std::uint8_t>(cu);
        outV[sample] = static_cast<std::uint8_t>(cv);
    }
}

// A run of side chroma samples whose spots were worked out when the mode
// was set: the run's chroma columns begin, begin + 2, .. below end, the
// first one's spot at index spot.
struct SpotRun {
    const EnhancedState* state;
    std::size_t spot;
    int begin, end, x0;
    PlaneView u, v;
    int chromaWidth, chromaHeight;
    const std::uint8_t* lutU;  // null: no correction
    const std::uint8_t* lutV;
    std::uint8_t* outU;
    std::uint8_t* outV;
    std::ptrdiff_t step;
    int side;  // whose correction the tables hold
};

// SideTrueChroma with the spots looked up: the same samples, bytes and
// rounding.
void SpotTrueChroma(const SpotRun r) noexcept
{
    const std::uint16_t* const sx = r.state->spotX + r.spot;
    const PlaneView u = r.u, v = r.v;
    const std::ptrdiff_t lastX = r.chromaWidth - 1, lastY = r.chromaHeight - 1;
    const std::uint8_t* const lutU = r.lutU;
    const std::uint8_t* const lutV = r.lutV;
    std::uint8_t* const outU = r.outU;
    std::uint8_t* const outV = r.outV;
    const int count = (r.end - r.begin + 1) / 2;
    std::ptrdiff_t sample = (r.begin - r.x0) / 2 * r.step;
    for (int j = 0; j < count; ++j, sample += r.step) {
        if (sx[j] == kNoSpot) {
            outU[sample] = kNoChroma;
            outV[sample] = kNoChroma;
            continue;
        }
        const ChromaSpot spot = StoredSpot(*r.state, r.spot + static_cast<std::size_t>(j), lastX, lastY);
        int cu = ChromaAt(u, spot);
        int cv = ChromaAt(v, spot);
        if (lutU != nullptr) {
            cu = lutU[cu];
            cv = lutV[cv];
        }
        outU[sample] = static_cast<std::uint8_t>(cu);
        outV[sample] = static_cast<std::uint8_t>(cv);
    }
}

#if ZELVO_COMPOSE_X86
// SpotTrueChroma eight samples at a time, for the AVX2 kernel set: the
// 2 x 2 samples of each plane come as two 32-bit gathers (a row's x0 and
// x1 bytes lie in the four from x0), the bilinear sums are the plain
// code's integer sums (ChromaAt). Samples whose four bytes could pass the
// row's last sample (x0 > W / 2 - 4) are left out of the gathers and taken
// one at a time, as are runs whose byte offsets do not fit 32 bits.
// One plane's eight bilinear samples at chroma columns x0 (and x0 + 1),
// rows y0 and y1, horizontal weights wx ((128 - fx) | fx << 16) and the
// upper row's weight wy (128 - fy); lanes out of mask are not read.
__attribute__((target("avx2"), always_inline)) inline __m256i BilinearAvx2(const PlaneView& p, __m256i x0,
                                                                            __m256i y0, __m256i y1, __m256i wx,
                                                                            __m256i wy, __m256i mask) noexcept
{
    const __m256i stride = _mm256_set1_epi32(static_cast<int>(p.stride));
    const __m256i xo = p.step == 1 ? x0 : _mm256_add_epi32(x0, x0);
    const __m256i i0 = _mm256_add_epi32(_mm256_mullo_epi32(y0, stride), xo);
    const __m256i i1 = _mm256_add_epi32(_mm256_mullo_epi32(y1, stride), xo);
    const int* base = reinterpret_cast<const int*>(p.data);
    __m256i g0 = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, i0, mask, 1);
    __m256i g1 = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, i1, mask, 1);
    // The x0 and x1 bytes as two 16-bit halves.
    if (p.step == 2) {
        const __m256i lowBytes = _mm256_set1_epi32(0x00FF00FF);
        g0 = _mm256_and_si256(g0, lowBytes);
        g1 = _mm256_and_si256(g1, lowBytes);
    } else {
        const __m256i byte0 = _mm256_set1_epi32(0xFF);
        const __m256i byte2 = _mm256_set1_epi32(0xFF0000);
        g0 = _mm256_or_si256(_mm256_and_si256(g0, byte0), _mm256_and_si256(_mm256_slli_epi32(g0, 8), byte2));
        g1 = _mm256_or_si256(_mm256_and_si256(g1, byte0), _mm256_and_si256(_mm256_slli_epi32(g1, 8), byte2));
    }
    const __m256i top = _mm256_madd_epi16(g0, wx);
    const __m256i bottom = _mm256_madd_epi16(g1, wx);
    const __m256i half = _mm256_set1_epi32(64);
    const __m256i mix =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(top, bottom), wy), half), 7);
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(bottom, mix), half), 7);
}

__attribute__((target("avx2"))) void SpotTrueChromaAvx2(const SpotRun r) noexcept
{
    const std::int64_t cw = r.chromaWidth, ch = r.chromaHeight;
    auto fits = [&](const PlaneView& p) {
        if (p.step != 1 && p.step != 2) return false;
        const std::int64_t stride = p.stride < 0 ? -std::int64_t{p.stride} : std::int64_t{p.stride};
        return stride < (std::int64_t{1} << 30) && (ch - 1) * stride + (cw - 1) * p.step + 4 < (std::int64_t{1} << 31);
    };
    const int count = (r.end - r.begin + 1) / 2;
    if (count < 8 || !fits(r.u) || !fits(r.v)) {
        SpotTrueChroma(r);
        return;
    }
    const std::uint16_t* const sx = r.state->spotX + r.spot;
    const std::uint16_t* const sy = r.state->spotY + r.spot;
    const std::uint8_t* const sfx = r.state->spotFx + r.spot;
    const std::uint8_t* const sfy = r.state->spotFy + r.spot;
    const PlaneView u = r.u, v = r.v;
    const std::ptrdiff_t lastX = r.chromaWidth - 1, lastY = r.chromaHeight - 1;
    const std::uint8_t* const lutU = r.lutU;
    const std::uint8_t* const lutV = r.lutV;
    std::uint8_t* const outU = r.outU;
    std::uint8_t* const outV = r.outV;
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i full = _mm256_set1_epi32(128);
    const __m256i lastRow = _mm256_set1_epi32(static_cast<int>(lastY));
    const __m256i gatherLimit = _mm256_set1_epi32(static_cast<int>(cw - 3));  // x0 < cw - 3
    alignas(32) std::int32_t valuesU[8];
    alignas(32) std::int32_t valuesV[8];
    const __m256i noSpot = _mm256_set1_epi32(kNoSpot);
    const SideCorrection& correction = r.state->side[r.side];
    const __m256i gain = _mm256_set1_epi32(static_cast<int>(correction.gain));
    const __m256i roundU = _mm256_set1_epi32(static_cast<int>(correction.offsetU * 256 + 32768));
    const __m256i roundV = _mm256_set1_epi32(static_cast<int>(correction.offsetV * 256 + 32768));
    // Whole groups of outputs are written at once where U and V are
    // planes of their own or interleaved (V right after U).
    const bool vectorStore = r.step == 1 || (r.step == 2 && outV == outU + 1);
    std::ptrdiff_t sample = (r.begin - r.x0) / 2 * r.step;
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256i x0 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sx + j)));
        const __m256i y0 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sy + j)));
        const __m256i fx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sfx + j)));
        const __m256i fy = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sfy + j)));
        const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(y0, one), lastRow);
        const __m256i wx = _mm256_or_si256(_mm256_sub_epi32(full, fx), _mm256_slli_epi32(fx, 16));
        // kNoSpot lies above the limit too.
        const __m256i mask = _mm256_cmpgt_epi32(gatherLimit, x0);
        const __m256i wy = _mm256_sub_epi32(full, fy);
        __m256i cu8 = BilinearAvx2(u, x0, y0, y1, wx, wy, mask);
        __m256i cv8 = BilinearAvx2(v, x0, y0, y1, wx, wy, mask);
        const __m256i valid = _mm256_cmpgt_epi32(noSpot, x0);
        if (vectorStore && _mm256_movemask_epi8(_mm256_xor_si256(valid, mask)) == 0) {
            // Every covered sample was gathered: the correction as the
            // tables work it (BuildTables), then the covered bytes stored
            // and kNoChroma for the others.
            if (lutU != nullptr) {
                cu8 = CorrectChroma8(cu8, gain, roundU);
                cv8 = CorrectChroma8(cv8, gain, roundV);
            }
            // Eight 16-bit lanes each, then bytes clamped to 0 .. 255.
            const __m128i u16 = _mm_packs_epi32(_mm256_castsi256_si128(cu8), _mm256_extracti128_si256(cu8, 1));
            const __m128i v16 = _mm_packs_epi32(_mm256_castsi256_si128(cv8), _mm256_extracti128_si256(cv8, 1));
            const __m128i keep16 = _mm_packs_epi32(_mm256_castsi256_si128(valid), _mm256_extracti128_si256(valid, 1));
            if (r.step == 1) {
                const __m128i keep = _mm_packs_epi16(keep16, keep16);
                const __m128i bytesU = _mm_packus_epi16(u16, u16), bytesV = _mm_packus_epi16(v16, v16);
                const __m128i none = _mm_set1_epi8(static_cast<char>(kNoChroma));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(outU + sample), _mm_blendv_epi8(none, bytesU, keep));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(outV + sample), _mm_blendv_epi8(none, bytesV, keep));
            } else {
                // Interleaved, V one byte after U.
                const __m128i keep = _mm_unpacklo_epi8(_mm_packs_epi16(keep16, keep16), _mm_packs_epi16(keep16, keep16));
                const __m128i bytes = _mm_unpacklo_epi8(_mm_packus_epi16(u16, u16), _mm_packus_epi16(v16, v16));
                const __m128i none = _mm_set1_epi8(static_cast<char>(kNoChroma));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(outU + sample), _mm_blendv_epi8(none, bytes, keep));
            }
            sample += 8 * r.step;
            continue;
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(valuesU), cu8);
        _mm256_store_si256(reinterpret_cast<__m256i*>(valuesV), cv8);
        for (int l = 0; l < 8; ++l, sample += r.step) {
            const int k = j + l;
            if (sx[k] == kNoSpot) {
                outU[sample] = kNoChroma;
                outV[sample] = kNoChroma;
                continue;
            }
            int cu, cv;
            if (sx[k] < cw - 3) {
                cu = valuesU[l];
                cv = valuesV[l];
            } else {
                const ChromaSpot spot = StoredSpot(*r.state, r.spot + static_cast<std::size_t>(k), lastX, lastY);
                cu = ChromaAt(u, spot);
                cv = ChromaAt(v, spot);
            }
            if (lutU != nullptr) {
                cu = lutU[cu];
                cv = lutV[cv];
            }
            outU[sample] = static_cast<std::uint8_t>(cu);
            outV[sample] = static_cast<std::uint8_t>(cv);
        }
    }
    if (j < count) {
        SpotRun rest = r;
        rest.spot += static_cast<std::size_t>(j);
        rest.begin += 2 * j;
        SpotTrueChroma(rest);
    }
}
#endif

#if ZELVO_COMPOSE_X86
// The side's correction applied to the kernels' chroma samples of a run of
// spots (exposure without true chroma): covered samples (spotX not
// kNoSpot) through the tables' sums, sixteen at a time; output chroma of
// separate planes (step 1) or of U,V pairs (step 2, V after U), else the
// tables one sample at a time.
__attribute__((target("avx2"))) void CorrectSpotChromaAvx2(const std::uint16_t* spotX, int count, std::uint8_t* outU,
                                                           std::uint8_t* outV, std::ptrdiff_t step,
                                                           const SideCorrection& correction, const std::uint8_t* lutU,
                                                           const std::uint8_t* lutV) noexcept
{
    const std::int32_t g = static_cast<std::int32_t>(correction.gain);
    const __m256i gain = GainPairs(g);
    const int roundU = RoundAround128(g, static_cast<std::int32_t>(correction.offsetU * 256 + 32768));
    const int roundV = RoundAround128(g, static_cast<std::int32_t>(correction.offsetV * 256 + 32768));
    const __m256i noSpot = _mm256_set1_epi16(static_cast<short>(kNoSpot));
    int j = 0;
    if (step == 1) {
        const __m256i ru = _mm256_set1_epi32(roundU), rv = _mm256_set1_epi32(roundV);
        for (; j + 16 <= count; j += 16) {
            const __m256i none = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(spotX + j)), noSpot);
            const __m128i keep = _mm_packs_epi16(_mm256_castsi256_si128(none), _mm256_extracti128_si256(none, 1));
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(outU + j));
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(outV + j));
            const __m128i cu = Bytes16(CorrectChroma16(_mm256_cvtepu8_epi16(u), gain, ru));
            const __m128i cv = Bytes16(CorrectChroma16(_mm256_cvtepu8_epi16(v), gain, rv));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(outU + j), _mm_blendv_epi8(cu, u, keep));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(outV + j), _mm_blendv_epi8(cv, v, keep));
        }
    } else if (step == 2 && outV == outU + 1) {
        // Eight pairs at a time: U and V values alternate in the lanes, and
        // so do their rounding terms.
        const __m256i round = _mm256_setr_epi32(roundU, roundV, roundU, roundV, roundU, roundV, roundU, roundV);
        for (; j + 16 <= count; j += 16) {
            const __m256i none = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(spotX + j)), noSpot);
            for (int h = 0; h < 2; ++h) {
                std::uint8_t* at = outU + 2 * (j + 8 * h);
                const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
                const __m128i keep = h == 0 ? _mm256_castsi256_si128(none) : _mm256_extracti128_si256(none, 1);
                const __m128i corrected = Bytes16(CorrectChroma16(_mm256_cvtepu8_epi16(pairs), gain, round));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_blendv_epi8(corrected, pairs, keep));
            }
        }
    }
    for (; j < count; ++j) {
        if (spotX[j] == kNoSpot) continue;
        const std::ptrdiff_t sample = j * step;
        outU[sample] = lutU[outU[sample]];
        outV[sample] = lutV[outV[sample]];
    }
}

// SpotTrueChromaAvx2 with the run's whole chroma steps read through their
// windows, sixteen samples of each plane from a few row loads and byte
// shuffles: the same sums, rounded the same way. The run's spots start at
// column `column` of its row's spots, whose steps are `steps`; side planes
// of one byte a sample only (I420). A step that the run covers only in
// part is worked whole aside and the run's samples copied; samples past
// the last step and in steps without windows go to SpotTrueChromaAvx2.
__attribute__((target("avx2"))) void StepTrueChromaAvx2(const SpotRun r, const ComposeStep* steps,
                                                        std::size_t stepCount, std::size_t column,
                                                        const FusedChromaSteps done) noexcept
{
    const std::size_t count = static_cast<std::size_t>((r.end - r.begin + 1) / 2);
    const std::size_t end = column + count;
    // Spots from .. to of the row by the gathers.
    auto gathered = [&r, column](std::size_t from, std::size_t to) {
        if (from >= to) return;
        SpotRun part = r;
        part.spot = r.spot + (from - column);
        part.begin = r.begin + 2 * static_cast<int>(from - column);
        part.end = part.begin + 2 * static_cast<int>(to - from);
        SpotTrueChromaAvx2(part);
    };
    const std::size_t firstStep = column / 16;
    const std::size_t lastStep = std::min(stepCount, (end + 15) / 16);
    const bool pairs = r.step == 2 && r.outV == r.outU + 1;  // interleaved output, V after U
    if (firstStep >= lastStep || !(r.step == 1 || pairs)) {
        gathered(column, end);
        return;
    }
    const SideCorrection& correction = r.state->side[r.side];
    TrueChromaSteps t{};
    t.u = r.u.data;
    t.v = r.v.data;
    t.uStride = r.u.stride;
    t.vStride = r.v.stride;
    t.correct = r.lutU != nullptr;
    t.gain = static_cast<std::int32_t>(correction.gain);
    t.roundU = static_cast<std::int32_t>(correction.offsetU * 256 + 32768);
    t.roundV = static_cast<std::int32_t>(correction.offsetV * 256 + 32768);
    t.outStep = r.step;
    // Output byte of spot `spot` of the row (U; V too for separate planes).
    auto outAt = [&r, column](std::size_t spot) {
        return ((r.begin - r.x0) / 2 + static_cast<std::ptrdiff_t>(spot - column)) * r.step;
    };
    std::size_t pending = column;  // first spot not yet written
    for (std::size_t k = firstStep; k < lastStep; ++k) {
        if (k == done.first && !done.leftOut && k < done.last && 16 * k >= column && 16 * done.last <= end) {
            // The kernel worked every one of the done steps.
            gathered(pending, 16 * k);
            pending = 16 * done.last;
            k = done.last - 1;
            continue;
        }
        const ComposeStep& step = steps[k];
        // The run's spots of this step: all sixteen, or at the run's ends
        // only some of them.
        const std::size_t from = std::max(16 * k, column), to = std::min(16 * k + 16, end);
        const bool whole = to - from == 16;
        if (step.base[0] == kNoWindows) {
            if (step.base[1] != kUncoveredStep) continue;
            gathered(pending, from);
            pending = to;
            // U and V alike, so one block for U,V pairs.
            const std::size_t n = to - from;
            std::memset(r.outU + outAt(from), kNoChroma, r.step == 1 ? n : 2 * n);
            if (r.step == 1) std::memset(r.outV + outAt(from), kNoChroma, n);
            continue;
        }
        gathered(pending, from);
        pending = to;
        // Steps with windows among the done ones the side kernel worked
        // along with the luma.
        if (whole && k >= done.first && k < done.last) continue;
        if (whole) {
            TrueChromaStep(t, step, r.outU + outAt(from), r.outV + outAt(from));
            continue;
        }
        // Part of a step: all sixteen samples worked aside, the run's ones
        // copied (as U,V pairs, or per plane).
        alignas(16) std::uint8_t aside[32];
        TrueChromaStep(t, step, aside, aside + 16);
        const std::size_t skip = from - 16 * k, n = to - from;
        if (r.step == 1) {
            std::memcpy(r.outU + outAt(from), aside + skip, n);
            std::memcpy(r.outV + outAt(from), aside + 16 + skip, n);
        } else {
            std::memcpy(r.outU + outAt(from), aside + 2 * skip, 2 * n);
        }
    }
    gathered(pending, end);
}
#endif

int Ramp(int side, int centre, int weight) noexcept
{
    return (side * weight + centre * (kRamp - weight) + kRamp / 2) / kRamp;
}

// The exact rules' crossfade, the zone's width divided by its reciprocal
// (exact for every sum of two weighted bytes, see rows.h).
int CrossfadeBy(int side, int centre, int sideWeight, int divisor, const Reciprocal& reciprocal) noexcept
{
    return DivideByReciprocal(static_cast<std::uint32_t>(side * sideWeight + centre * (divisor - sideWeight)),
                              reciprocal);
}

// The recomputed luma of a run of pixels in the centre frame's columns
// (blend zones, fill columns) from the side luma the kernels wrote there:
// uncovered pixels (fill distance 0) take the centre's, covered ones are
// corrected, mixed with the centre by distance when ramp, then crossfaded
// when blend. The same bytes as working each pixel from its entry.
struct LumaRecompute {
    std::uint8_t* out;             // the kernels' side luma in, the result out
    const std::uint8_t* centre;    // the centre frame's luma of the same pixels
    const std::uint8_t* distance;  // their fill distances
    int count;
    const std::uint8_t* lut;  // the side's luma table, or null: no correction
    std::int64_t gain;        // and its gain (65536ths)
    bool ramp;
    bool blend;
    int weight;  // blend: the first pixel's side weight, changing by step per pixel
    int step;
    int divisor;
    Reciprocal reciprocal;
};

void RecomputeLuma(const LumaRecompute& r) noexcept
{
    for (int i = 0; i < r.count; ++i) {
        const int d = r.distance[i];
        const int centre = r.centre[i];
        if (d == 0) {
            r.out[i] = static_cast<std::uint8_t>(centre);
            continue;
        }
        int v = r.out[i];
        if (r.lut != nullptr) v = r.lut[v];
        if (r.ramp) v = Ramp(v, centre, d);
        if (r.blend) v = CrossfadeBy(v, centre, r.weight + r.step * i, r.divisor, r.reciprocal);
        r.out[i] = static_cast<std::uint8_t>(v);
    }
}

#if ZELVO_COMPOSE_X86
namespace {

// What the eight-lane groups of a run of recomputed luma or chroma share:
// the ramp towards the centre and the crossfade, the zone's width divided
// by its reciprocal's multiplication (which 32 bits hold when it fits32).
struct FinishLanes {
    bool ramp, blend;
    __m256i zero, four, eight, divisor, multiplier;
    __m128i shift;
};

__attribute__((target("avx2"), always_inline)) inline FinishLanes FinishLanesOf(bool ramp, bool blend,
                                                                                int divisor,
                                                                                const Reciprocal& reciprocal)
{
    return FinishLanes{ramp,
                       blend,
                       _mm256_setzero_si256(),
                       _mm256_set1_epi32(4),
                       _mm256_set1_epi32(8),
                       _mm256_set1_epi32(divisor),
                       _mm256_set1_epi32(static_cast<int>(reciprocal.multiplier)),
                       _mm_cvtsi32_si128(reciprocal.shift)};
}

// The side weights of a group's eight pixels, the first one's weight
// changing by step per pixel.
__attribute__((target("avx2"), always_inline)) inline __m256i WeightLanes(int weight, int step)
{
    return _mm256_add_epi32(_mm256_set1_epi32(weight),
                            _mm256_mullo_epi32(_mm256_set1_epi32(step), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

// Eight corrected side values mixed with the centre's by fill distance d
// when ramp, then crossfaded by their side weights when blend; the
// centre's where d is 0 (uncovered).
__attribute__((target("avx2"), always_inline)) inline __m256i Finish8(const FinishLanes& k, __m256i side,
                                                                     __m256i centre, __m256i d, __m256i weight)
{
    if (k.ramp)
        side = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(side, d), _mm256_mullo_epi32(centre, _mm256_sub_epi32(k.eight, d))),
                             k.four),
            3);
    if (k.blend) {
        const __m256i numerator =
            _mm256_add_epi32(_mm256_mullo_epi32(side, weight), _mm256_mullo_epi32(centre, _mm256_sub_epi32(k.divisor, weight)));
        side = _mm256_srl_epi32(_mm256_mullo_epi32(numerator, k.multiplier), k.shift);
    }
    return _mm256_blendv_epi8(side, centre, _mm256_cmpeq_epi32(d, k.zero));
}

}  // namespace

// RecomputeLuma eight pixels at a time in 32-bit lanes, for the AVX2
// kernel set: the table's value is min(255, (v gain + 32768) >> 16), the
// crossfade's division the reciprocal's multiplication, which 32 bits
// hold when it fits32.
__attribute__((target("avx2"))) void RecomputeLumaAvx2(const LumaRecompute& r) noexcept
{
    int i = 0;
    if (!r.blend || r.reciprocal.fits32) {
        const __m256i gain = _mm256_set1_epi32(static_cast<int>(r.gain));
        const __m256i half = _mm256_set1_epi32(32768), top = _mm256_set1_epi32(255);
        const FinishLanes k = FinishLanesOf(r.ramp, r.blend, r.divisor, r.reciprocal);
        const __m256i weightStep = _mm256_set1_epi32(8 * r.step);
        __m256i weight = WeightLanes(r.weight, r.step);
        // Locals, so that the stores cannot make the compiler reload them.
        std::uint8_t* const out = r.out;
        const std::uint8_t* const centre = r.centre;
        const std::uint8_t* const distance = r.distance;
        const bool correct = r.lut != nullptr;
        const int count = r.count;
        for (; i + 8 <= count; i += 8) {
            __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + i)));
            const __m256i c = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(centre + i)));
            const __m256i d = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(distance + i)));
            if (correct)
                v = _mm256_min_epi32(_mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, gain), half), 16), top);
            v = Finish8(k, v, c, d, weight);
            if (k.blend) weight = _mm256_add_epi32(weight, weightStep);
            const __m256i words = _mm256_packus_epi32(v, v);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(ordered));
        }
    }
    if (i < r.count) {
        LumaRecompute rest = r;
        rest.out += i;
        rest.centre += i;
        rest.distance += i;
        rest.count -= i;
        rest.weight += r.step * i;
        RecomputeLuma(rest);
    }
}
#endif

// The recomputed chroma of a run of chroma samples in the centre frame's
// columns, from side samples worked out before (at their true position,
// or the kernels' nearest ones): as RecomputeLuma, with the upper row's
// fill distance of each sample's column.
struct ChromaRecompute {
    const std::uint8_t* sideU;  // the side samples, sideStep bytes apart
    const std::uint8_t* sideV;
    std::ptrdiff_t sideStep;
    const std::uint8_t* centreU;  // the centre frame's samples, centreStep apart
    const std::uint8_t* centreV;
    std::ptrdiff_t centreStep;
    const std::uint8_t* distance;  // the fill distances, two bytes apart
    std::uint8_t* outU;            // the results, outStep apart
    std::uint8_t* outV;
    std::ptrdiff_t outStep;
    int count;
    const std::uint8_t* lutU;  // the side's chroma tables, or null: no correction
    const std::uint8_t* lutV;
    bool ramp;
    bool blend;
    int weight;  // blend: the first sample's side weight, changing by step per sample
    int step;
    int divisor;
    Reciprocal reciprocal;
    const SideCorrection* correction;  // what the tables hold, for the vector code
};

void RecomputeChroma(const ChromaRecompute& r) noexcept
{
    for (int i = 0; i < r.count; ++i) {
        const int d = r.distance[2 * i];
        const int centreU = r.centreU[i * r.centreStep], centreV = r.centreV[i * r.centreStep];
        int u = centreU, v = centreV;
        if (d != 0) {
            u = r.sideU[i * r.sideStep];
            v = r.sideV[i * r.sideStep];
            if (r.lutU != nullptr) {
                u = r.lutU[u];
                v = r.lutV[v];
            }
            if (r.ramp) {
                u = Ramp(u, centreU, d);
                v = Ramp(v, centreV, d);
            }
            if (r.blend) {
                const int weight = r.weight + r.step * i;
                u = CrossfadeBy(u, centreU, weight, r.divisor, r.reciprocal);
                v = CrossfadeBy(v, centreV, weight, r.divisor, r.reciprocal);
            }
        }
        r.outU[i * r.outStep] = static_cast<std::uint8_t>(u);
        r.outV[i * r.outStep] = static_cast<std::uint8_t>(v);
    }
}

#if ZELVO_COMPOSE_X86
namespace {

// Eight samples of U and of V, 32-bit lanes, from planes of their own
// (step 1) or from U,V pairs (step 2, V right after U: sixteen bytes).
struct Chroma8Lanes {
    __m256i u, v;
};

__attribute__((target("avx2"), always_inline)) inline Chroma8Lanes LoadChroma8(const std::uint8_t* u,
                                                                              const std::uint8_t* v,
                                                                              std::ptrdiff_t step)
{
    if (step == 1)
        return Chroma8Lanes{_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u))),
                            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)))};
    const __m128i split = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u)),
                                           _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
    return Chroma8Lanes{_mm256_cvtepu8_epi32(split), _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(split, split))};
}

// Every second byte from p (p[0], p[2], .. p[14]) in 32-bit lanes, from
// two loads of eight bytes that end at p[14].
__attribute__((target("avx2"), always_inline)) inline __m256i EvenBytes8(const std::uint8_t* p)
{
    const __m128i both = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 7)));
    const __m128i even = _mm_shuffle_epi8(both, _mm_setr_epi8(0, 2, 4, 6, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1));
    return _mm256_cvtepu8_epi32(even);
}

}  // namespace

// RecomputeChroma eight samples of each plane at a time, for the AVX2
// kernel set: the same sums as the tables (BuildTables), the ramp and the
// crossfade's reciprocal in 32-bit lanes, where it fits32. Every step is
// 1, or 2 for U,V pairs.
__attribute__((target("avx2"))) void RecomputeChromaAvx2(const ChromaRecompute& r) noexcept
{
    auto fits = [](const std::uint8_t* u, const std::uint8_t* v, std::ptrdiff_t step) {
        return step == 1 || (step == 2 && v == u + 1);
    };
    int i = 0;
    if ((!r.blend || r.reciprocal.fits32) && (r.lutU == nullptr || r.correction != nullptr) &&
        fits(r.sideU, r.sideV, r.sideStep) && fits(r.centreU, r.centreV, r.centreStep) &&
        fits(r.outU, r.outV, r.outStep)) {
        const bool correct = r.lutU != nullptr;
        const __m256i gain = _mm256_set1_epi32(correct ? static_cast<int>(r.correction->gain) : 0);
        const __m256i roundU = _mm256_set1_epi32(correct ? static_cast<int>(r.correction->offsetU * 256 + 32768) : 0);
        const __m256i roundV = _mm256_set1_epi32(correct ? static_cast<int>(r.correction->offsetV * 256 + 32768) : 0);
        const __m256i top = _mm256_set1_epi32(255);
        const FinishLanes k = FinishLanesOf(r.ramp, r.blend, r.divisor, r.reciprocal);
        const __m256i weightStep = _mm256_set1_epi32(8 * r.step);
        __m256i weight = WeightLanes(r.weight, r.step);
        for (; i + 8 <= r.count; i += 8) {
            Chroma8Lanes side = LoadChroma8(r.sideU + i * r.sideStep, r.sideV + i * r.sideStep, r.sideStep);
            const Chroma8Lanes centre =
                LoadChroma8(r.centreU + i * r.centreStep, r.centreV + i * r.centreStep, r.centreStep);
            const __m256i d = EvenBytes8(r.distance + 2 * i);
            if (correct) {
                // The tables' values: the sum, clamped to a byte.
                side.u = _mm256_min_epi32(_mm256_max_epi32(CorrectChroma8(side.u, gain, roundU), k.zero), top);
                side.v = _mm256_min_epi32(_mm256_max_epi32(CorrectChroma8(side.v, gain, roundV), k.zero), top);
            }
            const __m256i u = Finish8(k, side.u, centre.u, d, weight);
            const __m256i v = Finish8(k, side.v, centre.v, d, weight);
            if (r.blend) weight = _mm256_add_epi32(weight, weightStep);
            // [U 0-3, V 0-3 | U 4-7, V 4-7] as bytes of 32-bit groups, then
            // U 0-7 in bytes 0..7 and V 0-7 in 8..15.
            const __m256i words = _mm256_packus_epi32(u, v);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            const __m128i uv = _mm256_castsi256_si128(
                _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5)));
            if (r.outStep == 1) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(r.outU + i), uv);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(r.outV + i), _mm_unpackhi_epi64(uv, uv));
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(r.outU + 2 * i), _mm_unpacklo_epi8(uv, _mm_unpackhi_epi64(uv, uv)));
            }
        }
    }
    if (i < r.count) {
        ChromaRecompute rest = r;
        rest.sideU += i * r.sideStep;
        rest.sideV += i * r.sideStep;
        rest.centreU += i * r.centreStep;
        rest.centreV += i * r.centreStep;
        rest.distance += 2 * i;
        rest.outU += i * r.outStep;
        rest.outV += i * r.outStep;
        rest.count -= i;
        rest.weight += r.step * i;
        RecomputeChroma(rest);
    }
}
#endif

// One side region or blend zone clipped to the window.
struct Span {
    int begin;
    int end;
    int side;  // 0 left, 1 right
    bool blend;
    int fadeOrigin;  // blend: side weight at column x is fadeOrigin + fadeStep * x
    int fadeStep;
    int divisor;
    Reciprocal reciprocal;
};

}  // namespace

bool EnhanceReadsZoneSideLuma(const EnhanceCall& call) noexcept
{
    return !fromEntries &&
           MadeFor(*call.state, call.frameWidth, call.frameHeight, call.leftBlendEnd, call.rightBlendStart);
}

bool EnhanceFillsUncovered(const EnhanceCall& call) noexcept
{
    // As the pass decides (EnhanceRowPair).
    return (call.state->flags & ZELVO_ENHANCE_FILL) != 0 &&
           MadeFor(*call.state, call.frameWidth, call.frameHeight, call.leftBlendEnd, call.rightBlendStart);
}

bool EnhanceRewritesSideChroma(const EnhanceCall& call) noexcept
{
    return (call.state->flags & ZELVO_ENHANCE_CHROMA) != 0 && call.frameWidth >= 2 && call.frameHeight >= 2;
}

bool FusableTrueChroma(const EnhanceCall& call, int side, int y, std::ptrdiff_t outStep, TrueChromaSteps* t,
                       int* origin, int* stepCount) noexcept
{
#if ZELVO_COMPOSE_X86
    const EnhancedState& st = *call.state;
    const FrameView& frame = side == 0 ? call.left : call.right;
    // The pass's conditions for the steps (EnhanceRowPair), and planes the
    // kernel can take them from.
    if (!call.avx2 || (st.flags & ZELVO_ENHANCE_CHROMA) == 0 || st.chromaSteps == nullptr ||
        !SpotsServe(st, call.frameWidth, call.frameHeight, call.x0, y))
        return false;
    if (frame.u.step != 1 || frame.v.step != 1 || (outStep != 1 && outStep != 2)) return false;
    const SideCorrection& correction = st.side[side];
    *t = TrueChromaSteps{};
    t->steps = st.chromaSteps +
               (static_cast<std::size_t>(side) * st.spotRows + static_cast<std::size_t>(y / 2)) * st.chromaStepCount;
    t->u = frame.u.data;
    t->v = frame.v.data;
    t->uStride = frame.u.stride;
    t->vStride = frame.v.stride;
    t->correct = (st.flags & ZELVO_ENHANCE_EXPOSURE) != 0;
    t->gain = static_cast<std::int32_t>(correction.gain);
    t->roundU = static_cast<std::int32_t>(correction.offsetU * 256 + 32768);
    t->roundV = static_cast<std::int32_t>(correction.offsetV * 256 + 32768);
    t->outStep = outStep;
    *origin = side == 0 ? 0 : 2 * call.frameWidth;
    *stepCount = static_cast<int>(st.chromaStepCount);
    return true;
#else
    (void)call;
    (void)side;
    (void)y;
    (void)outStep;
    (void)t;
    (void)origin;
    (void)stepCount;
    return false;
#endif
}

bool FusableZoneChroma(const EnhanceCall& call, int side, int y, std::ptrdiff_t outStep, TrueChromaSteps* t,
                       int* origin, int* stepCount) noexcept
{
    const EnhancedState& st = *call.state;
    int unused = 0;
    // The side columns' conditions, and the pass's for the fill columns'
    // steps (EnhanceRowPair).
    if (!FusableTrueChroma(call, side, y, outStep, t, origin, &unused) || st.zoneSteps == nullptr ||
        !EnhanceReadsZoneSideLuma(call))
        return false;
    t->steps = ZoneStepsOf(st, y, side);
    *origin = side == 0 ? call.frameWidth : st.zoneRightStart;
    *stepCount = static_cast<int>(side == 0 ? st.zoneStepsLeft : st.zoneStepsRight);
    return true;
}

const EnhancedState* ActiveEnhancedState(const CombineParam& record) noexcept
{
    const EnhancedState* s = StateOf(record);
    return s != nullptr && s->flags != 0 ? s : nullptr;
}

// ---- the pass -----------------------------------------------------------------

void EnhanceRowPair(const EnhanceCall& c, const EnhanceRows& r) noexcept
{
    const EnhancedState& st = *c.state;
    const bool exposure = (st.flags & ZELVO_ENHANCE_EXPOSURE) != 0;
    const bool trueChroma = (st.flags & ZELVO_ENHANCE_CHROMA) != 0;
    const int W = c.frameWidth;
    // The distances are those of the geometry the mode was set for.
    const bool fill = (st.flags & ZELVO_ENHANCE_FILL) != 0 &&
                      MadeFor(st, W, c.frameHeight, c.leftBlendEnd, c.rightBlendStart);
    const int chromaWidth = W / 2;
    const int chromaHeight = c.frameHeight / 2;

    Span spans[4];
    int count = 0;
    auto add = [&](int begin, int end, int side, bool blend, int origin, int step, int divisor,
                   const Reciprocal& reciprocal) {
        begin = std::max(begin, c.x0);
        end = std::min(end, c.x1);
        if (begin < end) spans[count++] = Span{begin, end, side, blend, origin, step, divisor, reciprocal};
    };
    const Reciprocal none{1, 0, true};
    add(0, c.leftBlendStart, 0, false, 0, 0, 1, none);
    add(c.leftBlendStart, c.leftBlendEnd, 0, true, c.leftBlendEnd, -1, c.leftBlendEnd - c.leftBlendStart, c.leftFade);
    add(c.rightBlendStart, c.rightBlendEnd, 1, true, -c.rightBlendStart, 1, c.rightBlendEnd - c.rightBlendStart,
        c.rightFade);
    add(c.rightBlendEnd, c.x1, 1, false, 0, 0, 1, none);

    const std::ptrdiff_t y = r.y;
    const MapEntry* upperEntries = c.map + static_cast<std::size_t>(y) * c.mapWidth;
    const MapEntry* lowerEntries = r.pair ? upperEntries + c.mapWidth : nullptr;
    const std::uint8_t* fillUpper = nullptr;
    const std::uint8_t* fillLower = nullptr;
    if (fill) {
        fillUpper = st.fill + static_cast<std::size_t>(y) * st.fillColumns;
        if (r.pair) fillLower = fillUpper + st.fillColumns;
    }
    const std::ptrdiff_t chromaRow = y / 2;
    // Whether the kernels wrote side luma into the blend zones, and the
    // fill distances are the table's (EnhanceReadsZoneSideLuma).
    const bool zoneLuma = EnhanceReadsZoneSideLuma(c);
#if ZELVO_COMPOSE_X86
    void (*const Recompute)(const LumaRecompute&) noexcept = c.avx2 ? RecomputeLumaAvx2 : RecomputeLuma;
    void (*const SpotChroma)(SpotRun) noexcept = c.avx2 ? SpotTrueChromaAvx2 : SpotTrueChroma;
    void (*const RecomputeSideChroma)(const ChromaRecompute&) noexcept = c.avx2 ? RecomputeChromaAvx2 : RecomputeChroma;
    void (*const CorrectRow)(std::uint8_t*, std::size_t, const std::uint8_t*, std::int64_t) noexcept =
        c.avx2 ? (CpuHasVbmi() ? CorrectLumaVbmi : CorrectLumaAvx2) : CorrectLuma;
#else
    void (*const Recompute)(const LumaRecompute&) noexcept = RecomputeLuma;
    void (*const SpotChroma)(SpotRun) noexcept = SpotTrueChroma;
    void (*const RecomputeSideChroma)(const ChromaRecompute&) noexcept = RecomputeChroma;
    void (*const CorrectRow)(std::uint8_t*, std::size_t, const std::uint8_t*, std::int64_t) noexcept = CorrectLuma;
#endif
    // The spots hold the chroma samples of windows on an even column and
    // row, for the table's geometry when the mode was set.
    const bool spots = SpotsServe(st, W, c.frameHeight, c.x0, static_cast<int>(y));

    for (int i = 0; i < count; ++i) {
        const Span& span = spans[i];
        const FrameView& frame = span.side == 0 ? c.left : c.right;
        const std::uint8_t* lut[3] = {st.table[span.side][kY], st.table[span.side][kU], st.table[span.side][kV]};

        // The fill columns of the span: W .. 2W - 1 when the fill is on.
        const int fillBegin = fill ? std::clamp(W, span.begin, span.end) : span.end;
        const int fillEnd = fill ? std::clamp(2 * W, span.begin, span.end) : span.end;
        const std::ptrdiff_t fillOrigin = span.side == 0 ? -W : (st.leftBlendEnd - W) - st.rightBlendStart;
        auto fillIndex = [&](int x) -> std::ptrdiff_t {
            return x >= fillBegin && x < fillEnd ? x + fillOrigin : -1;
        };

        // Luma. Outside the blend zones and the fill columns the kernels
        // wrote the exact sample, or 0 where there is none (which the
        // table keeps at 0): only the correction is left to apply.
        auto correct = [&](int begin, int end) {
            if (!exposure || begin >= end) return;
            // Locals, so that the byte stores cannot make the compiler
            // reload the pointers.
            const std::uint8_t* const table = lut[kY];
            const std::int64_t gain = st.side[span.side].gain;
            const std::size_t columns = static_cast<std::size_t>(end - begin);
            CorrectRow(r.lumaUpper + (begin - c.x0), columns, table, gain);
            if (r.pair) CorrectRow(r.lumaLower + (begin - c.x0), columns, table, gain);
        };
        const int recomputeBegin = span.blend ? span.begin : fillBegin;
        const int recomputeEnd = span.blend ? span.end : fillEnd;
        correct(span.begin, recomputeBegin);
        correct(recomputeEnd, span.end);
#if defined(__GNUC__) || defined(__clang__)
        // The next row pair's entries of the recomputed columns, which
        // nothing else reads (the kernels take the composition-ready form):
        // asked for now, they are in the cache when that pair comes. With
        // the side luma and the spots the pass reads no entries.
        if (!(zoneLuma && spots) && recomputeBegin < recomputeEnd && static_cast<int>(y) + 3 < c.frameHeight) {
            const char* first = reinterpret_cast<const char*>(upperEntries + 2 * c.mapWidth + recomputeBegin);
            const char* last = reinterpret_cast<const char*>(upperEntries + 3 * c.mapWidth + recomputeEnd);
            const std::size_t bytes = static_cast<std::size_t>(recomputeEnd - recomputeBegin) * sizeof(MapEntry);
            for (std::size_t k = 0; k < bytes; k += 64) {
                __builtin_prefetch(first + k);
                __builtin_prefetch(last - bytes + k);
            }
        }
#endif
        if (zoneLuma && recomputeBegin < recomputeEnd) {
            // The kernels wrote the side luma here (blend zones included),
            // and the fill distances tell the covered pixels.
            const std::ptrdiff_t row = y;
            LumaRecompute run{r.lumaUpper + (recomputeBegin - c.x0),
                              c.centre.y.data + row * c.centre.y.stride + (recomputeBegin - W),
                              st.fill + static_cast<std::size_t>(y) * st.fillColumns + (recomputeBegin + fillOrigin),
                              recomputeEnd - recomputeBegin,
                              exposure ? lut[kY] : nullptr,
                              st.side[span.side].gain,
                              fill,
                              span.blend,
                              span.blend ? span.fadeOrigin + span.fadeStep * recomputeBegin : 0,
                              span.fadeStep,
                              span.divisor,
                              span.reciprocal};
            Recompute(run);
            if (r.pair) {
                run.out = r.lumaLower + (recomputeBegin - c.x0);
                run.centre += c.centre.y.stride;
                run.distance += st.fillColumns;
                Recompute(run);
            }
        }
        for (int x = zoneLuma ? recomputeEnd : recomputeBegin; x < recomputeEnd; ++x) {
            const std::ptrdiff_t out = x - c.x0;
            const std::ptrdiff_t f = fillIndex(x);
            const int weight = span.blend ? span.fadeOrigin + span.fadeStep * x : 0;
            // One pixel from scratch: corrected side sample, centre fill,
            // crossfade. Every column here lies inside the centre frame. A
            // covered fill pixel a whole ramp away from the uncovered ones
            // keeps the side sample, which the kernels wrote (written).
            auto luma = [&](const MapEntry& e, std::ptrdiff_t row, const std::uint8_t* fillRow,
                            std::uint8_t written) -> std::uint8_t {
                if (!span.blend && e.valid != 0 && fillRow[f] == kRamp) return exposure ? lut[kY][written] : written;
                const int centre = c.centre.y.At(x - W, row);
                if (e.valid == 0) return static_cast<std::uint8_t>(centre);
                int v = SideLumaOf(frame.y, e);
                if (exposure) v = lut[kY][v];
                if (f >= 0) v = Ramp(v, centre, fillRow[f]);
                if (span.blend) v = CrossfadeBy(v, centre, weight, span.divisor, span.reciprocal);
                return static_cast<std::uint8_t>(v);
            };
            r.lumaUpper[out] = luma(upperEntries[x], y, fillUpper, r.lumaUpper[out]);
            if (r.pair) r.lumaLower[out] = luma(lowerEntries[x], y + 1, fillLower, r.lumaLower[out]);
        }

        // Chroma, at the span's chroma-carrying columns (an even distance
        // from the window's first column, both columns in the window).
        if (!r.pair) continue;
        const int lastChroma = std::min(span.end, c.x1 - 1);
        const PlaneView sideU = frame.u, sideV = frame.v, centreU = c.centre.u, centreV = c.centre.v;
        const std::uint8_t* const lutU = lut[kU];
        const std::uint8_t* const lutV = lut[kV];
        std::uint8_t* const outU = r.u;
        std::uint8_t* const outV = r.v;
        const std::ptrdiff_t chromaStep = r.chromaStep;
        const int firstChroma = span.begin + ((span.begin - c.x0) & 1);
        // Outside the blend zones and the fill columns the kernels wrote
        // the exact rule's sample, or kNoChroma where there is none: with
        // true-position chroma the covered samples are worked again, in a
        // loop of their own; without, only the correction is left to
        // apply, to the covered ones.
        const bool trueChromaHere = trueChroma && chromaWidth > 0 && chromaHeight > 0;
        auto plainChroma = [&](int begin, int end) {
            if (begin >= end) return;
            // The columns outside the centre frame from their spots, when
            // the window's chroma samples are the ones worked out; the
            // rest from the entries.
            const int spotBegin = span.side == 0 ? 0 : 2 * W;
            const int spotEnd = spotBegin + W;
            int from = std::max(begin, spotBegin), to = std::min(end, spotEnd);
            if (!spots || from >= to) from = to = end;
            const std::size_t firstSpot =
                (static_cast<std::size_t>(span.side) * st.spotRows + static_cast<std::size_t>(y / 2)) *
                    st.spotColumns +
                static_cast<std::size_t>((from - spotBegin) / 2);
            if (trueChromaHere) {
                auto entries = [&](int b, int e) {
                    if (b < e)
                        SideTrueChroma(SideChromaRun{upperEntries, lowerEntries, b, e, c.x0, sideU, sideV,
                                                     chromaWidth, chromaHeight, exposure ? lutU : nullptr, lutV,
                                                     outU, outV, chromaStep});
                };
                entries(begin, from);
                if (from < to) {
                    const SpotRun run{&st,         firstSpot,    from, to,   c.x0,       sideU,       sideV,
                                      chromaWidth, chromaHeight, exposure ? lutU : nullptr, lutV, outU,
                                      outV,        chromaStep,   span.side};
#if ZELVO_COMPOSE_X86
                    if (c.avx2 && st.chromaSteps != nullptr && sideU.step == 1 && sideV.step == 1) {
                        const std::size_t row = static_cast<std::size_t>(span.side) * st.spotRows +
                                                static_cast<std::size_t>(y / 2);
                        StepTrueChromaAvx2(run, st.chromaSteps + row * st.chromaStepCount, st.chromaStepCount,
                                           static_cast<std::size_t>((from - spotBegin) / 2),
                                           r.trueChromaDone[span.side]);
                    } else {
                        SpotChroma(run);
                    }
#else
                    SpotChroma(run);
#endif
                }
                entries(to, end);
                return;
            }
            if (!exposure) return;
            auto correctChroma = [&](int b, int e) {
                for (int x = b; x < e; x += 2) {
                    if (upperEntries[x].valid == 0) continue;
                    const std::ptrdiff_t sample = (x - c.x0) / 2 * chromaStep;
                    outU[sample] = lutU[outU[sample]];
                    outV[sample] = lutV[outV[sample]];
                }
            };
            correctChroma(begin, from);
            if (from < to) {
                // A spot is kNoSpot where the entry has no position.
                const std::uint16_t* const spotX = st.spotX + firstSpot;
                const int n = (to - from + 1) / 2;
                std::ptrdiff_t sample = (from - c.x0) / 2 * chromaStep;
#if ZELVO_COMPOSE_X86
                if (c.avx2) {
                    CorrectSpotChromaAvx2(spotX, n, outU + sample, outV + sample, chromaStep, st.side[span.side],
                                          lutU, lutV);
                    correctChroma(to, end);
                    return;
                }
#endif
                for (int j = 0; j < n; ++j, sample += chromaStep) {
                    if (spotX[j] == kNoSpot) continue;
                    outU[sample] = lutU[outU[sample]];
                    outV[sample] = lutV[outV[sample]];
                }
            }
            correctChroma(to, end);
        };
        // The recomputed columns, from a chroma-carrying one.
        const int chromaBegin = std::max(firstChroma, recomputeBegin + ((recomputeBegin - firstChroma) & 1));
        const int chromaEnd = std::min(lastChroma, recomputeEnd);
        if (chromaBegin >= chromaEnd) {
            plainChroma(firstChroma, lastChroma);
            continue;
        }
        plainChroma(firstChroma, chromaBegin);
        plainChroma(chromaBegin + ((chromaEnd - chromaBegin + 1) & ~1), lastChroma);
        if (zoneLuma && spots) {
            // Every column here is a fill column, whose spots were worked
            // out and whose distances tell the covered samples. Without
            // true chroma the kernels wrote the side's nearest samples.
            const int samples = (chromaEnd - chromaBegin + 1) / 2;
            // The first sample's place in its side's part of the row's
            // spots.
            const std::size_t zoneFirst =
                static_cast<std::size_t>((chromaBegin - (span.side == 0 ? W : st.zoneRightStart)) / 2);
            const std::size_t part = ZoneSpotsOf(st, static_cast<int>(y), span.side);
            constexpr int kChunk = 128;
            for (int done = 0; done < samples; done += kChunk) {
                const int n = std::min(kChunk, samples - done);
                const int x = chromaBegin + 2 * done;
                const std::ptrdiff_t sample = (x - c.x0) / 2 * chromaStep;
                std::uint8_t trueU[kChunk], trueV[kChunk];
                ChromaRecompute run{outU + sample,
                                    outV + sample,
                                    chromaStep,
                                    centreU.data + chromaRow * centreU.stride + (x - W) / 2 * centreU.step,
                                    centreV.data + chromaRow * centreV.stride + (x - W) / 2 * centreV.step,
                                    centreU.step,
                                    st.fill + static_cast<std::size_t>(y) * st.fillColumns + (x + fillOrigin),
                                    outU + sample,
                                    outV + sample,
                                    chromaStep,
                                    n,
                                    exposure ? lutU : nullptr,
                                    lutV,
                                    fill,
                                    span.blend,
                                    span.blend ? span.fadeOrigin + span.fadeStep * x : 0,
                                    2 * span.fadeStep,
                                    span.divisor,
                                    span.reciprocal,
                                    &st.side[span.side]};
                const std::size_t runSpot = zoneFirst + static_cast<std::size_t>(done);
                const FusedChromaSteps& fused = r.zoneChromaDone[span.side];
                if (trueChromaHere && !fused.leftOut && 16 * fused.first <= runSpot &&
                    runSpot + static_cast<std::size_t>(n) <= 16 * fused.last) {
                    // The side kernel wrote the run's true chroma, corrected.
                    run.lutU = nullptr;
                    run.lutV = nullptr;
                } else if (trueChromaHere) {
                    const SpotRun zone{&st,   part + runSpot,
                                       x,     x + 2 * n,
                                       x,     sideU,
                                       sideV, chromaWidth,
                                       chromaHeight, nullptr,
                                       nullptr, trueU,
                                       trueV, 1,
                                       span.side};
#if ZELVO_COMPOSE_X86
                    if (c.avx2 && st.zoneSteps != nullptr && sideU.step == 1 && sideV.step == 1) {
                        StepTrueChromaAvx2(zone, ZoneStepsOf(st, static_cast<int>(y), span.side),
                                           span.side == 0 ? st.zoneStepsLeft : st.zoneStepsRight,
                                           runSpot, FusedChromaSteps{0, 0, false});
                    } else {
                        SpotChroma(zone);
                    }
#else
                    SpotChroma(zone);
#endif
                    run.sideU = trueU;
                    run.sideV = trueV;
                    run.sideStep = 1;
                }
                RecomputeSideChroma(run);
            }
            continue;
        }
        for (int x = chromaBegin; x < chromaEnd; x += 2) {
            const std::ptrdiff_t out = x - c.x0;
            const std::ptrdiff_t f = fillIndex(x);
            const MapEntry& e = upperEntries[x];
            const std::ptrdiff_t sample = out / 2 * chromaStep;
            const bool inCentre = span.blend || f >= 0;
            int cu, cv;
            if (e.valid == 0) {
                cu = inCentre ? centreU.At((x - W) / 2, chromaRow) : 128;
                cv = inCentre ? centreV.At((x - W) / 2, chromaRow) : 128;
            } else {
                if (trueChroma && chromaWidth > 0 && chromaHeight > 0) {
                    const ChromaSpot spot = ChromaSpotOf(chromaWidth, chromaHeight, e, lowerEntries[x]);
                    cu = ChromaAt(sideU, spot);
                    cv = ChromaAt(sideV, spot);
                } else {
                    cu = NearestChroma(sideU, e);
                    cv = NearestChroma(sideV, e);
                }
                if (exposure) {
                    cu = lutU[cu];
                    cv = lutV[cv];
                }
                if (inCentre) {
                    const int centreUValue = centreU.At((x - W) / 2, chromaRow);
                    const int centreVValue = centreV.At((x - W) / 2, chromaRow);
                    if (f >= 0) {
                        cu = Ramp(cu, centreUValue, fillUpper[f]);
                        cv = Ramp(cv, centreVValue, fillUpper[f]);
                    }
                    if (span.blend) {
                        const int weight = span.fadeOrigin + span.fadeStep * x;
                        cu = CrossfadeBy(cu, centreUValue, weight, span.divisor, span.reciprocal);
                        cv = CrossfadeBy(cv, centreVValue, weight, span.divisor, span.reciprocal);
                    }
                }
            }
            outU[sample] = static_cast<std::uint8_t>(cu);
            outV[sample] = static_cast<std::uint8_t>(cv);
        }
    }
}

// ---- measurement -----------------------------------------------------------------

namespace {

struct Sums {
    std::uint64_t side = 0, centre = 0, sideU = 0, centreU = 0, sideV = 0, centreV = 0;
    std::uint32_t count = 0;
};

// The zone's pairs of one side (0 left, 1 right). With the state's spots
// for the record's geometry (st non-null) the side chroma is read at the
// spots worked out for the fill columns, which are the same samples.
Sums MeasureZone(const CombineParam& record, const Geometry& g, const FrameView& side, const FrameView& centre,
                 int begin, int end, const EnhancedState* st, int sideIndex) noexcept
{
    Sums s;
    const std::size_t mapWidth = record.mapWidth;
    const int chromaWidth = g.width / 2, chromaHeight = g.height / 2;
    const std::ptrdiff_t lastX = chromaWidth - 1, lastY = chromaHeight - 1;
    const int step = MeasuredRowStep(g.height);
    for (int y = 0; y + 1 < g.height; y += step) {
        const MapEntry* upper = record.map + static_cast<std::size_t>(y) * mapWidth;
        const MapEntry* lower = upper + mapWidth;
        std::size_t spots = 0;
        if (st != nullptr) spots = ZoneSpotsOf(*st, y, sideIndex);
        const int spotOrigin = sideIndex == 0 ? g.width : (st != nullptr ? st->zoneRightStart : 0);
        for (int x = begin + ((begin - g.width) & 1); x < end; x += 2) {
            const MapEntry& e = upper[x];
            if (e.valid == 0) continue;
            const int sy = SideLumaOf(side.y, e);
            const int cy = centre.y.At(x - g.width, y);
            if (sy < kDark || sy > kBright || cy < kDark || cy > kBright) continue;
            s.side += static_cast<std::uint64_t>(sy);
            s.centre += static_cast<std::uint64_t>(cy);
            if (st != nullptr) {
                const std::size_t k = spots + static_cast<std::size_t>((x - spotOrigin) / 2);
                const ChromaSpot spot = StoredSpot(*st, k, lastX, lastY);
                s.sideU += static_cast<std::uint64_t>(ChromaAt(side.u, spot));
                s.sideV += static_cast<std::uint64_t>(ChromaAt(side.v, spot));
            } else {
                s.sideU += static_cast<std::uint64_t>(TrueChroma(side.u, chromaWidth, chromaHeight, e, lower[x]));
                s.sideV += static_cast<std::uint64_t>(TrueChroma(side.v, chromaWidth, chromaHeight, e, lower[x]));
            }
            s.centreU += centre.u.At((x - g.width) / 2, y / 2);
            s.centreV += centre.v.At((x - g.width) / 2, y / 2);
            ++s.count;
        }
    }
    return s;
}

std::int64_t Towards(std::int64_t current, std::int64_t target, std::int64_t alpha) noexcept
{
    return current + (((target - current) * alpha) >> 16);
}

void Update(SideCorrection& c, const Sums& s, std::int64_t alpha) noexcept
{
    c.samples = s.count;
    if (s.count < kMinSamples || s.side == 0) {
        c.samples = 0;
        return;
    }
    const std::int64_t n = s.count;
    const std::int64_t gain =
        std::clamp<std::int64_t>(static_cast<std::int64_t>((s.centre << 16) / s.side), kMinGain, kMaxGain);
    // What the gain alone would make of the side's chroma means, and what
    // the centre shows, in 256ths.
    auto offset = [&](std::uint64_t sideSum, std::uint64_t centreSum) {
        const std::int64_t predicted = 128 * 256 + (static_cast<std::int64_t>(sideSum) - 128 * n) * gain / (n * 256);
        const std::int64_t seen = static_cast<std::int64_t>(centreSum) * 256 / n;
        return std::clamp<std::int64_t>(seen - predicted, -kMaxOffset, kMaxOffset);
    };
    const std::int64_t du = offset(s.sideU, s.centreU);
    const std::int64_t dv = offset(s.sideV, s.centreV);
    if (!c.primed) {
        c.gain = gain;
        c.offsetU = du;
        c.offsetV = dv;
        c.primed = true;
        return;
    }
    c.gain = Towards(c.gain, gain, alpha);
    c.offsetU = Towards(c.offsetU, du, alpha);
    c.offsetV = Towards(c.offsetV, dv, alpha);
}

}  // namespace

}  // namespace zelvo::compose

// ---- exports ----------------------------------------------------------------------

using zelvo::compose::EnhancedState;

extern "C" {

ZELVO_API uint8_t ZELVO_CALL Zelvo_SetEnhancedMode(CombineParam* context, const ZelvoEnhanceSettings* settings)
{
    using namespace zelvo::compose;
    if (context == nullptr || settings == nullptr) return ZELVO_ERR_ARGUMENT;
    if ((settings->flags & ~kKnownFlags) != 0) return ZELVO_ERR_ARGUMENT;
    if (context->map == nullptr || !zelvo::RecordHasSlots(*context)) return ZELVO_ERR_ARGUMENT;
    Geometry g{};
    if (!GeometryOf(*context, &g)) return ZELVO_ERR_ARGUMENT;

    EnhancedState* current = StateOf(*context);
    const bool sameGeometry = current != nullptr && MadeFor(*current, g.width, g.height, g.lbe, g.rbs);
    EnhancedState* state = current;
    if (!sameGeometry) {
        // A new block, so that a failure leaves the old state as it was.
        const std::size_t columns =
            static_cast<std::size_t>(g.lbe - g.width) + static_cast<std::size_t>(2 * g.width - g.rbs);
        const std::uint64_t fillBytes = std::uint64_t{columns} * static_cast<std::uint64_t>(g.height);
        // The spots: 6 bytes for each chroma sample of both side frames;
        // the chroma steps 64 bytes for every sixteen of them.
        const int zoneRightStart = g.rbs + (g.rbs & 1);
        const std::size_t zoneLeft = static_cast<std::size_t>((g.lbe - g.width + 1) / 2);
        const std::size_t zoneColumns = zoneLeft + static_cast<std::size_t>((2 * g.width - zoneRightStart) / 2);
        const std::uint64_t sideSpots = 2 * std::uint64_t(g.width / 2) * std::uint64_t(g.height / 2);
        const std::uint64_t spotCount = sideSpots + std::uint64_t{zoneColumns} * std::uint64_t(g.height / 2);
        const std::size_t zoneStepsLeft = zoneLeft / 16, zoneStepsRight = (zoneColumns - zoneLeft) / 16;
        const std::uint64_t stepCount =
            (2 * std::uint64_t(g.width / 32) + zoneStepsLeft + zoneStepsRight) * std::uint64_t(g.height / 2);
        const std::uint64_t spotsAt = (sizeof(EnhancedState) + fillBytes + 31) & ~std::uint64_t{31};
        const std::uint64_t stepsAt = spotsAt + 6 * spotCount;
        void* block = zelvo::AllocateBytes(stepsAt + 63 + sizeof(ComposeStep) * stepCount);
        if (block == nullptr) return ZELVO_ERR_MEMORY;
        state = new (block) EnhancedState{};
        state->width = g.width;
        state->height = g.height;
        state->leftBlendEnd = g.lbe;
        state->rightBlendStart = g.rbs;
        state->fillColumns = columns;
        state->fill = static_cast<std::uint8_t*>(block) + sizeof(EnhancedState);
        state->spotColumns = static_cast<std::size_t>(g.width / 2);
        state->spotRows = static_cast<std::size_t>(g.height / 2);
        if (spotCount != 0) {
            std::uint8_t* const spots = static_cast<std::uint8_t*>(block) + spotsAt;
            state->spotX = reinterpret_cast<std::uint16_t*>(spots);
            state->spotY = state->spotX + spotCount;
            state->spotFx = spots + 4 * spotCount;
            state->spotFy = state->spotFx + spotCount;
            state->zoneBase = static_cast<std::size_t>(sideSpots);
            state->zoneColumns = zoneColumns;
            state->zoneLeft = zoneLeft;
            state->zoneRightStart = zoneRightStart;
            BuildSpots(*context, g, *state);
            BuildZoneSpots(*context, g, *state);
        }
        state->chromaStepCount = static_cast<std::size_t>(g.width / 32);
        state->zoneStepsLeft = zoneStepsLeft;
        state->zoneStepsRight = zoneStepsRight;
        if (stepCount != 0) {
            // Lines of 64 bytes, as the kernels load them. The offset lies
            // inside the block, so it fits an address.
            const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block) + static_cast<std::uintptr_t>(stepsAt);
            state->chromaSteps = reinterpret_cast<ComposeStep*>((at + 63) & ~std::uintptr_t{63});
            state->zoneSteps = state->chromaSteps + 2 * state->chromaStepCount * state->spotRows;
            BuildChromaSteps(g, *state);
        }
        if (!BuildFill(*context, g, *state)) {
            zelvo::FreeBytes(block);
            return ZELVO_ERR_MEMORY;
        }
        if (current != nullptr) {
            std::memcpy(state->side, current->side, sizeof state->side);
            state->measurements = current->measurements;
        } else {
            for (SideCorrection& c : state->side) c = SideCorrection{kUnitGain, 0, 0, 0, false};
        }
    }
    state->flags = settings->flags;
    state->timeConstantUs = settings->timeConstantUs == 0 ? kDefaultTimeConstantUs : settings->timeConstantUs;
    state->intervalUs = settings->intervalUs == 0 ? kDefaultIntervalUs : settings->intervalUs;
    state->alpha = AlphaOf(state->timeConstantUs, state->intervalUs);
    BuildTables(*state);
    if (state != current) zelvo::SetRecordSlot(*context, zelvo::RecordSlot::kEnhanced, state, ReleaseState);
    return ZELVO_OK;
}

ZELVO_API uint8_t ZELVO_CALL Zelvo_MeasureExposure(const ZelvoImage* left, const ZelvoImage* centre,
                                                    const ZelvoImage* right, uint16_t width, uint16_t height,
                                                    CombineParam* context)
{
    using namespace zelvo::compose;
    FrameView l{}, c{}, r{};
    if (!ImageFrameView(left, width, height, &l) || !ImageFrameView(centre, width, height, &c) ||
        !ImageFrameView(right, width, height, &r))
        return ZELVO_ERR_ARGUMENT;
    if (context == nullptr) return ZELVO_ERR_ARGUMENT;
    if (3u * width != context->mapWidth || height != context->mapHeight || (width & 1u) != 0)
        return ZELVO_ERR_ARGUMENT;
    if (context->map == nullptr) return ZELVO_ERR_ARGUMENT;
    EnhancedState* state = StateOf(*context);
    if (state == nullptr) return ZELVO_ERR_ARGUMENT;
    Geometry g{};
    if (!GeometryOf(*context, &g)) return ZELVO_ERR_ARGUMENT;

    // The spots are those of the geometry the mode was set for.
    const bool served = MadeFor(*state, g.width, g.height, g.lbe, g.rbs) && SpotsServe(*state, g.width, g.height, 0, 0);
    const EnhancedState* spots = served ? state : nullptr;
    const Sums leftSums = MeasureZone(*context, g, l, c, g.lbs, g.lbe, spots, 0);
    const Sums rightSums = MeasureZone(*context, g, r, c, g.rbs, g.rbe, spots, 1);
    Update(state->side[0], leftSums, state->alpha);
    Update(state->side[1], rightSums, state->alpha);
    ++state->measurements;
    BuildTables(*state);
    return ZELVO_OK;
}

ZELVO_API uint8_t ZELVO_CALL Zelvo_GetCorrections(const CombineParam* context, ZelvoCorrections* corrections)
{
    using namespace zelvo::compose;
    if (context == nullptr || corrections == nullptr) return ZELVO_ERR_ARGUMENT;
    const EnhancedState* state = StateOf(*context);
    if (state == nullptr) return ZELVO_ERR_ARGUMENT;
    auto side = [](const SideCorrection& s) {
        return ZelvoSideCorrection{static_cast<float>(static_cast<double>(s.gain) / 65536.0),
                                   static_cast<float>(static_cast<double>(s.offsetU) / 256.0),
                                   static_cast<float>(static_cast<double>(s.offsetV) / 256.0), s.samples};
    };
    ZelvoCorrections out{};
    out.left = side(state->side[0]);
    out.right = side(state->side[1]);
    out.flags = state->flags;
    out.measurements = state->measurements;
    *corrections = out;
    return ZELVO_OK;
}

}  // extern "C"
