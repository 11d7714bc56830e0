// Tests of what the tool checks before it trusts a result: calibrations
// that composition would refuse or that fit badly, the spread of the pairs
// that --auto keeps, the cropped rectangle that calibrate stores, and the
// inputs and outputs of stitch (image formats by name, Y4M marks, streams
// that end early, NV12).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/wait.h>

#include "tool_test_support.h"

namespace tooltest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cameras of 240 x 160; the left image sees panorama pixel (X, Y) at
// (X - 180, Y - 2), the right image at (X - 300, Y + 3).
constexpr int kW = 240;
constexpr int kH = 160;

// Builds five pairs per side that are exact whole-pixel shifts, which follow from the camera
// offsets: the centre camera sees (X - 240, Y), so a left point is the centre point plus (60, -2)
// and a right point is it plus (-60, +3). Centre (10, 20) gives left (70, 18). On both sides
// entries 0 to 3 lie in the upper or lower third of the rows and only entry 4 in the middle third;
// the tests below rely on that order.
json ShiftPairs()
{
    const int leftCentres[5][2] = {{10, 20}, {150, 30}, {20, 140}, {140, 130}, {80, 80}};
    const int rightCentres[5][2] = {{100, 20}, {230, 25}, {110, 150}, {220, 140}, {170, 70}};
    json left = json::array();
    json right = json::array();
    for (const auto& c : leftCentres) left.push_back({{"left", {c[0] + 60, c[1] - 2}}, {"centre", {c[0], c[1]}}});
    for (const auto& c : rightCentres) right.push_back({{"centre", {c[0], c[1]}}, {"right", {c[0] - 60, c[1] + 3}}});
    return json{{"width", kW}, {"height", kH}, {"left", left}, {"right", right}};
}

// ---- calibrate: the checks after writing -------------------------------------------

struct CalibrateCase {
    const char* name;
    // A plain function pointer is enough here because the lambdas stored in it capture nothing.
    // The table in the next test needs std::function, since some of its lambdas do capture.
    void (*change)(json&);
    std::vector<std::string> extra;
    // Status and file are separate outcomes: a forced write still ends with 1 although the new
    // config is in place, so neither may be derived from the other.
    int status;
    const char* words;   // in the one line on standard error ("" when status is 0)
    bool replaces;       // the config under its final name is the new one
};

// Each case starts from the good pairs, spoils them in one way and runs calibrate over an existing
// config. The old file makes both outcomes visible: a refusal must leave its bytes untouched, and
// an accepted or forced run must replace it.
TEST(CalibrateChecks, RefuseWhatCompositionRefusesOrWhatFitsBadly)
{
    const auto none = [](json&) {};
    // The true left point of pair 1 is (150 + 60, 30 - 2) = (210, 28), so 88 moves it down by 60
    // rows. The expected message quotes the spoiled point (210, 88) together with its untouched
    // centre (150, 30).
    const auto typo = [](json& p) { p["left"][1]["left"][1] = 88; };   // 60 px off in v
    // Only the declared width changes, so the pairs still agree perfectly and the fit cannot be
    // what causes the refusal.
    const auto odd = [](json& p) { p["width"] = 241; };
    // All left pairs in the centre image's first 20 columns: the blend zone
    // around their mean column starts left of the centre frame.
    const auto edge = [](json& p) {
        // The mean column is (2 + 20 + 4 + 18 + 10) / 5 = 10.8. The rows still reach all three
        // thirds and the left points keep the exact (60, -2) shift, so neither the spread check
        // nor the fit check can be the one that refuses.
        const int centres[5][2] = {{2, 10}, {20, 20}, {4, 140}, {18, 130}, {10, 80}};
        for (int i = 0; i < 5; ++i) {
            p["left"][i]["centre"] = {centres[i][0], centres[i][1]};
            p["left"][i]["left"] = {centres[i][0] + 60, centres[i][1] - 2};
        }
    };
    // The typo appears three times to tell apart a refusal, a forced write and a raised tolerance:
    // --force writes but reports failure, while a --max-error of 500 makes the same pairs pass
    // with status 0.
    const CalibrateCase cases[] = {
        {"exact pairs", none, {}, 0, "", true},
        {"a typo in one pair", typo, {}, 1, "left pair 1 (centre (150, 30), left (210, 88))", false},
        {"a typo in one pair, forced", typo, {"--force"}, 1, "written anyway (--force)", true},
        {"a typo in one pair, tolerated", typo, {"--max-error", "500"}, 0, "", true},
        {"exact pairs, a tight tolerance", none, {"--max-error", "0.1"}, 0, "", true},
        {"odd camera width", odd, {}, 1, "even camera width", false},
        {"blend zone outside the centre frame", edge, {}, 1, "both blend zones lie inside the centre frame", false},
    };
    const fs::path dir = TestDir();
    // Three bytes that cannot be mistaken for a freshly written config.
    const std::vector<std::uint8_t> before = {'o', 'l', 'd'};
    for (const CalibrateCase& c : cases) {
        SCOPED_TRACE(c.name);
        json pairs = ShiftPairs();
        c.change(pairs);
        const fs::path pairsPath = WriteText(dir / "pairs.json", pairs.dump());
        const fs::path config = dir / "rig.cfg";
        // Written anew for each case, because an earlier case may have replaced the file and a
        // later refusal is judged by finding these old bytes.
        WriteBytes(config, before);
        std::vector<std::string> args = {"calibrate", pairsPath.string(), "-o", config.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            // Success must be silent on standard error; the report goes to standard output, so
            // scripts can treat text on standard error as a problem.
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(Has(run.out, "checks passed")) << run.out;
        } else {
            EXPECT_EQ(Lines(run.err), 1) << run.err;
            EXPECT_TRUE(Has(run.err, c.words)) << run.err;
            // The one line must also say what became of the file, since status 1 alone does not
            // tell a refused config from a forced one.
            EXPECT_TRUE(Has(run.err, c.replaces ? "written anyway" : "not written")) << run.err;
            if (!c.replaces) {
                EXPECT_TRUE(Has(run.err, "--force writes the config")) << run.err;
            }
        }
        if (c.replaces) {
            // Decoding proves that the replacement is a complete config and not just different
            // bytes. The map is three cameras wide, here 3 * 240 = 720; the case with width 241
            // never gets here because it is refused.
            EXPECT_EQ(DecodeConfig(ReadBytes(config)).header.field[kMapWidth], 3 * pairs["width"].get<int>());
        } else {
            EXPECT_TRUE(ReadBytes(config) == before);
        }
        // A file beside the config whose name starts with a dot and the config's own name would be
        // the remains of a write that was not finished or not cleaned up, whichever way the case
        // ended.
        EXPECT_TRUE(FilesStartingWith(dir, ".rig.cfg").empty());
    }
    // Without an old file, a refused calibration leaves no file at all.
    json pairs = ShiftPairs();
    typo(pairs);
    WriteText(dir / "typo.json", pairs.dump());
    EXPECT_EQ(RunTool({"calibrate", (dir / "typo.json").string(), "-o", (dir / "new.cfg").string()}).status, 1);
    EXPECT_FALSE(fs::exists(dir / "new.cfg"));
    EXPECT_TRUE(FilesStartingWith(dir, ".new.cfg").empty());
}

