// Synthetic rigs with known truth for the enhanced composition mode.
//
// A scene is a smooth function of the panorama position: luma S(X, Y) and
// chroma U(X, Y), V(X, Y). The centre camera sees panorama columns W ..
// 2W - 1 unwarped; each side camera sees the scene through a rotation and
// a translation about the middle of its view (the left one centred on
// panorama column W, the right one on 2W), so a side pixel (u, v) shows
// the scene at the panorama position the inverse motion gives. The table
// is built from the same motion, as a calibration of the rig would, and
// written to a config file that the library loads. A camera can differ
// from the centre in exposure (every colour channel scaled, which on
// video-range frames scales Y - 16 and C - 128 by s) and white balance
// (chroma offsets), and may add noise.
//
// Chroma of every frame is sited the 4:2:0 way: chroma sample (cx, cy)
// shows the scene at luma position (2cx, 2cy + 1/2). The truth of output
// chroma sample (cx, cy) is the scene at panorama (x0 + 2cx, y0 + 2cy + 1/2).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/config_fixture.h"
#include "zelvo.h"

namespace zelvo_test {

struct Motion {
    double angleDegrees = 0;  // rotation of the side camera's view
    double shiftX = 0;        // translation in side pixels
    double shiftY = 0;
};

struct Camera {
    double exposure = 1.0;  // luma above video black and chroma differences scaled by this
    double offsetU = 0;     // then chroma shifted by these
    double offsetV = 0;
    double noise = 0;       // standard deviation of added noise, levels
};

struct Planes {
    std::vector<std::uint8_t> y, u, v;
    ZelvoImage Image(int width)
    {
        ZelvoImage image{};
        image.format = ZELVO_FORMAT_I420;
        image.planes[0] = y.data();
        image.planes[1] = u.data();
        image.planes[2] = v.data();
        image.strides[0] = width;
        image.strides[1] = image.strides[2] = width / 2;
        return image;
    }
};

class EnhanceRig {
public:
    static constexpr int W = 320;
    static constexpr int H = 192;
    static constexpr int kLeftBlendStart = W + W / 4, kLeftBlendEnd = kLeftBlendStart + 48;
    static constexpr int kRightBlendEnd = 2 * W - W / 4, kRightBlendStart = kRightBlendEnd - 48;
    static constexpr int kFullStart = W / 2 + 8, kFullEnd = 5 * W / 2 - 8;

    EnhanceRig(Motion left, Motion right) : motion_{left, right}
    {
        Header h = CameraHeader(W, H);
        h.leftBlendStart = kLeftBlendStart;
        h.leftBlendEnd = kLeftBlendEnd;
        h.rightBlendStart = kRightBlendStart;
        h.rightBlendEnd = kRightBlendEnd;
        h.fullStartX = kFullStart;
        h.fullEndX = kFullEnd;
        h.cropStartX = kFullStart + 32;
        h.cropEndX = kFullEnd - 32;
        h.cropStartY = 8;
        h.cropEndY = H - 8;
        table_.resize(std::size_t{3 * W} * H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < 3 * W; ++x) table_[std::size_t(y) * 3 * W + std::size_t(x)] = EntryAt(x, y);
        path_ = TempPath("enhance-rig.cfg");
        WriteFile(path_, ConfigBytes(h, table_));
    }

    const std::string& Path() const { return path_; }
    const std::vector<MapEntry>& Table() const { return table_; }

    // The scene; also used as the truth of the output.
    static double Luma(double X, double Y)
    {
        return 100 + 35 * std::sin(0.11 * X + 0.07 * Y) + 25 * std::cos(0.05 * X - 0.13 * Y);
    }
    static double ChromaU(double X, double Y) { return 128 + 28 * std::sin(0.10 * X - 0.15 * Y + 1); }
    static double ChromaV(double X, double Y) { return 128 + 28 * std::cos(0.12 * X + 0.10 * Y); }

