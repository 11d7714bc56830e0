// The least-squares solver (transpose, product, determinant, cofactor
// inverse, normal equations) and the fit of one side from its pairs:
// degenerate point sets, the affine fit of three pairs, exact recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "calibrate/calibrate.h"
#include "calibrate/degeneracy.h"
#include "calibrate/side_system.h"
#include "zelvo.h"

namespace {

using zelvo::SolverMatrix;

// ---- a literal reference, written straight from the definition --------

// Cofactor expansion along the first row with a fresh, zero-filled minor
// at every level: the slow form that the library's determinant must match
// bit for bit.
double LiteralDeterminant(const SolverMatrix& m, int n)
{
    if (n == 2) return m.at(0, 0) * m.at(1, 1) - m.at(1, 0) * m.at(0, 1);
    double acc = 0.0;
    for (int j = 0; j < n; ++j) {
        SolverMatrix minor;
        for (int r = 0; r < n - 1; ++r) {
            int c = 0;
            for (int k = 0; k < n; ++k)
                if (k != j) minor.at(r, c++) = m.at(r + 1, k);
        }
        const double d = LiteralDeterminant(minor, n - 1);
        if (j % 2 == 0)
            acc = acc + d * m.at(0, j);
        else
            acc = acc - d * m.at(0, j);
    }
    return acc;
}

// Inverse, transpose, products and the fit, each as the definition states.
bool LiteralInverse(const SolverMatrix& s, SolverMatrix& out)
{
    const double det = LiteralDeterminant(s, 8);
    if (std::fabs(det) < 0.00001) return false;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            SolverMatrix work = s;
            for (int k = 0; k < 8; ++k) work.at(i, k) = 0.0;
            for (int k = 0; k < 8; ++k) work.at(k, j) = 0.0;
            work.at(i, j) = 1.0;
            out.at(i, j) = LiteralDeterminant(work, 8) / det;
        }
    return true;
}

SolverMatrix LiteralProduct(const SolverMatrix& l, const SolverMatrix& r, int inner, int columns)
{
    SolverMatrix out;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < columns; ++j) {
            double sum = 0.0;
            for (int k = 0; k < inner; ++k) sum = sum + l.at(i, k) * r.at(k, j);
            out.at(i, j) = sum;
        }
    return out;
}

bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

SolverMatrix RandomMatrix(std::mt19937_64& rng, int n, double scale)
{
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-20, 20);
    SolverMatrix m;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) m.at(r, c) = scale * std::ldexp(value(rng), exponent(rng));
    return m;
}

// ---- determinant ------------------------------------------------------

TEST(Determinant, WorkedExamples)
{
    SolverMatrix m;
    m.at(0, 0) = 3;
    m.at(0, 1) = 5;
    m.at(1, 0) = 7;
    m.at(1, 1) = 11;
    EXPECT_EQ(zelvo::ComputeDeterminant(m, 2), 3.0 * 11 - 7.0 * 5);

    // p*t rounds: (1 + 2^-30)^2 = 1 + 2^-29 + 2^-60 is stored as 1 + 2^-29,
    // so p*t - s*q is exactly 2^-29; a fused multiply-add would keep 2^-60.
    const double p = 1.0 + std::ldexp(1.0, -30);
    m.at(0, 0) = p;
    m.at(1, 1) = p;
    m.at(0, 1) = 1;
    m.at(1, 0) = 1;
    EXPECT_TRUE(SameBits(zelvo::ComputeDeterminant(m, 2), std::ldexp(1.0, -29)));

    SolverMatrix identity;
    for (int i = 0; i < 8; ++i) identity.at(i, i) = 1;
    EXPECT_EQ(zelvo::ComputeDeterminant(identity, 8), 1.0);

    // Rows (1, 1, 1), (0, 2^53, 1), (1, 0, 1): the terms along the first
    // row are 2^53, then +1, then -2^53, so the determinant is 1; added in
    // that order, 2^53 + 1 rounds to 2^53 and the result is exactly 0.
    const double big = std::ldexp(1.0, 53);
    SolverMatrix order;
    order.at(0, 0) = 1, order.at(0, 1) = 1, order.at(0, 2) = 1;
    order.at(1, 0) = 0, order.at(1, 1) = big, order.at(1, 2) = 1;
    order.at(2, 0) = 1, order.at(2, 1) = 0, order.at(2, 2) = 1;
    EXPECT_TRUE(SameBits(zelvo::ComputeDeterminant(order, 3), 0.0));
}

