/*
 * Decides whether a rig model can be composed and does its projection arithmetic. CheckRigModel
 * has to come first: GeometryOf copies the cameras untested and relies on the count and scale
 * being accepted already. GeometryOf also settles in advance whether the rows close into rings and
 * how far from its axis each lens may be followed. An output position then goes through
 * DirectionAt to a direction in the rig's axes, and through CameraPosition to a pixel of one
 * camera.
 */
#include "config/rig_model.h"

#include <cmath>
#include <limits>

#include "config/rig_math.h"

namespace zelvo::rig {

namespace {

bool Finite(double x) noexcept { return std::isfinite(x); }

// R R^T within 1e-6 of the identity, entry by entry, and no reflection.
bool Orthonormal(const double (&r)[9]) noexcept
{
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double dot = r[3 * i] * r[3 * j] + r[3 * i + 1] * r[3 * j + 1] + r[3 * i + 2] * r[3 * j + 2];
            const double expected = i == j ? 1.0 : 0.0;
            // Negated so that a NaN, which huge finite entries can produce by overflow, is refused
            // too.
            if (!(std::fabs(dot - expected) <= 1e-6)) return false;
        }
    }
    // Orthonormal rows give a determinant near 1 or -1. The negative one is a mirror image, which
    // the products above cannot tell from a rotation.
    const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                       r[2] * (r[3] * r[7] - r[4] * r[6]);
    return det > 0.0;
}

std::uint8_t CheckCamera(const ZelvoCamera& c) noexcept
{
    // Even sizes give whole chroma planes of half the width and height, and a minimum of 4 makes
    // those at least 2 x 2, the smallest plane EntryAt can take a neighbourhood from.
    if (c.width < 4 || c.height < 4 || (c.width & 1) != 0 || (c.height & 1) != 0) return ZELVO_ERR_ARGUMENT;
    if (c.lens != ZELVO_LENS_PINHOLE && c.lens != ZELVO_LENS_FISHEYE) return ZELVO_ERR_ARGUMENT;
    const double numbers[] = {c.fx, c.fy, c.cx, c.cy};
    for (double x : numbers)
        if (!Finite(x)) return ZELVO_ERR_ARGUMENT;
    for (double x : c.distortion)
        if (!Finite(x)) return ZELVO_ERR_ARGUMENT;
    for (double x : c.rotation)
        if (!Finite(x)) return ZELVO_ERR_ARGUMENT;
    if (!(c.fx > 0.0) || !(c.fy > 0.0)) return ZELVO_ERR_ARGUMENT;
    if (!Orthonormal(c.rotation)) return ZELVO_ERR_ARGUMENT;
    return ZELVO_OK;
}

// The first s > 0 (up to sMax) at which slope(s) reaches 0, by a scan in
// `steps` steps and bisection; infinity when slope stays positive. Only
// basic arithmetic, so every platform finds the same value.
template <class Slope>
double FirstStationary(Slope slope, double sMax, int steps) noexcept
{
    double previous = 0.0;
    for (int i = 1; i <= steps; ++i) {
        const double s = sMax * i / steps;
        if (slope(s) <= 0.0) {
            // The root lies between `lo`, where the slope is still positive, and `hi`, where it is
            // not. Returning `lo` keeps the limit on the rising side.
            double lo = previous, hi = s;
            for (int k = 0; k < 80; ++k) {
                const double mid = 0.5 * (lo + hi);
                if (slope(mid) <= 0.0)
                    hi = mid;
                else
                    lo = mid;
            }
            return lo;
        }
        previous = s;
    }
    return std::numeric_limits<double>::infinity();
}

}  // namespace

std::uint8_t CheckRigModel(const ZelvoRigModel& m) noexcept
{
    if (m.cameraCount < 2 || m.cameraCount > kMaxRigCameras || m.cameras == nullptr) return ZELVO_ERR_ARGUMENT;
    if (m.projection > ZELVO_PROJECTION_SPHERICAL) return ZELVO_ERR_ARGUMENT;
    if (m.outputWidth == 0 || m.outputHeight == 0 || (m.outputWidth & 1) != 0 || (m.outputHeight & 1) != 0)
        return ZELVO_ERR_ARGUMENT;
    if (m.outputWidth > kMaxOutputWidth || m.outputHeight > kMaxOutputHeight) return ZELVO_ERR_ARGUMENT;
    if ((m.blendWidth & 1) != 0) return ZELVO_ERR_ARGUMENT;
    if (!Finite(m.scale) || !Finite(m.centreX) || !Finite(m.centreY) || !(m.scale > 0.0)) return ZELVO_ERR_ARGUMENT;
    for (std::uint32_t i = 0; i < m.cameraCount; ++i) {
        const std::uint8_t result = CheckCamera(m.cameras[i]);
        if (result != ZELVO_OK) return result;
    }
    return ZELVO_OK;
}

