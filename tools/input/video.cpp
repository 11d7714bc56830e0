#include "input/video.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/common.h"
#include "input/standard_error.h"

namespace zelvo::tool {

namespace {

constexpr std::array<const char*, 15> kVideoExtensions = {"3gp", "avi", "flv", "m2ts", "m4v", "mkv", "mov", "mp4",
                                                          "mpeg", "mpg", "mts", "ogv", "ts", "webm", "wmv"};

bool VideoExtension(const std::filesystem::path& path)
{
    const std::string extension = LowerExtension(path);
    return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), extension) != kVideoExtensions.end();
}

bool RegularFile(const std::filesystem::path& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whether an image decoder claims the file by its signature, as cv::imdecode
// would pick one; nothing is decoded.
bool StillImage(const std::filesystem::path& path)
{
    try {
        return cv::haveImageReader(path.string());
    } catch (const cv::Exception&) {
        return false;
    }
}

// An AVI (RIFF form "AVI "), whose header counts its frames exactly.
bool AviFile(const std::filesystem::path& path)
{
    char head[12] = {};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return got == sizeof head && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0;
}

}  // namespace

void VideoFrames::Close::operator()(cv::VideoCapture* capture) const
{
    const QuietStandardError quiet;
    delete capture;
}

namespace {

using Capture = std::unique_ptr<cv::VideoCapture, VideoFrames::Close>;

// The FFmpeg backend by name, so that no other backend is tried (and
// prints its own complaints); null when it cannot open the file.
Capture OpenCapture(const std::filesystem::path& path)
{
    Capture capture(new cv::VideoCapture());
    const QuietStandardError quiet;
    try {
        if (!capture->open(path.string(), cv::CAP_FFMPEG)) return nullptr;
    } catch (const cv::Exception&) {
        return nullptr;
    }
    return capture;
}

}  // namespace

bool IsContainerVideo(const std::filesystem::path& path)
{
    if (!RegularFile(path) || StillImage(path)) return false;
    if (VideoExtension(path)) return true;
    // FFmpeg also opens any file named as an image (.png, .jpg) as one,
    // damaged or not: under other names a video gives its first frame.
    const Capture capture = OpenCapture(path);
    if (!capture) return false;
    const QuietStandardError quiet;
    try {
        return capture->grab();
    } catch (const cv::Exception&) {
        return false;
    }
}

VideoFrames::VideoFrames(const std::filesystem::path& path, const std::string& role, int maxSide)
    : path_(path), role_(role), maxSide_(maxSide)
{
    capture_ = OpenCapture(path_);
    if (!capture_) throw ToolError(Failure("not a video that FFmpeg can read (of an unknown format, damaged or cut short)"));
    // The size the container gives is checked before a frame is decoded;
    // the frames' own sizes as they come.
    const double width = capture_->get(cv::CAP_PROP_FRAME_WIDTH), height = capture_->get(cv::CAP_PROP_FRAME_HEIGHT);
    if (width > maxSide_ || height > maxSide_) {
        throw ToolError(Failure("its frames are " + SizeText(static_cast<int>(std::min(width, 1e9)),
                                                             static_cast<int>(std::min(height, 1e9))) +
                                ", larger than the " + std::to_string(maxSide_) + " pixels a side that can be read"));
    }
    if (AviFile(path_)) {
        const double count = capture_->get(cv::CAP_PROP_FRAME_COUNT);
        headerFrames_ = count > 0 && count < 1e12 ? static_cast<long long>(count) : 0;
    }
    cv::Mat grey;
    if (!Read(grey)) throw ToolError(Failure("it holds no frames"));
    first_ = grey;
    framesRead_ = 0;
}

VideoFrames::VideoFrames(VideoFrames&&) noexcept = default;
VideoFrames& VideoFrames::operator=(VideoFrames&&) noexcept = default;

VideoFrames::~VideoFrames() = default;

std::string VideoFrames::Failure(const std::string& why) const
{
    return "cannot read the " + role_ + " video " + Shown(path_) + ": " + why;
}

bool VideoFrames::Read(cv::Mat& grey)
{
    if (!first_.empty()) {
        grey = first_;
        first_.release();
        framesRead_ = 1;
        return true;
    }
    const long long number = framesRead_ + 1;
    cv::Mat frame;
    bool got = false;
    {
        const QuietStandardError quiet;
        try {
            got = capture_->read(frame);
        } catch (const cv::Exception&) {
            throw ToolError(Failure("frame " + std::to_string(number) + " cannot be decoded"));
        }
    }
    if (!got || frame.empty()) {
        // FFmpeg ends the clip at a frame it cannot decode or at a cut; an
        // AVI's header says whether frames were left unread.
        if (headerFrames_ > framesRead_) {
            throw ToolError(Failure("frame " + std::to_string(number) + " of the " + std::to_string(headerFrames_) +
                                    " its header counts cannot be read (the file is damaged or cut short)"));
        }
        return false;
    }
    if (frame.depth() != CV_8U || (frame.channels() != 1 && frame.channels() != 3 && frame.channels() != 4)) {
        throw ToolError(Failure("frame " + std::to_string(number) + " is not 8-bit grey or colour"));
    }
    if (frame.cols > maxSide_ || frame.rows > maxSide_) {
        throw ToolError(Failure("frame " + std::to_string(number) + " is " + SizeText(frame.cols, frame.rows) +
                                ", larger than the " + std::to_string(maxSide_) + " pixels a side that can be read"));
    }
    if (framesRead_ > 0 && frame.size() != size_) {
        throw ToolError(Failure("frame " + std::to_string(number) + " is " + SizeText(frame.cols, frame.rows) +
                                ", the frames before it " + SizeText(size_.width, size_.height)));
    }
    size_ = frame.size();
    // The luma, as OpenCV weighs the decoded colours.
    if (frame.channels() == 1) {
        grey = frame;
    } else {
        cv::cvtColor(frame, grey, frame.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    }
    framesRead_ = number;
    return true;
}

}  // namespace zelvo::tool