TEST(Determinant, ReadsOnlyTheLeadingBlock)
{
    SolverMatrix m;
    for (double& v : m.value) v = std::numeric_limits<double>::quiet_NaN();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m.at(r, c) = (r == c) ? 2.0 : 0.0;
    EXPECT_EQ(zelvo::ComputeDeterminant(m, 4), 16.0);
}

TEST(Determinant, BitIdenticalToTheLiteralRecursion)
{
    std::mt19937_64 rng(20240611);
    for (int n = 2; n <= 8; ++n) {
        const int cases = n == 8 ? 4 : 12;
        for (int t = 0; t < cases; ++t) {
            SolverMatrix m = RandomMatrix(rng, n, 1.0);
            // Some zeros, as the cofactor work matrices of an inverse have.
            if (t % 3 == 0) m.at(t % n, (t + 1) % n) = 0.0;
            const double fast = zelvo::ComputeDeterminant(m, n);
            const double slow = LiteralDeterminant(m, n);
            EXPECT_TRUE(SameBits(fast, slow)) << "order " << n << ": " << fast << " vs " << slow;
        }
    }
}

// ---- inverse ----------------------------------------------------------

TEST(Inverse, StrictAbsoluteThreshold)
{
    SolverMatrix m;
    for (int i = 0; i < 8; ++i) m.at(i, i) = 1;
    m.at(0, 0) = 0.00001;
    SolverMatrix inv;
    ASSERT_EQ(zelvo::InvertMatrix(m, inv), ZELVO_OK);
    EXPECT_TRUE(SameBits(inv.at(0, 0), 1.0 / 0.00001));
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            if (i != j || i != 0) EXPECT_EQ(inv.at(i, j), i == j ? 1.0 : 0.0) << i << "," << j;

    m.at(0, 0) = 0.00000999;
    SolverMatrix untouched;
    for (double& v : untouched.value) v = 42.0;
    EXPECT_EQ(zelvo::InvertMatrix(m, untouched), ZELVO_ERR_SINGULAR);
    for (double v : untouched.value) ASSERT_EQ(v, 42.0);
}

// A normal matrix of pixel-sized marks, built from an ordinary system.
struct System {
    SolverMatrix a, b;
    int rows = 0;
};

System SystemFromPairs(const std::vector<std::array<int, 4>>& pairs)  // X, Y, u, v
{
    System s;
    const int n = static_cast<int>(pairs.size());
    s.rows = 2 * n;
    for (int i = 0; i < n; ++i) {
        const auto [x, y, u, v] = pairs[i];
        const double row[2][8] = {{double(x), double(y), 1, 0, 0, 0, double(-u * x), double(-u * y)},
                                  {0, 0, 0, double(x), double(y), 1, double(-v * x), double(-v * y)}};
        for (int k = 0; k < 8; ++k) {
            s.a.at(i, k) = row[0][k];
            s.a.at(n + i, k) = row[1][k];
        }
        s.b.at(i, 0) = u;
        s.b.at(n + i, 0) = v;
    }
    return s;
}

