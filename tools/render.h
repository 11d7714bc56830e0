// The rig picture of `zelvo render`, also drawn by `zelvo demo`.
#pragma once

#include <opencv2/core.hpp>

#include "config_reader.h"

namespace zelvo::tool {

// The panorama coloured by source camera, with the centre frame's edges,
// the full-mode window (white), the cropped rectangle (yellow) and a
// legend. frame, if not empty, is a stitched BGR frame drawn under the
// colours at panorama position (frameX, frameY). scale 0 picks a factor
// that makes the picture about 1200 pixels wide.
cv::Mat RenderRig(const ConfigFile& config, const cv::Mat& frame, int frameX, int frameY, int scale);

}  // namespace zelvo::tool
