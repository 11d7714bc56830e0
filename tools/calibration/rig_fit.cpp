/*
 * Works out how the cameras of a rig are turned relative to each other from overlapping frames,
 * and lays out an output that holds all their views. FitRig matches features between neighbouring
 * frames, finds a rotation for each pair by RANSAC, chains these from camera 0 and refines them,
 * with a shared lens where no lens file is given, by bundle adjustment. The pairs are then
 * measured, the rig is levelled and Layout chooses scale and size. The vector of cameras is the
 * state that these steps update in place, so their order matters. Doubts about the result collect
 * in fit.problems, while input that allows no model throws ToolError. CheckRigFile afterwards has
 * the library write and load the fitted model.
 */
#include "calibration/rig_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <sstream>

#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "base/common.h"
#include "base/output_file.h"
#include "calibration/lens_file.h"

namespace zelvo::tool {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Fewer matches than this agreeing on a rotation leave no model at all.
constexpr int kMinModelMatches = 6;
// Fewer kept matches than this pin a pair's rotation down too loosely.
constexpr int kMinKeptMatches = 20;
// RANSAC and the outlier passes, in pixels.
constexpr double kRansacPixels = 3.0;
// Compared with the mean of a match's two transfer distances in pixels, whereas the RANSAC limit
// above is first divided by a focal length to become an angle.
constexpr double kKeepPixels = 2.5;
// Agreement of the two frames over their overlap, as a correlation.
constexpr double kMinCorrelation = 0.5;
// The share of a pair's overlap that its kept matches must span.
constexpr double kMinSpread = 0.2;
// The library's largest output.
constexpr int kMaxOutputWidth = 16384;
constexpr int kMaxOutputHeight = 8192;

using Vec3 = cv::Vec3d;
using Mat3 = cv::Matx33d;

// The rotation is stored row by row and carries rig coordinates into camera coordinates. Its rows
// are therefore the camera's own x, y and z axes seen from the rig, which Level relies on, and its
// transpose carries a camera ray back into the rig.
Mat3 RotationOf(const ZelvoCamera& camera)
{
    const double* r = camera.rotation;
    return Mat3(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
}

void SetRotation(ZelvoCamera& camera, const Mat3& r)
{
    for (int i = 0; i < 9; ++i) camera.rotation[i] = r.val[i];
}

// The lens models of the public header, on doubles or on the solver's jets.
template <class T>
bool ProjectModel(std::uint32_t lens, const T& fx, const T& fy, const T& cx, const T& cy, const T* k, const T* c,
                  T* px, T* py)
{
    using std::atan2;
    using std::sqrt;
    T xd, yd;
    if (lens == ZELVO_LENS_PINHOLE) {
        // A pinhole has no image of directions beside or behind it. The negated comparison also
        // refuses a NaN, which a plain "<=" would let through.
        if (!(c[2] > T(1e-9))) return false;
        const T x = c[0] / c[2], y = c[1] / c[2];
        const T r2 = x * x + y * y;
        // The coefficients are in OpenCV's order: k[0], k[1] and k[4] are the radial terms, k[2]
        // and k[3] the tangential ones. PixelToRay inverts these same formulas, so a change here
        // needs one there.
        const T radial = T(1) + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
        xd = x * radial + T(2) * k[2] * x * y + k[3] * (r2 + T(2) * x * x);
        yd = y * radial + k[2] * (r2 + T(2) * y * y) + T(2) * k[3] * x * y;
    } else {
        const T rho2 = c[0] * c[0] + c[1] * c[1];
        // The general branch divides by rho and takes a square root whose derivative grows without
        // bound at zero, which would spoil the solver's jets; this close to the axis the limit is
        // used.
        if (rho2 < T(1e-24)) {
            // On the axis ad / rho tends to 1 / c.z.
            if (!(c[2] > T(0))) return false;
            xd = c[0] / c[2];
            yd = c[1] / c[2];
        } else {
            const T rho = sqrt(rho2);
            // atan2 rather than atan of a quotient lets the angle pass 90 degrees: a direction (1,
            // 0, -1) lies 135 degrees off the axis, which a fisheye can still see.
            const T a = atan2(rho, c[2]);
            const T a2 = a * a;
            const T ad = a * (T(1) + a2 * (k[0] + a2 * (k[1] + a2 * (k[2] + a2 * k[3]))));
            xd = ad * c[0] / rho;
            yd = ad * c[1] / rho;
        }
    }
    *px = fx * xd + cx;
    *py = fy * yd + cy;
    // True says only that the direction has an image under the model, not that the pixel lies
    // within the frame; callers that need this compare with the width and height.
    return true;
}

}  // namespace

// The direction may have any length, since both lens models work with ratios or angles. On false,
// px and py are left as they were.
bool ProjectToPixel(const ZelvoCamera& camera, const double c[3], double* px, double* py)
{
    return ProjectModel<double>(camera.lens, camera.fx, camera.fy, camera.cx, camera.cy, camera.distortion, c, px, py);
}

// The inverse of ProjectToPixel: finds the unit direction whose image is the given pixel. Neither
// lens model has a closed inverse, so both are solved by Newton's method, and a pixel for which
// that does not settle gives false. In that case c is not written, so the result must be looked at
// first.
bool PixelToRay(const ZelvoCamera& camera, double px, double py, double c[3])
{
    const double* k = camera.distortion;
    const double xd = (px - camera.cx) / camera.fx, yd = (py - camera.cy) / camera.fy;
    if (camera.lens == ZELVO_LENS_FISHEYE) {
        // The fisheye model changes only the distance from the axis, never the direction around
        // it, so a single unknown is left: the angle a whose distorted value equals rd.
        const double rd = std::hypot(xd, yd);
        // Newton's method on ad(a) = rd from a = rd.
        double a = std::min(rd, 3.1);
        for (int i = 0; i < 30; ++i) {
            const double a2 = a * a;
            const double f = a * (1 + a2 * (k[0] + a2 * (k[1] + a2 * (k[2] + a2 * k[3])))) - rd;
            // The derivative of the polynomial above: each odd power of a brings down its
            // exponent, hence the factors 3, 5, 7 and 9.
            const double slope = 1 + a2 * (3 * k[0] + a2 * (5 * k[1] + a2 * (7 * k[2] + a2 * 9 * k[3])));
            // Where the polynomial stops rising, a radius no longer belongs to a single angle, and
            // dividing by a slope near zero would throw the next step far off.
            if (!(slope > 1e-6)) return false;
            const double step = f / slope;
            a -= step;
            if (std::fabs(step) < 1e-14) break;
        }
        // Without distortion, a radius of 3.5 starts at 3.1, steps to 3.5 and is refused here,
        // being more than half a turn.
        if (!(a >= 0 && a < kPi)) return false;
        const double a2 = a * a;
        // The loop can also end by running out of rounds, so the angle is put back into the
        // polynomial and must reproduce rd.
        if (!(std::fabs(a * (1 + a2 * (k[0] + a2 * (k[1] + a2 * (k[2] + a2 * k[3])))) - rd) < 1e-9)) return false;
        const double s = std::sin(a);
        // On the axis rd is 0 and the direction around it undefined; the zeros avoid 0 / 0 and
        // leave the ray (0, 0, 1).
        c[0] = rd > 0 ? s * xd / rd : 0;
        c[1] = rd > 0 ? s * yd / rd : 0;
        c[2] = std::cos(a);
        return true;
    }
    // Newton's method on the radial-tangential model from the distorted point.
    const double p1 = k[2], p2 = k[3];
    double x = xd, y = yd;
    bool converged = false;
    for (int i = 0; i < 40; ++i) {
        const double r2 = x * x + y * y;
        const double radial = 1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
        // In this loop fx and fy are the remaining errors in x and y, not focal lengths: the
        // pinhole formulas of ProjectModel minus the point aimed at.
        const double fx = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x) - xd;
        const double fy = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y - yd;
        if (std::fabs(fx) < 1e-12 && std::fabs(fy) < 1e-12) {
            converged = true;
            break;
        }
        // dr times x, or times y, is the derivative of the radial factor by that coordinate. The
        // matrix of derivatives is symmetric, so j01 stands for both of its off-diagonal entries.
        const double dr = 2 * (k[0] + 2 * k[1] * r2 + 3 * k[4] * r2 * r2);
        const double j00 = radial + dr * x * x + 2 * p1 * y + 6 * p2 * x;
        const double j01 = dr * x * y + 2 * p1 * x + 2 * p2 * y;
        const double j11 = radial + dr * y * y + 6 * p1 * y + 2 * p2 * x;
        const double det = j00 * j11 - j01 * j01;
        // With a determinant near zero the distortion folds at this point and the step would be
        // meaningless.
        if (!(std::fabs(det) > 1e-12)) return false;
        x -= (j11 * fx - j01 * fy) / det;
        y -= (-j01 * fx + j00 * fy) / det;
        if (!std::isfinite(x) || !std::isfinite(y)) return false;
    }
    // Convergence is tested at the head of the loop, so a step made in the last round is not
    // counted.
    if (!converged) return false;
    // The solution is a point on the plane z = 1; dividing by its distance from the origin gives a
    // unit ray, as the fisheye branch does.
    const double n = std::sqrt(x * x + y * y + 1);
    c[0] = x / n;
    c[1] = y / n;
    c[2] = 1 / n;
    return true;
}

