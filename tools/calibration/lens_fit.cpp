/*
 * Finds a checkerboard in pictures and fits a camera's lens to the corners. FindBoards passes each
 * input to AddInput, which reads it as Y4M, container video or a still and hands the chosen
 * pictures to BoardPictures::Add. Add calls FindBoardCorners and sorts the picture into views or
 * withoutBoard. FitLens then needs at least one view; it runs OpenCV's calibration for the chosen
 * model and measures the errors by projecting the board back. LensProblems judges the result
 * afterwards, so a poor fit is still returned by FitLens and it is up to the caller to ask.
 */
#include "calibration/lens_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "base/common.h"
#include "input/image.h"
#include "input/input.h"
#include "input/video.h"
#include "input/y4m.h"

namespace zelvo::tool {

// ParseSize does the splitting; its UsageError is replaced by one that speaks of a board. The text
// carries no square size, so that stays at 1.0.
Board ParseBoard(const std::string& text)
{
    int columns = 0, rows = 0;
    try {
        ParseSize(text, columns, rows);
    } catch (const UsageError&) {
        throw UsageError("board '" + text + "' is not of the form COLUMNSxROWS (inner corners), e.g. 9x6");
    }
    if (columns < 2 || rows < 2 || columns > 100 || rows > 100) {
        throw UsageError("board '" + text + "': a board has 2 to 100 inner corners each way");
    }
    return {columns, rows, 1.0};
}

std::string BoardText(const Board& board)
{
    return std::to_string(board.columns) + " x " + std::to_string(board.rows);
}

namespace {

// Half the side of the sub-pixel search window: 11 pixels, the usual
// window, unless the grid is so fine that the window would take in the
// grid lines of the neighbouring corners, which pull the corner off. Those
// lines lie at least the nearest corner distance away along the grid; a
// square window turned 45 degrees to the grid reaches sqrt(2) times its
// half side, so the half side stays below that distance over sqrt(2).
int RefineRadius(const std::vector<cv::Point2f>& corners, const Board& board)
{
    // Looking right and down from each corner visits every pair of grid neighbours once. Corners
    // are indexed row by row, r * columns + c.
    double nearest = std::numeric_limits<double>::infinity();
    for (int r = 0; r < board.rows; ++r) {
        for (int c = 0; c < board.columns; ++c) {
            const cv::Point2f p = corners[static_cast<std::size_t>(r * board.columns + c)];
            if (c + 1 < board.columns) {
                nearest = std::min(nearest, cv::norm(corners[static_cast<std::size_t>(r * board.columns + c + 1)] - p));
            }
            if (r + 1 < board.rows) {
                nearest = std::min(nearest, cv::norm(corners[static_cast<std::size_t>((r + 1) * board.columns + c)] - p));
            }
        }
    }
    // Without a pair of neighbours the distance is still infinite, and converting that to int
    // would be undefined.
    if (!std::isfinite(nearest)) return 2;
    // For a nearest distance of 10 pixels, 10 / 1.414 is 7.07, cut to 7, less 1 gives 6. For 20
    // pixels the result would be 13 and is held at 11; for 4 pixels it would be 1 and is raised to
    // 2.
    return std::clamp(static_cast<int>(nearest / std::sqrt(2.0)) - 1, 2, 11);
}

// A single-channel picture is returned as it is, sharing its pixels with the argument, so the
// result must not be drawn on. Four channels are taken as BGRA, other counts as BGR.
cv::Mat Grey(const cv::Mat& picture)
{
    if (picture.channels() == 1) return picture;
    cv::Mat grey;
    cv::cvtColor(picture, grey, picture.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    return grey;
}

std::string PictureSize(const cv::Size& size)
{
    return SizeText(size.width, size.height);
}

// Besides bounding the work, the limit keeps the size within the 16-bit width and height that
// FitLens fills by a cast.
void CheckSide(const std::string& name, const cv::Size& size)
{
    if (size.width > kMaxLensSide || size.height > kMaxLensSide) {
        throw ToolError(name + " is " + PictureSize(size) + ": pictures of at most " + std::to_string(kMaxLensSide) +
                        " pixels a side can be calibrated from");
    }
}

}  // namespace

// Two searches are tried in turn, the second when the first fails, and the corners of whichever
// succeeds are refined. The result is either columns * rows corners or empty, never a partial
// grid; FitLens relies on this to pair corners with board points by index.
std::vector<cv::Point2f> FindBoardCorners(const cv::Mat& grey, const Board& board)
{
    const cv::Size pattern(board.columns, board.rows);
    const std::size_t count = static_cast<std::size_t>(board.columns) * static_cast<std::size_t>(board.rows);
    std::vector<cv::Point2f> corners;
    try {
        bool found = cv::findChessboardCorners(grey, pattern, corners, cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE);
        if (!found || corners.size() != count) {
            // The sector-based search finds boards that the first one misses
            // (blur, noise, uneven light); its own sub-pixel positions are
            // coarser than the refinement below, which is done on them too.
            // (Its exhaustive mode would take four times as long on a
            // picture without the board.)
            corners.clear();
            found = cv::findChessboardCornersSB(grey, pattern, corners, cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_ACCURACY);
        }
        // The count is compared as well as the flag, since RefineRadius indexes the whole grid
        // without checks.
        if (!found || corners.size() != count) return {};
        const int radius = RefineRadius(corners, board);
        // The size given is half the window's side, so a radius of 11 searches 23 x 23 pixels. The
        // (-1, -1) means no dead zone in the middle. Each corner stops after 40 rounds or once it
        // moves by less than 0.001 pixels.
        cv::cornerSubPix(grey, corners, cv::Size(radius, radius), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 40, 0.001));
    } catch (const cv::Exception&) {
        // An OpenCV error counts as a picture without the board, so it does not end the run over
        // the remaining pictures.
        return {};
    }
    return corners;
}

// The first picture sets the size for those that follow. Size errors are thrown before anything is
// changed, so a refused picture is not counted. Otherwise the name lands in exactly one of views
// and withoutBoard, and their lengths add up to pictures.
void BoardPictures::Add(const std::string& name, const cv::Mat& picture, const Board& board)
{
    if (pictures == 0) {
        CheckSide(name, picture.size());
        size = picture.size();
    } else if (picture.size() != size) {
        throw ToolError(name + " is " + PictureSize(picture.size()) + ", the pictures before it " + PictureSize(size) +
                        ": a lens is calibrated from pictures of one camera at one size");
    }
    ++pictures;
    std::vector<cv::Point2f> corners = FindBoardCorners(Grey(picture), board);
    if (corners.empty()) {
        withoutBoard.push_back(name);
    } else {
        views.push_back({name, std::move(corners)});
    }
}

// The kinds are tried in order: Y4M by its probe, then container video, and whatever is left is
// read as a still. Pictures added before an error stay in the collection.
void AddInput(BoardPictures& pictures, const std::string& input, const Board& board, int every)
{
    const std::string shown = Shown(input);
    if (InputHandlerFor(InputKind::kY4m).probe(input)) {
        FrameReader reader = FrameReader::OpenY4m(input, "video");
        const cv::Size frameSize(reader.header().width, reader.header().height);
        // Add makes the same size checks, but the header allows them here before a frame buffer is
        // allocated or a frame is read.
        if (pictures.pictures == 0) CheckSide(shown + " frame 1", frameSize);
        if (pictures.pictures > 0 && frameSize != pictures.size) {
            throw ToolError(shown + " has frames of " + PictureSize(frameSize) + ", the pictures before it " +
                            PictureSize(pictures.size) + ": a lens is calibrated from pictures of one camera at one size");
        }
        // One buffer serves the whole stream. The Mat below wraps it without copying and is
        // overwritten by the next read, which is fine because Add keeps the corners and not the
        // pixels.
        std::vector<std::uint8_t> frame(reader.frameBytes());
        while (reader.ReadFrame(frame.data())) {
            const long long number = reader.framesRead();   // from 1
            // With every = 3, frames 1, 4 and 7 pass. An every of 0 or less is taken as 1, which
            // also avoids a remainder by zero. Skipped frames are still read, so the names carry
            // the frame's place in the stream.
            if ((number - 1) % std::max(every, 1) != 0) continue;
            // The luma plane is the grey picture.
            const cv::Mat luma(frameSize, CV_8UC1, frame.data());
            pictures.Add(shown + " frame " + std::to_string(number), luma, board);
        }
        return;
    }
    if (IsContainerVideo(input)) {
        VideoFrames video(input, "calibration", kMaxLensSide);
        cv::Mat grey;
        while (video.Read(grey)) {
            const long long number = video.framesRead();   // from 1
            if ((number - 1) % std::max(every, 1) != 0) continue;
            pictures.Add(shown + " frame " + std::to_string(number), grey, board);
        }
        return;
    }
    ImageFile file = ReadImageFile(input, "calibration");
    // When the size is known from the file's header, a picture of the wrong size is refused before
    // the cost of decoding it; otherwise Add finds out afterwards.
    if (file.headerSize) {
        if (pictures.pictures == 0) CheckSide(shown, *file.headerSize);
        if (pictures.pictures > 0 && *file.headerSize != pictures.size) {
            throw ToolError(shown + " is " + PictureSize(*file.headerSize) + ", the pictures before it " +
                            PictureSize(pictures.size) + ": a lens is calibrated from pictures of one camera at one size");
        }
    }
    const cv::Mat picture = DecodeImage(file);
    file.bytes = {};
    pictures.Add(shown, picture, board);
}

BoardPictures FindBoards(const std::vector<std::string>& inputs, const Board& board, int every)
{
    BoardPictures pictures;
    for (const std::string& input : inputs) AddInput(pictures, input, board, every);
    return pictures;
}

std::string NoBoardFound(const BoardPictures& pictures, const Board& board)
{
    const std::string where = pictures.pictures == 1 ? std::string("the one picture")
                                                     : "any of the " + std::to_string(pictures.pictures) + " pictures";
    return "no board of " + BoardText(board) + " inner corners found in " + where;
}

namespace {

// The board's own coordinates, flat at z = 0, in the same row order as the found corners. For 9
// columns and a square of 25, index 10 is row 1, column 1, at (25, 25, 0). The board is the same
// in each view, so one list is repeated. The point type is a parameter because the two
// calibrations below are given different precisions.
template <typename Point>
std::vector<std::vector<Point>> BoardPoints(const Board& board, std::size_t views)
{
    std::vector<Point> one;
    for (int r = 0; r < board.rows; ++r) {
        for (int c = 0; c < board.columns; ++c) one.push_back(Point(c * board.square, r * board.square, 0));
    }
    return std::vector<std::vector<Point>>(views, one);
}

// A focal length of zero or less is rejected too, though it is finite.
bool Finite(const ZelvoCamera& camera)
{
    bool finite = std::isfinite(camera.fx) && std::isfinite(camera.fy) && std::isfinite(camera.cx) &&
                  std::isfinite(camera.cy) && camera.fx > 0 && camera.fy > 0;
    for (double d : camera.distortion) finite = finite && std::isfinite(d);
    return finite;
}

}  // namespace

// Both branches fill the same things: the distortion, the matrix k and the projected corners. The
// error measure after them therefore does not depend on the model, and the two fits can be
// compared by their rms.
LensFit FitLens(const BoardPictures& pictures, const Board& board, bool fisheye)
{
    // This also keeps the divisions by the number of points below from dividing by zero.
    if (pictures.views.empty()) throw ToolError("no picture shows the board: nothing to fit");
    const std::size_t count = pictures.views.size();
    LensFit fit;
    ZelvoCamera& camera = fit.camera;
    camera.width = static_cast<std::uint16_t>(pictures.size.width);
    camera.height = static_cast<std::uint16_t>(pictures.size.height);
    camera.lens = fisheye ? ZELVO_LENS_FISHEYE : ZELVO_LENS_PINHOLE;
    camera.rotation[0] = camera.rotation[4] = camera.rotation[8] = 1.0;

    // Each view's projected corners, to measure the errors the same way for both models.
    std::vector<std::vector<cv::Point2d>> projected(count);
    std::vector<std::vector<cv::Point2d>> imagePoints(count);
    for (std::size_t v = 0; v < count; ++v) {
        for (const cv::Point2f& p : pictures.views[v].corners) imagePoints[v].emplace_back(p.x, p.y);
    }
    try {
        cv::Matx33d k;
        if (fisheye) {
            const auto objectPoints = BoardPoints<cv::Point3d>(board, count);
            cv::Vec4d d;
            std::vector<cv::Vec3d> rvecs, tvecs;
            // The skew is held at zero because just fx, fy, cx and cy are taken from k; a fitted
            // skew would be lost and the stored camera would not match the fit.
            cv::fisheye::calibrate(objectPoints, imagePoints, pictures.size, k, d, rvecs, tvecs,
                                   cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW,
                                   cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-10));
            for (int i = 0; i < 4; ++i) camera.distortion[i] = d[i];
            camera.distortion[4] = 0.0;
            for (std::size_t v = 0; v < count; ++v) {
                cv::fisheye::projectPoints(objectPoints[v], projected[v], rvecs[v], tvecs[v], k, d);
            }
        } else {
            const auto objectPoints = BoardPoints<cv::Point3f>(board, count);
            std::vector<std::vector<cv::Point2f>> corners(count);
            for (std::size_t v = 0; v < count; ++v) corners[v] = pictures.views[v].corners;
            cv::Mat d;
            std::vector<cv::Mat> rvecs, tvecs;
            // With flags of 0 OpenCV fits five coefficients in the order k1, k2, p1, p2, k3, which
            // is the order they are copied in.
            cv::calibrateCamera(objectPoints, corners, pictures.size, k, d, rvecs, tvecs, 0);
            for (int i = 0; i < 5; ++i) camera.distortion[i] = d.at<double>(i);
            for (std::size_t v = 0; v < count; ++v) {
                std::vector<cv::Point2f> points;   // of the board points' depth
                cv::projectPoints(objectPoints[v], rvecs[v], tvecs[v], k, d, points);
                for (const cv::Point2f& p : points) projected[v].emplace_back(p.x, p.y);
            }
        }
        camera.fx = k(0, 0);
        camera.fy = k(1, 1);
        camera.cx = k(0, 2);
        camera.cy = k(1, 2);
    } catch (const cv::Exception& error) {
        // err is the bare description; what() adds the source location and is used when err is
        // empty.
        throw ToolError("the lens fit failed (" + std::string(error.err.empty() ? error.what() : error.err) +
                        "): the views of the board may be too alike; take pictures with the board tilted and in "
                        "every part of the picture");
    }
    if (!Finite(camera)) throw ToolError("the lens fit gave no usable numbers; take more pictures of the board");

