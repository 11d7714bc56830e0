// A deliberately plain composition, pixel by pixel from the rules of the
// format, used as the oracle of the fuzz targets: whatever kernels the
// library picks, a context that meets composition's conditions must give
// exactly these bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelvo.h"

namespace zelvo_fuzz {

struct Planes {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
};

struct Window {
    int x0, x1, y0, y1;
};

inline Window WindowOf(const CombineParam& c)
{
    if (c.showMode == 0) return Window{c.fullStartX, c.fullEndX, 0, c.mapHeight};
    return Window{c.cropStartX, c.cropEndX, c.cropStartY, c.cropEndY};
}

// The result composition must give: 6 for missing buffers, frames that do
// not fit the table, an odd width, or a non-empty window or blend zones
// that leave the table or the centre frame; 0 otherwise (an empty window
// writes nothing). Any window inside the panorama composes, on any column
// and row; region bounds need not be multiples of 4.
inline std::uint8_t ExpectedComposeResult(const CombineParam& c, int width, int height)
{
    if (3 * width != c.mapWidth || height != c.mapHeight) return ZELVO_ERR_ARGUMENT;
    if (c.map == nullptr || c.output == nullptr || width % 2 != 0) return ZELVO_ERR_ARGUMENT;
    const Window w = WindowOf(c);
    if (w.x1 <= w.x0 || w.y1 <= w.y0) return ZELVO_OK;
    if (w.x1 > c.mapWidth || w.y1 > c.mapHeight) return ZELVO_ERR_ARGUMENT;
    if (!(width <= c.leftBlendStart && c.leftBlendStart <= c.leftBlendEnd && c.leftBlendEnd <= c.rightBlendStart &&
          c.rightBlendStart <= c.rightBlendEnd && c.rightBlendEnd <= 2 * width))
        return ZELVO_ERR_ARGUMENT;
    return ZELVO_OK;
}

// Writes the window's frame into out (which holds the buffer's previous
// contents). Rows go in pairs from the window's first row; a pair's chroma
// row comes from its upper row (chroma row y / 2 of the frames), and a lone
// last row of an odd row count gets luma only. Output chroma sample cx
// belongs to window columns 2cx and 2cx + 1 and takes the entry of column
// x0 + 2cx; an odd window width leaves its last column without chroma.
inline void ReferenceCompose(const CombineParam& c, int width, Planes left, Planes centre, Planes right,
                             std::vector<std::uint8_t>& out)
{
    const Window win = WindowOf(c);
    if (win.x1 <= win.x0 || win.y1 <= win.y0) return;
    const int w = win.x1 - win.x0;
    const int n = win.y1 - win.y0;
    const std::size_t uOffset = static_cast<std::size_t>(n) * w;
    const std::size_t vOffset = uOffset + uOffset / 4;
    const int half = width / 2;

    auto entry = [&](int x, int y) -> const MapEntry& { return c.map[static_cast<std::size_t>(y) * c.mapWidth + x]; };
    auto sample = [&](const std::uint8_t* plane, const MapEntry& e) {
        auto p = [&](int col, int row) { return int{plane[static_cast<std::size_t>(row) * width + col]}; };
        const int upper = e.weightX * p(e.srcX, e.srcY) + (256 - e.weightX) * p(e.srcX + 1, e.srcY);
        const int lower = e.weightX * p(e.srcX, e.srcY + 1) + (256 - e.weightX) * p(e.srcX + 1, e.srcY + 1);
        return (e.weightY * upper + (256 - e.weightY) * lower) >> 16;
    };
    auto sideChroma = [&](const std::uint8_t* plane, const MapEntry& e) {
        return int{plane[static_cast<std::size_t>(e.srcY / 2) * half + e.srcX / 2]};
    };
    // One value at panorama column x: sideValue is the side frame's value
    // when the entry is valid, centreValue the centre frame's, none what an
    // invalid entry gives in a side region.
    auto pick = [&](int x, bool valid, int sideValue, int centreValue, int none) {
        if (x < c.leftBlendStart) return valid ? sideValue : none;
        if (x < c.leftBlendEnd) {
            if (!valid) return centreValue;
            return (sideValue * (c.leftBlendEnd - x) + centreValue * (x - c.leftBlendStart)) /
                   (c.leftBlendEnd - c.leftBlendStart);
        }
        if (x < c.rightBlendStart) return centreValue;
        if (x < c.rightBlendEnd) {
            if (!valid) return centreValue;
            return (sideValue * (x - c.rightBlendStart) + centreValue * (c.rightBlendEnd - x)) /
                   (c.rightBlendEnd - c.rightBlendStart);
        }
        return valid ? sideValue : none;
    };
    auto sidePlanes = [&](int x) { return x < c.leftBlendEnd ? left : right; };
    auto inCentreFrame = [&](int x) { return x >= width && x < 2 * width; };
    auto centreLuma = [&](int x, int y) {
        return inCentreFrame(x) ? int{centre.y[static_cast<std::size_t>(y) * width + (x - width)]} : 0;
    };
    auto centreChroma = [&](const std::uint8_t* plane, int x, int chromaRow) {
        return inCentreFrame(x) ? int{plane[static_cast<std::size_t>(chromaRow) * half + (x - width) / 2]} : 0;
    };
    auto isCentreStrip = [&](int x) { return x >= c.leftBlendEnd && x < c.rightBlendStart; };

    auto lumaRow = [&](int outRow) {
        const int y = win.y0 + outRow;
        for (int x = win.x0; x < win.x1; ++x) {
            const MapEntry* e = isCentreStrip(x) ? nullptr : &entry(x, y);
            const bool valid = e != nullptr && e->valid != 0;
            const int sideValue = valid ? sample(sidePlanes(x).y, *e) : 0;
            out[static_cast<std::size_t>(outRow) * w + (x - win.x0)] =
                static_cast<std::uint8_t>(pick(x, valid, sideValue, centreLuma(x, y), 0));
        }
    };

    int outRow = 0;
    for (; outRow + 1 < n; outRow += 2) {
        lumaRow(outRow);
        lumaRow(outRow + 1);
        const int y = win.y0 + outRow;
        for (int cx = 0; cx < w / 2; ++cx) {
            const int x = win.x0 + 2 * cx;
            const MapEntry* e = isCentreStrip(x) ? nullptr : &entry(x, y);
            const bool valid = e != nullptr && e->valid != 0;
            const std::size_t at = static_cast<std::size_t>(outRow / 2) * (w / 2) + cx;
            const int su = valid ? sideChroma(sidePlanes(x).u, *e) : 0;
            const int sv = valid ? sideChroma(sidePlanes(x).v, *e) : 0;
            out[uOffset + at] = static_cast<std::uint8_t>(pick(x, valid, su, centreChroma(centre.u, x, y / 2), 128));
            out[vOffset + at] = static_cast<std::uint8_t>(pick(x, valid, sv, centreChroma(centre.v, x, y / 2), 128));
        }
    }
    if (outRow < n) lumaRow(outRow);
}

}  // namespace zelvo_fuzz
