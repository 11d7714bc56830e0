// A naive model of frame composition, one output byte at a time, written
// from the composition rules alone and sharing no code with the library.
// Tests compare the library's output (whatever kernels it runs) with it.
//
// Rules modelled:
// - checks, in order: a null plane, a null context, 3 * width != mapWidth,
//   height != mapHeight, a null map or output, an odd width: 6; then an
//   empty window: 0 with nothing written; then a window beyond the table
//   or blend bounds outside W <= lbs <= lbe <= rbs <= rbe <= 2W: 6.
// - window: showMode 0 the full-mode columns over all rows, otherwise the
//   crop rectangle. Output: luma w x n at 0, U (n/2) x (w/2) at n*w,
//   V at floor(n*w*5/4).
// - luma (x, y) uses entry (x, y); chroma (cx, cy) uses panorama column
//   x0 + 2cx and row y0 + 2cy, its entry, and centre chroma row
//   floor(y / 2), column floor((x - W) / 2).
// - a side region's invalid entry gives the background: luma 0 and chroma
//   128 unless another was chosen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"

namespace zelvo_test {

// The nine plane arguments of a composition, in argument order.
struct FramePlanes {
    const std::uint8_t* leftY;
    const std::uint8_t* leftU;
    const std::uint8_t* leftV;
    const std::uint8_t* centerY;
    const std::uint8_t* centerU;
    const std::uint8_t* centerV;
    const std::uint8_t* rightY;
    const std::uint8_t* rightU;
    const std::uint8_t* rightV;
};

namespace reference_detail {

struct Model {
    const FramePlanes& f;
    const CombineParam& c;
    std::int64_t W;
    std::int64_t background[3];  // uncovered side pixels: luma, U, V

    const MapEntry& Entry(std::int64_t x, std::int64_t y) const { return c.map[y * std::int64_t{c.mapWidth} + x]; }

    // Bilinear sample, weights in 256ths, the sum divided by 65536 and
    // rounded down.
    std::int64_t Sample(const std::uint8_t* plane, const MapEntry& e) const
    {
        const std::int64_t x = e.srcX, y = e.srcY, wx = e.weightX, wy = e.weightY;
        const std::int64_t p00 = plane[y * W + x], p10 = plane[y * W + x + 1];
        const std::int64_t p01 = plane[(y + 1) * W + x], p11 = plane[(y + 1) * W + x + 1];
        const std::int64_t upper = wx * p00 + (256 - wx) * p10;
        const std::int64_t lower = wx * p01 + (256 - wx) * p11;
        return (wy * upper + (256 - wy) * lower) / 65536;
    }

    std::int64_t SideChroma(const std::uint8_t* plane, const MapEntry& e) const
    {
        return plane[(e.srcY / 2) * (W / 2) + e.srcX / 2];
    }

    // side: the side sample (or chroma) of the column, centre: the centre
    // pixel; the region of column x decides how they combine.
    std::int64_t Combine(std::int64_t x, bool valid, std::int64_t side, std::int64_t centre, std::int64_t outside) const
    {
        const std::int64_t lbs = c.leftBlendStart, lbe = c.leftBlendEnd;
        const std::int64_t rbs = c.rightBlendStart, rbe = c.rightBlendEnd;
        if (x < lbs) return valid ? side : outside;
        if (x < lbe) return valid ? (side * (lbe - x) + centre * (x - lbs)) / (lbe - lbs) : centre;
        if (x < rbs) return centre;
        if (x < rbe) return valid ? (side * (x - rbs) + centre * (rbe - x)) / (rbe - rbs) : centre;
        return valid ? side : outside;
    }

    bool LeftOfCentre(std::int64_t x) const { return x < std::int64_t{c.leftBlendEnd}; }
    bool InCentreFrame(std::int64_t x) const { return x >= W && x < 2 * W; }

    std::int64_t Luma(std::int64_t x, std::int64_t y) const
    {
        const std::int64_t centre = InCentreFrame(x) ? f.centerY[y * W + (x - W)] : 0;
        if (x >= std::int64_t{c.leftBlendEnd} && x < std::int64_t{c.rightBlendStart}) return centre;
        const MapEntry& e = Entry(x, y);
        const std::int64_t side = e.valid ? Sample(LeftOfCentre(x) ? f.leftY : f.rightY, e) : 0;
        return Combine(x, e.valid != 0, side, centre, background[0]);
    }

