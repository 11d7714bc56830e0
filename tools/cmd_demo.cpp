// zelvo demo: the whole pipeline on a built-in photograph, with a ground
// truth to measure against. Three camera views of the photograph are made
// under known transforms (the centre one a plain crop, the side ones under
// perspective), the pairs are found in them as `calibrate --auto` would,
// the library calibrates and stitches, and the panorama is compared with
// the photograph itself.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration/calibration.h"
#include "commands.h"
#include "base/common.h"
#include "composer.h"
#include "info/config_check.h"
#include "info/config_reader.h"
#include "calibration/crop.h"
#include "base/frames.h"
#include "output/image.h"
#include "calibration/pairs.h"
#include "render.h"
#include "report.h"

namespace zelvo::tool {

// Registers the demo subcommand and runs it as one sequence in RunDemo, where each step feeds the
// next. The warped views give the pairs, the pairs give rig.cfg, and that file is read back,
// possibly tightened, and loaded by the composers. The known side transforms judge the table,
// while the matching part of the photograph judges the pictures, as BGR in Psnr and as I420 in
// Measure. Columns are panorama columns nearly everywhere, so code that indexes a stitched picture
// must first subtract the column where that picture starts.
extern const unsigned char kDemoScene[];
extern const std::size_t kDemoSceneSize;

CLI::App* AddDemoCommand(CLI::App& app, DemoOptions& options)
{
    CLI::App* command = app.add_subcommand("demo", "Run the whole pipeline on a built-in photograph and measure it");
    command->footer("Run the whole pipeline on a built-in photograph: make three overlapping camera views under\n"
        "known transforms, find the pairs, calibrate, stitch, and report the quality against the\n"
        "photograph and the time each step takes. Needs no input and no network.");
    // capture_default_str records the value that options holds at this moment for the help text,
    // so defaults must be in place before this call.
    command->add_option("-o,--output-dir", options.outputDir, "directory for the pictures and files")
        ->capture_default_str();
    command->add_option("--background", options.background,
                        "bytes of uncovered pixels in the stitched panoramas: exact, black or Y,U,V (as for stitch)")
        ->capture_default_str()
        ->type_name("exact|black|Y,U,V");
    command->add_flag("-q,--quiet", options.quiet, "print nothing on success");
    return command;
}

namespace {

// The rig: cameras of kWidth x kHeight; panorama pixel (X, Y) shows scene
// pixel (X + kSceneX, Y + kSceneY) of the photograph.
constexpr int kWidth = 480;
// Three frames side by side make a panorama of 1440 x 320, so the photograph must reach at least
// column 1440 and row 352 (32 + 320).
constexpr int kHeight = 320;
constexpr int kSceneX = 0;
// Panorama pixel (480, 0), the top left of the centre frame, is scene pixel (480, 32).
constexpr int kSceneY = 32;

// Where the side cameras' image corners (top left, top right, bottom right,
// bottom left) lie in the panorama, in units of the frame size. Each side
// view overlaps the centre frame by about a quarter of its width and sees
// the scene at an angle: its outer edge is the taller one, as for a camera
// turned outwards, with a slight roll.
struct Quad {
    // Index i names the same corner in x and y, and SideTransform pairs it with image corner i, so
    // the order of the four values must not change.
    double x[4];
    double y[4];
};
// For the left camera the top right corner lies at x = 1.29 * 480 = 619.2, about 139 columns into
// the centre frame, which starts at 480. Its outer edge spans 1.13 frame heights (-0.05 to 1.08)
// and its inner edge 0.98 (0.03 to 1.01).
constexpr Quad kLeftQuad = {{0.22, 1.29, 1.27, 0.20}, {-0.05, 0.03, 1.01, 1.08}};
constexpr Quad kRightQuad = {{1.73, 2.80, 2.78, 1.71}, {0.02, -0.06, 1.05, 0.97}};

// The panorama-to-side-image transform of a side camera.
cv::Matx33d SideTransform(const Quad& quad)
{
    // The panorama corners go in as the source and the image corners as the destination, which
    // fixes the direction of the result. For the left camera, panorama point (105.6, -16) maps to
    // image point (0, 0). Swapping the two lists would give the inverse transform.
    std::vector<cv::Point2f> panorama;
    for (int i = 0; i < 4; ++i) panorama.emplace_back(float(quad.x[i] * kWidth), float(quad.y[i] * kHeight));
    const std::vector<cv::Point2f> image = {{0.f, 0.f}, {float(kWidth), 0.f}, {float(kWidth), float(kHeight)},
                                            {0.f, float(kHeight)}};
    return cv::Matx33d(cv::getPerspectiveTransform(panorama, image));
}

// Homogeneous matrix that adds (x, y) to a point; being 3 x 3, it can be multiplied with the
// perspective transforms.
cv::Matx33d Translation(double x, double y)
{
    return {1, 0, x, 0, 1, y, 0, 0, 1};
}

// Maps a point through a homography. Dividing by the third coordinate is what makes the
// perspective, and the point must not lie on the line where that coordinate is zero. For a plain
// translation the divisor is 1.
cv::Point2d Apply(const cv::Matx33d& h, double x, double y)
{
    const double d = h(2, 0) * x + h(2, 1) * y + h(2, 2);
    return {(h(0, 0) * x + h(0, 1) * y + h(0, 2)) / d, (h(1, 0) * x + h(1, 1) * y + h(1, 2)) / d};
}

// Runs the step once, on the calling thread, and returns the elapsed time. The clock is steady, so
// a change of the system time cannot distort the figure.
double Milliseconds(const std::function<void()>& step)
{
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Peak signal-to-noise ratio in dB of two 8-bit pictures of equal size and type, over all channels
// together; three are summed. A difference of one level everywhere gives an mse of 1 and so about
// 48.1 dB.
double Psnr(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    // Squares need the wider type: in 8 bits, any difference of 16 or more would saturate at 255.
    difference.convertTo(difference, CV_64F);
    const cv::Scalar sums = cv::sum(difference.mul(difference));
    const double mse = (sums[0] + sums[1] + sums[2]) / (double(a.total()) * a.channels());
    // Identical pictures would divide by zero, so they are given a fixed 99 dB.
    return mse <= 1e-12 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Distances in pixels of the side image. With entries at 0, the mean and maximum are 0 because
// nothing was compared, not because the table is exact.
struct TableError {
    double mean = 0.0;
    double max = 0.0;
    long long entries = 0;
};

// How far the table's sampling positions lie from the true ones, over the
// valid entries of a side in the cropped window.
TableError CompareTable(const ConfigFile& config, const cv::Matx33d& truth, int x0, int x1, int y0, int y1)
{
    TableError error;
    double sum = 0.0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const MapEntry* entry = config.At(x, y);
            // A position outside the table or marked invalid has no sampling position to compare,
            // so it counts neither as an error nor as an entry.
            if (entry == nullptr || entry->valid == 0) continue;
            const cv::Point2d expected = Apply(truth, x, y);
            const double distance = std::hypot(EntryU(*entry) - expected.x, EntryV(*entry) - expected.y);
            sum += distance;
            error.max = std::max(error.max, distance);
            ++error.entries;
        }
    }
    if (error.entries > 0) error.mean = sum / double(error.entries);
    return error;
}

// Joins three 8-bit BGR views of equal size with white gaps. For views 480 wide the result is 1464
// wide, and the views start at columns 0, 492 and 984.
cv::Mat SideBySide(const cv::Mat& left, const cv::Mat& centre, const cv::Mat& right)
{
    const int gap = 12;
    cv::Mat out(left.rows, left.cols * 3 + gap * 2, CV_8UC3, cv::Scalar(255, 255, 255));
    left.copyTo(out(cv::Rect(0, 0, left.cols, left.rows)));
    centre.copyTo(out(cv::Rect(left.cols + gap, 0, centre.cols, centre.rows)));
    right.copyTo(out(cv::Rect(2 * (left.cols + gap), 0, right.cols, right.rows)));
    return out;
}


// How a side camera's picture differs from the centre one's: every channel
// scaled by gain, then blue and red shifted (a white balance of its own).
struct Look {
    // The gain is a factor, while blue and red are offsets in levels on the 0 to 255 scale.
    double gain;
    double blue;
    double red;
};
// A grey of 100 in all channels becomes B 118, G 130, R 140 in the left view and B 85, G 75, R 67
// in the right one.
constexpr Look kLeftLook = {1.3, -12.0, 10.0};
constexpr Look kRightLook = {0.75, 10.0, -8.0};

cv::Mat Shoot(const cv::Mat& view, const Look& look)
{
    // Both steps saturate, and the gain comes first. A level of 200 in the left view would be 260
    // and is cut to 255 before blue drops to 243, so the detail in such highlights is gone before
    // stitching.
    cv::Mat out;
    view.convertTo(out, CV_8UC3, look.gain);
    cv::add(out, cv::Scalar(look.blue, 0, look.red), out, cv::noArray(), CV_8UC3);
    return out;
}

// Figures of a full-mode panorama against the photograph over the rows
// of a window.
struct StitchFigures {
    // Index 0 is the left blend zone and index 1 the right one.
    double step[2] = {0, 0};  // mean luma step across each blend zone, levels
    double blendPsnr = 0;     // luma of both blend zones
    double sideLuma = 0;      // covered side-region pixels: luma
    double sideChroma = 0;    //   and their chroma samples
    // Unlike the other figures, this one counts over all rows of the output and not only those of
    // the window.
    int cleanRows = 0;        // rows with no black pixel in the centre frame's columns
};

// Takes a sum of squared errors and the number of samples in it. No samples gives 0 dB, so an
// empty region reads as the worst figure and not as a perfect one.
double PsnrOf(double squares, double count)
{
    if (count <= 0) return 0;
    const double mse = squares / count;
    return mse <= 1e-12 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Compares an I420 panorama, whose first column is fullStartX, with a truth frame that starts at
// panorama column 0. Rows are shared by both. The window y0 to y1 (end exclusive) limits
// everything except cleanRows.
StitchFigures Measure(const ConfigFile& config, const I420Frame& out, const I420Frame& truth, int y0, int y1)
{
    const ConfigHeader& h = config.header;
    const int x0 = h.fullStartX, w = out.width, tw = truth.width;
    // Y and T take the same panorama coordinates. Only Y subtracts x0, because the output starts
    // there while the truth frame starts at column 0.
    auto Y = [&](int x, int y) { return double(out.y()[std::size_t(y) * std::size_t(w) + std::size_t(x - x0)]); };
    auto T = [&](int x, int y) { return double(truth.y()[std::size_t(y) * std::size_t(tw) + std::size_t(x)]); };
    // From the start of the left blend zone to the end of the right one, each pixel counts as
    // covered without a look at the table; outside that span the table entry decides.
    auto covered = [&](int x, int y) {
        if (x >= h.leftBlendStart && x < h.rightBlendEnd) return true;
        const MapEntry* e = config.At(x, y);
        return e != nullptr && e->valid != 0;
    };
    // Mean of the signed luma error, so that noise around the true value cancels and a lasting
    // shift in brightness remains. Columns beyond the output are cut off, and a range without
    // covered pixels gives 0.
    auto meanError = [&](int begin, int end) {
        double sum = 0;
        int count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = std::max(begin, x0); x < std::min(end, x0 + w); ++x)
                if (covered(x, y)) {
                    sum += Y(x, y) - T(x, y);
                    ++count;
                }
        return count > 0 ? sum / count : 0.0;
    };
    StitchFigures f;
    // Compares the eight columns just outside the zone with the eight just inside it. Working on
    // errors and not on raw luma removes the scene's own brightness change: a mean error of +6
    // outside and +1 inside is a step of 5 levels, whatever the photograph shows there.
    f.step[0] =
        std::abs(meanError(h.leftBlendStart - 8, h.leftBlendStart) - meanError(h.leftBlendEnd, h.leftBlendEnd + 8));
    f.step[1] =
        std::abs(meanError(h.rightBlendEnd, h.rightBlendEnd + 8) - meanError(h.rightBlendStart - 8, h.rightBlendStart));
    double blend = 0, blendCount = 0, luma = 0, lumaCount = 0, chroma = 0, chromaCount = 0;
    const int cw = w / 2, tcw = tw / 2;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            const double e = Y(x, y) - T(x, y);
            // Each pixel goes to at most one sum: blend zone, covered side region, or none for the
            // centre between the zones and for uncovered pixels.
            if ((x >= h.leftBlendStart && x < h.leftBlendEnd) || (x >= h.rightBlendStart && x < h.rightBlendEnd)) {
                blend += e * e;
                ++blendCount;
            } else if ((x < h.leftBlendStart || x >= h.rightBlendEnd) && covered(x, y)) {
                luma += e * e;
                ++lumaCount;
                // One chroma sample serves a block of 2 x 2 pixels, so it is taken once, at the
                // block's even corner. The column must be even in both frames for the two samples
                // to describe the same pixels: with x0 = 100, x = 102 reads output sample 1 and
                // truth sample 51.
                if ((y & 1) == 0 && ((x - x0) & 1) == 0 && (x & 1) == 0 && covered(x, y + 1)) {
                    const std::size_t o = std::size_t(y / 2) * std::size_t(cw) + std::size_t((x - x0) / 2);
                    const std::size_t t = std::size_t(y / 2) * std::size_t(tcw) + std::size_t(x / 2);
                    const double du = double(out.u()[o]) - truth.u()[t], dv = double(out.v()[o]) - truth.v()[t];
                    chroma += du * du + dv * dv;
                    // U and V each add one sample.
                    chromaCount += 2;
                }
            }
        }
    f.blendPsnr = PsnrOf(blend, blendCount);
    f.sideLuma = PsnrOf(luma, lumaCount);
    f.sideChroma = PsnrOf(chroma, chromaCount);
    // The table spans three frames, so a mapWidth of 1440 puts the centre frame at columns 480 to
    // 960. The range is then cut to the columns that the output has.
    const int frameWidth = h.mapWidth / 3;
    const int cx0 = std::max(x0, frameWidth), cx1 = std::min(x0 + w, 2 * frameWidth);
    for (int y = 0; y < out.height; ++y) {
        bool clean = true;
        // One pixel with luma 0 is enough to disqualify the row.
        for (int x = cx0; x < cx1; ++x) clean = clean && Y(x, y) != 0;
        f.cleanRows += clean ? 1 : 0;
    }
    return f;
}

// The first figures belong to views without the exposure change, before to the exact composition
// of the changed views, and after to the enhanced one. The corrections are those of the enhanced
// run.
struct Exposure {
    StitchFigures same, before, after;
    ZelvoCorrections corrections{};
    cv::Mat exact, enhanced;
    double exactMs = 0, enhancedMs = 0;
};

// The full-mode panorama of side views that differ from the centre in
// exposure and colour, composed by the exact rules and in the enhanced
// mode, each measured against the photograph (and the stitch of views
// that do not differ, for reference).
Exposure CompareExposure(const std::filesystem::path& configPath, const cv::Mat& left, const cv::Mat& centre,
                         const cv::Mat& right, const cv::Mat& truth, const cv::Mat& same)
{
    const ConfigFile config = ReadConfigFile(configPath);
    const ConfigHeader& h = config.header;
    const int y0 = h.cropStartY, y1 = h.cropEndY;
    const I420Frame truthFrame = BgrToI420(truth);
    const I420Frame l = BgrToI420(Shoot(left, kLeftLook));
    const I420Frame c = BgrToI420(centre);
    const I420Frame r = BgrToI420(Shoot(right, kRightLook));
    Exposure e;
    // The reference arrives as BGR and is converted back to I420 here, so its figures include that
    // extra conversion, which the other two do not go through.
    e.same = Measure(config, BgrToI420(same), truthFrame, y0, y1);
    const int kRuns = 20;
    for (int enhanced = 0; enhanced < 2; ++enhanced) {
        // A new composer for each pass keeps the enhanced setting out of the exact one. Enhance
        // must come before the first Compose, so that the timed runs already work in that mode.
        Composer composer(configPath, OutputMode::kFull);
        composer.CheckFrameSize(kWidth, kHeight, "the demo frames are");
        if (enhanced != 0) composer.Enhance(0, 0);
        const double ms = Milliseconds([&] {
                              for (int i = 0; i < kRuns; ++i) composer.Compose(l, c, r);
                          }) / kRuns;
        // One more run outside the timer supplies the picture. The span does not own its bytes, so
        // they are copied and converted while the composer still exists.
        const std::span<const std::uint8_t> out = composer.Compose(l, c, r);
        I420Frame frame(composer.outputWidth(), composer.outputHeight());
        std::copy(out.begin(), out.end(), frame.bytes.begin());
        const StitchFigures figures = Measure(config, frame, truthFrame, y0, y1);
        cv::Mat picture = I420ToBgr(out.data(), composer.outputWidth(), composer.outputHeight());
        if (enhanced != 0) {
            e.after = figures;
            e.enhanced = picture;
            e.enhancedMs = ms;
            e.corrections = composer.Corrections();
        } else {
            e.before = figures;
            e.exact = picture;
            e.exactMs = ms;
        }
    }
    return e;
}
}  // namespace

