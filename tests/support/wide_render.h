// An independent statement of the wide-rig geometry and composition rules
// in double precision, for the proofs of the rig composition on a rendered
// scene:
//
// - the lens models and projections of the public header, forward (rig
//   direction -> camera pixel, coverage) and inverse (camera pixel -> ray,
//   by bisection and Newton's method for the distortion models);
// - a scene: a picture laid over a longitude and latitude range of the
//   sphere (repeating in longitude, plain grey outside its latitudes),
//   sampled bilinearly as BT.601 video-range Y'CbCr floats;
// - camera frames rendered from the scene through each lens (I420, 4:2:0
//   chroma at luma position (2i, 2j + 1/2)), with an exposure per camera so
//   that neighbouring cameras differ and the seams and blends show;
// - the composition's reference: for every output pixel and chroma sample
//   its direction, each camera's position and coverage, the owner by the
//   seam rule, the blend zones and the expected value as the cameras'
//   bilinear float samples.
//
// Nothing here uses the library's own geometry code: it is written from
// the header's text alone, so that the two can be held against each other.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "zelvo.h"

namespace zelvo_test::wide {

inline constexpr double kPi = 3.14159265358979323846;

inline double Radians(double degrees) { return degrees * kPi / 180; }

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

// R d and R^T c for a row-major 3 x 3 rotation.
inline Vec3 Rotate(const double* r, Vec3 d)
{
    return Vec3{r[0] * d.x + r[1] * d.y + r[2] * d.z, r[3] * d.x + r[4] * d.y + r[5] * d.z,
                r[6] * d.x + r[7] * d.y + r[8] * d.z};
}
inline Vec3 RotateBack(const double* r, Vec3 c)
{
    return Vec3{r[0] * c.x + r[3] * c.y + r[6] * c.z, r[1] * c.x + r[4] * c.y + r[7] * c.z,
                r[2] * c.x + r[5] * c.y + r[8] * c.z};
}

// The rotation of a camera whose axis looks yaw degrees to the right of
// the rig's forward direction and pitch degrees up, turned by roll
// degrees about its axis. Its rows are the camera's x, y and z axes in rig
// coordinates (x right, y down, z forward), a right-handed frame.
inline std::array<double, 9> CameraRotation(double yawDegrees, double pitchDegrees = 0, double rollDegrees = 0)
{
    const double yaw = Radians(yawDegrees), pitch = Radians(pitchDegrees), roll = Radians(rollDegrees);
    const Vec3 forward{std::cos(pitch) * std::sin(yaw), -std::sin(pitch), std::cos(pitch) * std::cos(yaw)};
    const Vec3 right{std::cos(yaw), 0, -std::sin(yaw)};
    const Vec3 down{forward.y * right.z - forward.z * right.y, forward.z * right.x - forward.x * right.z,
                    forward.x * right.y - forward.y * right.x};
    const double c = std::cos(roll), s = std::sin(roll);
    const Vec3 x{c * right.x + s * down.x, c * right.y + s * down.y, c * right.z + s * down.z};
    const Vec3 y{-s * right.x + c * down.x, -s * right.y + c * down.y, -s * right.z + c * down.z};
    return {x.x, x.y, x.z, y.x, y.y, y.z, forward.x, forward.y, forward.z};
}

// ---- lenses ---------------------------------------------------------------

// The first x in (lo, hi] at which f(x) <= 0, scanning in steps (a factor
// `ratio` apart on a geometric scale, else `step` apart) and bisecting the
// step in which the sign changes; infinity when f stays positive.
template <class Fn>
double FirstNonPositive(Fn&& f, double lo, double hi, double step, double ratio)
{
    double previous = lo;
    while (previous < hi) {
        const double next = ratio > 1 ? previous * ratio : previous + step;
        if (f(next) <= 0) {
            double a = previous, b = next;
            for (int i = 0; i < 200 && b - a > 0; ++i) {
                const double m = 0.5 * (a + b);
                if (m <= a || m >= b) break;
                (f(m) <= 0 ? b : a) = m;
            }
            return b;
        }
        previous = next;
    }
    return std::numeric_limits<double>::infinity();
}

// One camera's lens with the end of its field worked out once.
class Lens {
public:
    explicit Lens(const ZelvoCamera& camera) : cam_(camera)
    {
        const double* k = cam_.distortion;
        if (cam_.lens == ZELVO_LENS_PINHOLE) {
            // d/dr of r (1 + k1 r^2 + k2 r^4 + k3 r^6), in s = r^2.
            auto slope = [k](double s) { return 1 + 3 * k[0] * s + 5 * k[1] * s * s + 7 * k[4] * s * s * s; };
            const double s = FirstNonPositive(slope, 1e-9, 1e12, 0, 1.002);
            fold_ = std::sqrt(s);
        } else {
            auto slope = [k](double a) {
                const double a2 = a * a;
                return 1 + a2 * (3 * k[0] + a2 * (5 * k[1] + a2 * (7 * k[2] + a2 * 9 * k[3])));
            };
            fold_ = std::min(kPi, FirstNonPositive(slope, 0, kPi, kPi / 40000, 0));
        }
    }

