// Map generation: the lookup table and the full-mode column range from the
// two fitted transforms.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "calibrate/calibrate.h"
#include "common/memory.h"
#include "zelvo.h"

namespace {

using zelvo::GenerateMap;
using zelvo::SolverMatrix;

using Coefficients = std::array<double, 8>;  // h0 .. h7

void SetTransform(SolverMatrix& h, const Coefficients& c)
{
    h = SolverMatrix{};
    for (int i = 0; i < 8; ++i) h.at(i, 0) = c[i];
}

// Marker values in the fields that map generation must leave alone.
constexpr std::uint16_t kUnset = 0xBEEF;

CombineParam MarkedRecord()
{
    CombineParam r{};
    r.leftBlendStart = r.leftBlendEnd = r.rightBlendStart = r.rightBlendEnd = kUnset;
    r.fullStartX = r.fullEndX = kUnset;
    r.cropStartX = r.cropEndX = r.cropStartY = r.cropEndY = kUnset;
    return r;
}

class MapGeneration : public ::testing::Test {
protected:
    void TearDown() override
    {
        zelvo::FreeBytes(record.map);
        zelvo::leftHomography = SolverMatrix{};
        zelvo::rightHomography = SolverMatrix{};
    }
    const MapEntry& At(int x, int y) const { return record.map[y * record.mapWidth + x]; }

    CombineParam record = MarkedRecord();
};

// Cameras of 8 x 6; left u = X - 4.5, v = Y - 0.25; right u = X - 14, v = Y.
constexpr Coefficients kLeftExample{1, 0, -4.5, 0, 1, -0.25, 0, 0};
constexpr Coefficients kRightExample{1, 0, -14, 0, 1, 0, 0, 0};

TEST_F(MapGeneration, WorkedExampleTable)
{
    SetTransform(zelvo::leftHomography, kLeftExample);
    SetTransform(zelvo::rightHomography, kRightExample);
    ASSERT_EQ(GenerateMap(8, 6, record), ZELVO_OK);
    ASSERT_NE(record.map, nullptr);
    EXPECT_EQ(record.mapWidth, 24);
    EXPECT_EQ(record.mapHeight, 6);
    EXPECT_EQ(record.fullStartX, 8);   // minX 5 -> 8, exactly W
    EXPECT_EQ(record.fullEndX, 20);    // maxX 20 -> 20

    // Blend and crop fields are not map generation's.
    for (std::uint16_t f : {record.leftBlendStart, record.leftBlendEnd, record.rightBlendStart,
                            record.rightBlendEnd, record.cropStartX, record.cropEndX, record.cropStartY,
                            record.cropEndY})
        EXPECT_EQ(f, kUnset);

    // Inside 0 < u < 7 and 0 < v < 5: left columns 5..11 (u = X - 4.5) on
    // rows 1..5 (v = Y - 0.25); right columns 15..20 on rows 1..4 (v = Y).
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 24; ++x) {
            SCOPED_TRACE(::testing::Message() << "x " << x << " y " << y);
            const bool left = x < 12;
            const bool expected = left ? (x >= 5 && x <= 11 && y >= 1) : (x >= 15 && x <= 20 && y >= 1 && y <= 4);
            EXPECT_EQ(At(x, y).valid, expected ? 1 : 0);
            if (left && x >= 5) {
                EXPECT_EQ(At(x, y).srcX, x - 5);
                EXPECT_EQ(At(x, y).weightX, 128);
            }
            if (left && y >= 1) {
                EXPECT_EQ(At(x, y).srcY, y - 1);
                EXPECT_EQ(At(x, y).weightY, 64);
            }
            if (!left && x >= 14) {
                EXPECT_EQ(At(x, y).srcX, x - 14);
                EXPECT_EQ(At(x, y).srcY, y);
                EXPECT_EQ(At(x, y).weightX, 256);
                EXPECT_EQ(At(x, y).weightY, 256);
            }
        }
    }
    // Negative positions: truncation toward zero leaves a negative fraction.
    EXPECT_EQ(At(7, 0).srcY, 0);        // v = -0.25
    EXPECT_EQ(At(7, 0).weightY, 320);
    EXPECT_EQ(At(4, 3).srcX, 0);        // u = -0.5
    EXPECT_EQ(At(4, 3).weightX, 384);
    EXPECT_EQ(At(3, 3).srcX, 65535);    // u = -1.5
    EXPECT_EQ(At(3, 3).weightX, 384);
    EXPECT_EQ(At(12, 3).srcX, 65534);   // first right column, u = -2
    EXPECT_EQ(At(12, 3).weightX, 256);
    EXPECT_EQ(At(11, 3).srcX, 6);       // last left column, u = 6.5
}