// Four pairs fix a side's perspective transform exactly, so they fit with
// no residual whatever they are; the check then goes by leave-one-out. And
// pairs that leave a third of the overlap's height empty are refused,
// however well they agree, with the rows where more are needed.
TEST(CalibrateChecks, ExactFitsAndEmptyThirdsAreRefused)
{
    // Returns a change that swaps the left list for four exact pairs and leaves the five right
    // pairs alone, so any complaint must concern the left side. Capturing the array reference by
    // value copies the whole array into the returned lambda, which therefore does not depend on
    // the argument's lifetime.
    const auto four = [](const int (&centres)[4][2]) {
        return [centres](json& p) {
            p["left"] = json::array();
            for (const auto& c : centres) p["left"].push_back({{"left", {c[0] + 60, c[1] - 2}}, {"centre", {c[0], c[1]}}});
        };
    };
    // One pair in each third of the 160 rows ([0, 53), [53, 106), [106, 160)), and one more.
    static const int spread[4][2] = {{10, 20}, {150, 70}, {20, 140}, {140, 100}};
    // None in the lower third.
    static const int upper[4][2] = {{10, 10}, {150, 30}, {20, 95}, {140, 80}};
    const auto spreadPairs = four(spread);
    const auto upperPairs = four(upper);
    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::vector<std::string> extra;
        int status;
        std::vector<std::string> words;
        bool replaces;
    } cases[] = {
        {"four exact pairs", spreadPairs, {}, 0, {}, true},
        {"four pairs, one 5 px off",
         [&](json& p) {
             spreadPairs(p);
             p["left"][3]["left"][1] = p["left"][3]["left"][1].get<int>() + 5;
         },
         {},
         1,
         {"the 4 left pairs fit (nearly) exactly", "from where the other 3 put it (more than 2 px, --max-error)"},
         false},
        {"four pairs, one 5 px off, tolerated",
         [&](json& p) {
             spreadPairs(p);
             p["left"][3]["left"][1] = p["left"][3]["left"][1].get<int>() + 5;
         },
         {"--max-error", "50"},
         0,
         {},
         true},
        {"no pair in the lower third", upperPairs, {}, 1,
         {"no left pair lies in the lower third of the overlap (rows [106, 160) of the centre image): mark left pairs "
          "there"},
         false},
        {"no pair in the lower third, forced", upperPairs, {"--force"}, 1, {"written anyway (--force)", "lower third"},
         true},
        {"no pair in the middle third, right",
         [](json& p) {
             // The remaining right pairs lie at rows 20, 25, 150 and 140. Four are still enough
             // for a fit, so the empty middle third is the only ground for refusal.
             p["right"].erase(4);   // the one at row 70
         },
         {}, 1, {"no right pair lies in the middle third of the overlap (rows [53, 106)"}, false},
    };
    const fs::path dir = TestDir();
    const std::vector<std::uint8_t> before = {'o', 'l', 'd'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json pairs = ShiftPairs();
        c.change(pairs);
        const fs::path pairsPath = WriteText(dir / "pairs.json", pairs.dump());
        const fs::path config = dir / "rig.cfg";
        WriteBytes(config, before);
        std::vector<std::string> args = {"calibrate", pairsPath.string(), "-o", config.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(Lines(run.err), 1) << run.err;
            EXPECT_TRUE(Has(run.err, c.replaces ? "written anyway" : "not written")) << run.err;
        }
        // The list is empty for the cases that succeed, so this adds nothing to the check above
        // that standard error is empty.
        for (const std::string& words : c.words) EXPECT_TRUE(Has(run.err, words)) << run.err;
        // Checks both directions at once: the old bytes must survive a refusal and must be gone
        // after a write.
        EXPECT_EQ(ReadBytes(config) == before, !c.replaces);
        EXPECT_TRUE(FilesStartingWith(dir, ".rig.cfg").empty());
    }
}