    const ZelvoCamera& Camera() const { return cam_; }
    // Pinhole: the radius |(x, y)| at which the field ends (infinity for a
    // lens that never folds); fisheye: the angle from the axis.
    double Fold() const { return fold_; }

    // The camera's luma position of rig direction d; false outside the
    // lens's field (the position is then not written).
    bool Project(Vec3 d, double* px, double* py) const
    {
        const Vec3 c = Rotate(cam_.rotation, d);
        double xd, yd;
        if (cam_.lens == ZELVO_LENS_PINHOLE) {
            if (!(c.z > 0)) return false;
            const double x = c.x / c.z, y = c.y / c.z;
            if (!(std::sqrt(x * x + y * y) < fold_)) return false;
            Distort(x, y, &xd, &yd);
        } else {
            const double rho = std::sqrt(c.x * c.x + c.y * c.y);
            const double a = std::atan2(rho, c.z);
            if (!(a < fold_)) return false;
            const double ad = FisheyeRadius(a);
            xd = rho > 0 ? ad * c.x / rho : 0;
            yd = rho > 0 ? ad * c.y / rho : 0;
        }
        *px = cam_.fx * xd + cam_.cx;
        *py = cam_.fy * yd + cam_.cy;
        return true;
    }

    // Projects and tells whether the position lies on the frame's pixels,
    // [0, width - 1] x [0, height - 1].
    bool Covers(Vec3 d, double* px, double* py) const
    {
        if (!Project(d, px, py)) return false;
        return *px >= 0 && *px <= cam_.width - 1 && *py >= 0 && *py <= cam_.height - 1;
    }