TEST(LeastSquares, BitIdenticalToTheLiteralChain)
{
    // Five marks of a 640 x 480 rig (panorama columns 640 .. 1279).
    const System s = SystemFromPairs(
        {{700, 40, 530, 52}, {905, 61, 611, 70}, {690, 410, 522, 401}, {880, 455, 600, 440}, {790, 250, 565, 247}});
    SolverMatrix t;
    for (int i = 0; i < s.rows; ++i)
        for (int j = 0; j < 8; ++j) t.at(j, i) = s.a.at(i, j);
    const SolverMatrix normal = LiteralProduct(t, s.a, s.rows, 8);
    SolverMatrix inverse;
    ASSERT_TRUE(LiteralInverse(normal, inverse));
    const SolverMatrix expected = LiteralProduct(LiteralProduct(inverse, t, 8, s.rows), s.b, s.rows, 1);

    SolverMatrix fastInverse;
    ASSERT_EQ(zelvo::InvertMatrix(normal, fastInverse), ZELVO_OK);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) EXPECT_TRUE(SameBits(fastInverse.at(i, j), inverse.at(i, j))) << i << "," << j;

    SolverMatrix out;
    ASSERT_EQ(zelvo::SolveLeastSquares(s.a, s.b, s.rows, out), ZELVO_OK);
    for (int k = 0; k < 8; ++k) EXPECT_TRUE(SameBits(out.at(k, 0), expected.at(k, 0))) << "h" << k;
}

TEST(LeastSquares, RepeatedPairIsSingularAndKeepsTheStoredTransform)
{
    const System s = SystemFromPairs({{700, 40, 530, 52}, {700, 40, 530, 52}, {700, 40, 530, 52}, {700, 40, 530, 52}});
    SolverMatrix stored;
    for (int k = 0; k < 8; ++k) stored.at(k, 0) = 0.5 + k;
    const SolverMatrix before = stored;
    EXPECT_EQ(zelvo::SolveLeastSquares(s.a, s.b, s.rows, stored), ZELVO_ERR_SINGULAR);
    for (int i = 0; i < SolverMatrix::kCapacity * SolverMatrix::kCapacity; ++i)
        ASSERT_TRUE(SameBits(stored.value[i], before.value[i]));
}

TEST(Products, SizesAndEmptyInner)
{
    SolverMatrix l, r, out;
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 3; ++k) l.at(i, k) = i + 10 * k;
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 2; ++j) r.at(k, j) = 1 + k - j;
    for (double& v : out.value) v = -1;
    zelvo::MultiplyMatrix(l, r, 3, 2, out);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out.at(i, 0), i * 1.0 + (i + 10) * 2.0 + (i + 20) * 3.0);
        EXPECT_EQ(out.at(i, 1), i * 0.0 + (i + 10) * 1.0 + (i + 20) * 2.0);
        EXPECT_EQ(out.at(i, 2), -1) << "columns beyond the product stay";
    }
    zelvo::MultiplyMatrix(l, r, 0, 2, out);
    EXPECT_EQ(out.at(7, 1), 0.0);

    SolverMatrix t;
    for (double& v : t.value) v = -1;
    zelvo::TransposeMatrix(l, 0, t);
    EXPECT_EQ(t.at(0, 0), -1) << "no rows, nothing written";
    zelvo::TransposeMatrix(l, 3, t);
    EXPECT_EQ(t.at(5, 2), l.at(2, 5));
    EXPECT_EQ(t.at(0, 3), -1);
}

// ---- fitting a side from its pairs -------------------------------------

struct Mark {
    int X, Y, u, v;  // panorama position of the centre point, side point
};

// A side's pairs as Zelvo_MarkPoint collects them, with the centre points
// already in panorama columns (width 0).
zelvo::SidePairs Pairs(const std::vector<Mark>& marks)
{
    std::vector<MarkedPoint> side, centre;
    for (const Mark& m : marks) {
        side.push_back({m.u, m.v});
        centre.push_back({m.X, m.Y});
    }
    return zelvo::CollectSidePairs(side.data(), centre.data(), static_cast<int>(marks.size()), 0);
}

std::uint8_t Fit(const std::vector<Mark>& marks, SolverMatrix& h)
{
    const zelvo::SidePairs p = Pairs(marks);
    SolverMatrix a, b;
    zelvo::BuildSideSystem(p, a, b);
    return zelvo::FitSide(p, a, b, h);
}

