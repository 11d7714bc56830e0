/*
 * Reads whole files and writes outputs through AtomicOutput, which fills a hidden temporary file
 * and renames it on Commit(). Each AtomicOutput tries to register its temporary path in a table of
 * fixed slots that the signal handler walks, so those slots are the state shared between normal
 * code and the handler. InstallSignalHandlers() must have run for an interrupt to clean up. The
 * order of use is constructor, Open(), writes, Commit(); leaving that path early lets the
 * destructor remove the temporary file.
 */
#include "common.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <system_error>

#include <unistd.h>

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

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw ToolError("cannot open " + Shown(path) + ": " + ErrnoText(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
        bytes.insert(bytes.end(), chunk, chunk + got);
        // A short read means end of file or an error, and ferror below tells the two apart. A file
        // of 70000 bytes arrives as 65536 and then 4464.
        if (got < sizeof chunk) break;
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) throw ToolError("cannot read " + Shown(path) + ": read error");
    return bytes;
}

// ---- temporary files removed on interrupt ---------------------------------
//
// The handler may only use async-signal-safe calls, so pending temporary
// paths are kept in fixed slots of plain characters.

namespace {

constexpr int kSlots = 16;
constexpr std::size_t kSlotBytes = 4096;
char g_slotPath[kSlots][kSlotBytes];
std::atomic<bool> g_slotUsed[kSlots];

// The compare-exchange lets just one caller take a free slot. A path that needs more than 4096
// bytes with its terminator, or a full table, gives -1: the output still works, but the handler
// does not know its file.
int ClaimSlot(const std::string& path)
{
    if (path.size() + 1 > kSlotBytes) return -1;
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (g_slotUsed[i].compare_exchange_strong(expected, true)) {
            std::memcpy(g_slotPath[i], path.c_str(), path.size() + 1);
            return i;
        }
    }
    return -1;
}

void ReleaseSlot(int slot)
{
    if (slot >= 0) g_slotUsed[slot].store(false);
}

// After the unlinking, the default action is restored and the signal raised again, so the process
// ends by that signal and its parent can see which one.
extern "C" void RemovePendingAndExit(int signalNumber)
{
    for (int i = 0; i < kSlots; ++i) {
        if (g_slotUsed[i].load()) ::unlink(g_slotPath[i]);
    }
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

// Keeps temporary names apart within one process; the process id does so between processes.
std::atomic<unsigned> g_tempCounter{0};

}  // namespace

void InstallSignalHandlers()
{
    std::signal(SIGINT, RemovePendingAndExit);
    std::signal(SIGTERM, RemovePendingAndExit);
    std::signal(SIGHUP, RemovePendingAndExit);
    std::signal(SIGPIPE, SIG_IGN);
}

AtomicOutput::AtomicOutput(std::filesystem::path finalPath) : final_(std::move(finalPath))
{
    if (final_.empty()) throw UsageError("an output path is empty");
    std::error_code error;
    if (std::filesystem::is_directory(final_, error)) {
        throw ToolError("cannot write " + Shown(final_) + ": it is a directory");
    }
    const std::filesystem::path directory = final_.parent_path();
    if (!directory.empty() && !std::filesystem::is_directory(directory, error)) {
        throw ToolError("cannot write " + Shown(final_) + ": directory " + Shown(directory) +
                        " does not exist");
    }
    // A hidden name in the same directory, so that the final rename stays on
    // one file system and is atomic.
    // (std::string(".") rather than ".": GCC 12 -O3 -Wrestrict false positive.)
    const std::string name = std::string(".") + final_.filename().string() + ".tmp-" +
                             std::to_string(::getpid()) + "-" + std::to_string(g_tempCounter++);
    // For out/pano.png, process 1234 and counter 0 this is out/.pano.png.tmp-1234-0.
    temp_ = directory.empty() ? std::filesystem::path(name) : directory / name;
    // The slot is claimed before Open() creates the file, so there is no moment when a registered
    // output exists unknown to the handler.
    slot_ = ClaimSlot(temp_.string());
}

// Closes first, removes next and releases the slot last, so the handler covers the file until it
// is gone. After a failed Commit() file_ is null and committed_ is false, so only the removal is
// left to do.
AtomicOutput::~AtomicOutput()
{
    if (file_ != nullptr) std::fclose(file_);
    if (!committed_) {
        std::error_code ignored;
        std::filesystem::remove(temp_, ignored);
    }
    ReleaseSlot(slot_);
}

std::FILE* AtomicOutput::Open()
{
    if (file_ != nullptr) return file_;
    file_ = std::fopen(temp_.c_str(), "wb");
    if (file_ == nullptr) {
        throw ToolError("cannot create " + Shown(final_) + ": " + ErrnoText(errno));
    }
    return file_;
}

// Works without Open() too: a file written at tempPath() by other means is then just renamed, and
// a missing one makes the rename fail.
void AtomicOutput::Commit()
{
    if (file_ != nullptr) {
        const bool writeFailed = std::ferror(file_) != 0;
        // fclose flushes the last buffered bytes, so a full disk may show up only here. errno is
        // saved at once, before later calls can change it.
        const int closeResult = std::fclose(file_);
        const int closeError = errno;
        // Cleared before the throw, or the destructor would close the stream a second time.
        file_ = nullptr;
        if (writeFailed || closeResult != 0) {
            throw ToolError("cannot write " + Shown(final_) + ": " +
                            (closeResult != 0 ? ErrnoText(closeError) : std::string("write error")));
        }
    }
    std::error_code error;
    std::filesystem::rename(temp_, final_, error);
    if (error) throw ToolError("cannot write " + Shown(final_) + ": " + error.message());
    committed_ = true;
}

void WriteFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    AtomicOutput output(path);
    std::FILE* file = output.Open();
    // An empty span skips fwrite but still commits, which leaves an empty file.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        throw ToolError("cannot write " + Shown(path) + ": " + ErrnoText(errno));
    }
    output.Commit();
}

void WriteFileAtomically(const std::filesystem::path& path, const std::string& text)
{
    WriteFileAtomically(path, std::span<const std::uint8_t>(
                                  reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string LowerExtension(const std::filesystem::path& path)
{
    std::string extension = path.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

void ParseSize(const std::string& text, int& width, int& height)
{
    const std::size_t cross = text.find_first_of("xX");
    auto number = [&](const std::string& part) {
        // At most five digits, so stoi cannot overflow. In 640x480x2 the second part is 480x2,
        // which fails the digit test.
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
