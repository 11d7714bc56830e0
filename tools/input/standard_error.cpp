/*
 * Points the standard error descriptor at /dev/null on construction and back on destruction,
 * through a duplicate of the original kept in between.
 */
#include "input/standard_error.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace zelvo::tool {

QuietStandardError::QuietStandardError()
{
    // Text buffered so far still reaches the real standard error.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
}

QuietStandardError::~QuietStandardError()
{
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
}

}  // namespace zelvo::tool