    double total = 0.0;
    std::size_t points = 0;
    // Squared distances are summed per view and overall, so an error of (3, 4) pixels adds 25. The
    // total is a root mean square over the corners, not the mean of the views' values: two views
    // of 54 corners with 0.3 and 0.5 give sqrt(0.17), about 0.41.
    for (std::size_t v = 0; v < count; ++v) {
        double sum = 0.0;
        for (std::size_t i = 0; i < imagePoints[v].size(); ++i) {
            const cv::Point2d e = projected[v][i] - imagePoints[v][i];
            sum += e.x * e.x + e.y * e.y;
        }
        fit.viewRms.push_back(std::sqrt(sum / static_cast<double>(imagePoints[v].size())));
        total += sum;
        points += imagePoints[v].size();
    }
    fit.rms = std::sqrt(total / static_cast<double>(points));
    if (!std::isfinite(fit.rms)) throw ToolError("the lens fit gave no usable numbers; take more pictures of the board");
    return fit;
}

// The two checks are independent, so both problems can be reported at once.
std::vector<std::string> LensProblems(const LensFit& fit, std::size_t views, double maxError, const char* limitName)
{
    std::vector<std::string> problems;
    if (views < static_cast<std::size_t>(kMinLensPictures)) {
        problems.push_back("the board was found in " + CountText(static_cast<long long>(views), "picture", "pictures") +
                           "; a lens needs at least " + std::to_string(kMinLensPictures) +
                           ", with the board tilted and in every part of the picture");
    }
    // Written as a negation so that an rms that is not a number counts as a problem; rms >
    // maxError would let it through. An rms equal to the limit passes.
    if (!(fit.rms <= maxError)) {
        char text[160];
        std::snprintf(text, sizeof text, "the rms reprojection error is %.3f px, above %g px (%s)", fit.rms, maxError,
                      limitName);
        problems.push_back(std::string(text) +
                           ": leave out the pictures with the largest errors (blurred or partly hidden boards)" +
                           (fit.camera.lens == ZELVO_LENS_PINHOLE ? ", or fit the fisheye model for a wide lens" : ""));
    }
    return problems;
}

}  // namespace zelvo::tool