    // The ray (camera coordinates) through luma position (px, py); false
    // where no direction of the field lands there (past the fold).
    bool Ray(double px, double py, Vec3* c) const
    {
        const double xd = (px - cam_.cx) / cam_.fx, yd = (py - cam_.cy) / cam_.fy;
        const double rd = std::sqrt(xd * xd + yd * yd);
        if (cam_.lens == ZELVO_LENS_FISHEYE) {
            const double a = InvertMonotonic([this](double t) { return FisheyeRadius(t); }, rd, fold_);
            if (!(a >= 0)) return false;
            const double s = std::sin(a);
            *c = rd > 0 ? Vec3{s * xd / rd, s * yd / rd, std::cos(a)} : Vec3{0, 0, 1};
            return true;
        }
        // Radial part first (monotonic below the fold), then Newton's method
        // on the full model from there.
        const double top = std::isinf(fold_) ? 1e6 : fold_;
        const double r = InvertMonotonic([this](double t) { return t * Radial(t * t); }, rd, top);
        if (!(r >= 0)) return false;
        double x = rd > 0 ? xd * r / rd : 0, y = rd > 0 ? yd * r / rd : 0;
        for (int i = 0; i < 60; ++i) {
            double fx, fy;
            Distort(x, y, &fx, &fy);
            const double ex = fx - xd, ey = fy - yd;
            if (std::abs(ex) < 1e-15 && std::abs(ey) < 1e-15) break;
            double j[4];
            Jacobian(x, y, j);
            const double det = j[0] * j[3] - j[1] * j[2];
            if (det == 0) return false;
            x -= (j[3] * ex - j[1] * ey) / det;
            y -= (-j[2] * ex + j[0] * ey) / det;
        }
        double fx, fy;
        Distort(x, y, &fx, &fy);
        if (!(std::abs(fx - xd) < 1e-11 && std::abs(fy - yd) < 1e-11)) return false;
        if (!(std::sqrt(x * x + y * y) < fold_)) return false;
        *c = Vec3{x, y, 1};
        return true;
    }

private:
    double Radial(double r2) const
    {
        const double* k = cam_.distortion;
        return 1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
    }
    void Distort(double x, double y, double* xd, double* yd) const
    {
        const double* k = cam_.distortion;
        const double p1 = k[2], p2 = k[3];
        const double r2 = x * x + y * y, radial = Radial(r2);
        *xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
        *yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
    }
    // d(xd, yd) / d(x, y), row-major.
    void Jacobian(double x, double y, double* j) const
    {
        const double* k = cam_.distortion;
        const double p1 = k[2], p2 = k[3];
        const double r2 = x * x + y * y, radial = Radial(r2);
        const double dr = 2 * (k[0] + 2 * k[1] * r2 + 3 * k[4] * r2 * r2);  // d radial / d(r2) times 2
        j[0] = radial + dr * x * x + 2 * p1 * y + 6 * p2 * x;
        j[1] = dr * x * y + 2 * p1 * x + 2 * p2 * y;
        j[2] = dr * x * y + 2 * p1 * x + 2 * p2 * y;
        j[3] = radial + dr * y * y + 6 * p1 * y + 2 * p2 * x;
    }
    double FisheyeRadius(double a) const
    {
        const double* k = cam_.distortion;
        const double a2 = a * a;
        return a * (1 + a2 * (k[0] + a2 * (k[1] + a2 * (k[2] + a2 * k[3]))));
    }
    // The t in [0, top) with f(t) = target for f increasing from f(0) = 0;
    // -1 when target is at or beyond f(top).
    template <class Fn>
    static double InvertMonotonic(Fn&& f, double target, double top)
    {
        if (!(target < f(top))) return -1;
        double a = 0, b = top;
        for (int i = 0; i < 200; ++i) {
            const double m = 0.5 * (a + b);
            if (m <= a || m >= b) break;
            (f(m) < target ? a : b) = m;
        }
        return 0.5 * (a + b);
    }

