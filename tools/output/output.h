// The panorama outputs of `zelvo stitch`, one handler a kind, each going
// with a kind of input: an image (its format chosen by the output's
// extension, output/image.h) for stills, a Y4M stream for Y4M streams, raw
// frames in the inputs' layout for raw frames.
#pragma once

#include <cstdio>
#include <string>

#include "input/input.h"
#include "output/y4m.h"

namespace zelvo::tool {

struct OutputHandler {
    InputKind input;    // the inputs it writes the panorama of
    const char* name;   // "image", "y4m", "raw"
    bool stream;        // frames one after another (a FrameWriter), or one image
    bool y4mHeader;     // a stream that starts with a Y4M header and marks its frames
};

const OutputHandler& OutputHandlerFor(InputKind input);

// The writer of a stream output into an open stream; header gives the
// panorama's size and the centre input's rate (Y4M). what names the output
// in messages.
FrameWriter OpenStreamOutput(const OutputHandler& handler, std::FILE* file, const Y4mHeader& header,
                             const std::string& what);

}  // namespace zelvo::tool