namespace {

// ---- lens files -------------------------------------------------------------

using Json = nlohmann::json;

// The key is looked for first because operator[] on a const JSON object has no defined result for
// a missing one. The flag adds the demand for a value above 0 to that of being finite.
double LensNumber(const Json& doc, const char* key, const std::string& source, bool positive)
{
    if (!doc.contains(key)) throw ToolError(source + ": no \"" + key + "\"");
    const Json& v = doc[key];
    if (!v.is_number() || !std::isfinite(v.get<double>()) || (positive && !(v.get<double>() > 0))) {
        throw ToolError(source + ": \"" + key + "\" must be a " + (positive ? "number above 0" : "finite number"));
    }
    return v.get<double>();
}

}  // namespace

RigLens ParseRigLens(const std::string& text, const std::string& source)
{
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::exception& error) {
        throw ToolError(source + " is not valid JSON: " + error.what());
    }
    if (!doc.is_object()) throw ToolError(source + " must hold a JSON object (a lens file)");
    // A lens file as `zelvo lens` writes it is read by its own reader.
    if (doc.contains("format")) return RigLens{ParseLensFile(text, source).camera};
    RigLens lens;
    ZelvoCamera& c = lens.camera;
    const double width = LensNumber(doc, "width", source, true), height = LensNumber(doc, "height", source, true);
    // The sizes are read as doubles, so 640.0 passes and 640.5 does not. The upper limit makes the
    // conversion to 16 bits below exact.
    if (width != std::floor(width) || height != std::floor(height) || width > 65534 || height > 65534) {
        throw ToolError(source + ": \"width\" and \"height\" must be whole numbers up to 65534");
    }
    c.width = static_cast<std::uint16_t>(width);
    c.height = static_cast<std::uint16_t>(height);
    c.lens = ZELVO_LENS_PINHOLE;
    if (doc.contains("lens")) {
        // A value that is not a string equals neither name and so ends in the error as well.
        const Json& l = doc["lens"];
        if (l == "pinhole") c.lens = ZELVO_LENS_PINHOLE;
        else if (l == "fisheye") c.lens = ZELVO_LENS_FISHEYE;
        else throw ToolError(source + ": \"lens\" must be \"pinhole\" or \"fisheye\"");
    }
    // Only fx is required. Without fy the pixels are taken as square, and without cx or cy the
    // axis goes through the middle of the frame: for a width of 640 that is 319.5, as pixel
    // centres lie at whole numbers. The size must be stored before these defaults are worked out.
    c.fx = LensNumber(doc, "fx", source, true);
    c.fy = doc.contains("fy") ? LensNumber(doc, "fy", source, true) : c.fx;
    c.cx = doc.contains("cx") ? LensNumber(doc, "cx", source, false) : (c.width - 1) / 2.0;
    c.cy = doc.contains("cy") ? LensNumber(doc, "cy", source, false) : (c.height - 1) / 2.0;
    if (doc.contains("distortion")) {
        const Json& d = doc["distortion"];
        if (!d.is_array() || d.size() > 5) throw ToolError(source + ": \"distortion\" must be an array of up to 5 numbers");
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (!d[i].is_number() || !std::isfinite(d[i].get<double>())) {
                throw ToolError(source + ": \"distortion\"[" + std::to_string(i) + "] must be a finite number");
            }
            c.distortion[i] = d[i].get<double>();
        }
    }
    // The file does not say where the camera looks. FitRig sets each camera's rotation to the
    // identity again before it starts.
    c.rotation[0] = c.rotation[4] = c.rotation[8] = 1;
    return lens;
}

RigLens ReadRigLens(const std::filesystem::path& path)
{
    return RigLens{ReadLensFile(path).camera};
}

namespace {

// ---- rotations between two views --------------------------------------------

Vec3 Ray(const ZelvoCamera& camera, cv::Point2f p, bool* ok)
{
    double c[3];
    *ok = PixelToRay(camera, p.x, p.y, c);
    return Vec3(c[0], c[1], c[2]);
}

// The rotation R with b ~ R a that fits the pairs best (least squares).
Mat3 Kabsch(const std::vector<Vec3>& a, const std::vector<Vec3>& b, const std::vector<int>& use)
{
    // h sums the products of matching rays. With its singular value decomposition U W Vt, the
    // rotation that minimises the squared distances is U D Vt. Two pairs that are not parallel are
    // enough to fix it, which is all RANSAC passes in.
    Mat3 h = Mat3::zeros();
    for (int i : use) h += b[std::size_t(i)] * a[std::size_t(i)].t();
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(h), w, u, vt);
    const Mat3 uu(u), vv(vt);
    // U Vt may come out as a reflection; turning the sign of the weakest axis then gives the best
    // proper rotation. The decomposition already delivers V transposed, so no further transpose is
    // needed.
    const double d = cv::determinant(uu * vv) < 0 ? -1.0 : 1.0;
    return uu * Mat3(1, 0, 0, 0, 1, 0, 0, 0, d) * vv;
}

// In radians, from 0 to pi. The trace of a rotation by an angle t is 1 + 2 cos t: a quarter turn
// has trace 1 and gives acos(0). The clamp keeps a cosine that rounding has pushed just past 1
// from becoming NaN.
double AngleOf(const Mat3& r)
{
    return std::acos(std::clamp((cv::trace(r) - 1) / 2, -1.0, 1.0));
}

// The inliers are indices into the lists of rays and thus into the pair's matches. The identity
// with no inliers means that no rotation was found.
struct RotationFit {
    Mat3 r = Mat3::eye();
    std::vector<int> inliers;
};

std::vector<int> Agreeing(const Mat3& r, const std::vector<Vec3>& a, const std::vector<Vec3>& b,
                          const std::vector<char>& usable, double cosLimit)
{
    std::vector<int> in;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Both rays have length 1, so their dot product is the cosine of the angle between them,
        // and a larger cosine means a smaller angle.
        if (usable[i] && (r * a[i]).dot(b[i]) > cosLimit) in.push_back(static_cast<int>(i));
    }
    return in;
}

// RANSAC over pairs of rays, then least squares over the agreeing ones.
RotationFit RansacRotation(const std::vector<Vec3>& a, const std::vector<Vec3>& b, const std::vector<char>& usable,
                           double angleLimit, int iterations)
{
    RotationFit best;
    std::vector<int> candidates;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (usable[i]) candidates.push_back(static_cast<int>(i));
    // One ray leaves the turn about itself open, so two are the least that can define a rotation.
    if (candidates.size() < 2) return best;
    const double cosLimit = std::cos(angleLimit);
    cv::RNG rng(0x5eed);  // fixed: the same frames give the same rig
    const int n = static_cast<int>(candidates.size());
    for (int it = 0; it < iterations; ++it) {
        const int i = candidates[std::size_t(rng.uniform(0, n))];
        const int j = candidates[std::size_t(rng.uniform(0, n))];
        // The same index can be drawn twice; that uses up the iteration.
        if (i == j) continue;
        // Two rays a rotation carries keep their angle.
        if (std::fabs(std::acos(std::clamp(a[std::size_t(i)].dot(a[std::size_t(j)]), -1.0, 1.0)) -
                      std::acos(std::clamp(b[std::size_t(i)].dot(b[std::size_t(j)]), -1.0, 1.0))) > 2 * angleLimit) {
            // Each of the two rays may be off by angleLimit, hence twice the limit. Leaving here
            // spares the decomposition and the count over all matches.
            continue;
        }
        // The squared length of the cross product is the squared sine of the angle between the
        // rays. Below 1e-8, about 1e-4 radians, they nearly coincide and hardly say how far to
        // turn about them.
        if (a[std::size_t(i)].cross(a[std::size_t(j)]).dot(a[std::size_t(i)].cross(a[std::size_t(j)])) < 1e-8) continue;
        const Mat3 r = Kabsch(a, b, {i, j});
        std::vector<int> in = Agreeing(r, a, b, usable, cosLimit);
        // Only a strictly larger set replaces the best one, so the first of equals stays.
        if (in.size() > best.inliers.size()) {
            best.r = r;
            best.inliers = std::move(in);
        }
    }
    // The winner so far rests on two matches and carries their noise. Refitting to the whole
    // agreeing set sharpens it and may bring in more matches; a round that loses some is discarded
    // and ends the refinement.
    for (int round = 0; round < 3 && best.inliers.size() >= 3; ++round) {
        const Mat3 r = Kabsch(a, b, best.inliers);
        std::vector<int> in = Agreeing(r, a, b, usable, cosLimit);
        if (in.size() < best.inliers.size()) break;
        best.r = r;
        best.inliers = std::move(in);
    }
    return best;
}

