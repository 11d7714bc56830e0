#include "calibrate/platform_dir.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(_WIN32)
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zelvo {

namespace {

// Tried before giving up when every generated name is taken.
constexpr int kNameAttempts = 64;

std::atomic<unsigned> temporarySerial{0};

unsigned ProcessId() noexcept
{
#if defined(_WIN32)
    return static_cast<unsigned>(_getpid());
#else
    return static_cast<unsigned>(::getpid());
#endif
}

// The longest file name (one path component) of the common file systems.
constexpr std::size_t kLongestFileName = 255;

// Where the last component of path starts: after the last separator.
std::size_t BaseNameStart(const char* path) noexcept
{
    std::size_t start = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i) {
#if defined(_WIN32)
        if (path[i] == '\\' || path[i] == ':') start = i + 1;
#endif
        if (path[i] == '/') start = i + 1;
    }
    return start;
}

// A name that no other process and no earlier call of this process uses:
// the target's name, the process id and a per-process serial number, mixed
// with the clock so that a recycled process id does not meet its
// predecessor's leftovers. The target's name is shortened when the suffix
// would make the name longer than a file name may be, so that a target
// whose name fits always gets a temporary file.
bool ComposeTemporaryName(const char* target, unsigned attempt, char (&name)[kTemporaryNameCapacity]) noexcept
{
    const unsigned serial = temporarySerial.fetch_add(1, std::memory_order_relaxed);
    const unsigned clockBits = static_cast<unsigned>(std::time(nullptr)) ^ (attempt * 0x9E3779B9u);
    char suffix[48];
    const int suffixLength =
        std::snprintf(suffix, sizeof suffix, ".tmp-%x-%x-%x", ProcessId(), serial, clockBits & 0xFFFFFu);
    if (suffixLength <= 0 || suffixLength >= static_cast<int>(sizeof suffix)) return false;
    const std::size_t baseStart = BaseNameStart(target);
    const std::size_t length = std::strlen(target);
    // A target whose own name is too long cannot be created at all.
    if (length - baseStart > kLongestFileName) return false;
    std::size_t keep = length;
    if (length - baseStart + static_cast<std::size_t>(suffixLength) > kLongestFileName) {
        keep = baseStart + (kLongestFileName - static_cast<std::size_t>(suffixLength));
    }
    if (keep + static_cast<std::size_t>(suffixLength) >= sizeof name) return false;
    std::memcpy(name, target, keep);
    std::memcpy(name + keep, suffix, static_cast<std::size_t>(suffixLength) + 1);
    return true;
}

bool CopyName(const char* source, char (&destination)[kTemporaryNameCapacity]) noexcept
{
    const std::size_t length = std::strlen(source);
    if (length >= sizeof destination) return false;
    std::memcpy(destination, source, length + 1);
    return true;
}

#if defined(_WIN32)

int OpenExclusive(const char* name) noexcept
{
    return _open(name, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
}

std::FILE* StreamOf(int descriptor) noexcept
{
    std::FILE* file = _fdopen(descriptor, "wb");
    if (file == nullptr) _close(descriptor);
    return file;
}

// Writing through a link is the same as writing the file it names on
// Windows hosts of this library; links are not resolved.
bool ResolveTarget(const char* path, char (&target)[kTemporaryNameCapacity]) noexcept
{
    return CopyName(path, target);
}

void KeepTargetMode(int, const char*) noexcept {}

bool ForceToDevice(std::FILE* file) noexcept { return _commit(_fileno(file)) == 0; }

bool ReplaceTarget(const char* from, const char* to) noexcept
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

#else

int OpenExclusive(const char* name) noexcept
{
    // 0666 filtered by the umask, the mode a plain fopen(..., "wb") gives.
    return ::open(name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
}

std::FILE* StreamOf(int descriptor) noexcept
{
    std::FILE* file = ::fdopen(descriptor, "wb");
    if (file == nullptr) ::close(descriptor);
    return file;
}

// Opening a symbolic link for writing writes the file it points to; the
// replacement must do the same instead of turning the link into a file.
bool ResolveTarget(const char* path, char (&target)[kTemporaryNameCapacity]) noexcept
{
    static_assert(kTemporaryNameCapacity >= PATH_MAX, "realpath needs PATH_MAX bytes");
    struct stat link;
    if (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode) && ::realpath(path, target) != nullptr) return true;
    return CopyName(path, target);
}

// Rewriting a file in place keeps its permission bits; so does replacing it.
void KeepTargetMode(int descriptor, const char* target) noexcept
{
    struct stat existing;
    if (::stat(target, &existing) == 0 && S_ISREG(existing.st_mode))
        (void)::fchmod(descriptor, existing.st_mode & 07777);
}

bool ForceToDevice(std::FILE* file) noexcept { return ::fsync(::fileno(file)) == 0; }

bool ReplaceTarget(const char* from, const char* to) noexcept { return std::rename(from, to) == 0; }

#endif

}  // namespace

bool MakeOneDirectory(const char* path) noexcept
{
#if defined(_WIN32)
    return _mkdir(path) == 0;
#else
    return ::mkdir(path, 0777) == 0;
#endif
}

bool TargetRefusesReplacement(const char* path) noexcept
{
#if defined(_WIN32)
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0;
#else
    struct stat existing;
    if (::stat(path, &existing) != 0) return false;
    // A directory, a FIFO or a device would be replaced by a regular file.
    if (!S_ISREG(existing.st_mode)) return true;
    return ::access(path, W_OK) != 0;
#endif
}

void CreateTemporaryBeside(const char* targetPath, TemporaryFile& temp) noexcept
{
    temp.file = nullptr;
    if (!ResolveTarget(targetPath, temp.target)) return;
    for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (!ComposeTemporaryName(temp.target, attempt, temp.name)) return;
        const int descriptor = OpenExclusive(temp.name);
        if (descriptor < 0) {
            if (errno == EEXIST) continue;
            return;
        }
        KeepTargetMode(descriptor, temp.target);
        temp.file = StreamOf(descriptor);
        if (temp.file == nullptr) std::remove(temp.name);
        return;
    }
}

bool CommitTemporary(TemporaryFile& temp) noexcept
{
    if (temp.file == nullptr) return false;
    bool complete = std::fflush(temp.file) == 0;
    if (complete) complete = ForceToDevice(temp.file);
    // Closed on every path; a failing close may have lost buffered bytes.
    if (std::fclose(temp.file) != 0) complete = false;
    temp.file = nullptr;
    if (complete) complete = ReplaceTarget(temp.name, temp.target);
    if (!complete) std::remove(temp.name);
    return complete;
}

void DiscardTemporary(TemporaryFile& temp) noexcept
{
    if (temp.file == nullptr) return;
    std::fclose(temp.file);
    temp.file = nullptr;
    std::remove(temp.name);
}

}  // namespace zelvo
