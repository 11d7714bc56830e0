// The calibration entry: argument checks, the shift of the centre points,
// the equations of a side, the order of effects when a fit fails, the
// blend zones written into the new config file, and the pinned bytes of
// one fixed calibration (a change of compiler, optimisation level or
// solver must not change them).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "calibrate/calibrate.h"
#include "calibrate/side_system.h"
#include "support/config_fixture.h"
#include "zelvo.h"

// Found by argument lookup from the vector comparisons below.
static bool operator==(const MarkedPoint& a, const MarkedPoint& b) { return a.x == b.x && a.y == b.y; }

namespace {

using zelvo::SolverMatrix;
using zelvo_test::ReadFile;
using zelvo_test::TempPath;

// Cameras of 100 x 16. The left image sees panorama column X at u = X - 50,
// the right image at u = X - 150, rows unchanged; the marks are exact.
struct Rig {
    int width = 100, height = 16;
    std::vector<MarkedPoint> left, leftCentre, rightCentre, right;

    Rig()
    {
        for (const MarkedPoint c : {MarkedPoint{10, 2}, {20, 9}, {33, 3}, {41, 12}}) {
            leftCentre.push_back(c);
            left.push_back({c.x + width - 50, c.y});
        }
        for (const MarkedPoint c : {MarkedPoint{60, 1}, {65, 10}, {69, 4}, {70, 13}}) {
            rightCentre.push_back(c);
            right.push_back({c.x + width - 150, c.y});
        }
    }
    std::uint8_t Calibrate(const std::string& path)
    {
        return Zelvo_MarkPoint(left.data(), leftCentre.data(), static_cast<int32_t>(left.size()), rightCentre.data(),
                               right.data(), static_cast<int32_t>(right.size()), width, height, path.c_str());
    }
};

SolverMatrix Sentinel(double base)
{
    SolverMatrix m;
    for (int k = 0; k < 8; ++k) m.at(k, 0) = base + k;
    return m;
}

bool SameMatrix(const SolverMatrix& a, const SolverMatrix& b)
{
    for (int i = 0; i < SolverMatrix::kCapacity * SolverMatrix::kCapacity; ++i)
        if (!(a.value[i] == b.value[i])) return false;
    return true;
}

struct StoredHeader {
    std::uint16_t field[12];
};

StoredHeader HeaderOf(const std::string& path)
{
    const auto bytes = ReadFile(path);
    StoredHeader h{};
    if (bytes.size() < 24) return h;
    for (int i = 0; i < 12; ++i) h.field[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return h;
}

enum Field { kMapWidth, kMapHeight, kLeftBlendStart, kLeftBlendEnd, kRightBlendStart, kRightBlendEnd };

TEST(MarkPoint, RejectsBadArgumentsBeforeTouchingAnything)
{
    struct Case {
        const char* name;
        std::function<std::uint8_t(Rig&, const std::string&)> call;
    };
    const auto with = [](int leftCount, int rightCount, int width, int nullMask, bool nullPath) {
        return [=](Rig& r, const std::string& path) {
            const auto pick = [&](auto* p, int bit) { return (nullMask & bit) != 0 ? nullptr : p; };
            return Zelvo_MarkPoint(pick(r.left.data(), 1), pick(r.leftCentre.data(), 2), leftCount,
                                   pick(r.rightCentre.data(), 4), pick(r.right.data(), 8), rightCount, width, r.height,
                                   nullPath ? nullptr : path.c_str());
        };
    };
    const std::vector<Case> cases = {
        {"two left pairs", with(2, 4, 100, 0, false)},
        {"two right pairs", with(4, 2, 100, 0, false)},
        {"eleven left pairs", with(11, 4, 100, 0, false)},
        {"eleven right pairs", with(4, 11, 100, 0, false)},
        {"negative count", with(-5, 4, 100, 0, false)},
        {"null left points", with(4, 4, 100, 1, false)},
        {"null left centre points", with(4, 4, 100, 2, false)},
        {"null right centre points", with(4, 4, 100, 4, false)},
        {"null right points", with(4, 4, 100, 8, false)},
        {"null path", with(4, 4, 100, 0, true)},
        {"panorama of 3 x 21846 columns", with(4, 4, 21846, 0, false)},
        {"width -1 (65535 in 16 bits)", with(4, 4, -1, 0, false)},
    };
    for (const Case& c : cases) {
        Rig rig;
        // Room for eleven pairs, so that only the count is wrong.
        for (auto* v : {&rig.left, &rig.leftCentre, &rig.rightCentre, &rig.right}) v->resize(11, MarkedPoint{1, 1});
        const Rig before = rig;
        zelvo::leftHomography = Sentinel(10);
        zelvo::rightHomography = Sentinel(20);
        const std::string path = TempPath("rejected.cfg");

        EXPECT_EQ(c.call(rig, path), ZELVO_ERR_ARGUMENT) << c.name;
        EXPECT_EQ(rig.leftCentre, before.leftCentre) << c.name;
        EXPECT_EQ(rig.rightCentre, before.rightCentre) << c.name;
        EXPECT_TRUE(SameMatrix(zelvo::leftHomography, Sentinel(10))) << c.name;
        EXPECT_TRUE(SameMatrix(zelvo::rightHomography, Sentinel(20))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
}

TEST(MarkPoint, BlendZonesFromTheMeanCentreColumns)
{
    // Left columns 110, 120, 133, 141: sum 504, mean 126, centre 124.
    // Right columns 160, 165, 169, 170: sum 664, mean 166, centre 164.
    Rig rig;
    const Rig before = rig;
    const std::string path = TempPath("blend.cfg");
    ASSERT_EQ(rig.Calibrate(path), ZELVO_OK);

    const StoredHeader h = HeaderOf(path);
    EXPECT_EQ(h.field[kMapWidth], 300);
    EXPECT_EQ(h.field[kMapHeight], 16);
    EXPECT_EQ(h.field[kLeftBlendStart], 100);
    EXPECT_EQ(h.field[kLeftBlendEnd], 148);
    EXPECT_EQ(h.field[kRightBlendStart], 140);
    EXPECT_EQ(h.field[kRightBlendEnd], 188);
    EXPECT_EQ(ReadFile(path).size(), 24u + 10u * 300 * 16);

    // Each centre point moved by the width; nothing else changed.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rig.leftCentre[i].x, before.leftCentre[i].x + 100);
        EXPECT_EQ(rig.leftCentre[i].y, before.leftCentre[i].y);
        EXPECT_EQ(rig.rightCentre[i].x, before.rightCentre[i].x + 100);
        EXPECT_EQ(rig.rightCentre[i].y, before.rightCentre[i].y);
    }
    EXPECT_EQ(rig.left, before.left);
    EXPECT_EQ(rig.right, before.right);

    // Both fitted transforms are the two translations, to within the
    // rounding of the normal equations, over the columns each side covers.
    const auto worst = [](const SolverMatrix& h, int shift, int from, int to) {
        double e = 0;
        for (int Y = 0; Y < 16; ++Y)
            for (int X = from; X < to; ++X) {
                const double d = h.at(6, 0) * X + h.at(7, 0) * Y + 1;
                e = std::max({e, std::fabs((h.at(0, 0) * X + h.at(1, 0) * Y + h.at(2, 0)) / d - (X - shift)),
                              std::fabs((h.at(3, 0) * X + h.at(4, 0) * Y + h.at(5, 0)) / d - Y)});
            }
        return e;
    };
    EXPECT_LT(worst(zelvo::leftHomography, 50, 50, 150), 0.05);
    EXPECT_LT(worst(zelvo::rightHomography, 150, 150, 250), 0.05);
}

TEST(MarkPoint, MeanColumnTruncates)
{
    // Three left columns 140, 150, 162 sum to 452: the mean is 150, not the
    // nearest 151, and the centre 148. The left image sees u = X - 70.
    Rig rig;
    rig.leftCentre = {{40, 2}, {50, 12}, {62, 5}};
    rig.left.clear();
    for (const MarkedPoint& c : rig.leftCentre) rig.left.push_back({c.x + 100 - 70, c.y});
    const std::string path = TempPath("mean.cfg");
    ASSERT_EQ(rig.Calibrate(path), ZELVO_OK);
    const StoredHeader h = HeaderOf(path);
    EXPECT_EQ(h.field[kLeftBlendStart], 124);
    EXPECT_EQ(h.field[kLeftBlendEnd], 172);
    EXPECT_EQ(h.field[kRightBlendStart], 140);
    // Three pairs: the affine map through them, here the translation.
    const double left[8] = {1, 0, -70, 0, 1, 0, 0, 0};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(zelvo::leftHomography.at(k, 0), left[k]) << "h" << k;
}

TEST(MarkPoint, WidthIsTakenModulo65536)
{
    // 65636 shifts and builds the table exactly as 100 does.
    Rig narrow, wide;
    wide.width = 65536 + 100;
    const std::string a = TempPath("w100.cfg"), b = TempPath("w65636.cfg");
    // The rig's side marks were made for width 100; only the call differs.
    ASSERT_EQ(narrow.Calibrate(a), ZELVO_OK);
    ASSERT_EQ(wide.Calibrate(b), ZELVO_OK);
    EXPECT_EQ(wide.leftCentre, narrow.leftCentre);
    EXPECT_EQ(ReadFile(a), ReadFile(b));

    // The largest width whose panorama fits 16 bits passes the check (and
    // fails later, on its degenerate marks, before any table is made).
    Rig widest;
    widest.width = 21845;
    widest.left.assign(4, MarkedPoint{5, 5});
    widest.leftCentre.assign(4, MarkedPoint{7, 7});
    EXPECT_EQ(widest.Calibrate(TempPath("w21845.cfg")), ZELVO_ERR_SINGULAR);
    EXPECT_EQ(widest.leftCentre[0].x, 7 + 21845);
}

TEST(MarkPoint, SingularLeftSideStopsAfterShiftingIt)
{
    Rig rig;
    rig.left.assign(4, MarkedPoint{60, 2});
    rig.leftCentre.assign(4, MarkedPoint{10, 2});
    const Rig before = rig;
    zelvo::leftHomography = Sentinel(10);
    zelvo::rightHomography = Sentinel(20);
    const std::string path = TempPath("singular-left.cfg");

    EXPECT_EQ(rig.Calibrate(path), ZELVO_ERR_SINGULAR);
    for (const MarkedPoint& c : rig.leftCentre) EXPECT_EQ(c, (MarkedPoint{110, 2}));
    EXPECT_EQ(rig.rightCentre, before.rightCentre);
    EXPECT_TRUE(SameMatrix(zelvo::leftHomography, Sentinel(10)));
    EXPECT_TRUE(SameMatrix(zelvo::rightHomography, Sentinel(20)));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MarkPoint, SingularRightSideKeepsTheNewLeftTransform)
{
    // Right centre points all on one row.
    Rig rig;
    for (MarkedPoint& c : rig.rightCentre) c.y = 5;
    for (MarkedPoint& s : rig.right) s.y = 5;
    const Rig before = rig;
    zelvo::leftHomography = Sentinel(10);
    zelvo::rightHomography = Sentinel(20);
    const std::string path = TempPath("singular-right.cfg");

    EXPECT_EQ(rig.Calibrate(path), ZELVO_ERR_SINGULAR);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rig.leftCentre[i].x, before.leftCentre[i].x + 100);
        EXPECT_EQ(rig.rightCentre[i].x, before.rightCentre[i].x + 100);
    }
    EXPECT_NEAR(zelvo::leftHomography.at(2, 0), -50, 1e-3) << "the left fit was stored";
    EXPECT_TRUE(SameMatrix(zelvo::rightHomography, Sentinel(20)));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SideSystem, RowsOfFourAndSixPairs)
{
    // u-equations in rows 0 .. n-1, v-equations in rows n .. 2n-1, each
    // with its right-hand side; everything else zero.
    for (const int n : {4, 6}) {
        std::vector<MarkedPoint> centre, side;
        for (int i = 0; i < n; ++i) {
            centre.push_back({3 + 7 * i, 40 - 5 * i});
            side.push_back({-2 + 11 * i, 9 + i * i});
        }
        const zelvo::SidePairs pairs = zelvo::CollectSidePairs(side.data(), centre.data(), n, 100);
        SolverMatrix a, b;
        zelvo::BuildSideSystem(pairs, a, b);

        SolverMatrix wantA, wantB;
        for (int i = 0; i < n; ++i) {
            const double X = 103 + 7 * i, Y = 40 - 5 * i, u = -2 + 11 * i, v = 9 + i * i;
            const double uRow[8] = {X, Y, 1, 0, 0, 0, -u * X, -u * Y};
            const double vRow[8] = {0, 0, 0, X, Y, 1, -v * X, -v * Y};
            for (int k = 0; k < 8; ++k) {
                wantA.at(i, k) = uRow[k];
                wantA.at(n + i, k) = vRow[k];
            }
            wantB.at(i, 0) = u;
            wantB.at(n + i, 0) = v;
            EXPECT_EQ(centre[i].x, 103 + 7 * i);
        }
        EXPECT_TRUE(SameMatrix(a, wantA)) << n << " pairs";
        EXPECT_TRUE(SameMatrix(b, wantB)) << n << " pairs";
        EXPECT_EQ(pairs.columnSum, 103 * n + 7 * n * (n - 1) / 2);
    }
}

TEST(SideSystem, ExtremeCoordinatesStayExact)
{
    // Products of 32-bit marks and shifted columns beyond 32 bits are
    // formed in 64 bits: -u * X with u = -2^31 and X = 2^31 - 1 + 21845,
    // and -v * Y with v = 2^31 - 1 and Y = -2^31, are exact doubles.
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    std::vector<MarkedPoint> centre = {{kMax, kMin}, {kMin, kMax}, {0, 0}};
    std::vector<MarkedPoint> side = {{kMin, kMax}, {kMax, kMin}, {kMin, kMin}};
    const zelvo::SidePairs pairs = zelvo::CollectSidePairs(side.data(), centre.data(), 3, 21845);
    SolverMatrix a, b;
    zelvo::BuildSideSystem(pairs, a, b);

    const double X0 = 2147483647.0 + 21845;
    EXPECT_EQ(a.at(0, 0), X0);
    EXPECT_EQ(a.at(0, 6), 2147483648.0 * X0);
    EXPECT_EQ(a.at(3, 7), 2147483647.0 * 2147483648.0);
    EXPECT_EQ(centre[0].x, kMin + 21844) << "the stored column wraps to 32 bits";
    EXPECT_EQ(centre[1].x, kMin + 21845);
    EXPECT_EQ(pairs.columnSum, std::int64_t{kMax} + kMin + 3 * 21845);
}

TEST(MarkPoint, ExtremeMarksFailWithoutUndefinedBehaviour)
{
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    Rig rig;
    rig.leftCentre = {{kMax, kMax}, {kMin, kMax}, {kMax, kMin}, {kMin, kMin}, {0, 17}};
    rig.left = {{kMin, 0}, {kMax, 5}, {-3, kMin}, {kMax, kMax}, {1 << 30, -(1 << 29)}};
    rig.rightCentre = {{kMax, 0}, {0, kMax}, {kMin, 0}, {0, kMin}};
    rig.right = {{kMin, kMin}, {kMax, kMin}, {kMin, kMax}, {1 << 30, 1 << 30}};
    const std::string path = TempPath("extreme.cfg");
    const std::uint8_t result = rig.Calibrate(path);
    // The marks are in general position, so the fits run on coordinates of
    // 2^31 (and find nothing usable); degenerate sets stop earlier.
    EXPECT_TRUE(result == ZELVO_ERR_SINGULAR || result == ZELVO_ERR_COVERAGE) << int{result};
    EXPECT_EQ(rig.leftCentre[0].x, kMin + 99);
}

// ---- the bytes of one fixed calibration --------------------------------

std::uint64_t Fnv1a(const std::uint8_t* bytes, std::size_t size, std::uint64_t hash = 0xcbf29ce484222325u)
{
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3u;
    return hash;
}

TEST(CalibrationFile, SameBytesOnEveryBuild)
{
    // Marks of a 320 x 240 rig whose side cameras are turned by 35 degrees
    // (the rig of the end-to-end test), as literals: no mathematical
    // function of the platform takes part in this calibration. The
    // constants are hashes (FNV-1a, 64 bits) of the config file and of the
    // bit patterns of the two fitted transforms, as a build whose
    // determinant is the plain cofactor recursion (a fresh minor at every
    // level) computes them; unoptimised and optimised builds reproduce them
    // exactly. A change of either means that calibration's arithmetic
    // changed: solver, equations, map generation or rectangle search.
    struct Marks {
        std::vector<MarkedPoint> side, centre;
    };
    Marks left{{{166, 28}, {283, 6}, {171, 125}, {310, 138}, {213, 79}, {171, 192}, {283, 233}},
               {{9, 10}, {133, 19}, {16, 126}, {153, 135}, {68, 77}, {16, 205}, {133, 220}}};
    Marks right{{{153, 33}, {16, 1}, {148, 114}, {16, 126}, {88, 167}, {36, 207}},
                {{310, 16}, {171, 19}, {303, 113}, {171, 125}, {232, 167}, {186, 197}}};
    const std::string path = TempPath("fixed.cfg");
    ASSERT_EQ(Zelvo_MarkPoint(left.side.data(), left.centre.data(), int32_t(left.side.size()), right.centre.data(),
                              right.side.data(), int32_t(right.side.size()), 320, 240, path.c_str()),
              ZELVO_OK);

    const std::vector<std::uint8_t> file = ReadFile(path);
    EXPECT_EQ(file.size(), 24u + 10u * 960 * 240);
    std::uint64_t transforms = Fnv1a(nullptr, 0);
    for (const SolverMatrix* h : {&zelvo::leftHomography, &zelvo::rightHomography})
        for (int k = 0; k < 8; ++k) {
            // Least significant byte first, whatever the host's order.
            const auto bits = std::bit_cast<std::uint64_t>(h->at(k, 0));
            std::uint8_t bytes[8];
            for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
            transforms = Fnv1a(bytes, 8, transforms);
        }
    EXPECT_EQ(transforms, 0xd1fcc7872a8ef436u) << std::hex << transforms;
    EXPECT_EQ(Fnv1a(file.data(), file.size()), 0x9d85d2f9603b812au) << std::hex << Fnv1a(file.data(), file.size());
}

}  // namespace
