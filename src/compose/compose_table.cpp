#include "compose/compose_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

#include "common/memory.h"
#include "common/wide_table.h"
#include "common/record_slots.h"
#include "compose/wide_ready.h"

namespace zelvo::compose {

namespace {

constexpr std::size_t kStepAlignment = 64;

}  // namespace

namespace {

// The fields of the two kinds of entries a step describes.
inline bool EntryValid(const MapEntry& e) noexcept { return e.valid != 0; }
inline bool EntryValid(const WideEntry&) noexcept { return true; }
inline int EntryX(const MapEntry& e) noexcept { return e.srcX; }
inline int EntryX(const WideEntry& e) noexcept { return e.x; }
inline int EntryY(const MapEntry& e) noexcept { return e.srcY; }
inline int EntryY(const WideEntry& e) noexcept { return e.y; }

// The step's windows, picks and weights for sixteen entries; with
// chromaCodes also the three-camera chroma codes of its even columns.
template <class Entry>
bool FillStep(const Entry* e, int lastX, int lastY, bool chromaCodes, ComposeStep* step) noexcept
{
    int base[4];
    for (int h = 0; h < 2; ++h) {
        const Entry* half = e + 8 * h;
        int bx = 65535, by = 65535;
        for (int j = 0; j < 8; ++j) {
            if (!EntryValid(half[j]) || half[j].weightX > 256 || half[j].weightY > 256) return false;
            bx = std::min(bx, EntryX(half[j]));
            by = std::min(by, EntryY(half[j]));
        }
        // A half near the frame's right edge reads the window that ends
        // there, when its entries fit in it.
        if (lastX < 0 || by > lastY) return false;
        bx = std::min(bx, lastX);
        for (int j = 0; j < 8; ++j) {
            const Entry& entry = half[j];
            const int dx = EntryX(entry) - bx, dy = EntryY(entry) - by;
            // Both pixels of a whole-column weight come from one byte,
            // which may be the window's last.
            if (dx > (entry.weightX == 256 ? 15 : 14) || dy > 1) return false;
            const int k = 8 * h + j;
            int code;
            if (entry.weightX == 256) {
                code = dx;  // both pixels from column srcX
                step->weightX[k] = 255;
            } else if (entry.weightX == 0) {
                code = dx + 1;  // both from column srcX + 1
                step->weightX[k] = 1;
            } else {
                code = dx | 0x10;
                step->weightX[k] = static_cast<std::uint8_t>(entry.weightX);
            }
            int row = dy;
            bool same = true;  // both pairs from one row
            if (entry.weightY == 256) {
                step->weightY[k] = 255;
            } else if (entry.weightY == 0) {
                row = dy + 1;
                step->weightY[k] = 1;
            } else {
                same = false;
                step->weightY[k] = static_cast<std::uint8_t>(entry.weightY);
            }
            code |= (row == 1 ? 0x20 : 0) | (row == 2 ? 0x40 : 0) | (same ? 0x80 : 0);
            step->pick[k] = static_cast<std::uint8_t>(code);
            if (chromaCodes && (j & 1) == 0) {
                const int column = (EntryX(entry) >> 1) - (bx >> 1), chromaRow = (EntryY(entry) >> 1) - (by >> 1);
                if (column > 7) return false;  // past the chroma window
                step->chroma[4 * h + j / 2] = static_cast<std::uint8_t>(column | chromaRow << 3);
            }
        }
        base[2 * h] = bx;
        base[2 * h + 1] = by;
    }
    if (!chromaCodes) std::fill(std::begin(step->chroma), std::end(step->chroma), std::uint8_t{0});
    for (int k = 0; k < 4; ++k) step->base[k] = static_cast<std::uint16_t>(base[k]);
    return true;
}

}  // namespace

// For a table's rows the limits are those of the AVX2 kernels' row
// windows, base column at most W - 32 and base row at most 2 (H / 2) - 3
// (BuildComposeTable). Weights are folded into 1 .. 255 as ComposeStep
// describes.
bool FillComposeStep(const MapEntry* e, int lastX, int lastY, ComposeStep* step) noexcept
{
    return FillStep(e, lastX, lastY, true, step);
}

bool FillWideStep(const WideEntry* e, int lastX, int lastY, ComposeStep* step) noexcept
{
    return FillStep(e, lastX, lastY, false, step);
}

ComposeTable* BuildComposeTable(const CombineParam& record) noexcept
{
    if (record.map == nullptr) return nullptr;
    // A rig record has no entries to take apart.
    if (WideTableOf(record) != nullptr) return nullptr;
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
                if (FillComposeStep(row + g.first + kStepColumns * k, lastX, lastY, out + k)) {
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

// Takes void* so that it can serve as the slot's release function; the pointer must be the start
// of the block, as BuildComposeTable returns it.
void ReleaseComposeTable(void* table) noexcept
{
    if (table == nullptr) return;
    static_cast<ComposeTable*>(table)->~ComposeTable();
    FreeBytes(table);
}

namespace {
// Loading builds every table's ready form through this hook, which lies
// below both (common/record_slots.h): loading never calls composition.
[[maybe_unused]] const bool kHookSet = (SetLoadedTableHook(AttachComposeTable), true);
}  // namespace

bool AttachComposeTable(const CombineParam& record) noexcept
{
    if (!RecordHasSlots(record)) return false;
    // A rig record's form is of its own kind.
    if (WideTableOf(record) != nullptr) return AttachWideReady(record);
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
    // The grids and step offsets were derived from these six values, so a change in one of them
    // would make the steps describe other columns. The entries themselves are not compared.
    if (table->mapWidth != record.mapWidth || table->mapHeight != record.mapHeight ||
        table->leftBlendStart != record.leftBlendStart || table->leftBlendEnd != record.leftBlendEnd ||
        table->rightBlendStart != record.rightBlendStart || table->rightBlendEnd != record.rightBlendEnd)
        return nullptr;
    return table;
}

}  // namespace zelvo::compose
