// The enhanced mode's exposure and colour matching on a rig record: one
// correction per camera, measured over the blend zones that neighbouring
// cameras share and chained from the middle camera, applied to each
// camera's samples through per-camera tables before they are blended.
#pragma once

#include <cstdint>

#include "common/wide_table.h"
#include "compose/enhance_state.h"
#include "zelvo.h"

namespace zelvo::compose {

struct WideExposure {
    std::uint32_t flags;   // ZELVO_ENHANCE_EXPOSURE, or 0 (off)
    std::uint32_t timeConstantUs;
    std::uint32_t intervalUs;
    std::int64_t alpha;    // the fraction a measurement moves the corrections, in 65536ths
    std::uint32_t measurements;
    std::uint32_t cameraCount;
    // Y' = 16 + gain (Y - 16), C' = 128 + gain (C - 128) + offset; samples
    // the pixels the last measurement matched the camera with (0: none).
    SideCorrection cameras[kMaxRigCameras];
    std::uint8_t tables[kMaxRigCameras][3][256];  // Y, U, V of each camera
};

// The record's matching when it is on, else null.
const WideExposure* ActiveWideExposure(const CombineParam& record) noexcept;

// Zelvo_SetEnhancedMode on a rig record: flags 0 or ZELVO_ENHANCE_EXPOSURE.
std::uint8_t SetWideExposure(const CombineParam& record, const ZelvoEnhanceSettings& settings) noexcept;

}  // namespace zelvo::compose