// ---- the pairs --------------------------------------------------------------

struct Pair {
    // Camera indices: a and a + 1 for neighbours, or the last camera and 0 for the pair that
    // closes a ring. The matches' a and b lists hold points of these two frames.
    int a = 0, b = 0;
    FeatureMatches matches;
    // Set by RANSAC and chosen afresh after the first two adjustment rounds in FitRig.
    std::vector<int> kept;        // indices into matches
    Mat3 initial = Mat3::eye();   // b = initial a, camera coordinates
    // Stays 0 when the leftover matches give a rotation within a degree of the first.
    int secondKept = 0;           // matches agreeing on another rotation
    double secondAngle = 0.0;     // degrees between the two
};

std::string PairName(const Pair& p)
{
    return "cameras " + std::to_string(p.a) + " and " + std::to_string(p.b);
}

// Flags are only cleared here, never set. Calling this for both cameras with the same vector
// therefore leaves usable just the matches whose two points both have a ray.
std::vector<Vec3> Rays(const ZelvoCamera& camera, const std::vector<cv::Point2f>& points, std::vector<char>& usable)
{
    std::vector<Vec3> rays(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        bool ok = false;
        rays[i] = Ray(camera, points[i], &ok);
        if (!ok) usable[i] = 0;
    }
    return rays;
}

// RANSAC of one pair under the current lenses.
RotationFit FitPairRotation(const Pair& pair, const std::vector<ZelvoCamera>& cameras, int iterations)
{
    std::vector<char> usable(pair.matches.a.size(), 1);
    const std::vector<Vec3> a = Rays(cameras[std::size_t(pair.a)], pair.matches.a, usable);
    const std::vector<Vec3> b = Rays(cameras[std::size_t(pair.b)], pair.matches.b, usable);
    // Dividing pixels by the focal length gives the angle near the axis: 3 pixels at a focal
    // length of 600 are 0.005 radians. Camera b's focal length counts because the rays are
    // compared in b's coordinates.
    const double focal = std::max(cameras[std::size_t(pair.b)].fx, 1.0);
    return RansacRotation(a, b, usable, kRansacPixels / focal, iterations);
}

// Transfer error of one match, pixels: each point carried into the other
// camera through the model, the mean of both distances.
double TransferError(const ZelvoCamera& ca, const ZelvoCamera& cb, const Mat3& ab, cv::Point2f pa, cv::Point2f pb)
{
    // A point without a ray, or a ray without an image in the other camera, makes the error
    // infinite. Such a match fails the limit for kept matches, and if it is in the kept list
    // already it makes the pair's rms infinite.
    bool okA = false, okB = false;
    const Vec3 ra = Ray(ca, pa, &okA), rb = Ray(cb, pb, &okB);
    if (!okA || !okB) return std::numeric_limits<double>::infinity();
    // ab carries a's coordinates into b's; being a rotation, its transpose is the inverse and
    // carries b's into a's.
    const Vec3 inB = ab * ra, inA = ab.t() * rb;
    double x = 0, y = 0, u = 0, v = 0;
    if (!ProjectToPixel(cb, inB.val, &x, &y) || !ProjectToPixel(ca, inA.val, &u, &v)) {
        return std::numeric_limits<double>::infinity();
    }
    return 0.5 * (std::hypot(x - pb.x, y - pb.y) + std::hypot(u - pa.x, v - pa.y));
}

// From a's camera coordinates back to the rig, then on to b's. Turning the whole rig cancels out
// of this product.
Mat3 Between(const std::vector<ZelvoCamera>& cameras, int a, int b)
{
    return RotationOf(cameras[std::size_t(b)]) * RotationOf(cameras[std::size_t(a)]).t();
}

// ---- bundle adjustment ------------------------------------------------------

// A matched point's direction in rig coordinates, d0 moved in the plane
// across it: normalise(d0 + s e1 + t e2).
struct PointBasis {
    // Three perpendicular unit vectors. A direction has two degrees of freedom, so the solver
    // moves s and t and never has to hold a length constraint.
    double d0[3], e1[3], e2[3];
};

PointBasis BasisOf(const Vec3& d)
{
    PointBasis b{};
    const Vec3 n = d / cv::norm(d);
    // The helper must not be nearly parallel to n, or the cross product would vanish. With |n.x|
    // below 0.9 its length is at least 0.43 against the x axis; otherwise it is at least 0.9
    // against the y axis.
    const Vec3 helper = std::fabs(n[0]) < 0.9 ? Vec3(1, 0, 0) : Vec3(0, 1, 0);
    Vec3 e1 = n.cross(helper);
    e1 /= cv::norm(e1);
    const Vec3 e2 = n.cross(e1);
    for (int k = 0; k < 3; ++k) b.d0[k] = n[k], b.e1[k] = e1[k], b.e2[k] = e2[k];
    return b;
}

// Builds the point's rig direction from its basis and offsets, turns it by the camera's starting
// rotation r0 and then by the small correction w, an axis times an angle. Adjust must fold w back
// in the same order.
template <class T>
void CameraDirection(const PointBasis& basis, const double* r0, const T* w, const T* delta, T* c)
{
    T d[3];
    for (int k = 0; k < 3; ++k) d[k] = T(basis.d0[k]) + delta[0] * T(basis.e1[k]) + delta[1] * T(basis.e2[k]);
    T q[3];
    for (int i = 0; i < 3; ++i) q[i] = T(r0[3 * i]) * d[0] + T(r0[3 * i + 1]) * d[1] + T(r0[3 * i + 2]) * d[2];
    // The projections divide by c.z or take angles, so the length of d does
    // not matter: no normalisation needed.
    ceres::AngleAxisRotatePoint(w, q, c);
}

// An observation through a lens the solver keeps fixed.
struct FixedLensCost {
    PointBasis basis;
    double r0[9];
    // A copy, so the cost sees the lens as it was when the problem was built.
    ZelvoCamera camera;
    double x, y;

    template <class T>
    bool operator()(const T* w, const T* delta, T* residual) const
    {
        T c[3];
        CameraDirection(basis, r0, w, delta, c);
        T k[5];
        // Converted to the solver's type as constants: they carry no derivative, so the lens
        // cannot move.
        for (int i = 0; i < 5; ++i) k[i] = T(camera.distortion[i]);
        T px, py;
        // Returning false tells Ceres that the parameters cannot be evaluated, for instance when a
        // trial step turns a point behind a pinhole; it then does not accept that step.
        if (!ProjectModel<T>(camera.lens, T(camera.fx), T(camera.fy), T(camera.cx), T(camera.cy), k, c, &px, &py)) {
            return false;
        }
        residual[0] = px - T(x);
        residual[1] = py - T(y);
        return true;
    }
};

// An observation through the shared lens being fitted: {focal, k1}.
struct SharedLensCost {
    PointBasis basis;
    double r0[9];
    std::uint32_t lens;
    double cx, cy;
    double x, y;

    template <class T>
    bool operator()(const T* w, const T* delta, const T* shared, T* residual) const
    {
        T c[3];
        CameraDirection(basis, r0, w, delta, c);
        // One focal length serves both axes and only the first radial coefficient is fitted; the
        // others stay 0.
        const T k[5] = {shared[1], T(0), T(0), T(0), T(0)};
        T px, py;
        if (!ProjectModel<T>(lens, shared[0], shared[0], T(cx), T(cy), k, c, &px, &py)) return false;
        residual[0] = px - T(x);
        residual[1] = py - T(y);
        return true;
    }
};

