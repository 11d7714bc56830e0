// A naive model of the enhanced composition mode, one output byte at a
// time, written from the mode's rules (zelvo.h, docs/QUALITY.md) and
// sharing no code with the library. Tests hold every kernel set, banding
// and frame layout to it.
//
// Rules modelled, for a record whose geometry is the one the mode was set
// for, with the corrections Zelvo_GetCorrections reports (gain g in
// 65536ths, chroma offsets dU, dV in 256ths of a level):
// - the centre strip is the centre frame, as in the exact rules;
// - exposure: a side luma value v above video black (16) becomes
//   min(255, 16 + round((v - 16) g)), one at or below it stays; a chroma
//   value c becomes 128 + round((c - 128) g + dC), clamped to 0 .. 255
//   (round: halves up);
// - true chroma: a side chroma sample is the side chroma planes' bilinear
//   sample at the mean of the output row pair's two entries' positions
//   (the upper one half a row lower when the lower entry is invalid),
//   side chroma sample (cx, cy) lying at luma position (2cx, 2cy + 1/2);
//   the position in 128ths of a chroma sample, rounded, clamped to the
//   planes; each row's pair of samples weighted exactly, the rows mixed
//   as bottom + round((top - bottom) (128 - fy) / 128), then rounded to a
//   byte. Without it the exact rule's nearest sample;
// - fill: in the columns inside the centre frame (W .. 2W - 1), a side
//   pixel whose entry is invalid takes the centre's; a covered one at
//   chessboard distance d < 8 from the nearest uncovered pixel of its
//   side's columns there becomes (v d + centre (8 - d) + 4) / 8 (chroma
//   samples by the distance of their upper row's pixel);
// - blend zones crossfade the result with the centre by the exact rule's
//   weights (an invalid entry gives the centre's), side regions give 0 and
//   128 for invalid entries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "support/compose_reference.h"
#include "zelvo.h"

namespace zelvo_test {

namespace enhance_reference_detail {

inline std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

inline std::int64_t Clamp(std::int64_t v) { return std::min<std::int64_t>(255, std::max<std::int64_t>(0, v)); }

struct Model {
    const FramePlanes& f;
    const CombineParam& c;
    std::int64_t W, H;
    std::uint32_t flags;
    std::int64_t gain[2], offset[2][2];  // per side: 65536ths; U, V in 256ths

    bool Has(std::uint32_t flag) const { return (flags & flag) != 0; }
    const MapEntry& Entry(std::int64_t x, std::int64_t y) const { return c.map[y * std::int64_t{c.mapWidth} + x]; }
    int SideOf(std::int64_t x) const { return x < std::int64_t{c.leftBlendEnd} ? 0 : 1; }
    bool Centre(std::int64_t x) const { return x >= c.leftBlendEnd && x < c.rightBlendStart; }
    bool Blend(std::int64_t x) const
    {
        return (x >= c.leftBlendStart && x < c.leftBlendEnd) || (x >= c.rightBlendStart && x < c.rightBlendEnd);
    }
    bool FillColumn(std::int64_t x) const { return Has(ZELVO_ENHANCE_FILL) && x >= W && x < 2 * W; }

    std::int64_t CorrectLuma(int side, std::int64_t v) const
    {
        if (!Has(ZELVO_ENHANCE_EXPOSURE) || v <= 16) return v;
        return std::min<std::int64_t>(255, 16 + FloorDiv((v - 16) * gain[side] + 32768, 65536));
    }
    std::int64_t CorrectChroma(int side, int plane, std::int64_t v) const
    {
        if (!Has(ZELVO_ENHANCE_EXPOSURE)) return v;
        return Clamp(128 + FloorDiv((v - 128) * gain[side] + offset[side][plane] * 256 + 32768, 65536));
    }

