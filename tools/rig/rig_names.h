// The names of projections and lenses in a rig model's JSON form, shared by
// its reader and by `zelvo info` (which needs no JSON library).
#pragma once

#include <cstdint>

#include "zelvo.h"

namespace zelvo::tool {

inline constexpr struct {
    std::uint32_t value;
    const char* name;
} kRigProjections[] = {{ZELVO_PROJECTION_PLANAR, "planar"},
                       {ZELVO_PROJECTION_CYLINDRICAL, "cylindrical"},
                       {ZELVO_PROJECTION_SPHERICAL, "spherical"}};

inline constexpr struct {
    std::uint32_t value;
    const char* name;
} kRigLenses[] = {{ZELVO_LENS_PINHOLE, "pinhole"}, {ZELVO_LENS_FISHEYE, "fisheye"}};

// "cylindrical", "fisheye"; null for a value the header does not define.
inline const char* ProjectionName(std::uint32_t projection) noexcept
{
    for (const auto& p : kRigProjections)
        if (p.value == projection) return p.name;
    return nullptr;
}

inline const char* LensName(std::uint32_t lens) noexcept
{
    for (const auto& l : kRigLenses)
        if (l.value == lens) return l.name;
    return nullptr;
}

}  // namespace zelvo::tool
