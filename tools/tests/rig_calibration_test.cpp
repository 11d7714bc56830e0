// Proofs of the wide-rig calibration: rigs rendered from a real photograph
// through known lenses and rotations (tests/support/wide_render.h, which
// shares no code with the fit), calibrated from their frames with and
// without the true lens files, clean and with noise, JPEG and each camera's
// own exposure; and rigs that must be refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/common.h"
#include "calibration/lens_file.h"
#include "calibration/rig_fit.h"
#include "rig/rig_model_json.h"
#include "tool_test_support.h"
#include "wide_render.h"

namespace {

namespace wr = zelvo_test::wide;
using zelvo::tool::FitRig;
using zelvo::tool::RigFit;
using zelvo::tool::RigFitOptions;
using zelvo::tool::RigLens;

const wr::Picture& Photo()
{
    static const wr::Picture photo = [] {
        const cv::Mat read = cv::imread(ZELVO_TEST_PHOTO, cv::IMREAD_COLOR);
        if (read.empty()) return wr::MadeUpPicture(1280, 480);
        // The photograph and its mirror image side by side: twice the detail
        // around the rig, and no two places alike (features do not match
        // their mirror images), the seams between them continuous.
        cv::Mat mirrored, bgr;
        cv::flip(read, mirrored, 1);
        cv::hconcat(read, mirrored, bgr);
        return wr::PictureFromPixels(bgr.cols, bgr.rows, bgr.data, bgr.step, true);
    }();
    return photo;
}

struct RigCase {
    const char* name;
    int cameras;
    std::uint32_t lens;
    std::uint32_t projection;
    double spacing;         // degrees of yaw between neighbours, symmetric about forward
    double fovDegrees;      // across the frame's width
    double distortion[5];
    double lonSpan;         // degrees of longitude the photograph covers
    bool ring;              // the views go all the way round
};

// A fitted lens is one focal length and k1 with the principal point in the
// middle, so the rigs calibrated without lens files have such lenses.
ZelvoCamera TrueCamera(const RigCase& c, int index, int width, int height, bool sharedModel)
{
    ZelvoCamera cam{};
    cam.width = static_cast<std::uint16_t>(width);
    cam.height = static_cast<std::uint16_t>(height);
    cam.lens = c.lens;
    const double half = wr::Radians(c.fovDegrees) / 2;
    cam.fx = c.lens == ZELVO_LENS_PINHOLE ? (width / 2.0) / std::tan(half) : (width / 2.0) / half;
    cam.fy = cam.fx;
    // Off the middle, as real lenses are.
    cam.cx = (width - 1) / 2.0 + (sharedModel ? 0 : 1.5);
    cam.cy = (height - 1) / 2.0 - (sharedModel ? 0 : 2.0);
    std::copy(c.distortion, c.distortion + (sharedModel ? 1 : 5), cam.distortion);
    const double yaw = (index - (c.cameras - 1) / 2.0) * c.spacing;
    const auto r = wr::CameraRotation(yaw);
    std::copy(r.begin(), r.end(), cam.rotation);
    return cam;
}

struct Rendered {
    std::vector<ZelvoCamera> truth;
    std::vector<cv::Mat> frames;  // BGR, as a still would be read
};

cv::Mat ToBgr(const wr::Frame& f)
{
    cv::Mat i420(f.height * 3 / 2, f.width, CV_8UC1);
    std::copy(f.y.begin(), f.y.end(), i420.data);
    std::copy(f.u.begin(), f.u.end(), i420.data + f.y.size());
    std::copy(f.v.begin(), f.v.end(), i420.data + f.y.size() + f.u.size());
    cv::Mat bgr;
    cv::cvtColor(i420, bgr, cv::COLOR_YUV2BGR_I420);
    return bgr;
}

Rendered Render(const RigCase& c, bool noisy, bool sharedModel, int width = 640, int height = 480)
{
    wr::Scene scene;
    scene.picture = Photo();
    scene.lonSpan = wr::Radians(c.lonSpan);
    scene.lonStart = -scene.lonSpan / 2;
    // Pixels as square as the longitudes' on the photograph.
    scene.latSpan = std::min(wr::kPi, scene.lonSpan * scene.picture.height / scene.picture.width);
    scene.latStart = -scene.latSpan / 2;
    Rendered r;
    cv::RNG rng(77);
    for (int i = 0; i < c.cameras; ++i) {
        r.truth.push_back(TrueCamera(c, i, width, height, sharedModel));
        // Each camera its own exposure, noise on the sensor, JPEG at quality 80.
        const double exposure = noisy ? 0.8 + 0.4 * ((i * 7) % 5) / 4.0 : 1.0;
        wr::Frame f = wr::RenderCamera(wr::Lens(r.truth.back()), scene, exposure);
        cv::Mat bgr = ToBgr(f);
        if (noisy) {
            cv::Mat noise(bgr.size(), CV_16SC3);
            rng.fill(noise, cv::RNG::NORMAL, 0, 3);
            cv::Mat wide;
            bgr.convertTo(wide, CV_16SC3);
            wide += noise;
            wide.convertTo(bgr, CV_8UC3);
            std::vector<std::uint8_t> jpeg;
            cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
            bgr = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        }
        r.frames.push_back(bgr);
    }
    return r;
}

double AngleBetween(const ZelvoCamera& a, const ZelvoCamera& b)
{
    // trace(Ra Rb^T) = 1 + 2 cos angle
    double trace = 0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) trace += a.rotation[3 * i + k] * b.rotation[3 * i + k];
    return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / wr::kPi;
}

