#include "calibration/calibration.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "base/common.h"
#include "base/output_file.h"
#include "zelvo.h"

namespace zelvo::tool {

Detector ParseDetector(const std::string& text)
{
    if (text == "sift") return Detector::kSift;
    if (text == "orb") return Detector::kOrb;
    throw UsageError("detector '" + text + "' is neither 'sift' nor 'orb'");
}

const char* DetectorName(Detector detector) noexcept
{
    return detector == Detector::kSift ? "SIFT" : "ORB";
}

namespace {

// Fewer matches than this cannot tell a true overlap from chance.
constexpr int kMinMatches = 8;
// How far a pair may move from its match to land on whole pixels.
constexpr int kSnap = 24;
// The least distance between two kept pairs, in the centre image and in the
// side image: the snapping above may carry two chosen matches next to each
// other, and two pairs a pixel apart pin the fit down no better than one.
constexpr double kMinSpacing = 8.0;

cv::Mat Gray(const cv::Mat& image)
{
    if (image.channels() == 1) return image;
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    return gray;
}

cv::Point2d Apply(const cv::Matx33d& h, cv::Point2d p)
{
    const double d = h(2, 0) * p.x + h(2, 1) * p.y + h(2, 2);
    return {(h(0, 0) * p.x + h(0, 1) * p.y + h(0, 2)) / d, (h(1, 0) * p.x + h(1, 1) * p.y + h(1, 2)) / d};
}

// Farthest-point selection: start with the candidate farthest from the
// centroid, then repeatedly add the one farthest from all chosen so far.
// Spread-out pairs pin the transform down over the whole overlap, and the
// mean of their centre columns (where the library puts the blend zone)
// lands in the middle of the overlap.
std::vector<cv::Point> SpreadOut(const std::vector<cv::Point>& candidates, int count)
{
    std::vector<cv::Point> chosen;
    if (candidates.empty()) return chosen;
    cv::Point2d centroid(0, 0);
    for (const cv::Point& c : candidates) centroid += cv::Point2d(c);
    centroid *= 1.0 / static_cast<double>(candidates.size());
    std::vector<double> nearest(candidates.size(), std::numeric_limits<double>::infinity());
    std::vector<bool> taken(candidates.size(), false);
    std::size_t next = 0;
    double far = -1.0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const double d = cv::norm(cv::Point2d(candidates[i]) - centroid);
        if (d > far) {
            far = d;
            next = i;
        }
    }
    while (static_cast<int>(chosen.size()) < count) {
        taken[next] = true;
        chosen.push_back(candidates[next]);
        double best = -1.0;
        bool found = false;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (taken[i]) continue;
            nearest[i] = std::min(nearest[i], cv::norm(cv::Point2d(candidates[i] - candidates[next])));
            if (nearest[i] > best) {
                best = nearest[i];
                next = i;
                found = true;
            }
        }
        if (!found) break;
    }
    return chosen;
}

}  // namespace

