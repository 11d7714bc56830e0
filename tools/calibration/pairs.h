// Point pairs for calibration and the JSON file that holds them:
//
//   {
//     "width": 480, "height": 320,
//     "left":  [ {"left":   [x, y], "centre": [x, y]}, ... ],
//     "right": [ {"centre": [x, y], "right":  [x, y]}, ... ]
//   }
//
// Every point is in the pixel grid of its own image: a centre point is a
// position in the centre image (not in the panorama). 3 to 10 pairs a side.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace zelvo::tool {

struct PointPair {
    cv::Point side;    // in the left or right image
    cv::Point centre;  // in the centre image
};

struct PairsFile {
    int width = 0;
    int height = 0;
    std::vector<PointPair> left;
    std::vector<PointPair> right;
};

inline constexpr int kMinPairs = 3;
inline constexpr int kMaxPairs = 10;

// ToolError naming the file and the faulty element.
PairsFile ReadPairsFile(const std::filesystem::path& path);
std::string FormatPairsFile(const PairsFile& pairs);
class OutputFile;
void WritePairsFile(OutputFile& output, const PairsFile& pairs);
void WritePairsFile(const std::filesystem::path& path, const PairsFile& pairs);

// ToolError unless sizes are positive, the panorama fits 16 bits, each side
// has 3 to 10 pairs and every point lies inside its image.
void CheckPairs(const PairsFile& pairs, const std::string& source);

// Why a side's pairs cannot give a transform, or "" when nothing obvious is
// wrong: all points of an image on one line, or fewer distinct points than
// the fit needs (3 pairs give an affine fit, 4 or more a perspective one
// that needs at least 4 distinct points).
std::string DegeneracyOf(const std::vector<PointPair>& pairs);

}  // namespace zelvo::tool
