// Video streams for `zelvo stitch`: YUV4MPEG2 (Y4M) with 4:2:0 chroma, the
// format that ffmpeg pipes as -f yuv4mpegpipe, and headerless raw I420.
//
// A Y4M stream is one header line
//     YUV4MPEG2 W<width> H<height> [F<num>:<den>] [I<p|t|b|m>] [A<num>:<den>] [C<chroma>] [X<any>]...
// followed by frames, each a line "FRAME [params]" and the three planes.
// Here the header and the reader; the writer is output/y4m.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::tool {

struct Y4mHeader {
    int width = 0;
    int height = 0;
    std::string frameRate = "25:1";
    std::string interlace = "p";
    std::string aspect = "0:0";
    std::string chroma = "420jpeg";
    std::vector<std::string> extensions;  // X parameters, passed through
};

// Parses a header line (without the newline); ToolError naming `what` when
// it is not a progressive 4:2:0 stream of positive, even size.
Y4mHeader ParseY4mHeader(const std::string& line, const std::string& what);
std::string FormatY4mHeader(const Y4mHeader& header);

// Whether two frame rates ("30000:1001") are the same ratio.
bool SameFrameRate(const std::string& a, const std::string& b);

// Reads frames of one input, either Y4M or raw I420 of a given size, from a
// file or from standard input ("-").
class FrameReader {
public:
    // Y4M: reads and checks the header now.
    static FrameReader OpenY4m(const std::string& path, const std::string& role);
    // Raw I420 frames of width x height.
    static FrameReader OpenRaw(const std::string& path, const std::string& role, int width, int height);

    FrameReader(FrameReader&& other) noexcept;
    FrameReader& operator=(FrameReader&& other) noexcept;
    ~FrameReader();

    const Y4mHeader& header() const noexcept { return header_; }
    std::size_t frameBytes() const noexcept { return frameBytes_; }
    // Frames in the file when it is a regular file, else nothing.
    std::optional<long long> FrameCount() const noexcept { return frameCount_; }

    // Reads the next frame into dest (frameBytes() bytes). False at the end
    // of the stream; ToolError when a frame is cut short or damaged.
    bool ReadFrame(std::uint8_t* dest);
    long long framesRead() const noexcept { return framesRead_; }

private:
    FrameReader() = default;
    void Open(const std::string& path);
    bool ReadLine(std::string& line, std::size_t limit);

    std::FILE* file_ = nullptr;
    bool ownsFile_ = false;
    bool y4m_ = false;
    std::string role_;
    Y4mHeader header_;
    std::size_t frameBytes_ = 0;
    std::optional<long long> frameCount_;
    long long framesRead_ = 0;
};

}  // namespace zelvo::tool
