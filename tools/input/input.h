// The camera inputs of `zelvo stitch`, one handler a kind: still images
// (PNG, JPEG), Y4M streams and raw I420 or NV12 frames. A kind is chosen
// by name (--size names raw frames) or by what each input is: its
// extension, its first bytes, a pipe. The inputs of all cameras are of one
// kind.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "input/y4m.h"

namespace zelvo::tool {

enum class InputKind { kStill, kY4m, kRaw };

struct InputHandler {
    InputKind kind;
    const char* name;   // "still", "y4m", "raw"
    // Whether an input is of this kind by its name or its first bytes;
    // null for a kind that is chosen otherwise (stills take the inputs no
    // other kind claims, raw frames are named by their size).
    bool (*probe)(const std::string& path);
    // Frames one after another (read by a FrameReader), or one picture.
    bool stream;
};

// The handlers, those with a probe first, in the order they are asked.
std::span<const InputHandler> InputHandlers();
const InputHandler& InputHandlerFor(InputKind kind);

// The handler of the inputs: raw frames when `raw` (--size is given), else
// the kind whose probe claims them, stills when none does. UsageError when
// the inputs are of different kinds.
const InputHandler& ChooseInputs(const std::vector<std::string>& paths, bool raw);

// Opens one input of a stream kind; raw frames have the size given.
FrameReader OpenStreamInput(const InputHandler& handler, const std::string& path, const std::string& role, int width,
                            int height);

}  // namespace zelvo::tool