    ZelvoCamera cam_;
    double fold_ = 0;
};

// ---- projections ----------------------------------------------------------

inline Vec3 OutputDirection(const ZelvoRigModel& m, double u, double v)
{
    const double t = (u - m.centreX) / m.scale, h = (v - m.centreY) / m.scale;
    switch (m.projection) {
    case ZELVO_PROJECTION_PLANAR: return Vec3{t, h, 1};
    case ZELVO_PROJECTION_CYLINDRICAL: return Vec3{std::sin(t), h, std::cos(t)};
    default: return Vec3{std::cos(h) * std::sin(t), std::sin(h), std::cos(h) * std::cos(t)};
    }
}

// Whether the output's rows are rings (a 360 degree output).
inline bool IsRing(const ZelvoRigModel& m)
{
    return m.projection != ZELVO_PROJECTION_PLANAR && std::abs(m.outputWidth - 2 * kPi * m.scale) <= 1e-9;
}

// ---- the scene ------------------------------------------------------------

// A picture as float Y'CbCr planes.
struct Picture {
    int width = 0, height = 0;
    std::vector<float> y, cb, cr;
};

// BT.601 video range from R'G'B' in 0 .. 1.
inline void VideoYCbCr(double r, double g, double b, double* y, double* cb, double* cr)
{
    *y = 16 + 65.481 * r + 128.553 * g + 24.966 * b;
    *cb = 128 - 37.797 * r - 74.203 * g + 112.0 * b;
    *cr = 128 + 112.0 * r - 93.786 * g - 18.214 * b;
}

// A picture from 8-bit pixels of three bytes (R, G, B; or B, G, R when bgr).
inline Picture PictureFromPixels(int width, int height, const std::uint8_t* pixels, std::size_t stride, bool bgr)
{
    Picture p;
    p.width = width;
    p.height = height;
    const std::size_t n = std::size_t(width) * std::size_t(height);
    p.y.resize(n);
    p.cb.resize(n);
    p.cr.resize(n);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const std::uint8_t* px = pixels + std::size_t(row) * stride + 3 * std::size_t(col);
            const double r = (bgr ? px[2] : px[0]) / 255.0, g = px[1] / 255.0, b = (bgr ? px[0] : px[2]) / 255.0;
            double y, cb, cr;
            VideoYCbCr(r, g, b, &y, &cb, &cr);
            const std::size_t i = std::size_t(row) * std::size_t(width) + std::size_t(col);
            p.y[i] = static_cast<float>(y);
            p.cb[i] = static_cast<float>(cb);
            p.cr[i] = static_cast<float>(cr);
        }
    return p;
}

// Where no picture is available: a made-up picture with detail at every
// scale (stripes, rings and colour ramps), for machines without an image
// reader.
inline Picture MadeUpPicture(int width, int height)
{
    std::vector<std::uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const double u = double(col) / width, v = double(row) / height;
            const double rings = std::sin(40 * std::hypot(u - 0.3, v - 0.6));
            const double stripes = std::sin(2 * kPi * 12 * u + 3 * std::sin(2 * kPi * 2 * v));
            const double check = ((col / 24 + row / 24) % 2) != 0 ? 0.15 : -0.15;
            std::uint8_t* px = &rgb[(std::size_t(row) * std::size_t(width) + std::size_t(col)) * 3];
            px[0] = static_cast<std::uint8_t>(std::clamp(127.5 + 80 * rings + 40 * check * 2, 0.0, 255.0));
            px[1] = static_cast<std::uint8_t>(std::clamp(127.5 + 70 * stripes + 60 * (v - 0.5), 0.0, 255.0));
            px[2] = static_cast<std::uint8_t>(std::clamp(127.5 + 100 * (u - 0.5) - 50 * check, 0.0, 255.0));
        }
    return PictureFromPixels(width, height, rgb.data(), std::size_t(width) * 3, false);
}

struct Colour {
    double y, cb, cr;
};

// The picture over longitudes lonStart .. lonStart + lonSpan (repeating
// beyond) and latitudes latStart .. latStart + latSpan (radians; longitude
// atan2(x, z) to the right, latitude downwards, as the rig's y axis).
struct Scene {
    Picture picture;
    double lonStart = -kPi, lonSpan = 2 * kPi;
    double latStart = -kPi / 2, latSpan = kPi;
    Colour outside{16 + 219 * 0.5, 128, 128};  // plain grey

    Colour At(Vec3 d) const
    {
        const double lon = std::atan2(d.x, d.z);
        const double lat = std::atan2(d.y, std::sqrt(d.x * d.x + d.z * d.z));
        if (!(lat >= latStart && lat <= latStart + latSpan)) return outside;
        const int w = picture.width, h = picture.height;
        double px = (lon - lonStart) / lonSpan * w - 0.5;
        px -= std::floor(px / w) * w;  // 0 .. w, repeating
        const double py = std::clamp((lat - latStart) / latSpan * h - 0.5, 0.0, double(h - 1));
        int x0 = static_cast<int>(std::floor(px));
        if (x0 >= w) x0 = w - 1;
        const int x1 = (x0 + 1) % w;
        const int y0 = std::min(static_cast<int>(std::floor(py)), h - 2 < 0 ? 0 : h - 2);
        const int y1 = std::min(y0 + 1, h - 1);
        const double fx = px - x0, fy = py - y0;
        auto bilinear = [&](const std::vector<float>& p) {
            auto at = [&](int x, int y) { return double(p[std::size_t(y) * std::size_t(w) + std::size_t(x)]); };
            return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) + fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
        };
        return Colour{bilinear(picture.y), bilinear(picture.cb), bilinear(picture.cr)};
    }
};

