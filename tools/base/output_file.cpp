/*
 * Writes outputs so that a target file changes only once its new content is complete. The
 * OutputFile constructor resolves the path to either a file to replace or a stream; the caller
 * then fills it through Open() or WritingPath(), and Commit() renames the temporary file or
 * finishes the stream. Without a successful Commit() the destructor discards the temporary file.
 * Temporary paths are also registered in a global slot table, which the signal handler walks to
 * unlink them before the process ends. Holding interrupts postpones that handler around steps that
 * must not be split.
 */
#include "base/output_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/common.h"

namespace zelvo::tool {

namespace fs = std::filesystem;

// ---- temporary files removed on interrupt ---------------------------------
//
// The handler may only use async-signal-safe calls, so pending temporary
// paths are kept in fixed slots of plain characters.

namespace {

constexpr int kSlots = 16;
constexpr std::size_t kSlotBytes = 4096;
char g_slotPath[kSlots][kSlotBytes];
// A slot's path counts only while its flag is set. The flags are atomic because the signal handler
// reads them at arbitrary moments.
std::atomic<bool> g_slotUsed[kSlots];

// While held, the handler only notes the signal; ReleaseInterrupts acts on it.
std::atomic<int> g_holdDepth{0};
// Keeps just the latest signal: if two arrive while held, the process ends by the second.
volatile std::sig_atomic_t g_heldSignal = 0;

// Returns -1 when the path does not fit with its terminating zero (more than 4095 characters) or
// when all slots are taken. The caller carries on, but a signal then does not remove that file;
// only the destructor does.
int ClaimSlot(const std::string& path)
{
    if (path.size() + 1 > kSlotBytes) return -1;
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        // The exchange succeeds for a free slot alone and marks it in the same step, so two
        // threads cannot claim the same one.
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

// Reached from the handler and from ReleaseInterrupts, so it must keep to async-signal-safe calls.
void RemovePendingAndDie(int signalNumber)
{
    for (int i = 0; i < kSlots; ++i) {
        if (g_slotUsed[i].load()) ::unlink(g_slotPath[i]);
    }
    // With the default action restored, raising the signal again ends the process by that signal,
    // so the parent sees the true cause instead of an ordinary exit status.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

extern "C" void OnInterrupt(int signalNumber)
{
    if (g_holdDepth.load() > 0) {
        g_heldSignal = signalNumber;
        return;
    }
    RemovePendingAndDie(signalNumber);
}

// Sets apart the temporary names made within one process; the process id in the name sets apart
// those of different processes.
std::atomic<unsigned> g_tempCounter{0};

std::string Errno(int error)
{
    return ErrnoText(error);
}

// Descriptor N of "/dev/fd/N", "/proc/self/fd/N", "/dev/stdout" and
// "/dev/stderr": writing there means writing into the descriptor the
// process already has, with its offset and append mode.
std::optional<int> DescriptorPath(const std::string& text)
{
    if (text == "/dev/stdout") return 1;
    if (text == "/dev/stderr") return 2;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::size_t length = std::strlen(prefix);
        // At least one and at most six characters must follow the prefix, so value stays within
        // 999999 and cannot overflow. "/dev/fd/3" has prefix length 8 and size 9, and yields 3;
        // "/dev/fd/" alone yields nothing.
        if (text.compare(0, length, prefix) != 0 || text.size() == length || text.size() > length + 6) continue;
        int value = 0;
        for (std::size_t i = length; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    }
    return std::nullopt;
}

// Device and inode together identify a file whatever name or descriptor leads to it; the mode
// tells its type.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
};

std::optional<Identity> IdentityOfPath(const fs::path& path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return Identity{info.st_dev, info.st_ino, info.st_mode};
}

std::optional<Identity> IdentityOfDescriptor(int descriptor)
{
    struct stat info{};
    if (::fstat(descriptor, &info) != 0) return std::nullopt;
    return Identity{info.st_dev, info.st_ino, info.st_mode};
}

// Two files that could not be examined never count as the same. Checking the type of one side is
// enough, since equal device and inode mean one file. Character devices are exempt, so a terminal
// can serve as both input and output.
bool Same(const std::optional<Identity>& a, const std::optional<Identity>& b)
{
    return a && b && a->device == b->device && a->inode == b->inode && !S_ISCHR(a->mode);
}

}  // namespace

std::string TemporaryName(const std::string& name, const std::string& suffix)
{
    constexpr std::size_t kLongestName = 255;
    std::string kept = name;
    // The 1 is for the leading dot. With a suffix of 10 bytes the room is 255 - 10 - 1 = 244, so a
    // name of 250 bytes is cut to 244 and the result has exactly 255.
    const std::size_t room = kLongestName > suffix.size() + 1 ? kLongestName - suffix.size() - 1 : 1;
    if (kept.size() > room) kept.resize(room);
    return "." + kept + suffix;
}

void InstallSignalHandlers()
{
    // Every signal that ends the process by default, short of the ones
    // that cannot be caught and those that mean the process itself is
    // broken (SIGSEGV and the like: its state cannot be trusted).
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF}) {
        std::signal(signalNumber, OnInterrupt);
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file size limit (ulimit -f) the write then fails with EFBIG
    // and the output is abandoned like any failed write.
    std::signal(SIGXFSZ, SIG_IGN);
}

void HoldInterrupts()
{
    // A depth rather than a flag, so that holds can nest; the signal waits for the outermost
    // release.
    g_holdDepth.fetch_add(1);
}

void ReleaseInterrupts()
{
    // fetch_sub returns the depth before the subtraction, so 1 means that this call ended the last
    // hold.
    if (g_holdDepth.fetch_sub(1) == 1 && g_heldSignal != 0) RemovePendingAndDie(g_heldSignal);
}

bool CloseStandardOutput(std::string& error)
{
    const bool flushed = std::fflush(stdout) == 0;
    // Saved at once, because the calls below may overwrite errno. If several steps failed, the
    // flush error is reported first, then the close error; an error flag left by an earlier write
    // has no errno any more and gets plain words.
    const int flushError = errno;
    const bool clean = std::ferror(stdout) == 0;
    const bool closed = std::fclose(stdout) == 0;
    const int closeError = errno;
    if (flushed && clean && closed) return true;
    error = !flushed ? Errno(flushError) : !closed ? Errno(closeError) : std::string("write error");
    return false;
}

// ---- OutputFile ------------------------------------------------------------

OutputFile::OutputFile(fs::path path, bool createDirectory)
    : path_(std::move(path)), createDirectory_(createDirectory)
{
    if (path_.empty()) throw UsageError("an output path is empty");
    if (path_ == "-") {
        kind_ = Kind::kStream;
        descriptor_ = 1;
        target_ = path_;
        return;
    }
    // Follow the links of the last component one by one: a link to a new
    // name creates that name, and a hop through a descriptor path writes
    // into the descriptor.
    fs::path current = path_;
    for (int hops = 0;; ++hops) {
        // Tested before lstat, since a name such as /dev/stdout is commonly a symbolic link itself
        // and would otherwise be followed past the descriptor.
        if (const std::optional<int> descriptor = DescriptorPath(current.string())) {
            kind_ = Kind::kStream;
            descriptor_ = *descriptor;
            target_ = current;
            if (::fcntl(descriptor_, F_GETFD) == -1) {
                throw ToolError("cannot write " + Name() + ": descriptor " + std::to_string(descriptor_) +
                                " is not open");
            }
            return;
        }
        struct stat link{};
        if (::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
        // Ends a cycle of links, which would otherwise loop forever. Forty links are followed; the
        // next one is refused.
        if (hops == 40) throw ToolError("cannot write " + Name() + ": too many levels of symbolic links");
        std::error_code error;
        const fs::path next = fs::read_symlink(current, error);
        if (error) throw ToolError("cannot write " + Name() + ": " + error.message());
        // A relative link counts from the directory that holds it: out/latest pointing to run1.png
        // becomes out/run1.png.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    target_ = current;

    struct stat info{};
    if (::stat(target_.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw ToolError("cannot write " + Name() + ": it is a directory");
        if (S_ISREG(info.st_mode)) {
            // The rename would succeed regardless; opening it would not.
            if (::access(target_.c_str(), W_OK) != 0) {
                throw ToolError("cannot write " + Name() + ": " + Errno(errno) +
                                (errno == EACCES ? " (the file is read-only for you)" : ""));
            }
            kind_ = Kind::kReplace;
            targetExists_ = true;
        } else {
            kind_ = Kind::kStream;  // a FIFO, a device, a socket
        }
        return;
    }
    // Only a name that does not exist may become a new file. Other errors, such as a directory
    // that may not be searched, are reported here.
    if (errno != ENOENT) throw ToolError("cannot write " + Name() + ": " + Errno(errno));
    kind_ = Kind::kReplace;
    const fs::path directory = target_.parent_path();
    std::error_code error;
    // Reports the missing directory before any work is done. PrepareDirectory checks again at
    // opening time, as the directory may have gone by then.
    if (!createDirectory_ && !directory.empty() && !fs::is_directory(directory, error)) {
        throw ToolError("cannot write " + Name() + ": directory " + Shown(directory) + " does not exist");
    }
}

OutputFile::~OutputFile()
{
    if (file_ != nullptr && ownsFile_) std::fclose(file_);
    // After a committed replacement the temporary name has been renamed away. In the other cases
    // it is still there, including the file whose bytes Commit() copied into a stream.
    if (!temp_.empty() && !(committed_ && kind_ == Kind::kReplace)) {
        std::error_code ignored;
        fs::remove(temp_, ignored);
    }
    // Comes after the removal, so that a signal in between still finds the path registered.
    ReleaseSlot(slot_);
}

std::string OutputFile::Name() const
{
    return path_ == "-" ? std::string("standard output") : Shown(path_);
}

bool OutputFile::IsStandardOutput() const noexcept
{
    return path_ == "-" || descriptor_ == 1;
}

void OutputFile::RefuseInputs(const std::vector<NamedInput>& inputs) const
{
    // A target reached through a descriptor is identified by that descriptor, because its path may
    // name nothing on disk ("-").
    const std::optional<Identity> output =
        descriptor_ >= 0 ? IdentityOfDescriptor(descriptor_) : IdentityOfPath(target_);
    if (!output) return;  // a new name
    for (const NamedInput& input : inputs) {
        const std::optional<Identity> identity =
            input.path == "-" ? IdentityOfDescriptor(0) : IdentityOfPath(input.path);
        if (Same(output, identity)) {
            const std::string inputName = input.path == "-" ? std::string("standard input") : Shown(input.path);
            throw ToolError("refusing to write " + Name() + ": it is the same file as the " + input.role + " " +
                            inputName);
        }
    }
}

bool OutputFile::SameFileAs(const OutputFile& other) const
{
    std::error_code error;
    // Catches two outputs that name the same new file, which has no inode to compare yet. Hard
    // links and descriptors are left to the identity check below.
    if (descriptor_ < 0 && other.descriptor_ < 0 &&
        fs::weakly_canonical(target_, error) == fs::weakly_canonical(other.target_, error)) {
        return true;
    }
    const std::optional<Identity> mine = descriptor_ >= 0 ? IdentityOfDescriptor(descriptor_) : IdentityOfPath(target_);
    const std::optional<Identity> theirs =
        other.descriptor_ >= 0 ? IdentityOfDescriptor(other.descriptor_) : IdentityOfPath(other.target_);
    return Same(mine, theirs);
}

void OutputFile::PrepareDirectory()
{
    const fs::path directory = target_.parent_path();
    if (directory.empty()) return;
    std::error_code error;
    if (fs::is_directory(directory, error)) return;
    if (!createDirectory_) {
        throw ToolError("cannot write " + Name() + ": directory " + Shown(directory) + " does not exist");
    }
    fs::create_directories(directory, error);
    if (error) throw ToolError("cannot create directory " + Shown(directory) + ": " + error.message());
}

// Sets temp_ and registers it before the file exists, so there is no moment at which a created
// file is unknown to the handler. Unlinking a name that was not created yet simply fails.
void OutputFile::ClaimTemporary(const fs::path& directory, const std::string& base)
{
    const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_tempCounter++);
    const std::string name = TemporaryName(base, suffix);
    temp_ = directory.empty() ? fs::path(name) : directory / name;
    slot_ = ClaimSlot(temp_.string());
}

std::FILE* OutputFile::Open()
{
    // Later calls, including the one in Commit(), get the same stream.
    if (file_ != nullptr) return file_;
    if (writingByName_) throw std::logic_error("OutputFile: Open() after WritingPath()");
    if (kind_ == Kind::kStream) {
        if (descriptor_ == 1) {
            // Shares the buffer of stdout, so text printed elsewhere keeps its order. The stream
            // is not owned: it is flushed by Commit() but closed by CloseStandardOutput().
            file_ = stdout;
            ownsFile_ = false;
            return file_;
        }
        // A duplicate lets file_ be closed without closing the descriptor the process was given,
        // while both share one offset. Asking for 3 or higher keeps it clear of the standard
        // streams. O_NOCTTY stops a terminal opened here from becoming the controlling one.
        const int descriptor = descriptor_ >= 0 ? ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 3)
                                                : ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0) throw ToolError("cannot open " + Name() + " for writing: " + Errno(errno));
        file_ = ::fdopen(descriptor, "wb");
        if (file_ == nullptr) {
            const int error = errno;
            ::close(descriptor);
            throw ToolError("cannot open " + Name() + " for writing: " + Errno(error));
        }
        ownsFile_ = true;
        return file_;
    }
    PrepareDirectory();
    ClaimTemporary(target_.parent_path(), target_.filename().string());
    // O_EXCL makes the call fail if the name is taken, so another file is never overwritten. The
    // umask narrows 0666, which gives a new output its usual permissions.
    const int descriptor = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        const int error = errno;
        // Otherwise the destructor would delete a file that this object did not create.
        temp_.clear();  // nothing of ours to remove
        throw ToolError("cannot create " + Name() + ": " + Errno(error));
    }
    file_ = ::fdopen(descriptor, "wb");
    if (file_ == nullptr) {
        const int error = errno;
        ::close(descriptor);
        throw ToolError("cannot create " + Name() + ": " + Errno(error));
    }
    ownsFile_ = true;
    return file_;
}

