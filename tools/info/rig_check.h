// A rig file (Zelvo_CreateRig) read for inspection: whatever of its model
// the bytes hold, what is wrong with them (length, version, CRC), and the
// output windows of the record the library loads from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "zelvo.h"

namespace zelvo::tool {

struct ConfigFile;
struct ConfigReport;

// The rig file's layout: a 56-byte header, 152 bytes per camera, a CRC-32.
inline constexpr std::size_t kRigHeaderBytes = 56;
inline constexpr std::size_t kRigCameraBytes = 152;
inline constexpr std::uint32_t kRigVersion = 1;

struct RigWindow {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    std::uint16_t width = 0, height = 0;   // as Zelvo_SetShowMode reports them
};

struct RigReport {
    bool headerComplete = false;   // the 56-byte header is there
    std::uint32_t version = 0;
    std::uint32_t length = 0;      // the file's length as its header states it
    std::uint32_t cameraCount = 0;
    std::uint32_t projection = 0;
    std::uint16_t outputWidth = 0, outputHeight = 0, blendWidth = 0, reserved = 0;
    double scale = 0, centreX = 0, centreY = 0;
    std::vector<ZelvoCamera> cameras;   // the complete cameras present, at most cameraCount and 8
    std::uint64_t expectedSize = 0;     // by the camera count; 0 when the count is outside 2..8
    bool crcPresent = false;            // the bytes reach the CRC's place
    std::uint32_t storedCrc = 0, computedCrc = 0;
    bool loaded = false;                // the library loaded it: the windows are known
    RigWindow full, cropped;
};

// CRC-32 of IEEE 802.3, as rig files end with.
std::uint32_t RigCrc32(const std::uint8_t* bytes, std::size_t length) noexcept;

// Fills report.rig, its conditions and the library's code for a rig file
// read by the config reader (config.rig).
void ExamineRig(const ConfigFile& config, const std::filesystem::path& path, ConfigReport& report);

}  // namespace zelvo::tool
