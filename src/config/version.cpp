/*
 * Copies a fixed version text into a buffer the host supplies.
 */
#include <cstring>

#include "zelvo.h"

namespace {
constexpr char kVersionText[] = "QXTRV200R002B03D022SP18";
constexpr std::size_t kVersionBufferBytes = 40;
static_assert(sizeof kVersionText - 1 == 23);
}  // namespace

extern "C" ZELVO_API uint8_t ZELVO_CALL Zelvo_Get_Ver(char* versionBuffer)
{
    if (versionBuffer == nullptr) return ZELVO_ERR_NO_BUFFER;
    // The buffer must hold all 40 bytes; these zeros terminate the 23 characters copied next.
    std::memset(versionBuffer, 0, kVersionBufferBytes);
    std::memcpy(versionBuffer, kVersionText, sizeof kVersionText - 1);
    return ZELVO_OK;
}