    std::int64_t Chroma(bool isU, std::int64_t x, std::int64_t y) const
    {
        const std::uint8_t* centrePlane = isU ? f.centerU : f.centerV;
        const std::int64_t centre = InCentreFrame(x) ? centrePlane[(y / 2) * (W / 2) + (x - W) / 2] : 0;
        if (x >= std::int64_t{c.leftBlendEnd} && x < std::int64_t{c.rightBlendStart}) return centre;
        const MapEntry& e = Entry(x, y);
        const std::uint8_t* sidePlane = LeftOfCentre(x) ? (isU ? f.leftU : f.leftV) : (isU ? f.rightU : f.rightV);
        const std::int64_t side = e.valid ? SideChroma(sidePlane, e) : 0;
        return Combine(x, e.valid != 0, side, centre, background[isU ? 1 : 2]);
    }
};

}  // namespace reference_detail

// Does to `output` what composition must do to the context's output buffer
// (pass a copy of that buffer's contents, the same size) and returns the
// result code. context.output is only tested for null; the model writes
// `output` instead. background: the luma, U and V of uncovered side pixels
// (a side region's invalid entry) that Zelvo_SetBackground chose; null for
// the default 0, 128, 128.
inline std::uint8_t ReferenceCompose(const FramePlanes& f, std::uint16_t width, std::uint16_t height,
                                     const CombineParam* context, std::uint8_t* output,
                                     const std::uint8_t* background = nullptr)
{
    for (const std::uint8_t* p : {f.leftY, f.leftU, f.leftV, f.centerY, f.centerU, f.centerV, f.rightY, f.rightU,
                                  f.rightV})
        if (p == nullptr) return 6;
    if (context == nullptr) return 6;
    const CombineParam& c = *context;
    if (std::int64_t{3} * width != c.mapWidth || height != c.mapHeight) return 6;
    if (c.map == nullptr || c.output == nullptr || width % 2 != 0) return 6;

    const bool full = c.showMode == 0;
    const std::int64_t x0 = full ? c.fullStartX : c.cropStartX;
    const std::int64_t x1 = full ? c.fullEndX : c.cropEndX;
    const std::int64_t y0 = full ? 0 : c.cropStartY;
    const std::int64_t y1 = full ? c.mapHeight : c.cropEndY;
    if (x1 <= x0 || y1 <= y0) return 0;
    if (x1 > c.mapWidth || y1 > c.mapHeight) return 6;
    const std::int64_t W = width;
    const std::int64_t bounds[] = {W, c.leftBlendStart, c.leftBlendEnd, c.rightBlendStart, c.rightBlendEnd, 2 * W};
    for (int i = 0; i + 1 < 6; ++i)
        if (bounds[i] > bounds[i + 1]) return 6;

    const std::uint8_t exact[3] = {0, 128, 128};
    const std::uint8_t* b = background != nullptr ? background : exact;
    const reference_detail::Model m{f, c, W, {b[0], b[1], b[2]}};
    const std::int64_t w = x1 - x0, n = y1 - y0;
    for (std::int64_t oy = 0; oy < n; ++oy)
        for (std::int64_t ox = 0; ox < w; ++ox)
            output[oy * w + ox] = static_cast<std::uint8_t>(m.Luma(x0 + ox, y0 + oy));
    const std::int64_t uOffset = n * w, vOffset = n * w * 5 / 4;
    for (std::int64_t cy = 0; cy < n / 2; ++cy) {
        for (std::int64_t cx = 0; cx < w / 2; ++cx) {
            const std::int64_t x = x0 + 2 * cx, y = y0 + 2 * cy;
            output[uOffset + cy * (w / 2) + cx] = static_cast<std::uint8_t>(m.Chroma(true, x, y));
            output[vOffset + cy * (w / 2) + cx] = static_cast<std::uint8_t>(m.Chroma(false, x, y));
        }
    }
    return 0;
}

}  // namespace zelvo_test
