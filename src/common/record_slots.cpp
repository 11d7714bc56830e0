#include "common/record_slots.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "common/memory.h"

namespace zelvo {

namespace {

// One registry entry: the entries' address of a live table with a header,
// null when the node is free for reuse, or kReserved while a table is
// being allocated for it.
struct Node {
    std::atomic<const void*> key;
    Node* next;
};

const char kReservedMark = 0;
const void* const kReserved = &kReservedMark;

std::atomic<Node*> registryHead{nullptr};

// Constant-initialised, so that it is in place before any hook is set.
std::atomic<LoadedTableHook> loadedTableHook{nullptr};

struct Slot {
    void* block;
    SlotRelease release;
};

// Ahead of the entries. Its size keeps the entries 16-byte aligned.
struct alignas(16) Header {
    Node* node;
    Slot slots[static_cast<int>(RecordSlot::kCount)];
};

constexpr std::size_t kHeaderSize = sizeof(Header);

// A free node marked reserved: a reused one, else a new one pushed at the
// head. Nodes are never freed, so walking the list is always safe; their
// memory is the library's own bookkeeping and not a buffer of any record.
Node* ReserveNode() noexcept
{
    for (Node* n = registryHead.load(std::memory_order_acquire); n != nullptr; n = n->next) {
        const void* expected = nullptr;
        if (n->key.compare_exchange_strong(expected, kReserved, std::memory_order_acq_rel)) return n;
    }
    Node* fresh = static_cast<Node*>(std::malloc(sizeof(Node)));
    if (fresh == nullptr) return nullptr;
    new (fresh) Node{};
    fresh->key.store(kReserved, std::memory_order_relaxed);
    Node* head = registryHead.load(std::memory_order_relaxed);
    do {
        fresh->next = head;
    } while (!registryHead.compare_exchange_weak(head, fresh, std::memory_order_release, std::memory_order_relaxed));
    return fresh;
}

Header* HeaderOf(const void* map) noexcept
{
    if (map == nullptr) return nullptr;
    for (Node* n = registryHead.load(std::memory_order_acquire); n != nullptr; n = n->next) {
        if (n->key.load(std::memory_order_acquire) == map)
            return reinterpret_cast<Header*>(const_cast<unsigned char*>(static_cast<const unsigned char*>(map)) -
                                             kHeaderSize);
    }
    return nullptr;
}

void ReleaseSlot(Slot& slot) noexcept
{
    if (slot.block != nullptr && slot.release != nullptr) slot.release(slot.block);
    slot = Slot{nullptr, nullptr};
}

}  // namespace

MapEntry* AllocateRecordTable(std::uint64_t count) noexcept
{
    const std::uint64_t bytes = count * sizeof(MapEntry);
    Node* node = ReserveNode();
    if (node == nullptr) return static_cast<MapEntry*>(AllocateBytes(bytes));

    void* block = AllocateBytes(bytes + kHeaderSize);
    if (block == nullptr) {
        node->key.store(nullptr, std::memory_order_release);
        return nullptr;
    }
    Header* header = new (block) Header{};
    header->node = node;
    MapEntry* map = reinterpret_cast<MapEntry*>(static_cast<unsigned char*>(block) + kHeaderSize);
    node->key.store(map, std::memory_order_release);
    return map;
}

void FreeRecordTable(MapEntry* map) noexcept
{
    if (map == nullptr) return;
    Header* header = HeaderOf(map);
    if (header == nullptr) {
        FreeBytes(map);
        return;
    }
    for (Slot& slot : header->slots) ReleaseSlot(slot);
    header->node->key.store(nullptr, std::memory_order_release);
    FreeBytes(header);
}

void* RecordSlotOf(const CombineParam& record, RecordSlot slot) noexcept
{
    const Header* header = HeaderOf(record.map);
    return header == nullptr ? nullptr : header->slots[static_cast<int>(slot)].block;
}

bool RecordHasSlots(const CombineParam& record) noexcept { return HeaderOf(record.map) != nullptr; }

bool SetRecordSlot(const CombineParam& record, RecordSlot slot, void* block, SlotRelease release) noexcept
{
    Header* header = HeaderOf(record.map);
    if (header == nullptr) return false;
    Slot& s = header->slots[static_cast<int>(slot)];
    ReleaseSlot(s);
    s = Slot{block, release};
    return true;
}

void SetLoadedTableHook(LoadedTableHook hook) noexcept { loadedTableHook.store(hook, std::memory_order_release); }

void RunLoadedTableHook(const CombineParam& record) noexcept
{
    const LoadedTableHook hook = loadedTableHook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(record);
}

}  // namespace zelvo
