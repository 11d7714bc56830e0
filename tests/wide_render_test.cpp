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
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(ZELVO_TEST_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "calibrate/calibrate.h"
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
        {"zones stop at half of each owned run, so that they never meet",
         {"############........", "....############....", "........############"}, false, 6,
         "00000000111122222222", {{5, 5, 0, 1}, {10, 5, 1, 2}}},
        {"an odd zone: the left half rounded down",
         {"############........", "....############....", "........############"}, false, 3,
         "00000000111122222222", {{7, 3, 0, 1}, {11, 3, 1, 2}}},
        {"a ring: runs continue across the ends",
         {"##.........#", "######....##", "....#######."}, true, 2, "111112222211", {{4, 2, 1, 2}, {10, 1, 2, 1}}},
        {"the same row without the ring",
         {"##.........#", "######....##", "....#######."}, false, 2, "011112222210",
         {{1, 1, 0, 1}, {4, 2, 1, 2}, {10, 1, 2, 1}, {11, 1, 1, 0}}},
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

// ---- the rigs ------------------------------------------------------------

// The scene: the test photograph around the whole sphere (a made-up
// picture where no image reader is built in), from 70 degrees up to 70
// degrees down, grey beyond.
struct ScenePicture {
    Scene scene;
    std::string source;
};

const ScenePicture& ThePicture()
{
    static const ScenePicture picture = [] {
        ScenePicture p;
        p.scene.lonStart = -kPi;
        p.scene.lonSpan = 2 * kPi;
        p.scene.latStart = Radians(-70);
        p.scene.latSpan = Radians(140);
#if defined(ZELVO_TEST_OPENCV)
        const std::string path = std::string(ZELVO_TEST_DATA) + "/photo/leuven.jpg";
        const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
        if (!image.empty()) {
            p.scene.picture = PictureFromPixels(image.cols, image.rows, image.data, image.step, true);
            p.source = "the photograph " + path;
            return p;
        }
        p.source = "a made-up picture (" + path + " cannot be read)";
#else
        p.source = "a made-up picture (no OpenCV in this build to read the photograph)";
#endif
        p.scene.picture = MadeUpPicture(640, 480);
        return p;
    }();
    return picture;
}

struct RigCase {
    std::string name;
    std::vector<ZelvoCamera> cameras;
    ZelvoRigModel model{};
    std::vector<double> exposure;  // per camera
};

ZelvoRigModel Model(std::uint32_t projection, int w, int h, double scale, double centreX, double centreY, int blend)
{
    ZelvoRigModel m{};
    m.projection = projection;
    m.outputWidth = static_cast<std::uint16_t>(w);
    m.outputHeight = static_cast<std::uint16_t>(h);
    m.scale = scale;
    m.centreX = centreX;
    m.centreY = centreY;
    m.blendWidth = static_cast<std::uint16_t>(blend);
    return m;
}

// Three pinhole cameras with strong barrel distortion (the corners of
// their frames lie past the fold) over about 210 degrees, cylindrical.
RigCase ThreePinholes()
{
    RigCase r;
    r.name = "three-pinholes";
    const std::array<double, 5> k{-0.3, 0.02, 0.0008, -0.0005, 0};
    r.cameras = {MakeCamera(ZELVO_LENS_PINHOLE, 320, 240, 240, k, CameraRotation(-65, 2, -1), 1.5, -1),
                 MakeCamera(ZELVO_LENS_PINHOLE, 320, 240, 240, k, CameraRotation(0, 0, 1), 0.3, 0.8),
                 MakeCamera(ZELVO_LENS_PINHOLE, 320, 240, 240, k, CameraRotation(65, -1.5, 1.5), -1.2, 0.4)};
    r.model = Model(ZELVO_PROJECTION_CYLINDRICAL, 700, 240, 200, 349.5, 119.5, 16);
    r.exposure = {0.9, 1.0, 1.12};
    return r;
}

// Two fisheye cameras back to back, each lens a little over 180 degrees,
// into a spherical 360 x 180 degree output: both see the poles, the lower
// index takes their whole rings.
RigCase TwoFisheyes()
{
    RigCase r;
    r.name = "two-fisheyes";
    const std::array<double, 5> k{0.02, -0.005, 0.001, -0.0002, 0};
    r.cameras = {MakeCamera(ZELVO_LENS_FISHEYE, 320, 320, 93, k, CameraRotation(0, 0, 1), 0.6, -0.4),
                 MakeCamera(ZELVO_LENS_FISHEYE, 320, 320, 93, k, CameraRotation(180, 1.5, -0.5), -0.8, 0.5)};
    // Narrow zones: a zone one column off changes a column by a quarter of
    // the cameras' difference.
    r.model = Model(ZELVO_PROJECTION_SPHERICAL, 640, 320, 640 / (2 * kPi), 320, 159.5, 4);
    r.exposure = {1.0, 0.82};
    return r;
}

// Six pinhole cameras around, cylindrical 360 degrees, one seam a few
// columns from the output's edge (its zone crosses it); the blend zones'
// chroma halves are odd (9 samples).
RigCase SixAround()
{
    RigCase r;
    r.name = "six-around";
    const std::array<double, 5> k{-0.08, 0.01, 0, 0, 0};
    for (int i = 0; i < 6; ++i)
        r.cameras.push_back(MakeCamera(ZELVO_LENS_PINHOLE, 320, 240, 200, k,
                                       CameraRotation(60.0 * i + 27, i % 2 == 0 ? 2 : -2, 0.5 * (i - 2)), 0.5 * i - 1,
                                       0.3 * i - 0.6));
    r.model = Model(ZELVO_PROJECTION_CYLINDRICAL, 720, 200, 720 / (2 * kPi), 359.5, 99.5, 18);
    r.exposure = {1.0, 0.92, 1.08, 0.95, 1.1, 0.88};
    return r;
}

// Four small cameras crowded into 140 degrees: each middle camera's owned
// run is shorter than the blend zones, which stop at half of each run.
RigCase CrowdedFour()
{
    RigCase r;
    r.name = "crowded-four";
    const std::array<double, 5> k{-0.05, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        r.cameras.push_back(
            MakeCamera(ZELVO_LENS_PINHOLE, 160, 120, 95, k, CameraRotation(-33 + 22.0 * i, 0.5 * i, -0.5 * i), 0.4, -0.3));
    r.model = Model(ZELVO_PROJECTION_CYLINDRICAL, 360, 120, 150, 179.5, 59.5, 64);
    r.exposure = {0.85, 1.1, 0.95, 1.15};
    return r;
}

// Three distortion-free pinhole cameras into a planar output whose middle
// third is the centre camera's own frame (its pixel (x, y) is output pixel
// (x + 320, y)), as a three-camera config file lays it out.
constexpr double kPlanarFocal = 220;
RigCase ThreePlanar()
{
    RigCase r;
    r.name = "three-planar";
    const std::array<double, 5> none{0, 0, 0, 0, 0};
    r.cameras = {MakeCamera(ZELVO_LENS_PINHOLE, 320, 240, kPlanarFocal, none, CameraRotation(-40, 0, 1)),
                 MakeCamera(ZELVO_LENS_PINHOLE, 320, 240, kPlanarFocal, none, CameraRotation(0)),
                 MakeCamera(ZELVO_LENS_PINHOLE, 320, 240, kPlanarFocal, none, CameraRotation(40, -1, 0))};
    for (ZelvoCamera& c : r.cameras) c.fy = c.fx;
    r.model = Model(ZELVO_PROJECTION_PLANAR, 960, 240, kPlanarFocal, 320 + 159.5, 119.5, 16);
    r.exposure = {1.08, 1.0, 0.9};
    return r;
}

// A rig rendered: its frames, reference and rig file.
struct RenderedRig {
    RigCase rig;
    std::unique_ptr<RigReference> reference;

    explicit RenderedRig(RigCase c) : rig(std::move(c))
    {
        rig.model.cameraCount = static_cast<std::uint32_t>(rig.cameras.size());
        rig.model.cameras = rig.cameras.data();
        std::vector<Frame> frames;
        for (std::size_t i = 0; i < rig.cameras.size(); ++i)
            frames.push_back(RenderCamera(Lens(rig.cameras[i]), ThePicture().scene, rig.exposure[i]));
        reference = std::make_unique<RigReference>(rig.model, std::move(frames));
    }
    int W() const { return rig.model.outputWidth; }
    int H() const { return rig.model.outputHeight; }
};

// ---- pictures for the guide -------------------------------------------------

void WritePicture(const std::string& name, const Frame& f)
{
    const char* dir = std::getenv("ZELVO_WIDE_PICTURES");
    if (dir == nullptr || dir[0] == '\0') return;
#if defined(ZELVO_TEST_OPENCV)
    std::filesystem::create_directories(dir);
    cv::Mat yuv(f.height * 3 / 2, f.width, CV_8UC1);
    std::memcpy(yuv.data, f.y.data(), f.y.size());
    std::memcpy(yuv.data + f.y.size(), f.u.data(), f.u.size());
    std::memcpy(yuv.data + f.y.size() + f.u.size(), f.v.data(), f.v.size());
    cv::Mat bgr;
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_I420);
    cv::imwrite((std::filesystem::path(dir) / (name + ".png")).string(), bgr);
#else
    (void)name;
    (void)f;
#endif
}

// ---- the proofs --------------------------------------------------------------

constexpr std::uint16_t kAllRows = 65535;

struct LoadedRecord {
    CombineParam context{};
    std::uint8_t code;
    explicit LoadedRecord(const std::string& path) : code(Zelvo_InitCombineParam(&context, path.c_str())) {}
    ~LoadedRecord() { Zelvo_ReleaseRC(&context); }
    LoadedRecord(const LoadedRecord&) = delete;
    LoadedRecord& operator=(const LoadedRecord&) = delete;
};

// The camera frames in a layout of their own each.
std::vector<std::unique_ptr<DescribedFrame>> DescribeCameras(const std::vector<Frame>& frames,
                                                             const std::vector<ImageLayout>& layouts)
{
    std::vector<std::unique_ptr<DescribedFrame>> out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        out.push_back(std::make_unique<DescribedFrame>(layouts[i % layouts.size()], f.width, f.height));
        out.back()->Load(f.y.data(), f.u.data(), f.v.data());
    }
    return out;
}

