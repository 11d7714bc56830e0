// Small rig models for the tests of wide rigs: cameras turned about the
// vertical axis, and frames of smooth random content.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zelvo.h"

namespace zelvo_test {

// Rotation of a camera whose axis points yaw radians to the right of the
// rig's forward direction (and pitch radians down).
inline void YawPitchRotation(double yaw, double pitch, double (&r)[9])
{
    // R = Rx(pitch) Ry(-yaw): the camera's axis (sin yaw cos pitch,
    // sin pitch, cos yaw cos pitch) maps to (0, 0, 1).
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    const double ry[9] = {cy, 0, -sy, 0, 1, 0, sy, 0, cy};
    const double rx[9] = {1, 0, 0, 0, cp, -sp, 0, sp, cp};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += rx[3 * i + k] * ry[3 * k + j];
            r[3 * i + j] = s;
        }
}

inline ZelvoCamera PinholeCamera(int w, int h, double f, double yaw, double k1 = 0.0)
{
    ZelvoCamera c{};
    c.width = static_cast<std::uint16_t>(w);
    c.height = static_cast<std::uint16_t>(h);
    c.lens = ZELVO_LENS_PINHOLE;
    c.fx = c.fy = f;
    c.cx = (w - 1) / 2.0;
    c.cy = (h - 1) / 2.0;
    c.distortion[0] = k1;
    YawPitchRotation(yaw, 0.0, c.rotation);
    return c;
}

// A model that owns its cameras.
struct RigModel {
    std::vector<ZelvoCamera> cameras;
    ZelvoRigModel model{};

    const ZelvoRigModel* Get()
    {
        model.cameraCount = static_cast<std::uint32_t>(cameras.size());
        model.cameras = cameras.data();
        return &model;
    }
};

// n pinhole cameras of w x h, focal length f, spread yawStep apart around
// the forward direction, with a cylindrical output of the given size whose
// scale is the cameras' focal length.
inline RigModel CylindricalRig(int n, int w, int h, double f, double yawStep, int outW, int outH,
                               std::uint16_t blend = 8, double k1 = 0.0)
{
    RigModel rig;
    for (int i = 0; i < n; ++i) rig.cameras.push_back(PinholeCamera(w, h, f, (i - (n - 1) / 2.0) * yawStep, k1));
    rig.model.projection = ZELVO_PROJECTION_CYLINDRICAL;
    rig.model.outputWidth = static_cast<std::uint16_t>(outW);
    rig.model.outputHeight = static_cast<std::uint16_t>(outH);
    rig.model.scale = f;
    rig.model.centreX = (outW - 1) / 2.0;
    rig.model.centreY = (outH - 1) / 2.0;
    rig.model.blendWidth = blend;
    return rig;
}

// Packed I420 frame with smooth random content.
struct PlainFrame {
    int width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v;

    PlainFrame(int w, int h, std::mt19937& rng) : width(w), height(h)
    {
        y.resize(static_cast<std::size_t>(w) * h);
        u.resize(static_cast<std::size_t>(w / 2) * (h / 2));
        v.resize(u.size());
        std::uniform_int_distribution<int> any(0, 255);
        for (auto* plane : {&y, &u, &v})
            for (auto& b : *plane) b = static_cast<std::uint8_t>(any(rng));
    }

    ZelvoImage Image()
    {
        ZelvoImage im{};
        im.format = ZELVO_FORMAT_I420;
        im.planes[0] = y.data();
        im.planes[1] = u.data();
        im.planes[2] = v.data();
        im.strides[0] = width;
        im.strides[1] = im.strides[2] = width / 2;
        return im;
    }
};

}  // namespace zelvo_test
