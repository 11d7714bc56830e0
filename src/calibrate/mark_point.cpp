// The calibration entry: from the marked point pairs of both sides to the
// two fitted transforms, the blend zones and a new config file.
#include <cstdint>

#include "calibrate/calibrate.h"
#include "calibrate/side_system.h"
#include "zelvo.h"

namespace {

// A panorama column at which a blend zone is centred: the truncated mean
// of the side's centre columns, truncated toward zero to a multiple of 4.
std::int64_t BlendCentre(std::int64_t columnSum, int count) noexcept
{
    const std::int64_t mean = columnSum / count;
    return mean - mean % 4;
}

// A bound as the signed 32-bit value handed on: its low 32 bits. Only the
// low 16 bits are stored, so marks of any size give the bound they would
// give in 32-bit arithmetic.
std::int32_t Bound(std::int64_t value) noexcept
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

}  // namespace

extern "C" {

ZELVO_API uint8_t ZELVO_CALL Zelvo_MarkPoint(const MarkedPoint* leftPoints, MarkedPoint* leftCenterPoints,
                                              int32_t leftCount, MarkedPoint* rightCenterPoints,
                                              const MarkedPoint* rightPoints, int32_t rightCount, int32_t width,
                                              int32_t height, const char* configPath)
{
    using namespace zelvo;

    // Everything is checked before any point is shifted.
    if (leftCount < 3 || rightCount < 3 || leftCount > kMaxPairsPerSide || rightCount > kMaxPairsPerSide)
        return ZELVO_ERR_ARGUMENT;
    if (configPath == nullptr || leftPoints == nullptr || leftCenterPoints == nullptr ||
        rightCenterPoints == nullptr || rightPoints == nullptr)
        return ZELVO_ERR_ARGUMENT;
    // The panorama is 3W columns and its table's width a 16-bit field: a
    // wider panorama would give a table that cannot match the frames.
    const auto frameWidth = static_cast<std::uint16_t>(static_cast<std::uint32_t>(width));
    if (3u * frameWidth >= 65536u) return ZELVO_ERR_ARGUMENT;

    // The two systems share one pair of workspaces, zero-filled for each.
    SolverMatrix a;
    SolverMatrix b;

    const SidePairs left = CollectSidePairs(leftPoints, leftCenterPoints, leftCount, frameWidth);
    BuildSideSystem(left, a, b);
    const std::uint8_t leftFit = FitSide(left, a, b, leftHomography);
    if (leftFit != ZELVO_OK) return leftFit;

    a = SolverMatrix{};
    b = SolverMatrix{};
    const SidePairs right = CollectSidePairs(rightPoints, rightCenterPoints, rightCount, frameWidth);
    BuildSideSystem(right, a, b);
    const std::int64_t leftCentre = BlendCentre(left.columnSum, left.count);
    const std::int64_t rightCentre = BlendCentre(right.columnSum, right.count);
    const std::uint8_t rightFit = FitSide(right, a, b, rightHomography);
    if (rightFit != ZELVO_OK) return rightFit;

    // Each blend zone reaches 24 columns either side of its centre.
    return CreateConfigFile(configPath, width, height, Bound(leftCentre - 24), Bound(leftCentre + 24),
                            Bound(rightCentre - 24), Bound(rightCentre + 24));
}

}  // extern "C"
