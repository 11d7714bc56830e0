// Frame composition: checks the arguments against the context, then walks
// the output window row pair by row pair and region by region.
//
// Each region span of a row pair is produced by a row kernel in groups of
// four columns. The columns a kernel cannot take (a first column without a
// chroma sample of its own, fewer than four columns at the end of a span,
// the window's last column when its width is odd, the last row when the
// row count is odd) go through the same per-pixel helpers one by one, so
// a window or blend zone may start and end on any column and row.
//
// A banded call (Zelvo_GetCombineImageRows) runs the same walk over a range
// of the window's row pairs only. Bands write disjoint bytes of the output
// (their luma rows and their pairs' chroma rows) and share nothing else,
// so bands of one frame may run on several threads at once.
//
// Every call goes through the same walk; the calls differ only in how the
// rows of the frames are found. The packed calls describe their frames and
// the context's output buffer as packed I420 planes; Zelvo_ComposeImage
// takes the host's plane pointers and signed strides, and for NV12 a
// chroma step of 2 (U and V interleaved) instead of 1.
//
// A rig record (two to eight cameras) is the walk's second table kind:
// the same checks, window and bands, and per row pair its table's spans
// through the set's wide kernels (wide_rows.cpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compose/background.h"
#include "compose/compose.h"
#include "compose/compose_table.h"
#include "compose/enhance.h"
#include "compose/enhance_kernels.h"
#include "compose/rows.h"
#include "compose/wide_exposure.h"
#include "compose/wide_rows.h"
#include "zelvo.h"

