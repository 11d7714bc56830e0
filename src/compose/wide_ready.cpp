/*
 * Packs a rig table's entries into steps of kStepColumns columns, which row composition reads
 * through SpanSteps. Two passes walk the same spans: the first counts steps to size one block, the
 * second fills it, so both must visit spans in the same order. The finished form hangs from the
 * record's slot and is handed out only while it points at the record's present table.
 */
#include "compose/wide_ready.h"

#include <new>

#include "common/memory.h"
#include "common/record_slots.h"

namespace zelvo::compose {

namespace {

constexpr std::size_t kStepAlignment = 64;

struct PlaneLimits {
    int lastX;  // the largest window base column and row inside the plane
    int lastY;
};

PlaneLimits LimitsOf(const WideTable& table, int camera, bool chroma) noexcept
{
    const int w = chroma ? table.cameraWidth[camera] / 2 : table.cameraWidth[camera];
    const int h = chroma ? table.cameraHeight[camera] / 2 : table.cameraHeight[camera];
    // The window's three rows must lie inside the plane: with 1080 rows the last base row is 1077,
    // reading 1077 to 1079. A plane smaller than a window gives a negative limit, which the fill
    // pass tests first.
    return PlaneLimits{w - kStepColumns, h - 3};
}

// Calls each(span index, camera (0 or 1), camera number, entries, count,
// chroma) for every camera of every span with at least one whole step.
template <class Each>
void ForSteppedSpans(const WideTable& table, Each each) noexcept
{
    // Chroma rows follow the luma rows in one array, so a height of 1080 gives 1620 rows, chroma
    // from 1080 on.
    const int rows = table.height + table.height / 2;
    for (int r = 0; r < rows; ++r) {
        const WideRow& row = table.rows[r];
        for (std::uint32_t i = 0; i < row.spanCount; ++i) {
            const std::size_t index = std::size_t{row.firstSpan} + i;
            const WideSpan& span = table.spans[index];
            const int n = span.end - span.begin;
            if (span.kind == kWideUncovered || n < kStepColumns) continue;
            each(index, 0, span.first, table.entries + span.entries, n, r >= table.height);
            if (span.kind == kWideBlend) each(index, 1, span.second, table.entries + span.secondEntries, n, r >= table.height);
        }
    }
}

}  // namespace

WideReady* BuildWideReady(const WideTable& table) noexcept
{
    std::uint64_t total = 0;
    ForSteppedSpans(table, [&](std::size_t, int, int, const WideEntry*, int n, bool) {
        total += static_cast<std::uint64_t>(StepsOfSpan(n));
    });
    // Step indices are 32 bits wide with kNoWideSteps reserved, so the total must stay below it.
    if (total == 0 || total >= kNoWideSteps) return nullptr;

    const std::uint64_t indexBytes = table.spanCount * 2 * sizeof(std::uint32_t);
    // The extra kStepAlignment bytes leave room to round the start of the steps up, by 63 bytes at
    // most.
    const std::uint64_t bytes = sizeof(WideReady) + indexBytes + kStepAlignment + total * sizeof(ComposeStep);
    void* block = AllocateBytes(bytes);
    if (block == nullptr) return nullptr;
    auto* ready = new (block) WideReady{};
    auto* spanSteps = reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(block) + sizeof(WideReady));
    // The fill pass skips uncovered and short spans and the second camera of unblended ones, so
    // their places must already say none.
    for (std::uint64_t k = 0; k < table.spanCount * 2; ++k) spanSteps[k] = kNoWideSteps;
    const std::uintptr_t after = reinterpret_cast<std::uintptr_t>(spanSteps) + indexBytes;
    auto* steps = reinterpret_cast<ComposeStep*>((after + kStepAlignment - 1) / kStepAlignment * kStepAlignment);

    std::uint32_t next = 0;
    std::uint64_t withWindows = 0;
    ForSteppedSpans(table, [&](std::size_t span, int which, int camera, const WideEntry* entries, int n, bool chroma) {
        const PlaneLimits limits = LimitsOf(table, camera, chroma);
        spanSteps[2 * span + static_cast<std::size_t>(which)] = next;
        for (int k = 0; k < StepsOfSpan(n); ++k) {
            ComposeStep& step = steps[next++];
            // The last step of a span of no whole number of steps ends
            // with the span.
            const int first = k < n / kStepColumns ? kStepColumns * k : n - kStepColumns;
            if (limits.lastX >= 0 && limits.lastY >= 0 &&
                FillWideStep(entries + first, limits.lastX, limits.lastY, &step)) {
                ++withWindows;
            } else {
                // A step without windows keeps its place, so a span's step k stays at its first
                // index plus k.
                step = ComposeStep{};
                step.base[0] = kNoWindows;
            }
        }
    });
    if (withWindows == 0) {
        FreeBytes(block);
        return nullptr;
    }
    ready->table = &table;
    ready->spanSteps = spanSteps;
    ready->steps = steps;
    ready->stepCount = total;
    ready->stepsWithWindows = withWindows;
    ready->bytes = bytes;
    return ready;
}

void ReleaseWideReady(void* ready) noexcept
{
    if (ready == nullptr) return;
    static_cast<WideReady*>(ready)->~WideReady();
    FreeBytes(ready);
}

bool AttachWideReady(const CombineParam& record) noexcept
{
    const WideTable* table = WideTableOf(record);
    if (table == nullptr) return false;
    WideReady* ready = BuildWideReady(*table);
    if (ready == nullptr) return false;
    if (SetRecordSlot(record, RecordSlot::kWideReady, ready, ReleaseWideReady)) return true;
    // The slot did not take the form, so it is still owned here.
    ReleaseWideReady(ready);
    return false;
}

const WideReady* WideReadyOf(const CombineParam& record) noexcept
{
    const auto* ready = static_cast<const WideReady*>(RecordSlotOf(record, RecordSlot::kWideReady));
    if (ready == nullptr || ready->table != WideTableOf(record)) return nullptr;
    return ready;
}

}  // namespace zelvo::compose
