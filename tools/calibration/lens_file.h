// The lens file that `zelvo lens` writes and zelvo.calibrate_lens returns
// as a dict (docs/LENS_FILE.md):
//
//   {
//     "format": "zelvo-lens-1",
//     "width": 640, "height": 480, "lens": "pinhole",
//     "fx": 536.1, "fy": 536.0, "cx": 342.4, "cy": 235.5,
//     "distortion": [k1, k2, p1, p2, k3],     (fisheye: [k1, k2, k3, k4, 0])
//     "rms": 0.39,
//     "image_count": 13,
//     "images": [{"name": "left01.jpg", "rms": 0.19}, ...],
//     "without_board": ["blank.jpg"],
//     "board": {"columns": 9, "rows": 6, "square": 25}
//   }
//
// The camera's keys are those of a camera in a rig model's JSON form, so
// that they can be copied into one; positions have (0, 0) at the centre of
// the top-left pixel, as OpenCV's and the library's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "calibration/lens_fit.h"
#include "zelvo.h"

namespace zelvo::tool {

inline constexpr const char* kLensFormat = "zelvo-lens-1";

struct LensFile {
    ZelvoCamera camera{};   // rotation the identity
    double rms = 0.0;
    struct Picture {
        std::string name;
        double rms = 0.0;
    };
    std::vector<Picture> images;             // the pictures the fit used
    std::vector<std::string> withoutBoard;   // the pictures without the board
    Board board;
};

LensFile MakeLensFile(const BoardPictures& pictures, const LensFit& fit, const Board& board);

// The JSON text, two-space indented, with a final newline; numbers at full
// precision (they read back to the same doubles).
std::string FormatLensFile(const LensFile& lens);

// ToolError naming the source and the key that is missing, of the wrong
// type or out of range. Keys it does not know are left alone.
LensFile ParseLensFile(const std::string& text, const std::string& source);
LensFile ReadLensFile(const std::filesystem::path& path);

}  // namespace zelvo::tool