TEST(SideFit, DegeneratePointSetsGiveSingular)
{
    struct Case {
        const char* name;
        std::vector<Mark> marks;
    };
    const std::vector<Case> cases = {
        {"centre points on one line",
         {{700, 40, 530, 52}, {720, 80, 611, 70}, {740, 120, 522, 401}, {760, 160, 600, 440}, {800, 240, 565, 247}}},
        {"side points on one line",
         {{700, 40, 500, 50}, {905, 61, 510, 60}, {690, 410, 520, 70}, {880, 455, 530, 80}, {790, 250, 550, 100}}},
        {"one pair repeated", {{700, 40, 530, 52}, {700, 40, 530, 52}, {700, 40, 530, 52}, {700, 40, 530, 52}}},
        {"three distinct pairs among six",
         {{700, 40, 530, 52}, {905, 61, 611, 70}, {690, 410, 522, 401}, {700, 40, 530, 52}, {905, 61, 611, 70},
          {690, 410, 522, 401}}},
        {"four pairs, three centre points on a line",
         {{700, 40, 530, 52}, {800, 140, 611, 70}, {900, 240, 522, 401}, {880, 455, 600, 440}}},
        {"four pairs, three side points on a line",
         {{700, 40, 500, 50}, {905, 61, 550, 100}, {690, 410, 600, 150}, {880, 455, 600, 440}}},
        {"five pairs, four centre points on a line",
         {{700, 40, 530, 52}, {750, 40, 611, 70}, {800, 40, 522, 401}, {850, 40, 600, 440}, {790, 250, 565, 247}}},
        {"three pairs on a line", {{700, 40, 530, 52}, {800, 140, 611, 70}, {900, 240, 522, 401}}},
        {"three pairs, two alike", {{700, 40, 530, 52}, {700, 40, 531, 52}, {900, 240, 522, 401}}},
        {"nearly on a line: 2 px over 300", {{700, 40, 530, 52}, {850, 42, 611, 70}, {1000, 40, 522, 401}}},
    };
    for (const Case& c : cases) {
        SolverMatrix h;
        for (int k = 0; k < 8; ++k) h.at(k, 0) = 9;
        EXPECT_EQ(Fit(c.marks, h), ZELVO_ERR_SINGULAR) << c.name;
        for (int k = 0; k < 8; ++k) EXPECT_EQ(h.at(k, 0), 9) << c.name << ": transform kept";
    }
}

TEST(SideFit, DegeneratePointSetsPassTheDeterminantTest)
{
    // Why the point sets are examined at all: at pixel scale the normal
    // matrix of a set with three of four centre points on a line has a
    // determinant far above the fixed bound, and the system is solved by a
    // collapsed transform.
    const zelvo::SidePairs p =
        Pairs({{700, 40, 530, 52}, {800, 140, 611, 70}, {900, 240, 522, 401}, {880, 455, 600, 440}});
    SolverMatrix a, b, h;
    zelvo::BuildSideSystem(p, a, b);
    EXPECT_EQ(zelvo::SolveLeastSquares(a, b, 8, h), ZELVO_OK);
}

TEST(SideFit, ShapeBoundIsFreeOfUnits)
{
    // Height over the longest side squared: 9 over 1000 is flat, 11 is not;
    // the same shapes scaled up by 2^20 get the same verdict.
    EXPECT_DOUBLE_EQ(zelvo::TriangleShape(0, 0, 1000, 0, 500, 9), 0.009);
    EXPECT_DOUBLE_EQ(zelvo::TriangleShape(0, 0, 1000, 0, 500, 11), 0.011);
    EXPECT_EQ(zelvo::TriangleShape(5, 5, 5, 5, 9, 1), 0.0);
    EXPECT_EQ(zelvo::TriangleShape(1, 1, 2, 2, 3, 3), 0.0);
    for (const std::int64_t scale : {std::int64_t{1}, std::int64_t{1} << 20}) {
        const auto marks = [&](int height) {
            return std::vector<Mark>{{0, 0, 0, 0}, {int(1000 * scale), 0, int(1000 * scale), 0},
                                     {int(500 * scale), int(height * scale), int(500 * scale), int(height * scale)}};
        };
        SolverMatrix h;
        EXPECT_EQ(Fit(marks(9), h), ZELVO_ERR_SINGULAR) << scale;
        EXPECT_EQ(Fit(marks(11), h), ZELVO_OK) << scale;
    }
}

