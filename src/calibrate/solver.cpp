// The least-squares fit of a side's transform through the normal
// equations, and the two fitted transforms that map generation reads.
#include <cstdint>

#include "calibrate/calibrate.h"

namespace zelvo {

SolverMatrix leftHomography;
SolverMatrix rightHomography;

std::uint8_t SolveLeastSquares(const SolverMatrix& a, const SolverMatrix& b, std::int32_t rows,
                               SolverMatrix& out) noexcept
{
    SolverMatrix transposed;  // A^T, 8 x rows
    SolverMatrix normal;      // A^T A, later (A^T A)^-1 A^T
    SolverMatrix inverse;     // (A^T A)^-1

    TransposeMatrix(a, rows, transposed);
    MultiplyMatrix(transposed, a, rows, 8, normal);
    const std::uint8_t inverted = InvertMatrix(normal, inverse);
    // A singular system leaves out as it was: the side keeps the transform
    // of its last successful fit.
    if (inverted != ZELVO_OK) return inverted;
    // ((A^T A)^-1 A^T) b: the inverse meets A^T first, then b.
    MultiplyMatrix(inverse, transposed, 8, rows, normal);
    MultiplyMatrix(normal, b, rows, 1, out);
    return ZELVO_OK;
}

}  // namespace zelvo
