// Recognises the point sets of a side from which no transform can be
// fitted, whatever the size of the coordinates.
//
// A perspective transform is fixed by four pairs of which no three points
// lie on one line, in the centre image and in the side image alike. Without
// such four pairs the normal equations are singular in exact arithmetic
// (all points on one line, repeated pairs) or are solved only by a
// collapsed transform that sends every point off one line to a single
// point (four pairs with three on a line). The solver's determinant test
// cannot tell either from a sound system: the determinant of a normal
// matrix of pixel coordinates is so large that its rounding residue alone
// passes any fixed bound.
#pragma once

#include <cstdint>

#include "calibrate/side_system.h"

namespace zelvo {

// Shape of a triangle, free of units: twice its area over the square of
// its longest side, that is its height over that side divided by the side.
// 0 for collinear or coinciding corners; sqrt(3)/2 at most (equilateral).
double TriangleShape(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::int64_t x2,
                     std::int64_t y2) noexcept;

// Triangles flatter than this count as collinear.
extern const double kMinTriangleShape;

// True when the side's pairs cannot determine its transform: for three
// pairs, when the three centre or the three side points are (nearly)
// collinear; for four or more, when no four pairs have their centre points
// and their side points both free of (nearly) collinear triples.
bool IsDegenerateSide(const SidePairs& pairs) noexcept;

}  // namespace zelvo