// Composes the current window (w x n) in bands of `band` rows (0: one
// call) into a frame of the given layout; the packed I420 result.
std::vector<std::uint8_t> ComposeRig(CombineParam& context, std::vector<std::unique_ptr<DescribedFrame>>& cameras,
                                     const ImageLayout& layout, int w, int n, int band, std::uint8_t* code)
{
    std::vector<ZelvoImage> images;
    for (auto& c : cameras) images.push_back(*c->Image());
    DescribedFrame out(layout, w, n);
    out.FillRows(0xC7);
    *code = ZELVO_OK;
    for (int first = 0; first < (band == 0 ? 1 : n) && *code == ZELVO_OK; first += (band == 0 ? 1 : band))
        *code = Zelvo_ComposeRig(images.data(), static_cast<std::uint32_t>(images.size()), out.Image(),
                                 static_cast<std::uint16_t>(first), band == 0 ? kAllRows : static_cast<std::uint16_t>(band),
                                 &context);
    return out.Packed();
}

Frame Unpack(const std::vector<std::uint8_t>& packed, int w, int n)
{
    Frame f(w, n);
    std::copy(packed.begin(), packed.begin() + std::ptrdiff_t(f.y.size()), f.y.begin());
    std::copy(packed.begin() + std::ptrdiff_t(f.y.size()), packed.begin() + std::ptrdiff_t(f.y.size() + f.u.size()),
              f.u.begin());
    std::copy(packed.begin() + std::ptrdiff_t(f.y.size() + f.u.size()), packed.end(), f.v.begin());
    return f;
}