TEST_F(MapGeneration, CoverageOfTheCentreImage)
{
    struct Case {
        const char* name;
        double leftH2, rightH2;
        std::uint8_t result;
        std::uint16_t fullStartX, fullEndX;
    };
    const Case cases[] = {
        {"worked example", -4.5, -14, ZELVO_OK, 8, 20},
        {"minX 4, a multiple of 4, still gives 8", -3.5, -14, ZELVO_OK, 8, 20},
        {"left starts at 9: fullStartX 12 > W", -8.5, -14, ZELVO_ERR_COVERAGE, kUnset, kUnset},
        {"no right column valid: maxX 11, fullEndX 8 < 2W", -4.5, 2, ZELVO_ERR_COVERAGE, kUnset, kUnset},
        {"right ends at 16: fullEndX 16 = 2W passes", -4.5, -9.5, ZELVO_OK, 8, 16},
        {"right ends at 15: fullEndX 12 < 2W", -4.5, -8.5, ZELVO_ERR_COVERAGE, kUnset, kUnset},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Coefficients left = kLeftExample, right = kRightExample;
        left[2] = k.leftH2;
        right[2] = k.rightH2;
        SetTransform(zelvo::leftHomography, left);
        SetTransform(zelvo::rightHomography, right);
        zelvo::FreeBytes(record.map);
        record = MarkedRecord();
        EXPECT_EQ(GenerateMap(8, 6, record), k.result);
        // The table and its size are stored whether or not the range passes.
        EXPECT_NE(record.map, nullptr);
        EXPECT_EQ(record.mapWidth, 24);
        EXPECT_EQ(record.mapHeight, 6);
        EXPECT_EQ(record.fullStartX, k.fullStartX);
        EXPECT_EQ(record.fullEndX, k.fullEndX);
    }
}

TEST_F(MapGeneration, ZeroTransformsCoverNothing)
{
    // As at load, before any fit: u = v = 0 everywhere, on the border.
    ASSERT_EQ(GenerateMap(8, 6, record), ZELVO_ERR_COVERAGE);
    ASSERT_NE(record.map, nullptr);
    for (int i = 0; i < 24 * 6; ++i) {
        EXPECT_EQ(record.map[i].valid, 0);
        EXPECT_EQ(record.map[i].srcX, 0);
        EXPECT_EQ(record.map[i].weightX, 256);
    }
    EXPECT_EQ(record.fullStartX, kUnset);
}

TEST_F(MapGeneration, EmptyTable)
{
    for (int w : {0, 65536}) {  // only the low 16 bits count
        SCOPED_TRACE(w);
        zelvo::FreeBytes(record.map);
        record = MarkedRecord();
        EXPECT_EQ(GenerateMap(w, 6, record), ZELVO_ERR_COVERAGE);
        EXPECT_NE(record.map, nullptr);
        EXPECT_EQ(record.mapWidth, 0);
        EXPECT_EQ(record.mapHeight, 6);
    }
    zelvo::FreeBytes(record.map);
    record = MarkedRecord();
    EXPECT_EQ(GenerateMap(8, 0, record), ZELVO_ERR_COVERAGE);
    EXPECT_EQ(record.mapWidth, 24);
    EXPECT_EQ(record.mapHeight, 0);
}

// One position everywhere: u = v = c on cameras of 8 x 8 (inside: 0 < c < 7).
TEST_F(MapGeneration, PositionsAndWeights)
{
    struct Case {
        double c;
        std::uint16_t source, weight, valid;
    };
    const Case cases[] = {
        {0.0, 0, 256, 0},     // on the border
        {0.5, 0, 128, 1},
        {2.3, 2, 179, 1},     // 256 - 0.3 * 256 = 179.2
        {2.999, 2, 0, 1},     // fraction above 255/256
        {3.0, 3, 256, 1},     // whole number
        {6.999, 6, 0, 1},     // the last column pair, srcX = W - 2
        {7.0, 7, 256, 0},     // u = W - 1 is outside
        {-0.5, 0, 384, 0},
        {-1.5, 65535, 384, 0},
        {65537.25, 1, 192, 0},  // low 16 bits of 65537
        // Truncations that still fit in 32 bits.
        {2147483647.5, 65535, 128, 0},
        {-2147483648.5, 0, 384, 0},
        // Beyond 32 bits, infinite, not a number: position 0 and weight 0.
        {2147483648.0, 0, 0, 0},
        {-2147483649.0, 0, 0, 0},
        {1e300, 0, 0, 0},
        {std::numeric_limits<double>::infinity(), 0, 0, 0},
        {-std::numeric_limits<double>::infinity(), 0, 0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "c = " << k.c);
        const Coefficients c{0, 0, k.c, 0, 0, k.c, 0, 0};
        SetTransform(zelvo::leftHomography, c);
        SetTransform(zelvo::rightHomography, c);
        zelvo::FreeBytes(record.map);
        record = MarkedRecord();
        GenerateMap(8, 8, record);
        ASSERT_NE(record.map, nullptr);
        for (int i : {0, 11, 12, 24 * 8 - 1}) {  // first and last of each half
            EXPECT_EQ(record.map[i].srcX, k.source);
            EXPECT_EQ(record.map[i].srcY, k.source);
            EXPECT_EQ(record.map[i].weightX, k.weight);
            EXPECT_EQ(record.map[i].weightY, k.weight);
            EXPECT_EQ(record.map[i].valid, k.valid);
        }
    }
}

