#include "compose/compose_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/memory.h"
#include "config/record_extras.h"

namespace zelvo::compose {

namespace {

constexpr std::size_t kStepAlignment = 32;

// Fills the step for the sixteen entries e[0..15] of one row; false when
// they do not fit windows. The limits are those of the AVX2 kernels' row
// windows: each half's base column at most W - 32 and base row at most
// 2 (H / 2) - 3, every entry valid and within 14 columns and one row of
// its half's base (the least column and row of the half's eight entries).
bool FillStep(const MapEntry* e, int lastX, int lastY, ComposeStep* step) noexcept
{
    int base[4];
    for (int h = 0; h < 2; ++h) {
        const MapEntry* half = e + 8 * h;
        int bx = 65535, by = 65535;
        for (int j = 0; j < 8; ++j) {
            if (half[j].valid == 0) return false;
            bx = std::min<int>(bx, half[j].srcX);
            by = std::min<int>(by, half[j].srcY);
        }
        if (bx > lastX || by > lastY) return false;
        for (int j = 0; j < 8; ++j) {
            const int dx = half[j].srcX - bx, dy = half[j].srcY - by;
            if (dx > 14 || dy > 1) return false;
            step->pick[8 * h + j] = static_cast<std::uint8_t>(dx | dy << 4);
            if ((j & 1) == 0) {
                const int column = (half[j].srcX >> 1) - (bx >> 1), row = (half[j].srcY >> 1) - (by >> 1);
                step->chroma[4 * h + j / 2] = static_cast<std::uint8_t>(column | row << 3);
            }
        }
        base[2 * h] = bx;
        base[2 * h + 1] = by;
    }
    for (int j = 0; j < 16; ++j) {
        step->weightX[j] = e[j].weightX;
        step->weightY[j] = e[j].weightY;
    }
    for (int k = 0; k < 4; ++k) step->base[k] = static_cast<std::uint16_t>(base[k]);
    return true;
}

}  // namespace

ComposeTable* BuildComposeTable(const CombineParam& record) noexcept
{
    if (record.map == nullptr) return nullptr;
    const int mapWidth = record.mapWidth, height = record.mapHeight, W = mapWidth / 3;
    const int lbs = record.leftBlendStart, lbe = record.leftBlendEnd;
    const int rbs = record.rightBlendStart, rbe = record.rightBlendEnd;
    if (!(W <= lbs && lbs <= lbe && lbe <= rbs && rbs <= rbe && rbe <= 2 * W)) return nullptr;
    const int lastX = W - 32, lastY = 2 * (height / 2) - 3;
    if (lastX < 0 || lastY < 0) return nullptr;

    ComposeGrid grids[kGridCount] = {
        {lbs % kStepColumns, lbs / kStepColumns, 0},
        {lbs, (lbe - lbs) / kStepColumns, 0},
        {rbs, (rbe - rbs) / kStepColumns, 0},
        {rbe, (mapWidth - rbe) / kStepColumns, 0},
    };
    std::size_t total = 0;
    for (ComposeGrid& g : grids) {
        g.offset = total;
        total += static_cast<std::size_t>(g.count) * static_cast<std::size_t>(height);
    }
    if (total == 0) return nullptr;

    const std::uint64_t bytes = sizeof(ComposeTable) + kStepAlignment + std::uint64_t{total} * sizeof(ComposeStep);
    void* block = AllocateBytes(bytes);
    if (block == nullptr) return nullptr;
    auto* table = new (block) ComposeTable{};
    const std::uintptr_t after = reinterpret_cast<std::uintptr_t>(block) + sizeof(ComposeTable);
    auto* steps = reinterpret_cast<ComposeStep*>((after + kStepAlignment - 1) / kStepAlignment * kStepAlignment);

    std::size_t withWindows = 0;
    for (const ComposeGrid& g : grids) {
        for (int y = 0; y < height; ++y) {
            const MapEntry* row = record.map + static_cast<std::size_t>(y) * static_cast<std::size_t>(mapWidth);
            ComposeStep* out = steps + g.offset + static_cast<std::size_t>(y) * static_cast<std::size_t>(g.count);
            for (int k = 0; k < g.count; ++k) {
                if (FillStep(row + g.first + kStepColumns * k, lastX, lastY, out + k)) {
                    ++withWindows;
                } else {
                    out[k].base[0] = kNoWindows;
                }
            }
        }
    }
    if (withWindows == 0) {
        FreeBytes(block);
        return nullptr;
    }
    table->mapWidth = record.mapWidth;
    table->mapHeight = record.mapHeight;
    table->leftBlendStart = record.leftBlendStart;
    table->leftBlendEnd = record.leftBlendEnd;
    table->rightBlendStart = record.rightBlendStart;
    table->rightBlendEnd = record.rightBlendEnd;
    std::copy(grids, grids + kGridCount, table->grids);
    table->steps = steps;
    table->bytes = bytes;
    return table;
}

void ReleaseComposeTable(void* table) noexcept
{
    if (table == nullptr) return;
    static_cast<ComposeTable*>(table)->~ComposeTable();
    FreeBytes(table);
}

bool AttachComposeTable(const CombineParam& record) noexcept
{
    if (!RecordHasSlots(record)) return false;
    ComposeTable* table = BuildComposeTable(record);
    if (table == nullptr) return false;
    if (SetRecordSlot(record, RecordSlot::kComposeTable, table, ReleaseComposeTable)) return true;
    ReleaseComposeTable(table);
    return false;
}

const ComposeTable* ComposeTableOf(const CombineParam& record) noexcept
{
    const auto* table = static_cast<const ComposeTable*>(RecordSlotOf(record, RecordSlot::kComposeTable));
    if (table == nullptr) return nullptr;
    if (table->mapWidth != record.mapWidth || table->mapHeight != record.mapHeight ||
        table->leftBlendStart != record.leftBlendStart || table->leftBlendEnd != record.leftBlendEnd ||
        table->rightBlendStart != record.rightBlendStart || table->rightBlendEnd != record.rightBlendEnd)
        return nullptr;
    return table;
}

}  // namespace zelvo::compose
