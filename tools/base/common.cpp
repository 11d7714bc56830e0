/*
 * Builds the pieces of text that messages are made of, reads files into memory, enlarges pipe
 * buffers and parses frame sizes. The functions share no state and can be called in any order.
 * Failures leave as exceptions whose messages are put together with the text helpers: ToolError
 * for a file that cannot be read, UsageError for a malformed size. WidenPipe alone gives up
 * silently.
 */
#include "base/common.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "zelvo.h"

namespace zelvo::tool {

std::string ResultWords(int code)
{
    return "code " + std::to_string(code) + " (" + Zelvo_ResultText(code) + ")";
}

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

std::string Shown(const std::filesystem::path& path)
{
    std::string text = path.string();
    if (text.find(' ') != std::string::npos) return "'" + text + "'";
    return text;
}

std::string SizeText(int width, int height)
{
    return std::to_string(width) + " x " + std::to_string(height);
}

std::string RangeText(int start, int end)
{
    // A string first: GCC 12 at -O3 warns about "[" + std::string (-Wrestrict,
    // a false positive).
    return std::string("[") + std::to_string(start) + ", " + std::to_string(end) + ")";
}

std::string CountText(long long count, const char* singular, const char* plural)
{
    std::string text = std::to_string(count);
    text += ' ';
    text += count == 1 ? singular : plural;
    return text;
}

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw ToolError("cannot open " + Shown(path) + ": " + ErrnoText(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        // A short count means either the end of the file or an error; ferror below tells the two
        // apart. A file of exactly 65536 bytes takes a second round, which reads 0 bytes and ends
        // the loop.
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (got < sizeof chunk) break;
    }
    // Asked before fclose, after which the stream may no longer be used.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) throw ToolError("cannot read " + Shown(path) + ": read error");
    return bytes;
}

std::string LowerExtension(const std::filesystem::path& path)
{
    std::string extension = path.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// A pipe holds 64 KiB unless asked for more, so that a 1080p panorama
// passes in some 120 turns of writer and reader, each a wake-up of the
// other side; through 1 MiB a pipe moves about three times as many bytes a
// second. Best effort: a system that refuses keeps its size.
void WidenPipe(std::FILE* file)
{
#if defined(__linux__) && defined(F_SETPIPE_SZ)
    const int fd = ::fileno(file);
    struct stat info{};
    // Regular files and terminals have no pipe buffer to enlarge.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
    // Tries 1 MiB, then 256 KiB if that is refused. A pipe already as large as the size being
    // tried is left alone, so this never shrinks one.
    for (const int bytes : {1 << 20, 1 << 18}) {
        const int current = ::fcntl(fd, F_GETPIPE_SZ);
        if (current < 0 || current >= bytes) return;
        if (::fcntl(fd, F_SETPIPE_SZ, bytes) >= 0) return;
    }
#else
    (void)file;
#endif
}


void ParseSize(const std::string& text, int& width, int& height)
{
    // "640x480" splits at index 3 into "640" and "480". A second x stays in the height part and
    // fails the digit check there.
    const std::size_t cross = text.find_first_of("xX");
    auto number = [&](const std::string& part) {
        // Five digits at most keep the value within 99999, so stoi cannot overflow. Requiring
        // digits alone also rules out signs and spaces, which stoi would accept.
        if (part.empty() || part.size() > 5 ||
            !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); })) {
            throw UsageError("size '" + text + "' is not of the form WIDTHxHEIGHT, e.g. 640x480");
        }
        return std::stoi(part);
    };
    if (cross == std::string::npos) {
        throw UsageError("size '" + text + "' is not of the form WIDTHxHEIGHT, e.g. 640x480");
    }
    width = number(text.substr(0, cross));
    height = number(text.substr(cross + 1));
    if (width <= 0 || height <= 0) throw UsageError("size '" + text + "' must be positive");
}

}  // namespace zelvo::tool
