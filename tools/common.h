// Helpers shared by the subcommands of the zelvo tool: the error type that
// ends a command with one line and a non-zero status, result codes in
// words, and output files that appear under their final name only once
// they are complete.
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

// An output file that is written under a temporary name in the directory
// of its final name and renamed into place by Commit(). If the object goes
// away without Commit() (an error, an exception), the temporary file is
// removed, so a failure never leaves a half-written file under the final
// name. An interrupt (SIGINT, SIGTERM) also removes it.
class AtomicOutput {
public:
    explicit AtomicOutput(std::filesystem::path finalPath);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    const std::filesystem::path& finalPath() const noexcept { return final_; }
    const std::filesystem::path& tempPath() const noexcept { return temp_; }

    // Opens the temporary file for writing (binary) and returns the stream;
    // the object owns it and closes it in Commit() or on destruction.
    std::FILE* Open();
    // Closes the stream if it is open (checking that every byte reached the
    // file) and renames the temporary file to the final name.
    void Commit();

private:
    std::filesystem::path final_;
    std::filesystem::path temp_;
    std::FILE* file_ = nullptr;
    int slot_ = -1;
    bool committed_ = false;
};

// Writes bytes to path through an AtomicOutput.
void WriteFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void WriteFileAtomically(const std::filesystem::path& path, const std::string& text);

// Installs the interrupt handler that removes pending temporary files, and
// ignores SIGPIPE so that a closed output pipe shows up as a write error.
void InstallSignalHandlers();

// Lower-case extension of a path without the dot ("png", "y4m").
std::string LowerExtension(const std::filesystem::path& path);

// Parses "640x480" (also "640X480"); throws UsageError otherwise.
void ParseSize(const std::string& text, int& width, int& height);

}  // namespace zelvo::tool
