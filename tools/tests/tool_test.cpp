// Tests of the zelvo tool, run as a process the way a person or a script
// runs it. Expected panoramas come from composing through the library
// directly; expected calibrations from transforms chosen by the test.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tool_test_support.h"

namespace tooltest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- a rig of pure translations ---------------------------------------------
//
// Cameras of 240 x 160. The left image sees panorama pixel (X, Y) at
// (X - 180, Y - 2), the right image at (X - 300, Y + 3). Pairs that follow
// these rules exactly let the fit reproduce them exactly, so every table
// entry is known.

constexpr int kW = 240;
// Camera height in pixels. With kW it is also spelled out in the Y4M header of WriteY4m and in the
// error texts that tests expect, so a new size has to be carried there by hand.
constexpr int kH = 160;

// Offset added to a panorama position to get the position in a side image. With {-180, -2},
// panorama pixel (200, 50) lies at (20, 48) in the left image.
struct Translation {
    int dx;
    int dy;
};
constexpr Translation kLeftShift = {-180, -2};
constexpr Translation kRightShift = {-300, 3};

// Builds a pairs file whose points obey the two translations without error. A centre-image column
// becomes a panorama column by adding kW, because the centre frame fills the middle third of the
// map; the shift then gives the side position.
std::string TranslationPairs()
{
    // Five points per side, spread over an area and not along one line, since collinear points
    // give no transform. The left points stay far enough left, and the right ones far enough
    // right, that their partners fall inside the 240 x 160 side images: centre (150, 30) becomes
    // left (210, 28).
    const int leftCentres[5][2] = {{10, 20}, {150, 30}, {20, 140}, {140, 130}, {80, 80}};
    const int rightCentres[5][2] = {{100, 20}, {230, 25}, {110, 150}, {220, 140}, {170, 70}};
    json left = json::array();
    json right = json::array();
    for (const auto& c : leftCentres) {
        // Centre (10, 20) is panorama (250, 20), so its left partner is (10 + 240 - 180, 20 - 2) =
        // (70, 18).
        left.push_back({{"left", {c[0] + kW + kLeftShift.dx, c[1] + kLeftShift.dy}}, {"centre", {c[0], c[1]}}});
    }
    for (const auto& c : rightCentres) {
        // Centre (100, 20) is panorama (340, 20), so its right partner is (100 + 240 - 300, 20 +
        // 3) = (40, 23).
        right.push_back({{"centre", {c[0], c[1]}}, {"right", {c[0] + kW + kRightShift.dx, c[1] + kRightShift.dy}}});
    }
    return json{{"width", kW}, {"height", kH}, {"left", left}, {"right", right}}.dump(2);
}

// Calibrates the translation rig and returns the config's path.
fs::path TranslationRig(const fs::path& dir)
{
    const fs::path pairs = WriteText(dir / "pairs.json", TranslationPairs());
    const fs::path config = dir / "rig.cfg";
    const RunResult run = RunTool({"calibrate", pairs.string(), "-o", config.string()});
    // EXPECT and not ASSERT, because an ASSERT macro can stand only in a function returning void.
    // A failed calibration is therefore recorded here while the caller carries on with the path.
    EXPECT_EQ(run.status, 0) << run.err;
    return config;
}

// ---- calibrate ----------------------------------------------------------------

TEST(Calibrate, PairsFileGivesTheTableOfTheKnownTranslations)
{
    const fs::path dir = TestDir();
    const fs::path configPath = TranslationRig(dir);
    const Config config = DecodeConfig(ReadBytes(configPath));
    const std::uint16_t* f = config.header.field;
    // The map spans three camera widths. The size is asserted before the loop below, which indexes
    // the table by these dimensions.
    ASSERT_EQ(f[kMapWidth], 3 * kW);
    ASSERT_EQ(f[kMapHeight], kH);
    // Blend zones 24 columns either side of the mean centre column, rounded
    // down to a multiple of 4: left columns 250, 390, 260, 380, 320 -> 320;
    // right 340, 470, 350, 460, 410 -> 406 -> 404. Full-mode columns: the
    // left image's first valid column 181 and the right image's last 538.
    EXPECT_EQ(f[kLeftBlendStart], 296);
    // The end of the zone is 320 + 24 = 344; on the right, 404 - 24 = 380 and 404 + 24 = 428.
    EXPECT_EQ(f[kLeftBlendEnd], 344);
    EXPECT_EQ(f[kRightBlendStart], 380);
    EXPECT_EQ(f[kRightBlendEnd], 428);
    // Both full-mode bounds are rounded inward to multiples of 4, 181 up to 184 and 538 down to
    // 536, so the window [184, 536) takes in no column that a side image lacks.
    EXPECT_EQ(f[kFullStartX], 184);
    EXPECT_EQ(f[kFullEndX], 536);

    // Counts the wrong entries but reports just the first five by position, so a broken fit does
    // not flood the log with up to 115200 failures.
    int mismatches = 0;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < 3 * kW; ++x) {
            // The map holds one entry per panorama pixel, so the left half (x < 360) is checked
            // against the left camera and the rest against the right one.
            const Translation& t = x < 3 * kW / 2 ? kLeftShift : kRightShift;
            const int u = x + t.dx;
            const int v = y + t.dy;
            // Positions on the edge of validity are left to rounding.
            if (u == 0 || u == kW - 1 || v == 0 || v == kH - 1) continue;
            // The borders are excluded on both sides: valid positions run strictly between 0 and
            // 239 across and 0 and 159 down.
            const bool inside = u > 0 && u < kW - 1 && v > 0 && v < kH - 1;
            const MapEntry& e = config.at(x, y);
            bool ok = (e.valid != 0) == inside;
            if (ok && inside) {
                // A position is stored as a whole pixel and a weight in 256ths belonging to that
                // pixel, so the fraction is what the weight lacks to 256. With srcX 10 and weightX
                // 64 the position is 10 + 192 / 256 = 10.75; a weight of 256 means exactly on the
                // pixel.
                const double eu = e.srcX + (256.0 - e.weightX) / 256.0;
                const double ev = e.srcY + (256.0 - e.weightY) / 256.0;
                // One weight step, 1/256 of a pixel, is the finest the table can express, so that
                // is the tolerance, with a little added for floating-point error.
                ok = std::abs(eu - u) <= 1.0 / 256 + 1e-6 && std::abs(ev - v) <= 1.0 / 256 + 1e-6;
            }
            if (!ok && mismatches++ < 5) ADD_FAILURE() << "entry (" << x << ", " << y << ")";
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Calibrate, ReportsTheReprojectionErrorPerSide)
{
    const fs::path dir = TestDir();
    const fs::path pairs = WriteText(dir / "pairs.json", TranslationPairs());
    const RunResult run = RunTool({"calibrate", pairs.string(), "-o", (dir / "rig.cfg").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The pairs obey a translation exactly, so the residual has to print as less than 0.1 px. Its
    // last digit is left open for rounding in the fit.
    EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(left +5 pairs: 0\.0\d px rms)"))) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(right +5 pairs: 0\.0\d px rms)"))) << run.out;
}

// One refused pairs file. The member json is the raw text and not a parsed value, which lets a
// case hold text that is no JSON at all; words is a piece of the error line that must appear.
struct BadPairs {
    const char* name;
    std::string json;
    const char* words;
};