TEST(SideFit, ThreePairsGiveTheAffineMapThroughThem)
{
    // u = 2X + 3Y - 7, v = -X + 5Y + 11, at three points.
    const auto u = [](int x, int y) { return 2 * x + 3 * y - 7; };
    const auto v = [](int x, int y) { return -x + 5 * y + 11; };
    std::vector<Mark> marks;
    for (const auto [x, y] : {std::array{700, 40}, std::array{905, 61}, std::array{690, 410}})
        marks.push_back({x, y, u(x, y), v(x, y)});
    SolverMatrix h;
    for (double& e : h.value) e = 9;
    ASSERT_EQ(Fit(marks, h), ZELVO_OK);
    const double expected[8] = {2, 3, -7, -1, 5, 11, 0, 0};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(h.at(k, 0), expected[k]) << "h" << k;
    EXPECT_EQ(h.at(8, 0), 9) << "only h0 .. h7 are written";

    // A generic affine map through three marks reproduces them.
    const std::vector<Mark> skew = {{650, 30, 611, 52}, {1100, 90, 700, 33}, {800, 460, 620, 455}};
    ASSERT_EQ(Fit(skew, h), ZELVO_OK);
    for (const Mark& m : skew) {
        EXPECT_NEAR(h.at(0, 0) * m.X + h.at(1, 0) * m.Y + h.at(2, 0), m.u, 1e-9);
        EXPECT_NEAR(h.at(3, 0) * m.X + h.at(4, 0) * m.Y + h.at(5, 0), m.v, 1e-9);
    }

    // Collinear centre points leave no affine map: refused at the source
    // as well as by the point-set test.
    const zelvo::SidePairs line = Pairs({{700, 40, 1, 2}, {800, 140, 5, 9}, {900, 240, 3, 1}});
    EXPECT_EQ(zelvo::FitAffineThroughThree(line, h), ZELVO_ERR_SINGULAR);
}

// Integer homography G (G22 = 1 after scaling): marks where G maps a grid
// point onto whole pixels, so the pairs are exact.
struct IntegerHomography {
    std::int64_t g[9];
    bool Map(std::int64_t x, std::int64_t y, int& u, int& v) const
    {
        const std::int64_t d = g[6] * x + g[7] * y + g[8];
        const std::int64_t nu = g[0] * x + g[1] * y + g[2];
        const std::int64_t nv = g[3] * x + g[4] * y + g[5];
        if (d == 0 || nu % d != 0 || nv % d != 0) return false;
        u = static_cast<int>(nu / d);
        v = static_cast<int>(nv / d);
        return true;
    }
};

TEST(SideFit, ExactPairsRecoverTheirTransform)
{
    struct Case {
        const char* name;
        IntegerHomography g;
        int count;
    };
    const std::vector<Case> cases = {
        {"translation", {{1, 0, -600, 0, 1, 7, 0, 0, 1}}, 4},
        {"scaling", {{2, 0, -1000, 0, 3, -20, 0, 0, 1}}, 6},
        {"shear and scale", {{3, 1, -2000, -1, 2, 300, 0, 0, 1}}, 10},
    };
    for (const Case& c : cases) {
        // Every mark of a 640 x 480 centre image (panorama columns 640 ..
        // 1279) that maps onto whole pixels, then a fixed random choice.
        std::vector<Mark> exact;
        for (int y = 0; y < 480; ++y)
            for (int x = 640; x < 1280; ++x) {
                int u = 0, v = 0;
                if (c.g.Map(x, y, u, v)) exact.push_back({x, y, u, v});
            }
        std::mt19937 rng(7);
        std::shuffle(exact.begin(), exact.end(), rng);
        const std::vector<Mark> marks(exact.begin(), exact.begin() + std::min<std::size_t>(exact.size(), c.count));
        ASSERT_EQ(static_cast<int>(marks.size()), c.count) << c.name;
        SolverMatrix h;
        ASSERT_EQ(Fit(marks, h), ZELVO_OK) << c.name;
        // The fitted transform agrees with the true one over the whole
        // centre image to a small fraction of a pixel (the coefficients
        // themselves trade off against one another at the rounding level).
        double worst = 0.0;
        for (int y = 0; y < 480; y += 16)
            for (int x = 640; x < 1280; x += 16) {
                const double d = h.at(6, 0) * x + h.at(7, 0) * y + 1;
                const double u = (h.at(0, 0) * x + h.at(1, 0) * y + h.at(2, 0)) / d;
                const double v = (h.at(3, 0) * x + h.at(4, 0) * y + h.at(5, 0)) / d;
                const auto& g = c.g.g;
                const double gd = double(g[6] * x + g[7] * y + g[8]);
                worst = std::max({worst, std::fabs(u - double(g[0] * x + g[1] * y + g[2]) / gd),
                                  std::fabs(v - double(g[3] * x + g[4] * y + g[5]) / gd)});
            }
        EXPECT_LT(worst, 0.01) << c.name;
    }
}

