// zelvo lens: the fit from real checkerboard pictures against the
// calibration shipped with them, the refusals (too few pictures, no board,
// a fit above the limit, --force), the lens file read back and damaged,
// and video input (Y4M and camera clips) with --every.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/common.h"
#include "calibration/lens_file.h"
#include "calibration/lens_fit.h"
#include "input/video.h"
#include "tool_test_support.h"

namespace tooltest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kBoards = ZELVO_CHECKERBOARD_DIR;

// left01.jpg .. left14.jpg (there is no left10.jpg).
std::vector<std::string> BoardPictures(int count = 13)
{
    std::vector<std::string> paths;
    for (int i = 1; i <= 14 && static_cast<int>(paths.size()) < count; ++i) {
        if (i == 10) continue;
        paths.push_back((kBoards / ((i < 10 ? "left0" : "left") + std::to_string(i) + ".jpg")).string());
    }
    return paths;
}

std::vector<std::string> LensArgs(const std::vector<std::string>& pictures, const fs::path& out,
                                  const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = {"lens"};
    args.insert(args.end(), pictures.begin(), pictures.end());
    args.insert(args.end(), {"--board", "9x6", "--square", "25", "-o", out.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// A lens as OpenCV's undistortion takes it.
struct Model {
    cv::Matx33d k = cv::Matx33d::eye();
    cv::Mat d;
    bool fisheye = false;
};

Model ShippedModel()
{
    cv::FileStorage file((kBoards / "left_intrinsics.yml").string(), cv::FileStorage::READ);
    Model model;
    cv::Mat k;
    file["camera_matrix"] >> k;
    model.k = cv::Matx33d(k);
    file["distortion_coefficients"] >> model.d;
    return model;
}

// Read from the JSON text itself, not through the tool's reader.
Model WrittenModel(const fs::path& path)
{
    std::ifstream in(path);
    const json lens = json::parse(in);
    Model model;
    model.k = cv::Matx33d(lens["fx"], 0, lens["cx"], 0, lens["fy"], lens["cy"], 0, 0, 1);
    model.fisheye = lens["lens"] == "fisheye";
    const std::vector<double> d = lens["distortion"];
    model.d = cv::Mat(d, true).rowRange(0, model.fisheye ? 4 : 5).clone();
    return model;
}

// The undistorted positions of the points, in the pixels of the ideal
// camera `common`, so that two models' positions can be compared.
std::vector<cv::Point2d> Undistorted(const Model& model, const std::vector<cv::Point2d>& points, const cv::Matx33d& common)
{
    std::vector<cv::Point2d> out;
    const cv::TermCriteria exact(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-14);
    if (model.fisheye) {
        cv::fisheye::undistortPoints(points, out, model.k, model.d, cv::noArray(), common, exact);
    } else {
        cv::undistortPoints(points, out, model.k, model.d, cv::noArray(), common, exact);
    }
    return out;
}

struct Agreement {
    double inHull = 0.0;   // largest difference over the part the boards cover, pixels
    double whole = 0.0;    // over the whole picture
    double ownInHull = 0.0, ownWhole = 0.0;   // the same, each undistorted to its own camera matrix
};

// Two models' undistortion compared over a grid of every 4th pixel; the
// part of the picture the boards cover is the convex hull of every corner
// found in the pictures (found here, with OpenCV alone). Undistortion is
// defined up to the ideal camera that the rays are shown with: two exact
// models of one lens with other camera matrices (the fit trades a shift of
// the principal point for the views' poses) give undistorted pictures that
// differ by a homography, and none of the distortion. So the positions of
// one are mapped onto the other's by the homography that fits best where
// the boards were (least squares), and what remains is the difference of
// the two distortions. The plain difference, each model undistorting to
// its own camera matrix, is reported too.
Agreement Compare(const Model& a, const Model& b, const std::vector<std::string>& pictures)
{
    std::vector<cv::Point2f> all;
    for (const std::string& path : pictures) {
        const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
        std::vector<cv::Point2f> corners;
        if (cv::findChessboardCorners(grey, cv::Size(9, 6), corners)) all.insert(all.end(), corners.begin(), corners.end());
    }
    EXPECT_GT(all.size(), 54u * 10);
    std::vector<cv::Point2f> hull;
    cv::convexHull(all, hull);
    std::vector<cv::Point2d> grid;
    std::vector<bool> inside;
    for (int y = 0; y <= 479; y += 4) {
        for (int x = 0; x <= 639; x += 4) {
            grid.emplace_back(x, y);
            inside.push_back(cv::pointPolygonTest(hull, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), false) >= 0);
        }
    }
    const cv::Matx33d common = b.k;
    const std::vector<cv::Point2d> ua = Undistorted(a, grid, common), ub = Undistorted(b, grid, common);
    std::vector<cv::Point2d> fromA, toB;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (inside[i]) fromA.push_back(ua[i]), toB.push_back(ub[i]);
    }
    const cv::Mat h = cv::findHomography(fromA, toB, 0);
    EXPECT_FALSE(h.empty());
    std::vector<cv::Point2d> mapped;
    cv::perspectiveTransform(ua, mapped, h);
    const std::vector<cv::Point2d> ownA = Undistorted(a, grid, a.k), ownB = Undistorted(b, grid, b.k);
    Agreement agreement;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const double difference = cv::norm(mapped[i] - ub[i]), own = cv::norm(ownA[i] - ownB[i]);
        agreement.whole = std::max(agreement.whole, difference);
        agreement.ownWhole = std::max(agreement.ownWhole, own);
        if (inside[i]) {
            agreement.inHull = std::max(agreement.inHull, difference);
            agreement.ownInHull = std::max(agreement.ownInHull, own);
        }
    }
    return agreement;
}