struct PositionErrors {
    double rms = 0, worst = 0;
    long samples = 0;
};

// Over the fitted model's output: every camera's position of each pixel
// through the fitted cameras against the true cameras' on the same output
// grid, where the true camera covers it.
PositionErrors ComparePositions(const ZelvoRigModel& fitted, const std::vector<ZelvoCamera>& truth)
{
    PositionErrors e;
    double squares = 0;
    std::vector<wr::Lens> fit, real;
    for (std::uint32_t i = 0; i < fitted.cameraCount; ++i) {
        fit.emplace_back(fitted.cameras[i]);
        real.emplace_back(truth[i]);
    }
    for (int v = 0; v < fitted.outputHeight; v += 3) {
        for (int u = 0; u < fitted.outputWidth; u += 3) {
            const wr::Vec3 d = wr::OutputDirection(fitted, u, v);
            for (std::size_t i = 0; i < fit.size(); ++i) {
                double tx, ty, fx, fy;
                if (!real[i].Covers(d, &tx, &ty) || !fit[i].Project(d, &fx, &fy)) continue;
                const double dist = std::hypot(tx - fx, ty - fy);
                squares += dist * dist;
                e.worst = std::max(e.worst, dist);
                ++e.samples;
            }
        }
    }
    if (e.samples > 0) e.rms = std::sqrt(squares / e.samples);
    return e;
}

std::vector<std::optional<RigLens>> TrueLenses(const std::vector<ZelvoCamera>& truth)
{
    std::vector<std::optional<RigLens>> lenses;
    for (const ZelvoCamera& c : truth) {
        RigLens l;
        l.camera = c;
        l.camera.rotation[0] = l.camera.rotation[4] = l.camera.rotation[8] = 1;
        l.camera.rotation[1] = l.camera.rotation[2] = l.camera.rotation[3] = 0;
        l.camera.rotation[5] = l.camera.rotation[6] = l.camera.rotation[7] = 0;
        lenses.push_back(l);
    }
    return lenses;
}

std::string Describe(const RigFit& fit)
{
    std::string text;
    for (const auto& p : fit.pairs) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "pair %d-%d: %d matches, %d kept, %.3f rms, %.3f worst, %.3f loo, %.2f spread, %.2f agreement\n",
                      p.a, p.b, p.matches, p.kept, p.rms, p.worst, p.leaveOneOut, p.spread, p.agreement);
        text += line;
    }
    char line[120];
    std::snprintf(line, sizeof line, "focal %.3f k1 %.5f ring %d output %d x %d\n", fit.focal, fit.k1, fit.ring,
                  fit.model.outputWidth, fit.model.outputHeight);
    text += line;
    for (const std::string& p : fit.problems) text += "problem: " + p + "\n";
    return text;
}

// ---- the rigs that calibrate ------------------------------------------------

struct Proof {
    RigCase rig;
    bool lensFiles;
    bool noisy;
};

class RigCalibrationProof : public ::testing::TestWithParam<Proof> {};

