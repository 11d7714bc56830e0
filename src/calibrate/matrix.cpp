// The dense-matrix routines behind the least-squares fit: transpose,
// product, determinant by cofactor expansion, and the cofactor inverse.
//
// Every result must be reproducible bit for bit, so each routine performs
// its floating-point operations in one fixed order (IEEE double, each
// operation rounded, nothing fused; the library is built with
// -ffp-contract=off).
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "calibrate/calibrate.h"

namespace zelvo {

namespace {

constexpr int kCapacity = SolverMatrix::kCapacity;
constexpr int kMaxOrder = 8;

int ClampToCapacity(std::int32_t size) noexcept
{
    return size > kCapacity ? kCapacity : static_cast<int>(size);
}

// Determinant of the leading order x order block of a row-major array with
// the given row stride, exactly as the plain recursive cofactor expansion
// along the first row computes it:
//
//   order 2:  m(0,0) * m(1,1) - m(1,0) * m(0,1)
//   order n:  acc = 0; for j = 0 .. n-1 in increasing order,
//             d = det(minor without row 0 and column j);
//             acc = acc + d * m(0,j) for even j, acc - d * m(0,j) for odd j
//
// The minor reached after dropping the first k rows is made of rows
// k .. order-1 and of the columns not yet dropped, in increasing column
// order; which columns remain is all that tells two such minors apart. So
// every minor's determinant is computed here once, keyed by its set of
// columns (a bit mask), by exactly the operations the recursion performs
// for it, and looked up wherever the recursion would evaluate it again. A
// floating-point operation on the same operands gives the same result, so
// the final value is bit-identical to the recursion's while the work falls
// from 8!/2 base cases to one pass over the 2^8 column sets.
double CofactorDeterminant(const double* m, int stride, int order) noexcept
{
    double minor[1u << kMaxOrder];
    const unsigned full = (1u << order) - 1u;
    // A numerically smaller mask is reached first, and every mask with one
    // column removed is smaller than the mask itself.
    for (unsigned mask = 3; mask <= full; ++mask) {
        const int size = std::popcount(mask);
        if (size < 2) continue;
        const int row = order - size;  // the minor's first row in m
        const double* top = m + row * stride;
        if (size == 2) {
            const int c0 = std::countr_zero(mask);
            const int c1 = std::countr_zero(mask & (mask - 1u));
            const double* next = top + stride;
            minor[mask] = top[c0] * next[c1] - next[c0] * top[c1];
            continue;
        }
        double acc = 0.0;
        int j = 0;  // index of the column within the minor
        for (unsigned rest = mask; rest != 0; rest &= rest - 1u, ++j) {
            const int column = std::countr_zero(rest);
            const double d = minor[mask & ~(1u << column)];
            if ((j & 1) == 0)
                acc = acc + d * top[column];
            else
                acc = acc - d * top[column];
        }
        minor[mask] = acc;
    }
    return minor[full];
}

}  // namespace

void TransposeMatrix(const SolverMatrix& source, std::int32_t rows, SolverMatrix& destination) noexcept
{
    const int n = ClampToCapacity(rows);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < 8; ++j) destination.at(j, i) = source.at(i, j);
}

void MultiplyMatrix(const SolverMatrix& left, const SolverMatrix& right, std::int32_t inner,
                    std::int32_t columns, SolverMatrix& out) noexcept
{
    const int n = ClampToCapacity(inner);
    const int c = ClampToCapacity(columns);
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < c; ++j) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k) sum = sum + left.at(i, k) * right.at(k, j);
            out.at(i, j) = sum;
        }
    }
}

double ComputeDeterminant(const SolverMatrix& matrix, std::int32_t order) noexcept
{
    // Orders outside 2 .. 8 are never asked for; answer them with a value
    // that no caller can mistake for a determinant.
    if (order < 2 || order > kMaxOrder) return std::numeric_limits<double>::quiet_NaN();
    return CofactorDeterminant(matrix.value, kCapacity, static_cast<int>(order));
}

std::uint8_t InvertMatrix(const SolverMatrix& source, SolverMatrix& destination) noexcept
{
    const double determinant = ComputeDeterminant(source, 8);
    // Absolute and strict: a magnitude of exactly 0.00001 is accepted.
    if (std::fabs(determinant) < 0.00001) return ZELVO_ERR_SINGULAR;

    // The cofactor of (i, j) is the determinant of the matrix whose row i
    // and column j are cleared and whose (i, j) is 1. The source is the
    // normal matrix, which is symmetric, so the cofactor matrix divided by
    // the determinant is the inverse without a transposition.
    double work[8 * 8];
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            for (int r = 0; r < 8; ++r)
                for (int k = 0; k < 8; ++k) work[8 * r + k] = (r == i || k == j) ? 0.0 : source.at(r, k);
            work[8 * i + j] = 1.0;
            destination.at(i, j) = CofactorDeterminant(work, 8, 8) / determinant;
        }
    }
    return ZELVO_OK;
}

}  // namespace zelvo
