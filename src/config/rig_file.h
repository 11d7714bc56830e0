// The rig file format: a rig's model, little-endian, checked by length and
// CRC-32, of zelvo's own.
//
//   0   "ZELVORIG"
//   8   u32 version (1)          12  u32 the file's length in bytes
//   16  u32 camera count n       20  u32 projection
//   24  u16 output width, u16 output height, u16 blend width, u16 0
//   32  f64 scale, centre x, centre y
//   56  n cameras of 152 bytes: u16 width, u16 height, u32 lens,
//       f64 fx, fy, cx, cy, f64 distortion[5], f64 rotation[9]
//   56 + 152 n  u32 CRC-32 (IEEE 802.3) of every byte before it
//
// Doubles are stored as their IEEE 754 bits. The longest file (eight
// cameras) has 1276 bytes. A three-camera config file that began with the
// same eight bytes would claim a 17754 x 22092 table (3.9 GB): no file of
// the one kind is ever taken for the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/wide_table.h"
#include "zelvo.h"

namespace zelvo::rig {

inline constexpr char kRigMagic[8] = {'Z', 'E', 'L', 'V', 'O', 'R', 'I', 'G'};
inline constexpr std::uint32_t kRigVersion = 1;
inline constexpr std::size_t kRigHeaderBytes = 56;
inline constexpr std::size_t kRigCameraBytes = 152;
inline constexpr std::size_t kRigLongestFile = kRigHeaderBytes + kMaxRigCameras * kRigCameraBytes + 4;

// The model and its cameras, as a file holds them.
struct RigModelCopy {
    ZelvoRigModel model;
    ZelvoCamera cameras[kMaxRigCameras];
};

// The file's bytes for a checked model; returns the length (at most
// kRigLongestFile).
std::size_t EncodeRigFile(const ZelvoRigModel& model, unsigned char (&bytes)[kRigLongestFile]) noexcept;

// The model in a file's bytes: true when the length, version, reserved
// bytes and CRC agree and the model passes CheckRigModel.
bool DecodeRigFile(const unsigned char* bytes, std::size_t length, RigModelCopy* copy) noexcept;

// True when an open file starts with the rig magic and is no longer than
// a rig file can be (the position is restored).
bool LooksLikeRigFile(std::FILE* file) noexcept;

std::uint32_t Crc32(const unsigned char* bytes, std::size_t length) noexcept;

}  // namespace zelvo::rig
