// From marked points to panoramic frames: a synthetic rig of three cameras
// looking at one textured plane is calibrated from near-exact marks, the
// config file is loaded, and the composed panorama is compared with the
// scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "calibrate/calibrate.h"
#include "support/config_fixture.h"
#include "zelvo.h"

namespace {

using zelvo::SolverMatrix;
using zelvo_test::ReadFile;
using zelvo_test::TempPath;

constexpr int W = 320;
constexpr int H = 240;
constexpr double kPi = 3.14159265358979323846;

// ---- the rig ------------------------------------------------------------

// A 3 x 3 projective transform, row by row.
struct Transform {
    double m[9];

    void Apply(double x, double y, double& u, double& v) const
    {
        const double d = m[6] * x + m[7] * y + m[8];
        u = (m[0] * x + m[1] * y + m[2]) / d;
        v = (m[3] * x + m[4] * y + m[5]) / d;
    }
    Transform Times(const Transform& o) const
    {
        Transform r{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) r.m[3 * i + j] += m[3 * i + k] * o.m[3 * k + j];
        return r;
    }
    Transform Inverse() const
    {
        const double* a = m;
        Transform r{{a[4] * a[8] - a[5] * a[7], a[2] * a[7] - a[1] * a[8], a[1] * a[5] - a[2] * a[4],
                     a[5] * a[6] - a[3] * a[8], a[0] * a[8] - a[2] * a[6], a[2] * a[3] - a[0] * a[5],
                     a[3] * a[7] - a[4] * a[6], a[1] * a[6] - a[0] * a[7], a[0] * a[4] - a[1] * a[3]}};
        return r;  // the adjugate: the inverse up to a scale, which cancels
    }
};

// Three cameras with one centre of projection and a 70-degree view each;
// the side cameras are turned by 35 degrees about the vertical axis. The
// panorama is the centre camera's image plane, its columns W .. 2W-1 being
// the centre image, so a side camera sees panorama position (X, Y) at
// K R K^-1 (X - W, Y, 1).
Transform SideCamera(double yawDegrees)
{
    const double f = (W / 2.0) / std::tan(35.0 * kPi / 180), cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
    const double c = std::cos(yawDegrees * kPi / 180), s = std::sin(yawDegrees * kPi / 180);
    const Transform k{{f, 0, cx, 0, f, cy, 0, 0, 1}};
    const Transform kInverse{{1 / f, 0, -cx / f, 0, 1 / f, -cy / f, 0, 0, 1}};
    const Transform turn{{c, 0, s, 0, 1, 0, -s, 0, c}};
    const Transform shift{{1, 0, -double(W), 0, 1, 0, 0, 0, 1}};
    return k.Times(turn).Times(kInverse).Times(shift);
}

// h0 .. h7 of a transform scaled to h8 = 1.
std::vector<double> Coefficients(const Transform& t)
{
    std::vector<double> h;
    for (int k = 0; k < 8; ++k) h.push_back(t.m[k] / t.m[8]);
    return h;
}

// ---- the scene: a smooth, textured plane in panorama coordinates ---------

double SceneLuma(double X, double Y)
{
    return 128 + 40 * std::sin(2 * kPi * X / 37 + 0.3) * std::cos(2 * kPi * Y / 29) +
           30 * std::sin(2 * kPi * (X + Y) / 53) + 20 * std::cos(2 * kPi * (X - 2 * Y) / 71);
}
double SceneU(double X, double Y) { return 128 + 50 * std::sin(2 * kPi * X / 150) * std::cos(2 * kPi * Y / 130); }
double SceneV(double X, double Y) { return 128 + 50 * std::cos(2 * kPi * (X + Y) / 170); }

std::uint8_t Byte(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

struct Frame {
    std::vector<std::uint8_t> y, u, v;
};

// A camera image: pixel (i, j) shows the scene at panorama position
// toPanorama(i, j); a chroma sample shows the middle of its 2 x 2 block.
template <class Map>
Frame Render(Map toPanorama)
{
    Frame f{std::vector<std::uint8_t>(W * H), std::vector<std::uint8_t>(W * H / 4),
            std::vector<std::uint8_t>(W * H / 4)};
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i) {
            double X = 0, Y = 0;
            toPanorama(i, j, X, Y);
            f.y[j * W + i] = Byte(SceneLuma(X, Y));
        }
    for (int j = 0; j < H / 2; ++j)
        for (int i = 0; i < W / 2; ++i) {
            double X = 0, Y = 0;
            toPanorama(2 * i + 0.5, 2 * j + 0.5, X, Y);
            f.u[j * (W / 2) + i] = Byte(SceneU(X, Y));
            f.v[j * (W / 2) + i] = Byte(SceneV(X, Y));
        }
    return f;
}

// ---- marks ----------------------------------------------------------------

struct Marks {
    std::vector<MarkedPoint> side, centre;  // side image, centre image
};

// Near each wanted centre pixel, the one whose image in the side camera
// lies closest to a whole pixel; the side mark is that pixel. The marks
// are thus off by a few hundredths of a pixel at most.
Marks MarksNear(const Transform& toSide, const std::vector<MarkedPoint>& wanted)
{
    Marks marks;
    for (const MarkedPoint& w : wanted) {
        double best = 1e9;
        MarkedPoint centre{}, side{};
        for (int dy = -8; dy <= 8; ++dy)
            for (int dx = -8; dx <= 8; ++dx) {
                double u = 0, v = 0;
                toSide.Apply(w.x + dx + W, w.y + dy, u, v);
                // Both marks inside their images, as a host would place them.
                if (w.x + dx < 0 || w.x + dx >= W || w.y + dy < 0 || w.y + dy >= H) continue;
                if (!(u >= 0 && u <= W - 1 && v >= 0 && v <= H - 1)) continue;
                const double off = std::hypot(u - std::round(u), v - std::round(v));
                if (off < best) {
                    best = off;
                    centre = {w.x + dx, w.y + dy};
                    side = {static_cast<int32_t>(std::lround(u)), static_cast<int32_t>(std::lround(v))};
                }
            }
        marks.centre.push_back(centre);
        marks.side.push_back(side);
    }
    return marks;
}

// ---- comparison -------------------------------------------------------------

struct Score {
    double squared = 0;
    long count = 0;
    void Add(double a, double b)
    {
        squared += (a - b) * (a - b);
        ++count;
    }
    double Psnr() const { return count == 0 ? 0 : 10 * std::log10(255.0 * 255.0 / std::max(squared / count, 1e-12)); }
};

double TransformError(const SolverMatrix& fitted, const Transform& truth, int fromX, int toX)
{
    double worst = 0;
    for (int Y = 0; Y < H; Y += 4)
        for (int X = fromX; X < toX; X += 4) {
            double u = 0, v = 0;
            truth.Apply(X, Y, u, v);
            if (u < 0 || u > W - 1 || v < 0 || v > H - 1) continue;
            const SolverMatrix& h = fitted;
            const double d = h.at(6, 0) * X + h.at(7, 0) * Y + 1;
            worst = std::max({worst, std::fabs((h.at(0, 0) * X + h.at(1, 0) * Y + h.at(2, 0)) / d - u),
                              std::fabs((h.at(3, 0) * X + h.at(4, 0) * Y + h.at(5, 0)) / d - v)});
        }
    return worst;
}

struct Rig {
    Transform left = SideCamera(35), right = SideCamera(-35);
    Frame leftFrame, centreFrame, rightFrame;
    Marks leftMarks, rightMarks;