// Refines every camera's rotation (camera 0 held) and the shared lens over
// the kept matches of all pairs.
void Adjust(std::vector<ZelvoCamera>& cameras, const std::vector<char>& free, std::vector<Pair>& pairs,
            double shared[2])
{
    const std::size_t n = cameras.size();
    // The corrections start at zero and the present rotations are kept apart in r0, so the solver
    // works near zero, where an axis times an angle behaves well.
    std::vector<std::array<double, 3>> w(n, {0, 0, 0});
    std::vector<std::array<double, 9>> r0(n);
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 9; ++k) r0[i][std::size_t(k)] = cameras[i].rotation[k];
    std::size_t points = 0;
    for (const Pair& p : pairs) points += p.kept.size();
    // Sized in full beforehand: Ceres keeps pointers into this vector and into w, and growing
    // either would leave them dangling.
    std::vector<std::array<double, 2>> deltas(points, {0, 0});

    ceres::Problem problem;
    bool anyFree = false;
    std::size_t next = 0;
    for (const Pair& p : pairs) {
        const ZelvoCamera& ca = cameras[std::size_t(p.a)];
        const ZelvoCamera& cb = cameras[std::size_t(p.b)];
        const Mat3 ra = RotationOf(ca), rb = RotationOf(cb);
        for (int index : p.kept) {
            const cv::Point2f pa = p.matches.a[std::size_t(index)], pb = p.matches.b[std::size_t(index)];
            bool okA = false, okB = false;
            const Vec3 da = ra.t() * Ray(ca, pa, &okA), db = rb.t() * Ray(cb, pb, &okB);
            // The slot is taken even when the match is skipped, so the number of slots used
            // follows the kept lists.
            double* delta = deltas[next++].data();
            if (!okA || !okB) continue;
            // The match starts midway between the directions that the two cameras give it under
            // the present rotations; BasisOf takes care of the length.
            const PointBasis basis = BasisOf(da + db);
            const std::pair<int, cv::Point2f> seen[2] = {{p.a, pa}, {p.b, pb}};
            for (const auto& [camera, point] : seen) {
                const std::size_t c = std::size_t(camera);
                // Up to 1.5 pixels the loss is quadratic and beyond that it grows linearly, so a
                // wrong match pulls less. The problem takes ownership of each loss and cost
                // object, which is why they are not deleted here.
                ceres::LossFunction* loss = new ceres::HuberLoss(1.5);
                if (free[c]) {
                    auto* cost = new SharedLensCost{basis, {}, cameras[c].lens, cameras[c].cx, cameras[c].cy,
                                                    point.x, point.y};
                    std::copy(r0[c].begin(), r0[c].end(), cost->r0);
                    // The sizes are 2 residuals, 3 for the camera's correction, 2 for the point's
                    // offsets and 2 for the shared lens; they must match what the cost's call
                    // operator reads and writes.
                    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<SharedLensCost, 2, 3, 2, 2>(cost), loss,
                                             w[c].data(), delta, shared);
                    anyFree = true;
                } else {
                    auto* cost = new FixedLensCost{basis, {}, cameras[c], point.x, point.y};
                    std::copy(r0[c].begin(), r0[c].end(), cost->r0);
                    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<FixedLensCost, 2, 3, 2>(cost), loss,
                                             w[c].data(), delta);
                }
            }
        }
    }
    // Turning all cameras and points together changes no residual, so one camera has to stand
    // still. The query comes first because Ceres aborts when asked to fix a block it was never
    // given.
    if (problem.HasParameterBlock(w[0].data())) problem.SetParameterBlockConstant(w[0].data());
    // The same holds for the shared lens, which is part of the problem only if a free camera
    // contributed a match. The bounds keep the focal length at 1 pixel or more and k1 within 1 of
    // zero.
    if (anyFree) {
        problem.SetParameterLowerBound(shared, 0, 1.0);
        problem.SetParameterLowerBound(shared, 1, -1.0);
        problem.SetParameterUpperBound(shared, 1, 1.0);
    }
    ceres::Solver::Options options;
    // Each point's offsets occur only in its own two observations, so they can be eliminated
    // cheaply, which leaves a small dense system of camera corrections and lens.
    options.linear_solver_type = ceres::DENSE_SCHUR;
    // With one thread the sums are formed in the same order each time, so the same frames give the
    // same result.
    options.num_threads = 1;
    options.max_num_iterations = 100;
    options.function_tolerance = 1e-12;
    options.parameter_tolerance = 1e-12;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);

    for (std::size_t i = 0; i < n; ++i) {
        double r[9];
        ceres::AngleAxisToRotationMatrix(w[i].data(), ceres::RowMajorAdapter3x3(r));
        const Mat3 delta(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
        Mat3 rotation = delta * Mat3(r0[i].data());
        // Back onto the rotations exactly (the solver's product drifts by rounding).
        cv::Mat sw, su, svt;
        cv::SVD::compute(cv::Mat(rotation), sw, su, svt);
        // Dropping the singular values leaves the orthogonal matrix closest to the product.
        rotation = Mat3(su) * Mat3(svt);
        SetRotation(cameras[i], rotation);
        // Cameras with a lens file keep their lens; the others all take the shared one, so they
        // stay identical.
        if (free[i]) {
            cameras[i].fx = cameras[i].fy = shared[0];
            cameras[i].distortion[0] = shared[1];
        }
    }
}

// ---- gauge and layout -------------------------------------------------------

// Turns the rig so that its y axis is the normal of the plane that the
// cameras' x axes lie in (a level rig's vertical; pointing down, as the
// cameras' y axes do) and its z axis looks along the middle camera's axis
// (the middle two's mean for an even count), levelled.
void Level(std::vector<ZelvoCamera>& cameras)
{
    const std::size_t n = cameras.size();
    Mat3 scatter = Mat3::zeros();
    Vec3 downs(0, 0, 0);
    for (const ZelvoCamera& c : cameras) {
        const Mat3 r = RotationOf(c);
        const Vec3 x(r(0, 0), r(0, 1), r(0, 2));
        // The direction with the least scatter is the one the x axes have least of, which makes it
        // the normal of their common plane.
        scatter += x * x.t();
        downs += Vec3(r(1, 0), r(1, 1), r(1, 2));
    }
    cv::Mat values, vectors;
    cv::eigen(cv::Mat(scatter), values, vectors);  // descending
    // cv::eigen returns the vectors as rows by falling eigenvalue, so row 2 belongs to the
    // smallest.
    Vec3 down(vectors.at<double>(2, 0), vectors.at<double>(2, 1), vectors.at<double>(2, 2));
    // Two cameras' x axes span a plane that a small error in their roll
    // tilts by more than the error (and none when they nearly coincide):
    // their mean y axis then.
    if (n == 2 || !(values.at<double>(1) > 1e-3 * values.at<double>(0))) down = downs;
    // An eigenvector's sign is arbitrary; the sum of the cameras' y axes decides which way is
    // down.
    if (down.dot(downs) < 0) down = -down;
    down /= cv::norm(down);
    auto axis = [&](std::size_t i) {
        const Mat3 r = RotationOf(cameras[i]);
        return Vec3(r(2, 0), r(2, 1), r(2, 2));
    };
    // Three cameras use camera 1's axis, four the sum of those of cameras 1 and 2. Only the
    // direction matters, so the sum is not halved.
    Vec3 forward = n % 2 == 1 ? axis(n / 2) : axis(n / 2 - 1) + axis(n / 2);
    // Taking out the part along down makes forward horizontal. If nothing is left, because the
    // middle axes cancel or point straight up or down, camera 0's axis is used instead.
    forward -= down * forward.dot(down);
    if (cv::norm(forward) < 1e-9) forward = axis(0) - down * axis(0).dot(down);
    forward /= cv::norm(forward);
    const Vec3 right = down.cross(forward);
    const Mat3 g(right[0], right[1], right[2], down[0], down[1], down[2], forward[0], forward[1], forward[2]);
    // g takes old rig coordinates to new ones, so each rotation first undoes it. The relative
    // rotations stay as they were, and errors measured before this call still hold.
    for (ZelvoCamera& c : cameras) SetRotation(c, RotationOf(c) * g.t());
}

// Brings an angle into -pi to pi by whole turns: 350 degrees become -10.
double Wrap(double angle)
{
    while (angle > kPi) angle -= 2 * kPi;
    while (angle < -kPi) angle += 2 * kPi;
    return angle;
}

