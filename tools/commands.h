// The subcommands of the zelvo tool. Each one has an options record, a
// function that adds its command line to the application (AddXCommand) and
// a function that runs it (RunX) and returns the exit status; RunX reports
// failures by throwing ToolError, which main() turns into one line.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zelvo::tool {

struct CalibrateOptions {
    std::string pairsFile;                 // pairs file in, or empty with --auto
    std::vector<std::string> autoImages;   // left, centre, right stills
    std::string output;                    // config file out
    std::string writePairs;                // pairs file out (--auto); default beside the config
    std::string detector = "sift";
    int maxPairs = 10;
    double ransacThreshold = 2.0;
    double maxError = 2.0;                 // largest rms reprojection error of a side that passes, pixels
    bool force = false;                    // write the config also when the checks fail
    bool libraryCrop = false;              // keep the library's cropped rectangle instead of the fitted one
    // --rig: one frame per camera, left to right, and what goes with it
    std::vector<std::string> rigFrames;
    std::vector<std::string> rigLenses;    // one lens file for all, or I=FILE per camera
    std::string rigLensModel = "pinhole";  // fitted for cameras without a lens file
    std::string rigProjection = "cylindrical";
    int rigBlend = 32;
    bool maxErrorGiven = false;            // rigs default to 1 px
    bool quiet = false;
};
CLI::App* AddCalibrateCommand(CLI::App& app, CalibrateOptions& options);
int RunCalibrate(const CalibrateOptions& options);
void AddCalibrateRigOptions(CLI::App* command, CalibrateOptions& options);
int RunCalibrateRig(const CalibrateOptions& options);

struct StitchOptions {
    std::string config;
    std::string left;
    std::string centre;
    std::string right;                // empty for a two-camera rig
    std::vector<std::string> more;    // a rig's fourth to eighth inputs
    std::string output;
    std::string mode = "full";
    std::string size;        // WxH: inputs are raw frames of that size
    std::string pixelFormat = "i420";   // of raw frames in and out: i420 or nv12
    int threads = 1;
    long long maxFrames = -1;
    bool enhance = false;          // the library's enhanced mode, exposure measured every frame
    double timeConstant = 0.25;    // seconds the exposure correction takes to follow a change
    std::string background = "exact";   // uncovered pixels: exact, black or Y,U,V
    bool quiet = false;
};
CLI::App* AddStitchCommand(CLI::App& app, StitchOptions& options);
int RunStitch(const StitchOptions& options);

struct InfoOptions {
    std::string config;
    bool json = false;
};
CLI::App* AddInfoCommand(CLI::App& app, InfoOptions& options);
int RunInfo(const InfoOptions& options);

struct CropOptions {
    std::string config;
    std::vector<int> rectangle;  // X0 X1 Y0 Y1, or empty with fit
    bool fit = false;
    bool strict = false;
    bool quiet = false;
};
CLI::App* AddCropCommand(CLI::App& app, CropOptions& options);
int RunCrop(const CropOptions& options);

struct RenderOptions {
    std::string config;
    std::string output;
    std::string frame;   // a stitched frame to draw over, optional
    int scale = 0;       // 0: chosen from the panorama width
};
CLI::App* AddRenderCommand(CLI::App& app, RenderOptions& options);
int RunRender(const RenderOptions& options);

struct RigOptions {
    std::string model;    // JSON model in, "-" for standard input
    std::string output;   // rig file out
    bool quiet = false;
};
CLI::App* AddRigCommand(CLI::App& app, RigOptions& options);
int RunRig(const RigOptions& options);

struct DemoOptions {
    std::string outputDir = "zelvo-demo";
    std::string background = "exact";   // uncovered pixels of the pictures: exact, black or Y,U,V
    bool quiet = false;
};
CLI::App* AddDemoCommand(CLI::App& app, DemoOptions& options);
int RunDemo(const DemoOptions& options);

}  // namespace zelvo::tool
