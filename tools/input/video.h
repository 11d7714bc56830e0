// Camera clips in containers (MP4, MOV, MKV, AVI, ...) as pictures for the
// calibrations, decoded through OpenCV's FFmpeg backend and given one by
// one as grey pictures (the luma). Y4M streams have their own reader
// (input/y4m.h) and are never read here.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace cv {
class VideoCapture;
}

namespace zelvo::tool {

// Whether the calibrations read `path` as container video: a regular file
// whose first bytes are not those of a still image that OpenCV's image
// decoders read (PNG, JPEG, ...), and that either has a video extension
// (.mp4, .mov, .mkv, .avi, ...) or that the FFmpeg backend opens and
// decodes a first frame from. A damaged file with a video extension is
// thus refused as a video, one with any other name as the image it is
// not. The caller has already claimed Y4M streams.
bool IsContainerVideo(const std::filesystem::path& path);

// The frames of one clip, read one after another. Every failure is a
// ToolError of one line naming the file: a file that is no video FFmpeg
// reads, a clip without frames, frames larger than maxSide pixels a side
// or changing size, and a decode error or cut that ends an AVI before the
// frames its header counts (other containers count no frames, so a cut
// there ends the clip early). What FFmpeg prints is kept off standard error.
class VideoFrames {
public:
    // Closes a capture with standard error kept quiet.
    struct Close {
        void operator()(cv::VideoCapture* capture) const;
    };

    // `role` names the input in messages ("calibration", "camera 1").
    VideoFrames(const std::filesystem::path& path, const std::string& role, int maxSide);
    VideoFrames(VideoFrames&&) noexcept;
    VideoFrames& operator=(VideoFrames&&) noexcept;
    ~VideoFrames();

    cv::Size size() const noexcept { return size_; }
    // The next frame as an 8-bit grey picture of size(); false after the
    // last. ToolError as above.
    bool Read(cv::Mat& grey);
    // Frames given so far, the last one being frame framesRead() (from 1).
    long long framesRead() const noexcept { return framesRead_; }

private:
    std::string Failure(const std::string& why) const;

    std::filesystem::path path_;
    std::string role_;
    int maxSide_ = 0;
    std::unique_ptr<cv::VideoCapture, Close> capture_;
    cv::Size size_;
    long long headerFrames_ = 0;   // the count an AVI's header gives, else 0
    long long framesRead_ = 0;
    cv::Mat first_;                // the first frame, read on opening
};

}  // namespace zelvo::tool
