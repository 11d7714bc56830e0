// Composition fixtures built in memory: three camera frames, a table and
// an output buffer with guard bytes around it, wired into a CombineParam
// the way loading would leave it. Every buffer has exactly its size, so a
// read past a frame or the table shows up under AddressSanitizer, and the
// guards show a write before or after the output buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "support/compose_reference.h"
#include "zelvo.h"

namespace zelvo_test {

class Scene {
public:
    static constexpr std::size_t kGuardBytes = 64;
    static constexpr std::uint8_t kUntouched = 0xC7;  // fill of the guards and the unwritten buffer

    // Cameras of width x height; every entry invalid, frames zero, no blend
    // zones (both at the centre frame's edges), full mode over the centre.
    Scene(int width, int height)
        : W(width), H(height),
          leftY(Luma()), leftU(Chroma()), leftV(Chroma()),
          centerY(Luma()), centerU(Chroma()), centerV(Chroma()),
          rightY(Luma()), rightU(Chroma()), rightV(Chroma()),
          map(std::max<std::size_t>(1, std::size_t(3 * W) * std::size_t(H)), MapEntry{0, 0, 0, 0, 0}),
          store(2 * kGuardBytes + OutputSize(), kUntouched)
    {
        context.map = map.data();
        context.mapWidth = static_cast<std::uint16_t>(3 * W);
        context.mapHeight = static_cast<std::uint16_t>(H);
        SetBlend(W, W, 2 * W, 2 * W);
        context.fullStartX = static_cast<std::uint16_t>(W);
        context.fullEndX = static_cast<std::uint16_t>(2 * W);
        context.cropStartX = static_cast<std::uint16_t>(W);
        context.cropEndX = static_cast<std::uint16_t>(2 * W);
        context.cropStartY = 0;
        context.cropEndY = static_cast<std::uint16_t>(H);
        context.output = store.data() + kGuardBytes;
        context.showMode = 0;
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
    Scene(Scene&&) = default;  // the buffers move with their addresses

    int W, H;
    std::vector<std::uint8_t> leftY, leftU, leftV, centerY, centerU, centerV, rightY, rightU, rightV;
    std::vector<MapEntry> map;
    std::vector<std::uint8_t> store;  // guard, output buffer, guard
    CombineParam context{};

    // floor(3 * mapWidth * mapHeight / 2), as loading allocates it.
    std::size_t OutputSize() const { return std::size_t(3 * W) * std::size_t(H) * 3 / 2; }
    std::uint8_t* Output() { return store.data() + kGuardBytes; }
    MapEntry& Entry(int x, int y) { return map[std::size_t(y) * std::size_t(3 * W) + std::size_t(x)]; }

    void SetBlend(int leftStart, int leftEnd, int rightStart, int rightEnd)
    {
        context.leftBlendStart = static_cast<std::uint16_t>(leftStart);
        context.leftBlendEnd = static_cast<std::uint16_t>(leftEnd);
        context.rightBlendStart = static_cast<std::uint16_t>(rightStart);
        context.rightBlendEnd = static_cast<std::uint16_t>(rightEnd);
    }
    void SetFull(int startX, int endX)
    {
        context.showMode = 0;
        context.fullStartX = static_cast<std::uint16_t>(startX);
        context.fullEndX = static_cast<std::uint16_t>(endX);
    }
    void SetCrop(int startX, int endX, int startY, int endY, std::uint8_t mode = 1)
    {
        context.showMode = mode;
        context.cropStartX = static_cast<std::uint16_t>(startX);
        context.cropEndX = static_cast<std::uint16_t>(endX);
        context.cropStartY = static_cast<std::uint16_t>(startY);
        context.cropEndY = static_cast<std::uint16_t>(endY);
    }
    void FillEntries(const MapEntry& e) { std::fill(map.begin(), map.end(), e); }

    FramePlanes Planes() const
    {
        return FramePlanes{leftY.data(),   leftU.data(),   leftV.data(),  centerY.data(), centerU.data(),
                           centerV.data(), rightY.data(), rightU.data(), rightV.data()};
    }

    // Calls compose with the twelve arguments of Zelvo_GetCombineImage for
    // this scene; any function of that shape (a wrapper that picks a set of
    // row kernels, say) runs on the same buffers.
    template <class ComposeFn>
    std::uint8_t ComposeWith(ComposeFn&& compose)
    {
        const FramePlanes f = Planes();
        return compose(f.leftY, f.leftU, f.leftV, f.centerY, f.centerU, f.centerV, f.rightY, f.rightU, f.rightV,
                       static_cast<std::uint16_t>(W), static_cast<std::uint16_t>(H), &context);
    }
    std::uint8_t Compose() { return ComposeWith(Zelvo_GetCombineImage); }

    // What the whole store (guards included) must hold after Compose, by
    // the reference model; *code receives the model's result.
    std::vector<std::uint8_t> Expected(std::uint8_t* code) const
    {
        std::vector<std::uint8_t> expected = store;
        *code = ReferenceCompose(Planes(), static_cast<std::uint16_t>(W), static_cast<std::uint16_t>(H), &context,
                                 expected.data() + kGuardBytes);
        return expected;
    }

private:
    // A plane of no bytes still needs an address: composition refuses null
    // planes before it looks at the frame size.
    std::vector<std::uint8_t> Luma() const { return std::vector<std::uint8_t>(std::max(1, W * H)); }
    std::vector<std::uint8_t> Chroma() const { return std::vector<std::uint8_t>(std::max(1, (W / 2) * (H / 2))); }
};

// ---- random scenes -------------------------------------------------------

inline int UniformInt(std::mt19937& rng, int lo, int hi)  // lo .. hi inclusive
{
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// A bound in lo .. hi; now and then rounded down to a multiple of 4 (kept
// in range), as calibration would store it.
inline int RandomBound(std::mt19937& rng, int lo, int hi)
{
    int v = UniformInt(rng, lo, hi);
    if (UniformInt(rng, 0, 2) == 0 && v / 4 * 4 >= lo) v = v / 4 * 4;
    return v;
}

// Two sorted bounds in lo .. hi (possibly equal).
inline void RandomRange(std::mt19937& rng, int lo, int hi, int* begin, int* end)
{
    int a = RandomBound(rng, lo, hi), b = RandomBound(rng, lo, hi);
    if (a > b) std::swap(a, b);
    *begin = a;
    *end = b;
}

inline void RandomFill(std::mt19937& rng, std::vector<std::uint8_t>& plane)
{
    for (std::uint8_t& b : plane) b = static_cast<std::uint8_t>(UniformInt(rng, 0, 255));
}

inline void RandomFrames(std::mt19937& rng, Scene& s)
{
    for (auto* plane : {&s.leftY, &s.leftU, &s.leftV, &s.centerY, &s.centerU, &s.centerV, &s.rightY, &s.rightU,
                        &s.rightV})
        RandomFill(rng, *plane);
}

inline std::uint16_t RandomWeight(std::mt19937& rng)
{
    switch (UniformInt(rng, 0, 3)) {
    case 0: return 0;
    case 1: return 256;
    default: return static_cast<std::uint16_t>(UniformInt(rng, 0, 256));
    }
}

// A scene of random size, frames, table (valid entries as loading accepts
// them: srcX <= W - 2, srcY <= H - 2, weights 0 .. 256), blend zones and
// window: aligned or not, odd first rows and row counts, windows starting
// and ending in any region, empty zones and strips. About one scene in
// twelve breaks a bound (window beyond the table, blend bounds out of
// order), for the refusal paths.
inline Scene RandomScene(std::mt19937& rng, int maxHalfWidth = 20, int maxHeight = 12)
{
    const int W = 2 * UniformInt(rng, 1, maxHalfWidth);
    const int H = UniformInt(rng, 1, maxHeight);
    Scene s(W, H);
    RandomFrames(rng, s);

    const int validPercent = UniformInt(rng, 0, 3) == 0 ? 100 : UniformInt(rng, 0, 100);
    for (MapEntry& e : s.map) {
        if (W < 2 || H < 2 || UniformInt(rng, 1, 100) > validPercent) {
            // An invalid entry's other fields mean nothing; fill them with noise.
            e = MapEntry{static_cast<std::uint16_t>(UniformInt(rng, 0, 65535)),
                         static_cast<std::uint16_t>(UniformInt(rng, 0, 65535)),
                         static_cast<std::uint16_t>(UniformInt(rng, 0, 65535)),
                         static_cast<std::uint16_t>(UniformInt(rng, 0, 65535)), 0};
            continue;
        }
        e = MapEntry{static_cast<std::uint16_t>(UniformInt(rng, 0, W - 2)),
                     static_cast<std::uint16_t>(UniformInt(rng, 0, H - 2)), RandomWeight(rng), RandomWeight(rng),
                     static_cast<std::uint16_t>(UniformInt(rng, 1, 3))};
    }

    int b[4];
    for (int& v : b) v = RandomBound(rng, W, 2 * W);
    std::sort(b, b + 4);
    s.SetBlend(b[0], b[1], b[2], b[3]);

    int x0, x1, y0, y1;
    RandomRange(rng, 0, 3 * W, &x0, &x1);
    RandomRange(rng, 0, H, &y0, &y1);
    switch (UniformInt(rng, 0, 4)) {
    case 0:
    case 1: s.SetFull(x0, x1); break;
    case 2:
    case 3: s.SetCrop(x0, x1, y0, y1); break;
    default: s.SetCrop(x0, x1, y0, y1, static_cast<std::uint8_t>(UniformInt(rng, 2, 255))); break;
    }
    if (s.context.showMode == 0) {
        // The other mode's rectangle is noise that must not matter.
        s.context.cropStartX = static_cast<std::uint16_t>(UniformInt(rng, 0, 65535));
        s.context.cropEndY = static_cast<std::uint16_t>(UniformInt(rng, 0, 65535));
    } else {
        s.context.fullEndX = static_cast<std::uint16_t>(UniformInt(rng, 0, 65535));
    }

    switch (UniformInt(rng, 0, 23)) {
    case 0: s.context.fullEndX = static_cast<std::uint16_t>(3 * W + UniformInt(rng, 1, 8)); break;
    case 1: s.context.cropEndX = static_cast<std::uint16_t>(3 * W + UniformInt(rng, 1, 8)); break;
    case 2: s.context.cropEndY = static_cast<std::uint16_t>(H + UniformInt(rng, 1, 3)); break;
    case 3: s.context.leftBlendStart = static_cast<std::uint16_t>(UniformInt(rng, 0, W - 1)); break;
    case 4: s.context.rightBlendEnd = static_cast<std::uint16_t>(2 * W + UniformInt(rng, 1, 8)); break;
    case 5: std::swap(s.context.leftBlendEnd, s.context.rightBlendStart); break;
    default: break;
    }
    return s;
}

// Index of the first byte where a and b differ, or -1.
inline long FirstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return ia == a.end() && ib == b.end() ? -1 : static_cast<long>(ia - a.begin());
}

}  // namespace zelvo_test
