// Tests of what the tool checks before it trusts a result: calibrations
// that composition would refuse or that fit badly, the spread of the pairs
// that --auto keeps, the cropped rectangle that calibrate stores, and the
// inputs and outputs of stitch (image formats by name, Y4M marks, streams
// that end early, NV12).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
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

// Cameras of 240 x 160; the left image sees panorama pixel (X, Y) at
// (X - 180, Y - 2), the right image at (X - 300, Y + 3).
constexpr int kW = 240;
constexpr int kH = 160;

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

fs::path WriteText(const fs::path& path, const std::string& text)
{
    WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
    return path;
}

int Lines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

bool Has(const std::string& text, const std::string& words)
{
    return text.find(words) != std::string::npos;
}

// ---- calibrate: the checks after writing -------------------------------------------

struct CalibrateCase {
    const char* name;
    void (*change)(json&);
    std::vector<std::string> extra;
    int status;
    const char* words;   // in the one line on standard error ("" when status is 0)
    bool replaces;       // the config under its final name is the new one
};

TEST(CalibrateChecks, RefuseWhatCompositionRefusesOrWhatFitsBadly)
{
    const auto none = [](json&) {};
    const auto typo = [](json& p) { p["left"][1]["left"][1] = 88; };   // 60 px off in v
    const auto odd = [](json& p) { p["width"] = 241; };
    // All left pairs in the centre image's first 20 columns: the blend zone
    // around their mean column starts left of the centre frame.
    const auto edge = [](json& p) {
        const int centres[5][2] = {{2, 10}, {20, 20}, {4, 140}, {18, 130}, {10, 80}};
        for (int i = 0; i < 5; ++i) {
            p["left"][i]["centre"] = {centres[i][0], centres[i][1]};
            p["left"][i]["left"] = {centres[i][0] + 60, centres[i][1] - 2};
        }
    };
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
    const std::vector<std::uint8_t> before = {'o', 'l', 'd'};
    for (const CalibrateCase& c : cases) {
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
            EXPECT_TRUE(Has(run.out, "checks passed")) << run.out;
        } else {
            EXPECT_EQ(Lines(run.err), 1) << run.err;
            EXPECT_TRUE(Has(run.err, c.words)) << run.err;
            EXPECT_TRUE(Has(run.err, c.replaces ? "written anyway" : "not written")) << run.err;
            if (!c.replaces) EXPECT_TRUE(Has(run.err, "--force writes the config")) << run.err;
        }
        if (c.replaces) {
            EXPECT_EQ(DecodeConfig(ReadBytes(config)).header.field[kMapWidth], 3 * pairs["width"].get<int>());
        } else {
            EXPECT_TRUE(ReadBytes(config) == before);
        }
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

// A wrong pair drags the least-squares fit towards itself; the check must
// name the wrong one wherever it sits in the list, on either side.
TEST(CalibrateChecks, NameTheWrongPairByLeaveOneOut)
{
    const fs::path dir = TestDir();
    for (const char* side : {"left", "right"}) {
        for (int wrong = 0; wrong < 5; ++wrong) {
            SCOPED_TRACE(std::string(side) + " pair " + std::to_string(wrong));
            json pairs = ShiftPairs();
            json& point = pairs[side][wrong][side];
            // 12 and 25 pixels towards the middle of the image.
            point[0] = point[0].get<int>() + (point[0].get<int>() < kW / 2 ? 12 : -12);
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
    ASSERT_EQ(RunTool({"crop", (dir / "refitted.cfg").string(), "--fit"}).status, 0);
    EXPECT_TRUE(ReadBytes(dir / "fitted.cfg") == ReadBytes(dir / "refitted.cfg"));
    EXPECT_FALSE(ReadBytes(dir / "fitted.cfg") == ReadBytes(dir / "library.cfg"));
}

// Features only in two small patches, one in each overlap: the matches
// crowd together, and snapping them to whole pixels could carry two kept
// pairs onto neighbouring pixels.
TEST(CalibrateChecks, AutoKeepsPairsApart)
{
    const fs::path dir = TestDir();
    cv::Mat scene(kH, 3 * kW, CV_8UC3, cv::Scalar(120, 120, 120));
    MakeScene(70, 70, 5).copyTo(scene(cv::Rect(255, 45, 70, 70)));
    MakeScene(70, 70, 6).copyTo(scene(cv::Rect(395, 40, 70, 70)));
    const double offsets[3][2] = {{-180, -2}, {-240, 0}, {-300, 3}};
    const char* names[3] = {"left.png", "centre.png", "right.png"};
    for (int i = 0; i < 3; ++i) {
        const cv::Matx33d toImage(1, 0, offsets[i][0], 0, 1, offsets[i][1], 0, 0, 1);
        cv::imwrite((dir / names[i]).string(), RenderView(scene, toImage, kW, kH));
    }
    RunTool({"calibrate", "--auto", (dir / names[0]).string(), (dir / names[1]).string(), (dir / names[2]).string(),
             "-o", (dir / "rig.cfg").string()});
    ASSERT_TRUE(fs::exists(dir / "rig.pairs.json"));
    const std::vector<std::uint8_t> bytes = ReadBytes(dir / "rig.pairs.json");
    const json pairs = json::parse(bytes.begin(), bytes.end());
    for (const char* side : {"left", "right"}) {
        SCOPED_TRACE(side);
        const json& list = pairs[side];
        EXPECT_GE(list.size(), 4u);
        for (std::size_t i = 0; i < list.size(); ++i) {
            for (std::size_t j = i + 1; j < list.size(); ++j) {
                for (const char* image : {"centre", side}) {
                    const double d = std::hypot(list[i][image][0].get<double>() - list[j][image][0].get<double>(),
                                                list[i][image][1].get<double>() - list[j][image][1].get<double>());
                    EXPECT_GE(d, 8.0) << image << " points of pairs " << i << " and " << j;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tooltest