// The projection's plane coordinates (t, h) of rig direction d.
bool PlaneOf(std::uint32_t projection, const Vec3& d, double* t, double* h)
{
    // The length of the direction's horizontal part. In the cylindrical and spherical cases t is
    // the longitude in radians; h is the tangent of the elevation on the cylinder and the
    // elevation itself on the sphere.
    const double flat = std::hypot(d[0], d[2]);
    switch (projection) {
    case ZELVO_PROJECTION_PLANAR:
        // A z of 0.05 of the length is about 87 degrees off the forward axis; beyond that the
        // plane coordinates run away towards infinity.
        if (!(d[2] > 0.05 * cv::norm(d))) return false;
        *t = d[0] / d[2];
        *h = d[1] / d[2];
        return true;
    case ZELVO_PROJECTION_CYLINDRICAL:
        // Straight up or down has no place on a cylinder and the division below would fail.
        if (!(flat > 1e-9)) return false;
        *t = std::atan2(d[0], d[2]);
        *h = d[1] / flat;
        return true;
    default:
        *t = std::atan2(d[0], d[2]);
        *h = std::atan2(d[1], flat);
        return true;
    }
}

// The smallest even number not below the value, and at least 2: 641.2 gives 642. The tiny
// deduction keeps 640 from becoming 642 through rounding noise, and the cap keeps the conversion
// to int defined.
int EvenCeil(double value)
{
    if (!std::isfinite(value)) return 2;
    const double capped = std::clamp(value, 0.0, 1e6);
    int v = static_cast<int>(std::ceil(capped - 1e-9));
    if (v % 2 != 0) ++v;
    return std::max(v, 2);
}

// Chooses scale, centre and output size so that the output holds the
// union of the views. Returns a problem, or "".
std::string Layout(RigFit& fit, const RigFitOptions& options)
{
    ZelvoRigModel& m = fit.model;
    m.projection = options.projection;
    m.blendWidth = static_cast<std::uint16_t>(options.blend);
    const std::size_t n = fit.cameras.size();
    const ZelvoCamera& middle = fit.cameras[(n - 1) / 2];
    // A plane coordinate times the scale is a number of pixels. With the middle camera's focal
    // length the output shows the middle of that view at about its own resolution.
    m.scale = middle.fx;
    double tMin = std::numeric_limits<double>::infinity(), tMax = -tMin, hMin = tMin, hMax = -tMin;
    // A cylinder's height grows without bound towards the poles: views are
    // counted up to 70 degrees above and below the horizon.
    const double hLimit = options.projection == ZELVO_PROJECTION_CYLINDRICAL ? std::tan(70 * kPi / 180) : 1e9;
    double previousAxis = 0;
    bool planarFails = false;
    for (std::size_t i = 0; i < n; ++i) {
        const ZelvoCamera& c = fit.cameras[i];
        const Mat3 rt = RotationOf(c).t();
        const Vec3 axis = rt * Vec3(0, 0, 1);
        // Each camera's longitude continues from its left neighbour's.
        double axisT = std::atan2(axis[0], axis[2]);
        // With axes at 170 and -170 degrees the difference of -340 wraps to 20, so the second
        // continues at 190 and the union of the views does not jump across the whole circle.
        if (i > 0) axisT = previousAxis + Wrap(axisT - previousAxis);
        previousAxis = axisT;
        constexpr int kSteps = 32;
        // 33 by 33 points, the frame's borders included, stand for the view. Points that have no
        // ray are passed over.
        for (int gy = 0; gy <= kSteps; ++gy) {
            for (int gx = 0; gx <= kSteps; ++gx) {
                double ray[3];
                if (!PixelToRay(c, (c.width - 1) * double(gx) / kSteps, (c.height - 1) * double(gy) / kSteps, ray)) {
                    continue;
                }
                const Vec3 d = rt * Vec3(ray[0], ray[1], ray[2]);
                double t = 0, h = 0;
                if (!PlaneOf(options.projection, d, &t, &h)) {
                    planarFails = true;
                    continue;
                }
                // Longitudes are taken relative to the camera's own axis, so a view that straddles
                // 180 degrees stays in one piece.
                if (options.projection != ZELVO_PROJECTION_PLANAR) t = axisT + Wrap(t - axisT);
                h = std::clamp(h, -hLimit, hLimit);
                tMin = std::min(tMin, t), tMax = std::max(tMax, t);
                hMin = std::min(hMin, h), hMax = std::max(hMax, h);
            }
        }
    }
    // If no point gave a direction the limits are still infinite, and this must be caught before
    // sizes are computed from them.
    if (!(tMax > tMin) || !(hMax > hMin) || !std::isfinite(tMax - tMin) || !std::isfinite(hMax - hMin)) {
        return "no camera's frame gives directions through its lens (check the lens files)";
    }
    if (planarFails) {
        return "a planar output cannot show views that reach 87 degrees from the rig's forward direction; try "
               "--projection cylindrical or spherical";
    }
    const double height = (hMax - hMin) * m.scale;
    const bool full = options.projection != ZELVO_PROJECTION_PLANAR && (fit.ring || tMax - tMin >= 2 * kPi);
    if (full) {
        // Rounding up after taking off 1 gives the even width nearest to a full turn: at a scale
        // of 600 a turn is 3769.9 pixels and the width 3770.
        m.outputWidth = static_cast<std::uint16_t>(std::min(EvenCeil(2 * kPi * m.scale - 1), 65534));
        // The scale is then adjusted so that the width is exactly one turn and the left and right
        // edges meet.
        m.scale = m.outputWidth / (2 * kPi);
        // The middle camera looks at the middle column.
        m.centreX = m.outputWidth / 2.0;
    } else {
        const int width = EvenCeil((tMax - tMin) * m.scale);
        m.outputWidth = static_cast<std::uint16_t>(std::min(width, 65534));
        // Puts the leftmost view at column 0 and shares out what the rounding added equally
        // between both sides; the rows below are treated alike.
        m.centreX = -tMin * m.scale + (width - (tMax - tMin) * m.scale) / 2;
    }
    const int rows = EvenCeil(height);
    // The cap makes the number fit 16 bits and is still far above the library's limit, so an
    // output that is too large is caught below. The message uses the uncapped numbers.
    m.outputHeight = static_cast<std::uint16_t>(std::min(rows, 65534));
    m.centreY = -hMin * m.scale + (rows - height) / 2;
    if (m.outputWidth > kMaxOutputWidth || m.outputHeight > kMaxOutputHeight) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "the output that holds every view would be %d x %d pixels, more than the library's %d x %d",
                      EvenCeil((tMax - tMin) * m.scale), rows, kMaxOutputWidth, kMaxOutputHeight);
        return std::string(text) + (options.projection == ZELVO_PROJECTION_PLANAR
                                        ? "; try --projection cylindrical or spherical"
                                        : "; try fewer or narrower cameras");
    }
    return "";
}

// ---- figures and checks -----------------------------------------------------

// Rows and area of the pair's overlap in camera a: the cells of a grid over
// a's frame whose centres camera b sees, and the share of them that the
// kept matches reach (a cell with a match, or next to one).
struct Overlap {
    // With no cells the other fields say nothing: the rows keep their starting values and
    // thirdsHeld stays true, so callers look at this count first.
    int cells = 0;
    int reached = 0;
    int rowFrom = 0, rowTo = 0;   // rows of a's frame
    bool thirdsHeld = true;       // a kept match in each third of those rows
};

