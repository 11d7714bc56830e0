// A context's table as loading leaves it: copied into a block with the
// record's slots ahead of it, with the table's composition-ready form
// attached. While a ReadyTable lives the context's map points at the copy,
// so every composition of the context runs on the ready form; Entries()
// gives the same context on the plain table, which has none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "compose/compose_table.h"
#include "common/record_slots.h"
#include "zelvo.h"

namespace zelvo_test {

class ReadyTable {
public:
    explicit ReadyTable(CombineParam& context) : context_(context), entries_(context.map)
    {
        const std::size_t count = std::size_t{context.mapWidth} * context.mapHeight;
        table_ = zelvo::AllocateRecordTable(std::max<std::size_t>(count, 1));
        if (table_ == nullptr) return;
        if (entries_ != nullptr) std::memcpy(table_, entries_, count * sizeof(MapEntry));
        context.map = table_;
        attached_ = zelvo::compose::AttachComposeTable(context);
    }
    ~ReadyTable()
    {
        context_.map = entries_;
        zelvo::FreeRecordTable(table_);
    }
    ReadyTable(const ReadyTable&) = delete;
    ReadyTable& operator=(const ReadyTable&) = delete;

    // Whether the context has a ready form (frames too small for windows,
    // or a table without a step that fits them, have none).
    bool Attached() const { return attached_; }

    // The context with its plain table.
    CombineParam Entries() const
    {
        CombineParam c = context_;
        c.map = entries_;
        return c;
    }

    // How many steps of the ready form have windows.
    std::size_t StepsWithWindows() const
    {
        const zelvo::compose::ComposeTable* t = zelvo::compose::ComposeTableOf(context_);
        if (t == nullptr) return 0;
        std::size_t total = 0, with = 0;
        for (const zelvo::compose::ComposeGrid& g : t->grids)
            total = std::max(total, g.offset + std::size_t(g.count) * context_.mapHeight);
        for (std::size_t i = 0; i < total; ++i) with += t->steps[i].base[0] != zelvo::compose::kNoWindows;
        return with;
    }

private:
    CombineParam& context_;
    MapEntry* entries_;
    MapEntry* table_ = nullptr;
    bool attached_ = false;
};

}  // namespace zelvo_test
