/*
 * Reads Y4M and raw 4:2:0 frames from a file or standard input, and parses, writes and compares
 * the values of Y4M headers. OpenY4m and OpenRaw both go through Open, then fix the frame size in
 * bytes, the first from the parsed header and the second from the size given. ReadFrame relies on
 * that size and on the file position they leave, so frames come strictly in order, and the
 * position, header and counts move together when a reader is moved.
 */
#include "input/y4m.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <utility>

#include <unistd.h>

#include "base/common.h"

namespace zelvo::tool {

namespace {

constexpr const char kMagic[] = "YUV4MPEG2";
constexpr std::size_t kMaxHeaderLine = 65536;

bool ParseDimension(const std::string& text, int& value)
{
    // Six digits at most keep atoi within int, so 999999 is the largest value; signs and spaces
    // fail the digit check below.
    if (text.empty() || text.size() > 6) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    value = std::atoi(text.c_str());
    return value > 0;
}

bool IsRatio(const std::string& text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the first colon is skipped, so "1:2:3" is refused, as are "25:" and ":1" above.
        // "0:0" passes.
        if (i != colon && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

}  // namespace

Y4mHeader ParseY4mHeader(const std::string& line, const std::string& what)
{
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word != kMagic) throw ToolError(what + " is not a Y4M stream (no YUV4MPEG2 header)");
    Y4mHeader header;
    bool haveWidth = false;
    bool haveHeight = false;
    while (words >> word) {
        const char tag = word[0];
        // Extraction skips white space, so a word has at least its tag letter. A bare "W" leaves
        // an empty value, which ParseDimension refuses.
        const std::string value = word.substr(1);
        switch (tag) {
        case 'W':
            if (!ParseDimension(value, header.width)) throw ToolError(what + ": bad width '" + word + "'");
            haveWidth = true;
            break;
        case 'H':
            if (!ParseDimension(value, header.height)) throw ToolError(what + ": bad height '" + word + "'");
            haveHeight = true;
            break;
        case 'F':
            if (!IsRatio(value)) throw ToolError(what + ": bad frame rate '" + word + "'");
            header.frameRate = value;
            break;
        case 'A':
            if (!IsRatio(value)) throw ToolError(what + ": bad aspect ratio '" + word + "'");
            header.aspect = value;
            break;
        case 'I':
            // Unknown letters are reported as a bad header, while t, b and m are valid modes
            // refused below with advice.
            if (value != "p" && value != "t" && value != "b" && value != "m") {
                throw ToolError(what + ": bad interlace mode '" + word + "'");
            }
            // Composition maps whole frames; the two fields of an
            // interlaced frame were taken at different times and would be
            // joined across the blend zones as if they were one picture.
            if (value != "p") {
                throw ToolError(what + " is interlaced (" + word + "); only progressive frames can be stitched: "
                                "deinterlace it first (ffmpeg: -vf yadif)");
            }
            header.interlace = value;
            break;
        case 'C':
            // All 4:2:0 variants share one plane layout; they differ only in
            // where the chroma samples sit, which composition passes through.
            if (value != "420jpeg" && value != "420paldv" && value != "420mpeg2" && value != "420") {
                throw ToolError(what + " has chroma format C" + value +
                                "; only 8-bit 4:2:0 streams can be stitched (ffmpeg: -pix_fmt yuv420p)");
            }
            header.chroma = value;
            break;
        case 'X':
            // Kept without its X, which FormatY4mHeader puts back.
            header.extensions.push_back(value);
            break;
        default:
            throw ToolError(what + ": unknown header parameter '" + word + "'");
        }
    }
    // Checked after the loop because the parameters may come in any order.
    if (!haveWidth || !haveHeight) throw ToolError(what + ": the Y4M header gives no width or height");
    // Each chroma plane has half the width and half the height, which must come out whole.
    if (header.width % 2 != 0 || header.height % 2 != 0) {
        throw ToolError(what + " is " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                        "; I420 frames need an even width and height");
    }
    return header;
}

std::string FormatY4mHeader(const Y4mHeader& header)
{
    // Defaults are written out too: a parsed "YUV4MPEG2 W4 H2" becomes "YUV4MPEG2 W4 H2 F25:1 Ip
    // A0:0 C420jpeg".
    std::string line = std::string(kMagic) + " W" + std::to_string(header.width) + " H" +
                       std::to_string(header.height) + " F" + header.frameRate + " I" + header.interlace +
                       " A" + header.aspect + " C" + header.chroma;
    for (const std::string& extension : header.extensions) line += " X" + extension;
    return line + "\n";
}

bool SameFrameRate(const std::string& a, const std::string& b)
{
    if (a == b) return true;
    // num:den with up to 18 digits each multiply exactly in 128 bits.
    auto parse = [](const std::string& text, unsigned __int128& num, unsigned __int128& den) {
        const std::size_t colon = text.find(':');
        // Eighteen digits also stay within the range of stoull, which throws beyond it. A rate
        // with a longer part equals only its own exact text, by the comparison above.
        if (colon == std::string::npos || colon == 0 || colon > 18 || text.size() - colon - 1 > 18) return false;
        num = std::stoull(text.substr(0, colon));
        den = std::stoull(text.substr(colon + 1));
        return true;
    };
    unsigned __int128 an = 0, ad = 0, bn = 0, bd = 0;
    if (!parse(a, an, ad) || !parse(b, bn, bd)) return false;
    // Cross-multiplied to avoid rounding: 30:1 and 60:2 match as 30 * 2 == 60 * 1, while 30:1 and
    // 30000:1001 do not.
    return an * bd == bn * ad;
}

// ---- FrameReader -----------------------------------------------------------

FrameReader::FrameReader(FrameReader&& other) noexcept
{
    *this = std::move(other);
}

FrameReader& FrameReader::operator=(FrameReader&& other) noexcept
{
    if (this != &other) {
        // The file held until now is closed before its pointer is overwritten. In the move
        // constructor it is still null, so nothing is closed.
        if (ownsFile_ && file_ != nullptr) std::fclose(file_);
        // The source is left without a file, so that its destructor does not close the one taken
        // over here.
        file_ = std::exchange(other.file_, nullptr);
        ownsFile_ = std::exchange(other.ownsFile_, false);
        y4m_ = other.y4m_;
        role_ = std::move(other.role_);
        header_ = std::move(other.header_);
        frameBytes_ = other.frameBytes_;
        frameCount_ = other.frameCount_;
        framesRead_ = other.framesRead_;
    }
    return *this;
}

FrameReader::~FrameReader()
{
    // Standard input is not owned and stays open.
    if (ownsFile_ && file_ != nullptr) std::fclose(file_);
}

void FrameReader::Open(const std::string& path)
{
    if (path == "-") {
        file_ = stdin;
        ownsFile_ = false;
        WidenPipe(file_);
        return;
    }
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        throw ToolError("cannot open the " + role_ + " input " + Shown(path) + ": " +
                        (errno == ENOENT ? std::string("file not found") : ErrnoText(errno)));
    }
    // Refused by name here, because fopen can open a directory for reading and the failure would
    // only show at the first read.
    if (S_ISDIR(info.st_mode)) throw ToolError("the " + role_ + " input " + Shown(path) + " is a directory");
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) throw ToolError("cannot open the " + role_ + " input " + Shown(path) + ": " + ErrnoText(errno));
    ownsFile_ = true;
    WidenPipe(file_);
}

