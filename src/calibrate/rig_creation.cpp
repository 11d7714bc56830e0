// Zelvo_CreateRig: a rig model checked, its coverage worked out, and the
// model written as a new rig file (under a temporary name beside the
// target, renamed over it once complete).
#include <cstdio>
#include <cstring>

#include "calibrate/platform_dir.h"
#include "config/rig_file.h"
#include "config/rig_model.h"
#include "config/rig_table.h"
#include "zelvo.h"

namespace {

std::uint8_t WriteRigFile(const char* configPath, const unsigned char* bytes, std::size_t length) noexcept
{
    using namespace zelvo;
    if (configPath[0] == '\0') return ZELVO_ERR_FILE;
    if (TargetRefusesReplacement(configPath)) return ZELVO_ERR_FILE;
    TemporaryFile temp;
    CreateTemporaryBeside(configPath, temp);
    if (temp.file == nullptr) return ZELVO_ERR_FILE;
    if (std::fwrite(bytes, 1, length, temp.file) != length) {
        DiscardTemporary(temp);
        return ZELVO_ERR_FILE;
    }
    return CommitTemporary(temp) ? ZELVO_OK : ZELVO_ERR_FILE;
}

}  // namespace

extern "C" {

ZELVO_API uint8_t ZELVO_CALL Zelvo_CreateRig(const ZelvoRigModel* model, const char* configPath)
{
    using namespace zelvo::rig;
    if (model == nullptr || configPath == nullptr) return ZELVO_ERR_ARGUMENT;
    const std::uint8_t checked = CheckRigModel(*model);
    if (checked != ZELVO_OK) return checked;

    // Every camera must cover some output pixel; the table itself is built
    // again when the file is loaded.
    BuiltTable built{};
    const std::uint8_t coverage = BuildWideTable(*model, false, &built);
    if (coverage != ZELVO_OK) return coverage;
    if (built.emptyCamera >= 0) return ZELVO_ERR_COVERAGE;

    unsigned char bytes[kRigLongestFile];
    const std::size_t length = EncodeRigFile(*model, bytes);
    return WriteRigFile(configPath, bytes, length);
}

}  // extern "C"
