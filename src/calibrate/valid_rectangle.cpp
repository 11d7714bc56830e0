// The cropped-mode rectangle: the largest rectangle within the full-mode
// columns whose two edge columns fall on valid entries, rounded inward to
// multiples of 4, with the full-mode bound taken on a side where the
// rounded rectangle would not reach past the outer end of its blend zone.
//
// Only the edge columns are ever tested. Pass 1 grows vertical runs from
// each row with both edges tested on every row; pass 2 pairs a top row with
// a bottom row and tests only the four corners. Among candidates of equal
// area the first one found is kept.
#include <cstdint>

#include "calibrate/calibrate.h"
#include "common/memory.h"

namespace zelvo {

namespace {

// A view of the table limited to the search range. Rows and columns are
// plain ints and areas 64-bit, so no table of 16-bit dimensions overflows;
// the range is clipped to the table, so no scan reads outside it.
//
// The first and last valid column of every row are found once, up front:
// pass 2 asks for them about mapHeight^2 / 2 times. When there is no room
// for that cache the rows are scanned on every request, with the same
// answers.
class SearchGrid {
public:
    explicit SearchGrid(const CombineParam& record) noexcept
        : table_(record.map), width_(record.mapWidth), height_(record.mapHeight),
          first_(record.fullStartX), last_(record.fullEndX < record.mapWidth ? int{record.fullEndX}
                                                                            : int{record.mapWidth} - 1)
    {
        edges_ = static_cast<RowEdges*>(AllocateBytes(sizeof(RowEdges) * static_cast<std::uint64_t>(height_)));
        if (edges_ == nullptr) return;
        for (int row = 0; row < height_; ++row) {
            RowEdges& e = edges_[row];
            e.found = ScanFirst(row, e.first) && ScanLast(row, e.last);
        }
    }
    ~SearchGrid() { FreeBytes(edges_); }
    SearchGrid(const SearchGrid&) = delete;
    SearchGrid& operator=(const SearchGrid&) = delete;

    int height() const noexcept { return height_; }

    bool ValidAt(int row, int column) const noexcept
    {
        return table_[static_cast<std::int64_t>(row) * width_ + column].valid == 1;
    }

    // The first valid column of the row scanning up from the range's start
    // and the last scanning down from its end (inclusive). False when the
    // row has no valid column in the range.
    bool Edges(int row, int& firstColumn, int& lastColumn) const noexcept
    {
        if (edges_ == nullptr) return ScanFirst(row, firstColumn) && ScanLast(row, lastColumn);
        if (!edges_[row].found) return false;
        firstColumn = edges_[row].first;
        lastColumn = edges_[row].last;
        return true;
    }

private:
    struct RowEdges {
        int first = 0;
        int last = 0;
        bool found = false;
    };

    bool ScanFirst(int row, int& column) const noexcept
    {
        for (int x = first_; x <= last_; ++x) {
            if (ValidAt(row, x)) {
                column = x;
                return true;
            }
        }
        return false;
    }
    bool ScanLast(int row, int& column) const noexcept
    {
        for (int x = last_; x >= first_; --x) {
            if (ValidAt(row, x)) {
                column = x;
                return true;
            }
        }
        return false;
    }

    const MapEntry* table_;
    int width_;
    int height_;
    int first_;
    int last_;
    RowEdges* edges_ = nullptr;
};

// Inclusive bounds of a candidate; its area is the product of the bound
// differences, not of the column and row counts.
struct Candidate {
    int left, right, top, bottom;
    std::int64_t area;
};

void Consider(Candidate& best, int left, int right, int top, int bottom) noexcept
{
    if (right <= left) return;
    const std::int64_t area = std::int64_t{right - left} * (bottom - top);
    if (area > best.area) best = Candidate{left, right, top, bottom, area};
}

// Vertical runs from every row: downward, then (independently) upward,
// while both edge columns of the starting row stay valid.
void VerticalRuns(const SearchGrid& grid, Candidate& best) noexcept
{
    for (int g = 0; g < grid.height(); ++g) {
        int i = 0;
        int j = 0;
        if (!grid.Edges(g, i, j)) continue;

        int bottom = g;
        while (bottom + 1 < grid.height() && grid.ValidAt(bottom + 1, i) && grid.ValidAt(bottom + 1, j)) ++bottom;
        if (bottom > g) Consider(best, i, j, g, bottom);

        int top = g;
        while (top - 1 >= 0 && grid.ValidAt(top - 1, i) && grid.ValidAt(top - 1, j)) --top;
        if (top < g) Consider(best, i, j, top, g);
    }
}

// Top rows of the upper half against bottom rows of the lower half, each
// pair tested at its four corners only, with the left edge taken from one
// row and the right edge from the other.
void CornerPairs(const SearchGrid& grid, Candidate& best) noexcept
{
    const int half = grid.height() / 2;
    for (int a = 0; a < half; ++a) {
        int firstA = 0, lastA = 0;
        if (!grid.Edges(a, firstA, lastA)) continue;
        for (int b = grid.height() - 1; b > half; --b) {
            int firstB = 0, lastB = 0;
            if (!grid.Edges(b, firstB, lastB)) continue;

            if (grid.ValidAt(b, firstA) && grid.ValidAt(a, lastB)) Consider(best, firstA, lastB, a, b);
            if (grid.ValidAt(b, lastA) && grid.ValidAt(a, firstB)) Consider(best, firstB, lastA, a, b);
        }
    }
}

// A start moves to the next multiple of 4 strictly right of it, an
// exclusive end down to the multiple of 4 at or left of it; 16-bit values.
std::uint16_t RoundStartInward(int start) noexcept { return static_cast<std::uint16_t>(start - start % 4 + 4); }
std::uint16_t RoundEndInward(int end) noexcept { return static_cast<std::uint16_t>(end - end % 4); }

}  // namespace

void FindValidRectangle(CombineParam& record) noexcept
{
    const SearchGrid grid(record);
    Candidate best{record.fullStartX, record.fullEndX, 0, record.mapHeight, 0};
    VerticalRuns(grid, best);
    CornerPairs(grid, best);

    const std::uint16_t sx = RoundStartInward(best.left);
    const std::uint16_t ex = RoundEndInward(best.right);
    // Ranges that rounding empties or inverts are stored as they come out.
    record.cropStartX = sx < record.leftBlendStart ? sx : record.fullStartX;
    record.cropEndX = ex > record.rightBlendEnd ? ex : record.fullEndX;
    record.cropStartY = RoundStartInward(best.top);
    record.cropEndY = RoundEndInward(best.bottom);
}

}  // namespace zelvo
