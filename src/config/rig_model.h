// A rig model checked and prepared for projecting: which direction each
// output position looks along, and where each camera sees a direction.
#pragma once

#include <cstdint>

#include "common/wide_table.h"
#include "zelvo.h"

namespace zelvo::rig {

inline constexpr int kMaxOutputWidth = 16384;
inline constexpr int kMaxOutputHeight = 8192;

// 0 when the model is one the library composes, else 6 (the reasons are
// listed at Zelvo_CreateRig). Coverage is not looked at here.
std::uint8_t CheckRigModel(const ZelvoRigModel& model) noexcept;

struct CameraGeometry {
    int width;
    int height;
    bool fisheye;
    double fx, fy, cx, cy;
    double k[5];
    double r[9];
    // The field: pinhole, r^2 below limit (may be infinite); fisheye, the
    // angle from the axis below limit.
    double limit;
};

struct RigGeometry {
    int cameraCount;
    CameraGeometry cameras[kMaxRigCameras];
    std::uint32_t projection;
    int width;
    int height;
    double scale;
    double centreX;
    double centreY;
    bool ring;  // a 360 degree output: rows are rings
    int blendWidth;
};

// The geometry of a checked model.
RigGeometry GeometryOf(const ZelvoRigModel& model) noexcept;

// The direction output position (u, v) looks along.
struct Direction {
    double x, y, z;
};
Direction DirectionAt(const RigGeometry& rig, double u, double v) noexcept;

// Where the camera sees d, in its luma plane's pixels; false when d lies
// outside its field or the position outside [0, width - 1] x [0, height - 1].
bool CameraPosition(const CameraGeometry& camera, const Direction& d, double* px, double* py) noexcept;

}  // namespace zelvo::rig