// A wrong pair drags the least-squares fit towards itself; the check must
// name the wrong one wherever it sits in the list, on either side.
TEST(CalibrateChecks, NameTheWrongPairByLeaveOneOut)
{
    // Runs ten calibrations, one for each of the five positions on both sides, so a check that
    // merely blames the first pair, the last pair or the one with the largest residual in the
    // joint fit cannot pass by luck.
    const fs::path dir = TestDir();
    for (const char* side : {"left", "right"}) {
        for (int wrong = 0; wrong < 5; ++wrong) {
            SCOPED_TRACE(std::string(side) + " pair " + std::to_string(wrong));
            json pairs = ShiftPairs();
            // A reference into the JSON, so the edits below change what is dumped. It picks the
            // point in the side image and leaves the centre point as it was.
            json& point = pairs[side][wrong][side];
            // 12 and 25 pixels towards the middle of the image.
            point[0] = point[0].get<int>() + (point[0].get<int>() < kW / 2 ? 12 : -12);
            // Left pair 0 goes from (70, 18) to (82, 43). Moving towards the middle keeps the
            // point inside the image, so the pair is wrong but still plausible and cannot be
            // rejected for its range.
            point[1] = point[1].get<int>() + (point[1].get<int>() < kH / 2 ? 25 : -25);
            const fs::path pairsPath = WriteText(dir / "pairs.json", pairs.dump());
            const RunResult run = RunTool({"calibrate", pairsPath.string(), "-o", (dir / "rig.cfg").string(),
                                           "--max-error", "0.5"});
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_TRUE(Has(run.err, std::string(side) + " pair " + std::to_string(wrong) + " (")) << run.err;
            // 27.7 pixels from where the others put it.
            EXPECT_TRUE(Has(run.err, "27.73 px from where they put it")) << run.err;
        }
    }
}

// Makes one config with each kind of rectangle, then turns a copy of the library's into the fitted
// one by a second route, the crop command. Byte equality shows that both routes agree on the
// rectangle and that calibrate changes nothing else.
TEST(CalibrateChecks, StoresTheFittedRectangleUnlessAskedForTheLibrarys)
{
    const fs::path dir = TestDir();
    const fs::path pairs = WriteText(dir / "pairs.json", ShiftPairs().dump());
    const RunResult library =
        RunTool({"calibrate", pairs.string(), "-o", (dir / "library.cfg").string(), "--library-crop"});
    ASSERT_EQ(library.status, 0) << library.err;
    EXPECT_TRUE(Has(library.out, "--library-crop")) << library.out;
    const RunResult fitted = RunTool({"calibrate", pairs.string(), "-o", (dir / "fitted.cfg").string()});
    ASSERT_EQ(fitted.status, 0) << fitted.err;
    EXPECT_TRUE(Has(fitted.out, "cropped rectangle fitted to the covered pixels")) << fitted.out;

    // The default is the library's config with the rectangle of crop --fit,
    // and nothing else changed.
    fs::copy_file(dir / "library.cfg", dir / "refitted.cfg");
    // crop rewrites the file it is given, so it works on a copy; library.cfg has to keep its own
    // rectangle for the last comparison.
    ASSERT_EQ(RunTool({"crop", (dir / "refitted.cfg").string(), "--fit"}).status, 0);
    EXPECT_TRUE(ReadBytes(dir / "fitted.cfg") == ReadBytes(dir / "refitted.cfg"));
    // Without a difference here the equality above would prove nothing, because an option that had
    // no effect would pass as well.
    EXPECT_FALSE(ReadBytes(dir / "fitted.cfg") == ReadBytes(dir / "library.cfg"));
}

// Features only in two small patches, one in each overlap: the matches
// crowd together, and snapping them to whole pixels could carry two kept
// pairs onto neighbouring pixels.
TEST(CalibrateChecks, AutoKeepsPairsApart)
{
    const fs::path dir = TestDir();
    cv::Mat scene(kH, 3 * kW, CV_8UC3, cv::Scalar(120, 120, 120));
    // The first patch covers panorama columns [255, 325), which are centre columns [15, 85) and
    // left columns [75, 145). The second covers [395, 465), which are centre columns [155, 225)
    // and right columns [95, 165). The flat grey elsewhere offers nothing to match.
    MakeScene(70, 70, 5).copyTo(scene(cv::Rect(255, 45, 70, 70)));
    MakeScene(70, 70, 6).copyTo(scene(cv::Rect(395, 40, 70, 70)));
    // The panorama offsets of the left, centre and right camera, in the same order as the names
    // below; they describe the same rig as ShiftPairs.
    const double offsets[3][2] = {{-180, -2}, {-240, 0}, {-300, 3}};
    const char* names[3] = {"left.png", "centre.png", "right.png"};
    for (int i = 0; i < 3; ++i) {
        const cv::Matx33d toImage(1, 0, offsets[i][0], 0, 1, offsets[i][1], 0, 0, 1);
        cv::imwrite((dir / names[i]).string(), RenderView(scene, toImage, kW, kH));
    }
    // The exit status is not checked on purpose: matches crowded into two small patches may well
    // fail the checks on their spread, and this test needs only the pairs file that the run leaves
    // next to the config.
    RunTool({"calibrate", "--auto", (dir / names[0]).string(), (dir / names[1]).string(), (dir / names[2]).string(),
             "-o", (dir / "rig.cfg").string()});
    ASSERT_TRUE(fs::exists(dir / "rig.pairs.json"));
    const std::vector<std::uint8_t> bytes = ReadBytes(dir / "rig.pairs.json");
    const json pairs = json::parse(bytes.begin(), bytes.end());
    for (const char* side : {"left", "right"}) {
        SCOPED_TRACE(side);
        const json& list = pairs[side];
        // Four pairs are the least that fix a perspective transform. This also keeps the loops
        // below from passing on an empty list.
        EXPECT_GE(list.size(), 4u);
        for (std::size_t i = 0; i < list.size(); ++i) {
            for (std::size_t j = i + 1; j < list.size(); ++j) {
                // The distance has to hold in both images of a pair, since points that are apart
                // in one could still have been snapped close together in the other.
                for (const char* image : {"centre", side}) {
                    const double d = std::hypot(list[i][image][0].get<double>() - list[j][image][0].get<double>(),
                                                list[i][image][1].get<double>() - list[j][image][1].get<double>());
                    // The limit is on the straight distance, not on each axis: points 6 columns
                    // and 6 rows apart are 8.49 px apart and pass, while 7 columns in one row do
                    // not.
                    EXPECT_GE(d, 8.0) << image << " points of pairs " << i << " and " << j;
                }
            }
        }
    }
}

