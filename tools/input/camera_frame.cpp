/*
 * Picks the reader by the path: a Y4M extension first, then container video, and a still image for
 * whatever is left.
 */
#include "input/camera_frame.h"

#include <cstdint>
#include <vector>

#include "base/common.h"
#include "input/image.h"
#include "input/video.h"
#include "input/y4m.h"

namespace zelvo::tool {

cv::Mat LoadCameraFrame(const std::string& path, const std::string& role)
{
    if (LowerExtension(path) == "y4m") {
        FrameReader reader = FrameReader::OpenY4m(path, role);
        std::vector<std::uint8_t> frame(reader.frameBytes());
        if (!reader.ReadFrame(frame.data())) throw ToolError(role + " " + Shown(path) + " holds no frame");
        const Y4mHeader& h = reader.header();
        // The inner Mat only borrows the vector's memory, and just its first height * width bytes,
        // the luma; clone gives the result its own pixels before the vector goes.
        return cv::Mat(h.height, h.width, CV_8UC1, frame.data()).clone();
    }
    if (IsContainerVideo(path)) {
        VideoFrames video(path, role, 65534);
        cv::Mat grey;
        video.Read(grey);   // the constructor has read the first frame: there is one
        return grey;
    }
    return LoadImage(path, role);
}

}  // namespace zelvo::tool
