// Video streams as the panorama output of `zelvo stitch`: a Y4M stream with
// the header of the centre input at the panorama's size, or raw frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "input/y4m.h"

namespace zelvo::tool {

// Writes Y4M or raw frames to an open stream (a temporary file or stdout).
class FrameWriter {
public:
    FrameWriter(std::FILE* file, bool y4m, const Y4mHeader& header, std::string what);
    void WriteFrame(const std::uint8_t* bytes, std::size_t count);

private:
    void Put(const void* bytes, std::size_t count);
    std::FILE* file_;
    bool y4m_;
    std::string what_;
};

}  // namespace zelvo::tool