SideSearch FindSidePairs(const cv::Mat& sideImage, const cv::Mat& centreImage, const std::string& side,
                         const AutoPairOptions& options)
{
    const Features sideFeatures = DetectFeatures(sideImage, options.detector);
    const Features centreFeatures = DetectFeatures(centreImage, options.detector);

    SideSearch search;
    search.sideFeatures = static_cast<int>(sideFeatures.keys.size());
    search.centreFeatures = static_cast<int>(centreFeatures.keys.size());
    const std::string hint = std::string("; ") + kMarkByHand;
    if (sideFeatures.keys.size() < kMinMatches || centreFeatures.keys.size() < kMinMatches) {
        throw ToolError("too few features to match between the " + side + " and the centre image (" +
                        std::to_string(sideFeatures.keys.size()) + " and " + std::to_string(centreFeatures.keys.size()) +
                        ")" + hint);
    }

    const FeatureMatches matches = MatchFeatures(sideFeatures, centreFeatures);
    const std::vector<cv::Point2f>& sidePoints = matches.a;
    const std::vector<cv::Point2f>& centrePoints = matches.b;
    search.matches = static_cast<int>(sidePoints.size());
    if (search.matches < kMinMatches) {
        throw ToolError("only " + CountText(search.matches, "feature", "features") + " of the " + side + " image " +
                        (search.matches == 1 ? "matches" : "match") + " the centre image (" +
                        std::to_string(kMinMatches) + " are needed): the images may not overlap" + hint);
    }

    std::vector<unsigned char> inlierMask;
    const cv::Mat homography = cv::findHomography(centrePoints, sidePoints, cv::RANSAC, options.ransacThreshold,
                                                  inlierMask, 5000, 0.999);
    if (homography.empty()) {
        throw ToolError("the matches between the " + side + " and the centre image fit no perspective transform" + hint);
    }
    search.centreToSide = cv::Matx33d(homography);

    // Inlier matches, with the side point replaced by the consensus of all
    // inliers: the refined homography is far more precise than any single
    // feature's position.
    std::vector<cv::Point> candidates;
    double squares = 0.0;
    for (std::size_t i = 0; i < inlierMask.size(); ++i) {
        if (inlierMask[i] == 0) continue;
        ++search.inliers;
        const cv::Point2d projected = Apply(search.centreToSide, centrePoints[i]);
        squares += std::pow(cv::norm(projected - cv::Point2d(sidePoints[i])), 2);
        candidates.emplace_back(cvRound(centrePoints[i].x), cvRound(centrePoints[i].y));
    }
    if (search.inliers > 0) search.inlierRms = std::sqrt(squares / search.inliers);
    if (search.inliers < kMinMatches) {
        throw ToolError("only " + CountText(search.inliers, "match", "matches") + " between the " + side +
                        " and the centre image " + (search.inliers == 1 ? "agrees" : "agree") +
                        " on one perspective transform" + hint);
    }

    // Spread first, then whole pixels: the library takes integer positions,
    // so each chosen pair moves to the centre pixel near its match (within
    // kSnap) whose side position under the homography lies closest to a
    // whole pixel. Rounding then disturbs the pairs by hundredths of a pixel
    // instead of up to half a pixel, which matters since the side regions
    // are extrapolated from pairs inside the overlap. The fraction changes
    // only slowly from pixel to pixel (the transform is close to a shift),
    // hence the wide search; a small penalty keeps pairs near their match.
    const int wanted = std::clamp(options.maxPairs, 4, kMaxPairs);
    const cv::Rect centreArea(0, 0, centreImage.cols, centreImage.rows);
    const cv::Rect sideArea(0, 0, sideImage.cols, sideImage.rows);
    auto tooClose = [&](const cv::Point& centre, const cv::Point& sidePoint) {
        for (const PointPair& kept : search.pairs) {
            if (cv::norm(cv::Point2d(kept.centre - centre)) < kMinSpacing ||
                cv::norm(cv::Point2d(kept.side - sidePoint)) < kMinSpacing) {
                return true;
            }
        }
        return false;
    };
    for (const cv::Point& chosen : SpreadOut(candidates, 3 * wanted)) {
        if (static_cast<int>(search.pairs.size()) == wanted) break;
        double best = 2.0;
        PointPair pair;
        for (int dy = -kSnap; dy <= kSnap; ++dy) {
            for (int dx = -kSnap; dx <= kSnap; ++dx) {
                const cv::Point centre = chosen + cv::Point(dx, dy);
                if (!centreArea.contains(centre)) continue;
                const cv::Point2d exact = Apply(search.centreToSide, cv::Point2d(centre));
                const cv::Point rounded(cvRound(exact.x), cvRound(exact.y));
                const double error = cv::norm(exact - cv::Point2d(rounded)) + 0.002 * std::hypot(dx, dy);
                if (sideArea.contains(rounded) && error < best && !tooClose(centre, rounded)) {
                    best = error;
                    pair = {rounded, centre};
                }
            }
        }
        if (best >= 2.0) continue;
        search.pairs.push_back(pair);
    }
    if (search.pairs.size() < 4) {
        throw ToolError("the matches between the " + side + " and the centre image give fewer than 4 usable pairs" + hint);
    }
    return search;
}