// ---- camera frames --------------------------------------------------------

// A packed I420 frame.
struct Frame {
    int width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v;

    Frame() = default;
    Frame(int w, int h)
        : width(w), height(h), y(std::size_t(w) * std::size_t(h)), u(std::size_t(w / 2) * std::size_t(h / 2)),
          v(u.size())
    {
    }
    ZelvoImage Image()
    {
        ZelvoImage image{};
        image.format = ZELVO_FORMAT_I420;
        image.planes[0] = y.data();
        image.planes[1] = u.data();
        image.planes[2] = v.data();
        image.strides[0] = width;
        image.strides[1] = image.strides[2] = width / 2;
        return image;
    }
};

inline std::uint8_t Level(double value)
{
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
}

// What a camera's pixel shows where no ray of its field passes (beyond
// the fold): a dark grey that the scene does not have.
inline constexpr Colour kNoRay{40, 128, 128};

// The frame a camera takes of the scene: every luma pixel the scene along
// the ray through it, every chroma sample (i, j) the scene along the ray
// through luma position (2i, 2j + 1/2). exposure scales the luma above
// black and the chroma about neutral, as a camera with a different
// exposure would.
inline Frame RenderCamera(const Lens& lens, const Scene& scene, double exposure = 1)
{
    const ZelvoCamera& cam = lens.Camera();
    Frame f(cam.width, cam.height);
    auto look = [&](double px, double py) {
        Vec3 c;
        if (!lens.Ray(px, py, &c)) return kNoRay;
        const Colour s = scene.At(RotateBack(cam.rotation, c));
        return Colour{16 + exposure * (s.y - 16), 128 + exposure * (s.cb - 128), 128 + exposure * (s.cr - 128)};
    };
    for (int row = 0; row < f.height; ++row)
        for (int col = 0; col < f.width; ++col)
            f.y[std::size_t(row) * std::size_t(f.width) + std::size_t(col)] = Level(look(col, row).y);
    for (int j = 0; j < f.height / 2; ++j)
        for (int i = 0; i < f.width / 2; ++i) {
            const Colour c = look(2 * i, 2 * j + 0.5);
            const std::size_t k = std::size_t(j) * std::size_t(f.width / 2) + std::size_t(i);
            f.u[k] = Level(c.cb);
            f.v[k] = Level(c.cr);
        }
    return f;
}

// Bilinear float sample of a plane at (x, y), clamped into the plane.
inline double Bilinear(const std::uint8_t* plane, int width, int height, double x, double y)
{
    x = std::clamp(x, 0.0, double(width - 1));
    y = std::clamp(y, 0.0, double(height - 1));
    const int x0 = std::min(static_cast<int>(x), std::max(width - 2, 0));
    const int y0 = std::min(static_cast<int>(y), std::max(height - 2, 0));
    const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
    const double fx = x - x0, fy = y - y0;
    auto at = [&](int c, int r) { return double(plane[std::size_t(r) * std::size_t(width) + std::size_t(c)]); };
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) + fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
}

// ---- the seam and blend rules on one row ----------------------------------

inline constexpr int kWholeRing = INT_MAX / 2;  // a run with no ends

