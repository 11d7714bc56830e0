// Small pieces of text that several subcommands print.
#pragma once

#include <string>

#include "base/common.h"
#include "calibration/calibration.h"
#include "info/config_reader.h"

namespace zelvo::tool {

// Camera and panorama size, both output windows and the blend zones.
void PrintConfigSummary(const ConfigHeader& header, const char* indent);

// "left   10 pairs: 0.41 px rms, 0.83 px at most (pair 3)"
void PrintPairErrors(const char* side, const PairErrors& errors, const char* indent);

}  // namespace zelvo::tool