Overlap OverlapOf(const Pair& p, const std::vector<ZelvoCamera>& cameras)
{
    constexpr int kGrid = 24;
    const ZelvoCamera& ca = cameras[std::size_t(p.a)];
    const ZelvoCamera& cb = cameras[std::size_t(p.b)];
    const Mat3 ab = Between(cameras, p.a, p.b);
    std::vector<char> inside(kGrid * kGrid, 0), held(kGrid * kGrid, 0);
    const double cw = double(ca.width) / kGrid, ch = double(ca.height) / kGrid;
    Overlap o;
    // Starts at the bottom so that the first cell found pulls it up; without any cell rowTo stays
    // 0 and the thirds are not examined.
    o.rowFrom = ca.height;
    for (int gy = 0; gy < kGrid; ++gy) {
        for (int gx = 0; gx < kGrid; ++gx) {
            bool ok = false;
            const Vec3 r = Ray(ca, cv::Point2f(float((gx + 0.5) * cw), float((gy + 0.5) * ch)), &ok);
            if (!ok) continue;
            const Vec3 inB = ab * r;
            double x = 0, y = 0;
            if (!ProjectToPixel(cb, inB.val, &x, &y) || x < 0 || y < 0 || x > cb.width - 1 || y > cb.height - 1) continue;
            // A direction past b's field can still land on its frame through the lens model's fold.
            double back[3];
            // The pixel must lead back to the direction it came from: a cosine of 0.999 allows
            // about 2.6 degrees.
            if (!PixelToRay(cb, x, y, back) || Vec3(back).dot(inB) < 0.999 * cv::norm(inB)) continue;
            inside[std::size_t(gy * kGrid + gx)] = 1;
            ++o.cells;
            o.rowFrom = std::min(o.rowFrom, int(gy * ch));
            o.rowTo = std::max(o.rowTo, int((gy + 1) * ch));
        }
    }
    for (int index : p.kept) {
        const cv::Point2f q = p.matches.a[std::size_t(index)];
        // The clamp keeps a point on the frame's very edge within the grid. Its cell and the eight
        // around it count as held, which allows for features being sparse.
        const int gx = std::clamp(int(q.x / cw), 0, kGrid - 1), gy = std::clamp(int(q.y / ch), 0, kGrid - 1);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int x = gx + dx, y = gy + dy;
                if (x >= 0 && y >= 0 && x < kGrid && y < kGrid) held[std::size_t(y * kGrid + x)] = 1;
            }
    }
    // A held cell counts only where camera b sees it, so reached never exceeds cells.
    for (int i = 0; i < kGrid * kGrid; ++i) o.reached += inside[std::size_t(i)] && held[std::size_t(i)];
    if (o.rowTo > o.rowFrom) {
        for (int third = 0; third < 3; ++third) {
            // Multiplying before dividing makes the thirds meet without gaps: 320 rows split at
            // 106 and 213. Each range excludes its end, so no match counts for two of them.
            const int from = o.rowFrom + third * (o.rowTo - o.rowFrom) / 3;
            const int to = o.rowFrom + (third + 1) * (o.rowTo - o.rowFrom) / 3;
            const bool any = std::any_of(p.kept.begin(), p.kept.end(), [&](int index) {
                const float y = p.matches.a[std::size_t(index)].y;
                return y >= from && y < to;
            });
            o.thirdsHeld = o.thirdsHeld && any;
        }
    }
    return o;
}

cv::Mat Gray(const cv::Mat& image)
{
    // The result shares its pixels with the frame here, so it must not be written to.
    if (image.channels() == 1) return image;
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    return gray;
}

// The correlation of the two frames' grey values over their overlap
// through the model; exposure differences do not change it. Nothing below
// 200 samples.
std::optional<double> Agreement(const Pair& p, const std::vector<ZelvoCamera>& cameras, const cv::Mat& grayA,
                                const cv::Mat& grayB)
{
    const ZelvoCamera& ca = cameras[std::size_t(p.a)];
    const ZelvoCamera& cb = cameras[std::size_t(p.b)];
    const Mat3 ab = Between(cameras, p.a, p.b);
    // About 160 samples across the frame, but never each pixel: a width of 640 gives a step of 4.
    const int step = std::max(2, ca.width / 160);
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    long count = 0;
    for (int y = 0; y < ca.height; y += step) {
        for (int x = 0; x < ca.width; x += step) {
            bool ok = false;
            const Vec3 inB = ab * Ray(ca, cv::Point2f(float(x), float(y)), &ok);
            double u = 0, v = 0;
            // The interpolation below reads the pixel to the right and the one beneath, so the
            // margin keeps all four within b's frame.
            if (!ok || !ProjectToPixel(cb, inB.val, &u, &v) || u < 1 || v < 1 || u > cb.width - 2 || v > cb.height - 2) {
                continue;
            }
            // Past the lens's field the model folds back onto the frame.
            double back[3];
            if (!PixelToRay(cb, u, v, back) || Vec3(back).dot(inB) < 0.999 * cv::norm(inB)) continue;
            const int u0 = int(u), v0 = int(v);
            const double fu = u - u0, fv = v - v0;
            auto at = [&](int c, int r) { return double(grayB.at<std::uint8_t>(r, c)); };
            // The mean of the four surrounding pixels, weighted by nearness: a projected point
            // rarely falls on a pixel centre.
            const double b = (1 - fv) * ((1 - fu) * at(u0, v0) + fu * at(u0 + 1, v0)) +
                             fv * ((1 - fu) * at(u0, v0 + 1) + fu * at(u0 + 1, v0 + 1));
            const double a = grayA.at<std::uint8_t>(y, x);
            sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
            ++count;
        }
    }
    if (count < 200) return std::nullopt;
    // The sums with the means taken out. A brighter or more contrasty exposure changes the means
    // and the spread, which the quotient cancels.
    const double na = saa - sa * sa / count, nb = sbb - sb * sb / count, nab = sab - sa * sb / count;
    // An overlap of one flat grey has no spread to compare; 0 stands for no agreement and avoids a
    // division by zero.
    if (!(na > 0 && nb > 0)) return 0.0;
    return nab / std::sqrt(na * nb);
}

// Leave-one-out: each fifth of the kept matches measured under the
// rotation that the other four fifths fit (lenses as fitted).
double LeaveOneOut(const Pair& p, const std::vector<ZelvoCamera>& cameras)
{
    const ZelvoCamera& ca = cameras[std::size_t(p.a)];
    const ZelvoCamera& cb = cameras[std::size_t(p.b)];
    std::vector<char> usable(p.matches.a.size(), 1);
    const std::vector<Vec3> a = Rays(ca, p.matches.a, usable);
    const std::vector<Vec3> b = Rays(cb, p.matches.b, usable);
    constexpr int kFolds = 5;
    double squares = 0;
    int measured = 0;
    // Matches go to the folds in turn, numbers 0, 5, 10 and so on to the first, so each fold draws
    // from the whole list. The result exposes a rotation that fits its own few matches well but
    // does not predict others.
    for (int fold = 0; fold < kFolds; ++fold) {
        std::vector<int> fitOn, held;
        for (std::size_t k = 0; k < p.kept.size(); ++k) {
            const int index = p.kept[k];
            if (!usable[std::size_t(index)]) continue;
            (int(k) % kFolds == fold ? held : fitOn).push_back(index);
        }
        // With fewer than three matches to fit on, the fold is left out. If that happens to all of
        // them the result is infinite, which fails any finite limit.
        if (fitOn.size() < 3) continue;
        const Mat3 r = Kabsch(a, b, fitOn);
        for (int index : held) {
            const double e = TransferError(ca, cb, r, p.matches.a[std::size_t(index)], p.matches.b[std::size_t(index)]);
            squares += e * e;
            ++measured;
        }
    }
    return measured > 0 ? std::sqrt(squares / measured) : std::numeric_limits<double>::infinity();
}

std::string Px(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f px", value);
    return text;
}

}  // namespace

