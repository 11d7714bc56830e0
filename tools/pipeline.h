// The stream pipeline of `zelvo stitch`: the inputs of every camera read,
// composed and written on three threads at once, a few frames apart.
#pragma once

#include <string>
#include <vector>

#include "base/frames.h"
#include "base/progress.h"
#include "composer.h"
#include "input/y4m.h"
#include "output/y4m.h"

namespace zelvo::tool {

struct PipelineEnd {
    long long written = 0;   // panoramas written
    // When the inputs did not end together: the roles of those that ended
    // and of those that had more frames; both empty otherwise.
    std::vector<std::string> endedRoles;
    std::vector<std::string> longerRoles;
};

// Reads frame sets from the readers, one a camera in the composer's order
// (left, centre and right for a three-camera config; each of its camera's
// size, in the layout given), until one ends or maxFrames (when not
// negative) have been read, composes each with the composer and writes it
// through writer, updating progress. roles name the readers. The first
// error of any stage ends all of them and is thrown here once every thread
// has stopped.
PipelineEnd RunStreamPipeline(std::vector<FrameReader>& readers, const std::vector<std::string>& roles,
                              Composer& composer, PixelFormat format, FrameWriter& writer, long long maxFrames,
                              Progress& progress);

}  // namespace zelvo::tool