TEST(ToolLens, RealCheckerboardAgreesWithTheShippedCalibration)
{
    const fs::path dir = TestDir();
    const std::vector<std::string> pictures = BoardPictures();
    for (const bool fisheye : {false, true}) {
        SCOPED_TRACE(fisheye ? "fisheye" : "pinhole");
        const fs::path out = dir / (fisheye ? "fisheye.json" : "pinhole.json");
        const RunResult run = RunTool(LensArgs(pictures, out, fisheye ? std::vector<std::string>{"--fisheye"}
                                                                      : std::vector<std::string>{}));
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(Has(run.out, "found in 13 of 13 pictures (640 x 480)")) << run.out;
        EXPECT_TRUE(Has(run.out, "rms reprojection error")) << run.out;
        EXPECT_TRUE(Has(run.out, "left13.jpg")) << run.out;   // each picture's own error

        std::ifstream in(out);
        const json lens = json::parse(in);
        EXPECT_EQ(lens["width"], 640);
        EXPECT_EQ(lens["height"], 480);
        EXPECT_EQ(lens["lens"], fisheye ? "fisheye" : "pinhole");
        EXPECT_EQ(lens["image_count"], 13);
        ASSERT_EQ(lens["images"].size(), 13u);
        EXPECT_EQ(lens["images"][0]["name"], pictures[0]);
        EXPECT_LT(lens["rms"].get<double>(), 0.5);
        if (fisheye) {
            EXPECT_EQ(lens["distortion"][4], 0.0);
        }
        EXPECT_EQ(lens["board"], json({{"columns", 9}, {"rows", 6}, {"square", 25.0}}));

        const Agreement agreement = Compare(WrittenModel(out), ShippedModel(), pictures);
        std::printf("%s lens against the shipped calibration: %.3f px at most where the boards were, %.3f px over "
                    "the whole picture; each to its own camera matrix %.3f px and %.3f px\n",
                    fisheye ? "fisheye" : "pinhole", agreement.inHull, agreement.whole, agreement.ownInHull,
                    agreement.ownWhole);
        EXPECT_LT(agreement.inHull, 0.5);
        if (!fisheye) {
            // The same model as the shipped one: each undistorting to its
            // own camera matrix, no homography between them.
            EXPECT_LT(agreement.ownInHull, 0.5);
            EXPECT_LT(agreement.whole, 5.0);
        }
    }
}