    // Side camera position (u, v) of panorama position (X, Y), and back.
    void ToSide(int side, double X, double Y, double* u, double* v) const
    {
        const Motion& m = motion_[side];
        const double a = m.angleDegrees * 3.14159265358979323846 / 180;
        const double dx = X - CentreX(side), dy = Y - H / 2.0;
        *u = W / 2.0 + m.shiftX + std::cos(a) * dx + std::sin(a) * dy;
        *v = H / 2.0 + m.shiftY - std::sin(a) * dx + std::cos(a) * dy;
    }
    void ToPanorama(int side, double u, double v, double* X, double* Y) const
    {
        const Motion& m = motion_[side];
        const double a = m.angleDegrees * 3.14159265358979323846 / 180;
        const double du = u - W / 2.0 - m.shiftX, dv = v - H / 2.0 - m.shiftY;
        *X = CentreX(side) + std::cos(a) * du - std::sin(a) * dv;
        *Y = H / 2.0 + std::sin(a) * du + std::cos(a) * dv;
    }

    // The camera frames of the scene; side 0 left, 1 right, 2 centre.
    Planes Frame(int camera, const Camera& look, std::mt19937* rng = nullptr) const
    {
        Planes p;
        p.y.resize(std::size_t(W) * H);
        p.u.resize(std::size_t(W / 2) * (H / 2));
        p.v.resize(p.u.size());
        std::normal_distribution<double> noise(0, look.noise > 0 ? look.noise : 1);
        auto shade = [&](double value) {
            if (look.noise > 0 && rng != nullptr) value += noise(*rng);
            return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
        };
        auto where = [&](double u, double v, double* X, double* Y) {
            if (camera == 2) {
                *X = W + u;
                *Y = v;
            } else {
                ToPanorama(camera, u, v, X, Y);
            }
        };
        for (int v = 0; v < H; ++v)
            for (int u = 0; u < W; ++u) {
                double X, Y;
                where(u, v, &X, &Y);
                p.y[std::size_t(v) * W + std::size_t(u)] = shade(16 + look.exposure * (Luma(X, Y) - 16));
            }
        for (int cy = 0; cy < H / 2; ++cy)
            for (int cx = 0; cx < W / 2; ++cx) {
                double X, Y;
                where(2 * cx, 2 * cy + 0.5, &X, &Y);
                const std::size_t i = std::size_t(cy) * (W / 2) + std::size_t(cx);
                p.u[i] = shade(128 + look.exposure * (ChromaU(X, Y) - 128) + look.offsetU);
                p.v[i] = shade(128 + look.exposure * (ChromaV(X, Y) - 128) + look.offsetV);
            }
        return p;
    }

private:
    static double CentreX(int side) { return side == 0 ? W : 2 * W; }

    // The entry of panorama (x, y) by the rules of map generation: the
    // position truncated, the weight of the truncated column
    // 256 (1 - fraction), valid strictly inside the side frame.
    MapEntry EntryAt(int x, int y) const
    {
        const int side = x < 3 * W / 2 ? 0 : 1;
        double u, v;
        ToSide(side, x, y, &u, &v);
        if (!(u > 0 && u < W - 1 && v > 0 && v < H - 1)) return MapEntry{0, 0, 0, 0, 0};
        const int iu = static_cast<int>(u), iv = static_cast<int>(v);
        const int wx = static_cast<int>(std::lround(256 * (1 - (u - iu))));
        const int wy = static_cast<int>(std::lround(256 * (1 - (v - iv))));
        return MapEntry{static_cast<std::uint16_t>(iu), static_cast<std::uint16_t>(iv),
                        static_cast<std::uint16_t>(wx), static_cast<std::uint16_t>(wy), 1};
    }

    Motion motion_[2];
    std::vector<MapEntry> table_;
    std::string path_;
};

// A loaded record of a rig, released at the end of its scope.
struct LoadedRig {
    CombineParam context{};
    std::uint8_t loaded;
    explicit LoadedRig(const std::string& path) : loaded(Zelvo_InitCombineParam(&context, path.c_str())) {}
    ~LoadedRig() { Zelvo_ReleaseRC(&context); }
    LoadedRig(const LoadedRig&) = delete;
    LoadedRig& operator=(const LoadedRig&) = delete;
};

inline double Psnr(double sumSquares, std::size_t count)
{
    if (count == 0) return 0;
    const double mse = sumSquares / static_cast<double>(count);
    return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace zelvo_test
