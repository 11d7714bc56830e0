/*
 * Moves the header and lookup table between a stdio stream and memory, converting between the
 * file's byte order and the host's. One array of field pointers fixes the header order for both
 * directions, while the table travels as raw entries. Reads and writes start at the stream's
 * current position, so the header has to go first and the table directly after it. Short transfers
 * show up as a false result or a low count, which callers compare with what they asked for.
 */
#include "config/config_file.h"

#include <bit>
#include <initializer_list>
#include <cstring>
#include <limits>

namespace zelvo {

namespace {

constexpr bool kHostIsLittleEndian = std::endian::native == std::endian::little;

// Works in place and changes nothing on a little-endian host. On a big-endian host the file bytes
// 34 12 load as 0x3412 and become 0x1234 here.
void SwapEntriesIfBigEndian(MapEntry* table, std::uint64_t count) noexcept
{
    if constexpr (!kHostIsLittleEndian) {
        for (std::uint64_t i = 0; i < count; ++i) {
            MapEntry& e = table[i];
            for (std::uint16_t* f : {&e.srcX, &e.srcY, &e.weightX, &e.weightY, &e.valid})
                *f = static_cast<std::uint16_t>((*f >> 8) | (*f << 8));
        }
    } else {
        (void)table;
        (void)count;
    }
}

}  // namespace

// The order of this list is the file order for reading and writing alike. The crop update also
// relies on it, replacing the values at indices 8 to 11. The pointers refer into the record, so it
// must outlive them.
HeaderFieldPointers HeaderFieldsOf(CombineParam& r) noexcept
{
    return HeaderFieldPointers{{&r.mapWidth, &r.mapHeight, &r.leftBlendStart, &r.leftBlendEnd,
                                &r.rightBlendStart, &r.rightBlendEnd, &r.fullStartX, &r.fullEndX,
                                &r.cropStartX, &r.cropEndX, &r.cropStartY, &r.cropEndY}};
}

void CopyHeaderValues(const CombineParam& record, std::uint16_t (&values)[kHeaderFieldCount]) noexcept
{
    // The cast only lets the shared field list be reused; nothing is written through these
    // pointers.
    HeaderFieldPointers fields = HeaderFieldsOf(const_cast<CombineParam&>(record));
    for (int i = 0; i < kHeaderFieldCount; ++i) values[i] = *fields.field[i];
}

void ParseHeaderFields(const unsigned char* bytes, int count, const HeaderFieldPointers& fields) noexcept
{
    // The low byte comes first: 0x80, 0x07 gives 0x0780, which is 1920.
    for (int i = 0; i < count; ++i)
        *fields.field[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

bool ReadHeaderFields(std::FILE* file, const HeaderFieldPointers& fields) noexcept
{
    unsigned char bytes[kHeaderBytes];
    const std::size_t got = std::fread(bytes, 1, sizeof bytes, file);
    // The division drops an odd last byte. With 7 bytes read, three fields are set and the other
    // nine keep their earlier values.
    ParseHeaderFields(bytes, static_cast<int>(got / 2), fields);
    return got == sizeof bytes;
}

bool WriteHeaderFields(std::FILE* file, const std::uint16_t (&values)[kHeaderFieldCount]) noexcept
{
    bool complete = true;
    for (std::uint16_t value : values) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xFF),
                                        static_cast<unsigned char>(value >> 8)};
        if (std::fwrite(bytes, 2, 1, file) != 1) complete = false;
    }
    return complete;
}

std::uint64_t ReadTable(std::FILE* file, MapEntry* table, std::uint64_t count) noexcept
{
    if (count == 0) return 0;
    // Where size_t has 32 bits, more than 429496729 entries would overflow the byte size.
    // Returning 0 looks like a short read to the caller.
    if (count > std::numeric_limits<std::size_t>::max() / kEntryBytes) return 0;
    // The block read relies on MapEntry being exactly kEntryBytes long with its fields in file
    // order. fread counts whole entries only, so a cut-off last one is left out of the result and
    // of the swap.
    const std::size_t read = std::fread(table, kEntryBytes, static_cast<std::size_t>(count), file);
    SwapEntriesIfBigEndian(table, read);
    return read;
}

std::uint64_t WriteTable(std::FILE* file, const MapEntry* table, std::uint64_t count) noexcept
{
    if (count == 0) return 0;
    if (count > std::numeric_limits<std::size_t>::max() / kEntryBytes) return 0;
    // In memory the table already has the file's layout here, so it can go out as one block. The
    // other branch builds each entry in a small buffer because the caller's table is const.
    if constexpr (kHostIsLittleEndian) {
        return std::fwrite(table, kEntryBytes, static_cast<std::size_t>(count), file);
    } else {
        // Big-endian hosts write entry by entry in file order.
        std::uint64_t written = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            const MapEntry& e = table[i];
            unsigned char bytes[kEntryBytes];
            const std::uint16_t f[5] = {e.srcX, e.srcY, e.weightX, e.weightY, e.valid};
            for (int k = 0; k < 5; ++k) {
                bytes[2 * k] = static_cast<unsigned char>(f[k] & 0xFF);
                bytes[2 * k + 1] = static_cast<unsigned char>(f[k] >> 8);
            }
            if (std::fwrite(bytes, kEntryBytes, 1, file) != 1) break;
            ++written;
        }
        return written;
    }
}

namespace {

// Bytes from the current position to the end, or -1 when the stream cannot tell.
std::int64_t BytesRemaining(std::FILE* file) noexcept
{
#if defined(_WIN32)
    // Tables can exceed 2 GB, more than a 32-bit long can express, hence the 64-bit calls.
    const long long here = _ftelli64(file);
    if (here < 0 || _fseeki64(file, 0, SEEK_END) != 0) return -1;
    const long long end = _ftelli64(file);
    if (_fseeki64(file, here, SEEK_SET) != 0) return -1;
#else
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(file);
    if (fseeko(file, here, SEEK_SET) != 0) return -1;
#endif
    // Also catches a failed tell at the end, as -1 is below any valid starting position.
    if (end < here) return -1;
    return static_cast<std::int64_t>(end - here);
}

}  // namespace

bool EndsWithin(std::FILE* file, std::uint64_t bytes) noexcept
{
    const std::int64_t remaining = BytesRemaining(file);
    // An unknown length gives false, so the caller goes on to the read, whose count still reveals
    // a short table.
    return remaining >= 0 && static_cast<std::uint64_t>(remaining) < bytes;
}

bool TableFitsFrames(const MapEntry* table, std::uint16_t mapWidth, std::uint16_t mapHeight) noexcept
{
    // The panorama is three frames wide: mapWidth 5760 gives 1920, so the largest accepted srcX is
    // 1918, whose right neighbour is column 1919.
    const int frameWidth = mapWidth / 3;
    const int frameHeight = mapHeight;
    const std::uint64_t count = TableEntryCount(mapWidth, mapHeight);
    for (std::uint64_t i = 0; i < count; ++i) {
        const MapEntry& e = table[i];
        // The remaining fields of an invalid entry go unchecked, so they must not be used for
        // sampling.
        if (e.valid == 0) continue;
        // The sums are made in int: srcX 65535 gives 65537 and is refused, where 16 bits would
        // wrap to 1.
        if (int{e.srcX} + 2 > frameWidth || int{e.srcY} + 2 > frameHeight) return false;
        if (e.weightX > 256 || e.weightY > 256) return false;
    }
    return true;
}

}  // namespace zelvo
