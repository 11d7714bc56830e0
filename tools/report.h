// Small pieces of text that several subcommands print.
#pragma once

#include <string>

#include "calibration.h"
#include "config_reader.h"

namespace zelvo::tool {

// "480 x 320"
std::string SizeText(int width, int height);
// "[108, 1244)": a half-open range of columns or rows.
std::string RangeText(int start, int end);
// "1 pair", "0 pairs", "3 pairs": a count with its noun, singular for one.
std::string CountText(long long count, const char* singular, const char* plural);

// Camera and panorama size, both output windows and the blend zones.
void PrintConfigSummary(const ConfigHeader& header, const char* indent);

// "left   10 pairs: 0.41 px rms, 0.83 px at most (pair 3)"
void PrintPairErrors(const char* side, const PairErrors& errors, const char* indent);

}  // namespace zelvo::tool
