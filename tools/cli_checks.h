// Checks of command-line values shared by the subcommands.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

namespace zelvo::tool {

// A number from min to max. CLI11's Range lets "nan" through (no
// comparison with it fails) and quotes its bounds at full precision.
inline CLI::Validator FiniteRange(double min, double max)
{
    char bounds[64];
    std::snprintf(bounds, sizeof bounds, "%g to %g", min, max);
    const std::string text = bounds;
    return CLI::Validator(
        [min, max, text](std::string& given) -> std::string {
            double value = 0;
            if (CLI::detail::lexical_cast(given, value) && std::isfinite(value) && value >= min && value <= max) {
                return {};
            }
            return "must be a number from " + text + ", not '" + given + "'";
        },
        text, text);
}

}  // namespace zelvo::tool
