// Fuzz target: the rig model's JSON form (`zelvo rig`, zelvo.create_rig) on
// arbitrary bytes.
//
// Input: the model's text, all of it.
//
// Oracle: nothing but ToolError leaves the reader, with one line; a model
// that reads has 2 to 8 cameras and only values the library's checks let
// through (even sizes within its limits, finite numbers, positive focal
// lengths and scale, orthonormal rotations), so that Zelvo_CreateRig
// refuses it only for coverage (5), and a rig file it writes loads.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/common.h"
#include "fuzz_common.h"
#include "rig/rig_model_json.h"
#include "zelvo.h"

using namespace zelvo::tool;
using namespace zelvo_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScratchDirectory directory("zelvo-tool-rig-model");
    RigModelInput input;
    try {
        input = ParseRigModel(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const ToolError& error) {
        const std::string message = error.what();
        for (const char c : message) ZF_CHECK(static_cast<unsigned char>(c) >= 0x20, "a control character in: %s", message.c_str());
        Trace("model: %s\n", message.c_str());
        return 0;
    }
    const ZelvoRigModel& model = input.Model();
    ZF_CHECK(model.cameraCount >= 2 && model.cameraCount <= 8, "%u cameras", model.cameraCount);
    ZF_CHECK(model.outputWidth % 2 == 0 && model.outputHeight % 2 == 0 && model.blendWidth % 2 == 0, "odd sizes");
    ZF_CHECK(std::isfinite(model.scale) && model.scale > 0, "scale %g", model.scale);
    const std::filesystem::path path = directory.path() / "rig.cfg";
    const std::uint8_t created = Zelvo_CreateRig(&model, path.c_str());
    ZF_CHECK(created == ZELVO_OK || created == ZELVO_ERR_COVERAGE, "Zelvo_CreateRig gave %u", created);
    if (created == ZELVO_OK) {
        CombineParam param{};
        ZF_CHECK(Zelvo_InitCombineParam(&param, path.c_str()) == ZELVO_OK, "the written rig does not load");
        Zelvo_ReleaseRC(&param);
        std::error_code error;
        std::filesystem::remove(path, error);
    }
    return 0;
}
