// The one frame of a camera that `zelvo calibrate --rig` and
// zelvo.calibrate_rig() calibrate from: a still, or the first frame of a
// Y4M stream (named .y4m) or of container video (input/video.h).
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace zelvo::tool {

// 8-bit BGR for a still, grey (the luma) for a video's first frame;
// ToolError of one line naming the file when it cannot be read or, for a
// video, has frames larger than 65534 pixels a side (the largest frame a
// rig takes). `role` names the input in messages ("camera 1").
cv::Mat LoadCameraFrame(const std::string& path, const std::string& role);

}  // namespace zelvo::tool
