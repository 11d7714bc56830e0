// The progress line of a command that works through frames.
#pragma once

#include <chrono>
#include <optional>

namespace zelvo::tool {

// A progress line on standard error, redrawn a few times a second, only
// when standard error is a terminal.
class Progress {
public:
    Progress(bool enabled, std::optional<long long> total);

    // frames done; final draws the line once more and ends it.
    void Update(long long frames, bool final = false);

    bool enabled() const noexcept { return enabled_; }
    double Seconds() const;

private:
    bool enabled_;
    std::optional<long long> total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace zelvo::tool