// How far one plane of a composed frame lies from the reference.
struct Figures {
    double maxError = 0, sumError = 0;
    long covered = 0, zone = 0, uncovered = 0;
    long overTolerance = 0, wrongUncovered = 0;
    std::string firstFailure;

    void Take(const Expectation& e, int got, double uncoveredValue, int x, int y)
    {
        if (!e.covered) {
            ++uncovered;
            if (got != uncoveredValue) {
                ++wrongUncovered;
                Note(x, y, got, uncoveredValue, "uncovered");
            }
            return;
        }
        ++covered;
        if (e.inZone) ++zone;
        const double error = std::abs(got - e.value);
        maxError = std::max(maxError, error);
        sumError += error;
        if (error > 2) {
            ++overTolerance;
            Note(x, y, got, e.value, e.inZone ? "in a zone" : "one camera");
        }
    }
    void Note(int x, int y, int got, double want, const char* what)
    {
        if (!firstFailure.empty()) return;
        std::ostringstream s;
        s << "(" << x << ", " << y << ") " << what << ": " << got << " against " << want;
        firstFailure = s.str();
    }
    std::string Describe() const
    {
        std::ostringstream s;
        s.precision(3);
        s << "max " << maxError << ", mean " << (covered > 0 ? sumError / double(covered) : 0) << " over " << covered
          << " covered (" << zone << " in zones), " << uncovered << " uncovered";
        return s.str();
    }
};