// A 9 x 6 board (squares of 1) seen by an ideal camera with matrix k from
// pose (rvec, t: camera = R board + t), rendered with 8 x 8 samples a
// pixel, pixel (x, y) covering [x - 0.5, x + 0.5) x [y - 0.5, y + 0.5): the
// centre of the top-left pixel is (0, 0). White around the squares.
cv::Mat RenderBoard(const cv::Matx33d& k, const cv::Vec3d& rvec, const cv::Vec3d& t, cv::Size size)
{
    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    const cv::Matx33d h = k * cv::Matx33d(r(0, 0), r(0, 1), t[0], r(1, 0), r(1, 1), t[1], r(2, 0), r(2, 1), t[2]);
    const cv::Matx33d toBoard = h.inv();
    cv::Mat picture(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            int dark = 0;
            for (int j = 0; j < 8; ++j) {
                for (int i = 0; i < 8; ++i) {
                    const cv::Vec3d q = toBoard * cv::Vec3d(x + (i + 0.5) / 8 - 0.5, y + (j + 0.5) / 8 - 0.5, 1.0);
                    const int column = static_cast<int>(std::floor(q[0] / q[2])) + 1;
                    const int row = static_cast<int>(std::floor(q[1] / q[2])) + 1;
                    if (column >= 0 && column < 10 && row >= 0 && row < 7 && (column + row) % 2 == 0) ++dark;
                }
            }
            const auto level = static_cast<std::uint8_t>(235 - dark * 200 / 64);
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(level, level, level);
        }
    }
    return picture;
}

TEST(ToolLens, PrincipalPointInTheLibrarysPixelGrid)
{
    // A camera whose principal point is off the picture's centre by
    // fractions of a pixel: the fit must give it in the grid in which the
    // centre of the top-left pixel is (0, 0), as a ZelvoCamera takes it.
    const fs::path dir = TestDir();
    const cv::Matx33d k(280, 0, 157.25, 0, 280, 121.75, 0, 0, 1);
    const struct {
        cv::Vec3d rvec, t;
    } poses[] = {
        {{0.5, 0, 0}, {-4.5, -2.5, 13}},    {{-0.5, 0, 0}, {-4.5, -2.5, 13}},   {{0, 0.55, 0}, {-5.5, -3, 14}},
        {{0, -0.55, 0}, {-3.5, -2, 14}},    {{0.4, 0.4, 0.1}, {-6.5, -4.5, 15}}, {{-0.4, 0.35, -0.1}, {-2.5, -1, 14}},
        {{0.35, -0.4, 0.2}, {-5.5, -0.5, 15}}, {{0.1, 0.1, 0.4}, {-4, -3.5, 12}},  {{-0.45, -0.4, 0}, {-2, -4.5, 15}},
        {{0.45, -0.35, -0.3}, {-7, -1, 15}},
    };
    std::vector<std::string> pictures;
    cv::Point2d meanOffset(0, 0);
    double farthest = 0.0;
    int corners = 0;
    for (const auto& pose : poses) {
        const fs::path path = dir / ("view" + std::to_string(pictures.size()) + ".png");
        const cv::Mat picture = RenderBoard(k, pose.rvec, pose.t, cv::Size(320, 240));
        cv::imwrite(path.string(), picture);
        pictures.push_back(path.string());
        // Each corner found lies where the camera puts it (the detector may
        // number the corners from the other end: the nearest is compared).
        std::vector<cv::Point3d> board;
        for (int r = 0; r < 6; ++r) {
            for (int c = 0; c < 9; ++c) board.emplace_back(c, r, 0);
        }
        std::vector<cv::Point2d> truth;
        cv::projectPoints(board, pose.rvec, pose.t, k, cv::noArray(), truth);
        cv::Mat grey;
        cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
        const std::vector<cv::Point2f> found = zelvo::tool::FindBoardCorners(grey, {9, 6, 1.0});
        ASSERT_EQ(found.size(), truth.size());
        for (const cv::Point2d& t : truth) {
            cv::Point2d nearest = found[0];
            for (const cv::Point2f& f : found) {
                if (cv::norm(cv::Point2d(f) - t) < cv::norm(nearest - t)) nearest = f;
            }
            meanOffset += nearest - t;
            farthest = std::max(farthest, cv::norm(nearest - t));
            ++corners;
        }
    }
    meanOffset *= 1.0 / corners;
    EXPECT_LT(std::fabs(meanOffset.x), 0.02);
    EXPECT_LT(std::fabs(meanOffset.y), 0.02);
    EXPECT_LT(farthest, 0.2);
    const fs::path out = dir / "lens.json";
    std::vector<std::string> args = {"lens"};
    args.insert(args.end(), pictures.begin(), pictures.end());
    args.insert(args.end(), {"--board", "9x6", "-o", out.string()});
    const RunResult run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_TRUE(Has(run.out, "found in 10 of 10 pictures")) << run.out;
    const zelvo::tool::LensFile lens = zelvo::tool::ReadLensFile(out);
    // The principal point is the fit's least certain figure (it trades
    // against the tangential terms and the poses): a few tenths of a pixel.
    EXPECT_NEAR(lens.camera.cx, 157.25, 0.3);
    EXPECT_NEAR(lens.camera.cy, 121.75, 0.3);
    EXPECT_NEAR(lens.camera.fx, 280, 1.0);
    EXPECT_NEAR(lens.camera.fy, 280, 1.0);
    EXPECT_LT(lens.rms, 0.1);
}

