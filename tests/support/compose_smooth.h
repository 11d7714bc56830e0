// Scenes whose tables look like a real rig's: every side entry follows a
// smooth random mapping (scaled, mirrored, sheared, slightly bent), so that
// neighbouring columns sample neighbouring pixels. Composition kernels that
// exploit that locality take their fast ways on these tables and their
// general ways on the edges, where the mapping leaves the frame, and on the
// sprinkled invalid entries.
//
// Also: buffers that end (or start) at a page the process may not touch,
// so that a read past a plane faults even where AddressSanitizer does not
// look (vector loads that the compiler does not instrument).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "support/compose_scene.h"
#include "zelvo.h"

namespace zelvo_test {

// A source position as a smooth function of the panorama position (x, y).
struct SmoothMapping {
    double u0, ux, uy, uxx;  // u = u0 + ux (x - x0) + uy (y - y0) + uxx (x - x0)^2
    double v0, vx, vy, vxy;  // v = v0 + vx (x - x0) + vy (y - y0) + vxy (x - x0) (y - y0)
    double x0, y0;
    double uWave, vWave, wavelength;  // + a sine of x of these amplitudes: rows that turn back
};

inline double UniformReal(std::mt19937& rng, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Mostly mild mappings (scale near 1, a few degrees of turn) and now and
// then a wild one (scale up to 2.5, mirrored, steep): the source positions
// of a row span anything from within one pixel to several per column.
inline SmoothMapping RandomMapping(std::mt19937& rng, int W, int H, int firstColumn)
{
    SmoothMapping m{};
    const bool wild = UniformInt(rng, 0, 3) == 0;
    m.x0 = firstColumn;
    m.y0 = 0;
    m.u0 = UniformReal(rng, -0.3 * W, 0.8 * W);
    m.ux = wild ? UniformReal(rng, -2.5, 2.5) : UniformReal(rng, 0.8, 1.25);
    m.uy = wild ? UniformReal(rng, -0.6, 0.6) : UniformReal(rng, -0.08, 0.08);
    m.uxx = UniformReal(rng, -0.002, 0.002);
    m.v0 = UniformReal(rng, -0.2 * H, 0.4 * H);
    m.vx = wild ? UniformReal(rng, -0.7, 0.7) : UniformReal(rng, -0.12, 0.12);
    m.vy = wild ? UniformReal(rng, 0.4, 2.0) : UniformReal(rng, 0.85, 1.2);
    m.vxy = UniformReal(rng, -0.001, 0.001);
    if (UniformInt(rng, 0, 3) == 0) {
        m.uWave = UniformReal(rng, 0, 2.5);
        m.vWave = UniformReal(rng, 0, 1.5);
        m.wavelength = UniformReal(rng, 6, 40);
    }
    return m;
}

// The entry of (x, y) through m: valid when the 2 x 2 neighbourhood lies
// inside the W x H frame, weights as calibration makes them; now and then
// a weight forced to 0 or 256 and an entry marked invalid.
inline MapEntry SmoothEntry(std::mt19937& rng, const SmoothMapping& m, int x, int y, int W, int H,
                            int invalidPerMille)
{
    const double dx = x - m.x0, dy = y - m.y0;
    const double wave = m.wavelength > 0 ? std::sin(6.283185307179586 * dx / m.wavelength) : 0.0;
    const double u = m.u0 + m.ux * dx + m.uy * dy + m.uxx * dx * dx + m.uWave * wave;
    const double v = m.v0 + m.vx * dx + m.vy * dy + m.vxy * dx * dy + m.vWave * wave;
    const bool inside = u >= 0 && v >= 0 && u < W - 1 && v < H - 1;
    if (!inside || UniformInt(rng, 1, 1000) <= invalidPerMille) {
        // An invalid entry's fields mean nothing: noise, or (inside the
        // frame) the position it would have had.
        if (inside && UniformInt(rng, 0, 1) == 0)
            return MapEntry{static_cast<std::uint16_t>(u), static_cast<std::uint16_t>(v), 128, 128, 0};
        return MapEntry{static_cast<std::uint16_t>(UniformInt(rng, 0, 65535)),
                        static_cast<std::uint16_t>(UniformInt(rng, 0, 65535)), 7, 9, 0};
    }
    const int sx = static_cast<int>(u), sy = static_cast<int>(v);
    int wx = static_cast<int>(256 - (u - sx) * 256), wy = static_cast<int>(256 - (v - sy) * 256);
    if (UniformInt(rng, 0, 30) == 0) wx = UniformInt(rng, 0, 1) * 256;
    if (UniformInt(rng, 0, 30) == 0) wy = UniformInt(rng, 0, 1) * 256;
    return MapEntry{static_cast<std::uint16_t>(sx), static_cast<std::uint16_t>(sy), static_cast<std::uint16_t>(wx),
                    static_cast<std::uint16_t>(wy), static_cast<std::uint16_t>(UniformInt(rng, 1, 2))};
}

// A scene of cameras W x H with a smooth table on both sides, blend zones
// inside the centre frame (usually on multiples of 4, 48 columns wide when
// there is room) and a random window in either mode.
inline Scene SmoothScene(std::mt19937& rng, int W, int H)
{
    Scene s(W, H);
    RandomFrames(rng, s);
    const int invalidPerMille = UniformInt(rng, 0, 2) == 0 ? 0 : UniformInt(rng, 0, 20);
    const SmoothMapping left = RandomMapping(rng, W, H, 0);
    const SmoothMapping right = RandomMapping(rng, W, H, 2 * W);
    int lbs, lbe, rbs, rbe;
    if (UniformInt(rng, 0, 3) != 0 && W >= 120) {
        lbs = W + 4 * UniformInt(rng, 0, 3);
        lbe = lbs + 48;
        rbe = 2 * W - 4 * UniformInt(rng, 0, 3);
        rbs = rbe - 48;
    } else {
        int b[4];
        for (int& v : b) v = RandomBound(rng, W, 2 * W);
        std::sort(b, b + 4);
        lbs = b[0], lbe = b[1], rbs = b[2], rbe = b[3];
    }
    s.SetBlend(lbs, lbe, rbs, rbe);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < 3 * W; ++x) {
            if (x < lbe)
                s.Entry(x, y) = SmoothEntry(rng, left, x, y, W, H, invalidPerMille);
            else if (x >= rbs)
                s.Entry(x, y) = SmoothEntry(rng, right, x, y, W, H, invalidPerMille);
        }
    int x0, x1, y0, y1;
    if (UniformInt(rng, 0, 2) == 0) {
        RandomRange(rng, 0, 3 * W, &x0, &x1);
    } else {
        x0 = 4 * UniformInt(rng, 0, W / 8);
        x1 = 3 * W - 4 * UniformInt(rng, 0, W / 8);
    }
    RandomRange(rng, 0, H, &y0, &y1);
    if (UniformInt(rng, 0, 1) == 0)
        s.SetFull(x0, x1);
    else
        s.SetCrop(x0, x1, y0, y1);
    return s;
}

// A scene whose side entries all sample near one corner region of the
// frame: columns from edgeX, rows from edgeY, spanning `span` columns per
// eight (the fast ways take spans up to 15 columns and 2 rows), with rows
// that alternate within a span. Full mode over the whole panorama.
inline Scene EdgeScene(std::mt19937& rng, int W, int H, int edgeX, int edgeY, int span, int invalidPerMille)
{
    Scene s(W, H);
    RandomFrames(rng, s);
    s.SetBlend(W, W, 2 * W, 2 * W);
    s.SetFull(0, 3 * W);
    const int rowPattern = UniformInt(rng, 0, 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < 3 * W; ++x) {
            if (x >= W && x < 2 * W) continue;
            const int k = x % 8;
            int sx = edgeX + (k == 7 ? span : k * span / 8);
            int sy = edgeY;
            switch (rowPattern) {
            case 0: sy += (x / 8 + y) % 2; break;            // a whole half one row lower
            case 1: sy += (k == 3 || k == 4) ? 1 : 0; break;  // rows bulge inside a half
            case 2: sy += (k == 0 || k == 7) ? 1 : 0; break;  // the ends lower than the middle
            default: sy += (x + y) % 3; break;                // spans of three rows
            }
            sx = std::max(0, std::min(W - 2, sx));
            sy = std::max(0, std::min(H - 2, sy));
            const bool valid = UniformInt(rng, 1, 1000) > invalidPerMille;
            s.Entry(x, y) = MapEntry{static_cast<std::uint16_t>(sx), static_cast<std::uint16_t>(sy),
                                     RandomWeight(rng), RandomWeight(rng), static_cast<std::uint16_t>(valid)};
        }
    return s;
}

#if defined(__unix__)
// `size` bytes that end where an inaccessible page begins (or, with
// atStart, begin where one ends).
class GuardedBytes {
public:
    GuardedBytes(std::size_t size, bool atStart) : size_(size)
    {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t dataPages = (size + page_ - 1) / page_ + 1;
        length_ = (dataPages + 1) * page_;
        void* p = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<std::uint8_t*>(p);
        if (atStart) {
            mprotect(base_, page_, PROT_NONE);
            data_ = base_ + page_;
        } else {
            mprotect(base_ + length_ - page_, page_, PROT_NONE);
            data_ = base_ + length_ - page_ - size;
        }
    }
    ~GuardedBytes()
    {
        if (base_ != nullptr) munmap(base_, length_);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    bool ok() const { return base_ != nullptr; }
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::size_t page_ = 0;
    std::size_t length_ = 0;
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
};
#endif

}  // namespace zelvo_test
