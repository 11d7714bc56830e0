// Composes frames of the benchmark rig with one named kernel set, for
// counting the instructions a frame takes under an instruction-level
// emulator or profiler (scripts/arm_instructions.sh runs it under qemu).
//
//   zelvo_instructions SET FRAMES [WIDTH HEIGHT] [entries]
//
// Prints the rig's output size and the window's pixel count. Counting the
// run with FRAMES = 1 and FRAMES = 3 and halving the difference gives one
// frame's instructions without the rig's set-up. "entries" composes
// through the table's entries instead of its composition-ready form.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compose/compose.h"
#include "compose/compose_table.h"
#include "compose/rows.h"
#include "rig.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SET FRAMES [WIDTH HEIGHT] [entries]\n", argv[0]);
        return 2;
    }
    const zelvo::compose::RowKernels* kernels = nullptr;
    std::string names;
    for (const auto& set : zelvo::compose::AvailableRowKernels()) {
        names += std::string(" ") + set.name;
        if (std::strcmp(set.name, argv[1]) == 0) kernels = &set.kernels;
    }
    if (kernels == nullptr) {
        std::fprintf(stderr, "%s: no kernel set '%s' here (this machine runs:%s)\n", argv[0], argv[1], names.c_str());
        return 2;
    }
    const int frames = std::atoi(argv[2]);
    const int width = argc > 4 ? std::atoi(argv[3]) : 1920;
    const int height = argc > 4 ? std::atoi(argv[4]) : 1080;
    const bool entries = argc > 5 && std::strcmp(argv[5], "entries") == 0;
    if (frames < 0 || width < 64 || height < 16 || width > 4096 || height > 4096) {
        std::fprintf(stderr, "%s: FRAMES >= 0, 64 <= WIDTH <= 4096, 16 <= HEIGHT <= 4096\n", argv[0]);
        return 2;
    }
    zelvo_bench::Rig rig(width, height, false);
    const CombineParam& context = entries ? rig.entriesContext : rig.context;
    for (int f = 0; f < frames; ++f) {
        const std::uint8_t code = zelvo::compose::GetCombineImageWith(
            *kernels, rig.leftY.data(), rig.leftU.data(), rig.leftV.data(), rig.centerY.data(), rig.centerU.data(),
            rig.centerV.data(), rig.rightY.data(), rig.rightU.data(), rig.rightV.data(),
            static_cast<std::uint16_t>(rig.W), static_cast<std::uint16_t>(rig.H), &context);
        if (code != ZELVO_OK) {
            std::fprintf(stderr, "%s: composition refused the rig (code %d)\n", argv[0], code);
            return 1;
        }
    }
    // The bytes a frame moves: the three camera frames' rows, the table as
    // composition reads it (the ready form's block, or the entries of the
    // side columns), the composed frame.
    const std::size_t entryBytes = rig.ReadBytes() - 3 * (std::size_t(rig.H) * rig.W * 3 / 2);
    const zelvo::compose::ComposeTable* ready = zelvo::compose::ComposeTableOf(rig.context);
    const std::size_t tableBytes = entries || ready == nullptr ? entryBytes : std::size_t(ready->bytes);
    std::printf("window %d x %d, %ld pixels\n", rig.WindowWidth(), rig.WindowHeight(),
                static_cast<long>(rig.WindowWidth()) * rig.WindowHeight());
    std::printf("traffic per frame: cameras %zu bytes, table %zu bytes, output %zu bytes\n",
                3 * (std::size_t(rig.H) * rig.W * 3 / 2), tableBytes, rig.FrameBytes());
    return 0;
}