bool FrameReader::ReadLine(std::string& line, std::size_t limit)
{
    // False means that no newline was found: the input ended, a read failed or the line outgrew
    // the limit. The text read so far stays in line, so callers can tell an input with nothing
    // left (empty) from a broken line.
    line.clear();
    for (;;) {
        const int c = std::fgetc(file_);
        if (c == EOF) return false;
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
        if (line.size() > limit) return false;
    }
}

FrameReader FrameReader::OpenY4m(const std::string& path, const std::string& role)
{
    FrameReader reader;
    reader.role_ = role;
    reader.y4m_ = true;
    reader.Open(path);
    const std::string what = "the " + role + " input " + (path == "-" ? std::string("(standard input)") : Shown(path));
    std::string line;
    if (!reader.ReadLine(line, kMaxHeaderLine)) {
        if (line.empty()) throw ToolError(what + " is empty");
        throw ToolError(what + " is not a Y4M stream (no complete header line)");
    }
    reader.header_ = ParseY4mHeader(line, what);
    // Luma takes width * height bytes and the two chroma planes a quarter of that each: 4 x 2
    // gives 8 + 2 + 2 = 12. The cast comes first so that the product is not computed in int.
    reader.frameBytes_ = std::size_t(reader.header_.width) * reader.header_.height * 3 / 2;
    if (path != "-") {
        struct stat info{};
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            // The extra byte is the header's newline, which ReadLine drops.
            const long long payload = static_cast<long long>(info.st_size) - static_cast<long long>(line.size() + 1);
            // The 6 bytes are "FRAME" and its newline, so the count takes frame lines to have no
            // parameters. With 12-byte frames, a payload of 36 gives 36 / 18 = 2; a partial last
            // frame is not counted.
            reader.frameCount_ = payload / static_cast<long long>(reader.frameBytes_ + 6);
        }
    }
    return reader;
}