// ---- stitch ------------------------------------------------------------------------

class StitchChecks : public ::testing::Test {
protected:
    // Gives each stitch test a fresh directory and a config calibrated from exact pairs. If the
    // calibration fails, the fatal assertion here makes GoogleTest skip the test body, so no test
    // runs against a config that does not exist.
    void SetUp() override
    {
        dir_ = TestDir();
        config_ = dir_ / "rig.cfg";
        const fs::path pairs = WriteText(dir_ / "pairs.json", ShiftPairs().dump());
        const RunResult run = RunTool({"calibrate", pairs.string(), "-o", config_.string()});
        ASSERT_EQ(run.status, 0) << run.err;
    }

    // Frames are made again from their seed instead of being stored, so a test can write a stream
    // and later compute the expected panorama from the same pictures. The seed is 500 + 10 *
    // camera + index, such as 512 for frame 2 of camera 1; seeds stay distinct while a stream has
    // at most ten frames.
    static std::vector<std::uint8_t> Frame(int camera, int index)
    {
        return ToI420(MakeScene(kW, kH, 500 + std::uint64_t(10 * camera + index)));
    }

    // A Y4M stream of `frames` frames with the given header parameters,
    // less `cut` bytes at the end.
    fs::path Y4m(const std::string& name, int camera, int frames, const std::string& parameters = "F25:1 Ip",
                 std::size_t cut = 0) const
    {
        // The size is spelled out here and has to change together with kW and kH, or the header
        // would announce frames of another length than the ones that follow.
        const std::string header = "YUV4MPEG2 W240 H160 " + parameters + " C420jpeg\n";
        std::vector<std::uint8_t> bytes(header.begin(), header.end());
        for (int i = 0; i < frames; ++i) {
            const std::string marker = "FRAME\n";
            bytes.insert(bytes.end(), marker.begin(), marker.end());
            const std::vector<std::uint8_t> frame = Frame(camera, i);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        // The cut comes off the last frame, so a cut of 100 leaves 57500 of its 57600 bytes. The
        // cut must not exceed the stream, because the unsigned subtraction would wrap round.
        bytes.resize(bytes.size() - cut);
        WriteBytes(dir_ / name, bytes);
        return dir_ / name;
    }

    // Writes frames back to back with no header, so a command that reads the file must be told the
    // size, and for NV12 the pixel format too. The cut works as in Y4m.
    fs::path Raw(const std::string& name, int camera, int frames, std::size_t cut = 0, bool nv12 = false) const
    {
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < frames; ++i) {
            const std::vector<std::uint8_t> frame = nv12 ? ToNv12(Frame(camera, i), kW, kH) : Frame(camera, i);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        bytes.resize(bytes.size() - cut);
        WriteBytes(dir_ / name, bytes);
        return dir_ / name;
    }

    // Keeps the luma plane and merges the two quarter-size planes into one of alternating U and V
    // bytes. For 4 x 2 pixels the input is 8 Y, then U0 U1, then V0 V1, and the output ends in U0
    // V0 U1 V1. Width and height must be even.
    static std::vector<std::uint8_t> ToNv12(const std::vector<std::uint8_t>& i420, int width, int height)
    {
        std::vector<std::uint8_t> nv12(i420.begin(), i420.begin() + std::ptrdiff_t(width) * height);
        const std::size_t quarter = std::size_t(width / 2) * (height / 2);
        const std::uint8_t* u = i420.data() + std::size_t(width) * height;
        for (std::size_t i = 0; i < quarter; ++i) {
            nv12.push_back(u[i]);
            nv12.push_back(u[quarter + i]);
        }
        return nv12;
    }

    // Needs exactly three inputs in the order left, centre, right, because the command tells the
    // cameras apart by position only.
    RunResult Stitch(const std::vector<fs::path>& inputs, const fs::path& out, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"stitch", config_.string(), inputs[0].string(), inputs[1].string(),
                                         inputs[2].string(), "-o", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTool(args);
    }

    fs::path dir_;
    fs::path config_;
};

TEST_F(StitchChecks, StillOutputsTakeTheirFormatFromTheName)
{
    std::vector<fs::path> stills;
    std::vector<std::uint8_t> i420[3];
    for (int i = 0; i < 3; ++i) {
        const cv::Mat image = MakeScene(kW, kH, 40 + std::uint64_t(i));
        i420[i] = ToI420(image);
        stills.push_back(dir_ / ("still" + std::to_string(i) + ".png"));
        cv::imwrite(stills.back().string(), image);
    }
    // The reference is composed directly from I420, in the full mode that the tool uses by
    // default, and then converted to colour. The lossless formats can therefore be held to exact
    // equality, without allowing for rounding.
    const Composed composed = ComposeDirect(config_, 0, i420[0], i420[1], i420[2], kW, kH);
    const cv::Mat expected = FromI420(composed.bytes, composed.width, composed.height);
    const struct {
        const char* name;
        std::string signature;   // the first bytes of the format
        bool lossless;
    } cases[] = {
        {"p.png", "\x89PNG", true},   {"p.jpg", "\xFF\xD8\xFF", false}, {"p.JPEG", "\xFF\xD8\xFF", false},
        {"p.tif", "II*", true},       {"p.tiff", "II*", true},          {"p.bmp", "BM", true},
        {"p.webp", "RIFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir_ / c.name;
        const RunResult run = Stitch(stills, out);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::uint8_t> bytes = ReadBytes(out);
        ASSERT_GE(bytes.size(), c.signature.size());
        // The content is compared as well as the name, because an encoder that ignored the
        // extension would otherwise go unnoticed: imread recognises a format by its contents.
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(c.signature.size())), c.signature);
        const cv::Mat decoded = cv::imread(out.string(), cv::IMREAD_COLOR);
        ASSERT_EQ(decoded.size(), expected.size());
        if (c.lossless) {
            EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0.0);
        } else {
            // The mean absolute difference per colour sample, as the L1 norm adds up all three
            // channels. The limit of 8 grey levels allows for lossy coding but not for a wrong or
            // shifted picture.
            EXPECT_LT(cv::norm(decoded, expected, cv::NORM_L1) / double(expected.total() * 3), 8.0);
        }
    }
    // Covers formats that are not offered, a name without an extension, and one where a known
    // extension is not the last. Status 2 marks a command line that cannot be carried out, unlike
    // status 1 for inputs that turn out bad.
    for (const char* name : {"p.gif", "p.xyz", "panorama", "p.png.tmp"}) {
        SCOPED_TRACE(name);
        const RunResult run = Stitch(stills, dir_ / name);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(Lines(run.err), 1) << run.err;
        EXPECT_TRUE(Has(run.err, "end it in .png, .jpg, .tif, .bmp or .webp")) << run.err;
        EXPECT_FALSE(fs::exists(dir_ / name));
    }
    // Standard output has no name to go by: PNG.
    const RunResult piped = Stitch(stills, "-");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.substr(0, 4), "\x89PNG");
}