// For each column the columns from it to the nearer end of the covered run
// around it (-1 where not covered); a ring row's runs continue across its
// ends, and a ring wholly covered has no end.
inline std::vector<int> NearerEnd(const std::vector<char>& covered, bool ring)
{
    const int w = static_cast<int>(covered.size());
    std::vector<int> left(std::size_t(w), -1), right(std::size_t(w), -1), near(std::size_t(w), -1);
    int start = 0;  // a ring is walked from just after an uncovered column
    if (ring) {
        start = -1;
        for (int x = 0; x < w; ++x)
            if (!covered[std::size_t(x)]) start = x;
        if (start < 0) return std::vector<int>(std::size_t(w), kWholeRing);
        start = (start + 1) % w;
    }
    for (int k = 0, run = -1; k < w; ++k) {
        const int x = (start + k) % w;
        run = covered[std::size_t(x)] ? run + 1 : -1;
        left[std::size_t(x)] = run;
    }
    for (int k = w - 1, run = -1; k >= 0; --k) {
        const int x = (start + k) % w;
        run = covered[std::size_t(x)] ? run + 1 : -1;
        right[std::size_t(x)] = run;
    }
    for (int x = 0; x < w; ++x)
        if (covered[std::size_t(x)]) near[std::size_t(x)] = std::min(left[std::size_t(x)], right[std::size_t(x)]);
    return near;
}

// The owner of each column of a row (-1 uncovered): the camera whose run
// reaches farthest on its nearer side, the lower index on a tie.
inline std::vector<int> Owners(const std::vector<std::vector<char>>& covered, bool ring)
{
    const std::size_t w = covered.empty() ? 0 : covered[0].size();
    std::vector<int> owner(w, -1), best(w, -1);
    for (std::size_t cam = 0; cam < covered.size(); ++cam) {
        const std::vector<int> near = NearerEnd(covered[cam], ring);
        for (std::size_t x = 0; x < w; ++x)
            if (near[x] > best[x]) {
                best[x] = near[x];
                owner[x] = static_cast<int>(cam);
            }
    }
    return owner;
}

// A crossfade from camera a into camera b over columns start .. start+n-1
// (modulo the width on a ring row).
struct Zone {
    int start, n, a, b;
};

// The blend zones of a row of `blend` columns each: at every change of
// owner from a to b at column s, at most s - blend/2 .. s + blend - blend/2
// - 1 (the left half rounded down), cut at the first column (outwards from
// s) that the other camera does not cover, and to half of a's run of owned
// columns (rounded down) on the left and half of b's (rounded up) on the
// right.
inline std::vector<Zone> Zones(const std::vector<int>& owner, const std::vector<std::vector<char>>& covered,
                               bool ring, int blend)
{
    std::vector<Zone> zones;
    const int w = static_cast<int>(owner.size());
    if (blend <= 0) return zones;
    const int leftHalf = blend / 2, rightHalf = blend - leftHalf;
    auto col = [&](int x) { return ring ? ((x % w) + w) % w : x; };
    auto inside = [&](int x) { return ring || (x >= 0 && x < w); };
    // Columns of camera `cam`'s owned run from x on, walking by step.
    auto run = [&](int x, int step, int cam) {
        int n = 0;
        while (n < w && inside(x) && owner[std::size_t(col(x))] == cam) {
            ++n;
            x += step;
        }
        return n;
    };
    for (int s = ring ? 0 : 1; s < w; ++s) {
        const int a = owner[std::size_t(col(s - 1))], b = owner[std::size_t(s)];
        if (a < 0 || b < 0 || a == b) continue;
        const int leftMost = std::min(leftHalf, run(s - 1, -1, a) / 2);
        const int rightMost = std::min(rightHalf, (run(s, 1, b) + 1) / 2);
        int left = 0, right = 0;
        while (left < leftMost && covered[std::size_t(b)][std::size_t(col(s - 1 - left))]) ++left;
        while (right < rightMost && covered[std::size_t(a)][std::size_t(col(s + right))]) ++right;
        if (left + right > 0) zones.push_back(Zone{col(s - left), left + right, a, b});
    }
    return zones;
}

// ---- the composition's reference ------------------------------------------

