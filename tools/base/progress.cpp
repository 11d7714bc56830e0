/*
 * Redraws one status line in place on standard error, with rates measured from construction.
 */
#include "base/progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace zelvo::tool {

// last_ copies start_, so start_ must stay declared before it; non-final updates in the first 100
// ms draw nothing.
Progress::Progress(bool enabled, std::optional<long long> total)
    : enabled_(enabled && ::isatty(STDERR_FILENO) == 1), total_(total), start_(std::chrono::steady_clock::now()),
      last_(start_)
{
}

void Progress::Update(long long frames, bool final)
{
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double fps = seconds > 0 ? frames / seconds : 0.0;
    // A total of zero also takes the plain form, since the bar divides by it.
    if (total_ && *total_ > 0) {
        const int width = 30;
        // Capped so that width - filled cannot go negative when frames overrun: 120 of 100 still
        // draws 30 marks and 100%.
        const long long shown = std::min(frames, *total_);
        const int filled = static_cast<int>(width * shown / *total_);
        std::fprintf(stderr, "\r%6lld/%lld [%s%s] %3d%% %7.1f fps", frames, *total_,
                     std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                     static_cast<int>(100 * shown / *total_), fps);
    } else {
        std::fprintf(stderr, "\r%6lld frames %7.1f fps", frames, fps);
    }
    if (final) std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

// Works with the line disabled too, as start_ is set regardless.
double Progress::Seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace zelvo::tool
