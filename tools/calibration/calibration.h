// Calibration from the host's side: finding point pairs in three stills,
// handing them to the library (Zelvo_MarkPoint) and measuring how well the
// config that it wrote maps the pairs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "info/config_reader.h"
#include "calibration/pairs.h"

namespace zelvo::tool {

enum class Detector { kSift, kOrb };
Detector ParseDetector(const std::string& text);
const char* DetectorName(Detector detector) noexcept;

struct AutoPairOptions {
    Detector detector = Detector::kSift;
    int maxPairs = kMaxPairs;      // per side, 4 .. 10
    double ransacThreshold = 2.0;  // pixels in the side image
};

// What the search found between one side image and the centre image.
struct SideSearch {
    std::vector<PointPair> pairs;   // the chosen pairs, integer positions
    int sideFeatures = 0;
    int centreFeatures = 0;
    int matches = 0;                // after the ratio test and cross-check
    int inliers = 0;                // of the RANSAC homography
    double inlierRms = 0.0;         // reprojection error of the inliers, pixels
    cv::Matx33d centreToSide;       // the RANSAC homography
};

// The way out when the automatic search fails: how to write a pairs file,
// on one line, and where the guide tells more.
inline constexpr char kMarkByHand[] =
    "mark the pairs by hand instead: a pairs file (JSON) gives the frames' \"width\" and \"height\" and 3 to 10 "
    "pairs a side, \"left\": [{\"left\": [x, y], \"centre\": [x, y]}, ...] and \"right\": [{\"centre\": [x, y], "
    "\"right\": [x, y]}, ...], each point a pixel of its own image; then run 'zelvo calibrate PAIRS.json -o "
    "CONFIG' (see \"Marking pairs by hand\" in docs/USER_GUIDE.md)";

// Detects and matches features between a side image and the centre image,
// removes outliers with a RANSAC homography and keeps up to maxPairs
// inliers spread as widely over the overlap as possible, each moved to the
// nearby whole pixels that the homography joins most exactly. `side` is
// "left" or "right", for messages. ToolError when too few features match.
SideSearch FindSidePairs(const cv::Mat& sideImage, const cv::Mat& centreImage, const std::string& side,
                         const AutoPairOptions& options);

// One image's features, as both searches detect them (the detector's
// defaults of the three-camera search).
struct Features {
    std::vector<cv::KeyPoint> keys;
    cv::Mat descriptors;
    Detector detector = Detector::kSift;
};
// Detects on the grey image; positions in the image's pixels. SIFT keeps
// features above siftContrast (its own default 0.04).
Features DetectFeatures(const cv::Mat& image, Detector detector, int maxFeatures = 4000, double siftContrast = 0.04);
// The matches of two images' features that pass the ratio test on the two
// nearest neighbours and the cross-check (each point the other's best
// match), as positions in either image.
struct FeatureMatches {
    std::vector<cv::Point2f> a, b;
};
FeatureMatches MatchFeatures(const Features& a, const Features& b);

// Calls Zelvo_MarkPoint with the pairs, which writes the config at
// output.WritingPath(); the caller looks at it there and commits the
// output. An interrupt waits for the library call to return. On a
// failure, ToolError with the result code in words and, for a singular
// system, which side's points are degenerate.
class OutputFile;
void CalibrateFromPairs(const PairsFile& pairs, OutputFile& output);
// The same through an OutputFile that creates a missing directory, and
// committed at once.
void CalibrateFromPairs(const PairsFile& pairs, const std::filesystem::path& configPath);

// The transform from panorama positions to side-image positions that the
// config's table holds for one side, recovered by fitting a homography to
// a grid of its valid entries. Nothing when the side has too few.
std::optional<cv::Matx33d> TableTransform(const ConfigFile& config, bool leftSide);

// Distance, in side-image pixels, between each pair's side point and where
// the config's transform for that side puts the pair's centre point.
struct PairErrors {
    int measured = 0;
    double rms = 0.0;
    double max = 0.0;
    int worst = -1;        // index of the pair with the largest error
};
PairErrors MeasurePairs(const ConfigFile& config, const std::vector<PointPair>& pairs, bool leftSide);

// Leave-one-out over one side's pairs (cameras `width` pixels wide): for
// each pair, a least-squares fit through all the other pairs (perspective
// through five or more, affine through three or four), how far from the
// pair's side point that fit puts its centre point, and how well the other
// pairs agree with it. A single wrong pair drags a least-squares fit
// towards itself, so neither its own residual in the full fit nor, with
// few pairs, its leave-one-out error alone picks it out; the fit without
// it is the one that the remaining pairs agree with. Empty below four pairs.
struct LeftOut {
    double error = 0.0;      // side-image pixels
    double othersRms = 0.0;  // rms residual of the other pairs under their own fit
};
std::vector<LeftOut> LeaveOneOut(const std::vector<PointPair>& pairs, int width);
// A stretch of rows of the centre image (= panorama rows).
struct RowRange {
    int from = 0;
    int to = 0;   // exclusive
};
// The overlap's rows in thirds (upper, middle, lower); the first third
// that holds no pair's centre point, or -1 when each holds one. The
// overlap's height is taken as the centre image's: a table bent by bad
// pairs cannot say where the overlap ends.
RowRange OverlapThird(RowRange overlap, int third);
int EmptyThird(const std::vector<PointPair>& pairs, RowRange overlap);

// With this many pairs a side or fewer, the fit passes through the pairs
// exactly or nearly so (four pairs fix a perspective transform, five leave
// two equations to spare), and the rms of their residuals says little.
inline constexpr int kNearlyExactPairs = 5;

// The pair whose removal leaves the others agreeing best (on a tie, the one
// farthest from where they put it); -1 when leftOut is empty.
int WorstPair(const std::vector<LeftOut>& leftOut);

}  // namespace zelvo::tool
