// The tool's handle on one loaded config file: loads it through the library,
// chooses the output mode and composes frames, releasing the library's
// buffers when it goes away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/frames.h"
#include "zelvo.h"

struct ZelvoBands;  // the hosts' band runner (zelvo_bands.h)

namespace zelvo::tool {

enum class OutputMode { kFull, kCropped };

const char* ModeName(OutputMode mode) noexcept;
// "full" or "crop"/"cropped"; UsageError otherwise.
OutputMode ParseMode(const std::string& text);

// The bytes of output pixels that no camera covers: the exact ones (luma
// 0, chroma 128, what the library writes unless told otherwise), video
// black, or any three.
struct Background {
    bool exact = true;
    std::uint8_t y = 0;
    std::uint8_t u = 128;
    std::uint8_t v = 128;
};
// "exact", "black" or "Y,U,V" (each 0 to 255); UsageError otherwise.
Background ParseBackground(const std::string& text);

// A Composer holds either kind of record the library loads: a three-camera
// config (left, centre and right cameras of mapWidth / 3 x mapHeight) or a
// rig file of two to eight cameras of their own sizes (Zelvo_GetRigModel).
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
    const std::filesystem::path& path() const noexcept { return path_; }

    // True for a rig file; its model and cameras, in the order its frames
    // are passed. A three-camera config has three cameras of its frame
    // size and no model.
    bool rig() const noexcept { return rig_; }
    int cameraCount() const noexcept { return static_cast<int>(cameras_.size()); }
    const std::vector<ZelvoCamera>& cameras() const noexcept { return cameras_; }
    const ZelvoRigModel& model() const noexcept { return model_; }
    // ToolError unless a frame of width x height fits camera `index` of a
    // rig (what names it: "the camera 1 input is"), and unless the output
    // window is a non-empty I420 frame.
    void CheckCameraSize(int index, int width, int height, const std::string& what) const;

    // ToolError unless frames of width x height fit the config and the
    // output window is a non-empty I420 frame (even width and height).
    void CheckFrameSize(int width, int height, const std::string& what) const;

    // Turns the library's enhanced mode on (exposure and colour matched to
    // the centre camera, true-position side chroma, centre fill), with the
    // correction's time constant and the interval between frames in
    // microseconds (0: the library's defaults). From then on every
    // Compose() and ComposeInto() measures the frames' exposure first.
    // ToolError with the library's result in words.
    void Enhance(std::uint32_t timeConstantUs, std::uint32_t intervalUs);
    // Chooses the bytes of uncovered pixels for every later frame
    // (Zelvo_SetBackground); the exact background leaves the library's
    // default untouched. ToolError with the library's result in words.
    void SetBackground(const Background& background);
    bool enhanced() const noexcept { return enhanced_; }
    // The corrections in force (the enhanced mode must be on).
    ZelvoCorrections Corrections() const;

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

    // Composes one panorama from three camera frames described by
    // ZelvoImage (I420 or NV12, any strides) into output, a frame of
    // outputWidth x outputHeight in a buffer of the caller's, through
    // Zelvo_ComposeImage; bands over the host threads as Compose().
    void ComposeInto(const ZelvoImage& left, const ZelvoImage& centre, const ZelvoImage& right,
                     ZelvoImage& output);
    // The frames of every camera (cameraCount(), in order) into output, as
    // ComposeInto: a three-camera config through ComposeInto, a rig through
    // Zelvo_ComposeRig.
    void ComposeCameras(std::span<const ZelvoImage> cameras, ZelvoImage& output);

private:
    // Runs compose(firstRow, rowCount) over the bands of the output and
    // throws ToolError when a band's result is not ZELVO_OK.
    void RunBands(const std::function<std::uint8_t(std::uint16_t, std::uint16_t)>& compose);
    // ToolError unless the window is a non-empty I420 frame.
    void CheckWindow() const;
    // Measures the frames' exposure when the enhanced mode is on, before
    // the bands start (measuring and composing must not overlap).
    void MeasureIfEnhanced(const ZelvoImage& left, const ZelvoImage& centre, const ZelvoImage& right);

    CombineParam param_{};
    std::filesystem::path path_;
    OutputMode mode_;
    int threads_;
    ZelvoBands* bands_ = nullptr;   // the band runner's pool, when composing on more than one thread
    int outWidth_ = 0;
    int outHeight_ = 0;
    bool enhanced_ = false;
    bool rig_ = false;
    ZelvoRigModel model_{};
    std::vector<ZelvoCamera> cameras_;
};

}  // namespace zelvo::tool
