/*
 * Writes the stream header once on construction and then the frames, with every byte going through
 * one checked write that throws on a short count.
 */
#include "output/y4m.h"

#include <cerrno>
#include <utility>

#include "base/common.h"

namespace zelvo::tool {

FrameWriter::FrameWriter(std::FILE* file, bool y4m, const Y4mHeader& header, std::string what)
    : file_(file), y4m_(y4m), what_(std::move(what))
{
    WidenPipe(file_);
    if (y4m_) {
        const std::string line = FormatY4mHeader(header);
        Put(line.data(), line.size());
    }
}

void FrameWriter::Put(const void* bytes, std::size_t count)
{
    if (std::fwrite(bytes, 1, count, file_) != count) {
        // Saved at once, because building the message may change errno.
        const int error = errno;
        throw ToolError("cannot write " + what_ + ": " +
                        (error == EPIPE ? std::string("the reading end of the pipe was closed") : ErrnoText(error)));
    }
}

void FrameWriter::WriteFrame(const std::uint8_t* bytes, std::size_t count)
{
    // Six bytes: five letters and the newline, without the terminating zero.
    if (y4m_) Put("FRAME\n", 6);
    Put(bytes, count);
}

}  // namespace zelvo::tool
