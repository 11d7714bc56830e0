// Fuzz target: the pairs file of `zelvo calibrate` and calibration from it,
// for rigs of frames up to 64 x 64.
//
// Input: the pairs file, all of it. An input of odd length finds an older
// config at the output path, which a failed calibration must leave alone.
//
// Oracle: nothing but ToolError leaves the reader, the checks and the
// calibration (the JSON parser's own out-of-range errors excepted, which
// the tool reports in a line as well); a file that reads, written out as
// the tool writes pairs files, reads back to the same pairs; a calibration
// that succeeds leaves a complete config of the rig's size and nothing else
// in its directory, and its reprojection errors are finite; one that fails
// leaves the directory as it was.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "calibration/calibration.h"
#include "base/common.h"
#include "info/config_reader.h"
#include "fuzz_common.h"
#include "calibration/pairs.h"

namespace fs = std::filesystem;
using namespace zelvo::tool;
using namespace zelvo_fuzz;

namespace {

bool SamePairs(const std::vector<PointPair>& a, const std::vector<PointPair>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].side != b[i].side || a[i].centre != b[i].centre) return false;
    }
    return true;
}

// Runs a step; only ToolError may end it early.
template <typename Step>
bool Survives(const char* what, Step&& step)
{
    try {
        step();
        return true;
    } catch (const ToolError& error) {
        Trace("%s: %s\n", what, error.what());
        return false;
    }
}

constexpr char kOlderConfig[] = "an older config";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScratchFile input;
    static ScratchFile copy;
    static ScratchDirectory directory("zelvo-tool-pairs");
    input.Write(data, size);

    PairsFile pairs;
    try {
        if (!Survives("read", [&] { pairs = ReadPairsFile(input.path()); })) return 0;
    } catch (const nlohmann::json::out_of_range& error) {
        Trace("read: %s\n", error.what());
        return 0;
    }

    // Written as the tool writes pairs files, and read again.
    const std::string text = FormatPairsFile(pairs);
    copy.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const PairsFile again = ReadPairsFile(copy.path());
    ZF_CHECK(again.width == pairs.width && again.height == pairs.height && SamePairs(again.left, pairs.left) &&
                 SamePairs(again.right, pairs.right),
             "the pairs do not read back:\n%s", text.c_str());

    (void)DegeneracyOf(pairs.left);
    (void)DegeneracyOf(pairs.right);
    if (!Survives("check", [&] { CheckPairs(pairs, "pairs"); })) return 0;
    if (pairs.width > 64 || pairs.height > 64) return 0;

    directory.Empty();
    const fs::path config = directory.path() / "rig.cfg";
    const bool older = size % 2 == 1;
    if (older) {
        std::FILE* file = std::fopen(config.c_str(), "wb");
        ZF_CHECK(file != nullptr && std::fputs(kOlderConfig, file) >= 0 && std::fclose(file) == 0, "older config");
    }
    const bool calibrated = Survives("calibrate", [&] { CalibrateFromPairs(pairs, config); });
    const std::vector<std::string> names = directory.Names();
    if (!calibrated) {
        ZF_CHECK(names.size() == (older ? 1u : 0u), "a failed calibration left %zu files", names.size());
        if (older) {
            std::error_code ec;
            ZF_CHECK(fs::file_size(config, ec) == sizeof kOlderConfig - 1, "a failed calibration changed the config");
        }
        return 0;
    }
    ZF_CHECK(names.size() == 1 && names[0] == "rig.cfg", "calibration left %zu files", names.size());
    const ConfigFile written = ReadConfigFile(config);
    ZF_CHECK(written.header.mapWidth == 3 * pairs.width && written.header.mapHeight == pairs.height,
             "a config of %u x %u for frames of %d x %d", written.header.mapWidth, written.header.mapHeight,
             pairs.width, pairs.height);
    ZF_CHECK(written.tableComplete() && written.fileSize == written.expectedBytes(), "an incomplete config");
    for (const bool left : {true, false}) {
        const PairErrors errors = MeasurePairs(written, left ? pairs.left : pairs.right, left);
        ZF_CHECK(std::isfinite(errors.rms) && std::isfinite(errors.max) && errors.rms >= 0 && errors.max >= errors.rms - 1e-9,
                 "errors rms %g, max %g", errors.rms, errors.max);
    }
    return 0;
}