void Hold(const RigReference& ref, const Frame& got, Figures* luma, Figures* chroma)
{
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x)
            luma->Take(ref.LumaAt(x, y), got.y[std::size_t(y) * std::size_t(got.width) + std::size_t(x)], 16, x, y);
    for (int j = 0; j < got.height / 2; ++j)
        for (int i = 0; i < got.width / 2; ++i) {
            const std::size_t k = std::size_t(j) * std::size_t(got.width / 2) + std::size_t(i);
            chroma->Take(ref.ChromaAt(1, i, j), got.u[k], 128, i, j);
            chroma->Take(ref.ChromaAt(2, i, j), got.v[k], 128, i, j);
        }
}

struct RigMaker {
    const char* name;  // the test's name
    RigCase (*make)();
};
void PrintTo(const RigMaker& m, std::ostream* out) { *out << m.name; }

class WideRigProof : public ::testing::TestWithParam<RigMaker> {};

TEST_P(WideRigProof, ComposesThePhotographAsTheReferenceSays)
{
    RenderedRig r(GetParam().make());
    const RigReference& ref = *r.reference;
    const int W = r.W(), H = r.H();
    SCOPED_TRACE(r.rig.name + " on " + ThePicture().source);

    // The rig file: written, small, and loaded as a rig record.
    const std::string path = zelvo_test::TempPath(r.rig.name + ".rig");
    ASSERT_EQ(Zelvo_CreateRig(&r.rig.model, path.c_str()), ZELVO_OK);
    const std::vector<std::uint8_t> bytes = zelvo_test::ReadFile(path);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "ZELVORIG");
    EXPECT_LT(bytes.size(), 16384u);
    LoadedRecord rec(path);
    ASSERT_EQ(rec.code, ZELVO_OK);
    CombineParam& ctx = rec.context;
    EXPECT_EQ(ctx.mapWidth, W);
    EXPECT_EQ(ctx.mapHeight, H);
    EXPECT_EQ(ctx.leftBlendStart | ctx.leftBlendEnd | ctx.rightBlendStart | ctx.rightBlendEnd, 0);
    EXPECT_EQ(ctx.fullStartX, 0);
    EXPECT_EQ(ctx.fullEndX, W);
    std::uint16_t ow = 0, oh = 0;
    ASSERT_EQ(Zelvo_SetShowMode(0, &ctx, &ow, &oh), ZELVO_OK);
    ASSERT_EQ(ow, W);
    ASSERT_EQ(oh, H);

    // Whole frame, I420 in and out, against the reference.
    auto packedCameras = DescribeCameras(ref.Frames(), {ImageLayout{}});
    std::uint8_t code;
    const std::vector<std::uint8_t> whole = ComposeRig(ctx, packedCameras, ImageLayout{}, W, H, 0, &code);
    ASSERT_EQ(code, ZELVO_OK);
    const Frame got = Unpack(whole, W, H);
    Figures luma, chroma;
    Hold(ref, got, &luma, &chroma);
    std::cout << "[ figures  ] " << r.rig.name << " luma: " << luma.Describe() << "\n"
              << "[ figures  ] " << r.rig.name << " chroma: " << chroma.Describe() << "\n";
    EXPECT_EQ(luma.overTolerance, 0) << "first: " << luma.firstFailure;
    EXPECT_EQ(luma.wrongUncovered, 0) << "first: " << luma.firstFailure;
    EXPECT_EQ(chroma.overTolerance, 0) << "first: " << chroma.firstFailure;
    EXPECT_EQ(chroma.wrongUncovered, 0) << "first: " << chroma.firstFailure;
    EXPECT_GT(luma.zone, 0);
    WritePicture(r.rig.name + "-panorama", got);
    for (std::size_t i = 0; i < ref.Frames().size(); ++i)
        WritePicture(r.rig.name + "-camera" + std::to_string(i), ref.Frames()[i]);

    // The same bytes from NV12 and padded, bottom-up frames, in bands.
    ImageLayout nv12;
    nv12.format = ZELVO_FORMAT_NV12;
    nv12.strides[0] = -(W + 24);
    nv12.strides[1] = W + 6;
    ImageLayout padded;
    padded.strides[0] = -(320 + 40);
    padded.strides[1] = padded.strides[2] = 160 + 3;
    ImageLayout cameraNv12;
    cameraNv12.format = ZELVO_FORMAT_NV12;
    auto mixedCameras = DescribeCameras(ref.Frames(), {cameraNv12, padded});
    for (const int band : {2, 38}) {
        SCOPED_TRACE(::testing::Message() << "bands of " << band);
        EXPECT_EQ(ComposeRig(ctx, packedCameras, nv12, W, H, band, &code), whole);
        EXPECT_EQ(code, ZELVO_OK);
        EXPECT_EQ(ComposeRig(ctx, mixedCameras, ImageLayout{}, W, H, band, &code), whole);
        EXPECT_EQ(code, ZELVO_OK);
    }

    // Cropped mode: the largest covered rectangle with even bounds, and
    // its bytes those of the whole frame.
    ASSERT_EQ(Zelvo_SetShowMode(1, &ctx, &ow, &oh), ZELVO_OK);
    const int x0 = ctx.cropStartX, x1 = ctx.cropEndX, y0 = ctx.cropStartY, y1 = ctx.cropEndY;
    EXPECT_EQ(ow, x1 - x0);
    EXPECT_EQ(oh, y1 - y0);
    EXPECT_EQ((x0 | x1 | y0 | y1) % 2, 0);
    ASSERT_TRUE(x0 < x1 && x1 <= W && y0 < y1 && y1 <= H);
    bool allCovered = true;
    for (int by = y0 / 2; by < y1 / 2; ++by)
        for (int bx = x0 / 2; bx < x1 / 2; ++bx) allCovered = allCovered && ref.BlockCovered(bx, by);
    EXPECT_TRUE(allCovered);
    EXPECT_EQ(long(x1 - x0) * long(y1 - y0), ref.LargestCoveredArea());
    const Frame crop = Unpack(ComposeRig(ctx, packedCameras, ImageLayout{}, ow, oh, 0, &code), ow, oh);
    ASSERT_EQ(code, ZELVO_OK);
    bool same = true;
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x)
            same = same && crop.y[std::size_t(y * ow + x)] == got.y[std::size_t((y0 + y) * W + x0 + x)];
    for (int j = 0; j < oh / 2; ++j)
        for (int i = 0; i < ow / 2; ++i) {
            const std::size_t at = std::size_t((y0 / 2 + j) * (W / 2) + x0 / 2 + i), k = std::size_t(j * (ow / 2) + i);
            same = same && crop.u[k] == got.u[at] && crop.v[k] == got.v[at];
        }
    EXPECT_TRUE(same) << "the cropped window differs from the whole frame's";
}

