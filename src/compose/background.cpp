#include "compose/background.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/memory.h"
#include "common/wide_table.h"
#include "common/record_slots.h"
#include "zelvo.h"

namespace zelvo::compose {

// One block: this header, mapHeight + 1 run offsets, then the runs as
// (begin, end) column pairs, row by row; row y's runs are runs[2 * k] for
// k in rowStart[y] .. rowStart[y + 1] - 1.
struct Background {
    std::uint8_t y, u, v;
    int width;   // the table's size the runs were worked out for
    int height;
    const std::uint32_t* rowStart;
    const std::uint16_t* runs;
};

namespace {

constexpr std::uint8_t kExactY = 0;
constexpr std::uint8_t kExactU = 128;
constexpr std::uint8_t kExactV = 128;

void ReleaseBackground(void* block) noexcept { FreeBytes(block); }

Background* BackgroundOf(const CombineParam& record) noexcept
{
    return static_cast<Background*>(RecordSlotOf(record, RecordSlot::kBackground));
}

bool MadeFor(const Background& b, const CombineParam& record) noexcept
{
    return b.width == record.mapWidth && b.height == record.mapHeight;
}

// The runs of invalid entries of the record's table, in a new block; null
// when it cannot be allocated.
Background* BuildBackground(const CombineParam& record) noexcept
{
    const std::size_t width = record.mapWidth, height = record.mapHeight;
    std::uint64_t runCount = 0;
    for (std::size_t y = 0; y < height; ++y) {
        const MapEntry* row = record.map + y * width;
        for (std::size_t x = 0; x < width; ++x)
            if (row[x].valid == 0 && (x == 0 || row[x - 1].valid != 0)) ++runCount;
    }
    // At most (3W + 1) / 2 runs a row of 3W columns: fewer than 2^31 in
    // all, so 32-bit offsets hold them.
    const std::uint64_t offsetsAt = (sizeof(Background) + 3) & ~std::uint64_t{3};
    const std::uint64_t runsAt = offsetsAt + 4 * (std::uint64_t{height} + 1);
    void* block = AllocateBytes(runsAt + 4 * runCount);
    if (block == nullptr) return nullptr;
    auto* base = static_cast<unsigned char*>(block);
    auto* rowStart = reinterpret_cast<std::uint32_t*>(base + offsetsAt);
    auto* runs = reinterpret_cast<std::uint16_t*>(base + runsAt);
    std::uint32_t k = 0;
    for (std::size_t y = 0; y < height; ++y) {
        rowStart[y] = k;
        const MapEntry* row = record.map + y * width;
        for (std::size_t x = 0; x < width;) {
            if (row[x].valid != 0) {
                ++x;
                continue;
            }
            const std::size_t begin = x;
            while (x < width && row[x].valid == 0) ++x;
            runs[2 * k] = static_cast<std::uint16_t>(begin);
            runs[2 * k + 1] = static_cast<std::uint16_t>(x);
            ++k;
        }
    }
    rowStart[height] = k;
    return new (block) Background{kExactY, kExactU, kExactV, static_cast<int>(width), static_cast<int>(height),
                                  rowStart, runs};
}

}  // namespace

const Background* ActiveBackground(const CombineParam& record) noexcept
{
    const Background* b = BackgroundOf(record);
    return b != nullptr && MadeFor(*b, record) ? b : nullptr;
}

void PaintBackground(const Background& b, const UncoveredColumns& columns, int y, bool pair,
                     std::uint8_t* lumaUpper, std::uint8_t* lumaLower, std::uint8_t* u, std::uint8_t* v,
                     std::ptrdiff_t chromaStep) noexcept
{
    const int ranges[2][2] = {{columns.leftBegin, columns.leftEnd}, {columns.rightBegin, columns.rightEnd}};
    const int x0 = columns.x0;
    auto paintRow = [&](int row, std::uint8_t* luma, bool chroma) {
        const std::uint16_t* run = b.runs + 2 * std::size_t{b.rowStart[row]};
        const std::uint16_t* const end = b.runs + 2 * std::size_t{b.rowStart[row + 1]};
        for (; run != end; run += 2) {
            for (const auto& range : ranges) {
                const int from = std::max<int>(run[0], range[0]);
                const int to = std::min<int>(run[1], range[1]);
                if (from >= to) continue;
                std::memset(luma + (from - x0), b.y, static_cast<std::size_t>(to - from));
                if (!chroma) continue;
                const int last = std::min(to, columns.chromaLimit);
                for (int x = from + ((from - x0) & 1); x < last; x += 2) {
                    const std::ptrdiff_t sample = (x - x0) / 2 * chromaStep;
                    u[sample] = b.u;
                    v[sample] = b.v;
                }
            }
        }
    };
    paintRow(y, lumaUpper, pair);
    if (pair) paintRow(y + 1, lumaLower, false);
}

}  // namespace zelvo::compose

extern "C" {

ZELVO_API uint8_t ZELVO_CALL Zelvo_SetBackground(CombineParam* context, uint8_t y, uint8_t u, uint8_t v)
{
    using namespace zelvo::compose;
    if (context == nullptr || context->map == nullptr || !zelvo::RecordHasSlots(*context)) return ZELVO_ERR_ARGUMENT;
    // A rig record's uncovered pixels are video black, whatever is chosen.
    if (zelvo::WideTableOf(*context) != nullptr) return ZELVO_ERR_ARGUMENT;
    if (y == kExactY && u == kExactU && v == kExactV) {
        // The exact bytes are what the kernels write: nothing to keep.
        zelvo::SetRecordSlot(*context, zelvo::RecordSlot::kBackground, nullptr, nullptr);
        return ZELVO_OK;
    }
    Background* current = BackgroundOf(*context);
    Background* b = current != nullptr && MadeFor(*current, *context) ? current : BuildBackground(*context);
    if (b == nullptr) return ZELVO_ERR_MEMORY;
    b->y = y;
    b->u = u;
    b->v = v;
    if (b != current) zelvo::SetRecordSlot(*context, zelvo::RecordSlot::kBackground, b, ReleaseBackground);
    return ZELVO_OK;
}

}  // extern "C"
