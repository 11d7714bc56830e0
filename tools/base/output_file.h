// Every file the tool writes goes through OutputFile, which decides once,
// from what the path names, how to write it without destroying anything:
//
//   a regular file or a new name   written under a temporary name in the
//                                  same directory and renamed over it when
//                                  complete; an existing file keeps its
//                                  permission bits (and, where allowed, its
//                                  owner); a file the user may not write is
//                                  refused
//   a symbolic link                followed to the file it names, so the
//                                  link stays a link
//   "-", /dev/stdout, /dev/fd/N    written straight into that descriptor
//   a FIFO, a device               written straight into it
//   a directory                    refused
//
// Every write, flush and close is checked; a failure, an exception or a
// terminating signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGVTALRM, SIGPROF) removes the temporary file and leaves
// whatever was there before; a file size limit makes a write fail. RefuseInputs() refuses an output that is the
// same file as one of the command's inputs, before anything is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zelvo::tool {

// An input of a command, for RefuseInputs: its role in messages ("left
// input", "config") and its path ("-" for standard input).
struct NamedInput {
    std::string role;
    std::filesystem::path path;
};

class OutputFile {
public:
    // Looks at the path and refuses (ToolError) a directory, a missing
    // directory (unless createDirectory: then it is made when the output is
    // opened) and an existing file that the user may not write. Creates
    // nothing yet.
    explicit OutputFile(std::filesystem::path path, bool createDirectory = false);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The path as given, and the file it names after following links.
    const std::filesystem::path& path() const noexcept { return path_; }
    const std::filesystem::path& target() const noexcept { return target_; }
    // "standard output", or the path as messages show it.
    std::string Name() const;
    // "-", or a path that names descriptor 1 (/dev/stdout, /dev/fd/1).
    bool IsStandardOutput() const noexcept;
    // True when the output is written under a temporary name and renamed
    // into place (a regular file or a new name); false when written
    // straight into (standard output, a descriptor, a FIFO, a device).
    bool ReplacesFile() const noexcept { return kind_ == Kind::kReplace; }

    // ToolError naming both when an input is the same file as this output
    // (same device and inode, links followed). Character devices (a
    // terminal, /dev/null) are not compared.
    void RefuseInputs(const std::vector<NamedInput>& inputs) const;
    // True when both outputs name the same file.
    bool SameFileAs(const OutputFile& other) const;

    // The stream to write to, opened on the first call; the object owns it.
    std::FILE* Open();
    // A path that a function writing a file by name (the library) may
    // create and fill; it does not exist yet. Commit() moves it into place,
    // or copies its bytes into a stream output. Not together with Open().
    const std::filesystem::path& WritingPath();

    // Checks that every byte was written, flushes and closes, then renames
    // the temporary file over the target (permission bits kept). ToolError
    // naming the output when anything fails; the target is then unchanged.
    void Commit();

private:
    enum class Kind { kReplace, kStream };
    void PrepareDirectory();
    void ClaimTemporary(const std::filesystem::path& directory, const std::string& base);

    std::filesystem::path path_;
    std::filesystem::path target_;
    Kind kind_ = Kind::kReplace;
    int descriptor_ = -1;          // kStream through an open descriptor (1 for "-"), else -1
    bool createDirectory_ = false;
    bool targetExists_ = false;    // kReplace over an existing regular file
    std::filesystem::path temp_;   // kReplace: beside the target; kStream: WritingPath() in the temp directory
    std::FILE* file_ = nullptr;
    bool ownsFile_ = false;
    bool writingByName_ = false;
    int slot_ = -1;
    bool committed_ = false;
};

// A file holding the given bytes in the system's directory for temporary
// files, for a library call that reads by name what the tool could read
// only once (a pipe); removed on destruction and on interrupt.
class ScratchCopy {
public:
    ScratchCopy(std::span<const std::uint8_t> bytes, const std::string& label);
    ~ScratchCopy();
    ScratchCopy(const ScratchCopy&) = delete;
    ScratchCopy& operator=(const ScratchCopy&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    int slot_ = -1;
};

// The whole output at once through an OutputFile.
void WriteOutput(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void WriteOutput(const std::filesystem::path& path, const std::string& text);

// A temporary name for a file called `name`, of at most 255 bytes (the
// longest file name of common file systems) whenever name itself is:
// "." + name + suffix, with name shortened at its end when needed.
std::string TemporaryName(const std::string& name, const std::string& suffix);

// Installs the handler of the terminating signals that removes pending
// temporary files, and ignores SIGPIPE and SIGXFSZ so that a closed output
// pipe or a file size limit shows up as a write error.
void InstallSignalHandlers();

// Runs call with interrupts held back: a terminating signal that arrives
// meanwhile takes effect once call has returned (removing the
// pending temporary files, then ending the process by that signal). For
// library calls that write files of their own, which an interrupt in the
// middle would leave behind.
template <typename Call>
auto RunUninterrupted(Call&& call) -> decltype(call());

void HoldInterrupts();
void ReleaseInterrupts();   // acts on an interrupt that arrived while held

template <typename Call>
auto RunUninterrupted(Call&& call) -> decltype(call())
{
    struct Release {
        ~Release() { ReleaseInterrupts(); }
    };
    HoldInterrupts();
    Release release;
    return call();
}

// Flushes and closes standard output at the end of the program; false when
// something written to it did not arrive (a full disk, a closed pipe).
bool CloseStandardOutput(std::string& error);

}  // namespace zelvo::tool