TEST_P(RigCalibrationProof, RotationsAndPositionsMatchTheTrueRig)
{
    const Proof& proof = GetParam();
    const Rendered r = Render(proof.rig, proof.noisy, !proof.lensFiles);
    RigFitOptions options;
    options.projection = proof.rig.projection;
    options.freeLens = proof.rig.lens;
    std::vector<std::optional<RigLens>> lenses(r.frames.size());
    if (proof.lensFiles) lenses = TrueLenses(r.truth);
    RigFit fit = FitRig(r.frames, lenses, options);
    const ZelvoRigModel& model = fit.Model();
    const std::string figures = Describe(fit);
    EXPECT_TRUE(fit.problems.empty()) << figures;
    // Noise and JPEG may cost up to twice the clean rig's bounds.
    const double factor = proof.noisy ? 2.0 : 1.0;
    for (std::size_t i = 0; i < r.truth.size(); ++i) {
        EXPECT_LE(AngleBetween(fit.cameras[i], r.truth[i]), 0.1 * factor) << "camera " << i << "\n" << figures;
    }
    const PositionErrors e = ComparePositions(model, r.truth);
    EXPECT_GT(e.samples, 1000);
    EXPECT_LE(e.rms, 0.5 * factor) << figures;
    EXPECT_LE(e.worst, 1.0 * factor) << figures;
    EXPECT_EQ(model.projection, proof.rig.projection);
    // A ring closes with the last camera's pair and gives a 360 degree output.
    EXPECT_EQ(fit.ring, proof.rig.ring);
    EXPECT_EQ(std::abs(model.outputWidth - 2 * wr::kPi * model.scale) <= 1e-9, proof.rig.ring);
    // Neighbours pair up, and so do the last and first cameras where their views meet.
    EXPECT_GE(fit.pairs.size(), std::size_t(proof.rig.cameras - 1));
    if (proof.rig.ring) {
        EXPECT_EQ(fit.pairs.size(), std::size_t(proof.rig.cameras));
    }
}

constexpr RigCase kThreePinholes{"ThreePinholes", 3, ZELVO_LENS_PINHOLE, ZELVO_PROJECTION_CYLINDRICAL, 40, 62,
                                 {-0.08, 0, 0, 0, 0}, 200, false};
constexpr RigCase kTwoPinholesSpherical{"TwoPinholesSpherical", 2, ZELVO_LENS_PINHOLE, ZELVO_PROJECTION_SPHERICAL, 45,
                                        70, {-0.05, 0, 0, 0, 0}, 200, false};
constexpr RigCase kTwoFisheyes{"TwoFisheyes", 2, ZELVO_LENS_FISHEYE, ZELVO_PROJECTION_SPHERICAL, 100, 180,
                               {0.02, -0.005, 0, 0, 0}, 300, false};
constexpr RigCase kThreePlanar{"ThreePlanar", 3, ZELVO_LENS_PINHOLE, ZELVO_PROJECTION_PLANAR, 30, 62,
                               {-0.08, 0, 0, 0, 0}, 200, false};
constexpr RigCase kSixAround{"SixAround", 6, ZELVO_LENS_PINHOLE, ZELVO_PROJECTION_CYLINDRICAL, 60, 90,
                             {-0.04, 0, 0, 0, 0}, 360, true};

std::string ProofName(const ::testing::TestParamInfo<Proof>& info)
{
    return std::string(info.param.rig.name) + (info.param.lensFiles ? "WithLenses" : "FittedLens") +
           (info.param.noisy ? "Noisy" : "Clean");
}

// Every rig with and without its lens files, clean and with noise.
std::vector<Proof> AllProofs()
{
    std::vector<Proof> proofs;
    for (const RigCase& rig : {kThreePinholes, kTwoPinholesSpherical, kTwoFisheyes, kThreePlanar, kSixAround})
        for (const bool lensFiles : {true, false})
            for (const bool noisy : {false, true}) proofs.push_back(Proof{rig, lensFiles, noisy});
    return proofs;
}

INSTANTIATE_TEST_SUITE_P(Rigs, RigCalibrationProof, ::testing::ValuesIn(AllProofs()), ProofName);

// ---- rigs that must be refused ---------------------------------------------

std::filesystem::path WriteFrames(const Rendered& r, const std::filesystem::path& dir, std::vector<std::string>& args)
{
    for (std::size_t i = 0; i < r.frames.size(); ++i) {
        const std::filesystem::path path = dir / ("camera" + std::to_string(i) + ".png");
        cv::imwrite(path.string(), r.frames[i]);
        args.push_back(path.string());
    }
    return dir;
}

// A lens file as `zelvo lens` writes it, of a true camera.
std::string LensJson(const ZelvoCamera& c)
{
    zelvo::tool::LensFile lens;
    lens.camera = c;
    for (int k = 0; k < 9; ++k) lens.camera.rotation[k] = k % 4 == 0 ? 1 : 0;
    lens.rms = 0.2;
    lens.images.push_back({"board.png", 0.2});
    lens.board = {9, 6, 25.0};
    return zelvo::tool::FormatLensFile(lens);
}

