// The lookup table from the two fitted transforms: for every panorama
// pixel the integer source position in a side image, the two bilinear
// weights and whether the 2 x 2 neighbourhood lies inside that image,
// together with the full-mode column range that the side images cover.
//
// The doubles are evaluated in one fixed order with no fused operations
// (the library is built with -ffp-contract=off), so the same transforms
// give the same table bit for bit on every build.
#include <cstdint>

#include "calibrate/calibrate.h"
#include "common/memory.h"
#include "config/config_file.h"

namespace zelvo {

namespace {

// Truncation to a signed 32-bit integer is defined only strictly between
// these two values; everything else (including NaN) is refused.
constexpr double kInt32Below = -2147483649.0;
constexpr double kInt32Above = 2147483648.0;

inline bool TruncatesToInt32(double value) noexcept { return value > kInt32Below && value < kInt32Above; }

// The low 16 bits of a value truncated toward zero. A value whose
// truncation does not fit in 32 bits gives 0.
inline std::uint16_t TruncatedLow16(double value) noexcept
{
    if (!TruncatesToInt32(value)) return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
}

// One source coordinate: the integer part for the upper-left sample and the
// weight of that sample, 256 - (p - trunc(p)) * 256 truncated, in 256ths. A
// position whose truncation does not fit in 32 bits (beyond +-2^31, infinite
// or not a number) is never inside a side image; it gets position 0 and
// weight 0.
struct Axis {
    std::uint16_t source;
    std::uint16_t weight;
};

inline Axis AxisOf(double position) noexcept
{
    if (!TruncatesToInt32(position)) return Axis{0, 0};
    const std::int32_t whole = static_cast<std::int32_t>(position);
    const double fraction = position - static_cast<double>(whole);
    const double weight = 256.0 - fraction * 256.0;
    return Axis{static_cast<std::uint16_t>(static_cast<std::uint32_t>(whole)), TruncatedLow16(weight)};
}

// The coefficients of one transform and the products that depend on the
// row only, which stay the same across the row: d = (h6 X + h7 Y) + 1,
// u = ((h0 X + h1 Y) + h2) / d, v = ((h3 X + h4 Y) + h5) / d.
struct RowTransform {
    double h0, h2, h3, h5, h6;
    double h1y, h4y, h7y;
};

RowTransform ForRow(const SolverMatrix& h, double y) noexcept
{
    return RowTransform{h.at(0, 0), h.at(2, 0), h.at(3, 0), h.at(5, 0), h.at(6, 0),
                        h.at(1, 0) * y, h.at(4, 0) * y, h.at(7, 0) * y};
}

struct ColumnRange {
    int minX;
    int maxX;
};

// Fills the entries of columns begin .. end - 1 of one row.
void FillRowSpan(const RowTransform& t, MapEntry* row, int begin, int end, double uLimit, double vLimit,
                 ColumnRange& covered) noexcept
{
    for (int x = begin; x < end; ++x) {
        const double fx = static_cast<double>(x);
        const double d = (t.h6 * fx + t.h7y) + 1.0;
        MapEntry& e = row[x];
        if (d == 0.0) {
            // Every quotient by zero is infinite or not a number: outside.
            e = MapEntry{0, 0, 0, 0, 0};
            continue;
        }
        const double u = ((t.h0 * fx + t.h1y) + t.h2) / d;
        const double v = ((t.h3 * fx + t.h4y) + t.h5) / d;
        const Axis ax = AxisOf(u);
        const Axis ay = AxisOf(v);
        // Strict on both sides and on the unrounded doubles, so that the
        // whole 2 x 2 neighbourhood lies inside the image; NaN fails.
        const bool inside = u > 0.0 && u < uLimit && v > 0.0 && v < vLimit;
        e = MapEntry{ax.source, ay.source, ax.weight, ay.weight, static_cast<std::uint16_t>(inside ? 1 : 0)};
        if (inside) {
            if (x < covered.minX) covered.minX = x;
            if (x > covered.maxX) covered.maxX = x;
        }
    }
}

}  // namespace

std::uint8_t GenerateMap(std::int32_t width, std::int32_t height, CombineParam& record) noexcept
{
    const std::uint16_t w = static_cast<std::uint16_t>(width);
    const std::uint16_t h = static_cast<std::uint16_t>(height);
    const std::uint16_t mapWidth = static_cast<std::uint16_t>(3u * w);
    const std::uint16_t mapHeight = h;

    auto* table = static_cast<MapEntry*>(AllocateBytes(TableByteCount(mapWidth, mapHeight)));
    if (table == nullptr) return ZELVO_ERR_MEMORY;
    // Every field of every entry is written below, so the table needs no
    // separate zero fill.
    record.map = table;
    record.mapWidth = mapWidth;
    record.mapHeight = mapHeight;

    const int columns = mapWidth;
    const int half = columns / 2;
    const double uLimit = static_cast<double>(int{w} - 1);
    const double vLimit = static_cast<double>(int{h} - 1);
    ColumnRange covered{columns, 0};

    MapEntry* row = table;
    for (int y = 0; y < mapHeight; ++y, row += columns) {
        const double fy = static_cast<double>(y);
        FillRowSpan(ForRow(leftHomography, fy), row, 0, half, uLimit, vLimit, covered);
        FillRowSpan(ForRow(rightHomography, fy), row, half, columns, uLimit, vLimit, covered);
    }

    // Inward to multiples of 4: the start 1 .. 4 columns right of the first
    // covered column, the exclusive end 0 .. 3 left of the last.
    const auto fullStartX = static_cast<std::uint16_t>(covered.minX - covered.minX % 4 + 4);
    const auto fullEndX = static_cast<std::uint16_t>(covered.maxX - covered.maxX % 4);
    if (fullStartX > unsigned{w} || fullEndX < 2u * w) return ZELVO_ERR_COVERAGE;

    record.fullStartX = fullStartX;
    record.fullEndX = fullEndX;
    return ZELVO_OK;
}

}  // namespace zelvo
