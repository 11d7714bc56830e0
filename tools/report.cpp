/*
 * Formats a config's geometry and the calibration errors of one side as indented lines on standard
 * output, computing the window sizes from the stored bounds.
 */
#include "report.h"

#include <cstdint>
#include <cstdio>

namespace zelvo::tool {

void PrintConfigSummary(const ConfigHeader& h, const char* indent)
{
    // Sizes are end minus start, so the end bound is exclusive: columns starting at 100 and ending
    // at 740 make a width of 640.
    const std::uint16_t fullWidth = static_cast<std::uint16_t>(h.fullEndX - h.fullStartX);
    const std::uint16_t cropWidth = static_cast<std::uint16_t>(h.cropEndX - h.cropStartX);
    const std::uint16_t cropHeight = static_cast<std::uint16_t>(h.cropEndY - h.cropStartY);
    std::printf("%scameras %s, panorama %s\n", indent, SizeText(h.frameWidth(), h.frameHeight()).c_str(),
                SizeText(h.mapWidth, h.mapHeight).c_str());
    std::printf("%sfull mode    %-11s columns %s, all rows\n", indent, SizeText(fullWidth, h.mapHeight).c_str(),
                RangeText(h.fullStartX, h.fullEndX).c_str());
    std::printf("%scropped mode %-11s columns %s, rows %s\n", indent, SizeText(cropWidth, cropHeight).c_str(),
                RangeText(h.cropStartX, h.cropEndX).c_str(), RangeText(h.cropStartY, h.cropEndY).c_str());
    std::printf("%sblend zones  columns %s and %s\n", indent, RangeText(h.leftBlendStart, h.leftBlendEnd).c_str(),
                RangeText(h.rightBlendStart, h.rightBlendEnd).c_str());
}

void PrintPairErrors(const char* side, const PairErrors& errors, const char* indent)
{
    std::printf("%s%-6s", indent, side);
    // With nothing measured the error figures have no meaning, so a reason takes their place on
    // the line already begun with the side's name, and the function returns before printing them.
    if (errors.measured == 0) {
        std::printf("no transform: the table has too few valid entries on this side\n");
        return;
    }
    std::printf("%2d pairs: %.2f px rms, %.2f px at most (pair %d)", errors.measured, errors.rms, errors.max,
                errors.worst);
    std::printf("\n");
}

}  // namespace zelvo::tool