// The tool on rendered frames: the rig file and its model written, loading
// as a rig of the frames' cameras, with the pairs' figures printed.
TEST(RigCalibrationTool, WritesTheRigAndItsModelFromFramesAndLensFiles)
{
    const Rendered r = Render(kThreePinholes, false, false);
    const std::filesystem::path dir = tooltest::TestDir();
    std::vector<std::string> args{"calibrate", "--rig"};
    WriteFrames(r, dir, args);
    // The middle camera's frame as the first frame of a Y4M video.
    {
        cv::Mat i420;
        cv::cvtColor(r.frames[1], i420, cv::COLOR_BGR2YUV_I420);
        std::string y4m = "YUV4MPEG2 W" + std::to_string(r.frames[1].cols) + " H" + std::to_string(r.frames[1].rows) +
                          " F25:1 Ip A1:1 C420jpeg\nFRAME\n";
        y4m.append(reinterpret_cast<const char*>(i420.data), i420.total());
        args[3] = tooltest::WriteText(dir / "camera1.y4m", y4m).string();
    }
    for (std::size_t i = 0; i < r.truth.size(); ++i) {
        const auto lens = tooltest::WriteText(dir / ("lens" + std::to_string(i) + ".json"), LensJson(r.truth[i]));
        args.push_back("--lens");
        args.push_back(std::to_string(i) + "=" + lens.string());
    }
    args.insert(args.end(), {"-o", (dir / "rig.cfg").string()});
    const tooltest::RunResult run = tooltest::RunTool(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(tooltest::Has(run.out, "0-1")) << run.out;
    EXPECT_TRUE(tooltest::Has(run.out, "leave-one-out")) << run.out;
    ASSERT_TRUE(std::filesystem::exists(dir / "rig.json"));
    const std::vector<std::uint8_t> model = tooltest::ReadBytes(dir / "rig.json");
    // The model beside it is the rig model's JSON form, and reads back as the
    // rig file's model.
    zelvo::tool::RigModelInput input = zelvo::tool::ParseRigModel(std::string(model.begin(), model.end()));
    CombineParam record{};
    ASSERT_EQ(Zelvo_InitCombineParam(&record, (dir / "rig.cfg").c_str()), 0);
    ZelvoRigModel loaded{};
    ZelvoCamera cameras[8];
    ASSERT_EQ(Zelvo_GetRigModel(&record, &loaded, cameras, 8), 0);
    EXPECT_EQ(loaded.cameraCount, 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_LE(AngleBetween(cameras[i], r.truth[i]), 0.1);
    const ZelvoRigModel& json = input.Model();
    ASSERT_EQ(json.cameraCount, 3u);
    EXPECT_EQ(json.projection, loaded.projection);
    EXPECT_EQ(json.outputWidth, loaded.outputWidth);
    EXPECT_EQ(json.outputHeight, loaded.outputHeight);
    EXPECT_EQ(json.blendWidth, loaded.blendWidth);
    EXPECT_EQ(json.scale, loaded.scale);
    EXPECT_EQ(json.centreX, loaded.centreX);
    EXPECT_EQ(json.centreY, loaded.centreY);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&json.cameras[i], &cameras[i], sizeof(ZelvoCamera)), 0) << i;
    Zelvo_ReleaseRC(&record);
}

// A camera given as a clip is calibrated from the clip's first frame: a
// lossless clip (FFV1 in Matroska) of its still, then another camera's
// frame, gives the model of the stills to the byte.
TEST(RigCalibrationTool, ACameraClipGivesTheModelOfItsFirstFrame)
{
    const Rendered r = Render(kTwoPinholesSpherical, false, false, 320, 240);
    const std::filesystem::path dir = tooltest::TestDir();
    const std::filesystem::path clip = dir / "camera1.mkv";
    if (!tooltest::WriteClip(clip, "FFV1", {r.frames[1], r.frames[0]})) GTEST_SKIP() << "FFmpeg writes no FFV1 here";
    std::vector<std::string> stills{"calibrate", "--rig"};
    WriteFrames(r, dir, stills);
    std::vector<std::string> withClip = stills;
    withClip[3] = clip.string();
    stills.insert(stills.end(), {"-o", (dir / "stills.cfg").string()});
    withClip.insert(withClip.end(), {"-o", (dir / "clip.cfg").string()});
    const tooltest::RunResult fromStills = tooltest::RunTool(stills);
    ASSERT_EQ(fromStills.status, 0) << fromStills.out << fromStills.err;
    const tooltest::RunResult fromClip = tooltest::RunTool(withClip);
    ASSERT_EQ(fromClip.status, 0) << fromClip.out << fromClip.err;
    EXPECT_EQ(fromClip.err, "");
    EXPECT_EQ(tooltest::ReadBytes(dir / "clip.json"), tooltest::ReadBytes(dir / "stills.json"));
}

