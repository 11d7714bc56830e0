// What the keys of a rig model that may be left out stand for, for both
// readers of the model's form: the tool's JSON files (rig_model_json.*) and
// Python's dicts (python/rig_model.cpp), so that one model reads the same
// either way. Each is applied once the keys it depends on are read.
#pragma once

#include "zelvo.h"

namespace zelvo::tool {

inline constexpr int kDefaultRigBlend = 32;

// A camera's fy is its fx; its principal point the middle of its frame;
// its rotation none (it looks straight ahead).
inline double DefaultFy(const ZelvoCamera& camera) noexcept { return camera.fx; }
inline double DefaultCx(const ZelvoCamera& camera) noexcept { return (camera.width - 1) / 2.0; }
inline double DefaultCy(const ZelvoCamera& camera) noexcept { return (camera.height - 1) / 2.0; }

inline void SetNoRotation(ZelvoCamera& camera) noexcept
{
    for (double& r : camera.rotation) r = 0.0;
    camera.rotation[0] = camera.rotation[4] = camera.rotation[8] = 1.0;
}

// Output pixels of the first camera's size: one radian (or, planar, one
// unit at distance 1) is its focal length in pixels; the output's middle
// looks straight ahead.
inline double DefaultScale(const ZelvoCamera& first) noexcept { return first.fx; }
inline double DefaultCentreX(const ZelvoRigModel& model) noexcept { return (model.outputWidth - 1) / 2.0; }
inline double DefaultCentreY(const ZelvoRigModel& model) noexcept { return (model.outputHeight - 1) / 2.0; }

}  // namespace zelvo::tool
