#include "calibrate/degeneracy.h"

#include <algorithm>
#include <cmath>

namespace zelvo {

// A triangle whose height is below 1 % of its longest side counts as flat:
// over a 500-pixel span, a third point within 5 pixels of the line through
// the other two. The value comes from simulated rigs (cameras of 320 x 240
// to 1920 x 1080 pixels, 50 to 90 degrees of view, side cameras turned by
// half to nine tenths of that, 4 to 10 marks placed at random in the
// overlap and rounded to whole pixels). Measured by the best four pairs of
// a side, sides below 0.01 were fitted with errors above 20 pixels over the
// overlap in 96 % or more of cases (median errors of hundreds to thousands
// of pixels), while about 1 % of all random markings fell below it; sides
// above 0.2, half of all markings, had a median error of about 1 pixel.
// Three marks on one line with the middle one moved off it by 24 pixels
// over about 530 still give 0.0101 and errors above 150 pixels, so the bound
// errs on the side of accepting: it is there to refuse point sets that
// determine no transform, not to grade a marking.
const double kMinTriangleShape = 0.01;

double TriangleShape(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::int64_t x2,
                     std::int64_t y2) noexcept
{
    // Differences of 32-bit marks shifted by at most 65535 fit in 34 bits
    // and convert exactly; for pixel-sized marks the cross product is exact
    // too, so exactly collinear marks give exactly 0.
    const double ax = static_cast<double>(x1 - x0), ay = static_cast<double>(y1 - y0);
    const double bx = static_cast<double>(x2 - x0), by = static_cast<double>(y2 - y0);
    const double cx = static_cast<double>(x2 - x1), cy = static_cast<double>(y2 - y1);
    const double longest = std::max({ax * ax + ay * ay, bx * bx + by * by, cx * cx + cy * cy});
    if (longest == 0.0) return 0.0;
    return std::fabs(ax * by - bx * ay) / longest;
}

namespace {

struct TripleTable {
    // sound[i][j][k] for i < j < k: neither image has the triangle flat.
    bool sound[kMaxPairsPerSide][kMaxPairsPerSide][kMaxPairsPerSide] = {};
};

bool SoundTriple(const SidePairs& p, int i, int j, int k) noexcept
{
    const bool centre = TriangleShape(p.centerX[i], p.centerY[i], p.centerX[j], p.centerY[j], p.centerX[k],
                                      p.centerY[k]) >= kMinTriangleShape;
    const bool side =
        TriangleShape(p.sideU[i], p.sideV[i], p.sideU[j], p.sideV[j], p.sideU[k], p.sideV[k]) >= kMinTriangleShape;
    return centre && side;
}

}  // namespace

bool IsDegenerateSide(const SidePairs& pairs) noexcept
{
    const int n = std::clamp(pairs.count, 0, kMaxPairsPerSide);
    if (n < 3) return true;
    if (n == 3) return !SoundTriple(pairs, 0, 1, 2);

    TripleTable table;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            for (int k = j + 1; k < n; ++k) table.sound[i][j][k] = SoundTriple(pairs, i, j, k);

    for (int a = 0; a < n; ++a)
        for (int b = a + 1; b < n; ++b)
            for (int c = b + 1; c < n; ++c) {
                if (!table.sound[a][b][c]) continue;
                for (int d = c + 1; d < n; ++d)
                    if (table.sound[a][b][d] && table.sound[a][c][d] && table.sound[b][c][d]) return false;
            }
    return true;
}

}  // namespace zelvo