// A rig that must be refused: a non-zero status, one line that says what
// to try, and no rig file; --force may write one, the status stays non-zero.
void ExpectRefused(const Rendered& r, const std::string& words)
{
    const std::filesystem::path dir = tooltest::TestDir();
    std::vector<std::string> args{"calibrate", "--rig"};
    WriteFrames(r, dir, args);
    args.insert(args.end(), {"-o", (dir / "rig.cfg").string()});
    const tooltest::RunResult run = tooltest::RunTool(args);
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_TRUE(tooltest::Has(run.err, words)) << run.err;
    EXPECT_EQ(tooltest::Lines(run.err), 1) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "rig.cfg"));
    EXPECT_FALSE(std::filesystem::exists(dir / "rig.json"));
    EXPECT_TRUE(tooltest::FilesStartingWith(dir, "rig").empty());
    args.push_back("--force");
    const tooltest::RunResult forced = tooltest::RunTool(args);
    EXPECT_NE(forced.status, 0) << forced.out;
}

// A fit above --max-error is refused; --force writes it, still with status 1.
TEST(RigCalibrationTool, RefusesAFitAboveTheLimitAndWritesItForced)
{
    const Rendered r = Render(kTwoPinholesSpherical, false, false, 320, 240);
    const std::filesystem::path dir = tooltest::TestDir();
    std::vector<std::string> args{"calibrate", "--rig"};
    WriteFrames(r, dir, args);
    args.insert(args.end(), {"--max-error", "0.01", "-o", (dir / "rig.cfg").string()});
    const tooltest::RunResult run = tooltest::RunTool(args);
    tooltest::ExpectOneLineFailure(run, 1, "--max-error");
    EXPECT_TRUE(tooltest::Has(run.err, "--force writes the rig"));
    EXPECT_FALSE(std::filesystem::exists(dir / "rig.cfg"));
    args.push_back("--force");
    const tooltest::RunResult forced = tooltest::RunTool(args);
    tooltest::ExpectOneLineFailure(forced, 1, "written anyway (--force)");
    CombineParam record{};
    EXPECT_EQ(Zelvo_InitCombineParam(&record, (dir / "rig.cfg").c_str()), 0);
    Zelvo_ReleaseRC(&record);
    EXPECT_TRUE(std::filesystem::exists(dir / "rig.json"));
}

// A model the library cannot take (a ring on a plane) is written by
// nothing, --force or not.
TEST(RigCalibrationTool, RefusesAModelTheLibraryCannotTakeEvenForced)
{
    const Rendered r = Render(kSixAround, false, false, 320, 240);
    const std::filesystem::path dir = tooltest::TestDir();
    std::vector<std::string> args{"calibrate", "--rig"};
    WriteFrames(r, dir, args);
    for (std::size_t i = 0; i < r.truth.size(); ++i) {
        const auto lens = tooltest::WriteText(dir / ("lens" + std::to_string(i) + ".json"), LensJson(r.truth[i]));
        args.insert(args.end(), {"--lens", std::to_string(i) + "=" + lens.string()});
    }
    args.insert(args.end(), {"--projection", "planar", "--force", "-o", (dir / "rig.cfg").string()});
    const tooltest::RunResult run = tooltest::RunTool(args);
    tooltest::ExpectOneLineFailure(run, 1, "try --projection cylindrical");
    EXPECT_TRUE(tooltest::Has(run.err, "--force cannot write one either")) << run.err;
    EXPECT_TRUE(tooltest::FilesStartingWith(dir, "rig").empty());
}