TEST(SideFit, RoundedMarksOfAPerspectiveRig)
{
    // A side camera of a 640 x 480 rig turned by 30 degrees, as a transform
    // from panorama positions (centre image at columns 640 .. 1279): with
    // focal length f and principal point (c, r) of both cameras, the
    // centre pixel (x, y) is seen at K R K^-1 (x, y, 1).
    const double f = 550, c = 319.5, r = 239.5, t = 30.0 * 3.14159265358979323846 / 180;
    const auto truth = [&](double X, double Y, double& u, double& v) {
        const double x = (X - 640 - c) / f, y = (Y - r) / f;  // ray (x, y, 1)
        const double rx = std::cos(t) * x + std::sin(t), rz = -std::sin(t) * x + std::cos(t);
        u = f * rx / rz + c;
        v = f * y / rz + r;
    };
    // Ten marks spread over the overlap (the left third of the centre
    // image), rounded to whole pixels in both images.
    std::vector<Mark> marks;
    const int xs[] = {650, 700, 760, 820, 870};
    const int ys[] = {30, 140, 250, 350, 455};
    for (int i = 0; i < 10; ++i) {
        const int X = xs[i % 5], Y = ys[(i * 3 + i / 5) % 5];
        double u = 0, v = 0;
        truth(X, Y, u, v);
        marks.push_back({X, Y, static_cast<int>(std::lround(u)), static_cast<int>(std::lround(v))});
    }
    SolverMatrix h;
    ASSERT_EQ(Fit(marks, h), ZELVO_OK);
    double worst = 0.0;
    for (int Y = 0; Y < 480; Y += 8)
        for (int X = 640; X < 880; X += 8) {
            double u = 0, v = 0;
            truth(X, Y, u, v);
            const double d = h.at(6, 0) * X + h.at(7, 0) * Y + 1;
            worst = std::max({worst, std::fabs((h.at(0, 0) * X + h.at(1, 0) * Y + h.at(2, 0)) / d - u),
                              std::fabs((h.at(3, 0) * X + h.at(4, 0) * Y + h.at(5, 0)) / d - v)});
        }
    // Marks rounded by up to half a pixel move the fit by about as much
    // (0.7 pixels at worst here, the same as an extended-precision solution
    // of the same equations gives).
    EXPECT_LT(worst, 1.0);
}

TEST(SideFit, SoundSidesGetExactlyTheSolversResult)
{
    const std::vector<Mark> marks = {
        {700, 40, 530, 52}, {905, 61, 611, 70}, {690, 410, 522, 401}, {880, 455, 600, 440}, {790, 250, 565, 247}};
    const zelvo::SidePairs p = Pairs(marks);
    SolverMatrix a, b, viaSide, direct;
    zelvo::BuildSideSystem(p, a, b);
    ASSERT_EQ(zelvo::FitSide(p, a, b, viaSide), ZELVO_OK);
    ASSERT_EQ(zelvo::SolveLeastSquares(a, b, 10, direct), ZELVO_OK);
    for (int k = 0; k < 8; ++k) EXPECT_TRUE(SameBits(viaSide.at(k, 0), direct.at(k, 0))) << "h" << k;
}

}  // namespace