const fs::path& OutputFile::WritingPath()
{
    if (file_ != nullptr) throw std::logic_error("OutputFile: WritingPath() after Open()");
    // Repeated calls return the same path, so a caller may ask again after writing.
    if (!temp_.empty()) return temp_;
    writingByName_ = true;
    if (kind_ == Kind::kReplace) {
        PrepareDirectory();
        ClaimTemporary(target_.parent_path(), target_.filename().string());
    } else {
        std::error_code error;
        const fs::path directory = fs::temp_directory_path(error);
        if (error) throw ToolError("cannot write " + Name() + ": no directory for temporary files");
        // A stream has no file beside which to write, so the bytes are collected in the system's
        // temporary directory until Commit() copies them over.
        ClaimTemporary(directory, "zelvo-" + target_.filename().string());
    }
    return temp_;
}

// Has three stages: copy a file written by name into its stream, flush and close the open stream,
// then rename. A throw in any of them leaves committed_ false, so the destructor removes the
// temporary file.
void OutputFile::Commit()
{
    if (committed_) return;
    if (writingByName_ && kind_ == Kind::kStream) {
        // Copy what was written by name into the stream.
        std::FILE* in = std::fopen(temp_.c_str(), "rb");
        if (in == nullptr) throw ToolError("cannot write " + Name() + ": " + Errno(errno));
        // Open() refuses to run while this is set. temp_ stays set, so the destructor still
        // removes the collected file.
        writingByName_ = false;
        std::FILE* out = nullptr;
        try {
            out = Open();
        } catch (...) {
            std::fclose(in);
            throw;
        }
        char chunk[65536];
        bool failed = false;
        for (;;) {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, in);
            if (got > 0 && std::fwrite(chunk, 1, got, out) != got) failed = true;
            if (got < sizeof chunk || failed) break;
        }
        const bool readFailed = std::ferror(in) != 0;
        std::fclose(in);
        if (readFailed) throw ToolError("cannot write " + Name() + ": cannot read back " + Shown(temp_));
        if (failed) throw ToolError("cannot write " + Name() + ": " + Errno(errno));
    }

    if (file_ != nullptr) {
        bool complete = std::fflush(file_) == 0;
        int error = complete ? 0 : errno;
        // An earlier write may have failed although this last flush succeeds. Its errno is gone by
        // now, so EIO stands in for it.
        if (std::ferror(file_) != 0 && complete) {
            complete = false;
            error = EIO;
        }
        // Bytes of a replaced file are on the device before the rename.
        if (complete && kind_ == Kind::kReplace && ::fsync(::fileno(file_)) != 0) {
            complete = false;
            error = errno;
        }
        if (ownsFile_) {
            if (std::fclose(file_) != 0 && complete) {
                complete = false;
                error = errno;
            }
        }
        // fclose releases the stream even when it fails, so the pointer is cleared before any
        // throw; the destructor would otherwise close it twice.
        file_ = nullptr;
        if (!complete) {
            throw ToolError("cannot write " + Name() + ": " +
                            (error == EPIPE ? std::string("the reading end of the pipe was closed") : Errno(error)));
        }
    }

    if (kind_ == Kind::kReplace) {
        if (temp_.empty()) {
            // Committed without a byte: an empty file.
            Open();
            return Commit();
        }
        if (targetExists_) {
            // The file as it was: its owner (where we may set it) and mode.
            struct stat info{};
            // Examined again because the target may have changed or vanished since the constructor
            // looked.
            if (::stat(target_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                if (::chown(temp_.c_str(), info.st_uid, info.st_gid) != 0) {
                    // Not allowed for other owners; the mode still holds.
                }
                // Follows chown, which can clear the set-user-ID and set-group-ID bits. The mask
                // drops the file type: 0100640 becomes 0640.
                if (::chmod(temp_.c_str(), info.st_mode & 07777) != 0) {
                    throw ToolError("cannot write " + Name() + ": cannot keep its permissions: " + Errno(errno));
                }
            }
        }
        // Both names are in the same directory, so the rename swaps the file in one step and
        // readers see either the old content or the new.
        if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
            throw ToolError("cannot write " + Name() + ": " + Errno(errno));
        }
    }
    committed_ = true;
}