// Mistakes on the command line: status 2, one line naming the option,
// nothing read or written.
TEST(RigCalibrationTool, RefusesMistakenOptions)
{
    const std::filesystem::path dir = tooltest::TestDir();
    const std::string a = tooltest::WriteText(dir / "a.png", "x").string();
    const std::string b = tooltest::WriteText(dir / "b.png", "x").string();
    const std::string out = (dir / "rig.cfg").string();
    const struct {
        std::vector<std::string> args;
        const char* words;
    } cases[] = {
        {{"--lens", "2=l.json"}, "cameras 0 to 1"},
        {{"--lens", "0=l.json", "--lens", "0=m.json"}, "two lens files"},
        {{"--lens", "l.json", "--lens", "m.json"}, "each names its camera"},
        {{"--projection", "conical"}, "conical"},
        {{"--lens-model", "fish"}, "fish"},
        {{"--blend", "7"}, "even"},
        {{"--write-pairs", "p.json"}, "--write-pairs"},
        {{"--auto", a, a, a}, "not both"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"calibrate", "--rig", a, b, "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const tooltest::RunResult run = tooltest::RunTool(args);
        SCOPED_TRACE(c.words);
        tooltest::ExpectOneLineFailure(run, 2, c.words);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // An output that is one of the frames is refused before anything is read.
    const tooltest::RunResult same = tooltest::RunTool({"calibrate", "--rig", a, b, "-o", a});
    EXPECT_NE(same.status, 0);
    EXPECT_EQ(tooltest::ReadBytes(a).size(), 1u);
}

// Matches in the upper part of the overlap only (the scene is plain grey
// below a band of the photograph) leave the rest of the overlap free.
TEST(RigCalibration, BadlySpreadMatchesAreAProblem)
{
    wr::Scene scene;
    scene.picture = Photo();
    scene.lonSpan = wr::Radians(200);
    scene.lonStart = -scene.lonSpan / 2;
    scene.latStart = wr::Radians(-24);
    scene.latSpan = wr::Radians(10);
    Rendered r;
    for (int i = 0; i < 2; ++i) {
        r.truth.push_back(TrueCamera(kTwoPinholesSpherical, i, 640, 480, false));
        r.frames.push_back(ToBgr(wr::RenderCamera(wr::Lens(r.truth.back()), scene)));
    }
    RigFitOptions options;
    RigFit fit = FitRig(r.frames, TrueLenses(r.truth), options);
    const std::string figures = Describe(fit);
    EXPECT_LT(fit.pairs[0].spread, 0.4) << figures;
    ASSERT_FALSE(fit.problems.empty()) << figures;
    EXPECT_TRUE(tooltest::Has(fit.problems[0], "a third of its height has none")) << figures;
}

TEST(RigCalibrationTool, RefusesFramesThatDoNotOverlap)
{
    // 50 degree views 100 degrees apart.
    constexpr RigCase apart{"Apart", 2, ZELVO_LENS_PINHOLE, ZELVO_PROJECTION_CYLINDRICAL, 100, 50, {0, 0, 0, 0, 0}, 300,
                            false};
    ExpectRefused(Render(apart, false, true), "overlap");
}

TEST(RigCalibrationTool, RefusesARepeatedPatternThatMatchesWrongly)
{
    // A scene of one small patch of the photograph repeated: every feature
    // of the overlap matches in several places.
    wr::Picture tile = Photo();
    const int size = 48;
    wr::Picture repeated;
    repeated.width = 1280;
    repeated.height = 480;
    for (auto* plane : {&repeated.y, &repeated.cb, &repeated.cr}) plane->resize(std::size_t(1280) * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 1280; ++x) {
            const std::size_t from = std::size_t(200 + y % size) * std::size_t(tile.width) + std::size_t(300 + x % size);
            const std::size_t to = std::size_t(y) * 1280 + std::size_t(x);
            repeated.y[to] = tile.y[from];
            repeated.cb[to] = tile.cb[from];
            repeated.cr[to] = tile.cr[from];
        }
    constexpr RigCase rig{"Repeated", 2, ZELVO_LENS_PINHOLE, ZELVO_PROJECTION_CYLINDRICAL, 40, 60, {0, 0, 0, 0, 0}, 200,
                          false};
    wr::Scene scene;
    scene.picture = repeated;
    scene.lonSpan = wr::Radians(200);
    scene.lonStart = -scene.lonSpan / 2;
    scene.latSpan = scene.lonSpan * 480 / 1280;
    scene.latStart = -scene.latSpan / 2;
    Rendered r;
    for (int i = 0; i < 2; ++i) {
        r.truth.push_back(TrueCamera(rig, i, 640, 480, true));
        r.frames.push_back(ToBgr(wr::RenderCamera(wr::Lens(r.truth.back()), scene)));
    }
    ExpectRefused(r, "repeated pattern");
}

}  // namespace