Features DetectFeatures(const cv::Mat& image, Detector detector, int maxFeatures, double siftContrast)
{
    Features features;
    features.detector = detector;
    cv::Ptr<cv::Feature2D> finder;
    if (detector == Detector::kSift) finder = cv::SIFT::create(maxFeatures, 3, siftContrast);
    else finder = cv::ORB::create(maxFeatures);
    finder->detectAndCompute(Gray(image), cv::noArray(), features.keys, features.descriptors);
    return features;
}

FeatureMatches MatchFeatures(const Features& a, const Features& b)
{
    FeatureMatches result;
    if (a.keys.size() < 2 || b.keys.size() < 2) return result;
    const bool sift = a.detector == Detector::kSift;
    const double ratio = sift ? 0.75 : 0.8;
    cv::BFMatcher matcher(sift ? cv::NORM_L2 : cv::NORM_HAMMING);
    std::vector<std::vector<cv::DMatch>> forward;
    matcher.knnMatch(a.descriptors, b.descriptors, forward, 2);
    std::vector<cv::DMatch> backward;
    matcher.match(b.descriptors, a.descriptors, backward);
    for (const std::vector<cv::DMatch>& candidates : forward) {
        if (candidates.size() < 2) continue;
        const cv::DMatch& best = candidates[0];
        if (best.distance >= ratio * candidates[1].distance) continue;
        if (backward[static_cast<std::size_t>(best.trainIdx)].trainIdx != best.queryIdx) continue;
        result.a.push_back(a.keys[static_cast<std::size_t>(best.queryIdx)].pt);
        result.b.push_back(b.keys[static_cast<std::size_t>(best.trainIdx)].pt);
    }
    return result;
}

void CalibrateFromPairs(const PairsFile& pairs, OutputFile& output)
{
    CheckPairs(pairs, "pairs");
    std::vector<MarkedPoint> leftPoints;
    std::vector<MarkedPoint> leftCentre;
    std::vector<MarkedPoint> rightCentre;
    std::vector<MarkedPoint> rightPoints;
    for (const PointPair& pair : pairs.left) {
        leftPoints.push_back({pair.side.x, pair.side.y});
        leftCentre.push_back({pair.centre.x, pair.centre.y});
    }
    for (const PointPair& pair : pairs.right) {
        rightCentre.push_back({pair.centre.x, pair.centre.y});
        rightPoints.push_back({pair.side.x, pair.side.y});
    }

    // The library writes the config under a temporary name of its own and
    // renames it to the name it is given: here the output's temporary file,
    // which Commit() puts in place. An interrupt waits for the library to
    // return, so that its temporary file is gone before the process ends.
    const std::filesystem::path& writing = output.WritingPath();
    // The library shifts the centre points into panorama columns in place;
    // the arrays above are copies, so the pairs stay in image coordinates.
    const std::uint8_t result = RunUninterrupted([&] {
        return Zelvo_MarkPoint(leftPoints.data(), leftCentre.data(), static_cast<std::int32_t>(leftPoints.size()),
                               rightCentre.data(), rightPoints.data(), static_cast<std::int32_t>(rightPoints.size()),
                               pairs.width, pairs.height, writing.c_str());
    });
    switch (result) {
    case ZELVO_OK:
        return;
    // These messages say in their own words what the code means, so they
    // give the bare code, not its words again.
    case ZELVO_ERR_SINGULAR: {
        const std::string code = "library code " + std::to_string(result);
        const std::string left = DegeneracyOf(pairs.left);
        const std::string right = DegeneracyOf(pairs.right);
        if (!left.empty()) throw ToolError("the left pairs give no transform: " + left + " (" + code + ")");
        if (!right.empty()) throw ToolError("the right pairs give no transform: " + right + " (" + code + ")");
        throw ToolError("the pairs of one side give a singular system (" + code +
                        "); look for repeated or nearly collinear points");
    }
    case ZELVO_ERR_COVERAGE:
        throw ToolError("with these pairs the side images do not reach the edges of the centre image (library code " +
                        std::to_string(result) + "); check that every pair joins the same feature and that left and "
                        "right are not swapped");
    case ZELVO_ERR_FILE:
        throw ToolError("cannot create config " + output.Name() + ": " + ResultWords(result));
    default:
        throw ToolError("calibration failed: " + ResultWords(result));
    }
}