TEST(ToolLens, BlurredBoardFoundByTheSecondSearch)
{
    // Blurred this much, the first search finds no board; the second finds
    // it, every corner near where the sharp picture has it (within the
    // pixel or so by which so strong a blur moves the corners of a board
    // seen at a slant).
    const cv::Mat sharp = cv::imread(BoardPictures(1)[0], cv::IMREAD_GRAYSCALE);
    cv::Mat blurred;
    cv::GaussianBlur(sharp, blurred, cv::Size(0, 0), 5.0);
    std::vector<cv::Point2f> first;
    ASSERT_FALSE(cv::findChessboardCorners(blurred, cv::Size(9, 6), first, cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE));
    const std::vector<cv::Point2f> expected = zelvo::tool::FindBoardCorners(sharp, {9, 6, 1.0});
    const std::vector<cv::Point2f> found = zelvo::tool::FindBoardCorners(blurred, {9, 6, 1.0});
    ASSERT_EQ(expected.size(), 54u);
    ASSERT_EQ(found.size(), 54u);
    for (const cv::Point2f& e : expected) {
        double nearest = 1e9;
        for (const cv::Point2f& f : found) nearest = std::min(nearest, cv::norm(f - e));
        EXPECT_LT(nearest, 1.5);
    }
}

TEST(ToolLens, RefusesUnusableFitsAndForceWritesThem)
{
    const fs::path dir = TestDir();
    cv::imwrite((dir / "blank.png").string(), cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
    cv::imwrite((dir / "small.png").string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar(128, 128, 128)));
    const std::string blank = (dir / "blank.png").string();
    WriteText(dir / "empty.y4m", "YUV4MPEG2 W640 H480 F25:1 Ip C420jpeg\n");
    const std::string empty = (dir / "empty.y4m").string();
    const std::vector<std::string> four = BoardPictures(4);
    std::vector<std::string> withBlank = BoardPictures(6);
    withBlank.insert(withBlank.begin() + 2, blank);
    std::vector<std::string> withSmall = BoardPictures(6);
    withSmall.push_back((dir / "small.png").string());

    struct Case {
        const char* name;
        std::vector<std::string> pictures;
        std::vector<std::string> extra;
        int status;
        bool written;
        std::string words;   // in the one line on standard error, or on standard output when it succeeds
    };
    const Case cases[] = {
        {"four pictures", four, {}, 1, false, "found in 4 pictures; a lens needs at least 5"},
        {"four pictures, forced", four, {"--force"}, 1, true, "written anyway (--force)"},
        {"no board anywhere", {blank, blank}, {}, 1, false, "no board of 9 x 6 inner corners found in any of the 2 pictures"},
        {"no board, forced", {blank}, {"--force"}, 1, false, "no board of 9 x 6"},
        {"above the limit", BoardPictures(), {"--max-error", "0.1"}, 1, false, "above 0.1 px (--max-error)"},
        {"above the limit, forced", BoardPictures(), {"--max-error", "0.1", "--force"}, 1, true, "written anyway"},
        {"one picture without the board", withBlank, {}, 0, true, "no board found in: " + blank},
        {"a picture of another size", withSmall, {}, 1, false, "is 320 x 240, the pictures before it 640 x 480"},
        {"a video without frames", {empty}, {"--force"}, 1, false, "no pictures: every video given is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "lens.json";
        WriteText(out, "what was there\n");
        const RunResult run = RunTool(LensArgs(c.pictures, out, c.extra));
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            EXPECT_TRUE(Has(run.out, c.words)) << run.out;
        } else {
            ExpectOneLineFailure(run, c.status, c.words);
        }
        const std::vector<std::uint8_t> bytes = ReadBytes(out);
        const std::string text(bytes.begin(), bytes.end());
        if (c.written) {
            EXPECT_NE(text, "what was there\n");
            EXPECT_NO_THROW(zelvo::tool::ReadLensFile(out));
        } else {
            EXPECT_EQ(text, "what was there\n");
        }
        EXPECT_TRUE(FilesStartingWith(dir, ".lens.json").empty());
    }

    // The picture without the board is named in the file too, and not counted.
    RunResult run = RunTool(LensArgs(withBlank, dir / "lens.json"));
    ASSERT_EQ(run.status, 0) << run.err;
    const zelvo::tool::LensFile lens = zelvo::tool::ReadLensFile(dir / "lens.json");
    EXPECT_EQ(lens.images.size(), 6u);
    EXPECT_EQ(lens.withoutBoard, std::vector<std::string>{blank});

    // On standard output, the lens alone: the report would spoil the JSON.
    run = RunTool(LensArgs(BoardPictures(6), "-"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(zelvo::tool::ParseLensFile(run.out, "standard output").images.size(), 6u);

    // An output that is one of the inputs is refused before anything is read.
    const fs::path copy = dir / "left01.jpg";
    fs::copy_file(four[0], copy);
    run = RunTool(LensArgs({copy.string(), four[1]}, copy));
    ExpectOneLineFailure(run, 1, "");
    EXPECT_EQ(ReadBytes(copy), ReadBytes(four[0]));
    ExpectOneLineFailure(RunTool({"lens", four[0], "--board", "9", "-o", (dir / "x.json").string()}), 2,
                         "not of the form COLUMNSxROWS");
}

TEST(ToolLens, LensFileReadsBackAndDamageIsNamed)
{
    zelvo::tool::LensFile lens;
    lens.camera.width = 640;
    lens.camera.height = 480;
    lens.camera.lens = ZELVO_LENS_FISHEYE;
    lens.camera.fx = 1.0 / 3.0 + 500;
    lens.camera.fy = 501.25;
    lens.camera.cx = 319.5;
    lens.camera.cy = 239.5 + 1e-9;
    const double distortion[5] = {0.1, -0.02, 1e-17, -3.5e-4, 0};
    std::copy(std::begin(distortion), std::end(distortion), lens.camera.distortion);
    lens.rms = 0.2;
    lens.images = {{"a.jpg", 0.1}, {"clip.y4m frame 3", 0.3}};
    lens.withoutBoard = {"b.jpg"};
    lens.board = {9, 6, 25.0};
    const std::string text = zelvo::tool::FormatLensFile(lens);
    const zelvo::tool::LensFile back = zelvo::tool::ParseLensFile(text, "lens");
    EXPECT_EQ(back.camera.lens, ZELVO_LENS_FISHEYE);
    EXPECT_EQ(back.camera.width, 640);
    EXPECT_EQ(back.camera.fx, lens.camera.fx);   // every double exactly
    EXPECT_EQ(back.camera.cy, lens.camera.cy);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(back.camera.distortion[i], distortion[i]);
    EXPECT_EQ(back.camera.rotation[0], 1.0);
    EXPECT_EQ(back.images.size(), 2u);
    EXPECT_EQ(back.images[1].name, "clip.y4m frame 3");
    EXPECT_EQ(back.withoutBoard, lens.withoutBoard);
    EXPECT_EQ(back.board.columns, 9);

    const json good = json::parse(text);
    struct Damage {
        const char* key;       // changed (or removed, when value is null)
        json value;
        const char* words;
    };
    const Damage damages[] = {
        {"fx", nullptr, "\"fx\" is missing"},
        {"fy", -1.0, "\"fy\" is not above 0"},
        {"lens", "wide", "\"lens\" is \"wide\""},
        {"distortion", json::array({0, 0, 0, 0}), "\"distortion\" is not an array of 5"},
        {"width", 0, "\"width\" is not a whole number from 1"},
        {"image_count", 3, "\"image_count\" is 3, but \"images\" lists 2"},
        {"format", "zelvo-lens-2", "\"format\" is not \"zelvo-lens-1\""},
        {"board", json::object({{"columns", 9}, {"rows", 6}}), "\"board.square\" is missing"},
        {"images", json::array({json::object({{"name", 3}, {"rms", 0.1}})}), "\"images[0].name\" is not a string"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.key);
        json damaged = good;
        if (d.value.is_null()) {
            damaged.erase(d.key);
        } else {
            damaged[d.key] = d.value;
        }
        try {
            zelvo::tool::ParseLensFile(damaged.dump(), "lens.json");
            ADD_FAILURE() << "accepted";
        } catch (const zelvo::tool::ToolError& error) {
            EXPECT_TRUE(Has(error.what(), d.words)) << error.what();
            EXPECT_TRUE(Has(error.what(), "lens.json: ")) << error.what();
        }
    }
    EXPECT_THROW(zelvo::tool::ParseLensFile("{\"format\":", "x"), zelvo::tool::ToolError);
    EXPECT_THROW(zelvo::tool::ParseLensFile("[1, 2]", "x"), zelvo::tool::ToolError);
}

TEST(ToolLens, VideoFramesEveryNth)
{
    const fs::path dir = TestDir();
    // Frames 1, 3, 5, ... show the board; 2, 4, 6, ... are grey.
    const fs::path clip = dir / "clip.y4m";
    {
        std::ofstream out(clip, std::ios::binary);
        out << "YUV4MPEG2 W640 H480 F25:1 Ip A1:1 C420jpeg\n";
        const std::vector<std::uint8_t> grey = ToI420(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
        for (const std::string& picture : BoardPictures(6)) {
            const std::vector<std::uint8_t> board = ToI420(cv::imread(picture, cv::IMREAD_COLOR));
            for (const std::vector<std::uint8_t>* frame : {&board, &grey}) {
                out << "FRAME\n";
                out.write(reinterpret_cast<const char*>(frame->data()), static_cast<std::streamsize>(frame->size()));
            }
        }
    }
    const fs::path out = dir / "lens.json";
    RunResult run = RunTool({"lens", clip.string(), "--board", "9x6", "--every", "2", "-o", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "found in 6 of 6 pictures")) << run.out;
    zelvo::tool::LensFile lens = zelvo::tool::ReadLensFile(out);
    ASSERT_EQ(lens.images.size(), 6u);
    EXPECT_EQ(lens.images[0].name, clip.string() + " frame 1");
    EXPECT_EQ(lens.images[5].name, clip.string() + " frame 11");
    EXPECT_TRUE(lens.withoutBoard.empty());
    EXPECT_LT(lens.rms, 1.0);

    run = RunTool({"lens", clip.string(), "--board", "9x6", "-o", out.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "found in 6 of 12 pictures")) << run.out;
    lens = zelvo::tool::ReadLensFile(out);
    ASSERT_EQ(lens.withoutBoard.size(), 6u);
    EXPECT_EQ(lens.withoutBoard[0], clip.string() + " frame 2");

    // Every third frame: frames 1, 4, 7, 10, of which two show the board.
    run = RunTool({"lens", clip.string(), "--board", "9x6", "--every", "3", "-o", out.string()});
    ExpectOneLineFailure(run, 1, "found in 2 pictures");
}

// The frames of container video as the calibrations see them: each the
// luma of its colours (BGR weighed as OpenCV's grey), in the clip's order,
// counted from 1. Strong colours tell a swapped channel order apart.
TEST(ToolLens, ClipFramesAreTheirLumaInOrder)
{
    const fs::path dir = TestDir();
    const cv::Scalar colours[3][2] = {{{0, 0, 255}, {255, 0, 0}}, {{0, 255, 0}, {0, 0, 255}}, {{255, 0, 0}, {0, 255, 0}}};
    std::vector<cv::Mat> frames;
    for (const auto& pair : colours) {
        cv::Mat frame(64, 64, CV_8UC3, pair[0]);
        frame(cv::Rect(32, 0, 32, 64)).setTo(pair[1]);
        frames.push_back(frame);
    }
    std::vector<fs::path> clips = {dir / "colours.avi"};
    ASSERT_TRUE(WriteClip(clips[0], "MJPG", frames));
    if (WriteClip(dir / "colours.mkv", "FFV1", frames)) clips.push_back(dir / "colours.mkv");
    for (const fs::path& clip : clips) {
        SCOPED_TRACE(clip.string());
        ASSERT_TRUE(zelvo::tool::IsContainerVideo(clip));
        zelvo::tool::VideoFrames video(clip, "calibration", 64);
        EXPECT_EQ(video.size(), cv::Size(64, 64));
        cv::Mat grey;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(video.Read(grey));
            EXPECT_EQ(video.framesRead(), static_cast<long long>(i) + 1);
            ASSERT_EQ(grey.type(), CV_8UC1);
            cv::Mat expected, difference;
            cv::cvtColor(frames[i], expected, cv::COLOR_BGR2GRAY);
            cv::absdiff(grey, expected, difference);
            // Inside each half, away from the edge that JPEG's chroma blurs.
            EXPECT_LE(cv::norm(difference(cv::Rect(0, 0, 24, 64)), cv::NORM_INF), 3.0) << "frame " << i + 1;
            EXPECT_LE(cv::norm(difference(cv::Rect(40, 0, 24, 64)), cv::NORM_INF), 3.0) << "frame " << i + 1;
        }
        EXPECT_FALSE(video.Read(grey));
        // Frames above the limit are refused before any is decoded.
        EXPECT_THROW(zelvo::tool::VideoFrames(clip, "calibration", 63), zelvo::tool::ToolError);
    }
    // Stills stay stills by their first bytes, whatever their names.
    const fs::path jpegAsMp4 = dir / "still.mp4";
    fs::copy_file(BoardPictures(1)[0], jpegAsMp4, fs::copy_options::overwrite_existing);
    EXPECT_FALSE(zelvo::tool::IsContainerVideo(BoardPictures(1)[0]));
    EXPECT_FALSE(zelvo::tool::IsContainerVideo(jpegAsMp4));
    EXPECT_FALSE(zelvo::tool::IsContainerVideo(WriteText(dir / "text.png", "not an image")));
    EXPECT_TRUE(zelvo::tool::IsContainerVideo(WriteText(dir / "text.mkv", "not a video")));
    // A video under any name is one.
    fs::copy_file(clips[0], dir / "colours.bin", fs::copy_options::overwrite_existing);
    EXPECT_TRUE(zelvo::tool::IsContainerVideo(dir / "colours.bin"));
}

// The sample pictures as camera clips: an AVI (MJPG, lossy, at its highest
// quality) and, where FFmpeg writes it, a lossless MKV (FFV1).
TEST(ToolLens, ClipsGiveTheLensOfTheirFrames)
{
    const fs::path dir = TestDir();
    const std::vector<std::string> stills = BoardPictures();
    std::vector<cv::Mat> frames;
    for (const std::string& path : stills) frames.push_back(cv::imread(path, cv::IMREAD_COLOR));
    const fs::path avi = dir / "clip.avi", mkv = dir / "clip.mkv";
    ASSERT_TRUE(WriteClip(avi, "MJPG", frames));
    const bool lossless = WriteClip(mkv, "FFV1", frames);

    const fs::path stillsLens = dir / "stills.json";
    ASSERT_EQ(RunTool(LensArgs(stills, stillsLens)).status, 0);
    std::ifstream stillsIn(stillsLens);
    const json expected = json::parse(stillsIn);

    for (const fs::path& clip : {avi, mkv}) {
        if (clip == mkv && !lossless) continue;
        SCOPED_TRACE(clip.string());
        const fs::path out = dir / "clip.json";
        const RunResult run = RunTool(LensArgs({clip.string()}, out, {"--every", "1"}));
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(Has(run.out, "found in 13 of 13 pictures (640 x 480)")) << run.out;
        std::ifstream in(out);
        const json lens = json::parse(in);
        ASSERT_EQ(lens["images"].size(), 13u);
        for (std::size_t i = 0; i < 13; ++i) {
            EXPECT_EQ(lens["images"][i]["name"], clip.string() + " frame " + std::to_string(i + 1));
            // Each frame's own error is its still's: frames out of order
            // would swap pictures whose errors differ by 0.02 to 0.3 px.
            const double rms = lens["images"][i]["rms"], stillRms = expected["images"][i]["rms"];
            if (clip == mkv) EXPECT_EQ(rms, stillRms) << i;
            else EXPECT_NEAR(rms, stillRms, 0.01) << i;
        }
        if (clip == mkv) {
            // Lossless: the stills' own pictures, so their lens to the bit.
            for (const char* key : {"fx", "fy", "cx", "cy", "distortion", "rms"}) EXPECT_EQ(lens[key], expected[key]) << key;
        } else {
            for (const char* key : {"fx", "fy", "cx", "cy"}) EXPECT_NEAR(lens[key].get<double>(), expected[key].get<double>(), 0.3) << key;
            EXPECT_NEAR(lens["rms"].get<double>(), expected["rms"].get<double>(), 0.01);
            const Agreement agreement = Compare(WrittenModel(out), WrittenModel(stillsLens), stills);
            EXPECT_LT(agreement.inHull, 0.1);
        }
    }

    // Every 4th frame: frames 1, 5, 9 and 13, too few for a lens unless forced.
    const fs::path out = dir / "every4.json";
    const RunResult run = RunTool(LensArgs({avi.string()}, out, {"--every", "4", "--force"}));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(Has(run.out, "found in 4 of 4 pictures")) << run.out;
    const zelvo::tool::LensFile lens = zelvo::tool::ReadLensFile(out);
    std::vector<std::string> names;
    for (const zelvo::tool::LensFile::Picture& picture : lens.images) names.push_back(picture.name);
    const std::string base = avi.string() + " frame ";
    EXPECT_EQ(names, (std::vector<std::string>{base + "1", base + "5", base + "9", base + "13"}));
}

// Clips that cannot be read: one line naming the file, status 1, the
// output left as it was and no temporary file.
TEST(ToolLens, DamagedOrEmptyClipsAreNamed)
{
    const fs::path dir = TestDir();
    std::vector<cv::Mat> frames;
    for (const std::string& path : BoardPictures(6)) frames.push_back(cv::imread(path, cv::IMREAD_COLOR));
    ASSERT_TRUE(WriteClip(dir / "whole.avi", "MJPG", frames));
    ASSERT_TRUE(WriteClip(dir / "empty.avi", "MJPG", {}));
    const std::vector<std::uint8_t> whole = ReadBytes(dir / "whole.avi");
    WriteBytes(dir / "cut.avi", std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
    std::vector<std::uint8_t> damaged = whole;
    std::fill(damaged.begin() + damaged.size() / 2, damaged.begin() + damaged.size() / 2 + 60000, 0);
    WriteBytes(dir / "damaged.avi", damaged);
    std::vector<std::uint8_t> garbage(20000);
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 7919 % 251);
    WriteBytes(dir / "garbage.mp4", garbage);
    WriteText(dir / "text.png", "not an image");

    struct Case {
        const char* name;
        std::string words;
    };
    const Case cases[] = {
        {"cut.avi", "its header counts cannot be read (the file is damaged or cut short)"},
        {"damaged.avi", "its header counts cannot be read"},
        {"garbage.mp4", "not a video that FFmpeg can read"},
        {"empty.avi", "it holds no frames"},
        {"text.png", "not a PNG or JPEG image"},   // no video, and FFmpeg's own words kept quiet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "lens.json";
        WriteText(out, "what was there\n");
        const std::string input = (dir / c.name).string();
        const RunResult run = RunTool(LensArgs({BoardPictures(1)[0], input}, out, {"--force"}));
        ExpectOneLineFailure(run, 1, c.words);
        EXPECT_TRUE(Has(run.err, input)) << run.err;
        const std::vector<std::uint8_t> bytes = ReadBytes(out);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "what was there\n");
        EXPECT_TRUE(FilesStartingWith(dir, ".lens.json").empty());
    }
}

}  // namespace
}  // namespace tooltest
