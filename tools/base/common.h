// Helpers shared by the subcommands of the zelvo tool: the error type that
// ends a command with one line and a non-zero status, result codes in
// words, reading whole files. Outputs are written through OutputFile
// (output_file.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A failure that the tool reports as one line of words. main() prints
// "zelvo <command>: <message>" and exits with the status.
class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message, int status = kExitFailure)
        : std::runtime_error(message), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// A command line that cannot be carried out as given.
class UsageError : public ToolError {
public:
    explicit UsageError(const std::string& message) : ToolError(message, kExitUsage) {}
};

// "code 4 (the point pairs of a side give a singular system)".
std::string ResultWords(int code);

// The text of errno for messages ("No such file or directory").
std::string ErrnoText(int error);

// Path as it appears in messages: quoted only when it holds spaces.
std::string Shown(const std::filesystem::path& path);

// Whole file into memory; ToolError naming the path and the reason on failure.
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path);

// Lower-case extension of a path without the dot ("png", "y4m").
std::string LowerExtension(const std::filesystem::path& path);

// "480 x 320"
std::string SizeText(int width, int height);
// "[108, 1244)": a half-open range of columns or rows.
std::string RangeText(int start, int end);
// "1 pair", "0 pairs", "3 pairs": a count with its noun, singular for one.
std::string CountText(long long count, const char* singular, const char* plural);

// Asks for a larger buffer when the stream is a pipe (best effort).
void WidenPipe(std::FILE* file);

// Parses "640x480" (also "640X480"); throws UsageError otherwise.
void ParseSize(const std::string& text, int& width, int& height);

}  // namespace zelvo::tool
