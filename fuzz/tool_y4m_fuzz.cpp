// Fuzz target: the video input of `zelvo stitch`, a Y4M stream or raw
// I420 frames, read to its end.
//
// Input: the stream at the front; from the end backwards one byte choosing
// Y4M (even) or raw frames (odd), and for raw frames the width and the
// height (2 .. 64, even).
//
// Oracle: nothing but ToolError leaves the reader; it never reports more
// frames than the file holds, nor more than the count it announced; raw
// frames are the input's bytes in order; the header and frames read,
// written out again as the tool writes its output, read back unchanged and
// to a clean end.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/common.h"
#include "fuzz_common.h"
#include "input/y4m.h"
#include "output/y4m.h"

using namespace zelvo::tool;
using namespace zelvo_fuzz;

namespace {

struct Stream {
    bool opened = false;
    bool clean = false;   // ended without an error
    bool skipped = false; // frames larger than the file, not read
    Y4mHeader header;
    std::size_t frameBytes = 0;
    std::vector<std::vector<std::uint8_t>> frames;
};

bool SameHeader(const Y4mHeader& a, const Y4mHeader& b)
{
    return a.width == b.width && a.height == b.height && a.frameRate == b.frameRate && a.interlace == b.interlace &&
           a.aspect == b.aspect && a.chroma == b.chroma && a.extensions == b.extensions;
}

// Reads every frame, as long as a frame fits in what the file holds.
Stream ReadAll(const char* path, bool y4m, int width, int height, std::size_t fileSize)
{
    Stream stream;
    try {
        FrameReader reader = y4m ? FrameReader::OpenY4m(path, "left") : FrameReader::OpenRaw(path, "left", width, height);
        stream.opened = true;
        stream.header = reader.header();
        stream.frameBytes = reader.frameBytes();
        ZF_CHECK(stream.header.width > 0 && stream.header.height > 0 && stream.header.width % 2 == 0 &&
                     stream.header.height % 2 == 0,
                 "a frame of %d x %d", stream.header.width, stream.header.height);
        ZF_CHECK(stream.frameBytes == std::size_t(stream.header.width) * std::size_t(stream.header.height) * 3 / 2,
                 "frame of %zu bytes", stream.frameBytes);
        // A frame larger than the file cannot be complete; reading it would
        // only cost the allocation.
        if (stream.frameBytes > fileSize + 64) {
            stream.skipped = true;
            return stream;
        }
        std::vector<std::uint8_t> frame(stream.frameBytes);
        while (reader.ReadFrame(frame.data())) {
            stream.frames.push_back(frame);
            ZF_CHECK(stream.frames.size() * stream.frameBytes <= fileSize, "%zu frames of %zu bytes in %zu",
                     stream.frames.size(), stream.frameBytes, fileSize);
            ZF_CHECK(reader.framesRead() == static_cast<long long>(stream.frames.size()), "frames read");
        }
        if (reader.FrameCount()) {
            ZF_CHECK(static_cast<long long>(stream.frames.size()) <= *reader.FrameCount(),
                     "%zu frames where %lld were announced", stream.frames.size(), *reader.FrameCount());
        }
        stream.clean = true;
    } catch (const ToolError& error) {
        Trace("read: %s\n", error.what());
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScratchFile input;
    static ScratchFile copy;
    TailReader tail(data, size);
    const bool y4m = !tail.Bit();
    const int width = 2 * tail.InRange(1, 32);
    const int height = 2 * tail.InRange(1, 32);
    input.Write(tail.body(), tail.bodySize());

    const Stream stream = ReadAll(input.path(), y4m, width, height, tail.bodySize());
    if (!stream.opened) return 0;
    if (!y4m) {
        // Raw frames end cleanly exactly at a frame boundary.
        for (std::size_t i = 0; i < stream.frames.size(); ++i) {
            ZF_CHECK(std::memcmp(stream.frames[i].data(), tail.body() + i * stream.frameBytes, stream.frameBytes) == 0,
                     "raw frame %zu differs from the input", i);
        }
        ZF_CHECK(stream.skipped || stream.clean == (tail.bodySize() % stream.frameBytes == 0), "raw stream of %zu bytes, frames of %zu",
                 tail.bodySize(), stream.frameBytes);
    } else {
        const std::string line = FormatY4mHeader(stream.header);
        ZF_CHECK(!line.empty() && line.back() == '\n', "header line without its newline");
        ZF_CHECK(SameHeader(ParseY4mHeader(line.substr(0, line.size() - 1), "copy"), stream.header),
                 "the header does not read back: %s", line.c_str());
    }

    // Written as stitch writes its output, and read again.
    char* buffer = nullptr;
    std::size_t bufferSize = 0;
    std::FILE* out = ::open_memstream(&buffer, &bufferSize);
    ZF_CHECK(out != nullptr, "open_memstream");
    {
        FrameWriter writer(out, y4m, stream.header, "the copy");
        for (const std::vector<std::uint8_t>& frame : stream.frames) writer.WriteFrame(frame.data(), frame.size());
    }
    ZF_CHECK(std::fclose(out) == 0, "close");
    copy.Write(reinterpret_cast<const std::uint8_t*>(buffer), bufferSize);
    std::free(buffer);
    const Stream again = ReadAll(copy.path(), y4m, stream.header.width, stream.header.height, bufferSize);
    ZF_CHECK(again.opened && (again.clean || (again.skipped && stream.frames.empty())), "the written copy does not read back");
    ZF_CHECK(!y4m || SameHeader(again.header, stream.header), "the copy's header differs");
    ZF_CHECK(again.frames == stream.frames, "the copy holds %zu frames, not %zu", again.frames.size(),
             stream.frames.size());
    return 0;
}