    Rig()
    {
        const Transform leftBack = left.Inverse(), rightBack = right.Inverse();
        leftFrame = Render([&](double i, double j, double& X, double& Y) { leftBack.Apply(i, j, X, Y); });
        rightFrame = Render([&](double i, double j, double& X, double& Y) { rightBack.Apply(i, j, X, Y); });
        centreFrame = Render([&](double i, double j, double& X, double& Y) {
            X = i + W;
            Y = j;
        });
        // Marks spread over each overlap: the parts of the centre image that
        // a neighbour sees too, about its left and its right half.
        leftMarks = MarksNear(left, {{10, 15}, {140, 25}, {15, 120}, {145, 130}, {75, 70}, {12, 205}, {140, 220}});
        rightMarks = MarksNear(right, {{308, 20}, {175, 25}, {305, 115}, {170, 125}, {240, 175}, {180, 200}});
    }
};

struct Composed {
    std::vector<std::uint8_t> frame;
    int x0 = 0, y0 = 0, width = 0, height = 0;
};

Composed Compose(const Rig& rig, CombineParam& context, std::uint8_t mode)
{
    Composed c;
    std::uint16_t w = 0, h = 0;
    EXPECT_EQ(Zelvo_SetShowMode(mode, &context, &w, &h), ZELVO_OK);
    EXPECT_EQ(Zelvo_GetCombineImage(rig.leftFrame.y.data(), rig.leftFrame.u.data(), rig.leftFrame.v.data(),
                                    rig.centreFrame.y.data(), rig.centreFrame.u.data(), rig.centreFrame.v.data(),
                                    rig.rightFrame.y.data(), rig.rightFrame.u.data(), rig.rightFrame.v.data(), W, H,
                                    &context),
              ZELVO_OK);
    c.x0 = mode == 0 ? context.fullStartX : context.cropStartX;
    c.y0 = mode == 0 ? 0 : context.cropStartY;
    c.width = w;
    c.height = h;
    c.frame.assign(context.output, context.output + std::size_t(w) * h * 3 / 2);
    return c;
}

enum Region { kLeft, kLeftBlend, kCentre, kRightBlend, kRight, kRegions };
const char* const kRegionNames[kRegions] = {"left", "left blend", "centre", "right blend", "right"};

struct Scores {
    Score luma[kRegions];
    Score chroma;
    bool centreCopied = true;
    int cropPixelsDiffering = 0;
};

// Loads the config file, composes the rig's frames in both modes and
// scores the full-mode panorama against the scene, region by region. Luma
// counts only pixels with a valid entry in the side regions (the others
// are black by design); the centre strip must be an exact copy.
Scores ComposeAndScore(const Rig& rig, const std::string& path)
{
    Scores s;
    CombineParam context{};
    EXPECT_EQ(Zelvo_InitCombineParam(&context, path.c_str()), ZELVO_OK);
    if (context.map == nullptr || context.output == nullptr) return s;
    // The layout composition relies on: the blend zones inside the centre
    // frame, in order, within the full-mode columns.
    EXPECT_LE(context.fullStartX, context.leftBlendStart);
    EXPECT_LE(W, context.leftBlendStart);
    EXPECT_LT(context.leftBlendEnd, context.rightBlendStart);
    EXPECT_LE(context.rightBlendEnd, 2 * W);
    EXPECT_LE(context.rightBlendEnd, context.fullEndX);

    const Composed full = Compose(rig, context, 0);
    EXPECT_EQ(full.height, H);
    const auto regionOf = [&](int X) {
        if (X < context.leftBlendStart) return kLeft;
        if (X < context.leftBlendEnd) return kLeftBlend;
        if (X < context.rightBlendStart) return kCentre;
        if (X < context.rightBlendEnd) return kRightBlend;
        return kRight;
    };
    const std::size_t plane = std::size_t(full.width) * full.height;
    for (int y = 0; y < full.height; ++y)
        for (int x = 0; x < full.width; ++x) {
            const int X = full.x0 + x, Y = full.y0 + y;
            const Region r = regionOf(X);
            const bool valid = context.map[std::size_t(Y) * context.mapWidth + X].valid != 0;
            const std::uint8_t got = full.frame[std::size_t(y) * full.width + x];
            if (r == kCentre) {
                if (got != rig.centreFrame.y[Y * W + (X - W)]) s.centreCopied = false;
                continue;
            }
            if ((r == kLeft || r == kRight) && !valid) continue;
            s.luma[r].Add(got, SceneLuma(X, Y));
            if (x % 2 == 0 && y % 2 == 0) {
                const std::size_t c = std::size_t(y / 2) * (full.width / 2) + x / 2;
                s.chroma.Add(full.frame[plane + c], SceneU(X + 0.5, Y + 0.5));
                s.chroma.Add(full.frame[plane * 5 / 4 + c], SceneV(X + 0.5, Y + 0.5));
            }
        }

    // Cropped mode composes the same pixels over its rectangle.
    const Composed crop = Compose(rig, context, 1);
    EXPECT_GT(crop.width, 0);
    EXPECT_GT(crop.height, 0);
    for (int y = 0; y < crop.height; ++y)
        for (int x = 0; x < crop.width; ++x) {
            const int X = crop.x0 + x, Y = crop.y0 + y;
            if (crop.frame[std::size_t(y) * crop.width + x] !=
                full.frame[std::size_t(Y - full.y0) * full.width + (X - full.x0)])
                ++s.cropPixelsDiffering;
        }
    Zelvo_ReleaseRC(&context);
    return s;
}

std::uint8_t Calibrate(Marks left, Marks right, const std::string& path)
{
    return Zelvo_MarkPoint(left.side.data(), left.centre.data(), int32_t(left.side.size()), right.centre.data(),
                           right.side.data(), int32_t(right.side.size()), W, H, path.c_str());
}

void SetTransform(SolverMatrix& h, const Transform& t)
{
    h = SolverMatrix{};
    const std::vector<double> c = Coefficients(t);
    for (int k = 0; k < 8; ++k) h.at(k, 0) = c[k];
}

TEST(EndToEnd, CalibratedRigComposesTheScene)
{
    const Rig rig;
    const std::string path = TempPath("rig.cfg");
    ASSERT_EQ(Calibrate(rig.leftMarks, rig.rightMarks, path), ZELVO_OK);

    // The fitted transforms agree with the rig's over the columns that
    // each serves, to a fraction of a pixel (the marks are off by up to a
    // tenth, and the far ends lie well outside the marked overlap).
    EXPECT_LT(TransformError(zelvo::leftHomography, rig.left, 0, 3 * W / 2), 0.25);
    EXPECT_LT(TransformError(zelvo::rightHomography, rig.right, 3 * W / 2, 3 * W), 0.25);
    // Coefficient by coefficient: within 1 % where the rig's is non-zero
    // (measured: 0.2 % at most); where it is zero (no tilt, so h1 and h7),
    // small enough to move no point by a pixel: X < 3W, Y < H, u < W.
    const double reach[8] = {3 * W, H, 1, 3 * W, H, 1, 3.0 * W * W, double(H) * W};
    for (const auto& [fitted, truth, name] :
         {std::tuple{&zelvo::leftHomography, Coefficients(rig.left), "left"},
          std::tuple{&zelvo::rightHomography, Coefficients(rig.right), "right"}})
        for (int k = 0; k < 8; ++k) {
            const double h = fitted->at(k, 0);
            if (truth[k] != 0)
                EXPECT_NEAR(h, truth[k], 0.01 * std::fabs(truth[k])) << name << " h" << k;
            else
                EXPECT_LT(std::fabs(h) * reach[k], 1.0) << name << " h" << k;
        }
    const Scores calibrated = ComposeAndScore(rig, path);

    // The same blend zones with the rig's true transforms: the best the
    // table and the composition can do with these frames (bilinear samples
    // of a texture with 29-pixel waves, seen foreshortened at the far ends,
    // weights rounded down to 256ths).
    const std::vector<std::uint8_t> header = ReadFile(path);
    ASSERT_GE(header.size(), 24u);
    const auto field = [&](int i) { return int(header[2 * i] | (header[2 * i + 1] << 8)); };
    SetTransform(zelvo::leftHomography, rig.left);
    SetTransform(zelvo::rightHomography, rig.right);
    const std::string truthPath = TempPath("truth.cfg");
    ASSERT_EQ(zelvo::CreateConfigFile(truthPath.c_str(), W, H, field(2), field(3), field(4), field(5)), ZELVO_OK);
    const Scores ideal = ComposeAndScore(rig, truthPath);

    // Marks moved by 2 pixels in both side images: a calibration that is
    // visibly off.
    Marks leftOff = rig.leftMarks, rightOff = rig.rightMarks;
    for (MarkedPoint& p : leftOff.side) p.x += 2;
    for (MarkedPoint& p : rightOff.side) p.y -= 2;
    const std::string offPath = TempPath("off.cfg");
    ASSERT_EQ(Calibrate(leftOff, rightOff, offPath), ZELVO_OK);
    const Scores off = ComposeAndScore(rig, offPath);

    // Measured: the true transforms give 48.6 to 52.3 dB by region and the
    // calibration 47.0 to 52.2 (least in the left region, farthest from its
    // marks); marks 2 pixels off lose about 25 dB in the side regions and
    // 20 in the blends. So: at least 40 dB everywhere and within 3 dB of
    // the true transforms, a margin that a 2-pixel error misses by far.
    for (const Region r : {kLeft, kLeftBlend, kRightBlend, kRight}) {
        EXPECT_GT(calibrated.luma[r].count, 5000) << kRegionNames[r];
        EXPECT_GT(calibrated.luma[r].Psnr(), 40.0) << kRegionNames[r];
        EXPECT_GT(calibrated.luma[r].Psnr(), ideal.luma[r].Psnr() - 3.0) << kRegionNames[r];
        EXPECT_LT(off.luma[r].Psnr(), ideal.luma[r].Psnr() - 3.0) << kRegionNames[r] << ": the bound must see 2 px";
    }
    // Chroma is sampled, not interpolated, so up to a pixel and a half off:
    // 36.6 dB with the true transforms.
    EXPECT_GT(calibrated.chroma.Psnr(), 33.0);
    EXPECT_GT(calibrated.chroma.Psnr(), ideal.chroma.Psnr() - 3.0);
    EXPECT_TRUE(calibrated.centreCopied);
    EXPECT_EQ(calibrated.cropPixelsDiffering, 0);
}

}  // namespace
