// Library-owned state hanging from a loaded record, without a field of its
// own in CombineParam: generic slot storage below both loading (config/)
// and composition (compose/), which neither calls the other through.
//
// Loading allocates the table with a small header block just ahead of the
// entries (one allocation, as before): `map` points at the entries and
// the header holds named slots, each an optional block with its release
// function. Zelvo_ReleaseRC frees the slots' blocks and the table together.
//
// A record may also carry a table the host or a test wired in itself, with
// nothing ahead of it. So that nothing ever reads before such a table, the
// tables that have a header are listed in a registry keyed by the entries'
// address: a lock-free list of nodes that are reused but never freed, one
// per live table at most. Lookups cost one pass over the live tables.
#pragma once

#include <cstdint>

#include "zelvo.h"

namespace zelvo {

// The things a record can carry. Each slot holds one block or nothing.
enum class RecordSlot : int {
    kComposeTable = 0,  // a composition-ready form of the table
    kEnhanced = 1,      // the enhanced composition mode's settings and corrections
    kBackground = 2,    // the chosen bytes of uncovered pixels and where those pixels are
    kWideTable = 3,     // a rig record's table (common/wide_table.h); the record has no entries
    kWideExposure = 4,  // a rig record's exposure and colour matching
    kCount
};

using SlotRelease = void (*)(void* block) noexcept;

// A table of count entries with the header ahead of it, registered; null
// when the allocation fails (one AllocateBytes call). When the registry
// cannot take another table the entries come without a header: the
// record then loads and composes as always but carries no slots.
MapEntry* AllocateRecordTable(std::uint64_t count) noexcept;

// Frees a table from AllocateRecordTable, releasing every slot first; a
// table without a header (or any other block) is handed to FreeBytes.
// Null is ignored.
void FreeRecordTable(MapEntry* map) noexcept;

// The block in a slot of the record's table, or null when the slot is
// empty or the table has no header (a null map included).
void* RecordSlotOf(const CombineParam& record, RecordSlot slot) noexcept;

// True when the record's table has a header, so that slots can be set.
bool RecordHasSlots(const CombineParam& record) noexcept;

// Puts block into the slot, releasing what it held before (a null block
// empties it). False, with block untouched and not taken, when the table
// has no header.
bool SetRecordSlot(const CombineParam& record, RecordSlot slot, void* block, SlotRelease release) noexcept;

// What is done with every table once loading has checked it: composition
// registers a hook that hangs its ready form from the record (at static
// initialisation, so before any table loads), and loading runs it without
// knowing what it does. A hook that fails leaves the record as it was;
// composition then reads the entries and gives the same bytes. Without a
// hook (a program that never composes) loading runs nothing.
using LoadedTableHook = bool (*)(const CombineParam& record) noexcept;
void SetLoadedTableHook(LoadedTableHook hook) noexcept;
void RunLoadedTableHook(const CombineParam& record) noexcept;

}  // namespace zelvo
