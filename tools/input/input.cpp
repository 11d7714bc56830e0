/*
 * Sorts input paths into kinds by a constant table and opens those that are streams. ChooseInputs
 * asks the table's probes about each path and returns one handler for them all, which
 * OpenStreamInput then turns into a FrameReader by its kind. The handlers handed out refer to the
 * table itself, so they stay valid and can be compared by address.
 */
#include "input/input.h"

#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "base/common.h"

namespace zelvo::tool {

namespace {

// Standard input, a .y4m name, a file that starts with the Y4M signature,
// or a pipe (which cannot be looked into without consuming it, as from
// process substitution: /dev/fd/63).
bool IsY4m(const std::string& path)
{
    if (path == "-" || LowerExtension(path) == "y4m") return true;
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return false;
    // Decided before the fopen below, since bytes read here from a pipe would be lost to the
    // reader that opens it later.
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) return true;
    if (!S_ISREG(info.st_mode)) return false;
    char signature[9] = {};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const std::size_t got = std::fread(signature, 1, sizeof signature, file);
    std::fclose(file);
    // A file shorter than the nine signature bytes is not claimed.
    return got == sizeof signature && std::memcmp(signature, "YUV4MPEG2", sizeof signature) == 0;
}

constexpr InputHandler kHandlers[] = {
    {InputKind::kY4m, "y4m", IsY4m, true},
    {InputKind::kStill, "still", nullptr, false},
    {InputKind::kRaw, "raw", nullptr, true},
};

}  // namespace

std::span<const InputHandler> InputHandlers()
{
    return kHandlers;
}

const InputHandler& InputHandlerFor(InputKind kind)
{
    for (const InputHandler& handler : kHandlers) {
        if (handler.kind == kind) return handler;
    }
    throw ToolError("internal: no handler for an input kind");
}

const InputHandler& ChooseInputs(const std::vector<std::string>& paths, bool raw)
{
    // A given size settles the kind, so no probe runs and even a .y4m name is read as raw.
    if (raw) return InputHandlerFor(InputKind::kRaw);
    std::vector<const InputHandler*> chosen;
    for (const std::string& path : paths) {
        // Still is the fallback, replaced below by the first handler whose probe claims the path.
        chosen.push_back(&InputHandlerFor(InputKind::kStill));
        for (const InputHandler& handler : kHandlers) {
            if (handler.probe != nullptr && handler.probe(path)) {
                chosen.back() = &handler;
                break;
            }
        }
    }
    bool same = true;
    // Each kind has one table row, so equal addresses mean equal kinds.
    for (const InputHandler* handler : chosen) same = same && handler == chosen.front();
    if (same) return *chosen.front();
    throw UsageError(std::string("the inputs mix Y4M streams and stills; give ") +
                     (paths.size() == 3 ? "three" : "all") + " of one kind "
                     "(standard input and pipes are read as Y4M unless --size is given)");
}

FrameReader OpenStreamInput(const InputHandler& handler, const std::string& path, const std::string& role, int width,
                            int height)
{
    switch (handler.kind) {
    case InputKind::kY4m: return FrameReader::OpenY4m(path, role);
    case InputKind::kRaw: return FrameReader::OpenRaw(path, role, width, height);
    case InputKind::kStill: break;
    }
    throw ToolError("internal: a still image is no stream");
}

}  // namespace zelvo::tool
