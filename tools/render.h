// The rig picture of `zelvo render`, also drawn by `zelvo demo`.
#pragma once

#include <filesystem>

#include <opencv2/core.hpp>

#include "info/config_reader.h"

namespace zelvo::tool {

// The panorama coloured by source camera, with the centre frame's edges,
// the full-mode window (white), the cropped rectangle (yellow) and a
// legend. frame, if not empty, is a stitched BGR frame drawn under the
// colours at panorama position (frameX, frameY). scale 0 picks a factor
// that makes the picture about 1200 pixels wide, within MaxRenderScale().
cv::Mat RenderRig(const ConfigFile& config, const cv::Mat& frame, int frameX, int frameY, int scale);

// The picture of a rig file (Zelvo_CreateRig) at configPath: each output
// pixel coloured by the cameras it is composed from (a blend zone by both,
// in their shares), the uncovered pixels dark, the cropped window (yellow)
// and a legend; frame as above. The shares are the library's own: the rig
// composed once per camera, that camera white and the others black.
cv::Mat RenderWideRig(const std::filesystem::path& configPath, const cv::Mat& frame, int frameX, int frameY,
                      int scale);

// The enlarged panorama of a rig picture has at most this many pixels
// (about 8000 x 8000; the picture is held twice before it is encoded).
inline constexpr long long kMaxRenderPixels = 64LL * 1000 * 1000;
// The largest factor, from 1 to 64, that keeps a panorama of this size
// within kMaxRenderPixels (1 when even the plain panorama exceeds it).
int MaxRenderScale(int mapWidth, int mapHeight);

}  // namespace zelvo::tool
