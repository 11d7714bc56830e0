#include "calibrate/side_system.h"

#include <algorithm>

#include "calibrate/degeneracy.h"

namespace zelvo {

SidePairs CollectSidePairs(const MarkedPoint* sidePoints, MarkedPoint* centerPoints, int count,
                           std::uint16_t width) noexcept
{
    SidePairs pairs;
    pairs.count = std::clamp(count, 0, kMaxPairsPerSide);
    for (int i = 0; i < pairs.count; ++i) {
        const std::int64_t x = std::int64_t{centerPoints[i].x} + width;
        // The low 32 bits, two's complement (the conversion of an unsigned
        // value to a signed type is modular in C++20).
        centerPoints[i].x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x));
        pairs.centerX[i] = x;
        pairs.centerY[i] = centerPoints[i].y;
        pairs.sideU[i] = sidePoints[i].x;
        pairs.sideV[i] = sidePoints[i].y;
        pairs.columnSum += x;
    }
    return pairs;
}

void BuildSideSystem(const SidePairs& pairs, SolverMatrix& a, SolverMatrix& b) noexcept
{
    const int n = pairs.count;
    for (int i = 0; i < n; ++i) {
        const std::int64_t x = pairs.centerX[i], y = pairs.centerY[i];
        const std::int64_t u = pairs.sideU[i], v = pairs.sideV[i];
        // |x| < 2^32 and |u|, |v|, |y| <= 2^31: every product and its
        // negation fits in 64 bits.
        const int ru = i, rv = n + i;
        a.at(ru, 0) = static_cast<double>(x);
        a.at(ru, 1) = static_cast<double>(y);
        a.at(ru, 2) = 1.0;
        a.at(ru, 6) = static_cast<double>(-(u * x));
        a.at(ru, 7) = static_cast<double>(-(u * y));
        b.at(ru, 0) = static_cast<double>(u);
        a.at(rv, 3) = static_cast<double>(x);
        a.at(rv, 4) = static_cast<double>(y);
        a.at(rv, 5) = 1.0;
        a.at(rv, 6) = static_cast<double>(-(v * x));
        a.at(rv, 7) = static_cast<double>(-(v * y));
        b.at(rv, 0) = static_cast<double>(v);
    }
}

std::uint8_t FitAffineThroughThree(const SidePairs& p, SolverMatrix& homography) noexcept
{
    // Cramer's rule on the differences to the first pair, in this order
    // (every step one rounded double operation):
    //   a1 = X1 - X0, b1 = Y1 - Y0, a2 = X2 - X0, b2 = Y2 - Y0  (exact, integers)
    //   det = a1 * b2 - a2 * b1
    //   for s = u, then s = v:
    //     e1 = s1 - s0, e2 = s2 - s0                           (exact, integers)
    //     gx = (e1 * b2 - e2 * b1) / det
    //     gy = (a1 * e2 - a2 * e1) / det
    //     g0 = s0 - (gx * X0 + gy * Y0)
    // so that s = gx * X + gy * Y + g0 at the three pairs. Working on
    // differences keeps the large panorama offsets out of the products; for
    // pixel-sized marks det, e1 and e2 are exact.
    const double a1 = static_cast<double>(p.centerX[1] - p.centerX[0]);
    const double b1 = static_cast<double>(p.centerY[1] - p.centerY[0]);
    const double a2 = static_cast<double>(p.centerX[2] - p.centerX[0]);
    const double b2 = static_cast<double>(p.centerY[2] - p.centerY[0]);
    const double det = a1 * b2 - a2 * b1;
    if (det == 0.0) return ZELVO_ERR_SINGULAR;

    const double x0 = static_cast<double>(p.centerX[0]), y0 = static_cast<double>(p.centerY[0]);
    double coefficient[6];
    const std::int64_t* const side[2] = {p.sideU, p.sideV};
    for (int s = 0; s < 2; ++s) {
        const double e1 = static_cast<double>(side[s][1] - side[s][0]);
        const double e2 = static_cast<double>(side[s][2] - side[s][0]);
        const double gx = (e1 * b2 - e2 * b1) / det;
        const double gy = (a1 * e2 - a2 * e1) / det;
        coefficient[3 * s + 0] = gx;
        coefficient[3 * s + 1] = gy;
        coefficient[3 * s + 2] = static_cast<double>(side[s][0]) - (gx * x0 + gy * y0);
    }
    for (int k = 0; k < 6; ++k) homography.at(k, 0) = coefficient[k];
    homography.at(6, 0) = 0.0;
    homography.at(7, 0) = 0.0;
    return ZELVO_OK;
}

std::uint8_t FitSide(const SidePairs& pairs, const SolverMatrix& a, const SolverMatrix& b,
                     SolverMatrix& homography) noexcept
{
    if (IsDegenerateSide(pairs)) return ZELVO_ERR_SINGULAR;
    // Three pairs give six equations for eight coefficients: the perspective
    // terms are not determined, so the side is fitted as the affine map that
    // carries its three centre points exactly onto its three side points.
    if (pairs.count == 3) return FitAffineThroughThree(pairs, homography);
    return SolveLeastSquares(a, b, 2 * pairs.count, homography);
}

}  // namespace zelvo
