// zelvo lens: a camera's lens (intrinsics and distortion) from pictures of
// a checkerboard. Declared as the commands in commands.h are.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zelvo::tool {

struct LensOptions {
    std::vector<std::string> inputs;   // stills, Y4M streams and container video
    std::string board;                 // COLSxROWS inner corners
    double square = 1.0;               // millimetres, recorded only
    bool fisheye = false;
    int every = 1;                     // of a stream, frames 1, 1 + every, ...
    double maxError = 1.0;             // largest rms reprojection error that passes, pixels
    bool force = false;
    std::string output;
    bool quiet = false;
};
CLI::App* AddLensCommand(CLI::App& app, LensOptions& options);
int RunLens(const LensOptions& options);

}  // namespace zelvo::tool
