// The tool's handle on one loaded config file: loads it through the library,
// chooses the output mode and composes frames, releasing the library's
// buffers when it goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "frames.h"
#include "zelvo.h"

namespace zelvo::tool {

enum class OutputMode { kFull, kCropped };

const char* ModeName(OutputMode mode) noexcept;
// "full" or "crop"/"cropped"; UsageError otherwise.
OutputMode ParseMode(const std::string& text);

class Composer {
public:
    // Loads the config (Zelvo_InitCombineParam) and selects the mode
    // (Zelvo_SetShowMode). threads is the number of host threads to compose
    // with; see Compose(). ToolError with the library's result in words.
    Composer(const std::filesystem::path& configPath, OutputMode mode, int threads = 1);
    ~Composer();
    Composer(const Composer&) = delete;
    Composer& operator=(const Composer&) = delete;

    int frameWidth() const noexcept { return param_.mapWidth / 3; }
    int frameHeight() const noexcept { return param_.mapHeight; }
    int outputWidth() const noexcept { return outWidth_; }
    int outputHeight() const noexcept { return outHeight_; }
    // Left and top panorama position of the output window.
    int windowX() const noexcept;
    int windowY() const noexcept;
    int threadsUsed() const noexcept { return threads_; }
    const CombineParam& param() const noexcept { return param_; }

    // ToolError unless frames of width x height fit the config and the
    // output window is a non-empty I420 frame (even width and height).
    void CheckFrameSize(int width, int height, const std::string& what) const;

    // Composes one panorama and returns the output frame (outputWidth x
    // outputHeight, I420) as it lies in the library's buffer; valid until
    // the next call.
    std::span<const std::uint8_t> Compose(const std::uint8_t* leftY, const std::uint8_t* leftU,
                                          const std::uint8_t* leftV, const std::uint8_t* centreY,
                                          const std::uint8_t* centreU, const std::uint8_t* centreV,
                                          const std::uint8_t* rightY, const std::uint8_t* rightU,
                                          const std::uint8_t* rightV);
    std::span<const std::uint8_t> Compose(const I420Frame& left, const I420Frame& centre,
                                          const I420Frame& right);

private:
    CombineParam param_{};
    std::filesystem::path path_;
    OutputMode mode_;
    int threads_;
    int outWidth_ = 0;
    int outHeight_ = 0;
};

}  // namespace zelvo::tool
