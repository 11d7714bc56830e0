// The valid-rectangle search: the cropped rectangle chosen in a table and
// rounded inward, with the fallback to the full-mode columns.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <utility>
#include <vector>

#include "calibrate/calibrate.h"
#include "common/memory.h"
#include "zelvo.h"

namespace {

// Inclusive columns x0..x1 of rows y0..y1 set to `valid`, painted in order.
struct Region {
    int x0, x1, y0, y1;
    std::uint16_t valid = 1;
};

struct Crop {
    std::uint16_t startX, endX, startY, endY;
    bool operator==(const Crop&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Crop& c)
{
    return out << "(" << c.startX << ", " << c.endX << ", " << c.startY << ", " << c.endY << ")";
}

struct Grid {
    int columns, rows;
    std::vector<Region> regions;
};

std::vector<MapEntry> Paint(const Grid& g)
{
    // Invalid entries carry junk positions: only `valid` may matter.
    std::vector<MapEntry> table(static_cast<std::size_t>(g.columns) * g.rows, MapEntry{7, 7, 300, 300, 0});
    for (const Region& r : g.regions)
        for (int y = r.y0; y <= r.y1; ++y)
            for (int x = r.x0; x <= r.x1; ++x) table[static_cast<std::size_t>(y) * g.columns + x].valid = r.valid;
    return table;
}

struct Bounds {
    std::uint16_t fullStartX, fullEndX, leftBlendStart, rightBlendEnd;
};

// Runs the search over the painted grid. Only the crop fields may change.
Crop Search(const Grid& g, const Bounds& b, std::vector<MapEntry>& table)
{
    CombineParam r{};
    r.map = table.data();
    r.mapWidth = static_cast<std::uint16_t>(g.columns);
    r.mapHeight = static_cast<std::uint16_t>(g.rows);
    r.leftBlendStart = b.leftBlendStart;
    r.leftBlendEnd = 0xAAAA;
    r.rightBlendStart = 0xBBBB;
    r.rightBlendEnd = b.rightBlendEnd;
    r.fullStartX = b.fullStartX;
    r.fullEndX = b.fullEndX;
    r.cropStartX = r.cropEndX = r.cropStartY = r.cropEndY = 0xCCCC;
    const CombineParam before = r;
    zelvo::FindValidRectangle(r);
    EXPECT_EQ(r.map, before.map);
    EXPECT_EQ(r.mapWidth, before.mapWidth);
    EXPECT_EQ(r.mapHeight, before.mapHeight);
    EXPECT_EQ(r.leftBlendStart, before.leftBlendStart);
    EXPECT_EQ(r.leftBlendEnd, before.leftBlendEnd);
    EXPECT_EQ(r.rightBlendStart, before.rightBlendStart);
    EXPECT_EQ(r.rightBlendEnd, before.rightBlendEnd);
    EXPECT_EQ(r.fullStartX, before.fullStartX);
    EXPECT_EQ(r.fullEndX, before.fullEndX);
    return Crop{r.cropStartX, r.cropEndX, r.cropStartY, r.cropEndY};
}

Crop Search(const Grid& g, const Bounds& b)
{
    std::vector<MapEntry> table = Paint(g);
    return Search(g, b, table);
}

// Columns 4..20 valid on all 12 rows of a 24-column table.
const Grid kFull24x12{24, 12, {{4, 20, 0, 11}}};
// The same with the entry at row 6, column 4 not valid.
const Grid kHole24x12{24, 12, {{4, 20, 0, 11}, {4, 4, 6, 6, 0}}};

TEST(ValidRectangle, Cases)
{
    struct Case {
        const char* name;
        Grid grid;
        Bounds bounds;
        Crop expected;
    };
    const Case cases[] = {
        // Row 6 runs down to row 23 over columns 8..40 (area 544); row 23's
        // first column 5 is missing in row 22, so it gives no better one.
        {"run to the last row; fullEndX examined", {48, 24, {{8, 40, 6, 22}, {5, 40, 23, 23}}}, {4, 40, 16, 36},
         {12, 40, 8, 20}},
        // Pass 1 best is rows 0..6 over 5..20 (90); pass 2's corners 4..20
        // rows 0..11 (176) pass although (6, 4) is not valid.
        {"pass 2 tests only the corners", kHole24x12, {4, 20, 12, 16}, {8, 20, 4, 8}},
        {"no hole", kFull24x12, {4, 20, 12, 16}, {8, 20, 4, 8}},
        {"sx = leftBlendStart and ex = rightBlendEnd fall back", kFull24x12, {4, 20, 8, 20}, {4, 20, 4, 8}},
        {"just inside both blend bounds", kFull24x12, {4, 20, 9, 19}, {8, 20, 4, 8}},
        {"end falls back wider than the rectangle", {24, 12, {{4, 18, 0, 11}}}, {4, 20, 12, 16}, {8, 20, 4, 8}},
        {"end just past rightBlendEnd", {24, 12, {{4, 18, 0, 11}}}, {4, 20, 12, 15}, {8, 16, 4, 8}},
        // Two rectangles of area 88; the first, from row 0, stays.
        {"ties keep the first", {24, 24, {{4, 12, 0, 11}, {10, 18, 12, 23}}}, {4, 20, 12, 8}, {8, 12, 4, 8}},
        {"ties keep the first, reversed", {24, 24, {{10, 18, 0, 11}, {4, 12, 12, 23}}}, {4, 20, 20, 8},
         {12, 16, 4, 8}},
        {"no valid entry", {24, 12, {}}, {4, 20, 12, 16}, {8, 20, 4, 12}},
        {"no valid entry, start falls back", {24, 12, {}}, {4, 20, 8, 16}, {4, 20, 4, 12}},
        // Valid only outside the search range 4..20.
        {"valid only outside the range", {24, 12, {{0, 3, 0, 11}, {21, 23, 0, 11}}}, {4, 20, 12, 16},
         {8, 20, 4, 12}},
        {"single valid column per row", {24, 12, {{10, 10, 0, 11}}}, {4, 20, 12, 16}, {8, 20, 4, 12}},
        {"rows 1..4: empty row range", {24, 12, {{4, 20, 1, 4}}}, {4, 20, 12, 16}, {8, 20, 4, 4}},
        {"rows 2..3: inverted row range", {24, 12, {{4, 20, 2, 3}}}, {4, 20, 12, 16}, {8, 20, 4, 0}},
        {"two rows", {24, 2, {{4, 20, 0, 1}}}, {4, 20, 12, 16}, {8, 20, 4, 0}},
        {"one row gives no candidate", {24, 1, {{4, 20, 0, 0}}}, {4, 20, 12, 16}, {8, 20, 4, 0}},
        // Row 8 lacks column 4: row 0 runs down to row 7 only (area 112),
        // row 8's own edges 5..20 run up to row 0 (area 120) and win. Rows
        // 9..23 hold nothing, so pass 2 (bottom rows 13..23) finds nothing.
        {"upward run", {24, 24, {{4, 20, 0, 8}, {4, 4, 8, 8, 0}}}, {4, 20, 12, 16}, {8, 20, 4, 8}},
        // Row 0 lacks column 3: row 0's edges 4..20 run down to row 8
        // (area 128) and beat rows 1..8 over 3..20 (119), which would give
        // cropStartX 4.
        {"downward run", {24, 24, {{3, 20, 0, 8}, {3, 3, 0, 0, 0}}}, {0, 20, 16, 16}, {8, 20, 4, 8}},
        // Row 0 holds {4} and 8..24, rows 1..10 column 8 alone, row 11
        // 8..24: no vertical run; the first pairing 4..24 fails at (11, 4),
        // the second takes 8 from row 11 and 24 from row 0.
        {"second pairing", {28, 12, {{4, 4, 0, 0}, {8, 24, 0, 0}, {8, 8, 1, 10}, {8, 24, 11, 11}}},
         {4, 24, 16, 16}, {12, 24, 4, 8}},
        // Mirrored: the first pairing 4..24 fails at (0, 24).
        {"first pairing needs the top row's corner",
         {28, 12, {{4, 20, 0, 0}, {4, 4, 1, 10}, {4, 20, 11, 11}, {24, 24, 11, 11}}}, {4, 24, 16, 16},
         {8, 20, 4, 8}},
        // Row 0 holds {4} and 8..24, row 11 {4} and 8..20: the first
        // pairing 4..20 is taken; the second, 4..24, fails at (11, 24).
        {"second pairing needs the bottom row's corner",
         {28, 12, {{4, 4, 0, 0}, {8, 24, 0, 0}, {8, 8, 1, 10}, {4, 4, 11, 11}, {8, 20, 11, 11}}},
         {4, 24, 16, 16}, {8, 20, 4, 8}},
        // Pass 2 pairs top rows 0..5 with bottom rows 7..11 (half = 6).
        {"pass 2 skips the middle row as a bottom", {24, 12, {{4, 20, 0, 0}, {4, 20, 6, 6}}}, {4, 20, 12, 16},
         {8, 20, 4, 12}},
        {"pass 2 skips the middle row as a top", {24, 12, {{4, 20, 6, 6}, {4, 20, 11, 11}}}, {4, 20, 12, 16},
         {8, 20, 4, 12}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(Search(k.grid, k.bounds), k.expected);
        // Without room for the per-row cache the rows are scanned afresh.
        zelvo::FailNthAllocation(1);
        EXPECT_EQ(Search(k.grid, k.bounds), k.expected) << "without the row cache";
        zelvo::FailNthAllocation(0);
    }
}

// A table without columns or rows gives the fields of the initial rectangle
// and reads nothing.
TEST(ValidRectangle, NoCandidateOnAnEmptyTable)
{
    MapEntry unused{};
    for (auto [columns, rows] : {std::pair{0, 0}, std::pair{0, 12}, std::pair{24, 0}}) {
        SCOPED_TRACE(::testing::Message() << columns << " x " << rows);
        CombineParam r{};
        r.map = &unused;
        r.mapWidth = static_cast<std::uint16_t>(columns);
        r.mapHeight = static_cast<std::uint16_t>(rows);
        r.fullStartX = 4;
        r.fullEndX = 20;
        r.leftBlendStart = 12;
        r.rightBlendEnd = 16;
        zelvo::FindValidRectangle(r);
        EXPECT_EQ((Crop{r.cropStartX, r.cropEndX, r.cropStartY, r.cropEndY}),
                  (Crop{8, 20, 4, static_cast<std::uint16_t>(rows - rows % 4)}));
    }
}

// Tables beyond the search's 32767 x 32767 model, and full-mode bounds that
// do not fit the table: nothing may be read outside the table (the test's
// vector is exactly the table, so the sanitizer build sees any overrun).
TEST(ValidRectangle, OutsideTheModelStaysInBounds)
{
    {
        SCOPED_TRACE("40000 columns");
        const Grid g{40000, 3, {{4, 39996, 0, 2}}};
        EXPECT_EQ(Search(g, {4, 39996, 100, 100}), (Crop{8, 39996, 4, 0}));
    }
    {
        SCOPED_TRACE("fullEndX beyond the last column");
        const Grid g{24, 12, {{4, 23, 0, 11}}};
        EXPECT_EQ(Search(g, {4, 30, 12, 16}), (Crop{8, 20, 4, 8}));
    }
    {
        SCOPED_TRACE("fullStartX beyond the last column");
        const Grid g{24, 12, {{0, 23, 0, 11}}};
        EXPECT_EQ(Search(g, {60000, 65535, 2, 65535}), (Crop{60000, 65535, 4, 12}));
    }
}

}  // namespace