RigGeometry GeometryOf(const ZelvoRigModel& m) noexcept
{
    RigGeometry g{};
    g.cameraCount = static_cast<int>(m.cameraCount);
    g.projection = m.projection;
    g.width = m.outputWidth;
    g.height = m.outputHeight;
    g.scale = m.scale;
    g.centreX = m.centreX;
    g.centreY = m.centreY;
    g.blendWidth = m.blendWidth;
    const double turn = 2.0 * kPi * m.scale;
    // The output is a ring when its width is one full turn, 2 pi scale pixels. A width of 4096
    // needs a scale of about 651.89865; rounded to 651.9 the turn is 4096.0085, far outside the
    // tolerance of about 0.000004, and the rows would count as flat.
    g.ring = m.projection != ZELVO_PROJECTION_PLANAR && std::fabs(m.outputWidth - turn) <= 1e-9 * m.outputWidth;
    for (int i = 0; i < g.cameraCount; ++i) {
        const ZelvoCamera& c = m.cameras[i];
        CameraGeometry& k = g.cameras[i];
        k.width = c.width;
        k.height = c.height;
        k.fisheye = c.lens == ZELVO_LENS_FISHEYE;
        k.fx = c.fx;
        k.fy = c.fy;
        k.cx = c.cx;
        k.cy = c.cy;
        for (int j = 0; j < 5; ++j) k.k[j] = c.distortion[j];
        for (int j = 0; j < 9; ++j) k.r[j] = c.rotation[j];
        if (k.fisheye) {
            // d/da of a (1 + k1 a^2 + k2 a^4 + k3 a^6 + k4 a^8), scanned in
            // steps of pi / 65536.
            const double k1 = c.distortion[0], k2 = c.distortion[1], k3 = c.distortion[2], k4 = c.distortion[3];
            const auto slope = [=](double a) {
                const double a2 = a * a;
                return 1.0 + a2 * (3.0 * k1 + a2 * (5.0 * k2 + a2 * (7.0 * k3 + a2 * 9.0 * k4)));
            };
            const double root = FirstStationary(slope, kPi, 65536);
            // Past the stationary angle the distorted radius would shrink again and two directions
            // would share a pixel. Where there is none, pi, the largest possible angle, is the
            // bound.
            k.limit = root < kPi ? root : kPi;
        } else {
            // d/dr of r (1 + k1 r^2 + k2 r^4 + k3 r^6), in s = r^2, scanned
            // up to r = 100 (89.4 degrees off the axis).
            const double k1 = c.distortion[0], k2 = c.distortion[1], k3 = c.distortion[4];
            const auto slope = [=](double s) { return 1.0 + s * (3.0 * k1 + s * (5.0 * k2 + s * 7.0 * k3)); };
            // With k1 = -0.1 and the other terms 0 the slope is 1 - 0.3 s, so the limit is r^2 =
            // 3.33, about 61 degrees off the axis. Infinity is kept as it is and admits any finite
            // r^2.
            k.limit = FirstStationary(slope, 1e4, 1 << 20);
        }
    }
    return g;
}

Direction DirectionAt(const RigGeometry& rig, double u, double v) noexcept
{
    // The direction need not have unit length: CameraPosition works from ratios of its components,
    // so the length drops out.
    const double a = (u - rig.centreX) / rig.scale;
    const double b = (v - rig.centreY) / rig.scale;
    switch (rig.projection) {
    case ZELVO_PROJECTION_CYLINDRICAL: return Direction{Sine(a), b, Cosine(a)};
    case ZELVO_PROJECTION_SPHERICAL: {
        const double cp = Cosine(b);
        return Direction{cp * Sine(a), Sine(b), cp * Cosine(a)};
    }
    default: return Direction{a, b, 1.0};
    }
}

bool CameraPosition(const CameraGeometry& k, const Direction& d, double* px, double* py) noexcept
{
    const double x = k.r[0] * d.x + k.r[1] * d.y + k.r[2] * d.z;
    const double y = k.r[3] * d.x + k.r[4] * d.y + k.r[5] * d.z;
    const double z = k.r[6] * d.x + k.r[7] * d.y + k.r[8] * d.z;
    double xd = 0.0, yd = 0.0;
    if (k.fisheye) {
        const double rho = std::sqrt(x * x + y * y);
        const double a = ArcTangent2(rho, z);
        // Straight behind the camera the angle is pi, which no limit exceeds, so that direction is
        // refused here. A `rho` of 0 below therefore means the axis itself, seen at (cx, cy).
        if (!(a < k.limit)) return false;
        if (rho > 0.0) {
            const double a2 = a * a;
            const double ad = a * (1.0 + a2 * (k.k[0] + a2 * (k.k[1] + a2 * (k.k[2] + a2 * k.k[3]))));
            xd = ad * x / rho;
            yd = ad * y / rho;
        }
    } else {
        if (!(z > 0.0)) return false;
        const double xn = x / z;
        const double yn = y / z;
        const double r2 = xn * xn + yn * yn;
        if (!(r2 < k.limit)) return false;
        const double k1 = k.k[0], k2 = k.k[1], p1 = k.k[2], p2 = k.k[3], k3 = k.k[4];
        const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
        xd = xn * radial + 2.0 * p1 * xn * yn + p2 * (r2 + 2.0 * xn * xn);
        yd = yn * radial + p1 * (r2 + 2.0 * yn * yn) + 2.0 * p2 * xn * yn;
    }
    const double u = k.fx * xd + k.cx;
    const double v = k.fy * yd + k.cy;
    // Also false for NaN.
    if (!(u >= 0.0 && u <= k.width - 1 && v >= 0.0 && v <= k.height - 1)) return false;
    *px = u;
    *py = v;
    return true;
}

}  // namespace zelvo::rig
