// A camera rig for the benchmarks: three frames of random content and a
// lookup table built here from two mild perspective transforms, the way
// calibration lays one out (left half from the left transform, right half
// from the right one, 48-column blend zones inside the centre frame, bounds
// on multiples of 4), wired into a CombineParam as loading leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelvo.h"

namespace zelvo_bench {

// A panorama position mapped into one side image:
// u = (h0 X + h1 Y + h2) / d, v = (h3 X + h4 Y + h5) / d, d = h6 X + h7 Y + 1.
struct Transform {
    double h[8];
};

struct Rig {
    // readyForm false: the table is map itself and has no ready form.
    Rig(int width, int height, bool cropped, bool readyForm = true);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    int W;
    int H;
    std::vector<std::uint8_t> leftY, leftU, leftV, centerY, centerU, centerV, rightY, rightU, rightV;
    std::vector<MapEntry> map;
    std::vector<std::uint8_t> output;
    // As loading leaves it: the table (a copy of map) with the slots ahead
    // of it, and the table's composition-ready form attached.
    CombineParam context{};
    // The same rig with map itself as the table and no ready form: the
    // kernels read the entries.
    CombineParam entriesContext{};
    Transform left{};
    Transform right{};

    int WindowWidth() const;
    int WindowHeight() const;
    int WindowX0() const;
    int WindowY0() const;
    std::size_t FrameBytes() const;  // the composed frame: w * n * 3 / 2
    // Bytes a composition must read: the table entries of the window's
    // columns outside the centre strip, and the window's rows of the three
    // camera frames (the side frames' rows that the table reaches lie
    // about there).
    std::size_t ReadBytes() const;
};

}  // namespace zelvo_bench