void CalibrateFromPairs(const PairsFile& pairs, const std::filesystem::path& configPath)
{
    OutputFile output(configPath, true);
    CalibrateFromPairs(pairs, output);
    output.Commit();
}

std::optional<cv::Matx33d> TableTransform(const ConfigFile& config, bool leftSide)
{
    const ConfigHeader& h = config.header;
    const int half = h.mapWidth / 2;
    const int from = leftSide ? 0 : half;
    const int to = leftSide ? half : h.mapWidth;
    // A grid of about 64 x 32 samples over the side's half of the table.
    const int stepX = std::max(1, (to - from) / 64);
    const int stepY = std::max(1, h.mapHeight / 32);
    std::vector<cv::Point2f> panorama;
    std::vector<cv::Point2f> image;
    for (int y = 0; y < h.mapHeight; y += stepY) {
        for (int x = from; x < to; x += stepX) {
            const MapEntry* entry = config.At(x, y);
            if (entry == nullptr || entry->valid == 0) continue;
            panorama.emplace_back(float(x), float(y));
            image.emplace_back(float(EntryU(*entry)), float(EntryV(*entry)));
        }
    }
    if (panorama.size() < 8) return std::nullopt;
    const cv::Mat fit = cv::findHomography(panorama, image, 0);
    if (fit.empty()) return std::nullopt;
    return cv::Matx33d(fit);
}

PairErrors MeasurePairs(const ConfigFile& config, const std::vector<PointPair>& pairs, bool leftSide)
{
    PairErrors errors;
    const std::optional<cv::Matx33d> transform = TableTransform(config, leftSide);
    if (!transform) return errors;
    const int width = config.header.frameWidth();
    double squares = 0.0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const cv::Point2d mapped = Apply(*transform, cv::Point2d(pairs[i].centre.x + width, pairs[i].centre.y));
        const double distance = cv::norm(mapped - cv::Point2d(pairs[i].side));
        ++errors.measured;
        squares += distance * distance;
        if (distance > errors.max || errors.worst < 0) {
            errors.max = distance;
            errors.worst = static_cast<int>(i);
        }
    }
    if (errors.measured > 0) errors.rms = std::sqrt(squares / errors.measured);
    return errors;
}