ScratchCopy::ScratchCopy(std::span<const std::uint8_t> bytes, const std::string& label)
{
    std::error_code error;
    const fs::path directory = fs::temp_directory_path(error);
    if (error) throw ToolError("no directory for temporary files: " + error.message());
    const std::string name = (directory / ("zelvo-" + label + "-XXXXXX")).string();
    // Interrupts wait while the name is created and registered, so that
    // none can come between and leave the file behind.
    std::vector<char> buffer(name.begin(), name.end());
    // mkstemp writes the final name over the X characters, so it needs a modifiable,
    // zero-terminated buffer.
    buffer.push_back('\0');
    HoldInterrupts();
    const int descriptor = ::mkstemp(buffer.data());
    if (descriptor >= 0) {
        path_ = buffer.data();
        slot_ = ClaimSlot(path_.string());
    }
    // Saved before ReleaseInterrupts, whose calls might change errno.
    const int createError = errno;
    ReleaseInterrupts();
    if (descriptor < 0) throw ToolError("cannot create a temporary file in " + Shown(directory) + ": " + Errno(createError));
    std::size_t done = 0;
    int writeError = 0;
    // write may take only part of the bytes, so the loop goes on from done. An interrupted call is
    // repeated, and a result of 0 counts as an error, since retrying it might never end. Empty
    // input skips the loop and leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            writeError = wrote < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::close(descriptor) != 0 && writeError == 0) writeError = errno;
    if (writeError != 0) {
        // No destructor runs for a constructor that throws.
        const std::string shown = Shown(path_);
        ::unlink(path_.c_str());
        ReleaseSlot(slot_);
        throw ToolError("cannot write the temporary file " + shown + ": " + Errno(writeError));
    }
}

ScratchCopy::~ScratchCopy()
{
    if (!path_.empty()) ::unlink(path_.c_str());
    ReleaseSlot(slot_);
}

void WriteOutput(const fs::path& path, std::span<const std::uint8_t> bytes)
{
    OutputFile output(path);
    std::FILE* file = output.Open();
    // A throw here skips Commit(), and the destructor of output then discards the partial file.
    // Empty input skips fwrite and still produces an empty file.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        throw ToolError("cannot write " + output.Name() + ": " + Errno(errno));
    }
    output.Commit();
}

void WriteOutput(const fs::path& path, const std::string& text)
{
    WriteOutput(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace zelvo::tool