FrameReader FrameReader::OpenRaw(const std::string& path, const std::string& role, int width, int height)
{
    FrameReader reader;
    reader.role_ = role;
    reader.y4m_ = false;
    reader.Open(path);
    reader.header_.width = width;
    reader.header_.height = height;
    // Must not be zero, as the file size is divided by it below.
    reader.frameBytes_ = std::size_t(width) * height * 3 / 2;
    if (path != "-") {
        struct stat info{};
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            reader.frameCount_ = static_cast<long long>(info.st_size) / static_cast<long long>(reader.frameBytes_);
        }
    }
    return reader;
}

bool FrameReader::ReadFrame(std::uint8_t* dest)
{
    // Counted from 1 for messages, and built before the read, while framesRead_ still counts the
    // frames already given.
    const std::string frameName = "frame " + std::to_string(framesRead_ + 1) + " of the " + role_ + " input";
    if (y4m_) {
        // "FRAME", optional parameters, newline.
        std::string line;
        const bool complete = ReadLine(line, kMaxHeaderLine);
        // Ending exactly between two frames is the normal end of the stream, unless the read
        // failed.
        if (!complete && line.empty()) {
            if (std::ferror(file_)) throw ToolError("cannot read the " + role_ + " input: read error");
            return false;
        }
        // "FRAME" and "FRAME Ip" pass; "FRAMES" and an empty line do not.
        if (!complete || line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' ')) {
            throw ToolError(frameName + " is damaged: no FRAME marker");
        }
    }
    const std::size_t got = std::fread(dest, 1, frameBytes_, file_);
    // Raw frames have no marker, so no bytes at all is their normal end. For Y4M a marker has
    // already been read, so the same result falls through to the cut-short error.
    if (got == 0 && !y4m_) {
        if (std::ferror(file_)) throw ToolError("cannot read the " + role_ + " input: read error");
        return false;
    }
    // fread waits for the full count even when a pipe delivers in pieces, so fewer bytes mean the
    // end of the input or a read error.
    if (got < frameBytes_) {
        throw ToolError(frameName + " is cut short: " + std::to_string(got) + " of " +
                        std::to_string(frameBytes_) + " bytes");
    }
    ++framesRead_;
    return true;
}

}  // namespace zelvo::tool