// Fits the rig to frames given from left to right, with a lens or none for each. Wrong sizes, or a
// pair that agrees on no rotation, throw; all later doubts go to the result's list of problems, so
// that one run reports them together and the caller decides whether to use the model.
RigFit FitRig(const std::vector<cv::Mat>& frames, const std::vector<std::optional<RigLens>>& lenses,
              const RigFitOptions& options)
{
    const std::size_t n = frames.size();
    if (n < 2 || n > 8) throw ToolError("a rig has 2 to 8 cameras, not " + std::to_string(n));
    if (lenses.size() != n) throw ToolError("one lens (or none) a camera");
    // The cameras: lens files where given, else the shared lens to fit.
    std::vector<ZelvoCamera> cameras(n);
    // Marks the cameras without a lens file. They all share one focal length and one k1, which is
    // what makes fitting them from few overlaps possible.
    std::vector<char> free(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const cv::Mat& f = frames[i];
        if (f.cols < 16 || f.rows < 16 || f.cols > 65534 || f.rows > 65534 || f.cols % 2 != 0 || f.rows % 2 != 0) {
            throw ToolError("camera " + std::to_string(i) + "'s frame is " + SizeText(f.cols, f.rows) +
                            "; frames need an even width and height of 16 to 65534 pixels");
        }
        if (lenses[i]) {
            cameras[i] = lenses[i]->camera;
            // Focal length and centre are in pixels of the size that the lens was measured at, so
            // they do not carry over to another one.
            if (cameras[i].width != f.cols || cameras[i].height != f.rows) {
                throw ToolError("camera " + std::to_string(i) + "'s lens file is for " +
                                SizeText(cameras[i].width, cameras[i].height) + " frames, its frame is " +
                                SizeText(f.cols, f.rows));
            }
        } else {
            free[i] = 1;
            ZelvoCamera& c = cameras[i];
            c.width = static_cast<std::uint16_t>(f.cols);
            c.height = static_cast<std::uint16_t>(f.rows);
            c.lens = options.freeLens;
            c.cx = (f.cols - 1) / 2.0;
            c.cy = (f.rows - 1) / 2.0;
        }
        // Discards a rotation that came with the lens; camera 0 then remains the fixed start of
        // the chain.
        SetRotation(cameras[i], Mat3::eye());
    }
    const bool anyFree = std::any_of(free.begin(), free.end(), [](char c) { return c != 0; });

    std::vector<cv::Mat> grays(n);
    std::vector<Features> features(n);
    for (std::size_t i = 0; i < n; ++i) {
        grays[i] = Gray(frames[i]);
        // Down to half the three-camera search's contrast: a rig's overlaps
        // are narrower, and the shared focal length rests on every match.
        features[i] = DetectFeatures(grays[i], options.detector, 4000, 0.02);
    }
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        Pair p;
        p.a = int(i), p.b = int(i + 1);
        p.matches = MatchFeatures(features[i], features[i + 1]);
        pairs.push_back(std::move(p));
    }

    // The shared lens's focal length to start from: the one under which the
    // most matches agree on rotations (fields of view of 20 to 150 degrees a
    // pinhole, 60 to 250 a fisheye, over the frame's width).
    double shared[2] = {0, 0};
    // Changes only the cameras without a lens file, so trying focal lengths leaves the given
    // lenses alone.
    auto setShared = [&](double focal, double k1) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!free[i]) continue;
            cameras[i].fx = cameras[i].fy = focal;
            cameras[i].distortion[0] = k1;
        }
    };
    if (anyFree) {
        std::size_t widest = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (free[i]) widest = std::max<std::size_t>(widest, cameras[i].width);
        double bestFocal = 0;
        std::size_t bestCount = 0;
        const bool fisheye = options.freeLens == ZELVO_LENS_FISHEYE;
        for (double fov = fisheye ? 60 : 20; fov <= (fisheye ? 250 : 150); fov += 2) {
            const double radians = fov * kPi / 180;
            // A fisheye's radius grows with the angle, a pinhole's with its tangent. A 1280 pixel
            // frame gives 407 for a fisheye of 180 degrees and 640 for a pinhole of 90.
            const double focal = fisheye ? widest / radians : widest / (2 * std::tan(radians / 2));
            setShared(focal, 0);
            std::size_t count = 0;
            // 150 iterations are enough to rank the candidates; the rotations themselves are
            // searched for again with 1000 once the focal length is set.
            for (const Pair& p : pairs) count += FitPairRotation(p, cameras, 150).inliers.size();
            if (count > bestCount) bestCount = count, bestFocal = focal;
        }
        // When no candidate made any matches agree, the width is used, about 53 degrees for a
        // pinhole, so that the search below can report the pair by name.
        if (bestFocal <= 0) bestFocal = widest;
        shared[0] = bestFocal;
        setShared(shared[0], 0);
    }

    // RANSAC of each pair, and a second search among the rest: a repeated
    // pattern matches in several places that agree on different rotations.
    auto ransacPair = [&](Pair& p) {
        const RotationFit fit = FitPairRotation(p, cameras, 1000);
        p.kept = fit.inliers;
        p.initial = fit.r;
        // Too few to go on with: every later step needs a starting rotation for each neighbouring
        // pair.
        if (static_cast<int>(p.kept.size()) < kMinModelMatches) {
            throw ToolError(PairName(p) + ": only " + CountText(static_cast<long long>(p.kept.size()), "match", "matches") +
                            " of " + std::to_string(p.matches.a.size()) +
                            " agree on a rotation between the two views: the frames may not overlap; give the "
                            "frames left to right, with a third or more of each view shared with its neighbour" +
                            (options.detector == Detector::kSift ? ", or try --detector orb" : ""));
        }
        std::vector<char> usable(p.matches.a.size(), 1);
        const std::vector<Vec3> a = Rays(cameras[std::size_t(p.a)], p.matches.a, usable);
        const std::vector<Vec3> b = Rays(cameras[std::size_t(p.b)], p.matches.b, usable);
        // The matches already explained are taken out, so the second search can only find a
        // rotation that the remaining ones support.
        for (int index : p.kept) usable[std::size_t(index)] = 0;
        const RotationFit second = RansacRotation(a, b, usable, kRansacPixels / cameras[std::size_t(p.b)].fx, 1000);
        const double apart = AngleOf(second.r * p.initial.t()) * 180 / kPi;
        // Within a degree it is the same rotation reached by matches just outside the limit, not a
        // second place. If the search found nothing its count is 0 and does no harm.
        if (apart > 1.0) {
            p.secondKept = static_cast<int>(second.inliers.size());
            p.secondAngle = apart;
        }
    };
    for (Pair& p : pairs) ransacPair(p);

    // The first rotations, chained from camera 0.
    for (std::size_t i = 1; i < n; ++i) SetRotation(cameras[i], pairs[i - 1].initial * RotationOf(cameras[i - 1]));

    RigFit fit;
    // The chain adjusted first, so that the ring's last pair is looked for
    // where the adjusted rotations put it.
    Adjust(cameras, free, pairs, shared);
    // A rig of three or more whose last view reaches round to the first
    // closes the ring with that pair, when its frames match. (The pair is
    // kept also when the last and first views merely overlap; whether the
    // rig goes all the way round is told after the adjustment.)
    bool closed = false;
    if (n >= 3) {
        Pair closing;
        closing.a = int(n - 1), closing.b = 0;
        closing.matches = MatchFeatures(features[n - 1], features[0]);
        // The closing pair has no kept matches yet, so only the number of cells means anything
        // here. 24 of the grid's 576 are about 4 percent of the last camera's frame.
        const Overlap predicted = OverlapOf(closing, cameras);
        if (predicted.cells >= 24) {
            const RotationFit found = FitPairRotation(closing, cameras, 1000);
            const Mat3 chained = Between(cameras, closing.a, closing.b);
            // Unlike neighbours, this pair is optional, so it has to earn its place: enough
            // matches, and a rotation within 10 degrees of what the chain predicts. A chance
            // likeness of the two scenes would otherwise bend the whole rig.
            if (static_cast<int>(found.inliers.size()) >= kMinKeptMatches &&
                AngleOf(found.r * chained.t()) < 10 * kPi / 180) {
                // Repeats the search to fill in the pair's fields. The generator's seed is fixed,
                // so it finds the same matches again and the error for too few cannot arise.
                ransacPair(closing);
                pairs.push_back(std::move(closing));
                closed = true;
            }
        }
    }

    // Bundle adjustment, then the matches measured through the model and
    // kept where they agree with it, and adjusted again.
    for (int round = 0; round < 3; ++round) {
        Adjust(cameras, free, pairs, shared);
        if (round == 2) break;
        for (Pair& p : pairs) {
            const ZelvoCamera& ca = cameras[std::size_t(p.a)];
            const ZelvoCamera& cb = cameras[std::size_t(p.b)];
            const Mat3 ab = Between(cameras, p.a, p.b);
            std::vector<int> kept;
            // Chooses among all matches, not just those kept so far, so one that was rejected
            // under a rougher model can come back.
            for (std::size_t i = 0; i < p.matches.a.size(); ++i) {
                if (TransferError(ca, cb, ab, p.matches.a[i], p.matches.b[i]) < kKeepPixels) kept.push_back(int(i));
            }
            // With fewer than this the old list stays, so that the next adjustment still ties the
            // two cameras together.
            if (static_cast<int>(kept.size()) >= kMinModelMatches) p.kept = std::move(kept);
        }
    }
    if (anyFree) {
        fit.focal = shared[0];
        fit.k1 = shared[1];
    }

    // Figures and checks of each pair.
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g px", options.maxError);
    for (const Pair& p : pairs) {
        RigPairFigures f;
        f.a = p.a, f.b = p.b;
        f.matches = static_cast<int>(p.matches.a.size());
        f.kept = static_cast<int>(p.kept.size());
        const ZelvoCamera& ca = cameras[std::size_t(p.a)];
        const ZelvoCamera& cb = cameras[std::size_t(p.b)];
        const Mat3 ab = Between(cameras, p.a, p.b);
        double squares = 0;
        for (int index : p.kept) {
            const double e = TransferError(ca, cb, ab, p.matches.a[std::size_t(index)], p.matches.b[std::size_t(index)]);
            squares += e * e;
            f.worst = std::max(f.worst, e);
        }
        // The root of the mean square over the kept matches; without any it is 0, and the count
        // below reports the pair.
        f.rms = p.kept.empty() ? 0.0 : std::sqrt(squares / double(p.kept.size()));
        f.leaveOneOut = LeaveOneOut(p, cameras);
        const Overlap overlap = OverlapOf(p, cameras);
        f.spread = overlap.cells > 0 ? double(overlap.reached) / overlap.cells : 0.0;
        fit.pairs.push_back(f);

        const std::string name = PairName(p);
        const std::string moreOverlap = "give the cameras a wider overlap, or frames with more detail where they overlap";
        if (f.kept < kMinKeptMatches) {
            fit.problems.push_back(name + ": only " + CountText(f.kept, "match agrees", "matches agree") +
                                   " with the model (" + std::to_string(kMinKeptMatches) + " are needed); " + moreOverlap);
        }
        // A quarter of the kept matches, but at least 10: with 100 kept the warning needs 25, with
        // 30 it needs 10.
        if (p.secondKept >= std::max(kMinKeptMatches / 2, f.kept / 4)) {
            char text[240];
            std::snprintf(text, sizeof text,
                          "%s: %d other matches agree on a rotation %.1f degrees from the model's (%d): a repeated "
                          "pattern in the overlap matches in more than one place; ",
                          name.c_str(), p.secondKept, p.secondAngle, f.kept);
            fit.problems.push_back(text + moreOverlap);
        }
        // Written as "not within the limit" so that an infinite or NaN error is reported too. The
        // leave-one-out figure is mentioned only when this one passes, as it would otherwise
        // repeat the same trouble.
        if (!(f.rms <= options.maxError)) {
            fit.problems.push_back(name + ": the matches fit with " + Px(f.rms) + " rms (more than " + limit +
                                   ", --max-error); " +
                                   (anyFree ? "give each camera its lens file (--lens), or " : "check the lens files; ") +
                                   "the cameras must turn about one point, with nothing close to them");
        } else if (!(f.leaveOneOut <= options.maxError)) {
            fit.problems.push_back(name + ": the matches fit with " + Px(f.rms) + " rms, but each fifth of them lies " +
                                   Px(f.leaveOneOut) + " rms from where the others put it (more than " + limit +
                                   ", --max-error): too few matches pin the rotation down; " + moreOverlap);
        }
        // Matches crowded in one corner fit well yet leave the rotation loose elsewhere, so both
        // their share of the overlap and their spread over its height are tested.
        if (overlap.cells == 0 || f.spread < kMinSpread || !overlap.thirdsHeld) {
            char text[200];
            std::snprintf(text, sizeof text, "%s: the kept matches span %.0f%% of the overlap%s (at least %.0f%% and "
                          "each third of its height are needed); ",
                          name.c_str(), 100 * f.spread, overlap.thirdsHeld ? "" : ", and a third of its height has none",
                          100 * kMinSpread);
            fit.problems.push_back(text + moreOverlap);
        }
        const std::optional<double> agreement = Agreement(p, cameras, grays[std::size_t(p.a)], grays[std::size_t(p.b)]);
        // Without enough samples the figure keeps its default and the pair is not judged by it.
        if (agreement) fit.pairs.back().agreement = *agreement;
        if (agreement && !(*agreement >= kMinCorrelation)) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "%s: through the model the two frames do not agree over their overlap (correlation %.2f, "
                          "at least %.2f needed): the matches may join different places; ",
                          name.c_str(), *agreement, kMinCorrelation);
            fit.problems.push_back(text + moreOverlap);
        }
    }

    Level(cameras);
    if (closed) {
        // All the way round when the turns from each camera to the next,
        // and from the last to the first, add up to a whole turn.
        double turns = 0;
        auto longitude = [&](std::size_t i) {
            const Mat3 r = RotationOf(cameras[i]);
            return std::atan2(r(2, 0), r(2, 2));
        };
        // The sum is a whole number of turns up to rounding. Six cameras 60 degrees apart give six
        // times 60, a full turn; three cameras 40 degrees apart give 40 + 40 - 80 = 0, since the
        // last step leads back.
        for (std::size_t i = 0; i < n; ++i) turns += Wrap(longitude((i + 1) % n) - longitude(i));
        fit.ring = std::fabs(turns) > kPi;
    }
    // The local vector is empty from here on; Layout works on the cameras held in fit.
    fit.cameras = std::move(cameras);
    fit.Model();
    const std::string layout = Layout(fit, options);
    if (!layout.empty()) fit.problems.push_back(layout);
    fit.Model();
    return fit;
}

