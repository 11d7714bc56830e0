// Loading a rig file into a host's record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zelvo.h"

namespace zelvo::rig {

// Reads the open rig file and fills the record: the header fields (the
// output's size, no blend bounds, full window the whole output, cropped
// window the largest covered rectangle), `map` an empty table whose slot
// holds the built table. Returns 0 or 7 (damaged file, a model the
// library refuses, or no memory for the table); on 7 the record holds no
// table.
std::uint8_t LoadRigFile(std::FILE* file, CombineParam& context) noexcept;

// The same from the file's bytes, read already (at most kRigLongestFile,
// or more, which no rig file is: then 7).
std::uint8_t LoadRigBytes(const unsigned char* bytes, std::size_t length, CombineParam& context) noexcept;

}  // namespace zelvo::rig
