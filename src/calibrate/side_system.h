// One side's marked pairs turned into a linear system in the coefficients
// of its transform, and the fit of that side.
#pragma once

#include <cstdint>

#include "calibrate/calibrate.h"
#include "zelvo.h"

namespace zelvo {

// Two equations a pair, and a SolverMatrix holds 20 rows.
inline constexpr int kMaxPairsPerSide = SolverMatrix::kCapacity / 2;

// The pairs of one side, each centre point already moved into panorama
// columns. Held in 64 bits so that no shift, sum or product of 32-bit
// marks can overflow; for marks of pixel size every value is the same as
// in 32 bits.
struct SidePairs {
    int count = 0;
    std::int64_t centerX[kMaxPairsPerSide] = {};  // panorama column X = x + W
    std::int64_t centerY[kMaxPairsPerSide] = {};  // panorama row Y = y
    std::int64_t sideU[kMaxPairsPerSide] = {};    // column in the side image
    std::int64_t sideV[kMaxPairsPerSide] = {};    // row in the side image
    std::int64_t columnSum = 0;                   // sum of the centre points' X
};

// Moves the count (1 .. kMaxPairsPerSide) centre points into panorama
// columns by adding width, stores each new x back into centerPoints (its
// low 32 bits) and collects the pairs.
SidePairs CollectSidePairs(const MarkedPoint* sidePoints, MarkedPoint* centerPoints, int count,
                           std::uint16_t width) noexcept;

// Writes the side's 2n equations into a and b, which the caller has
// zero-filled: for pair i, row i is the u-equation
//   X, Y, 1, 0, 0, 0, -u*X, -u*Y  | u
// and row n + i the v-equation
//   0, 0, 0, X, Y, 1, -v*X, -v*Y  | v
// The products are formed exactly in integers, negated, then converted.
void BuildSideSystem(const SidePairs& pairs, SolverMatrix& a, SolverMatrix& b) noexcept;

// Exact affine transform (h6 = h7 = 0) through three pairs. 0, or 4 when
// the three centre points are collinear; homography written only on 0.
std::uint8_t FitAffineThroughThree(const SidePairs& pairs, SolverMatrix& homography) noexcept;

// Fits one side from its pairs and its system (built by BuildSideSystem):
// 4 when the pairs cannot determine a transform (degenerate point sets),
// the affine fit for three pairs, the least-squares fit otherwise.
// homography is written only on 0.
std::uint8_t FitSide(const SidePairs& pairs, const SolverMatrix& a, const SolverMatrix& b,
                     SolverMatrix& homography) noexcept;

}  // namespace zelvo
