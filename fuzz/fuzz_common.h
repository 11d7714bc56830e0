// The pieces of the fuzz targets that need nothing but the standard library
// and POSIX: the check macro, parameters from the input's tail, a
// deterministic filler and a scratch file. fuzz_support.h adds those that
// reach into the library's internals; the tool's targets use this alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define ZF_CHECK(condition, ...)                                                          \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fprintf(stderr, "\n");                                                   \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace zelvo_fuzz {

// With ZELVO_FUZZ_TRACE set, the targets say what each input did (for
// building seeds; fuzzing runs without it).
template <typename... Args>
void Trace(const char* format, Args... args)
{
    static const bool enabled = std::getenv("ZELVO_FUZZ_TRACE") != nullptr;
    if (enabled) std::fprintf(stderr, format, args...);
}

// Parameters from the end of the input, body from the front. An exhausted
// tail yields zeros, so every input, however short, is a complete case.
class TailReader {
public:
    TailReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte()
    {
        if (size_ == 0) return 0;
        --size_;
        return data_[size_];
    }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
    std::uint32_t U32() { return std::uint32_t{U16()} | std::uint32_t{U16()} << 16; }
    // A value in lo .. hi inclusive (hi - lo below 65536).
    int InRange(int lo, int hi) { return lo + static_cast<int>(U16() % static_cast<unsigned>(hi - lo + 1)); }
    bool Bit() { return (Byte() & 1) != 0; }

    // The bytes not taken as parameters.
    const std::uint8_t* body() const { return data_; }
    std::size_t bodySize() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Deterministic filler for frames and points.
class Rng {
public:
    explicit Rng(std::uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}
    std::uint32_t Next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

private:
    std::uint32_t state_;
};

// One scratch file per process, reached by path. An in-memory file when the
// platform has one (nothing to clean up after a crash), else a file in the
// temporary directory.
class ScratchFile {
public:
    ScratchFile()
    {
#if defined(__linux__)
        fd_ = memfd_create("zelvo-fuzz", 0);
        if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
#endif
        if (fd_ < 0) {
            const char* tmp = std::getenv("TMPDIR");
            path_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/zelvo-fuzz-" + std::to_string(::getpid()) + ".cfg";
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            unlink_ = true;
        }
        ZF_CHECK(fd_ >= 0, "no scratch file");
    }
    ~ScratchFile()
    {
        ::close(fd_);
        if (unlink_) ::unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const char* path() const { return path_.c_str(); }

    void Write(const std::uint8_t* bytes, std::size_t size)
    {
        ZF_CHECK(::ftruncate(fd_, 0) == 0, "truncate");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
            ZF_CHECK(n > 0, "write");
            done += static_cast<std::size_t>(n);
        }
    }

    std::vector<std::uint8_t> Read() const
    {
        struct stat st {};
        ZF_CHECK(::fstat(fd_, &st) == 0, "stat");
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            ZF_CHECK(n > 0, "read");
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    int fd_ = -1;
    std::string path_;
    bool unlink_ = false;
};

inline std::uint16_t U16At(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

inline void PutU16At(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value)
{
    bytes[offset] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// A private directory for the files a target writes, removed at exit; in
// memory (/dev/shm) where there is one. prefix names it.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const char* prefix)
    {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path();
        std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
        ZF_CHECK(::mkdtemp(pattern.data()) != nullptr, "no scratch directory");
        path_ = pattern;
    }
    ~ScratchDirectory()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Removes everything in the directory, keeping the directory.
    void Empty() const
    {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(entry.path(), ec);
    }

    // The names of the entries in dir (none when it cannot be read), and in
    // the scratch directory itself.
    static std::vector<std::string> NamesIn(const std::filesystem::path& dir)
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
        return names;
    }
    std::vector<std::string> Names() const { return NamesIn(path_); }

private:
    std::filesystem::path path_;
};

}  // namespace zelvo_fuzz