// One output plane (luma, or the chroma samples) of a rig: per pixel the
// owner, the blend it takes part in and every camera's position.
struct PlaneLayout {
    int width = 0, height = 0, cameras = 0;
    std::vector<int> owner;                    // -1 uncovered
    std::vector<int> from, other;              // the zone's a and b cameras, -1 outside zones
    std::vector<int> zoneOffset, zoneColumns;  // x - z and n of the zone
    std::vector<char> covered;                 // [camera][pixel]
    std::vector<double> px, py;                // [camera][pixel], the camera's luma position

    std::size_t At(int x, int y) const { return std::size_t(y) * std::size_t(width) + std::size_t(x); }
    std::size_t CamAt(int cam, std::size_t i) const { return std::size_t(cam) * owner.size() + i; }
};

// Expected value of one pixel of a plane: the owner's float sample, or the
// zone's crossfade of the two cameras' samples; uncovered is `empty`.
struct Expectation {
    double value;
    bool covered;
    bool inZone;
    double a, b;  // the two cameras' samples in a zone (a the one faded out)
};

class RigReference {
public:
    RigReference(const ZelvoRigModel& model, std::vector<Frame> frames)
        : model_(model), cameras_(model.cameras, model.cameras + model.cameraCount), frames_(std::move(frames))
    {
        model_.cameras = cameras_.data();
        for (const ZelvoCamera& c : cameras_) lenses_.emplace_back(c);
        ring_ = IsRing(model_);
        luma_ = Layout(model_.outputWidth, model_.outputHeight, 0.0, model_.blendWidth);
        chroma_ = Layout(model_.outputWidth / 2, model_.outputHeight / 2, 0.5, model_.blendWidth / 2);
    }

    const ZelvoRigModel& Model() const { return model_; }
    const std::vector<Lens>& Lenses() const { return lenses_; }
    const std::vector<Frame>& Frames() const { return frames_; }
    std::vector<Frame>& Frames() { return frames_; }
    bool Ring() const { return ring_; }
    const PlaneLayout& Luma() const { return luma_; }
    const PlaneLayout& Chroma() const { return chroma_; }

    Expectation LumaAt(int x, int y) const
    {
        return Expect(luma_, x, y, 16, [&](int cam, double px, double py) {
            const Frame& f = frames_[std::size_t(cam)];
            return Bilinear(f.y.data(), f.width, f.height, px, py);
        });
    }
    // plane 1 U, 2 V.
    Expectation ChromaAt(int plane, int i, int j) const
    {
        return Expect(chroma_, i, j, 128, [&](int cam, double px, double py) {
            const Frame& f = frames_[std::size_t(cam)];
            const int cw = f.width / 2, ch = f.height / 2;
            const double x = std::clamp(px / 2, 0.0, double(cw - 1)), y = std::clamp((py - 0.5) / 2, 0.0, double(ch - 1));
            return Bilinear(plane == 1 ? f.u.data() : f.v.data(), cw, ch, x, y);
        });
    }

    // The expected panorama as a packed I420 frame, rounded.
    Frame Panorama() const
    {
        Frame out(model_.outputWidth, model_.outputHeight);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) out.y[luma_.At(x, y)] = Level(LumaAt(x, y).value);
        for (int j = 0; j < out.height / 2; ++j)
            for (int i = 0; i < out.width / 2; ++i) {
                out.u[chroma_.At(i, j)] = Level(ChromaAt(1, i, j).value);
                out.v[chroma_.At(i, j)] = Level(ChromaAt(2, i, j).value);
            }
        return out;
    }

    // Whether luma pixel (x, y) and its chroma sample are all covered.
    bool BlockCovered(int bx, int by) const
    {
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx)
                if (luma_.owner[luma_.At(2 * bx + dx, 2 * by + dy)] < 0) return false;
        return chroma_.owner[chroma_.At(bx, by)] >= 0;
    }

    // The area of the largest rectangle with even bounds whose pixels and
    // chroma samples are all covered.
    long LargestCoveredArea() const
    {
        const int bw = model_.outputWidth / 2, bh = model_.outputHeight / 2;
        std::vector<int> height(std::size_t(bw), 0);
        long best = 0;
        for (int by = 0; by < bh; ++by) {
            for (int bx = 0; bx < bw; ++bx) height[std::size_t(bx)] = BlockCovered(bx, by) ? height[std::size_t(bx)] + 1 : 0;
            // Largest rectangle under the histogram, by a stack of rising bars.
            std::vector<int> stack;
            for (int bx = 0; bx <= bw; ++bx) {
                const int h = bx < bw ? height[std::size_t(bx)] : 0;
                while (!stack.empty() && height[std::size_t(stack.back())] >= h) {
                    const int top = height[std::size_t(stack.back())];
                    stack.pop_back();
                    const int left = stack.empty() ? 0 : stack.back() + 1;
                    best = std::max(best, long(top) * long(bx - left) * 4);
                }
                stack.push_back(bx);
            }
        }
        return best;
    }