// Each case but the last spoils one thing in an otherwise good file, so the message can be tied to
// that one cause.
TEST(Calibrate, RefusesBadPairsFilesWithoutWritingAConfig)
{
    const std::string good = TranslationPairs();
    json twoPairs = json::parse(good);
    // Erasing index 2 three times removes the last three of the five pairs, as the later ones move
    // down after each erase. Two are left, below the minimum of three.
    for (int i = 0; i < 3; ++i) twoPairs["left"].erase(2);
    json collinear = json::parse(good);
    for (int i = 0; i < 5; ++i) {
        // The centre points (10, 10), (30, 20) .. (90, 50) lie on one line. Their left partners
        // are shifted by a constant (80, -2), so the pairs agree with each other and being
        // collinear is their sole defect.
        collinear["left"][i]["centre"] = {10 + 20 * i, 10 + 10 * i};
        collinear["left"][i]["left"] = {90 + 20 * i, 8 + 10 * i};
    }
    json outside = json::parse(good);
    // Column 240 is one past the last column, 239, which tests the bound at its tightest.
    outside["right"][1]["right"] = {kW, 10};
    json noWidth = json::parse(good);
    noWidth.erase("width");
    const BadPairs cases[] = {
        {"two pairs", twoPairs.dump(), "3 to 10"},
        {"collinear", collinear.dump(), "left pairs give no transform: in the centre image all points lie on one line"},
        {"outside", outside.dump(), "lies outside the 240 x 160 image"},
        {"no width", noWidth.dump(), "\"width\""},
        {"not json", "{\"width\": 240,", "not valid JSON"},
    };
    const fs::path dir = TestDir();
    for (const BadPairs& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pairs = WriteText(dir / "pairs.json", c.json);
        // The config path is shared by the cases. None of them may create the file, so its absence
        // stays a meaningful check from one case to the next.
        const fs::path config = dir / "rig.cfg";
        ExpectOneLineFailure(RunTool({"calibrate", pairs.string(), "-o", config.string()}), 1, c.words);
        EXPECT_FALSE(fs::exists(config));
        // Looks for names beginning with a dot and the target's name, so an unfinished file left
        // beside the target would be noticed too.
        EXPECT_TRUE(FilesStartingWith(dir, ".rig.cfg").empty());
    }
    ExpectOneLineFailure(RunTool({"calibrate", (dir / "missing.json").string(), "-o", (dir / "x.cfg").string()}), 1,
                         "No such file");
}