// Has the library write the model to the given path, load it again and compose it. Returns true
// when the file was written, even if loading or composing it then added to the problems, and false
// when the library refused the model. A file error throws instead, since it says nothing about the
// fit.
bool CheckRigFile(RigFit& fit, const std::filesystem::path& writing)
{
    const ZelvoRigModel& model = fit.Model();
    const std::uint8_t created = RunUninterrupted([&] { return Zelvo_CreateRig(&model, writing.c_str()); });
    if (created == ZELVO_ERR_FILE) throw ToolError("cannot create the rig file: " + ResultWords(created));
    if (created != ZELVO_OK) {
        fit.problems.push_back("the library refuses the model (" + ResultWords(created) +
                               "); check that every camera's view lies in the output");
        return false;
    }
    CombineParam record{};
    const std::uint8_t loaded = Zelvo_InitCombineParam(&record, writing.c_str());
    if (loaded != ZELVO_OK) {
        // Released after a failed load as well as after a successful one, so both ways out give
        // back what the record holds.
        Zelvo_ReleaseRC(&record);
        fit.problems.push_back("the rig file written does not load (" + ResultWords(loaded) + ")");
        return true;
    }
    std::uint16_t width = 0, height = 0;
    Zelvo_SetShowMode(1, &record, &width, &height);
    Zelvo_ReleaseRC(&record);
    // A window under a quarter of the output's height, say less than 250 of 1000 rows, means that
    // the views hardly line up.
    if (width == 0 || height == 0 || 4 * height < model.outputHeight) {
        fit.problems.push_back("the model composes badly: its cropped window (every pixel covered) is " +
                               SizeText(width, height) + " of a " + SizeText(model.outputWidth, model.outputHeight) +
                               " output; check the order of the frames (left to right) and the lens files");
    }
    return true;
}

// Writes the model as indented JSON for reading. The ordered type keeps the keys in the order they
// are added here, where the plain one would sort them by name.
std::string FormatRigModelJson(const ZelvoRigModel& model)
{
    nlohmann::ordered_json doc;
    const char* projections[] = {"planar", "cylindrical", "spherical"};
    // The projection's number is the index into the names; the limit of 2 keeps an unexpected
    // number within the table.
    doc["projection"] = projections[std::min<std::uint32_t>(model.projection, 2)];
    doc["output"] = {{"width", model.outputWidth}, {"height", model.outputHeight}};
    doc["scale"] = model.scale;
    doc["centre"] = {model.centreX, model.centreY};
    doc["blend"] = model.blendWidth;
    nlohmann::ordered_json cameras = nlohmann::ordered_json::array();
    for (std::uint32_t i = 0; i < model.cameraCount; ++i) {
        const ZelvoCamera& c = model.cameras[i];
        nlohmann::ordered_json camera;
        camera["width"] = c.width;
        camera["height"] = c.height;
        camera["lens"] = c.lens == ZELVO_LENS_FISHEYE ? "fisheye" : "pinhole";
        camera["fx"] = c.fx;
        camera["fy"] = c.fy;
        camera["cx"] = c.cx;
        camera["cy"] = c.cy;
        // Always all five coefficients, and below all nine rotation entries row by row, also where
        // they are zero.
        camera["distortion"] = std::vector<double>(c.distortion, c.distortion + 5);
        camera["rotation"] = std::vector<double>(c.rotation, c.rotation + 9);
        cameras.push_back(camera);
    }
    doc["cameras"] = cameras;
    return doc.dump(2) + "\n";
}

}  // namespace zelvo::tool