INSTANTIATE_TEST_SUITE_P(Rigs, WideRigProof,
                         ::testing::Values(RigMaker{"ThreePinholes", &ThreePinholes}, RigMaker{"TwoFisheyes", &TwoFisheyes},
                                           RigMaker{"SixAround", &SixAround}, RigMaker{"CrowdedFour", &CrowdedFour},
                                           RigMaker{"ThreePlanar", &ThreePlanar}),
                         [](const ::testing::TestParamInfo<RigMaker>& info) { return std::string(info.param.name); });

// The planar rig against the same frames through a three-camera config
// file: the side cameras' homographies (panorama -> side pixel) from the
// lenses, the blend zones where the rig's seams cross the middle row.
// Where both take a pixel from the same single camera, their luma agree
// within a level (the three-camera table rounds the position to 1/256
// upwards, the rig to the nearest); chroma differs more, since the
// three-camera path takes the nearest chroma sample.
TEST(WideRigProof, ThePlanarRigAgreesWithTheThreeCameraPath)
{
    RenderedRig r(ThreePlanar());
    const RigReference& ref = *r.reference;
    const int W = 320, H = 240;
    ASSERT_EQ(r.W(), 3 * W);

    auto homography = [&](const ZelvoCamera& c, zelvo::SolverMatrix& h) {
        // K R P^-1, P the output's pixel matrix, scaled so that its last entry is 1.
        const double s = r.rig.model.scale, cX = r.rig.model.centreX, cY = r.rig.model.centreY;
        const double pinv[9] = {1 / s, 0, -cX / s, 0, 1 / s, -cY / s, 0, 0, 1};
        const double k[9] = {c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1};
        double kr[9] = {}, m[9] = {};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int n = 0; n < 3; ++n) kr[3 * i + j] += k[3 * i + n] * c.rotation[3 * n + j];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int n = 0; n < 3; ++n) m[3 * i + j] += kr[3 * i + n] * pinv[3 * n + j];
        h = zelvo::SolverMatrix{};
        for (int i = 0; i < 8; ++i) h.at(i, 0) = m[i] / m[8];
    };
    homography(r.rig.cameras[0], zelvo::leftHomography);
    homography(r.rig.cameras[2], zelvo::rightHomography);

    // The rig's zones on the middle row give the fixed zones.
    int bounds[2][2] = {{3 * W, 0}, {3 * W, 0}};
    const PlaneLayout& L = ref.Luma();
    for (int x = 0; x < 3 * W; ++x) {
        const std::size_t i = L.At(x, H / 2);
        if (L.other[i] < 0) continue;
        int(&b)[2] = bounds[L.from[i] == 0 ? 0 : 1];
        b[0] = std::min(b[0], x);
        b[1] = std::max(b[1], x + 1);
    }
    ASSERT_TRUE(W <= bounds[0][0] && bounds[0][1] < bounds[1][0] && bounds[1][1] <= 2 * W);
    const std::string path = zelvo_test::TempPath("three-camera.cfg");
    ASSERT_EQ(zelvo::CreateConfigFile(path.c_str(), W, H, bounds[0][0], bounds[0][1], bounds[1][0], bounds[1][1]),
              ZELVO_OK);
    zelvo::leftHomography = zelvo::SolverMatrix{};
    zelvo::rightHomography = zelvo::SolverMatrix{};

    LoadedRecord three(path);
    ASSERT_EQ(three.code, ZELVO_OK);
    std::uint16_t w = 0, n = 0;
    ASSERT_EQ(Zelvo_SetShowMode(0, &three.context, &w, &n), ZELVO_OK);
    const int x0 = three.context.fullStartX;
    auto cameras = DescribeCameras(ref.Frames(), {ImageLayout{}});
    DescribedFrame out(ImageLayout{}, w, n);
    ASSERT_EQ(Zelvo_ComposeImage(cameras[0]->Image(), cameras[1]->Image(), cameras[2]->Image(), W, H, out.Image(), 0,
                                 kAllRows, &three.context),
              ZELVO_OK);
    const std::vector<std::uint8_t> threePacked = out.Packed();
    std::uint8_t code;
    EXPECT_EQ(ComposeRig(three.context, cameras, ImageLayout{}, w, n, 0, &code), threePacked)
        << "a three-camera record composes through Zelvo_ComposeRig as through Zelvo_ComposeImage";
    const Frame threeFrame = Unpack(threePacked, w, n);

    // The rig's own composition.
    const std::string rigPath = zelvo_test::TempPath("three-planar.rig");
    ASSERT_EQ(Zelvo_CreateRig(&r.rig.model, rigPath.c_str()), ZELVO_OK);
    LoadedRecord rig(rigPath);
    ASSERT_EQ(rig.code, ZELVO_OK);
    const Frame rigFrame = Unpack(ComposeRig(rig.context, cameras, ImageLayout{}, 3 * W, H, 0, &code), 3 * W, H);
    ASSERT_EQ(code, ZELVO_OK);

    // Which camera the three-camera path takes column x from, -1 in a
    // blend zone or where its table has no sample.
    const CombineParam& c = three.context;
    auto threeSource = [&](int x, int y) {
        if (x >= c.leftBlendStart && x < c.leftBlendEnd) return -1;
        if (x >= c.rightBlendStart && x < c.rightBlendEnd) return -1;
        if (x >= c.leftBlendEnd && x < c.rightBlendStart) return 1;
        if (c.map[std::size_t(y) * c.mapWidth + std::size_t(x)].valid == 0) return -1;
        return x < c.leftBlendStart ? 0 : 2;
    };
    double lumaMax = 0, lumaSum = 0, chromaMax = 0, chromaSum = 0;
    long lumaCount = 0, chromaCount = 0;
    for (int y = 0; y < H; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            const std::size_t i = L.At(x, y);
            if (L.other[i] >= 0 || L.owner[i] < 0 || L.owner[i] != threeSource(x, y)) continue;
            const double d = std::abs(int(rigFrame.y[i]) - int(threeFrame.y[std::size_t(y) * w + std::size_t(x - x0)]));
            lumaMax = std::max(lumaMax, d);
            lumaSum += d;
            ++lumaCount;
        }
    const PlaneLayout& C = ref.Chroma();
    for (int j = 0; j < H / 2; ++j)
        for (int i = x0 / 2; i < (x0 + w) / 2; ++i) {
            const std::size_t k = C.At(i, j);
            if (C.other[k] >= 0 || C.owner[k] < 0 || C.owner[k] != threeSource(2 * i, 2 * j)) continue;
            const std::size_t t = std::size_t(j) * (w / 2) + std::size_t(i - x0 / 2);
            for (const auto& [a, b] : {std::pair{rigFrame.u[k], threeFrame.u[t]}, std::pair{rigFrame.v[k], threeFrame.v[t]}}) {
                const double d = std::abs(int(a) - int(b));
                chromaMax = std::max(chromaMax, d);
                chromaSum += d;
                ++chromaCount;
            }
        }
    std::cout << "[ figures  ] planar rig against the three-camera path, columns " << x0 << " .. " << x0 + w
              << ": luma max " << lumaMax << ", mean " << lumaSum / double(std::max(lumaCount, 1L)) << " over "
              << lumaCount << " pixels; chroma max " << chromaMax << ", mean "
              << chromaSum / double(std::max(chromaCount, 1L)) << " over " << chromaCount << " samples\n";
    EXPECT_GT(lumaCount, long(w) * H * 3 / 4);
    EXPECT_LE(lumaMax, 1);
    // Nearest against true siting: a third of a level on the photograph,
    // more on the made-up picture's sharper colours; a misplaced or
    // swapped plane gives tens.
    EXPECT_LT(chromaSum / double(std::max(chromaCount, 1L)), 3.0);
}

}  // namespace