// Views of a synthetic scene under known perspective transforms: the pairs
// that --auto finds, and the table the library makes from them, must agree
// with those transforms.
TEST(Calibrate, AutoRecoversKnownPerspectiveTransforms)
{
    constexpr int w = 320;
    constexpr int h = 240;
    // Rows of scene kept above and below the panorama. The tilted side views reach past it, from
    // -0.05 * 240 = -12 to 1.06 * 240 = 254.4, so 24 spare rows give them picture content there
    // too.
    constexpr int margin = 24;
    const cv::Mat scene = MakeScene(3 * w, h + 2 * margin, 7);
    const cv::Matx33d toScene(1, 0, 0, 0, 1, margin, 0, 0, 1);  // panorama -> scene
    // Corners of the left view in the panorama, clockwise from the top left, in units of w and h.
    // The right edge lies near 1.33 w, or column 426, so the view shares about a hundred columns
    // with the centre image, which starts at column 320.
    const double leftX[4] = {0.25, 1.34, 1.32, 0.23};
    const double leftY[4] = {-0.04, 0.02, 1.01, 1.06};
    const double rightX[4] = {1.66, 2.76, 2.78, 1.68};
    const double rightY[4] = {0.03, -0.05, 1.04, 0.98};
    const cv::Matx33d left = QuadTransform(leftX, leftY, w, h);
    const cv::Matx33d right = QuadTransform(rightX, rightY, w, h);
    const fs::path dir = TestDir();
    // The product is read from right to left: a scene position is first taken back to the
    // panorama, then into the side image. PNG is lossless, so the tool sees the rendered pixels
    // unchanged.
    cv::imwrite((dir / "left.png").string(), RenderView(scene, left * toScene.inv(), w, h));
    cv::imwrite((dir / "right.png").string(), RenderView(scene, right * toScene.inv(), w, h));
    // The centre image is cut straight from the scene, without resampling, at panorama columns 320
    // to 639. This makes its own transform a plain offset of w columns.
    cv::imwrite((dir / "centre.png").string(), scene(cv::Rect(w, margin, w, h)));

    const fs::path config = dir / "rig.cfg";
    const RunResult run = RunTool({"calibrate", "--auto", (dir / "left.png").string(), (dir / "centre.png").string(),
                                   (dir / "right.png").string(), "-o", config.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The pairs found are written beside the config, under its name with .pairs.json in place of
    // .cfg.
    ASSERT_TRUE(fs::exists(dir / "rig.pairs.json"));

    // Each pair, read back, joins the same scene point: whole pixels, so
    // within rounding of the true transform.
    const std::vector<std::uint8_t> pairBytes = ReadBytes(dir / "rig.pairs.json");
    const json pairs = json::parse(pairBytes.begin(), pairBytes.end());
    EXPECT_EQ(pairs["width"], w);
    EXPECT_EQ(pairs["height"], h);
    for (const char* side : {"left", "right"}) {
        SCOPED_TRACE(side);
        // The std::string makes this a comparison of text; comparing the two char pointers would
        // compare addresses.
        const cv::Matx33d& truth = std::string(side) == "left" ? left : right;
        // Four pairs are the fewest that determine a perspective transform, and ten are the most a
        // pairs file may hold.
        ASSERT_GE(pairs[side].size(), 4u);
        ASSERT_LE(pairs[side].size(), 10u);
        for (const json& pair : pairs[side]) {
            // The transform starts from panorama positions, so w is added to the centre column
            // before it is applied.
            const cv::Point2d expected = Apply(truth, pair["centre"][0].get<double>() + w, pair["centre"][1].get<double>());
            const double error = std::hypot(expected.x - pair[side][0].get<double>(), expected.y - pair[side][1].get<double>());
            // Rounding to whole pixels can move a point by about 0.71 in the centre image and by
            // as much again in the side image, some 1.4 pixels together.
            EXPECT_LT(error, 1.5) << pair.dump();
        }
    }

    // The table's sampling positions in the cropped window's side regions.
    const Config table = DecodeConfig(ReadBytes(config));
    const std::uint16_t* f = table.header.field;
    struct Side {
        const cv::Matx33d* truth;
        int x0;
        int x1;
    };
    // Side images contribute up to the far edge of their blend zones, so the left range ends at
    // the end of the left zone and the right range begins at the start of the right one. The
    // columns between the zones are not measured.
    for (const Side& s : {Side{&left, f[kCropStartX], f[kLeftBlendEnd]}, Side{&right, f[kRightBlendStart], f[kCropEndX]}}) {
        double sum = 0.0;
        double worst = 0.0;
        int count = 0;
        for (int y = f[kCropStartY]; y < f[kCropEndY]; ++y) {
            for (int x = s.x0; x < s.x1; ++x) {
                const MapEntry& e = table.at(x, y);
                // An uncovered entry has no position to compare. It is left out of the mean, and
                // the count checked below limits how many may be skipped.
                if (e.valid == 0) continue;
                const cv::Point2d p = Apply(*s.truth, x, y);
                const double d = std::hypot(e.srcX + (256.0 - e.weightX) / 256.0 - p.x, e.srcY + (256.0 - e.weightY) / 256.0 - p.y);
                sum += d;
                worst = std::max(worst, d);
                ++count;
            }
        }
        // More than nine tenths of the region must be covered, or the error figures would rest on
        // a small sample. An empty region fails here too, as 0 > 0 is false, which also keeps the
        // mean from dividing by zero.
        ASSERT_GT(count, (s.x1 - s.x0) * (f[kCropEndY] - f[kCropStartY]) * 9 / 10);
        EXPECT_LT(sum / count, 0.5);
        EXPECT_LT(worst, 2.0);
    }
}

TEST(Calibrate, AutoRefusesImagesThatDoNotOverlap)
{
    // Scenes from three different seeds share no content, so there is no true match to find.
    const fs::path dir = TestDir();
    cv::imwrite((dir / "left.png").string(), MakeScene(240, 160, 1));
    cv::imwrite((dir / "centre.png").string(), MakeScene(240, 160, 2));
    cv::imwrite((dir / "right.png").string(), MakeScene(240, 160, 3));
    const fs::path config = dir / "rig.cfg";
    const RunResult run = RunTool({"calibrate", "--auto", (dir / "left.png").string(), (dir / "centre.png").string(),
                                   (dir / "right.png").string(), "-o", config.string()});
    ExpectOneLineFailure(run, 1, "left");
    // The advice offers two ways on: giving the pairs by hand, or trying another feature detector.
    EXPECT_NE(run.err.find("pairs file"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--detector orb may find other features"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(config));
    // With ORB already, the advice is not to use it.
    const RunResult orb = RunTool({"calibrate", "--auto", (dir / "left.png").string(), (dir / "centre.png").string(),
                                   (dir / "right.png").string(), "-o", config.string(), "--detector", "orb"});
    ExpectOneLineFailure(orb, 1, "left");
    EXPECT_EQ(orb.err.find("--detector orb"), std::string::npos) << orb.err;
    EXPECT_FALSE(fs::exists(config));
}

// ---- stitch: stills ---------------------------------------------------------------

class StitchTest : public ::testing::Test {
protected:
    // Gives each test its own freshly calibrated config and three stills. The stills are kept in
    // memory as well as on disk, so that tests can compose the expected panorama from the very
    // pixels the tool reads.
    void SetUp() override
    {
        dir_ = TestDir();
        config_ = TranslationRig(dir_);
        for (int i = 0; i < 3; ++i) {
            images_[i] = MakeScene(kW, kH, 100 + std::uint64_t(i));
            paths_[i] = dir_ / (std::string(kNames[i]) + ".png");
            cv::imwrite(paths_[i].string(), images_[i]);
        }
    }

    // In the order of the tool's arguments. The same index selects the name, image and path of one
    // camera.
    static constexpr const char* kNames[3] = {"left", "centre", "right"};
    fs::path dir_;
    fs::path config_;
    cv::Mat images_[3];
    fs::path paths_[3];
};

TEST_F(StitchTest, StillsMatchComposingThroughTheLibrary)
{
    // The library numbers the modes, 0 for full and 1 for crop, while the tool takes them by name.
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        const fs::path out = dir_ / "panorama.png";
        const RunResult run = RunTool({"stitch", config_.string(), paths_[0].string(), paths_[1].string(),
                                       paths_[2].string(), "-o", out.string(), "--mode", mode == 0 ? "full" : "crop"});
        ASSERT_EQ(run.status, 0) << run.err;
        const Composed expected =
            ComposeDirect(config_, mode, ToI420(images_[0]), ToI420(images_[1]), ToI420(images_[2]), kW, kH);
        // The expected panorama goes through the same I420 and back conversions as the tool's.
        // Colour conversion loses detail, so comparing without them would show differences that
        // have nothing to do with composing.
        const cv::Mat expectedImage = FromI420(expected.bytes, expected.width, expected.height);
        const cv::Mat actual = cv::imread(out.string(), cv::IMREAD_COLOR);
        // The sizes must agree before cv::norm, which throws on matrices of different size.
        // NORM_INF is the largest single difference, so 0 means equal in each pixel and channel.
        ASSERT_EQ(actual.size(), expectedImage.size());
        EXPECT_EQ(cv::norm(actual, expectedImage, cv::NORM_INF), 0.0);
    }
}

struct StitchFailure {
    const char* name;
    std::vector<std::string> args;   // after "stitch"; {L} {C} {R} {CFG} {OUT} {SMALL} replaced
    // Status 1 stands for files that cannot be used; 2 for arguments that are wrong in themselves,
    // such as an unknown mode or a mix of stills and video.
    int status;
    const char* words;
};

TEST_F(StitchTest, FailuresSayWhyAndLeaveNoOutput)
{
    cv::imwrite((dir_ / "small.png").string(), MakeScene(100, 80, 9));
    // The name promises a PNG but the content is text, so the refusal has to come from reading the
    // file.
    WriteText(dir_ / "text.png", "not an image");
    // The mixed-kinds case names c.y4m, which this test does not create. The complaint about the
    // mix must therefore come ahead of one about a missing file.
    const StitchFailure cases[] = {
        {"missing config", {"{DIR}/none.cfg", "{L}", "{C}", "{R}", "-o", "{OUT}"}, 1, "file not found"},
        {"missing input", {"{CFG}", "{L}", "{DIR}/none.png", "{R}", "-o", "{OUT}"}, 1, "centre image"},
        {"not an image", {"{CFG}", "{L}", "{C}", "{DIR}/text.png", "-o", "{OUT}"}, 1, "not a PNG or JPEG image"},
        {"size differs from the inputs", {"{CFG}", "{L}", "{DIR}/small.png", "{R}", "-o", "{OUT}"}, 1, "differ in size"},
        {"size differs from the config",
         {"{CFG}", "{DIR}/small.png", "{DIR}/small.png", "{DIR}/small.png", "-o", "{OUT}"}, 1,
         "100 x 80 but the config"},
        {"damaged config", {"{DIR}/short.cfg", "{L}", "{C}", "{R}", "-o", "{OUT}"}, 1, "damaged config"},
        {"mixed kinds", {"{CFG}", "{L}", "{DIR}/c.y4m", "{R}", "-o", "{OUT}"}, 2, "mix"},
        {"bad mode", {"{CFG}", "{L}", "{C}", "{R}", "-o", "{OUT}", "--mode", "wide"}, 2, "mode 'wide'"},
    };
    std::vector<std::uint8_t> shortConfig = ReadBytes(config_);
    // A table entry takes 10 bytes, so cutting 7 leaves the last one incomplete while the header
    // stays whole.
    shortConfig.resize(shortConfig.size() - 7);
    WriteBytes(dir_ / "short.cfg", shortConfig);
    const fs::path out = dir_ / "out.png";
    for (const StitchFailure& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"stitch"};
        // Taken by value, because the placeholders are replaced in this copy and the case table is
        // const.
        for (std::string arg : c.args) {
            // Replaces the first occurrence of a key and leaves an argument without it untouched,
            // so the keys can be tried in turn on each argument. One replacement is enough, as no
            // argument here repeats a key.
            auto replace = [&](const std::string& key, const std::string& value) {
                const std::size_t at = arg.find(key);
                if (at != std::string::npos) arg.replace(at, key.size(), value);
            };
            replace("{DIR}", dir_.string());
            replace("{CFG}", config_.string());
            replace("{L}", paths_[0].string());
            replace("{C}", paths_[1].string());
            replace("{R}", paths_[2].string());
            replace("{OUT}", out.string());
            args.push_back(arg);
        }
        ExpectOneLineFailure(RunTool(args), c.status, c.words);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_TRUE(FilesStartingWith(dir_, ".out.png").empty());
    }
}

// ---- stitch: video ------------------------------------------------------------------

constexpr int kFrames = 3;

// Makes a test frame from its camera and index alone, so a test can ask for the same frame again
// when it computes the expected result. The seeds do not collide while index stays below 10:
// camera 2, frame 1 gives 1021.
std::vector<std::uint8_t> Frame(int camera, int index)
{
    return ToI420(MakeScene(kW, kH, 1000 + std::uint64_t(10 * camera + index)));
}

// Writes a stream of kFrames frames: one header line, then for each frame a marker line and 240 *
// 160 * 3 / 2 = 57600 bytes of I420.
void WriteY4m(const fs::path& path, int camera)
{
    // The rate 30000:1001 is not a whole number of frames a second, so a tool that rounded it
    // would be caught by the header check and by the smoothing interval of the enhanced mode.
    const std::string header = "YUV4MPEG2 W240 H160 F30000:1001 Ip A1:1 C420jpeg\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    for (int i = 0; i < kFrames; ++i) {
        const std::string marker = "FRAME\n";
        bytes.insert(bytes.end(), marker.begin(), marker.end());
        const std::vector<std::uint8_t> frame = Frame(camera, i);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    WriteBytes(path, bytes);
}

// Writes the same frames as WriteY4m with no header or markers. Nothing in such a file tells its
// dimensions, so the tool must be given --size.
void WriteRaw(const fs::path& path, int camera)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < kFrames; ++i) {
        const std::vector<std::uint8_t> frame = Frame(camera, i);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    WriteBytes(path, bytes);
}

// The frames of a Y4M stream, read independently of the tool's reader.
std::vector<std::vector<std::uint8_t>> ParseY4m(const std::vector<std::uint8_t>& bytes, std::string& header, int w, int h)
{
    std::vector<std::vector<std::uint8_t>> frames;
    // The header is the text before the first newline. Without a newline the position below lies
    // past the end, the loop does not run and no frames are returned.
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t('\n'));
    header.assign(bytes.begin(), end);
    std::size_t at = static_cast<std::size_t>(end - bytes.begin()) + 1;
    // I420 takes a full luma plane and two quarter planes, hence w * h * 3 / 2; w and h are
    // expected to be even.
    const std::size_t size = std::size_t(w) * h * 3 / 2;
    while (at < bytes.size()) {
        EXPECT_EQ(std::string(bytes.begin() + at, bytes.begin() + at + 6), "FRAME\n");
        at += 6;
        // A partial last frame is recorded as a failure and dropped, so the copy below does not
        // run past the end of the buffer.
        if (at + size > bytes.size()) {
            ADD_FAILURE() << "cut frame";
            break;
        }
        frames.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
        at += size;
    }
    return frames;
}