    // Chessboard distance, capped at 8, to the nearest invalid entry among
    // the side's columns inside the centre frame.
    std::int64_t Distance(std::int64_t x, std::int64_t y) const
    {
        const bool left = SideOf(x) == 0;
        const std::int64_t begin = left ? W : c.rightBlendStart, end = left ? c.leftBlendEnd : 2 * W;
        std::int64_t d = 8;
        for (std::int64_t k = std::max<std::int64_t>(0, y - 8); k <= std::min(H - 1, y + 8); ++k)
            for (std::int64_t j = std::max(begin, x - 8); j < std::min(end, x + 9); ++j)
                if (Entry(j, k).valid == 0) d = std::min(d, std::max(std::abs(j - x), std::abs(k - y)));
        return d;
    }

    // The side value v of column x (valid entry) through fill ramp and
    // crossfade; centre: the centre frame's value.
    std::int64_t Finish(std::int64_t x, std::int64_t y, std::int64_t v, std::int64_t centre) const
    {
        if (FillColumn(x)) {
            const std::int64_t d = Distance(x, y);
            v = (v * d + centre * (8 - d) + 4) / 8;
        }
        const std::int64_t lbs = c.leftBlendStart, lbe = c.leftBlendEnd, rbs = c.rightBlendStart,
                           rbe = c.rightBlendEnd;
        if (x >= lbs && x < lbe) return (v * (lbe - x) + centre * (x - lbs)) / (lbe - lbs);
        if (x >= rbs && x < rbe) return (v * (x - rbs) + centre * (rbe - x)) / (rbe - rbs);
        return v;
    }

    std::int64_t Luma(std::int64_t x, std::int64_t y) const
    {
        const std::int64_t centre = x >= W && x < 2 * W ? f.centerY[y * W + (x - W)] : 0;
        if (Centre(x)) return centre;
        const MapEntry& e = Entry(x, y);
        const bool inCentre = Blend(x) || FillColumn(x);
        if (e.valid == 0) return inCentre ? centre : 0;
        const int side = SideOf(x);
        const std::uint8_t* p = side == 0 ? f.leftY : f.rightY;
        const std::int64_t sx = e.srcX, sy = e.srcY, wx = e.weightX, wy = e.weightY;
        const std::int64_t upper = wx * p[sy * W + sx] + (256 - wx) * p[sy * W + sx + 1];
        const std::int64_t lower = wx * p[(sy + 1) * W + sx] + (256 - wx) * p[(sy + 1) * W + sx + 1];
        const std::int64_t v = CorrectLuma(side, (wy * upper + (256 - wy) * lower) / 65536);
        return inCentre ? Finish(x, y, v, centre) : v;
    }

    // The side chroma at the true position of output row pair y, y + 1.
    std::int64_t TrueChroma(const std::uint8_t* plane, const MapEntry& upper, const MapEntry& lower) const
    {
        const std::int64_t cw = W / 2, ch = H / 2;
        // Positions in 256ths of a luma pixel; their sum is the mean in
        // 1024ths of a chroma sample.
        auto px = [](const MapEntry& e) { return std::int64_t{e.srcX} * 256 + (256 - e.weightX); };
        auto py = [](const MapEntry& e) { return std::int64_t{e.srcY} * 256 + (256 - e.weightY); };
        const std::int64_t sx = lower.valid != 0 ? px(upper) + px(lower) : 2 * px(upper);
        const std::int64_t sy = lower.valid != 0 ? py(upper) + py(lower) : 2 * py(upper) + 256;
        // Chroma row positions start half a luma row down.
        const std::int64_t cx = FloorDiv(std::max<std::int64_t>(0, sx) + 4, 8);
        const std::int64_t cy = FloorDiv(std::max<std::int64_t>(0, sy - 256) + 4, 8);
        std::int64_t x0 = cx / 128, fx = cx % 128, y0 = cy / 128, fy = cy % 128;
        if (x0 >= cw - 1) x0 = cw - 1, fx = 0;
        if (y0 >= ch - 1) y0 = ch - 1, fy = 0;
        const std::int64_t x1 = std::min(x0 + 1, cw - 1), y1 = std::min(y0 + 1, ch - 1);
        auto at = [&](std::int64_t col, std::int64_t row) { return std::int64_t{plane[row * cw + col]}; };
        const std::int64_t top = (128 - fx) * at(x0, y0) + fx * at(x1, y0);
        const std::int64_t bottom = (128 - fx) * at(x0, y1) + fx * at(x1, y1);
        const std::int64_t mixed = bottom + FloorDiv((top - bottom) * (128 - fy) + 64, 128);
        return FloorDiv(mixed + 64, 128);
    }

