// Calibration of a wide rig from one overlapping frame per camera, left to
// right: features matched between neighbours (and between the last camera
// and the first when the rig goes all the way round), outliers removed by
// RANSAC on the rotation between the two views, then the cameras' rotations
// (and, for cameras without a lens file, one shared focal length and k1)
// refined by bundle adjustment over all pairs. The result is a rig model
// whose output holds the union of the views, with the figures and the
// problems that the checks found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "calibration/calibration.h"
#include "zelvo.h"

namespace zelvo::tool {

// A camera's lens as a lens file gives it (rotation not used).
struct RigLens {
    ZelvoCamera camera{};
};

// A lens from JSON text: a lens file as `zelvo lens` writes it (it has a
// "format"), read by the lens file's own reader, or the camera keys alone
// (width, height, lens, fx, fy, cx, cy, distortion; other keys left alone).
// ToolError naming the source and the key.
RigLens ParseRigLens(const std::string& text, const std::string& source);
// A lens file (`zelvo lens`) read by its reader.
RigLens ReadRigLens(const std::filesystem::path& path);

struct RigFitOptions {
    std::uint32_t projection = ZELVO_PROJECTION_CYLINDRICAL;
    int blend = 32;                                  // even
    double maxError = 1.0;                           // pixels, rms of a pair
    Detector detector = Detector::kSift;
    std::uint32_t freeLens = ZELVO_LENS_PINHOLE;     // the model fitted for cameras without a lens file
};

// What the fit says of one pair of neighbouring cameras.
struct RigPairFigures {
    int a = 0, b = 0;             // camera indices; b == 0 for the pair that closes a ring
    int matches = 0;              // after the ratio test and cross-check
    int kept = 0;                 // agreeing with the fitted model
    double rms = 0.0;             // pixels, transfer error of the kept matches through the model
    double worst = 0.0;
    double leaveOneOut = 0.0;     // pixels, rms of each fifth of the matches under a fit of the others
    double spread = 0.0;          // share of the overlap's area that the kept matches span
    double agreement = 1.0;       // correlation of the two frames over the overlap through the model
};

struct RigFit {
    std::vector<ZelvoCamera> cameras;
    ZelvoRigModel model{};        // cameras point at the vector above (Model())
    std::vector<RigPairFigures> pairs;
    bool ring = false;            // the last camera's pair with the first closes a 360 degree ring
    double focal = 0.0;           // the shared focal length fitted (0: every camera had a lens file)
    double k1 = 0.0;
    std::vector<std::string> problems;  // each one line; empty when every check passed

    const ZelvoRigModel& Model()
    {
        model.cameraCount = static_cast<std::uint32_t>(cameras.size());
        model.cameras = cameras.data();
        return model;
    }
};

// Fits a rig to frames[i] (grey or BGR, 8 bits), one per camera, with
// lenses[i] where a lens file is known. Problems that leave no model (too
// few features, frames that do not overlap, matches of a repeated pattern)
// are ToolError; problems of a model that exists (errors above the limit,
// badly spread matches, an output the library cannot take) go to
// RigFit::problems, for the caller to refuse or, forced, write.
RigFit FitRig(const std::vector<cv::Mat>& frames, const std::vector<std::optional<RigLens>>& lenses,
              const RigFitOptions& options);

// Checks that the library takes the model and that it composes: every
// camera owns part of the output, and the cropped window is not empty.
// Adds the problems it finds to fit.problems. Creates the rig file at
// `writing` (the caller's temporary path); false when the library refused
// the model and wrote nothing.
bool CheckRigFile(RigFit& fit, const std::filesystem::path& writing);

// The model in its JSON form (docs/RIG_MODEL.md), two-space indented,
// numbers at full precision.
std::string FormatRigModelJson(const ZelvoRigModel& model);

// Pixel position of a direction c in camera coordinates through the
// camera's lens, and the direction (unit length) of a pixel position;
// false outside the lens's field.
bool ProjectToPixel(const ZelvoCamera& camera, const double c[3], double* px, double* py);
bool PixelToRay(const ZelvoCamera& camera, double px, double py, double c[3]);

}  // namespace zelvo::tool
