// The config file format: a 24-byte header of twelve unsigned 16-bit
// little-endian fields, then mapWidth x mapHeight lookup entries of five
// such fields each. No magic, no version, no padding.
//
// This is the one reader and writer of the format; loading, the crop update
// and config creation all move the header field by field and the table as
// one block through these functions.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zelvo.h"

namespace zelvo {

inline constexpr int kHeaderFieldCount = 12;
inline constexpr int kHeaderBytes = 2 * kHeaderFieldCount;
inline constexpr int kEntryBytes = 10;

// The twelve header fields of a record, in file order.
struct HeaderFieldPointers {
    std::uint16_t* field[kHeaderFieldCount];
};
HeaderFieldPointers HeaderFieldsOf(CombineParam& record) noexcept;

// Reads one 2-byte little-endian item per field, as far as the file
// reaches: the fields it gives are set. True only when all twelve were
// complete.
bool ReadHeaderFields(std::FILE* file, const HeaderFieldPointers& fields) noexcept;
// The first `count` fields from the header's bytes, read already.
void ParseHeaderFields(const unsigned char* bytes, int count, const HeaderFieldPointers& fields) noexcept;

// Writes the given values, one 2-byte little-endian item each; all writes
// are attempted. True only when every item was written.
bool WriteHeaderFields(std::FILE* file, const std::uint16_t (&values)[kHeaderFieldCount]) noexcept;
void CopyHeaderValues(const CombineParam& record, std::uint16_t (&values)[kHeaderFieldCount]) noexcept;

// Number of entries and bytes of a table, exact in 64 bits.
inline std::uint64_t TableEntryCount(std::uint16_t mapWidth, std::uint16_t mapHeight) noexcept
{
    return std::uint64_t{mapWidth} * mapHeight;
}
inline std::uint64_t TableByteCount(std::uint16_t mapWidth, std::uint16_t mapHeight) noexcept
{
    return TableEntryCount(mapWidth, mapHeight) * kEntryBytes;
}

// Reads up to count entries in one request into table and returns how many
// were complete. The entries are stored in the file's little-endian order
// and converted to the host's order here.
std::uint64_t ReadTable(std::FILE* file, MapEntry* table, std::uint64_t count) noexcept;

// Writes count entries in one request; returns how many were written.
std::uint64_t WriteTable(std::FILE* file, const MapEntry* table, std::uint64_t count) noexcept;

// True when the file is known to end less than `bytes` after the current
// position, so a table of that size can never be read from it. False when
// it is long enough or the stream cannot tell (the position is restored
// either way). Readers ask before allocating: a damaged 24-byte header can
// claim 65535 x 65535 entries, about 43 GB.
bool EndsWithin(std::FILE* file, std::uint64_t bytes) noexcept;

// True when every entry marked valid samples a 2 x 2 neighbourhood inside a
// side frame of (mapWidth / 3) x mapHeight pixels with weights of at most
// 256: the conditions composition relies on for its reads.
bool TableFitsFrames(const MapEntry* table, std::uint16_t mapWidth, std::uint16_t mapHeight) noexcept;

}  // namespace zelvo