namespace zelvo::compose {

namespace {

enum class RegionKind { kSide, kBlend, kCentre };

// One region of the panorama clipped to the window: columns begin .. end - 1.
struct Region {
    int begin;
    int end;
    RegionKind kind;
    const SideFrame* side;  // the side frame of a side region or blend zone
    int grid;               // its steps in the ready form (ComposeGridIndex), or -1
    int fadeOrigin;         // blend zone: side weight at column x is
    int fadeStep;           //   fadeOrigin + fadeStep * x
    int fadeDivisor;        //   and the zone's width divides
    Reciprocal fadeReciprocal;
};

// The output window: columns x0 .. x1 - 1, rows y0 .. y1 - 1.
struct Window {
    int x0;
    int x1;
    int y0;
    int y1;
};

// Where the rows of one frame lie: the starts of row 0 of its planes and
// the signed distances in bytes from one row to the next; successive
// chroma samples of a row lie chromaStep (1 or 2) bytes apart.
template <class Byte>
struct PlanesOf {
    Byte* y;
    Byte* u;
    Byte* v;
    std::ptrdiff_t lumaStride;
    std::ptrdiff_t uStride;
    std::ptrdiff_t vStride;
    int chromaStep;
};
using Planes = PlanesOf<const std::uint8_t>;
using OutputPlanes = PlanesOf<std::uint8_t>;

// Everything fixed for one call.
struct Composition {
    const RowKernels* kernels;
    SideFrame left;
    SideFrame right;
    Planes centre;
    int frameWidth;  // W
    const MapEntry* map;
    std::size_t mapWidth;
    Window window;
    OutputPlanes out;
    Region regions[5];
    int regionCount;
    // The enhanced mode's pass over each row pair, when the record has it
    // on. The pass writes every byte of the blend zones again, so their
    // blend kernels are not run (the side kernels give it the zones' side
    // luma when zoneSideLuma), and with true-position chroma every chroma
    // sample of the side regions.
    bool enhanced;
    bool zoneSideLuma;
    bool sideChromaRewritten;
    EnhanceCall enhance;
    const ComposeTable* ready;  // the table's composition-ready form, or null
    // The record's background when it is not the exact bytes, painted over
    // each row pair's uncovered pixels once everything else is written.
    const Background* background;
    UncoveredColumns uncovered;
};

// Row starts for one row pair: table and centre pointers at column 0 of
// their rows, output pointers at the window's first column. A lone last
// row has no lower row and no chroma; those pointers stay null.
struct RowStarts {
    const MapEntry* entriesUpper;
    const MapEntry* entriesLower;
    const std::uint8_t* centreUpper;
    const std::uint8_t* centreLower;
    const std::uint8_t* centreU;
    const std::uint8_t* centreV;
    std::uint8_t* lumaUpper;
    std::uint8_t* lumaLower;
    std::uint8_t* u;
    std::uint8_t* v;
    int row;  // the upper row's panorama row
    bool pair;
};

RowStarts StartsOf(const Composition& c, int y, int outRow, bool pair) noexcept
{
    // The strides were checked to keep every row offset of the frames in
    // range of std::ptrdiff_t.
    const std::ptrdiff_t row = y;
    const std::ptrdiff_t outputRow = outRow;
    RowStarts s{};
    s.pair = pair;
    s.row = y;
    s.entriesUpper = c.map + static_cast<std::size_t>(y) * c.mapWidth;
    s.centreUpper = c.centre.y + row * c.centre.lumaStride;
    s.lumaUpper = c.out.y + outputRow * c.out.lumaStride;
    if (pair) {
        // An odd first row pairs rows across two chroma rows of the
        // frames; the pair's chroma comes from the upper row's.
        const std::ptrdiff_t chromaRow = row / 2;
        const std::ptrdiff_t outChromaRow = outputRow / 2;
        s.entriesLower = s.entriesUpper + c.mapWidth;
        s.centreLower = s.centreUpper + c.centre.lumaStride;
        s.centreU = c.centre.u + chromaRow * c.centre.uStride;
        s.centreV = c.centre.v + chromaRow * c.centre.vStride;
        s.lumaLower = s.lumaUpper + c.out.lumaStride;
        s.u = c.out.u + outChromaRow * c.out.uStride;
        s.v = c.out.v + outChromaRow * c.out.vStride;
    }
    return s;
}

// The row pair placed at column x. The chroma pointers address the sample
// of column x, which is the column's own only when x lies an even distance
// from the window's first column. The centre pointers are set in the
// centre frame's columns only (x >= W).
RowPair At(const Composition& c, const RowStarts& s, const Region& region, int x) noexcept
{
    const std::size_t col = static_cast<std::size_t>(x);
    const std::size_t outCol = static_cast<std::size_t>(x - c.window.x0);
    const std::size_t outStep = static_cast<std::size_t>(c.out.chromaStep);
    const std::size_t centreStep = static_cast<std::size_t>(c.centre.chromaStep);
    RowPair p{};
    p.chromaStep = c.out.chromaStep;
    p.centreChromaStep = c.centre.chromaStep;
    p.entriesUpper = s.entriesUpper + col;
    p.lumaUpper = s.lumaUpper + outCol;
    const bool centre = region.kind != RegionKind::kSide;
    const std::size_t centreCol = centre ? static_cast<std::size_t>(x - c.frameWidth) : 0;
    if (centre) p.centreUpper = s.centreUpper + centreCol;
    if (s.pair) {
        p.entriesLower = s.entriesLower + col;
        p.lumaLower = s.lumaLower + outCol;
        p.u = s.u + outCol / 2 * outStep;
        p.v = s.v + outCol / 2 * outStep;
        if (centre) {
            p.centreLower = s.centreLower + centreCol;
            p.centreU = s.centreU + centreCol / 2 * centreStep;
            p.centreV = s.centreV + centreCol / 2 * centreStep;
        }
    }
    return p;
}

// One column of a side region or blend zone: the upper luma, the lower
// luma when the rows are a pair, and the chroma sample when asked.
void ComposeColumn(const Region& region, const RowPair& p, int x, bool pair, bool chroma) noexcept
{
    const SideFrame& side = *region.side;
    const MapEntry& upper = p.entriesUpper[0];
    if (region.kind == RegionKind::kSide) {
        p.lumaUpper[0] = SideRegionLuma(side, upper);
        if (chroma) {
            p.u[0] = SideRegionChroma(side, side.u, side.uStride, upper);
            p.v[0] = SideRegionChroma(side, side.v, side.vStride, upper);
        }
        if (pair) p.lumaLower[0] = SideRegionLuma(side, p.entriesLower[0]);
        return;
    }
    const int weight = region.fadeOrigin + region.fadeStep * x;
    const int d = region.fadeDivisor;
    p.lumaUpper[0] = BlendZoneLuma(side, upper, p.centreUpper[0], weight, d);
    if (chroma) {
        p.u[0] = BlendZoneChroma(side, side.u, side.uStride, upper, p.centreU[0], weight, d);
        p.v[0] = BlendZoneChroma(side, side.v, side.vStride, upper, p.centreV[0], weight, d);
    }
    if (pair) p.lumaLower[0] = BlendZoneLuma(side, p.entriesLower[0], p.centreLower[0], weight, d);
}

// The centre strip's span: block copies of the luma rows and of the chroma
// samples of the span's chroma-carrying columns. Those columns step by 2,
// so their centre chroma samples are adjacent for either parity of x0.
void CopyCentre(const Composition& c, const RowStarts& s, const Region& region) noexcept
{
    const int x0 = c.window.x0;
    const RowPair p = At(c, s, region, region.begin);
    const std::size_t count = static_cast<std::size_t>(region.end - region.begin);
    std::memcpy(p.lumaUpper, p.centreUpper, count);
    if (!s.pair) return;
    std::memcpy(p.lumaLower, p.centreLower, count);

    const int first = region.begin + ((region.begin - x0) & 1);
    const int last = std::min(region.end - 1, c.window.x1 - 2);  // a sample needs both its columns
    if (first > last) return;
    const std::size_t samples = static_cast<std::size_t>((last - first) / 2 + 1);
    const RowPair q = At(c, s, region, first);
    const int from = c.centre.chromaStep, to = c.out.chromaStep;
    if (from == 1 && to == 1) {
        std::memcpy(q.u, q.centreU, samples);
        std::memcpy(q.v, q.centreV, samples);
    } else if (from == 2 && to == 2) {
        // U,V pairs on both sides (V one byte after U): one block.
        std::memcpy(q.u, q.centreU, 2 * samples);
    } else if (to == 2) {
        c.kernels->interleave(q.u, q.centreU, q.centreV, samples);
    } else {
        c.kernels->deinterleave(q.u, q.v, q.centreU, samples);
    }
}

// `groups` groups of a side region or blend zone from column x by the
// call's row kernels.
void RunKernel(const Composition& c, const RowPair& p, const Region& region, int x, int groups,
               const TrueChromaSteps* trueChroma = nullptr) noexcept
{
    if (groups <= 0) return;
    if (region.kind == RegionKind::kSide) {
        // Where the enhanced pass writes the side chroma again, a set's
        // kernel for that may leave it and work the true chroma steps.
        const SideLeavingChromaFn leaving = c.kernels->enhance->sideLeavingChroma;
        if (c.sideChromaRewritten && leaving != nullptr)
            leaving(*region.side, p, groups, trueChroma);
        else
            c.kernels->side(*region.side, p, groups);
    } else {
        c.kernels->blend(*region.side, p,
                         Fade{region.fadeOrigin + region.fadeStep * x, region.fadeStep, region.fadeDivisor,
                              region.fadeReciprocal},
                         groups);
    }
}

// Floor of a / b for b > 0.
int FloorDivide(int a, int b) noexcept { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The enhanced mode's true-position chroma steps that the side kernel can
// work along with the ready steps of a row pair's span, columns at .. at +
// columns - 1 (p holds the output at column at), recorded in rows for the
// pass. A side region's span works the whole steps of its side columns
// among its own; a blend zone's span (the side kernel's in the enhanced
// mode) works every step of its side's fill columns inside the window,
// those before and after its ready steps too. The walk runs that zone's
// kernel once every span of the row pair is composed (DeferredZones): the
// zone's last columns and the right side region, composed after the zone,
// write their exact chroma, which the steps' must replace. False when
// there are none.
bool FusedTrueChroma(const Composition& c, const RowStarts& s, const Region& region, const RowPair& p, int at,
                     int columns, TrueChromaSteps* t, EnhanceRows& rows) noexcept
{
    if (!c.enhanced || !c.sideChromaRewritten) return false;
    const bool zone = region.grid == kLeftZoneGrid || region.grid == kRightZoneGrid;
    if (!zone && region.grid != kLeftSideGrid && region.grid != kRightSideGrid) return false;
    const int side = region.grid == kLeftSideGrid || region.grid == kLeftZoneGrid ? 0 : 1;
    int origin = 0, stepCount = 0;
    const bool fusable = zone ? FusableZoneChroma(c.enhance, side, s.row, c.out.chromaStep, t, &origin, &stepCount)
                              : FusableTrueChroma(c.enhance, side, s.row, c.out.chromaStep, t, &origin, &stepCount);
    if (!fusable) return false;
    constexpr int kChromaStepColumns = 32;
    const int from = zone ? c.window.x0 : at;
    const int to = zone ? c.window.x1 : at + columns;
    const int first = std::max(0, -FloorDivide(origin - from, kChromaStepColumns));
    const int last = std::min(stepCount, FloorDivide(to - origin, kChromaStepColumns));
    if (first >= last) return false;
    t->first = first;
    t->last = last;
    t->lead = origin + kChromaStepColumns * first - at;
    // The lead is even (at and the window's first column are), and may be
    // below 0 for a zone's span.
    const std::ptrdiff_t sample = static_cast<std::ptrdiff_t>(t->lead / 2) * c.out.chromaStep;
    t->outU = p.u + sample;
    t->outV = p.v + sample;
    FusedChromaSteps& done = zone ? rows.zoneChromaDone[side] : rows.trueChromaDone[side];
    done = FusedChromaSteps{static_cast<std::size_t>(first), static_cast<std::size_t>(last), false};
    t->leftOut = &done.leftOut;
    return true;
}

// The kernel runs of blend zones' ready steps whose side kernel works the
// fill columns' true chroma steps (FusedTrueChroma), kept until every span
// of the row pair is composed, so that no span writes those samples after
// them.
struct DeferredZone {
    Region region;
    RowPair p;
    int at;
    int groups;
    TrueChromaSteps trueChroma;
};
struct DeferredZones {
    DeferredZone zone[2];
    int count;
};

// The row pair's span of one region. rows receives, per side, the true
// chroma steps that the side kernel worked (FusedTrueChroma).
void ComposeSpan(const Composition& c, const RowStarts& s, const Region& region, EnhanceRows& rows,
                 DeferredZones& deferred) noexcept
{
    if (region.kind == RegionKind::kCentre) {
        CopyCentre(c, s, region);
        return;
    }
    if (region.kind == RegionKind::kBlend && c.enhanced) {
        // The pass writes every byte of a blend zone; it may start from the
        // side luma, which the zone then gets as a side region would.
        if (!c.zoneSideLuma) return;
        Region side = region;
        side.kind = RegionKind::kSide;
        ComposeSpan(c, s, side, rows, deferred);
        return;
    }
    const int x0 = c.window.x0;
    const int x1 = c.window.x1;
    int x = region.begin;
    if (((x - x0) & 1) != 0) {
        // The chroma sample of this column pair belongs to the previous
        // column and therefore to the previous region.
        ComposeColumn(region, At(c, s, region, x), x, s.pair, false);
        ++x;
    }
    if (s.pair) {
        const ComposeGrid* grid = c.ready != nullptr && region.grid >= 0 ? &c.ready->grids[region.grid] : nullptr;
        if (grid != nullptr) {
            // The first step at or after x; the columns before it go
            // through the entries. The step must start a whole number of
            // groups after x, so that its chroma columns are the span's.
            const int k0 = x <= grid->first ? 0 : (x - grid->first + kStepColumns - 1) / kStepColumns;
            const int at = grid->first + kStepColumns * k0;
            const int count = std::min(grid->count - k0, (region.end - at) / kStepColumns);
            if (count > 0 && ((at - x) & 3) == 0) {
                RunKernel(c, At(c, s, region, x), region, x, (at - x) / 4);
                RowPair p = At(c, s, region, at);
                p.stepsUpper = c.ready->steps + grid->offset +
                               static_cast<std::size_t>(s.row) * static_cast<std::size_t>(grid->count) +
                               static_cast<std::size_t>(k0);
                p.stepsLower = p.stepsUpper + grid->count;
                TrueChromaSteps trueChroma;
                const bool fused = FusedTrueChroma(c, s, region, p, at, count * kStepColumns, &trueChroma, rows);
                const int groups = count * kStepColumns / 4;
                if (fused && (region.grid == kLeftZoneGrid || region.grid == kRightZoneGrid))
                    deferred.zone[deferred.count++] = DeferredZone{region, p, at, groups, trueChroma};
                else
                    RunKernel(c, p, region, at, groups, fused ? &trueChroma : nullptr);
                x = at + count * kStepColumns;
            }
        }
        const int groups = (region.end - x) / 4;
        RunKernel(c, At(c, s, region, x), region, x, groups);
        x += 4 * groups;
    }
    for (; x < region.end; ++x) {
        const bool chroma = s.pair && ((x - x0) & 1) == 0 && x + 1 < x1;
        ComposeColumn(region, At(c, s, region, x), x, s.pair, chroma);
    }
}

void ComposeRows(const Composition& c, int y, int outRow, bool pair) noexcept
{
    const RowStarts s = StartsOf(c, y, outRow, pair);
    EnhanceRows rows{y, pair, s.lumaUpper, s.lumaLower, s.u, s.v, c.out.chromaStep, {}, {}};
    DeferredZones deferred;
    deferred.count = 0;
    for (int r = 0; r < c.regionCount; ++r) ComposeSpan(c, s, c.regions[r], rows, deferred);
    for (int k = 0; k < deferred.count; ++k) {
        const DeferredZone& d = deferred.zone[k];
        RunKernel(c, d.p, d.region, d.at, d.groups, &d.trueChroma);
    }
    if (c.enhanced) EnhanceRowPair(c.enhance, rows);
    if (c.background != nullptr)
        PaintBackground(*c.background, c.uncovered, y, pair, s.lumaUpper, s.lumaLower, s.u, s.v, c.out.chromaStep);
}

void AddRegion(Composition& c, int begin, int end, RegionKind kind, const SideFrame* side, int grid, int fadeOrigin,
               int fadeStep) noexcept
{
    const int clippedBegin = std::max(begin, c.window.x0);
    const int clippedEnd = std::min(end, c.window.x1);
    if (clippedBegin >= clippedEnd) return;
    const Reciprocal reciprocal = kind == RegionKind::kBlend ? ReciprocalOf(end - begin) : Reciprocal{1, 0, true};
    c.regions[c.regionCount++] =
        Region{clippedBegin, clippedEnd, kind, side, grid, fadeOrigin, fadeStep, end - begin, reciprocal};
}

}  // namespace

namespace {

// The rows of the window that one call produces: output rows
// first .. first + count - 1, or all of them.
struct RowRange {
    bool all;
    int first;
    int count;
};

// Packed I420 planes of a frame of width x rows starting at y.
template <class Byte>
PlanesOf<Byte> PackedPlanes(Byte* y, Byte* u, Byte* v, std::size_t width) noexcept
{
    const auto luma = static_cast<std::ptrdiff_t>(width);
    return PlanesOf<Byte>{y, u, v, luma, luma / 2, luma / 2, 1};
}

// Whether `rows` rows of rowBytes bytes each lie apart at this stride
// without overlapping, and every byte of them lies within std::ptrdiff_t
// of the first row's start (so that no offset computed from the stride
// overflows).
bool StrideFits(std::int32_t stride, std::int64_t rowBytes, std::int64_t rows) noexcept
{
    const std::int64_t magnitude = stride < 0 ? -std::int64_t{stride} : std::int64_t{stride};
    if (magnitude < rowBytes) return false;
    if (rows <= 1) return true;
    // At most 65534 * 2^31 + 2^17: no overflow in 64 bits.
    const std::uint64_t reach = static_cast<std::uint64_t>(rows - 1) * static_cast<std::uint64_t>(magnitude) +
                                static_cast<std::uint64_t>(rowBytes);
    return reach <= static_cast<std::uint64_t>(PTRDIFF_MAX);
}

// Whether `rows` rows of rowBytes bytes from plane at this stride (checked
// by StrideFits) stay inside the address range: the rows below a
// bottom-up plane's first row start at or above address 0, and no row of
// a top-down one runs past the highest address. A pointer computed past
// either end would wrap.
bool RowsInAddressRange(const void* plane, std::int32_t stride, std::int64_t rowBytes, std::int64_t rows) noexcept
{
    if (rows <= 0 || rowBytes <= 0) return true;
    const std::uint64_t start = reinterpret_cast<std::uintptr_t>(plane);
    const std::uint64_t room = std::uint64_t{UINTPTR_MAX} - start;  // bytes above the first
    const std::uint64_t magnitude = stride < 0 ? std::uint64_t(-std::int64_t{stride}) : std::uint64_t(stride);
    const std::uint64_t span = static_cast<std::uint64_t>(rows - 1) * magnitude;  // first to last row start
    const std::uint64_t last = static_cast<std::uint64_t>(rowBytes - 1);
    if (stride < 0) return span <= start && last <= room;
    return span <= room && last <= room - span;
}

// StrideFits and RowsInAddressRange.
bool PlaneFits(const void* plane, std::int32_t stride, std::int64_t rowBytes, std::int64_t rows) noexcept
{
    return StrideFits(stride, rowBytes, rows) && RowsInAddressRange(plane, stride, rowBytes, rows);
}

// The planes a descriptor gives for a frame of width x rows, or false for
// a null descriptor or plane, an unknown format or a stride that does not
// fit. NV12's V samples are the second bytes of its U,V pairs.
template <class Byte>
bool DescribedPlanes(const ZelvoImage* image, int width, int rows, PlanesOf<Byte>* planes) noexcept
{
    if (image == nullptr) return false;
    const std::int64_t luma = width, chromaRows = rows / 2, samples = width / 2;
    if (image->planes[0] == nullptr || image->planes[1] == nullptr) return false;
    if (!PlaneFits(image->planes[0], image->strides[0], luma, rows)) return false;
    switch (image->format) {
    case ZELVO_FORMAT_I420:
        if (image->planes[2] == nullptr) return false;
        if (!PlaneFits(image->planes[1], image->strides[1], samples, chromaRows) ||
            !PlaneFits(image->planes[2], image->strides[2], samples, chromaRows))
            return false;
        *planes = PlanesOf<Byte>{image->planes[0], image->planes[1], image->planes[2], image->strides[0],
                                 image->strides[1], image->strides[2], 1};
        return true;
    case ZELVO_FORMAT_NV12:
        if (!PlaneFits(image->planes[1], image->strides[1], 2 * samples, chromaRows)) return false;
        *planes = PlanesOf<Byte>{image->planes[0], image->planes[1], image->planes[1] + 1, image->strides[0],
                                 image->strides[1], image->strides[1], 2};
        return true;
    default: return false;
    }
}

SideFrame SideFrameOf(const Planes& p, int width, int height) noexcept
{
    return SideFrame{p.y, p.u, p.v, width, height, p.lumaStride, p.uStride, p.vStride, p.chromaStep};
}

FrameView FrameViewOf(const Planes& p) noexcept
{
    const std::ptrdiff_t step = p.chromaStep;
    return FrameView{PlaneView{p.y, p.lumaStride, 1}, PlaneView{p.u, p.uStride, step},
                     PlaneView{p.v, p.vStride, step}};
}

// The window of the record's current mode.
Window WindowOf(const CombineParam& ctx) noexcept
{
    if (ctx.showMode == 0) return Window{ctx.fullStartX, ctx.fullEndX, 0, ctx.mapHeight};
    return Window{ctx.cropStartX, ctx.cropEndX, ctx.cropStartY, ctx.cropEndY};
}

// The band of a call, clipped to the window's rows: output rows
// first .. end - 1. It ends on a row pair unless it reaches the window's
// end: a band ending inside a pair would leave the pair's other row to a
// band that cannot start there. Returns 0 with an empty band (nothing to
// write) or a band, else 6.
std::uint8_t BandOf(RowRange range, int rows, int* first, int* end) noexcept
{
    *first = 0;
    *end = rows;
    if (range.all) return ZELVO_OK;
    *first = range.first;
    *end = std::min(range.first + range.count, rows);
    if (*first >= *end) return ZELVO_OK;
    if ((*end & 1) != 0 && *end != rows) return ZELVO_ERR_ARGUMENT;
    return ZELVO_OK;
}

// The one composition walk behind every export. output null means the
// context's own buffer as packed I420 of the window; otherwise the host's
// frame described by *output, checked here once the window is known.
std::uint8_t Compose(const RowKernels& kernels, const Planes& left, const Planes& centre, const Planes& right,
                     const ZelvoImage* output, std::uint16_t width, std::uint16_t height, RowRange range,
                     const CombineParam* context) noexcept
{
    if (context == nullptr) return ZELVO_ERR_ARGUMENT;
    const CombineParam& ctx = *context;
    // A rig record composes through Zelvo_ComposeRig only.
    if (WideTableOf(ctx) != nullptr) return ZELVO_ERR_ARGUMENT;
    // The triple is compared in full: a width whose triple wraps 16 bits
    // never matches.
    if (3u * width != ctx.mapWidth) return ZELVO_ERR_ARGUMENT;
    if (height != ctx.mapHeight) return ZELVO_ERR_ARGUMENT;
    if (ctx.map == nullptr || ctx.output == nullptr) return ZELVO_ERR_ARGUMENT;
    // Chroma columns halve the luma columns; an odd width has no layout.
    if ((width & 1u) != 0) return ZELVO_ERR_ARGUMENT;
    // A band starts on a row pair, which owns one chroma row.
    if (!range.all && (range.first & 1) != 0) return ZELVO_ERR_ARGUMENT;

    const Window win = WindowOf(ctx);
    if (win.x1 <= win.x0 || win.y1 <= win.y0) return ZELVO_OK;

    // The bounds come from a file that loading does not check; everything
    // below relies on these relations for staying inside the table, the
    // frames and the output buffer.
    if (win.x1 > ctx.mapWidth || win.y1 > ctx.mapHeight) return ZELVO_ERR_ARGUMENT;
    const int frameWidth = width;
    const int lbs = ctx.leftBlendStart;
    const int lbe = ctx.leftBlendEnd;
    const int rbs = ctx.rightBlendStart;
    const int rbe = ctx.rightBlendEnd;
    if (!(frameWidth <= lbs && lbs <= lbe && lbe <= rbs && rbs <= rbe && rbe <= 2 * frameWidth))
        return ZELVO_ERR_ARGUMENT;

    const int rows = win.y1 - win.y0;
    const int outWidth = win.x1 - win.x0;
    Composition c{};
    if (output == nullptr) {
        // The output buffer holds a frame of the whole panorama, so these
        // offsets, computed exactly, address memory that exists.
        const std::uint64_t lumaBytes = static_cast<std::uint64_t>(outWidth) * static_cast<std::uint64_t>(rows);
        std::uint8_t* out = ctx.output;
        c.out = PackedPlanes<std::uint8_t>(out, out + static_cast<std::size_t>(lumaBytes),
                                           out + static_cast<std::size_t>(lumaBytes + lumaBytes / 4),
                                           static_cast<std::size_t>(outWidth));
    } else if (!DescribedPlanes(output, outWidth, rows, &c.out)) {
        return ZELVO_ERR_ARGUMENT;
    }

    int firstRow = 0;
    int endRow = 0;
    if (BandOf(range, rows, &firstRow, &endRow) != ZELVO_OK) return ZELVO_ERR_ARGUMENT;
    if (firstRow >= endRow) return ZELVO_OK;

    c.kernels = &kernels;
    c.left = SideFrameOf(left, frameWidth, height);
    c.right = SideFrameOf(right, frameWidth, height);
    c.centre = centre;
    c.frameWidth = frameWidth;
    c.map = ctx.map;
    c.mapWidth = ctx.mapWidth;
    c.window = win;
    c.ready = ComposeTableOf(ctx);

    // Left of the left blend zone, left blend zone, centre strip, right
    // blend zone, right of it. In the left zone the left frame weighs the
    // distance to the zone's end; in the right zone the right frame weighs
    // the distance from the zone's start.
    AddRegion(c, 0, lbs, RegionKind::kSide, &c.left, kLeftSideGrid, 0, 0);
    AddRegion(c, lbs, lbe, RegionKind::kBlend, &c.left, kLeftZoneGrid, lbe, -1);
    AddRegion(c, lbe, rbs, RegionKind::kCentre, nullptr, -1, 0, 0);
    AddRegion(c, rbs, rbe, RegionKind::kBlend, &c.right, kRightZoneGrid, -rbs, 1);
    AddRegion(c, rbe, win.x1, RegionKind::kSide, &c.right, kRightSideGrid, 0, 0);

    if (const EnhancedState* state = ActiveEnhancedState(ctx)) {
        c.enhanced = true;
        c.enhance = EnhanceCall{state,
                                FrameViewOf(left),
                                FrameViewOf(centre),
                                FrameViewOf(right),
                                frameWidth,
                                height,
                                ctx.map,
                                ctx.mapWidth,
                                win.x0,
                                win.x1,
                                lbs,
                                lbe,
                                rbs,
                                rbe,
                                kernels.enhance,
                                {},
                                0};
        // The pass rewrites the regions worked out above, but the centre
        // strip.
        for (int r = 0; r < c.regionCount; ++r) {
            const Region& region = c.regions[r];
            if (region.kind == RegionKind::kCentre) continue;
            const bool blend = region.kind == RegionKind::kBlend;
            c.enhance.spans[c.enhance.spanCount++] =
                EnhanceSpan{region.begin,
                            region.end,
                            region.side == &c.left ? 0 : 1,
                            blend,
                            blend ? region.fadeOrigin : 0,
                            blend ? region.fadeStep : 0,
                            blend ? region.fadeDivisor : 1,
                            blend ? region.fadeReciprocal : Reciprocal{1, 0, true}};
        }
        c.zoneSideLuma = EnhanceReadsZoneSideLuma(c.enhance);
        c.sideChromaRewritten = EnhanceRewritesSideChroma(c.enhance);
    }

    c.background = ActiveBackground(ctx);
    if (c.background != nullptr) {
        // The side regions' columns, but those whose uncovered pixels the
        // enhanced fill takes from the centre.
        const bool filled = c.enhanced && EnhanceFillsUncovered(c.enhance);
        const int leftEnd = filled ? frameWidth : lbs;
        const int rightBegin = filled ? 2 * frameWidth : rbe;
        c.uncovered = UncoveredColumns{win.x0, std::min(leftEnd, win.x1), std::max(rightBegin, win.x0), win.x1,
                                       win.x0, win.x1 - 1};
    }

    int outRow = firstRow;
    for (; outRow + 1 < endRow; outRow += 2) ComposeRows(c, win.y0 + outRow, outRow, true);
    if (outRow < endRow) ComposeRows(c, win.y0 + outRow, outRow, false);
    return ZELVO_OK;
}

// A rig record's window from its cameras' frames: the same checks,
// window and bands as Compose, and per row pair the table's luma rows and
// chroma row through the set's wide kernels.
std::uint8_t ComposeWide(const RowKernels& kernels, const WideTable& table, const ZelvoImage* cameras,
                         std::uint32_t count, ZelvoImage* output, RowRange range, const CombineParam& ctx) noexcept
{
    if (count != table.cameraCount || output == nullptr) return ZELVO_ERR_ARGUMENT;
    if (ctx.output == nullptr) return ZELVO_ERR_ARGUMENT;
    // The header fields are the host's to change; the table is not.
    if (ctx.mapWidth != table.width || ctx.mapHeight != table.height) return ZELVO_ERR_ARGUMENT;
    if (!range.all && (range.first & 1) != 0) return ZELVO_ERR_ARGUMENT;

    WideCall call{};
    call.table = &table;
    call.ready = WideReadyOf(ctx);
    call.kernels = kernels.wide;
    call.interleave = kernels.interleave;
    for (std::uint32_t k = 0; k < count; ++k) {
        Planes p{};
        if (!DescribedPlanes(&cameras[k], table.cameraWidth[k], table.cameraHeight[k], &p)) return ZELVO_ERR_ARGUMENT;
        call.frames[k] = WideFrame{p.y, p.u, p.v, p.lumaStride, p.uStride, p.vStride, p.chromaStep};
    }

    const Window win = WindowOf(ctx);
    if (win.x1 <= win.x0 || win.y1 <= win.y0) return ZELVO_OK;
    if (win.x1 > ctx.mapWidth || win.y1 > ctx.mapHeight) return ZELVO_ERR_ARGUMENT;
    const int rows = win.y1 - win.y0;
    const int outWidth = win.x1 - win.x0;
    OutputPlanes out{};
    if (!DescribedPlanes(output, outWidth, rows, &out)) return ZELVO_ERR_ARGUMENT;
    int firstRow = 0;
    int endRow = 0;
    if (BandOf(range, rows, &firstRow, &endRow) != ZELVO_OK) return ZELVO_ERR_ARGUMENT;
    call.x0 = win.x0;
    call.x1 = win.x1;
    if (const WideExposure* exposure = ActiveWideExposure(ctx)) call.corrections = exposure->tables;

    // Output chroma row r comes from the table's chroma row y0 / 2 + r.
    for (int outRow = firstRow; outRow < endRow; outRow += 2) {
        const std::ptrdiff_t row = outRow;
        ComposeWideLumaRow(call, win.y0 + outRow, out.y + row * out.lumaStride);
        if (outRow + 1 >= endRow) break;
        ComposeWideLumaRow(call, win.y0 + outRow + 1, out.y + (row + 1) * out.lumaStride);
        const std::ptrdiff_t chromaRow = row / 2;
        ComposeWideChromaRow(call, win.y0 / 2 + outRow / 2, out.u + chromaRow * out.uStride,
                             out.v + chromaRow * out.vStride, out.chromaStep);
    }
    return ZELVO_OK;
}

// The nine planes of the packed calls as frames of W x H.
std::uint8_t ComposePacked(const RowKernels& kernels, const std::uint8_t* leftY, const std::uint8_t* leftU,
                           const std::uint8_t* leftV, const std::uint8_t* centerY, const std::uint8_t* centerU,
                           const std::uint8_t* centerV, const std::uint8_t* rightY, const std::uint8_t* rightU,
                           const std::uint8_t* rightV, std::uint16_t width, std::uint16_t height, RowRange range,
                           const CombineParam* context) noexcept
{
    if (leftY == nullptr || leftU == nullptr || leftV == nullptr || centerY == nullptr || centerU == nullptr ||
        centerV == nullptr || rightY == nullptr || rightU == nullptr || rightV == nullptr)
        return ZELVO_ERR_ARGUMENT;
    const std::size_t w = width;
    return Compose(kernels, PackedPlanes(leftY, leftU, leftV, w), PackedPlanes(centerY, centerU, centerV, w),
                   PackedPlanes(rightY, rightU, rightV, w), nullptr, width, height, range, context);
}

}  // namespace

bool ImageFrameView(const ZelvoImage* image, int width, int height, FrameView* view) noexcept
{
    Planes planes{};
    if (!DescribedPlanes(image, width, height, &planes)) return false;
    *view = FrameViewOf(planes);
    return true;
}

std::uint8_t GetCombineImageWith(const RowKernels& kernels, const std::uint8_t* leftY, const std::uint8_t* leftU,
                                 const std::uint8_t* leftV, const std::uint8_t* centerY, const std::uint8_t* centerU,
                                 const std::uint8_t* centerV, const std::uint8_t* rightY, const std::uint8_t* rightU,
                                 const std::uint8_t* rightV, std::uint16_t width, std::uint16_t height,
                                 const CombineParam* context) noexcept
{
    return ComposePacked(kernels, leftY, leftU, leftV, centerY, centerU, centerV, rightY, rightU, rightV, width,
                         height, RowRange{true, 0, 0}, context);
}

std::uint8_t GetCombineImageRowsWith(const RowKernels& kernels, const std::uint8_t* leftY,
                                     const std::uint8_t* leftU, const std::uint8_t* leftV,
                                     const std::uint8_t* centerY, const std::uint8_t* centerU,
                                     const std::uint8_t* centerV, const std::uint8_t* rightY,
                                     const std::uint8_t* rightU, const std::uint8_t* rightV, std::uint16_t width,
                                     std::uint16_t height, std::uint16_t firstRow, std::uint16_t rowCount,
                                     const CombineParam* context) noexcept
{
    return ComposePacked(kernels, leftY, leftU, leftV, centerY, centerU, centerV, rightY, rightU, rightV, width,
                         height, RowRange{false, firstRow, rowCount}, context);
}

std::uint8_t ComposeImageWith(const RowKernels& kernels, const ZelvoImage* left, const ZelvoImage* centre,
                              const ZelvoImage* right, std::uint16_t width, std::uint16_t height, ZelvoImage* output,
                              std::uint16_t firstRow, std::uint16_t rowCount, const CombineParam* context) noexcept
{
    Planes l{}, c{}, r{};
    if (!DescribedPlanes(left, width, height, &l) || !DescribedPlanes(centre, width, height, &c) ||
        !DescribedPlanes(right, width, height, &r) || output == nullptr)
        return ZELVO_ERR_ARGUMENT;
    return Compose(kernels, l, c, r, output, width, height, RowRange{false, firstRow, rowCount}, context);
}

std::uint8_t ComposeRigWith(const RowKernels& kernels, const ZelvoImage* cameras, std::uint32_t count,
                            ZelvoImage* output, std::uint16_t firstRow, std::uint16_t rowCount,
                            const CombineParam* context) noexcept
{
    if (cameras == nullptr || output == nullptr || context == nullptr) return ZELVO_ERR_ARGUMENT;
    if (const WideTable* table = WideTableOf(*context))
        return ComposeWide(kernels, *table, cameras, count, output, RowRange{false, firstRow, rowCount}, *context);
    // A three-camera record: left, centre and right of W x H.
    if (count != 3 || context->mapWidth % 3 != 0) return ZELVO_ERR_ARGUMENT;
    const auto width = static_cast<std::uint16_t>(context->mapWidth / 3);
    return ComposeImageWith(kernels, &cameras[0], &cameras[1], &cameras[2], width, context->mapHeight, output,
                            firstRow, rowCount, context);
}

}  // namespace zelvo::compose

extern "C" {

ZELVO_API uint8_t ZELVO_CALL Zelvo_GetCombineImage(const uint8_t* leftY, const uint8_t* leftU, const uint8_t* leftV,
                                                    const uint8_t* centerY, const uint8_t* centerU,
                                                    const uint8_t* centerV, const uint8_t* rightY,
                                                    const uint8_t* rightU, const uint8_t* rightV, uint16_t width,
                                                    uint16_t height, CombineParam* context)
{
    return zelvo::compose::GetCombineImageWith(zelvo::compose::SelectRowKernels(), leftY, leftU, leftV, centerY,
                                               centerU, centerV, rightY, rightU, rightV, width, height, context);
}

ZELVO_API uint8_t ZELVO_CALL Zelvo_GetCombineImageRows(const uint8_t* leftY, const uint8_t* leftU,
                                                        const uint8_t* leftV, const uint8_t* centerY,
                                                        const uint8_t* centerU, const uint8_t* centerV,
                                                        const uint8_t* rightY, const uint8_t* rightU,
                                                        const uint8_t* rightV, uint16_t width, uint16_t height,
                                                        uint16_t firstRow, uint16_t rowCount, CombineParam* context)
{
    return zelvo::compose::GetCombineImageRowsWith(zelvo::compose::SelectRowKernels(), leftY, leftU, leftV,
                                                   centerY, centerU, centerV, rightY, rightU, rightV, width, height,
                                                   firstRow, rowCount, context);
}

ZELVO_API uint8_t ZELVO_CALL Zelvo_ComposeImage(const ZelvoImage* left, const ZelvoImage* centre,
                                                 const ZelvoImage* right, uint16_t width, uint16_t height,
                                                 ZelvoImage* output, uint16_t firstRow, uint16_t rowCount,
                                                 CombineParam* context)
{
    return zelvo::compose::ComposeImageWith(zelvo::compose::SelectRowKernels(), left, centre, right, width, height,
                                            output, firstRow, rowCount, context);
}

ZELVO_API uint8_t ZELVO_CALL Zelvo_ComposeRig(const ZelvoImage* cameras, uint32_t cameraCount, ZelvoImage* output,
                                               uint16_t firstRow, uint16_t rowCount, CombineParam* context)
{
    return zelvo::compose::ComposeRigWith(zelvo::compose::SelectRowKernels(), cameras, cameraCount, output, firstRow,
                                          rowCount, context);
}

}  // extern "C"
