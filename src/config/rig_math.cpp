#include "config/rig_math.h"

namespace zelvo::rig {

namespace {

// pi / 2 in three parts (Cody and Waite): k * part1 is exact for the k
// that rigs reach, so the reduced argument keeps its precision.
constexpr double kHalfPi1 = 1.57079632673412561417e+00;
constexpr double kHalfPi2 = 6.07710050650619224932e-11;
constexpr double kHalfPi3 = 2.02226624879595063154e-21;
constexpr double kTwoOverPi = 6.36619772367581382433e-01;

// Nearest integer, halves away from zero, for |x| below 2^52.
double RoundHalfAway(double x) noexcept
{
    const double shifted = x < 0 ? x - 0.5 : x + 0.5;
    return static_cast<double>(static_cast<long long>(shifted));
}

// Taylor series on |r| <= pi / 4 (plus a rounding's worth): the first
// neglected terms are below 1e-19.
double SineKernel(double r) noexcept
{
    const double r2 = r * r;
    double sum = 1.0 / 6227020800.0;  // 1/13!
    sum = sum * r2 - 1.0 / 39916800.0;
    sum = sum * r2 + 1.0 / 362880.0;
    sum = sum * r2 - 1.0 / 5040.0;
    sum = sum * r2 + 1.0 / 120.0;
    sum = sum * r2 - 1.0 / 6.0;
    return r + r * r2 * sum;
}

double CosineKernel(double r) noexcept
{
    const double r2 = r * r;
    double sum = 1.0 / 87178291200.0;  // 1/14!
    sum = sum * r2 - 1.0 / 479001600.0;
    sum = sum * r2 + 1.0 / 3628800.0;
    sum = sum * r2 - 1.0 / 40320.0;
    sum = sum * r2 + 1.0 / 720.0;
    sum = sum * r2 - 1.0 / 24.0;
    sum = sum * r2 + 0.5;
    return 1.0 - r2 * sum;
}

// x reduced to r in [-pi/4, pi/4] with x = r + k pi / 2; quadrant k mod 4.
double Reduce(double x, int* quadrant) noexcept
{
    // Rigs stay far below this; beyond it the reduction would lose
    // precision, and such angles have no meaning for a panorama.
    if (!(x > -1e9 && x < 1e9)) {
        *quadrant = 0;
        return 0.0;
    }
    const double k = RoundHalfAway(x * kTwoOverPi);
    *quadrant = static_cast<int>(static_cast<long long>(k) & 3);
    return ((x - k * kHalfPi1) - k * kHalfPi2) - k * kHalfPi3;
}

// atan on [0, 1]: above tan(pi/8) through atan(z) = pi/4 + atan((z-1)/(z+1)),
// then the series on |w| <= tan(pi/8) (0.4142^2 = 0.17 a term; 22 terms).
double ArcTangentUnit(double z) noexcept
{
    constexpr double kTanEighthPi = 0.41421356237309504880;
    double offset = 0.0;
    double w = z;
    if (z > kTanEighthPi) {
        offset = kPi / 4;
        w = (z - 1.0) / (z + 1.0);
    }
    const double w2 = w * w;
    double sum = 0.0;
    for (int n = 22; n >= 1; --n) {
        const double term = 1.0 / (2 * n + 1);
        sum = (n % 2 == 0 ? term : -term) + w2 * sum;
    }
    return offset + (w + w * w2 * sum);
}

}  // namespace

double Sine(double x) noexcept
{
    int q = 0;
    const double r = Reduce(x, &q);
    switch (q) {
    case 0: return SineKernel(r);
    case 1: return CosineKernel(r);
    case 2: return -SineKernel(r);
    default: return -CosineKernel(r);
    }
}

double Cosine(double x) noexcept
{
    int q = 0;
    const double r = Reduce(x, &q);
    switch (q) {
    case 0: return CosineKernel(r);
    case 1: return -SineKernel(r);
    case 2: return -CosineKernel(r);
    default: return SineKernel(r);
    }
}

double ArcTangent2(double y, double x) noexcept
{
    const double ax = x < 0 ? -x : x;
    const double ay = y < 0 ? -y : y;
    if (ax == 0.0 && ay == 0.0) return 0.0;
    // The angle of (ax, ay) in [0, pi/2], from the smaller over the larger.
    double a = ay <= ax ? ArcTangentUnit(ay / ax) : kPi / 2 - ArcTangentUnit(ax / ay);
    if (x < 0) a = kPi - a;
    return y < 0 ? -a : a;
}

}  // namespace zelvo::rig