TEST_F(MapGeneration, ZeroDenominatorIsNeverValid)
{
    // d = 1 - X/4, u = 1/d, v = (1 - X/4)/d: at column 4, u = 1/0 and v = 0/0.
    SetTransform(zelvo::leftHomography, {0, 0, 1, -0.25, 0, 1, -0.25, 0});
    ASSERT_EQ(GenerateMap(8, 6, record), ZELVO_ERR_COVERAGE);  // nothing on the right
    const MapEntry& e = record.map[2 * 24 + 4];
    EXPECT_EQ(e.valid, 0);
    EXPECT_EQ(e.srcX, 0);
    EXPECT_EQ(e.weightX, 0);
    EXPECT_EQ(e.srcY, 0);
    EXPECT_EQ(e.weightY, 0);
    // Column 2: d = 0.5, u = 2, v = 1, an ordinary position.
    const MapEntry& near = record.map[2 * 24 + 2];
    EXPECT_EQ(near.valid, 1);
    EXPECT_EQ(near.srcX, 2);
    EXPECT_EQ(near.srcY, 1);
    EXPECT_EQ(near.weightX, 256);
}

// A true perspective transform: every entry must equal the stated order of
// operations evaluated on its own, with nothing fused or regrouped (the
// tests are built without contraction too).
TEST_F(MapGeneration, PerspectiveTransformBitExact)
{
    const Coefficients left{0.9731, 0.0412, -61.37, -0.0187, 1.0129, 3.117, 0.000213, -0.0000931};
    const Coefficients right{1.0213, -0.0337, -193.91, 0.0229, 0.9817, -2.761, -0.000177, 0.0000641};
    SetTransform(zelvo::leftHomography, left);
    SetTransform(zelvo::rightHomography, right);
    const int w = 96, h = 40;
    GenerateMap(w, h, record);
    ASSERT_NE(record.map, nullptr);
    int validCount = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < 3 * w; ++x) {
            const Coefficients& c = x < 3 * w / 2 ? left : right;
            const double X = x, Y = y;
            const double d = ((c[6] * X) + (c[7] * Y)) + 1.0;
            const double u = (((c[0] * X) + (c[1] * Y)) + c[2]) / d;
            const double v = (((c[3] * X) + (c[4] * Y)) + c[5]) / d;
            const double tu = std::trunc(u), tv = std::trunc(v);
            const double wu = 256.0 - ((u - tu) * 256.0), wv = 256.0 - ((v - tv) * 256.0);
            const bool inside = u > 0 && u < w - 1 && v > 0 && v < h - 1;
            validCount += inside;
            const MapEntry& e = record.map[y * 3 * w + x];
            ASSERT_EQ(e.srcX, static_cast<std::uint16_t>(static_cast<std::int32_t>(tu))) << x << "," << y;
            ASSERT_EQ(e.srcY, static_cast<std::uint16_t>(static_cast<std::int32_t>(tv))) << x << "," << y;
            ASSERT_EQ(e.weightX, static_cast<std::uint16_t>(static_cast<std::int32_t>(wu))) << x << "," << y;
            ASSERT_EQ(e.weightY, static_cast<std::uint16_t>(static_cast<std::int32_t>(wv))) << x << "," << y;
            ASSERT_EQ(e.valid, inside ? 1 : 0) << x << "," << y;
        }
    }
    EXPECT_GT(validCount, 1000);
}

TEST_F(MapGeneration, FailedAllocationLeavesTheRecordAlone)
{
    SetTransform(zelvo::leftHomography, kLeftExample);
    SetTransform(zelvo::rightHomography, kRightExample);
    MapEntry sentinel{};
    record.map = &sentinel;
    record.mapWidth = record.mapHeight = kUnset;
    zelvo::FailNthAllocation(1);
    const std::uint8_t result = GenerateMap(8, 6, record);
    zelvo::FailNthAllocation(0);
    EXPECT_EQ(result, ZELVO_ERR_MEMORY);
    EXPECT_EQ(record.map, &sentinel);
    EXPECT_EQ(record.mapWidth, kUnset);
    EXPECT_EQ(record.mapHeight, kUnset);
    EXPECT_EQ(record.fullStartX, kUnset);
    record.map = nullptr;
}

}  // namespace
