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
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compose/compose.h"
#include "compose/enhance.h"
#include "compose/rows.h"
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

// Everything fixed for one call.
struct Composition {
    const RowKernels* kernels;
    SideFrame left;
    SideFrame right;
    const std::uint8_t* centreY;
    const std::uint8_t* centreU;
    const std::uint8_t* centreV;
    int frameWidth;  // W
    const MapEntry* map;
    std::size_t mapWidth;
    Window window;
    std::size_t outWidth;        // w
    std::size_t outChromaWidth;  // w / 2
    std::uint8_t* outY;
    std::uint8_t* outU;
    std::uint8_t* outV;
    Region regions[5];
    int regionCount;
    // The enhanced mode's pass over each row pair, when the record has it on.
    bool enhanced;
    EnhanceCall enhance;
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
    bool pair;
};

RowStarts StartsOf(const Composition& c, int y, int outRow, bool pair) noexcept
{
    const std::size_t w = static_cast<std::size_t>(c.frameWidth);
    const std::size_t row = static_cast<std::size_t>(y);
    RowStarts s{};
    s.pair = pair;
    s.entriesUpper = c.map + row * c.mapWidth;
    s.centreUpper = c.centreY + row * w;
    s.lumaUpper = c.outY + static_cast<std::size_t>(outRow) * c.outWidth;
    if (pair) {
        // An odd first row pairs rows across two chroma rows of the
        // frames; the pair's chroma comes from the upper row's.
        const std::size_t chromaRow = row / 2;
        const std::size_t outChromaRow = static_cast<std::size_t>(outRow / 2);
        s.entriesLower = s.entriesUpper + c.mapWidth;
        s.centreLower = s.centreUpper + w;
        s.centreU = c.centreU + chromaRow * (w / 2);
        s.centreV = c.centreV + chromaRow * (w / 2);
        s.lumaLower = s.lumaUpper + c.outWidth;
        s.u = c.outU + outChromaRow * c.outChromaWidth;
        s.v = c.outV + outChromaRow * c.outChromaWidth;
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
    RowPair p{};
    p.entriesUpper = s.entriesUpper + col;
    p.lumaUpper = s.lumaUpper + outCol;
    const bool centre = region.kind != RegionKind::kSide;
    const std::size_t centreCol = centre ? static_cast<std::size_t>(x - c.frameWidth) : 0;
    if (centre) p.centreUpper = s.centreUpper + centreCol;
    if (s.pair) {
        p.entriesLower = s.entriesLower + col;
        p.lumaLower = s.lumaLower + outCol;
        p.u = s.u + outCol / 2;
        p.v = s.v + outCol / 2;
        if (centre) {
            p.centreLower = s.centreLower + centreCol;
            p.centreU = s.centreU + centreCol / 2;
            p.centreV = s.centreV + centreCol / 2;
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
            p.u[0] = SideRegionChroma(side, side.u, upper);
            p.v[0] = SideRegionChroma(side, side.v, upper);
        }
        if (pair) p.lumaLower[0] = SideRegionLuma(side, p.entriesLower[0]);
        return;
    }
    const int weight = region.fadeOrigin + region.fadeStep * x;
    const int d = region.fadeDivisor;
    p.lumaUpper[0] = BlendZoneLuma(side, upper, p.centreUpper[0], weight, d);
    if (chroma) {
        p.u[0] = BlendZoneChroma(side, side.u, upper, p.centreU[0], weight, d);
        p.v[0] = BlendZoneChroma(side, side.v, upper, p.centreV[0], weight, d);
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
    std::memcpy(q.u, q.centreU, samples);
    std::memcpy(q.v, q.centreV, samples);
}

void ComposeSpan(const Composition& c, const RowStarts& s, const Region& region) noexcept
{
    if (region.kind == RegionKind::kCentre) {
        CopyCentre(c, s, region);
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
        const int groups = (region.end - x) / 4;
        if (groups > 0) {
            const RowPair p = At(c, s, region, x);
            if (region.kind == RegionKind::kSide)
                c.kernels->side(*region.side, p, groups);
            else
                c.kernels->blend(*region.side, p,
                                 Fade{region.fadeOrigin + region.fadeStep * x, region.fadeStep, region.fadeDivisor,
                                      region.fadeReciprocal},
                                 groups);
            x += 4 * groups;
        }
    }
    for (; x < region.end; ++x) {
        const bool chroma = s.pair && ((x - x0) & 1) == 0 && x + 1 < x1;
        ComposeColumn(region, At(c, s, region, x), x, s.pair, chroma);
    }
}

void ComposeRows(const Composition& c, int y, int outRow, bool pair) noexcept
{
    const RowStarts s = StartsOf(c, y, outRow, pair);
    for (int r = 0; r < c.regionCount; ++r) ComposeSpan(c, s, c.regions[r]);
    if (c.enhanced) EnhanceRowPair(c.enhance, EnhanceRows{y, pair, s.lumaUpper, s.lumaLower, s.u, s.v, 1});
}

void AddRegion(Composition& c, int begin, int end, RegionKind kind, const SideFrame* side, int fadeOrigin,
               int fadeStep) noexcept
{
    const int clippedBegin = std::max(begin, c.window.x0);
    const int clippedEnd = std::min(end, c.window.x1);
    if (clippedBegin >= clippedEnd) return;
    const Reciprocal reciprocal = kind == RegionKind::kBlend ? ReciprocalOf(end - begin) : Reciprocal{1, 0, true};
    c.regions[c.regionCount++] =
        Region{clippedBegin, clippedEnd, kind, side, fadeOrigin, fadeStep, end - begin, reciprocal};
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

std::uint8_t Compose(const RowKernels& kernels, const std::uint8_t* leftY, const std::uint8_t* leftU,
                     const std::uint8_t* leftV, const std::uint8_t* centerY, const std::uint8_t* centerU,
                     const std::uint8_t* centerV, const std::uint8_t* rightY, const std::uint8_t* rightU,
                     const std::uint8_t* rightV, std::uint16_t width, std::uint16_t height, RowRange range,
                     const CombineParam* context) noexcept
{
    if (leftY == nullptr || leftU == nullptr || leftV == nullptr || centerY == nullptr || centerU == nullptr ||
        centerV == nullptr || rightY == nullptr || rightU == nullptr || rightV == nullptr)
        return ZELVO_ERR_ARGUMENT;
    if (context == nullptr) return ZELVO_ERR_ARGUMENT;
    const CombineParam& ctx = *context;
    // The triple is compared in full: a width whose triple wraps 16 bits
    // never matches.
    if (3u * width != ctx.mapWidth) return ZELVO_ERR_ARGUMENT;
    if (height != ctx.mapHeight) return ZELVO_ERR_ARGUMENT;
    if (ctx.map == nullptr || ctx.output == nullptr) return ZELVO_ERR_ARGUMENT;
    // Chroma columns halve the luma columns; an odd width has no layout.
    if ((width & 1u) != 0) return ZELVO_ERR_ARGUMENT;
    // A band starts on a row pair, which owns one chroma row.
    if (!range.all && (range.first & 1) != 0) return ZELVO_ERR_ARGUMENT;

    Window win;
    if (ctx.showMode == 0)
        win = Window{ctx.fullStartX, ctx.fullEndX, 0, ctx.mapHeight};
    else
        win = Window{ctx.cropStartX, ctx.cropEndX, ctx.cropStartY, ctx.cropEndY};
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

    // The band, clipped to the window. It ends on a row pair unless it
    // reaches the window's end: a band ending inside a pair would leave the
    // pair's other row to a band that cannot start there.
    const int rows = win.y1 - win.y0;
    int firstRow = 0;
    int endRow = rows;
    if (!range.all) {
        firstRow = range.first;
        endRow = std::min(range.first + range.count, rows);
        if (firstRow >= endRow) return ZELVO_OK;
        if ((endRow & 1) != 0 && endRow != rows) return ZELVO_ERR_ARGUMENT;
    }

    Composition c{};
    c.kernels = &kernels;
    c.left = SideFrame{leftY, leftU, leftV, frameWidth, height};
    c.right = SideFrame{rightY, rightU, rightV, frameWidth, height};
    c.centreY = centerY;
    c.centreU = centerU;
    c.centreV = centerV;
    c.frameWidth = frameWidth;
    c.map = ctx.map;
    c.mapWidth = ctx.mapWidth;
    c.window = win;

    // The output buffer holds a frame of the whole panorama, so these
    // offsets, computed exactly, address memory that exists.
    const std::uint64_t w = static_cast<std::uint64_t>(win.x1 - win.x0);
    const std::uint64_t n = static_cast<std::uint64_t>(rows);
    const std::uint64_t lumaBytes = w * n;
    c.outWidth = static_cast<std::size_t>(w);
    c.outChromaWidth = static_cast<std::size_t>(w / 2);
    c.outY = ctx.output;
    c.outU = ctx.output + static_cast<std::size_t>(lumaBytes);
    c.outV = ctx.output + static_cast<std::size_t>(lumaBytes + lumaBytes / 4);

    // Left of the left blend zone, left blend zone, centre strip, right
    // blend zone, right of it. In the left zone the left frame weighs the
    // distance to the zone's end; in the right zone the right frame weighs
    // the distance from the zone's start.
    AddRegion(c, 0, lbs, RegionKind::kSide, &c.left, 0, 0);
    AddRegion(c, lbs, lbe, RegionKind::kBlend, &c.left, lbe, -1);
    AddRegion(c, lbe, rbs, RegionKind::kCentre, nullptr, 0, 0);
    AddRegion(c, rbs, rbe, RegionKind::kBlend, &c.right, -rbs, 1);
    AddRegion(c, rbe, win.x1, RegionKind::kSide, &c.right, 0, 0);

    if (const EnhancedState* state = ActiveEnhancedState(ctx)) {
        c.enhanced = true;
        c.enhance = EnhanceCall{state,
                                PackedFrameView(leftY, leftU, leftV, frameWidth),
                                PackedFrameView(centerY, centerU, centerV, frameWidth),
                                PackedFrameView(rightY, rightU, rightV, frameWidth),
                                frameWidth,
                                height,
                                ctx.map,
                                ctx.mapWidth,
                                win.x0,
                                win.x1,
                                lbs,
                                lbe,
                                rbs,
                                rbe};
    }

    int outRow = firstRow;
    for (; outRow + 1 < endRow; outRow += 2) ComposeRows(c, win.y0 + outRow, outRow, true);
    if (outRow < endRow) ComposeRows(c, win.y0 + outRow, outRow, false);
    return ZELVO_OK;
}

}  // namespace

std::uint8_t GetCombineImageWith(const RowKernels& kernels, const std::uint8_t* leftY, const std::uint8_t* leftU,
                                 const std::uint8_t* leftV, const std::uint8_t* centerY, const std::uint8_t* centerU,
                                 const std::uint8_t* centerV, const std::uint8_t* rightY, const std::uint8_t* rightU,
                                 const std::uint8_t* rightV, std::uint16_t width, std::uint16_t height,
                                 const CombineParam* context) noexcept
{
    return Compose(kernels, leftY, leftU, leftV, centerY, centerU, centerV, rightY, rightU, rightV, width, height,
                   RowRange{true, 0, 0}, context);
}

std::uint8_t GetCombineImageRowsWith(const RowKernels& kernels, const std::uint8_t* leftY,
                                     const std::uint8_t* leftU, const std::uint8_t* leftV,
                                     const std::uint8_t* centerY, const std::uint8_t* centerU,
                                     const std::uint8_t* centerV, const std::uint8_t* rightY,
                                     const std::uint8_t* rightU, const std::uint8_t* rightV, std::uint16_t width,
                                     std::uint16_t height, std::uint16_t firstRow, std::uint16_t rowCount,
                                     const CombineParam* context) noexcept
{
    return Compose(kernels, leftY, leftU, leftV, centerY, centerU, centerV, rightY, rightU, rightV, width, height,
                   RowRange{false, firstRow, rowCount}, context);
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

}  // extern "C"
