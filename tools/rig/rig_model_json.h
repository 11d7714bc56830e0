// A rig model in its JSON form (docs/RIG_MODEL.md), read into the
// library's ZelvoRigModel: the input of `zelvo rig` and of Python's
// zelvo.create_rig(). Every key is checked by name, so that a mistyped key,
// a wrong type or a value the library would refuse is reported as one line
// that names the key.
#pragma once

#include <string>
#include <vector>

#include "rig/rig_defaults.h"
#include "rig/rig_names.h"
#include "zelvo.h"

namespace zelvo::tool {

struct RigModelInput {
    std::vector<ZelvoCamera> cameras;
    ZelvoRigModel model{};   // cameras and cameraCount are set by Model()

    // The model, pointing at this object's cameras.
    const ZelvoRigModel& Model()
    {
        model.cameraCount = static_cast<std::uint32_t>(cameras.size());
        model.cameras = cameras.data();
        return model;
    }
};

// Reads a model from JSON text. ToolError (status 1) with one line that
// names the key ("cameras[1].fx: expected a number above 0, not -2") or the
// place of a syntax error.
RigModelInput ParseRigModel(const std::string& text);

}  // namespace zelvo::tool
