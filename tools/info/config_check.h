// What a config file promises the composition: the conditions among its
// header fields and table entries that composing relies on, each found to
// hold or to be broken, and how much of each side region the side images
// actually cover.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "info/config_reader.h"
#include "info/rig_check.h"

namespace zelvo::tool {

struct Condition {
    std::string id;      // stable name for scripts, e.g. "blend-in-centre"
    std::string text;    // what must hold, in words
    bool holds = false;
    std::string detail;  // the values involved
};

// The share of valid entries in one region of an output window.
struct RegionShare {
    std::string name;    // "left", "left blend", "right blend", "right"
    int x0 = 0;          // columns [x0, x1) and rows [y0, y1), clipped to the table
    int x1 = 0;
    int y0 = 0;
    int y1 = 0;
    std::uint64_t valid = 0;
    std::uint64_t total = 0;
};

struct WindowReport {
    std::string mode;    // "full" or "cropped"
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    std::uint16_t width = 0;   // as the library reports it: 16-bit differences
    std::uint16_t height = 0;
    std::vector<RegionShare> regions;
};

struct ConfigReport {
    std::vector<Condition> conditions;
    WindowReport full;
    WindowReport cropped;
    int libraryCode = -1;   // Zelvo_InitCombineParam's result
    RigReport rig;          // a rig file's model and windows (ConfigFile::rig)

    int BrokenCount() const;
};

// Examines the file as read, and asks the library whether it loads it. A
// rig file has conditions of its own (ExamineRig).
ConfigReport ExamineConfig(const ConfigFile& config, const std::filesystem::path& path);

}  // namespace zelvo::tool
