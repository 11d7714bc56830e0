// The enhanced composition mode: its state, the three exports that set it,
// feed it and report it, and the pass that composition runs over each row
// pair when the mode is on.
//
// Everything here is integer arithmetic, so that the corrections and the
// bytes they give are the same on every processor and compiler.
//
// Corrections. Per side camera a gain g (in 65536ths) and chroma offsets
// dU, dV (in 256ths of a level); a side sample becomes
//   Y' = 16 + g (Y - 16) (Y above 16; at or below it Y stays),
//   C' = 128 + g (C - 128) + dC,
// the model of an exposure difference on video-range frames (every colour
// channel scaled alike, which scales Y - 16 and the chroma differences
// together: the pivot is video black, not 0) followed by a white-balance
// shift. Each side's three tables of 256 bytes hold the mapping;
// composition only looks values up.
//
// Measurement. Over the side's blend zone, every second column of every
// fourth row, or of some 32 rows on frames of 512 rows or more
// (MeasuredRowStep; more rows add little to a mean over many hundreds of
// pairs), the side camera's sample (bilinear, as composition takes it) is
// paired with the centre camera's pixel at the same panorama position.
// Pairs where either is within 8 levels of video black or near white are
// left out, since clipping breaks the model there. The gain is the ratio
// of the sums of Y - 16 (centre over side), the offsets
// what remains of the chroma means after the gain. The applied correction
// follows the measured one exponentially: each measurement moves it by a
// fraction alpha = interval / (timeConstant + interval) of the distance.
//
// Centre fill. In the columns inside the centre frame, a side pixel the
// side camera does not cover takes the centre camera's pixel; covered
// pixels within kRamp pixels (chessboard distance) of an uncovered one mix
// in the centre pixel by distance, so no edge appears. The distances are
// worked out once, when the state is built (BuildFill), and kept per fill
// column and row.
#include "compose/enhance.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/memory.h"
#include "common/wide_table.h"
#include "common/record_slots.h"
#include "compose/compose_table.h"
#include "compose/enhance_state.h"
#include "compose/wide_exposure.h"
#include "zelvo.h"

namespace zelvo::compose {

#if defined(ZELVO_FAULT_INJECTION)
bool fromEntries = false;
void WorkEnhancedPixelsFromEntries(bool on) noexcept { fromEntries = on; }
#endif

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

}  // namespace

void BuildTables(EnhancedState& s) noexcept
{
    for (int side = 0; side < 2; ++side) {
        const SideCorrection& c = s.side[side];
        for (int v = 0; v < 256; ++v) {
            s.table[side][kY][v] = static_cast<std::uint8_t>(CorrectedLuma(v, c.gain));
            const std::int64_t scaled = (v - 128) * c.gain;
            s.table[side][kU][v] = Clamp255(128 + ((scaled + c.offsetU * 256 + 32768) >> 16));
            s.table[side][kV][v] = Clamp255(128 + ((scaled + c.offsetV * 256 + 32768) >> 16));
        }
    }
}

namespace {

void ReleaseState(void* block) noexcept { FreeBytes(block); }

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

}  // namespace

const EnhancedState* ActiveEnhancedState(const CombineParam& record) noexcept
{
    const EnhancedState* s = StateOf(record);
    return s != nullptr && s->flags != 0 ? s : nullptr;
}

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
    // A rig record has exposure and colour matching only (wide_exposure.cpp).
    if (zelvo::WideTableOf(*context) != nullptr) return SetWideExposure(*context, *settings);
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