namespace {

// Least-squares fit of panorama positions to side positions: a perspective
// transform (u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1), v likewise with
// h3..h5) through five or more pairs, an affine one through three or four,
// where a perspective one would pass through every pair exactly and say
// nothing about how well they agree.
std::optional<cv::Matx33d> FitPairs(const std::vector<cv::Point2d>& from, const std::vector<cv::Point2d>& to)
{
    const int n = static_cast<int>(from.size());
    if (n < 3) return std::nullopt;
    const bool perspective = n >= 5;
    const int unknowns = perspective ? 8 : 6;
    cv::Mat a(2 * n, unknowns, CV_64F, cv::Scalar(0));
    cv::Mat b(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        const double x = from[i].x, y = from[i].y, u = to[i].x, v = to[i].y;
        double* ru = a.ptr<double>(2 * i);
        double* rv = a.ptr<double>(2 * i + 1);
        ru[0] = x, ru[1] = y, ru[2] = 1;
        rv[3] = x, rv[4] = y, rv[5] = 1;
        if (perspective) ru[6] = -u * x, ru[7] = -u * y, rv[6] = -v * x, rv[7] = -v * y;
        b.at<double>(2 * i) = u;
        b.at<double>(2 * i + 1) = v;
    }
    cv::Mat h;
    if (!cv::solve(a, b, h, cv::DECOMP_SVD)) return std::nullopt;
    return cv::Matx33d(h.at<double>(0), h.at<double>(1), h.at<double>(2), h.at<double>(3), h.at<double>(4),
                       h.at<double>(5), perspective ? h.at<double>(6) : 0.0, perspective ? h.at<double>(7) : 0.0,
                       1.0);
}

double Distance(const cv::Matx33d& fit, const cv::Point2d& from, const cv::Point2d& to)
{
    const double d = cv::norm(Apply(fit, from) - to);
    return std::isfinite(d) ? d : std::numeric_limits<double>::infinity();
}

}  // namespace

std::vector<LeftOut> LeaveOneOut(const std::vector<PointPair>& pairs, int width)
{
    std::vector<LeftOut> result;
    const int n = static_cast<int>(pairs.size());
    if (n < 4) return result;
    const double infinity = std::numeric_limits<double>::infinity();
    for (int out = 0; out < n; ++out) {
        // Panorama positions of the centre points, as the library fits them.
        std::vector<cv::Point2d> from;
        std::vector<cv::Point2d> to;
        for (int i = 0; i < n; ++i) {
            if (i == out) continue;
            from.emplace_back(pairs[i].centre.x + width, pairs[i].centre.y);
            to.emplace_back(pairs[i].side);
        }
        LeftOut entry{infinity, infinity};
        if (const std::optional<cv::Matx33d> fit = FitPairs(from, to)) {
            entry.error = Distance(*fit, cv::Point2d(pairs[out].centre.x + width, pairs[out].centre.y),
                                   cv::Point2d(pairs[out].side));
            double squares = 0.0;
            for (std::size_t i = 0; i < from.size(); ++i) squares += std::pow(Distance(*fit, from[i], to[i]), 2);
            entry.othersRms = std::sqrt(squares / static_cast<double>(from.size()));
        }
        result.push_back(entry);
    }
    return result;
}

RowRange OverlapThird(RowRange overlap, int third)
{
    const int height = overlap.to - overlap.from;
    return {overlap.from + third * height / 3, overlap.from + (third + 1) * height / 3};
}

int EmptyThird(const std::vector<PointPair>& pairs, RowRange overlap)
{
    for (int third = 0; third < 3; ++third) {
        const RowRange rows = OverlapThird(overlap, third);
        const bool held = std::any_of(pairs.begin(), pairs.end(), [&](const PointPair& p) {
            return p.centre.y >= rows.from && p.centre.y < rows.to;
        });
        if (!held) return third;
    }
    return -1;
}

int WorstPair(const std::vector<LeftOut>& leftOut)
{
    int worst = -1;
    for (int i = 0; i < static_cast<int>(leftOut.size()); ++i) {
        const LeftOut& e = leftOut[static_cast<std::size_t>(i)];
        if (worst < 0) {
            worst = i;
            continue;
        }
        const LeftOut& w = leftOut[static_cast<std::size_t>(worst)];
        // Others that agree better (beyond rounding) win; among equals, the
        // pair farther from where the others put it.
        if (e.othersRms < w.othersRms - 1e-6 || (std::abs(e.othersRms - w.othersRms) <= 1e-6 && e.error > w.error)) {
            worst = i;
        }
    }
    return worst;
}

}  // namespace zelvo::tool
