/*
 * Maps each kind of input to the one output that suits it through a fixed table, and opens a
 * FrameWriter for those outputs that are streams.
 */
#include "output/output.h"

#include "base/common.h"

namespace zelvo::tool {

namespace {

constexpr OutputHandler kHandlers[] = {
    {InputKind::kStill, "image", false, false},
    {InputKind::kY4m, "y4m", true, true},
    {InputKind::kRaw, "raw", true, false},
};

}  // namespace

const OutputHandler& OutputHandlerFor(InputKind input)
{
    for (const OutputHandler& handler : kHandlers) {
        if (handler.input == input) return handler;
    }
    throw ToolError("internal: no output for an input kind");
}

FrameWriter OpenStreamOutput(const OutputHandler& handler, std::FILE* file, const Y4mHeader& header,
                             const std::string& what)
{
    // Stills go through SaveImage() instead, so reaching this with the image handler is a
    // programming error.
    if (!handler.stream) throw ToolError("internal: an image output is no stream");
    return FrameWriter(file, handler.y4mHeader, header, what);
}

}  // namespace zelvo::tool
