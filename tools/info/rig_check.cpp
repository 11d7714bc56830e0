/*
 * Judges a rig file in two ways: by decoding its header, cameras and CRC here, and by letting the
 * library load it. ExamineRig drives both and writes into the ConfigReport, adding one condition
 * per check. The checks build on each other: the expected size comes from the camera count and
 * then decides the camera, length and CRC conditions. LoadRig runs last, even after a short
 * header, so the library's verdict is reported for every file.
 */
#include "info/rig_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/common.h"
#include "base/output_file.h"
#include "info/config_check.h"
#include "info/config_reader.h"

namespace zelvo::tool {

// Works bit by bit, lowest bit first, without a table. The term 0u - (crc & 1u) is all ones when
// the low bit is set and 0 otherwise, so the constant is mixed in only for a set bit. With length
// 0 the result is ~0xFFFFFFFF, which is 0.
std::uint32_t RigCrc32(const std::uint8_t* bytes, std::size_t length) noexcept
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

namespace {

std::uint16_t Le16(const std::uint8_t* p) noexcept
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Le32(const std::uint8_t* p) noexcept
{
    // Each byte is widened before its shift, as p[3] << 24 in a plain int could reach the sign
    // bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

double LeDouble(const std::uint8_t* p) noexcept
{
    std::uint64_t bits = 0;
    // Goes from the last byte to the first, so p[7] ends in the top eight bits.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Needs kRigCameraBytes readable bytes at p: the last rotation value starts at 80 + 8 * 8 = 144
// and ends at 152.
ZelvoCamera CameraAt(const std::uint8_t* p) noexcept
{
    ZelvoCamera c{};
    c.width = Le16(p);
    c.height = Le16(p + 2);
    c.lens = Le32(p + 4);
    c.fx = LeDouble(p + 8);
    c.fy = LeDouble(p + 16);
    c.cx = LeDouble(p + 24);
    c.cy = LeDouble(p + 32);
    for (int i = 0; i < 5; ++i) c.distortion[i] = LeDouble(p + 40 + 8 * i);
    for (int i = 0; i < 9; ++i) c.rotation[i] = LeDouble(p + 80 + 8 * i);
    return c;
}

std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Loads the rig (by its path, or a copy of the bytes when the file could
// be read only once) and learns both windows from the record.
int LoadRig(const ConfigFile& config, const std::filesystem::path& path, RigReport& rig)
{
    CombineParam param{};
    int code = 0;
    if (config.regularFile) {
        code = Zelvo_InitCombineParam(&param, path.c_str());
    } else {
        // The copy is declared in the block of the call so that it lives until the load has
        // returned.
        const ScratchCopy copy(config.rigBytes, "config");
        code = Zelvo_InitCombineParam(&param, copy.path().c_str());
    }
    if (code == ZELVO_OK) {
        std::uint16_t w = 0, h = 0;
        if (Zelvo_SetShowMode(0, &param, &w, &h) == ZELVO_OK) {
            rig.full = {param.fullStartX, param.fullEndX, 0, param.mapHeight, w, h};
        }
        if (Zelvo_SetShowMode(1, &param, &w, &h) == ZELVO_OK) {
            rig.cropped = {param.cropStartX, param.cropEndX, param.cropStartY, param.cropEndY, w, h};
        }
        rig.loaded = true;
    }
    // Runs after a failed load too. The windows are copied into rig before this, so they do not
    // depend on param any more.
    Zelvo_ReleaseRC(&param);
    return code;
}

}  // namespace

// Expects a fresh report, since conditions and cameras are appended and not replaced.
void ExamineRig(const ConfigFile& config, const std::filesystem::path& path, ConfigReport& report)
{
    const std::vector<std::uint8_t>& bytes = config.rigBytes;
    RigReport& rig = report.rig;
    std::vector<Condition>& out = report.conditions;
    const std::string size = std::to_string(config.fileSize) + " bytes";

    rig.headerComplete = bytes.size() >= kRigHeaderBytes;
    out.push_back({"rig-header", "the file holds the 56-byte header of a rig file", rig.headerComplete,
                   rig.headerComplete ? size : size + ", shorter than the header"});
    if (rig.headerComplete) {
        const std::uint8_t* h = bytes.data();
        rig.version = Le32(h + 8);
        rig.length = Le32(h + 12);
        rig.cameraCount = Le32(h + 16);
        rig.projection = Le32(h + 20);
        rig.outputWidth = Le16(h + 24);
        rig.outputHeight = Le16(h + 26);
        rig.blendWidth = Le16(h + 28);
        rig.reserved = Le16(h + 30);
        rig.scale = LeDouble(h + 32);
        rig.centreX = LeDouble(h + 40);
        rig.centreY = LeDouble(h + 48);
        // Rounds down to whole cameras: a 364-byte file has 308 bytes after the header, so 2
        // cameras and 4 bytes over. If its header claims 3 cameras, the minimum below still
        // decodes just 2.
        const std::size_t present = (bytes.size() - kRigHeaderBytes) / kRigCameraBytes;
        const std::size_t count = std::min<std::size_t>({rig.cameraCount, 8, present});
        for (std::size_t i = 0; i < count; ++i) {
            rig.cameras.push_back(CameraAt(h + kRigHeaderBytes + i * kRigCameraBytes));
        }
        if (rig.cameraCount >= 2 && rig.cameraCount <= 8) {
            // Two cameras give 56 + 304 + 4 = 364 bytes. Outside 2 to 8 the size stays 0, which
            // the checks below take as a bad count.
            rig.expectedSize = kRigHeaderBytes + kRigCameraBytes * rig.cameraCount + 4;
        }

        out.push_back({"rig-version", "the file is of version 1, the one this library reads",
                       rig.version == kRigVersion, "version " + std::to_string(rig.version)});
        out.push_back({"rig-cameras", "the rig has 2 to 8 cameras", rig.expectedSize != 0,
                       std::to_string(rig.cameraCount) + " cameras"});
        // Three lengths must agree: the real one, the one the header states and the one the camera
        // count implies.
        const bool sized = rig.expectedSize != 0 && config.fileSize == rig.expectedSize &&
                           rig.length == rig.expectedSize;
        std::string detail = size + ", the header says " + std::to_string(rig.length);
        if (rig.expectedSize != 0) {
            detail += ", " + std::to_string(rig.cameraCount) + " cameras take " + std::to_string(rig.expectedSize);
        }
        out.push_back({"rig-length", "the file is as long as its header says and its cameras take (56 + 152 n + 4)",
                       sized, detail});
        // The CRC sits after the cameras the count claims, or, when that
        // lies beyond the file, at its end.
        const std::size_t crcAt =
            rig.expectedSize != 0 && rig.expectedSize <= bytes.size() ? rig.expectedSize - 4 : bytes.size() - 4;
        rig.crcPresent = rig.expectedSize != 0 && rig.expectedSize <= bytes.size();
        // Both choices of crcAt leave four bytes to read, because a whole header means at least 56
        // bytes. With extra bytes at the end the CRC is still taken from its claimed place, so it
        // can hold while the length does not.
        rig.storedCrc = Le32(bytes.data() + crcAt);
        rig.computedCrc = RigCrc32(bytes.data(), crcAt);
        const bool crcHolds = rig.crcPresent && rig.storedCrc == rig.computedCrc;
        out.push_back({"rig-crc", "the CRC-32 at the end matches the bytes before it", crcHolds,
                       rig.crcPresent ? "stored " + Hex(rig.storedCrc) + ", computed " + Hex(rig.computedCrc)
                                      : std::string("the file ends before the CRC")});
        out.push_back({"rig-reserved", "the header's reserved field is 0", rig.reserved == 0,
                       "reserved " + std::to_string(rig.reserved)});
    }
    report.libraryCode = LoadRig(config, path, rig);
    out.push_back({"library", "the library loads the file (Zelvo_InitCombineParam)", report.libraryCode == ZELVO_OK,
                   ResultWords(report.libraryCode)});
}

}  // namespace zelvo::tool