private:
    // Lays out a plane of width x height samples whose sample (i, j) looks
    // along the direction of output position (2i, 2j + 1/2) (chroma) or
    // (i, j) (luma, rowOffset 0).
    PlaneLayout Layout(int width, int height, double rowOffset, int blend) const
    {
        const bool chroma = rowOffset != 0;
        PlaneLayout p;
        p.width = width;
        p.height = height;
        p.cameras = static_cast<int>(cameras_.size());
        const std::size_t n = std::size_t(width) * std::size_t(height), nc = n * cameras_.size();
        p.owner.assign(n, -1);
        p.from.assign(n, -1);
        p.other.assign(n, -1);
        p.zoneOffset.assign(n, 0);
        p.zoneColumns.assign(n, 0);
        p.covered.assign(nc, 0);
        p.px.assign(nc, 0);
        p.py.assign(nc, 0);
        std::vector<std::vector<char>> rowCover(cameras_.size(), std::vector<char>(std::size_t(width)));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const double u = chroma ? 2.0 * x : x, v = chroma ? 2.0 * y + rowOffset : y;
                const Vec3 d = OutputDirection(model_, u, v);
                for (std::size_t cam = 0; cam < lenses_.size(); ++cam) {
                    double px = 0, py = 0;
                    const bool c = lenses_[cam].Covers(d, &px, &py);
                    const std::size_t k = p.CamAt(int(cam), p.At(x, y));
                    p.covered[k] = c;
                    p.px[k] = px;
                    p.py[k] = py;
                    rowCover[cam][std::size_t(x)] = c;
                }
            }
            const std::vector<int> owner = Owners(rowCover, ring_);
            for (int x = 0; x < width; ++x) p.owner[p.At(x, y)] = owner[std::size_t(x)];
            for (const Zone& z : Zones(owner, rowCover, ring_, blend))
                for (int k = 0; k < z.n; ++k) {
                    const std::size_t i = p.At((z.start + k) % width, y);
                    p.from[i] = z.a;
                    p.other[i] = z.b;
                    p.zoneOffset[i] = k;
                    p.zoneColumns[i] = z.n;
                }
        }
        return p;
    }

    template <class Sample>
    Expectation Expect(const PlaneLayout& p, int x, int y, double empty, Sample&& sample) const
    {
        const std::size_t i = p.At(x, y);
        const int owner = p.owner[i];
        if (owner < 0) return Expectation{empty, false, false, empty, empty};
        const int a = p.other[i] < 0 ? owner : p.from[i], b = p.other[i];
        const double va = sample(a, p.px[p.CamAt(a, i)], p.py[p.CamAt(a, i)]);
        if (b < 0) return Expectation{va, true, false, va, va};
        const double vb = sample(b, p.px[p.CamAt(b, i)], p.py[p.CamAt(b, i)]);
        const double n = p.zoneColumns[i], k = p.zoneOffset[i];
        return Expectation{(va * (n - k) + vb * k) / n, true, true, va, vb};
    }

    ZelvoRigModel model_;
    std::vector<ZelvoCamera> cameras_;
    std::vector<Frame> frames_;
    std::vector<Lens> lenses_;
    bool ring_ = false;
    PlaneLayout luma_, chroma_;
};

}  // namespace zelvo_test::wide