TEST_F(StitchTest, Y4mStreamsMatchComposingThroughTheLibrary)
{
    const fs::path inputs[3] = {dir_ / "l.y4m", dir_ / "c.y4m", dir_ / "r.y4m"};
    for (int i = 0; i < 3; ++i) WriteY4m(inputs[i], i);
    const fs::path out = dir_ / "out.y4m";
    const RunResult run = RunTool({"stitch", config_.string(), inputs[0].string(), inputs[1].string(),
                                   inputs[2].string(), "-o", out.string(), "--mode", "crop"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // no progress bar when standard error is not a terminal

    // Composed ahead of the loop for its dimensions: the frame size is needed to split the output
    // stream.
    const Composed first = ComposeDirect(config_, 1, Frame(0, 0), Frame(1, 0), Frame(2, 0), kW, kH);
    std::string header;
    const std::vector<std::vector<std::uint8_t>> frames = ParseY4m(ReadBytes(out), header, first.width, first.height);
    // The space on either side makes this match the whole token, so a width that merely starts
    // with the same digits does not pass.
    EXPECT_NE(header.find(" W" + std::to_string(first.width) + " "), std::string::npos) << header;
    EXPECT_NE(header.find(" H" + std::to_string(first.height) + " "), std::string::npos) << header;
    // The frame rate has to be carried over from the inputs unchanged.
    EXPECT_NE(header.find(" F30000:1001"), std::string::npos) << header;
    ASSERT_EQ(frames.size(), std::size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        const Composed expected = ComposeDirect(config_, 1, Frame(0, i), Frame(1, i), Frame(2, i), kW, kH);
        // Compared inside EXPECT_TRUE so that a mismatch prints the frame number; EXPECT_EQ would
        // try to print the contents of both vectors.
        EXPECT_TRUE(frames[std::size_t(i)] == expected.bytes) << "frame " << i;
    }

    // The same with the centre stream on standard input and the panorama on
    // standard output, as in a pipeline.
    const RunResult piped = RunTool({"stitch", config_.string(), inputs[0].string(), "-", inputs[2].string(), "-o",
                                     "-", "--mode", "crop"},
                                    inputs[1]);
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::vector<std::uint8_t> fileBytes = ReadBytes(out);
    // Standard output must hold the stream and nothing else, as a single stray message there would
    // break the equality.
    EXPECT_TRUE(std::vector<std::uint8_t>(piped.out.begin(), piped.out.end()) == fileBytes);

    // A stream is known by its signature, whatever its name.
    fs::copy_file(inputs[1], dir_ / "centre.stream");
    const fs::path renamed = dir_ / "renamed.y4m";
    ASSERT_EQ(RunTool({"stitch", config_.string(), inputs[0].string(), (dir_ / "centre.stream").string(),
                       inputs[2].string(), "-o", renamed.string(), "--mode", "crop"})
                  .status,
              0);
    // The renamed stream has the same content as inputs[1], so the panorama must be the same to
    // the last byte.
    EXPECT_TRUE(ReadBytes(renamed) == fileBytes);
}

// Composing each frame in bands over host threads gives the same stream.
TEST_F(StitchTest, ThreadsGiveTheSameFrames)
{
    const fs::path inputs[3] = {dir_ / "l.y4m", dir_ / "c.y4m", dir_ / "r.y4m"};
    for (int i = 0; i < 3; ++i) WriteY4m(inputs[i], i);
    for (const char* mode : {"full", "crop"}) {
        SCOPED_TRACE(mode);
        const fs::path single = dir_ / "single.y4m";
        const fs::path banded = dir_ / "banded.y4m";
        ASSERT_EQ(RunTool({"stitch", config_.string(), inputs[0].string(), inputs[1].string(), inputs[2].string(),
                           "-o", single.string(), "--mode", mode})
                      .status,
                  0);
        // In full mode the 160 rows make 80 row pairs. Two threads share them evenly, while 3 and
        // 7 do not, which brings in bands of unequal height.
        for (const char* threads : {"2", "3", "7"}) {
            const RunResult run = RunTool({"stitch", config_.string(), inputs[0].string(), inputs[1].string(),
                                           inputs[2].string(), "-o", banded.string(), "--mode", mode,
                                           "--threads", threads});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(ReadBytes(banded) == ReadBytes(single)) << threads << " threads";
        }
    }
}

TEST_F(StitchTest, StreamsOfDifferentLengthsStopAtTheShortest)
{
    const fs::path inputs[3] = {dir_ / "l.y4m", dir_ / "c.y4m", dir_ / "r.y4m"};
    for (int i = 0; i < 3; ++i) WriteY4m(inputs[i], i);
    // The left stream without its last frame.
    std::vector<std::uint8_t> shorter = ReadBytes(inputs[0]);
    // Drops the 6-byte marker along with the 57600 bytes of the frame. Cutting the frame alone
    // would leave a marker without data, a damaged stream and not a shorter one.
    shorter.resize(shorter.size() - (6 + std::size_t(kW) * kH * 3 / 2));
    WriteBytes(inputs[0], shorter);
    const fs::path out = dir_ / "out.y4m";
    const RunResult run = RunTool({"stitch", config_.string(), inputs[0].string(), inputs[1].string(),
                                   inputs[2].string(), "-o", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Unequal lengths are not an error: the status is 0 and the tool says on standard error which
    // input ended first.
    EXPECT_NE(run.err.find("the left input ended after 2 frames"), std::string::npos) << run.err;
    // Mode 0, because the command gives no --mode and full is the default.
    const Composed first = ComposeDirect(config_, 0, Frame(0, 0), Frame(1, 0), Frame(2, 0), kW, kH);
    std::string header;
    EXPECT_EQ(ParseY4m(ReadBytes(out), header, first.width, first.height).size(), 2u);
}

TEST_F(StitchTest, RawFramesMatchComposingThroughTheLibrary)
{
    const fs::path inputs[3] = {dir_ / "l.yuv", dir_ / "c.yuv", dir_ / "r.yuv"};
    for (int i = 0; i < 3; ++i) WriteRaw(inputs[i], i);
    const fs::path out = dir_ / "out.yuv";
    const RunResult run = RunTool({"stitch", config_.string(), inputs[0].string(), inputs[1].string(),
                                   inputs[2].string(), "-o", out.string(), "--size", "240x160", "--frames", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::uint8_t> expected;
    // Two of the three frames, as --frames asks. Raw output has no header or markers, so the
    // expected file is simply the composed frames end to end.
    for (int i = 0; i < 2; ++i) {
        const Composed frame = ComposeDirect(config_, 0, Frame(0, i), Frame(1, i), Frame(2, i), kW, kH);
        expected.insert(expected.end(), frame.bytes.begin(), frame.bytes.end());
    }
    EXPECT_TRUE(ReadBytes(out) == expected);
}

TEST_F(StitchTest, DamagedStreamsFailWithoutLeavingOutput)
{
    const fs::path inputs[3] = {dir_ / "l.y4m", dir_ / "c.y4m", dir_ / "r.y4m"};
    for (int i = 0; i < 3; ++i) WriteY4m(inputs[i], i);
    std::vector<std::uint8_t> cut = ReadBytes(inputs[2]);
    // Leaves two whole frames and most of the third. The run still has to fail and leave no
    // output, although two panoramas could have been composed.
    cut.resize(cut.size() - 100);
    WriteBytes(dir_ / "cut.y4m", cut);
    // A header alone is enough here and in the next file: the chroma format and the odd width must
    // be refused from it before frames are read.
    WriteText(dir_ / "444.y4m", "YUV4MPEG2 W240 H160 F25:1 C444\n");
    WriteText(dir_ / "odd.y4m", "YUV4MPEG2 W241 H160 F25:1\n");
    const fs::path out = dir_ / "out.y4m";
    // The last two cases use sound streams, so the refusal comes from --size. The value 240x
    // cannot be parsed, a usage error with status 2; 120x80 parses but is not the config's 240 x
    // 160, which gives status 1.
    const struct {
        const char* name;
        fs::path right;
        std::vector<std::string> extra;
        int status;
        const char* words;
    } cases[] = {
        {"cut frame", dir_ / "cut.y4m", {}, 1, "frame 3 of the right input is cut short"},
        {"4:4:4", dir_ / "444.y4m", {}, 1, "only 8-bit 4:2:0"},
        {"odd width", dir_ / "odd.y4m", {}, 1, "even width"},
        {"raw size malformed", inputs[2], {"--size", "240x"}, 2, "WIDTHxHEIGHT"},
        {"raw size wrong", inputs[2], {"--size", "120x80"}, 1, "120 x 80 but the config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"stitch", config_.string(), inputs[0].string(), inputs[1].string(),
                                         c.right.string(), "-o", out.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ExpectOneLineFailure(RunTool(args), c.status, c.words);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_TRUE(FilesStartingWith(dir_, ".out.y4m").empty());
    }
}

// ---- info ---------------------------------------------------------------------------

json InfoJson(const fs::path& config, int& status)
{
    // With --json the report is expected on standard output even when a condition is broken, so
    // the status is handed back separately. Output that is not JSON makes parse throw, which fails
    // the test.
    const RunResult run = RunTool({"info", "--json", config.string()});
    status = run.status;
    return json::parse(run.out);
}

// Collects the ids of conditions that do not hold. A set lets tests compare the complete result
// without depending on the order of the report.
std::set<std::string> BrokenIds(const json& info)
{
    std::set<std::string> ids;
    for (const json& c : info["conditions"]) {
        if (!c["holds"].get<bool>()) ids.insert(c["id"].get<std::string>());
    }
    return ids;
}

TEST(Info, ACalibratedConfigHoldsEveryCondition)
{
    const fs::path dir = TestDir();
    const fs::path config = TranslationRig(dir);
    const RunResult text = RunTool({"info", config.string()});
    EXPECT_EQ(text.status, 0) << text.err;
    // The number of conditions is left open, so adding one to the tool does not break this test.
    EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(all \d+ conditions hold)"))) << text.out;
    EXPECT_EQ(text.out.find("BROKEN"), std::string::npos);

    int status = -1;
    const json info = InfoJson(config, status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(info["ok"].get<bool>());
    EXPECT_EQ(info["library"]["code"], 0);
    EXPECT_EQ(info["camera"]["width"], kW);
    EXPECT_EQ(info["header"]["leftBlendStart"], 296);
    EXPECT_EQ(info["modes"]["full"]["width"], 536 - 184);
    EXPECT_EQ(info["modes"]["full"]["height"], kH);
    // A 24-byte header and 10 bytes for each of the 720 x 160 entries: 1152024 bytes.
    EXPECT_EQ(info["fileSize"], 24 + 10 * 3 * kW * kH);
    // Between the full-mode start (184) and the blend zone the left image
    // covers rows 3 .. 159 (v = Y - 2 inside (0, 159)): 157 of 160 rows, one
    // more when the fit puts row 2 a hair above v = 0.
    const double share = info["modes"]["full"]["regions"]["left"]["share"].get<double>();
    // The bounds are 0.98125 and 0.9875; the 1e-9 only absorbs rounding in the division.
    EXPECT_GE(share, 157.0 / 160.0 - 1e-9);
    EXPECT_LE(share, 158.0 / 160.0 + 1e-9);
}

// One way to spoil a sound config, with the ids that must then be reported. The lambdas capture
// nothing, which is what lets them be stored as plain function pointers.
struct Damage {
    const char* name;
    void (*apply)(Config&);
    std::set<std::string> broken;
    bool libraryRefuses;   // the library's own checks cover the table only
};

TEST(Info, NamesEachBrokenCondition)
{
    // The tiny map is 48 x 8, so a camera frame is 16 x 8. Column 15 is the last of a side frame
    // and leaves no neighbour to interpolate with; column 12 lies left of the centre frame, which
    // covers 16 to 31; row 10 is past the end at 8.
    const Damage cases[] = {
        {"entry outside the side frame", [](Config& c) { c.at(3, 2).srcX = 15; }, {"entries-inside"}, true},
        {"weight above 256", [](Config& c) { c.at(40, 5).weightY = 300; }, {"weights"}, true},
        {"blend zone outside the centre frame", [](Config& c) { c.header.field[kLeftBlendStart] = 12; },
         {"blend-in-centre"}, false},
        {"odd first crop row", [](Config& c) { c.header.field[kCropStartY] = 1; }, {"crop-start-y-even"}, false},
        {"crop rows past the end", [](Config& c) { c.header.field[kCropEndY] = 10; }, {"crop-end-y"}, false},
        {"full-mode start not a multiple of 4", [](Config& c) { c.header.field[kFullStartX] = 6; },
         {"full-multiple-of-4"}, false},
        {"crop starting inside a blend zone", [](Config& c) { c.header.field[kCropStartX] = 24; }, {"crop-order"}, false},
    };
    const fs::path dir = TestDir();
    const fs::path path = dir / "tiny.cfg";
    {
        // The undamaged config must hold all conditions first, otherwise an id reported below
        // could not be put down to the damage.
        WriteBytes(path, EncodeConfig(TinyConfig()));
        int status = -1;
        EXPECT_TRUE(BrokenIds(InfoJson(path, status)).empty());
        EXPECT_EQ(status, 0);
    }
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        // A new copy for each case keeps one damage from carrying over into the next.
        Config config = TinyConfig();
        d.apply(config);
        WriteBytes(path, EncodeConfig(config));
        int status = -1;
        const json info = InfoJson(path, status);
        EXPECT_EQ(status, 1);
        std::set<std::string> broken = BrokenIds(info);
        // For damage in the header the library's own verdict is left open, so its id is removed
        // before comparing. For damage in the table it is required, and is added to the expected
        // set below.
        if (!d.libraryRefuses) broken.erase("library");
        std::set<std::string> expected = d.broken;
        if (d.libraryRefuses) expected.insert("library");
        // Equality of the sets also shows that no unrelated condition is reported along with the
        // damaged one.
        EXPECT_EQ(broken, expected);
        if (d.libraryRefuses) {
            EXPECT_EQ(info["library"]["code"], 7);
        }
        const RunResult text = RunTool({"info", path.string()});
        EXPECT_NE(text.out.find("BROKEN"), std::string::npos);
        // The report goes to standard output while one line on standard error names the condition.
        // The cases list a single id, so begin() is that id.
        ExpectOneLineFailure(text, 1, *d.broken.begin());
    }
}

TEST(Info, TellsShortFilesApart)
{
    const fs::path dir = TestDir();
    std::vector<std::uint8_t> bytes = EncodeConfig(TinyConfig());
    // Half of a 10-byte entry is missing. The header can still be read, so info gives its full
    // report with the file size marked as broken.
    bytes.resize(bytes.size() - 5);
    WriteBytes(dir / "short.cfg", bytes);
    int status = -1;
    const json info = InfoJson(dir / "short.cfg", status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(BrokenIds(info), (std::set<std::string>{"file-size", "library"}));
    EXPECT_EQ(info["library"]["code"], 7);

    // With 10 bytes there is no whole header to report on, so the tool stops with one error line
    // in place of a report.
    bytes.resize(10);
    WriteBytes(dir / "header.cfg", bytes);
    ExpectOneLineFailure(RunTool({"info", (dir / "header.cfg").string()}), 1, "shorter than the 24-byte header");
    ExpectOneLineFailure(RunTool({"info", "--json", (dir / "none.cfg").string()}), 1, "file not found");

    // Bytes after the table are ignored, not an error.
    bytes = EncodeConfig(TinyConfig());
    // The content of the surplus bytes does not matter; they lie behind the size that the header
    // implies.
    bytes.insert(bytes.end(), 100, 0xAB);
    WriteBytes(dir / "long.cfg", bytes);
    EXPECT_TRUE(BrokenIds(InfoJson(dir / "long.cfg", status)).empty());
    EXPECT_EQ(status, 0);
}

// ---- crop ---------------------------------------------------------------------------

TEST(Crop, StoresAnAcceptedRectangleAndNothingElse)
{
    const fs::path dir = TestDir();
    const fs::path path = dir / "tiny.cfg";
    const std::vector<std::uint8_t> before = EncodeConfig(TinyConfig());
    WriteBytes(path, before);
    // The bounds come as X0 X1 Y0 Y1, both columns before both rows: columns 12 to 35 and rows 2
    // to 5, with the ends exclusive.
    const RunResult run = RunTool({"crop", path.string(), "12", "36", "2", "6"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::uint8_t> expected = before;
    // The four bounds as 16-bit numbers, low byte first. They sit at byte 16, the last 8 bytes of
    // the 24-byte header, right before the table.
    const std::uint8_t crop[8] = {12, 0, 36, 0, 2, 0, 6, 0};
    std::copy(std::begin(crop), std::end(crop), expected.begin() + 16);
    // Comparing the whole file shows that the rest of the header and the table were left as they
    // were.
    EXPECT_TRUE(ReadBytes(path) == expected);
    EXPECT_TRUE(FilesStartingWith(dir, ".tiny.cfg").empty());
}

TEST(Crop, RefusedRectanglesLeaveTheFileAlone)
{
    const fs::path dir = TestDir();
    const fs::path path = dir / "tiny.cfg";
    const std::vector<std::uint8_t> before = EncodeConfig(TinyConfig());
    WriteBytes(path, before);
    // Status 2 goes to bounds that are wrong whatever the config: reversed, empty (4 to 4) or
    // beyond 16 bits, as 70000 is. Status 1 goes to bounds that this config cannot take, such as
    // column 4 left of the full-mode start at 8, or row 9 where there are 8.
    const struct {
        std::vector<std::string> bounds;
        int status;
        const char* words;
    } cases[] = {
        {{"4", "36", "0", "8"}, 1, "X0 4 lies left of the full-mode columns [8, 40)"},
        {{"12", "44", "0", "8"}, 1, "X1 44 lies right of the full-mode columns"},
        {{"12", "36", "0", "9"}, 1, "Y1 9 passes the last row"},
        {{"20", "12", "0", "8"}, 2, "X0 20 must be less than X1 12"},
        {{"12", "36", "4", "4"}, 2, "Y0 4 must be less than Y1 4"},
        {{"12", "36", "1", "7", "--strict"}, 1, "cropStartY is even"},
        {{"12", "36", "0", "70000"}, 2, "rectangle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        std::vector<std::string> args = {"crop", path.string()};
        args.insert(args.end(), c.bounds.begin(), c.bounds.end());
        ExpectOneLineFailure(RunTool(args), c.status, c.words);
        EXPECT_TRUE(ReadBytes(path) == before);
        EXPECT_TRUE(FilesStartingWith(dir, ".tiny.cfg").empty());
    }
    ExpectOneLineFailure(RunTool({"crop", (dir / "none.cfg").string(), "12", "36", "0", "8"}), 1, "file not found");
    std::vector<std::uint8_t> shortFile = before;
    // A single missing byte is enough for a refusal, and the damaged file must also stay as it
    // was.
    shortFile.resize(shortFile.size() - 1);
    WriteBytes(dir / "short.cfg", shortFile);
    ExpectOneLineFailure(RunTool({"crop", (dir / "short.cfg").string(), "12", "36", "0", "8"}), 1, "code 8");
    EXPECT_TRUE(ReadBytes(dir / "short.cfg") == shortFile);
}

TEST(Crop, WarnsAboutBoundsThatCompositionCannotUse)
{
    const fs::path dir = TestDir();
    const fs::path path = dir / "tiny.cfg";
    WriteBytes(path, EncodeConfig(TinyConfig()));
    const RunResult run = RunTool({"crop", path.string(), "12", "36", "1", "7"});
    // An odd first row is stored with a warning here, whereas --strict refuses it in the test
    // above. In 4:2:0 a chroma row serves two luma rows, so a window starting at row 1 would split
    // such a pair.
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("warning"), std::string::npos);
    EXPECT_NE(run.err.find("cropStartY 1"), std::string::npos) << run.err;
    EXPECT_EQ(DecodeConfig(ReadBytes(path)).header.field[kCropStartY], 1);
}

TEST(Crop, FitFindsTheLargestCoveredRectangle)
{
    // One uncovered entry at (9, 0): the widest rectangle keeps all rows
    // and starts at column 12 (28 x 8); keeping column 8 costs the rows
    // above 4 (32 x 4).
    const fs::path dir = TestDir();
    const fs::path path = dir / "tiny.cfg";
    Config config = TinyConfig();
    // Column 9 spoils the group 8 to 11, and the start must be a multiple of 4, so the next choice
    // is 12. That rectangle has 28 * 8 = 224 entries against 32 * 4 = 128 for the one that keeps
    // column 8.
    config.at(9, 0).valid = 0;
    WriteBytes(path, EncodeConfig(config));
    const RunResult run = RunTool({"crop", path.string(), "--fit"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Config stored = DecodeConfig(ReadBytes(path));
    const std::uint16_t* f = stored.header.field;
    EXPECT_EQ(f[kCropStartX], 12);
    EXPECT_EQ(f[kCropEndX], 40);
    EXPECT_EQ(f[kCropStartY], 0);
    EXPECT_EQ(f[kCropEndY], 8);
}

// ---- render -------------------------------------------------------------------------

TEST(Render, WritesAPictureOfTheRig)
{
    const fs::path dir = TestDir();
    const fs::path config = dir / "tiny.cfg";
    Config tiny = TinyConfig();
    // Clears column 2 in all 8 rows, so the picture has a whole uncovered stripe to sample.
    for (int y = 0; y < 8; ++y) tiny.at(2, y).valid = 0;
    WriteBytes(config, EncodeConfig(tiny));
    const fs::path out = dir / "rig.png";
    const RunResult run = RunTool({"render", config.string(), "-o", out.string(), "--scale", "10"});
    ASSERT_EQ(run.status, 0) << run.err;
    const cv::Mat picture = cv::imread(out.string(), cv::IMREAD_COLOR);
    // 48 map columns at 10 pixels each. The picture must be taller than the 8 * 10 rows that the
    // map alone needs.
    ASSERT_EQ(picture.cols, 480);
    ASSERT_GT(picture.rows, 80);
    // Left camera, right camera and an uncovered column look different.
    const cv::Vec3b left = picture.at<cv::Vec3b>(45, 55);
    const cv::Vec3b right = picture.at<cv::Vec3b>(45, 455);
    const cv::Vec3b uncovered = picture.at<cv::Vec3b>(45, 25);
    EXPECT_NE(left, right);
    EXPECT_NE(left, uncovered);

    // Over a stitched frame of the cropped window (24 x 8).
    cv::imwrite((dir / "frame.png").string(), cv::Mat(8, 24, CV_8UC3, cv::Scalar(10, 200, 90)));
    EXPECT_EQ(RunTool({"render", config.string(), "-o", out.string(), "--frame", (dir / "frame.png").string()}).status, 0);
    cv::imwrite((dir / "odd.png").string(), cv::Mat(8, 20, CV_8UC3, cv::Scalar(0, 0, 0)));
    // The earlier renders wrote this file. It is removed so that the last check shows whether the
    // refused render created it.
    fs::remove(out);
    // The frame is 20 x 8, while the cropped window is 24 x 8 and the full one 32 x 8.
    ExpectOneLineFailure(RunTool({"render", config.string(), "-o", out.string(), "--frame", (dir / "odd.png").string()}),
                         1, "the size of neither mode");
    EXPECT_FALSE(fs::exists(out));
}

// ---- the command line -----------------------------------------------------------------

TEST(CommandLine, BadArgumentsGiveOneLineAndAStatus)
{
    // The files named here are not created. Bad arguments must be found before a file is opened,
    // with status 2 and not the 1 of a missing file.
    const struct {
        std::vector<std::string> args;
        const char* words;
    } cases[] = {
        {{}, "subcommand"},
        {{"frobnicate"}, "frobnicate"},
        {{"stitch"}, "config is required"},
        {{"stitch", "a.cfg", "l.png", "c.png"}, "right is required"},
        {{"stitch", "a.cfg", "l.png", "c.png", "r.png"}, "--output is required"},
        {{"stitch", "a.cfg", "l.png", "c.png", "r.png", "-o", "p.png", "--threads", "0"}, "--threads"},
        {{"calibrate", "-o", "x.cfg"}, "give a pairs file or --auto"},
        {{"calibrate", "--auto", "l.png", "c.png", "-o", "x.cfg"}, "--auto"},
        {{"calibrate", "p.json", "--auto", "l.png", "c.png", "r.png", "-o", "x.cfg"}, "not both"},
        {{"crop", "a.cfg", "1", "2", "3"}, "rectangle"},
        {{"crop", "a.cfg"}, "X0 X1 Y0 Y1 or --fit"},
        {{"render", "a.cfg"}, "--output is required"},
        {{"info"}, "config is required"},
        {{"info", "a.cfg", "--colour"}, "--colour"},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The joined arguments serve as the trace text, as these cases have no names.
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        ExpectOneLineFailure(RunTool(c.args), 2, c.words);
    }
    const RunResult help = RunTool({"stitch", "--help"});
    // Help that was asked for is a success and goes to standard output, unlike the usage errors
    // above.
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--threads"), std::string::npos);
    EXPECT_NE(help.out.find("in bands of row pairs"), std::string::npos);
}

// ---- demo -------------------------------------------------------------------------------

// The frames of kFrames triples composed by the library in the enhanced
// mode, the exposure measured before each frame, as `stitch --enhance`
// should compose them.
std::vector<std::vector<std::uint8_t>> ComposeEnhanced(const fs::path& config, int mode, std::uint32_t timeConstantUs,
                                                       std::uint32_t intervalUs)
{
    std::vector<std::vector<std::uint8_t>> frames;
    // One param serves all frames, because the smoothed exposure depends on the frames before. The
    // order is init, show mode, enhanced mode, then measure and compose for each frame.
    CombineParam param{};
    EXPECT_EQ(Zelvo_InitCombineParam(&param, config.c_str()), ZELVO_OK);
    std::uint16_t w = 0, h = 0;
    // Choosing the mode also yields the panorama's size, which the buffers below are sized from.
    EXPECT_EQ(Zelvo_SetShowMode(static_cast<std::uint8_t>(mode), &param, &w, &h), ZELVO_OK);
    const ZelvoEnhanceSettings settings{ZELVO_ENHANCE_ALL, timeConstantUs, intervalUs};
    EXPECT_EQ(Zelvo_SetEnhancedMode(&param, &settings), ZELVO_OK);
    for (int i = 0; i < kFrames; ++i) {
        // These buffers own the pixels that the image descriptions point into, so they have to
        // live until the frame is composed.
        std::vector<std::uint8_t> cameras[3] = {Frame(0, i), Frame(1, i), Frame(2, i)};
        ZelvoImage images[3];
        ZelvoImage out{};
        std::vector<std::uint8_t> panorama(std::size_t(w) * h * 3 / 2);
        // Describes one I420 buffer: luma, then two chroma planes of half the width and height.
        // For 240 x 160 the planes start at 0, 38400 and 48000, and the strides are 240, 120 and
        // 120.
        auto describe = [](ZelvoImage& image, std::uint8_t* bytes, int width, int height) {
            image = ZelvoImage{};
            image.format = ZELVO_FORMAT_I420;
            image.planes[0] = bytes;
            image.planes[1] = bytes + std::size_t(width) * height;
            image.planes[2] = image.planes[1] + std::size_t(width / 2) * (height / 2);
            image.strides[0] = width;
            image.strides[1] = image.strides[2] = width / 2;
        };
        for (int k = 0; k < 3; ++k) describe(images[k], cameras[k].data(), kW, kH);
        describe(out, panorama.data(), w, h);
        // Measured before composing, so that a frame is corrected with its own exposure included.
        // Swapping the two calls would leave the correction one frame behind.
        EXPECT_EQ(Zelvo_MeasureExposure(&images[0], &images[1], &images[2], kW, kH, &param), ZELVO_OK);
        EXPECT_EQ(Zelvo_ComposeImage(&images[0], &images[1], &images[2], kW, kH, &out, 0, 65535, &param), ZELVO_OK);
        frames.push_back(std::move(panorama));
    }
    // Released once, after the last frame, since the param is used throughout the loop.
    Zelvo_ReleaseRC(&param);
    return frames;
}

// --enhance: the library's enhanced mode with the exposure measured every
// frame, smoothed at the stream's frame interval and the given time
// constant; on more threads the same frames; stills measured once.
TEST_F(StitchTest, EnhanceComposesInTheLibrarysEnhancedMode)
{
    const fs::path inputs[3] = {dir_ / "l.y4m", dir_ / "c.y4m", dir_ / "r.y4m"};
    for (int i = 0; i < 3; ++i) WriteY4m(inputs[i], i);
    const fs::path exact = dir_ / "exact.y4m";
    // The same streams without --enhance, kept to show below that the option does change the
    // panorama.
    ASSERT_EQ(RunTool({"stitch", config_.string(), inputs[0].string(), inputs[1].string(), inputs[2].string(), "-o",
                       exact.string()})
                  .status,
              0);
    const Composed first = ComposeDirect(config_, 0, Frame(0, 0), Frame(1, 0), Frame(2, 0), kW, kH);
    struct Case {
        std::vector<std::string> options;
        std::uint32_t timeConstantUs;
    };
    // The tool takes seconds and the library microseconds: 0.05 becomes 50000. The first case
    // shows the default of 0.25 s, and the third is composed on three threads yet compared with
    // the same single-threaded reference.
    const Case cases[] = {{{"--enhance"}, 250000},
                          {{"--enhance", "--time-constant", "0.05"}, 50000},
                          {{"--enhance", "--time-constant", "2", "--threads", "3"}, 2000000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.options.back());
        const fs::path out = dir_ / "enhanced.y4m";
        std::vector<std::string> args = {"stitch", config_.string(), inputs[0].string(), inputs[1].string(),
                                         inputs[2].string(), "-o", out.string()};
        args.insert(args.end(), k.options.begin(), k.options.end());
        const RunResult run = RunTool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::string header;
        const std::vector<std::vector<std::uint8_t>> frames =
            ParseY4m(ReadBytes(out), header, first.width, first.height);
        // 30000:1001 frames a second.
        const std::vector<std::vector<std::uint8_t>> expected = ComposeEnhanced(config_, 0, k.timeConstantUs, 33367);
        // The interval passed above is 1001 / 30000 s = 33366.7 microseconds, rounded to 33367.
        ASSERT_EQ(frames.size(), expected.size());
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(frames[i] == expected[i]) << "frame " << i;
        EXPECT_FALSE(ReadBytes(out) == ReadBytes(exact));
    }

    // Stills: one measurement, taken as it is.
    const fs::path still = dir_ / "enhanced.png";
    const RunResult run = RunTool({"stitch", config_.string(), paths_[0].string(), paths_[1].string(),
                                   paths_[2].string(), "-o", still.string(), "--enhance"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Composed plain =
        ComposeDirect(config_, 0, ToI420(images_[0]), ToI420(images_[1]), ToI420(images_[2]), kW, kH);
    // Only a difference from the plain panorama is required here; the still's values are not
    // compared with a reference.
    EXPECT_GT(cv::norm(cv::imread(still.string(), cv::IMREAD_COLOR), FromI420(plain.bytes, plain.width, plain.height),
                       cv::NORM_INF),
              0.0);

    // A time constant out of range is a usage error.
    const RunResult bad = RunTool({"stitch", config_.string(), inputs[0].string(), inputs[1].string(),
                                   inputs[2].string(), "-o", (dir_ / "bad.y4m").string(), "--enhance",
                                   "--time-constant", "0"});
    EXPECT_NE(bad.status, 0);
    EXPECT_FALSE(fs::exists(dir_ / "bad.y4m"));
    // And without --enhance it has nothing to set.
    const RunResult alone = RunTool({"stitch", config_.string(), inputs[0].string(), inputs[1].string(),
                                     inputs[2].string(), "-o", (dir_ / "bad.y4m").string(), "--time-constant", "1"});
    // The option is refused on its own and not silently ignored, and the message names the one it
    // depends on.
    EXPECT_NE(alone.status, 0);
    EXPECT_NE(alone.err.find("--enhance"), std::string::npos) << alone.err;
    EXPECT_FALSE(fs::exists(dir_ / "bad.y4m"));
}

TEST(Demo, RunsWithoutInputAndMeetsItsGroundTruth)
{
    // The folder out is not created here, so the demo has to make it.
    const fs::path dir = TestDir() / "out";
    const RunResult run = RunTool({"demo", "-o", dir.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* file : {"inputs.png", "left.png", "centre.png", "right.png", "pairs.json", "rig.cfg",
                             "panorama-full.png", "panorama-cropped.png", "rig.png", "exposure-exact.png",
                             "exposure-enhanced.png"}) {
        EXPECT_TRUE(fs::exists(dir / file)) << file;
    }
    // One PSNR line per region; the blend zones and the centre must show no
    // seam, the side regions no gross misfit.
    const std::regex line(R"(^ +(left|left blend|centre|right blend|right) +columns \[\d+, \d+\) +([\d.]+) dB$)");
    std::istringstream lines(run.out);
    std::string text;
    int regions = 0;
    while (std::getline(lines, text)) {
        std::smatch match;
        if (!std::regex_match(text, match, line)) continue;
        // Counted because lines that do not match are skipped: without the check on the total, a
        // changed output format would pass with nothing tested.
        ++regions;
        const double psnr = std::stod(match[2]);
        const std::string region = match[1];
        // A higher PSNR means closer to the truth. The sides need more than 20 dB, the blend zones
        // and the centre more than 32.
        EXPECT_GT(psnr, region == "left" || region == "right" ? 20.0 : 32.0) << text;
    }
    EXPECT_EQ(regions, 5) << run.out;
    // Side views of their own exposure and colour: the enhanced mode takes
    // the steps across the blend zones below 2 levels and leaves no black
    // row in the centre frame's columns.
    const std::regex figures(R"(^ +(left blend luma step|right blend luma step|clean rows \(centre\)) +([\d.]+)( lv)? +([\d.]+)( lv)? +([\d.]+)( lv)?$)");
    std::istringstream again(run.out);
    int figureLines = 0;
    while (std::getline(again, text)) {
        std::smatch match;
        if (!std::regex_match(text, match, figures)) continue;
        ++figureLines;
        // The columns are cameras of the same exposure, then the exact and the enhanced mode.
        // Groups 3, 5 and 7 are the optional unit, so the numbers are groups 2, 4 and 6.
        const double same = std::stod(match[2]), exact = std::stod(match[4]), enhanced = std::stod(match[6]);
        if (match[1] == "clean rows (centre)") {
            // The enhanced mode must get back as many clean rows as cameras of equal exposure
            // give, and the exact mode must have fewer, or there would be nothing to recover.
            EXPECT_EQ(enhanced, same) << text;
            EXPECT_LT(exact, same) << text;
        } else {
            EXPECT_LT(enhanced, 2.0) << text;
            // The lower bound on the exact mode proves that the demo's views really differ in
            // exposure; without it a small enhanced step would mean little.
            EXPECT_GT(exact, 10.0) << text;
        }
    }
    EXPECT_EQ(figureLines, 3) << run.out;
    int status = -1;
    // The demo's config has to pass the same conditions as a calibrated one.
    EXPECT_TRUE(BrokenIds(InfoJson(dir / "rig.cfg", status)).empty());
}

}  // namespace
}  // namespace tooltest
