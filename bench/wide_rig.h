// A wide rig for the benchmarks: three pinhole cameras of 1920x1080 (k1
// -0.1) turned about the vertical axis, a cylindrical output of 5760x1080
// with 64-column blend zones, written with Zelvo_CreateRig and loaded as
// a host loads it; the cameras' frames of random content and a packed
// I420 output of the window's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelvo.h"

namespace zelvo_bench {

struct WideRig {
    WideRig();
    ~WideRig();
    WideRig(const WideRig&) = delete;
    WideRig& operator=(const WideRig&) = delete;

    std::vector<ZelvoCamera> cameras;
    ZelvoRigModel model{};
    std::string path;  // the rig file, in a directory of its own
    CombineParam context{};
    std::vector<std::vector<std::uint8_t>> frames;  // packed I420, one per camera
    std::vector<ZelvoImage> images;                 // descriptors of frames
    std::vector<std::uint8_t> output;
    ZelvoImage outputImage{};

    int Width() const { return model.outputWidth; }
    int Height() const { return model.outputHeight; }
    // Bytes one composition must move: the frames, the table's entries as
    // the kernels read them (each span's entries once, a blend zone's of
    // both cameras) and the output.
    std::size_t FrameBytes() const;
    std::size_t EntryBytes() const;
    std::size_t OutputBytes() const;
};

// The model alone (for timing Zelvo_CreateRig).
void WideModel(std::vector<ZelvoCamera>* cameras, ZelvoRigModel* model);

// A fresh directory under the temporary directory, and its removal.
std::string TemporaryDirectory();
void RemoveDirectory(const std::string& dir);

}  // namespace zelvo_bench
