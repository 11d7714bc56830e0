// A camera's lens from pictures of a checkerboard: the board's inner
// corners found in each picture (still images, or every Nth frame of Y4M
// streams or container video), then the intrinsics and distortion fitted with OpenCV's
// calibration, in the pinhole (k1, k2, p1, p2, k3) or the fisheye
// (k1 .. k4) model of ZelvoCamera. Positions are OpenCV's and the
// library's alike: (0, 0) is the centre of the top-left pixel, so the
// fitted cx and cy go into a ZelvoCamera unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zelvo.h"

namespace zelvo::tool {

// A checkerboard: inner corners along a row (columns) and down a column
// (rows), and the side of a square in millimetres (recorded only: the
// lens does not depend on it).
struct Board {
    int columns = 0;
    int rows = 0;
    double square = 1.0;
};
// "9x6" (also "9X6"): 2 to 100 inner corners each way; UsageError otherwise.
Board ParseBoard(const std::string& text);
std::string BoardText(const Board& board);   // "9 x 6"

inline constexpr int kMinLensPictures = 5;      // fewer leave the fit underdetermined in practice
inline constexpr double kMaxLensRms = 1.0;      // pixels: the default limit of a usable fit
inline constexpr int kMaxLensSide = 16384;      // pixels: larger pictures are refused before decoding

// The board's inner corners in an 8-bit grey picture, refined to sub-pixel
// positions, in the board's row order; empty when the board is not found.
std::vector<cv::Point2f> FindBoardCorners(const cv::Mat& grey, const Board& board);

// The pictures of one calibration and the corners found in them. All
// pictures have one size.
struct BoardPictures {
    cv::Size size;
    struct View {
        std::string name;                  // "left01.jpg", "clip.y4m frame 12", "clip.mp4 frame 5"
        std::vector<cv::Point2f> corners;
    };
    std::vector<View> views;               // pictures in which the board was found, in input order
    std::vector<std::string> withoutBoard; // names of the pictures in which it was not
    int pictures = 0;                      // pictures looked at

    // Looks for the board in one more picture (8-bit grey or BGR);
    // ToolError when its size is not that of the pictures before it.
    void Add(const std::string& name, const cv::Mat& picture, const Board& board);
};

// Reads every input in turn (PNG or JPEG stills; Y4M streams and container
// video as input/video.h tells it, of which frames 1, 1 + every,
// 1 + 2 every, ... are looked at) and looks for the board in each picture. ToolError for an input that cannot be read or a picture of
// another size than the first.
BoardPictures FindBoards(const std::vector<std::string>& inputs, const Board& board, int every);
// One input of FindBoards, its pictures added to those before.
void AddInput(BoardPictures& pictures, const std::string& input, const Board& board, int every);

// "no board of 9 x 6 inner corners found in any of the 3 pictures"
std::string NoBoardFound(const BoardPictures& pictures, const Board& board);

struct LensFit {
    ZelvoCamera camera{};               // rotation the identity
    double rms = 0.0;                   // pixels, over all corners of all views
    std::vector<double> viewRms;        // pixels, each view's own, in the views' order
};

// Fits the lens to the views (at least one). ToolError when OpenCV's
// calibration fails or gives numbers that are not finite.
LensFit FitLens(const BoardPictures& pictures, const Board& board, bool fisheye);

// Why a fit is not to be used, in words ("the rms reprojection error is
// 1.40 px, above 1 px (--max-error)": limitName names the limit); empty
// when it is usable.
std::vector<std::string> LensProblems(const LensFit& fit, std::size_t views, double maxError, const char* limitName);

}  // namespace zelvo::tool
