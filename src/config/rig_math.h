// Sine, cosine and arc tangent from additions, multiplications and
// divisions only, so that a rig's table is the same bit for bit on every
// platform and compiler: the C library's functions differ in their last
// bits from one system to the next, and a weight rounded the other way
// would change a pixel. Accurate to a few units in the last place over
// the ranges rigs use; the tests hold them to the C library's within 1e-14.
#pragma once

namespace zelvo::rig {

double Sine(double x) noexcept;
double Cosine(double x) noexcept;
// The angle of (x, y) in [-pi, pi], as std::atan2 (0 for (0, 0)).
double ArcTangent2(double y, double x) noexcept;

inline constexpr double kPi = 3.14159265358979323846;

}  // namespace zelvo::rig