TEST_F(StitchChecks, InterlacedStreamsAreRefused)
{
    const fs::path out = dir_ / "out.y4m";
    // In Y4M the marks t, b and m stand for top field first, bottom field first and mixed. Each is
    // put in each input in turn, since a reader that looked only at the first stream or only at
    // one mark would pass a smaller test.
    for (const char* mark : {"It", "Ib", "Im"}) {
        for (int camera = 0; camera < 3; ++camera) {
            SCOPED_TRACE(std::string(mark) + " in input " + std::to_string(camera));
            std::vector<fs::path> inputs;
            for (int i = 0; i < 3; ++i) {
                inputs.push_back(Y4m("in" + std::to_string(i) + ".y4m", i, 2, i == camera ? std::string("F25:1 ") + mark : "F25:1 Ip"));
            }
            const RunResult run = Stitch(inputs, out);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(Lines(run.err), 1) << run.err;
            const char* roles[3] = {"left", "centre", "right"};
            EXPECT_TRUE(Has(run.err, std::string("the ") + roles[camera] + " input")) << run.err;
            EXPECT_TRUE(Has(run.err, std::string("is interlaced (") + mark + ")")) << run.err;
            // All nine runs share this output path, so the check also shows that no earlier
            // refusal left a file behind.
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

TEST_F(StitchChecks, DifferingFrameRatesAreWarnedAbout)
{
    const fs::path out = dir_ / "out.y4m";
    const struct {
        const char* left;
        const char* centre;
        bool warns;
    } cases[] = {
        {"F25:1", "F25:1", false},
        {"F50:2", "F25:1", false},
        {"F30000:1001", "F25:1", true},
        {"F25:1", "F24:1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " against " + c.centre);
        // The right stream always has the centre's rate, so a mismatch concerns the left stream
        // alone and exactly one warning line is expected. The run succeeds either way.
        const RunResult run = Stitch({Y4m("l.y4m", 0, 2, std::string(c.left) + " Ip"),
                                      Y4m("c.y4m", 1, 2, std::string(c.centre) + " Ip"),
                                      Y4m("r.y4m", 2, 2, std::string(c.centre) + " Ip")},
                                     out);
        ASSERT_EQ(run.status, 0) << run.err;
        if (c.warns) {
            EXPECT_EQ(Lines(run.err), 1) << run.err;
            EXPECT_TRUE(Has(run.err, std::string("warning: the left stream runs at ") + c.left)) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
        // The panorama takes the centre's rate.
        const std::vector<std::uint8_t> bytes = ReadBytes(out);
        // Takes only the text up to the first newline, as frame bytes follow it. The spaces around
        // the rate in the search keep F25:1 from matching a longer number that begins the same
        // way.
        const std::string header(bytes.begin(), std::find(bytes.begin(), bytes.end(), std::uint8_t('\n')));
        EXPECT_TRUE(Has(header, std::string(" ") + c.centre + " ")) << header;
    }
}

// Whichever input holds it, a cut frame is found and named, also when
// another input has already ended; inputs that end early are named too.
TEST_F(StitchChecks, StreamsThatEndEarlyAreTreatedAlikeWhicheverInputItIs)
{
    const char* roles[3] = {"left", "centre", "right"};
    const std::size_t frameBytes = std::size_t(kW) * kH * 3 / 2;
    for (const bool y4m : {true, false}) {
        for (int cut = 0; cut < 3; ++cut) {
            for (int shorter = -1; shorter < 3; ++shorter) {
                // An input cannot be both cut in its third frame and finished after two. That
                // leaves three runs for each cut input: no shorter input, or either of the other
                // two.
                if (shorter == cut) continue;
                SCOPED_TRACE(std::string(y4m ? "Y4M" : "raw") + ", cut " + roles[cut] + ", shorter " +
                             (shorter < 0 ? "none" : roles[shorter]));
                // The cut input holds 2 whole frames and 100 bytes short of
                // a third; a shorter input holds 2 whole frames; the others 3.
                std::vector<fs::path> inputs;
                for (int i = 0; i < 3; ++i) {
                    const std::string name = "in" + std::to_string(i) + (y4m ? ".y4m" : ".yuv");
                    const int frames = i == shorter ? 2 : 3;
                    const std::size_t bytes = i == cut ? 100 : 0;
                    inputs.push_back(y4m ? Y4m(name, i, frames, "F25:1 Ip", bytes) : Raw(name, i, frames, bytes));
                }
                const fs::path out = dir_ / (y4m ? "out.y4m" : "out.yuv");
                // The uncut run at the end of the previous round leaves a finished panorama under
                // this name, which would make the check that a failed run creates no file fail.
                fs::remove(out);
                const RunResult run = Stitch(inputs, out, y4m ? std::vector<std::string>{} :
                                                               std::vector<std::string>{"--size", "240x160"});
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(Lines(run.err), 1) << run.err;
                // Frames are counted from 1 in the message, and the sizes are 57500 of 57600
                // bytes. When another input has ended after two frames, the cut must still be the
                // single line reported, not the early end.
                EXPECT_TRUE(Has(run.err, std::string("frame 3 of the ") + roles[cut] + " input is cut short: " +
                                             std::to_string(frameBytes - 100) + " of " +
                                             std::to_string(frameBytes) + " bytes"))
                    << run.err;
                EXPECT_FALSE(fs::exists(out));
            }
            // Without a cut: the shorter input is named, the panorama has its
            // length, and the status is 0.
            const int shorter = cut;
            SCOPED_TRACE(std::string(y4m ? "Y4M" : "raw") + ", only " + roles[shorter] + " shorter");
            std::vector<fs::path> inputs;
            for (int i = 0; i < 3; ++i) {
                const std::string name = "in" + std::to_string(i) + (y4m ? ".y4m" : ".yuv");
                inputs.push_back(y4m ? Y4m(name, i, i == shorter ? 2 : 3) : Raw(name, i, i == shorter ? 2 : 3));
            }
            const fs::path out = dir_ / (y4m ? "out.y4m" : "out.yuv");
            const RunResult run =
                Stitch(inputs, out, y4m ? std::vector<std::string>{} : std::vector<std::string>{"--size", "240x160"});
            EXPECT_EQ(run.status, 0) << run.err;
            std::string others;
            for (int i = 0; i < 3; ++i) {
                // Joins the other two roles in camera order: with the centre shorter the message
                // has to say "left and right".
                if (i != shorter) others += others.empty() ? std::string(roles[i]) : std::string(" and ") + roles[i];
            }
            EXPECT_TRUE(Has(run.err, std::string("the ") + roles[shorter] + " input ended after 2 frames, before the " +
                                         others + " inputs"))
                << run.err;
            // Composed only to learn how many bytes one output frame takes, which is why the first
            // frames will do.
            const Composed first = ComposeDirect(config_, 0, Frame(0, 0), Frame(1, 0), Frame(2, 0), kW, kH);
            const std::size_t outBytes = first.bytes.size();
            const std::size_t size = ReadBytes(out).size();
            // Counts whole frames by integer division. In Y4M each frame carries 6 more bytes for
            // its "FRAME" line, and the stream header, far shorter than a frame, falls into the
            // remainder that is dropped.
            EXPECT_EQ(y4m ? (size - size % (outBytes + 6)) / (outBytes + 6) : size / outBytes, 2u);
        }
    }
}

// Raw NV12 in and out holds the bytes of the I420 composition, U and V
// interleaved, for one thread and for bands.
TEST_F(StitchChecks, RawNv12MatchesTheI420Composition)
{
    const std::vector<fs::path> inputs = {Raw("l.nv12", 0, 3, 0, true), Raw("c.nv12", 1, 3, 0, true),
                                          Raw("r.nv12", 2, 3, 0, true)};
    // The modes 0 and 1 of the direct composition correspond to "full" and "crop" on the command
    // line. The expected stream is built once per mode, so one and three threads are held to the
    // same bytes.
    for (const int mode : {0, 1}) {
        std::vector<std::uint8_t> expected;
        for (int i = 0; i < 3; ++i) {
            const Composed frame = ComposeDirect(config_, mode, Frame(0, i), Frame(1, i), Frame(2, i), kW, kH);
            const std::vector<std::uint8_t> nv12 = ToNv12(frame.bytes, frame.width, frame.height);
            expected.insert(expected.end(), nv12.begin(), nv12.end());
        }
        for (const char* threads : {"1", "3"}) {
            SCOPED_TRACE(std::string(mode == 0 ? "full" : "crop") + ", " + threads + " threads");
            const fs::path out = dir_ / "out.nv12";
            const RunResult run = Stitch(inputs, out, {"--size", "240x160", "--pix-fmt", "nv12", "--mode",
                                                       mode == 0 ? "full" : "crop", "--threads", threads});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(ReadBytes(out) == expected);
        }
    }
    // Y4M streams and still images bring their own format, so asking for NV12 there is a
    // contradiction in the command line and ends with status 2 instead of being ignored.
    const RunResult y4m = Stitch({Y4m("l.y4m", 0, 1), Y4m("c.y4m", 1, 1), Y4m("r.y4m", 2, 1)}, dir_ / "o.y4m",
                                 {"--pix-fmt", "nv12"});
    EXPECT_EQ(y4m.status, 2);
    EXPECT_TRUE(Has(y4m.err, "--pix-fmt nv12 is for raw frames")) << y4m.err;
    std::vector<fs::path> stills;
    for (int i = 0; i < 3; ++i) {
        stills.push_back(dir_ / ("still" + std::to_string(i) + ".png"));
        cv::imwrite(stills.back().string(), MakeScene(kW, kH, 40 + std::uint64_t(i)));
    }
    const RunResult still = Stitch(stills, dir_ / "o.png", {"--pix-fmt", "nv12"});
    EXPECT_EQ(still.status, 2);
    EXPECT_TRUE(Has(still.err, "--pix-fmt nv12 is for raw frames")) << still.err;
    EXPECT_FALSE(fs::exists(dir_ / "o.png"));
    const RunResult unknown = Stitch(inputs, dir_ / "o.yuv", {"--size", "240x160", "--pix-fmt", "yuyv"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(Has(unknown.err, "pixel format 'yuyv'")) << unknown.err;
}

// In a pipeline every side is a pipe that delivers or takes the bytes in
// pieces, at its own pace: the centre camera on standard input and the side
// cameras through process substitution, each fed 1000 bytes at a time, and
// a consumer that starts late and reads 997 bytes at a time. The panorama
// is the one stitched from files.
TEST_F(StitchChecks, PipesOnEverySideGiveTheBytesOfFiles)
{
    const struct {
        const char* name;
        std::vector<fs::path> inputs;
        std::vector<std::string> extra;
    } cases[] = {
        {"Y4M", {Y4m("l.y4m", 0, 4), Y4m("c.y4m", 1, 4), Y4m("r.y4m", 2, 4)}, {"--threads", "2"}},
        {"raw NV12",
         {Raw("l.nv12", 0, 4, 0, true), Raw("c.nv12", 1, 4, 0, true), Raw("r.nv12", 2, 4, 0, true)},
         {"--size", "240x160", "--pix-fmt", "nv12", "--mode", "crop"}},
    };
    // Single quotes protect spaces in the paths, but a path must not contain a single quote
    // itself. The extra arguments go into the script unquoted, so they have to stay free of spaces
    // and shell characters.
    const auto quoted = [](const fs::path& path) { return std::string("'") + path.string() + "'"; };
    const auto fed = [&](const fs::path& path) { return std::string("dd if=") + quoted(path) + " bs=1000 status=none"; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path fromFiles = dir_ / "files.out";
        const RunResult files = Stitch(c.inputs, fromFiles, c.extra);
        ASSERT_EQ(files.status, 0) << files.err;

        const fs::path fromPipes = dir_ / "pipes.out";
        const fs::path errors = dir_ / "errors.txt";
        // The centre input is the "-" in second place, fed by the pipe in front of the command.
        // Without pipefail the shell would report only the status of the consumer at the end, and
        // a failing stitch would go unseen.
        std::string script = "set -o pipefail\n" + fed(c.inputs[1]) + " | " + quoted(ZELVO_TOOL_PATH) + " stitch " +
                             quoted(config_) + " <(" + fed(c.inputs[0]) + ") - <(" + fed(c.inputs[2]) + ") -o -";
        for (const std::string& arg : c.extra) script += " " + arg;
        // The sleep lets the output pipe fill up so that the tool has to wait in its writes. Reads
        // of 997 bytes do not line up with the 1000 that the inputs are fed in. Standard error
        // goes to a file so that it can be checked apart from the panorama.
        script += " 2>" + quoted(errors) + " | { sleep 0.3; dd ibs=997 obs=4096 status=none; } >" + quoted(fromPipes) +
                  "\n";
        const fs::path scriptPath = WriteText(dir_ / "pipeline.sh", script);
        // The script is handed to bash because system() uses sh, which need not know pipefail or
        // process substitution.
        const int status = std::system(("bash " + quoted(scriptPath)).c_str());
        // system() returns a wait status, so the exit code may be read only once WIFEXITED has
        // confirmed a normal end.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script << ReadBytes(errors).size();
        EXPECT_EQ(ReadBytes(errors).size(), 0u);
        EXPECT_TRUE(ReadBytes(fromPipes) == ReadBytes(fromFiles));
    }
}

// Pixels that no camera covers get the bytes --background asks for; every
// other byte stays the exact composition's, which is the default.
TEST(StitchBackground, PaintsOnlyTheUncoveredPixels)
{
    const fs::path dir = TestDir();
    Config config = TinyConfig();
    // Columns [8, 12) of rows [0, 4) in the left side region: uncovered, and
    // so are the chroma samples of columns [4, 6), rows [0, 2).
    for (int y = 0; y < 4; ++y) {
        // Marking the entries invalid makes these pixels covered by no camera. The output begins
        // at panorama column 8, so they turn up in output columns [0, 4), with chroma in columns
        // [0, 2).
        for (int x = 8; x < 12; ++x) config.at(x, y).valid = 0;
    }
    const fs::path configPath = dir / "rig.cfg";
    WriteBytes(configPath, EncodeConfig(config));
    const int w = 16, h = 8;
    // A flat 16 x 8 frame of 192 bytes: 128 of Y = 100, 32 of U = 90 and 32 of V = 160. As U and V
    // differ, exchanging the planes would show.
    std::vector<std::uint8_t> frame(w * h * 3 / 2, 100);
    std::fill(frame.begin() + w * h, frame.begin() + w * h * 5 / 4, 90);
    std::fill(frame.begin() + w * h * 5 / 4, frame.end(), 160);
    const fs::path input = dir / "frame.i420";
    WriteBytes(input, frame);
    const Composed exact = ComposeDirect(configPath, 0, frame, frame, frame, w, h);
    // The offsets and loops below are written for a 32 x 8 output, so the test stops here if the
    // config ever gives another size.
    ASSERT_EQ(exact.width, 32);
    ASSERT_EQ(exact.height, 8);
    // Runs the tool and returns the bytes it wrote; the same output file is overwritten by each
    // call. The status is checked with EXPECT because the fatal ASSERT macros cannot be used in a
    // function that returns a value.
    const auto stitch = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"stitch", configPath.string(), input.string(), input.string(),
                                         input.string(), "-o", (dir / "out.i420").string(), "--size", "16x8", "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return ReadBytes(dir / "out.i420");
    };
    EXPECT_TRUE(stitch({}) == exact.bytes);
    EXPECT_TRUE(stitch({"--background", "exact"}) == exact.bytes);

    const std::size_t luma = 32 * 8, chroma = 16 * 4;
    const auto uncoveredLuma = [](int x, int y) { return x < 4 && y < 4; };   // output columns: panorama - 8
    const auto uncoveredChroma = [](int x, int y) { return x < 2 && y < 2; };
    const struct {
        const char* background;
        int y, u, v;
    } cases[] = {{"black", 16, 128, 128}, {"30,100,200", 30, 100, 200}, {"0,128,128", 0, 128, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.background);
        const std::vector<std::uint8_t> got = stitch({"--background", c.background});
        ASSERT_EQ(got.size(), exact.bytes.size());
        // Starts from the exact composition and changes only the uncovered samples, so the final
        // comparison fails if the option touches any other byte.
        std::vector<std::uint8_t> expected = exact.bytes;
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 32; ++x) {
                if (!uncoveredLuma(x, y)) continue;
                // Shows what the option replaces: the exact composition leaves luma 0 where
                // nothing covers a pixel, below the 16 that "black" asks for.
                EXPECT_EQ(exact.bytes[std::size_t(y) * 32 + x], 0);
                expected[std::size_t(y) * 32 + x] = std::uint8_t(c.y);
            }
        }
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 16; ++x) {
                if (!uncoveredChroma(x, y)) continue;
                // U follows the 256 luma bytes and V follows 64 bytes after U. Chroma sample (1,
                // 1) is thus at 256 + 16 + 1 = 273 in U and at 337 in V.
                expected[luma + std::size_t(y) * 16 + x] = std::uint8_t(c.u);
                expected[luma + chroma + std::size_t(y) * 16 + x] = std::uint8_t(c.v);
            }
        }
        EXPECT_TRUE(got == expected);
    }

    // An unknown word, too few and too many numbers, one above 255, a negative one, an empty
    // value, and spaces after the commas. All must be refused before an output file is created.
    for (const char* bad : {"grey", "1,2", "256,0,0", "1,2,3,4", "-1,0,0", "", "1, 2, 3"}) {
        SCOPED_TRACE(bad);
        ExpectOneLineFailure(RunTool({"stitch", configPath.string(), input.string(), input.string(), input.string(),
                                      "-o", (dir / "bad.i420").string(), "--size", "16x8", "--background", bad}),
                             2, "--background: expected exact, black or Y,U,V");
        EXPECT_FALSE(fs::exists(dir / "bad.i420"));
    }
    // The demo command takes the same option and must refuse a bad value with the same words and
    // status.
    ExpectOneLineFailure(RunTool({"demo", "--output-dir", (dir / "demo").string(), "--background", "grey"}), 2,
                         "--background: expected exact, black or Y,U,V");
}

// A write that fails on the writer thread ends the command with one line,
// whatever the other threads are doing.
TEST_F(StitchChecks, AWriteFailureStopsEveryStage)
{
    // On Linux /dev/full can be opened but fails each write for lack of space, so the error arises
    // while frames are in flight. If a stage kept waiting for another after the failure, the
    // command would not end and this call would not return.
    const RunResult run =
        Stitch({Y4m("l.y4m", 0, 3), Y4m("c.y4m", 1, 3), Y4m("r.y4m", 2, 3)}, "/dev/full", {"--threads", "2"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Lines(run.err), 1) << run.err;
    EXPECT_TRUE(Has(run.err, "No space left on device")) << run.err;
}

}  // namespace
}  // namespace tooltest