int RunDemo(const DemoOptions& options)
{
    // Parsed before the directory is created or any picture is written.
    const Background background = ParseBackground(options.background);
    const std::filesystem::path dir = options.outputDir;
    std::error_code error;
    // A directory that already exists is no error here; files of the same names in it are written
    // anew.
    std::filesystem::create_directories(dir, error);
    if (error) throw ToolError("cannot create the output directory " + Shown(dir) + ": " + error.message());
    const bool say = !options.quiet;

    // The Mat only wraps the built-in bytes without copying them. Its constructor wants a
    // non-const pointer, hence the cast, and imdecode only reads from it.
    const cv::Mat scene =
        cv::imdecode(cv::Mat(1, static_cast<int>(kDemoSceneSize), CV_8UC1, const_cast<unsigned char*>(kDemoScene)),
                     cv::IMREAD_COLOR);
    if (scene.empty()) throw ToolError("internal: the built-in photograph does not decode");
    if (say) {
        std::printf("zelvo demo: three camera views of a built-in photograph, stitched and measured\n");
        std::printf("scene      a photograph of the Picos de Europa by Aitzol Berasategi (CC BY 4.0), %s\n",
                    SizeText(scene.cols, scene.rows).c_str());
        std::printf("cameras    %s; side views under known perspective transforms\n",
                    SizeText(kWidth, kHeight).c_str());
    }

    // 1. The three views and the ground truth.
    const cv::Matx33d leftTruth = SideTransform(kLeftQuad);
    const cv::Matx33d rightTruth = SideTransform(kRightQuad);
    // Moves scene coordinates to panorama coordinates, the opposite of the offset in the
    // constants: scene row 32 becomes panorama row 0.
    const cv::Matx33d sceneToPanorama = Translation(-kSceneX, -kSceneY);
    cv::Mat left, centre, right;
    const double renderMs = Milliseconds([&] {
        // The product applies from right to left, scene to panorama and then panorama to side
        // image, which is the source-to-destination direction that warpPerspective expects by
        // default. Where a view looks past the edge of the photograph, the border is mirrored
        // instead of left black.
        cv::warpPerspective(scene, left, cv::Mat(leftTruth * sceneToPanorama), {kWidth, kHeight}, cv::INTER_CUBIC,
                            cv::BORDER_REFLECT);
        cv::warpPerspective(scene, right, cv::Mat(rightTruth * sceneToPanorama), {kWidth, kHeight}, cv::INTER_CUBIC,
                            cv::BORDER_REFLECT);
        // Cut out without resampling, so the centre view equals the photograph pixel for pixel.
        // The clone gives it memory of its own.
        centre = scene(cv::Rect(kSceneX + kWidth, kSceneY, kWidth, kHeight)).clone();
    });
    // A view into the scene without a copy, 1440 x 320, so panorama coordinates index it directly.
    const cv::Mat truth = scene(cv::Rect(kSceneX, kSceneY, 3 * kWidth, kHeight));
    SaveImage(dir / "left.png", left);
    SaveImage(dir / "centre.png", centre);
    SaveImage(dir / "right.png", right);
    SaveImage(dir / "inputs.png", SideBySide(left, centre, right));

    // 2. Pairs, as `zelvo calibrate --auto` finds them.
    SideSearch leftSearch, rightSearch;
    const AutoPairOptions search;
    const double pairsMs = Milliseconds([&] {
        leftSearch = FindSidePairs(left, centre, "left", search);
        rightSearch = FindSidePairs(right, centre, "right", search);
    });
    // The frame size goes with the pairs. The same object is written to pairs.json and handed to
    // the calibration, which therefore does not depend on reading that file back.
    PairsFile pairs;
    pairs.width = kWidth;
    pairs.height = kHeight;
    pairs.left = leftSearch.pairs;
    pairs.right = rightSearch.pairs;
    WritePairsFile(dir / "pairs.json", pairs);
    if (say) {
        auto line = [](const char* side, const SideSearch& s) {
            std::printf("           %-6s %d %s features against %d in the centre image, %d matches, %d inliers "
                        "(%.2f px rms), %zu pairs kept\n",
                        side, s.sideFeatures, DetectorName(Detector::kSift), s.centreFeatures, s.matches, s.inliers,
                        s.inlierRms, s.pairs.size());
        };
        std::printf("pairs\n");
        line("left", leftSearch);
        line("right", rightSearch);
    }

    // 3. Calibration.
    const std::filesystem::path configPath = dir / "rig.cfg";
    const double calibrateMs = Milliseconds([&] { CalibrateFromPairs(pairs, configPath); });
    // Everything from here on works from the file as written, which is also what the composers
    // load.
    ConfigFile config = ReadConfigFile(configPath);
    if (say) {
        std::printf("config     %s\n", Shown(configPath).c_str());
        PrintConfigSummary(config.header, "           ");
        std::printf("           reprojection error of the pairs through the table:\n");
        PrintPairErrors("left", MeasurePairs(config, pairs.left, true), "             ");
        PrintPairErrors("right", MeasurePairs(config, pairs.right, false), "             ");
    }
    // The stored rectangle is checked at its corners only and may keep a
    // few uncovered pixels at its edges; tighten it as `zelvo crop --fit`.
    const ConfigReport calibrated = ExamineConfig(config, configPath);
    // The first region is the left side and the last the right side. These are references into
    // calibrated, which must stay alive while they are used.
    const RegionShare& leftCrop = calibrated.cropped.regions.front();
    const RegionShare& rightCrop = calibrated.cropped.regions.back();
    if (leftCrop.valid < leftCrop.total || rightCrop.valid < rightCrop.total) {
        // If no rectangle fits, the stored one stays as it is and the demo goes on.
        if (const std::optional<CropRectangle> fitted = FitCropRectangle(config)) {
            StoreCropRectangle(configPath, *fitted);
            // Read again so that config agrees with the file; the composers load the new rectangle
            // from disk, and the quality window below takes it from this object.
            config = ReadConfigFile(configPath);
            if (say) {
                std::printf("           cropped rectangle tightened to the largest fully covered one (zelvo crop --fit):\n"
                            "           %s, columns %s, rows %s\n",
                            SizeText(fitted->x1 - fitted->x0, fitted->y1 - fitted->y0).c_str(),
                            RangeText(fitted->x0, fitted->x1).c_str(), RangeText(fitted->y0, fitted->y1).c_str());
            }
        }
    }
    const ConfigHeader& h = config.header;
    // Examined afresh, because the rectangle may have changed since the first report. Any broken
    // condition ends the demo here, before a panorama is composed.
    const ConfigReport report = ExamineConfig(config, configPath);
    if (report.BrokenCount() > 0) {
        for (const Condition& c : report.conditions) {
            if (!c.holds) throw ToolError("the calibrated config breaks a condition: " + c.text + " (" + c.detail + ")");
        }
    }

    // 4. Stitching, both modes.
    const I420Frame l = BgrToI420(left);
    const I420Frame c = BgrToI420(centre);
    const I420Frame r = BgrToI420(right);
    double loadMs = 0.0;
    double composeMs[2] = {0.0, 0.0};
    cv::Mat stitched[2];
    const int kRuns = 20;
    for (int m = 0; m < 2; ++m) {
        const OutputMode mode = m == 0 ? OutputMode::kFull : OutputMode::kCropped;
        std::unique_ptr<Composer> composer;
        // The pointer lets the composer be built inside the timed step and still be used after it.
        // Only the time of the full mode is kept as the loading time.
        const double ms = Milliseconds([&] { composer = std::make_unique<Composer>(configPath, mode); });
        if (m == 0) loadMs = ms;
        composer->CheckFrameSize(kWidth, kHeight, "the demo frames are");
        composer->SetBackground(background);
        // The time per frame is the mean of 20 runs, the first included; the run that supplies the
        // picture is not timed.
        composeMs[m] = Milliseconds([&] {
                           for (int i = 0; i < kRuns; ++i) composer->Compose(l, c, r);
                       }) / kRuns;
        const std::span<const std::uint8_t> out = composer->Compose(l, c, r);
        stitched[m] = I420ToBgr(out.data(), composer->outputWidth(), composer->outputHeight());
    }
    SaveImage(dir / "panorama-full.png", stitched[0]);
    SaveImage(dir / "panorama-cropped.png", stitched[1]);
    SaveImage(dir / "rig.png", RenderRig(config, stitched[0], h.fullStartX, 0, 0));

    // 5. Quality against the photograph, in the cropped window.
    const cv::Rect window(h.cropStartX, h.cropStartY, h.cropEndX - h.cropStartX, h.cropEndY - h.cropStartY);
    // Each side's table is checked up to the inner edge of its blend zone, so the overlap with the
    // centre counts for both sides, and only inside the cropped window.
    const TableError leftTable = CompareTable(config, leftTruth, window.x, h.leftBlendEnd, window.y, window.br().y);
    const TableError rightTable = CompareTable(config, rightTruth, h.rightBlendStart, window.br().x, window.y, window.br().y);
    struct Region {
        const char* name;
        int x0;
        int x1;
    };
    // Each region starts at the column where the one before it ends, so together they cover the
    // window without gap or overlap.
    const Region regions[] = {{"left", window.x, h.leftBlendStart},
                              {"left blend", h.leftBlendStart, h.leftBlendEnd},
                              {"centre", h.leftBlendEnd, h.rightBlendStart},
                              {"right blend", h.rightBlendStart, h.rightBlendEnd},
                              {"right", h.rightBlendEnd, window.br().x}};
    // What the I420 round trip alone costs, on the centre view.
    const double conversionPsnr = Psnr(I420ToBgr(c.bytes.data(), kWidth, kHeight), centre);
    if (say) {
        std::printf("table accuracy against the true transforms (valid entries in the cropped window)\n");
        std::printf("           left   mean %.2f px, max %.2f px over %lld entries\n", leftTable.mean, leftTable.max,
                    leftTable.entries);
        std::printf("           right  mean %.2f px, max %.2f px over %lld entries\n", rightTable.mean,
                    rightTable.max, rightTable.entries);
        std::printf("quality against the photograph (cropped window %s, PSNR over B, G and R)\n",
                    SizeText(window.width, window.height).c_str());
    }
    for (const Region& region : regions) {
        // A window that starts right at a blend zone leaves the side region without columns, and
        // an empty picture has no PSNR.
        if (region.x1 <= region.x0) continue;
        const cv::Rect columns(region.x0, window.y, region.x1 - region.x0, window.height);
        // The cropped output starts at the window's corner, so the window's x is subtracted and
        // the row becomes 0. With a window from column 120, a region from column 480 starts at
        // output column 360, while the truth is still read at 480.
        const cv::Rect inOutput(region.x0 - window.x, 0, columns.width, columns.height);
        const double psnr = Psnr(stitched[1](inOutput), truth(columns));
        if (say) std::printf("           %-12s columns %-12s %5.1f dB\n", region.name, RangeText(region.x0, region.x1).c_str(), psnr);
    }
    // 6. The side cameras with their own exposure and white balance, stitched
    // by the exact rules and in the enhanced mode.
    const Exposure exposure = CompareExposure(configPath, left, centre, right, truth, stitched[0]);
    SaveImage(dir / "exposure-exact.png", exposure.exact);
    SaveImage(dir / "exposure-enhanced.png", exposure.enhanced);
    if (say) {
        std::printf("           (the I420 round trip alone gives %.1f dB on the centre view)\n", conversionPsnr);
        std::printf("exposure   left view at %.2fx the brightness and warmer, right view at %.2fx and bluer; "
                    "full mode, rows %s\n",
                    kLeftLook.gain, kRightLook.gain, RangeText(window.y, window.br().y).c_str());
        std::printf("           %-22s %12s %12s %12s\n", "", "same cameras", "exact", "enhanced");
        for (int side = 0; side < 2; ++side) {
            std::printf("           %-22s %9.2f lv %9.2f lv %9.2f lv\n",
                        side == 0 ? "left blend luma step" : "right blend luma step", exposure.same.step[side],
                        exposure.before.step[side], exposure.after.step[side]);
        }
        std::printf("           %-22s %9.2f dB %9.2f dB %9.2f dB\n", "blend zones PSNR (Y)", exposure.same.blendPsnr,
                    exposure.before.blendPsnr, exposure.after.blendPsnr);
        std::printf("           %-22s %9.2f dB %9.2f dB %9.2f dB\n", "side regions PSNR (Y)", exposure.same.sideLuma,
                    exposure.before.sideLuma, exposure.after.sideLuma);
        std::printf("           %-22s %9.2f dB %9.2f dB %9.2f dB\n", "side regions PSNR (UV)",
                    exposure.same.sideChroma, exposure.before.sideChroma, exposure.after.sideChroma);
        std::printf("           %-22s %9d    %9d    %9d\n", "clean rows (centre)", exposure.same.cleanRows,
                    exposure.before.cleanRows, exposure.after.cleanRows);
        std::printf("           corrections: left gain %.3f, U %+.1f, V %+.1f; right gain %.3f, U %+.1f, V %+.1f\n",
                    double(exposure.corrections.left.gain), double(exposure.corrections.left.offsetU),
                    double(exposure.corrections.left.offsetV), double(exposure.corrections.right.gain),
                    double(exposure.corrections.right.offsetU), double(exposure.corrections.right.offsetV));
        std::printf("           composing %.2f ms a frame exact, %.2f ms measuring and enhanced\n", exposure.exactMs,
                    exposure.enhancedMs);
        std::printf("timings    views %.1f ms, pairs %.1f ms, calibration %.1f ms, loading %.1f ms\n", renderMs, pairsMs,
                    calibrateMs, loadMs);
        std::printf("           composing %.2f ms a frame in full mode (%s), %.2f ms in cropped mode (%s)\n",
                    composeMs[0], SizeText(stitched[0].cols, stitched[0].rows).c_str(), composeMs[1],
                    SizeText(stitched[1].cols, stitched[1].rows).c_str());
        std::printf("files      in %s: inputs.png left.png centre.png right.png pairs.json rig.cfg\n"
                    "           panorama-full.png panorama-cropped.png rig.png exposure-exact.png\n"
                    "           exposure-enhanced.png\n",
                    Shown(dir).c_str());
    }
    return kExitOk;
}

}  // namespace zelvo::tool
