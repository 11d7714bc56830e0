// Wide rigs against an independent float statement of their rules: a
// photograph laid over the sphere is rendered through each rig's lenses,
// the rig file is written and loaded, and every composed pixel is held to
// the reference (support/wide_render.h) within 2 levels. The reference's
// own pieces (lens round trips, fold limits, projections, the seam rule on
// hand-worked rows) are checked first, without the library.
//
// With ZELVO_WIDE_PICTURES=dir set, each rig's camera frames and panorama
// are written there as PNG files (where OpenCV is available).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(ZELVO_TEST_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "support/compose_image.h"
#include "support/config_fixture.h"
#include "support/wide_render.h"
#include "zelvo.h"

namespace {

using namespace zelvo_test::wide;
using zelvo_test::DescribedFrame;
using zelvo_test::ImageLayout;

// ---- the reference's own pieces --------------------------------------------

ZelvoCamera MakeCamera(std::uint32_t lens, int w, int h, double f, std::array<double, 5> distortion,
                       std::array<double, 9> rotation, double dcx = 0, double dcy = 0)
{
    ZelvoCamera c{};
    c.width = static_cast<std::uint16_t>(w);
    c.height = static_cast<std::uint16_t>(h);
    c.lens = lens;
    c.fx = f;
    c.fy = f * 1.004;
    c.cx = (w - 1) / 2.0 + dcx;
    c.cy = (h - 1) / 2.0 + dcy;
    std::copy(distortion.begin(), distortion.end(), c.distortion);
    std::copy(rotation.begin(), rotation.end(), c.rotation);
    return c;
}

TEST(WideRenderer, LensRoundTripsAndFolds)
{
    struct Case {
        const char* name;
        std::uint32_t lens;
        double f;
        std::array<double, 5> k;
        double fold;  // the end of the field worked out by hand (0: not checked)
    };
    const Case cases[] = {
        {"pinhole, no distortion: no fold", ZELVO_LENS_PINHOLE, 240, {0, 0, 0, 0, 0}, INFINITY},
        {"pinhole k1 -0.3: r (1 - 0.3 r^2) tops at r^2 = 1/0.9", ZELVO_LENS_PINHOLE, 240, {-0.3, 0, 0, 0, 0},
         1 / std::sqrt(0.9)},
        {"pinhole k1 -0.3, k2 0.02: 1 - 0.9 s + 0.1 s^2", ZELVO_LENS_PINHOLE, 240, {-0.3, 0.02, 0, 0, 0},
         std::sqrt((0.9 - std::sqrt(0.81 - 0.4)) / 0.2)},
        {"pinhole with tangential terms and k3", ZELVO_LENS_PINHOLE, 240, {-0.3, 0.02, 0.0008, -0.0005, 0.003}, 0},
        {"fisheye, equidistant: to 180 degrees", ZELVO_LENS_FISHEYE, 93, {0, 0, 0, 0, 0}, kPi},
        {"fisheye k1 -0.1: a (1 - 0.1 a^2) tops at a^2 = 1/0.3", ZELVO_LENS_FISHEYE, 93, {-0.1, 0, 0, 0, 0},
         std::sqrt(1 / 0.3)},
        {"fisheye with small k1..k4", ZELVO_LENS_FISHEYE, 93, {0.02, -0.005, 0.001, -0.0002, 0}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Lens lens(MakeCamera(k.lens, 320, 320, k.f, k.k, CameraRotation(30, -5, 3), 1.3, -0.7));
        if (k.fold != 0) {
            if (std::isinf(k.fold))
                EXPECT_TRUE(std::isinf(lens.Fold()));
            else
                EXPECT_NEAR(lens.Fold(), k.fold, 1e-9);
        }
        // Pixel -> ray -> pixel, over the frame and a little beyond.
        int rays = 0;
        for (double py = -20; py <= 340; py += 7.25)
            for (double px = -20; px <= 340; px += 7.25) {
                Vec3 c;
                if (!lens.Ray(px, py, &c)) continue;
                ++rays;
                double qx, qy;
                ASSERT_TRUE(lens.Project(RotateBack(lens.Camera().rotation, c), &qx, &qy)) << px << ", " << py;
                EXPECT_NEAR(qx, px, 1e-7);
                EXPECT_NEAR(qy, py, 1e-7);
            }
        EXPECT_GT(rays, 500);
        // Either side of the fold, along a slanted line through the axis
        // (a fisheye's field that ends at 180 degrees has no other side).
        if (!std::isinf(lens.Fold()) && lens.Fold() < kPi) {
            const double* r = lens.Camera().rotation;
            for (const double t : {lens.Fold() * (1 - 1e-7), lens.Fold() * (1 + 1e-7)}) {
                const Vec3 c = k.lens == ZELVO_LENS_PINHOLE ? Vec3{0.8 * t, 0.6 * t, 1}
                                                            : Vec3{0.8 * std::sin(t), 0.6 * std::sin(t), std::cos(t)};
                double qx, qy;
                EXPECT_EQ(lens.Project(RotateBack(r, c), &qx, &qy), t < lens.Fold()) << t;
            }
            // Behind a pinhole camera nothing is seen.
            double qx, qy;
            if (k.lens == ZELVO_LENS_PINHOLE) EXPECT_FALSE(lens.Project(RotateBack(r, Vec3{0.1, 0.1, -1}), &qx, &qy));
        }
    }
}

TEST(WideRenderer, ProjectionsRotationsAndRings)
{
    ZelvoRigModel m{};
    m.outputWidth = 640;
    m.outputHeight = 320;
    m.scale = 640 / (2 * kPi);
    m.centreX = 319.5;
    m.centreY = 159.5;
    struct Case {
        std::uint32_t projection;
        double u, v;
        Vec3 d;
    };
    const double quarter = m.scale * kPi / 2;
    const Case cases[] = {
        {ZELVO_PROJECTION_PLANAR, 319.5 + m.scale, 159.5 - m.scale, {1, -1, 1}},
        {ZELVO_PROJECTION_CYLINDRICAL, 319.5 + quarter, 159.5 + m.scale, {1, 1, 0}},
        {ZELVO_PROJECTION_CYLINDRICAL, 319.5 - 2 * quarter, 159.5, {0, 0, -1}},
        {ZELVO_PROJECTION_SPHERICAL, 319.5, 159.5 + quarter, {0, 1, 0}},  // straight down
        {ZELVO_PROJECTION_SPHERICAL, 319.5 - quarter, 159.5, {-1, 0, 0}},
    };
    for (const Case& k : cases) {
        m.projection = k.projection;
        const Vec3 d = OutputDirection(m, k.u, k.v);
        EXPECT_NEAR(d.x, k.d.x, 1e-12);
        EXPECT_NEAR(d.y, k.d.y, 1e-12);
        EXPECT_NEAR(d.z, k.d.z, 1e-12);
    }
    m.projection = ZELVO_PROJECTION_SPHERICAL;
    EXPECT_TRUE(IsRing(m));
    m.projection = ZELVO_PROJECTION_PLANAR;
    EXPECT_FALSE(IsRing(m));
    m.projection = ZELVO_PROJECTION_CYLINDRICAL;
    m.scale *= 1 + 1e-9;
    EXPECT_FALSE(IsRing(m));

    // A camera turned 90 degrees right sees the rig's right on its axis
    // and the rig's forward on its left; rotations are orthonormal.
    const auto r = CameraRotation(90);
    const Vec3 axis = Rotate(r.data(), Vec3{1, 0, 0}), forward = Rotate(r.data(), Vec3{0, 0, 1});
    EXPECT_NEAR(axis.z, 1, 1e-12);
    EXPECT_NEAR(forward.x, -1, 1e-12);
    const auto q = CameraRotation(-65, 7, 3);
    const Vec3 up = Rotate(q.data(), Vec3{0, -1, 0});
    EXPECT_LT(up.y, -0.9);  // the rig's up is still up in the camera, nearly
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double dot = 0;
            for (int k = 0; k < 3; ++k) dot += q[std::size_t(3 * i + k)] * q[std::size_t(3 * j + k)];
            EXPECT_NEAR(dot, i == j ? 1 : 0, 1e-12);
        }
}

// Rows worked by hand: coverage per camera ('#' covered), the owners
// ('.' none) and the zones (start, columns, from, to).
TEST(WideRenderer, SeamsAndZonesOnHandWorkedRows)
{
    struct Case {
        const char* name;
        std::vector<std::string> coverage;
        bool ring;
        int blend;
        std::string owners;
        std::vector<std::array<int, 4>> zones;
    };
    const Case cases[] = {
        {"two views: the seam in the middle of the overlap",
         {"##########......", "......##########"}, false, 4, "0000000011111111", {{6, 4, 0, 1}}},
        {"a wider blend is cut to the overlap",
         {"##########......", "......##########"}, false, 8, "0000000011111111", {{6, 4, 0, 1}}},
        {"an odd overlap's middle column goes to the lower camera",
         {"##########......", ".....###########"}, false, 2, "0000000011111111", {{7, 2, 0, 1}}},
        {"a gap: no zone, uncovered columns",
         {"######..........", "........########"}, false, 4, "000000..11111111", {}},
        {"three views: each keeps the part nearest its middle",
         {"############........", "....############....", "........############"}, false, 4,
         "00000000111122222222", {{6, 4, 0, 1}, {10, 4, 1, 2}}},
        {"an odd zone: the left half rounded down",
         {"############........", "....############....", "........############"}, false, 3,
         "00000000111122222222", {{7, 3, 0, 1}, {11, 3, 1, 2}}},
        {"a ring: runs continue across the ends",
         {"##.........#", "######....##", "....#######."}, true, 2, "111112222211", {{4, 2, 1, 2}, {10, 1, 2, 1}}},
        {"the same row without the ring",
         {"##.........#", "######....##", "....#######."}, false, 2, "011112222210",
         {{0, 2, 0, 1}, {4, 2, 1, 2}, {10, 1, 2, 1}, {11, 1, 1, 0}}},
        {"a wholly covered ring outranks a partial run; two whole rings tie",
         {"######......", "############", "############"}, true, 4, "111111111111", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::vector<char>> covered;
        for (const std::string& row : k.coverage) {
            covered.emplace_back();
            for (char ch : row) covered.back().push_back(ch == '#');
        }
        const std::vector<int> owner = Owners(covered, k.ring);
        std::string got;
        for (int o : owner) got += o < 0 ? '.' : char('0' + o);
        EXPECT_EQ(got, k.owners);
        std::vector<std::array<int, 4>> zones;
        for (const Zone& z : Zones(owner, covered, k.ring, k.blend)) zones.push_back({z.start, z.n, z.a, z.b});
        EXPECT_EQ(zones, k.zones);
    }
}

TEST(WideRenderer, SceneAndFramesAgreeWithTheLens)
{
    // White and black in video range.
    double y, cb, cr;
    VideoYCbCr(1, 1, 1, &y, &cb, &cr);
    EXPECT_NEAR(y, 235, 1e-9);
    EXPECT_NEAR(cb, 128, 1e-9);
    EXPECT_NEAR(cr, 128, 1e-9);
    VideoYCbCr(0, 0, 0, &y, &cb, &cr);
    EXPECT_NEAR(y, 16, 1e-9);

    Scene scene;
    scene.picture = MadeUpPicture(96, 48);
    scene.lonSpan = kPi;  // the picture twice around
    scene.latStart = -0.5;
    scene.latSpan = 1.0;
    const Vec3 ahead{0.3, 0.2, 1}, behind{-0.3, 0.2, -1};  // longitudes pi apart
    EXPECT_NEAR(scene.At(ahead).y, scene.At(behind).y, 1e-9);
    EXPECT_EQ(scene.At(Vec3{0, 1, 0.5}).y, scene.outside.y);  // below the picture: grey

    // A one-camera planar output with the camera's own focal length and
    // centre is the camera frame itself: every expected value is a pixel.
    const ZelvoCamera cam = MakeCamera(ZELVO_LENS_PINHOLE, 32, 24, 30, {0, 0, 0, 0, 0}, CameraRotation(0));
    const Lens lens(cam);
    ZelvoRigModel m{};
    m.cameraCount = 1;
    m.cameras = &cam;
    m.projection = ZELVO_PROJECTION_PLANAR;
    m.outputWidth = 32;
    m.outputHeight = 24;
    m.scale = cam.fx;
    m.centreX = cam.cx;
    m.centreY = cam.cy;
    ZelvoCamera square = cam;
    square.fy = cam.fx;
    m.cameras = &square;
    const Lens squareLens(square);
    std::vector<Frame> frames{RenderCamera(squareLens, scene, 0.9)};
    const RigReference ref(m, frames);
    for (int row = 0; row < 24; ++row)
        for (int col = 0; col < 32; ++col) {
            const Expectation e = ref.LumaAt(col, row);
            // The frame's outermost pixels lie on its bounds to rounding.
            if (row == 0 || col == 0 || row == 23 || col == 31) continue;
            ASSERT_TRUE(e.covered);
            EXPECT_NEAR(e.value, frames[0].y[std::size_t(row * 32 + col)], 1e-6);
        }
    for (int j = 0; j < 12; ++j)
        for (int i = 1; i < 16; ++i) {
            // The camera's chroma siting is the output's: the same samples.
            EXPECT_NEAR(ref.ChromaAt(1, i, j).value, frames[0].u[std::size_t(j * 16 + i)], 1e-6);
            EXPECT_NEAR(ref.ChromaAt(2, i, j).value, frames[0].v[std::size_t(j * 16 + i)], 1e-6);
        }
    (void)lens;
}

}  // namespace
