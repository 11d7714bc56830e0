// The cropped-mode rectangle: storing a new one through the library, and
// finding the largest one without uncovered pixels.
//
// The rectangle that calibration stores is checked at its corners only, so
// its edges can hold a few pixels that no side image covers (black in the
// panorama). This finds the largest rectangle inside the full-mode columns
// in which every pixel has a source, that encloses both blend zones and
// whose bounds are multiples of 4.
#pragma once

#include <filesystem>
#include <optional>

#include "info/config_reader.h"

namespace zelvo::tool {

struct CropRectangle {
    int x0 = 0;  // columns [x0, x1), rows [y0, y1)
    int x1 = 0;
    int y0 = 0;
    int y1 = 0;
};

// Nothing when the table is incomplete, the blend zones are out of order or
// no such rectangle exists.
std::optional<CropRectangle> FitCropRectangle(const ConfigFile& config);

// Stores the rectangle in the config file with Zelvo_UpdateConfigFile. The
// update runs on a copy that replaces the file only once the library has
// succeeded, so that a failed write never leaves a half-written config.
// ToolError with the library's result in words on failure.
void StoreCropRectangle(const std::filesystem::path& path, const CropRectangle& rectangle);

}  // namespace zelvo::tool
