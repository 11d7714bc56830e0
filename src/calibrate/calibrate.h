// Internal interface of calibration: from marked point pairs to the two
// perspective transforms, the lookup table, the cropped rectangle and a new
// config file. Every routine runs on the calling thread; the two fitted
// transforms are module-level and shared by all callers in the process.
#pragma once

#include <cstdint>

#include "zelvo.h"

namespace zelvo {

// A dense matrix of doubles with a fixed capacity of 20 x 20, row by row:
// element (r, k) is value 20 * r + k. Its logical size travels separately.
// Zero-filled when created.
struct SolverMatrix {
    static constexpr int kCapacity = 20;
    double value[kCapacity * kCapacity] = {};

    double& at(int row, int column) noexcept { return value[kCapacity * row + column]; }
    double at(int row, int column) const noexcept { return value[kCapacity * row + column]; }
};

// The fitted transforms, h0 .. h7 in rows 0 .. 7 of column 0 (h8 is 1).
// Zero at load; replaced only by a successful fit into them.
extern SolverMatrix leftHomography;
extern SolverMatrix rightHomography;

// destination(j, i) = source(i, j) for i < rows, j < 8. Nothing when rows <= 0.
void TransposeMatrix(const SolverMatrix& source, std::int32_t rows, SolverMatrix& destination) noexcept;

// out = left (8 x inner) * right (inner x columns), summed in increasing k.
void MultiplyMatrix(const SolverMatrix& left, const SolverMatrix& right, std::int32_t inner,
                    std::int32_t columns, SolverMatrix& out) noexcept;

// Determinant of the leading order x order block (2 .. 8) by cofactor
// expansion along the first row.
double ComputeDeterminant(const SolverMatrix& matrix, std::int32_t order) noexcept;

// Inverse of a symmetric 8 x 8 matrix from its cofactors. 0, or 4 when
// |det| < 0.00001 (destination then unwritten).
std::uint8_t InvertMatrix(const SolverMatrix& source, SolverMatrix& destination) noexcept;

// Least-squares fit ((A^T A)^-1 A^T) b of a rows x 8 system. 0 or 4; out is
// written only on 0.
std::uint8_t SolveLeastSquares(const SolverMatrix& a, const SolverMatrix& b, std::int32_t rows,
                               SolverMatrix& out) noexcept;

// Builds the lookup table and the full-mode column range of the working
// record from the two transforms. 0, 3 (table not allocated, record's map
// untouched) or 5 (side images do not reach the centre image's edges; map
// holds the table, full range not stored).
std::uint8_t GenerateMap(std::int32_t width, std::int32_t height, CombineParam& record) noexcept;

// Sets the four crop fields of the working record from its table.
void FindValidRectangle(CombineParam& record) noexcept;

// Generates the table, finds the rectangle and writes a new config file at
// configPath. 0, 2, 3 or 5.
std::uint8_t CreateConfigFile(const char* configPath, std::int32_t width, std::int32_t height,
                              std::int32_t leftBlendStart, std::int32_t leftBlendEnd,
                              std::int32_t rightBlendStart, std::int32_t rightBlendEnd) noexcept;

}  // namespace zelvo
