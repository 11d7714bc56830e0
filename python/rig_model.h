// Rig models (ZelvoRigModel) from and to Python dicts of the documented
// JSON form, for zelvo.create_rig() and Rig.model.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "zelvo.h"

namespace zelvo_python {

// A model and the cameras it points at.
struct ParsedRig {
    ZelvoRigModel model{};
    std::vector<ZelvoCamera> cameras;
};

// The model of a dict {"projection", "output": {"width", "height"}, "scale",
// "centre": [x, y], "blend", "cameras": [{"width", "height", "lens", "fx",
// "fy", "cx", "cy", "distortion": [5], "rotation": [9]}]}. Raises TypeError
// or ValueError naming the key for what does not have that form; the
// values themselves are the library's to check.
ParsedRig RigModelFromDict(const pybind11::handle& model);

// The same form for a model (model.cameras holds model.cameraCount cameras).
pybind11::dict RigModelToDict(const ZelvoRigModel& model);

}  // namespace zelvo_python