    std::int64_t Chroma(int plane, std::int64_t x, std::int64_t y) const
    {
        const std::uint8_t* centrePlane = plane == 0 ? f.centerU : f.centerV;
        const std::int64_t centre = x >= W && x < 2 * W ? centrePlane[(y / 2) * (W / 2) + (x - W) / 2] : 0;
        if (Centre(x)) return centre;
        const MapEntry& e = Entry(x, y);
        const bool inCentre = Blend(x) || FillColumn(x);
        if (e.valid == 0) return inCentre ? centre : 128;
        const int side = SideOf(x);
        const std::uint8_t* p = side == 0 ? (plane == 0 ? f.leftU : f.leftV) : (plane == 0 ? f.rightU : f.rightV);
        const std::int64_t raw = Has(ZELVO_ENHANCE_CHROMA) && W >= 2 && H >= 2
                                     ? TrueChroma(p, e, Entry(x, y + 1))
                                     : std::int64_t{p[(e.srcY / 2) * (W / 2) + e.srcX / 2]};
        const std::int64_t v = CorrectChroma(side, plane, raw);
        return inCentre ? Finish(x, y, v, centre) : v;
    }
};

}  // namespace enhance_reference_detail

// What the enhanced composition of the record's window must write, as
// luma, U and V planes of the window one after the other (w x n, then
// (w / 2) x (n / 2) each), for frames of
// width x height and the corrections the record reports. The arguments
// are taken as valid; the mode's geometry is the record's.
inline void ReferenceEnhancedCompose(const FramePlanes& f, std::uint16_t width, std::uint16_t height,
                                     const CombineParam& c, const ZelvoCorrections& k, std::uint8_t* output)
{
    enhance_reference_detail::Model m{f, c, width, height, k.flags, {}, {}};
    const ZelvoSideCorrection* sides[2] = {&k.left, &k.right};
    for (int s = 0; s < 2; ++s) {
        m.gain[s] = std::llround(double(sides[s]->gain) * 65536.0);
        m.offset[s][0] = std::llround(double(sides[s]->offsetU) * 256.0);
        m.offset[s][1] = std::llround(double(sides[s]->offsetV) * 256.0);
    }
    const bool full = c.showMode == 0;
    const std::int64_t x0 = full ? c.fullStartX : c.cropStartX, x1 = full ? c.fullEndX : c.cropEndX;
    const std::int64_t y0 = full ? 0 : c.cropStartY, y1 = full ? c.mapHeight : c.cropEndY;
    const std::int64_t w = x1 - x0, n = y1 - y0;
    for (std::int64_t y = 0; y < n; ++y)
        for (std::int64_t x = 0; x < w; ++x)
            output[y * w + x] = static_cast<std::uint8_t>(m.Luma(x0 + x, y0 + y));
    std::uint8_t* u = output + n * w;
    std::uint8_t* v = u + (w / 2) * (n / 2);
    for (std::int64_t cy = 0; cy < n / 2; ++cy)
        for (std::int64_t cx = 0; cx < w / 2; ++cx) {
            u[cy * (w / 2) + cx] = static_cast<std::uint8_t>(m.Chroma(0, x0 + 2 * cx, y0 + 2 * cy));
            v[cy * (w / 2) + cx] = static_cast<std::uint8_t>(m.Chroma(1, x0 + 2 * cx, y0 + 2 * cy));
        }
}

}  // namespace zelvo_test
