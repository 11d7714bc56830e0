/*
 * Loads one config or rig file through the library and composes camera frames into a panorama with
 * it. The constructor loads the record, picks the output window and lists the cameras;
 * CheckFrameSize() or CheckCameraSize() then tests the inputs and the window before frames are
 * composed. The compose calls measure exposure first if Enhance() has turned that on, then hand a
 * row-range function to RunBands(), which runs it once or split over threads. param_ is the state
 * the library calls share, and a refusal to load, set, measure or compose ends in ToolError.
 */
#include "composer.h"

#include <algorithm>
#include <vector>

#include "base/common.h"
#include "base/output_file.h"
#include "zelvo_bands.h"

namespace zelvo::tool {

const char* ModeName(OutputMode mode) noexcept
{
    return mode == OutputMode::kFull ? "full" : "cropped";
}

OutputMode ParseMode(const std::string& text)
{
    if (text == "full") return OutputMode::kFull;
    if (text == "crop" || text == "cropped") return OutputMode::kCropped;
    throw UsageError("mode '" + text + "' is neither 'full' nor 'cropped'");
}

// Walks the text once with the position at. For 16,128,128 the rounds read 16, 128 and 128, step
// over two commas and leave at equal to the length, 10. Spaces, signs, empty numbers and trailing
// text are rejected.
Background ParseBackground(const std::string& text)
{
    if (text == "exact") return {};
    if (text == "black") return {false, 16, 128, 128};
    int values[3] = {0, 0, 0};
    std::size_t at = 0;
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        std::size_t digits = 0;
        long value = 0;
        // Four digits keep value at 9999 or less, so it cannot overflow before the range test. A
        // fifth digit is left in place and then fails the comma or end test.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        ok = digits > 0 && value <= 255;
        values[i] = static_cast<int>(value);
        // The length is tested before text[at++], so the index stays inside the text. 16,128 ends
        // right after its second number and fails here.
        if (i < 2) ok = ok && at < text.size() && text[at++] == ',';
    }
    if (!ok || at != text.size()) {
        throw UsageError("--background: expected exact, black or Y,U,V (three numbers from 0 to 255), not '" + text +
                         "'");
    }
    return {false, static_cast<std::uint8_t>(values[0]), static_cast<std::uint8_t>(values[1]),
            static_cast<std::uint8_t>(values[2])};
}

// A thread count below 1 becomes 1. The destructor does not run for a constructor that throws, so
// the refusals after the load release param_ themselves.
Composer::Composer(const std::filesystem::path& configPath, OutputMode mode, int threads)
    : path_(configPath), mode_(mode), threads_(threads < 1 ? 1 : threads)
{
    std::error_code error;
    if (!std::filesystem::exists(configPath, error)) {
        throw ToolError("cannot open config " + Shown(configPath) + ": file not found");
    }
    // A config in a pipe (a FIFO, <(...)) loads as a file does.
    const std::uint8_t loaded = Zelvo_InitCombineParam(&param_, configPath.c_str());
    if (loaded != ZELVO_OK) {
        Zelvo_ReleaseRC(&param_);
        if (loaded == ZELVO_ERR_LOAD) {
            throw ToolError("damaged config " + Shown(configPath) + ": the library refused it with " +
                            ResultWords(loaded) + "; 'zelvo info' tells more");
        }
        throw ToolError("cannot load config " + Shown(configPath) + ": " + ResultWords(loaded));
    }
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    const std::uint8_t shown =
        Zelvo_SetShowMode(mode == OutputMode::kFull ? 0 : 1, &param_, &width, &height);
    if (shown != ZELVO_OK) {
        Zelvo_ReleaseRC(&param_);
        throw ToolError("cannot select " + std::string(ModeName(mode)) + " mode: " + ResultWords(shown));
    }
    outWidth_ = width;
    outHeight_ = height;
    ZelvoCamera cameras[8];
    // Any other result is taken to mean a three-camera config. Its frames lie side by side in the
    // map width, so a mapWidth of 1920 gives three cameras 640 wide.
    if (Zelvo_GetRigModel(&param_, &model_, cameras, 8) == ZELVO_OK) {
        rig_ = true;
        cameras_.assign(cameras, cameras + model_.cameraCount);
    } else {
        ZelvoCamera camera{};
        camera.width = static_cast<std::uint16_t>(param_.mapWidth / 3);
        camera.height = param_.mapHeight;
        cameras_.assign(3, camera);
    }
    // The local array ends with the constructor, so the model must point at the member vector. The
    // pointer stays valid because cameras_ is not changed after this and a Composer cannot be
    // copied.
    model_.cameras = cameras_.data();
}

Composer::~Composer()
{
    // The thread pool goes before the library's buffers, which the band calls reach through
    // param_.
    zelvo_bands_free(bands_);
    Zelvo_ReleaseRC(&param_);
}

int Composer::windowX() const noexcept
{
    return mode_ == OutputMode::kFull ? param_.fullStartX : param_.cropStartX;
}

int Composer::windowY() const noexcept
{
    // Full mode is bounded only from left to right here, so its window starts at row 0.
    return mode_ == OutputMode::kFull ? 0 : param_.cropStartY;
}

void Composer::CheckFrameSize(int width, int height, const std::string& what) const
{
    // Tripling the width, instead of dividing mapWidth, also catches a map width that is no
    // multiple of 3: with 1922 the division gives 640, but 3 x 640 is 1920 and the frame is
    // refused.
    if (3LL * width != param_.mapWidth || height != param_.mapHeight) {
        throw ToolError(what + " " + std::to_string(width) + " x " + std::to_string(height) +
                        " but the config " + Shown(path_) + " is for cameras of " +
                        std::to_string(param_.mapWidth / 3) + " x " + std::to_string(param_.mapHeight) +
                        (param_.mapWidth % 3 != 0 ? " (its panorama width is not a multiple of 3)" : ""));
    }
    if (width % 2 != 0 || height % 2 != 0) {
        throw ToolError(what + " " + std::to_string(width) + " x " + std::to_string(height) +
                        ": I420 frames need an even width and height");
    }
    CheckWindow();
}

void Composer::CheckCameraSize(int index, int width, int height, const std::string& what) const
{
    // An index out of range, which a negative one becomes through the cast, ends in
    // std::out_of_range and not in ToolError.
    const ZelvoCamera& camera = cameras_.at(static_cast<std::size_t>(index));
    if (width != camera.width || height != camera.height) {
        throw ToolError(what + " " + SizeText(width, height) + " but camera " + std::to_string(index) +
                        " of the rig " + Shown(path_) + " is " + SizeText(camera.width, camera.height));
    }
    CheckWindow();
}

void Composer::CheckWindow() const
{
    // Tested before the general case so that an empty rig window gets its own advice, to use full
    // mode, in place of the message about bounds.
    if (rig_ && (outWidth_ == 0 || outHeight_ == 0)) {
        throw ToolError("the " + std::string(ModeName(mode_)) + "-mode window of " + Shown(path_) +
                        " is empty: no rectangle of the output is covered all over; use --mode full");
    }
    // The bounds are compared as well as the size, so an inverted window is refused even if its
    // reported width and height are not zero. Full mode has only the horizontal pair to compare.
    const bool wrapped = mode_ == OutputMode::kFull
                             ? param_.fullStartX >= param_.fullEndX
                             : (param_.cropStartX >= param_.cropEndX || param_.cropStartY >= param_.cropEndY);
    if (wrapped || outWidth_ == 0 || outHeight_ == 0) {
        throw ToolError("the " + std::string(ModeName(mode_)) + "-mode window of " + Shown(path_) +
                        " is empty or inverted; 'zelvo info' shows its bounds");
    }
    // I420 stores one chroma sample for each 2 x 2 block of luma, so a window of 1281 x 480, for
    // example, is refused.
    if (outWidth_ % 2 != 0 || outHeight_ % 2 != 0) {
        throw ToolError("the " + std::string(ModeName(mode_)) + "-mode window of " + Shown(path_) + " is " +
                        std::to_string(outWidth_) + " x " + std::to_string(outHeight_) +
                        "; an I420 output needs an even width and height ('zelvo crop' can change it)");
    }
}

void Composer::SetBackground(const Background& background)
{
    // Returns without a library call, so an exact background does not undo a colour set earlier.
    if (background.exact) return;
    const std::uint8_t result = Zelvo_SetBackground(&param_, background.y, background.u, background.v);
    if (result != ZELVO_OK) {
        throw ToolError("cannot set the background of " + Shown(path_) + ": " + ResultWords(result));
    }
}

void Composer::Enhance(std::uint32_t timeConstantUs, std::uint32_t intervalUs)
{
    // A rig's enhanced mode matches exposure and colour only.
    const ZelvoEnhanceSettings settings{rig_ ? std::uint32_t(ZELVO_ENHANCE_EXPOSURE) : std::uint32_t(ZELVO_ENHANCE_ALL),
                                        timeConstantUs, intervalUs};
    const std::uint8_t result = Zelvo_SetEnhancedMode(&param_, &settings);
    if (result != ZELVO_OK) {
        throw ToolError("cannot turn the enhanced mode on for " + Shown(path_) + ": " + ResultWords(result));
    }
    // Set only after the library has accepted the settings, so a refused call leaves later frames
    // composed without measuring.
    enhanced_ = true;
}

ZelvoCorrections Composer::Corrections() const
{
    ZelvoCorrections corrections{};
    if (Zelvo_GetCorrections(&param_, &corrections) != ZELVO_OK)
        throw ToolError("internal: no corrections without the enhanced mode");
    return corrections;
}

// Takes whole frames, so it is called once per panorama from the calling thread and not from
// inside a band. Without the enhanced mode it does nothing.
void Composer::MeasureIfEnhanced(const ZelvoImage& left, const ZelvoImage& centre, const ZelvoImage& right)
{
    if (!enhanced_) return;
    const std::uint8_t result = Zelvo_MeasureExposure(&left, &centre, &right,
                                                      static_cast<std::uint16_t>(param_.mapWidth / 3),
                                                      param_.mapHeight, &param_);
    if (result != ZELVO_OK) {
        throw ToolError("the library refused to measure the exposure with " + Shown(path_) + ": " +
                        ResultWords(result));
    }
}

// Only plane pointers come in and no size is compared, so the planes must be tightly packed at the
// config's frame size; CheckFrameSize() is the test for that. The result is a view of
// param_.output, not a copy, and the next call overwrites it.
std::span<const std::uint8_t> Composer::Compose(const std::uint8_t* leftY, const std::uint8_t* leftU,
                                                const std::uint8_t* leftV, const std::uint8_t* centreY,
                                                const std::uint8_t* centreU, const std::uint8_t* centreV,
                                                const std::uint8_t* rightY, const std::uint8_t* rightU,
                                                const std::uint8_t* rightV)
{
    const auto width = static_cast<std::uint16_t>(param_.mapWidth / 3);
    if (enhanced_) {
        auto packed = [&](const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v) {
            ZelvoImage image{};
            image.format = ZELVO_FORMAT_I420;
            // ZelvoImage takes pointers to writable bytes, so the const of the input planes has to
            // be cast away to describe them.
            image.planes[0] = const_cast<std::uint8_t*>(y);
            image.planes[1] = const_cast<std::uint8_t*>(u);
            image.planes[2] = const_cast<std::uint8_t*>(v);
            image.strides[0] = width;
            image.strides[1] = image.strides[2] = width / 2;
            return image;
        };
        MeasureIfEnhanced(packed(leftY, leftU, leftV), packed(centreY, centreU, centreV),
                          packed(rightY, rightU, rightV));
    }
    RunBands([&](std::uint16_t firstRow, std::uint16_t rowCount) {
        // With one thread, or an output under 4 rows, RunBands() asks for all rows at once and the
        // whole-frame call is used. Smaller ranges go to the row version, where each band writes
        // its own part of the same buffer.
        if (firstRow == 0 && rowCount == outHeight_) {
            return Zelvo_GetCombineImage(leftY, leftU, leftV, centreY, centreU, centreV, rightY, rightU, rightV,
                                         width, param_.mapHeight, &param_);
        }
        return Zelvo_GetCombineImageRows(leftY, leftU, leftV, centreY, centreU, centreV, rightY, rightU, rightV,
                                         width, param_.mapHeight, firstRow, rowCount, &param_);
    });
    return {param_.output, I420Bytes(outWidth_, outHeight_)};
}

// compose reports failure by its return value, because it may run on a pool thread; the exception
// is thrown here, on the calling thread, once the bands are done.
void Composer::RunBands(const std::function<std::uint8_t(std::uint16_t, std::uint16_t)>& compose)
{
    std::uint8_t result = ZELVO_OK;
    if (threads_ <= 1 || outHeight_ < 4) {
        result = compose(0, static_cast<std::uint16_t>(outHeight_));
    } else {
        // Bands of whole row pairs, one per host thread; the library starts
        // no threads of its own. Together the bands give the bytes of one
        // whole-frame call.
        const int pairs = (outHeight_ + 1) / 2;
        // No more bands than row pairs, so that each band has work: 6 rows and 8 threads give 3
        // pairs and 3 bands, while 480 rows and 8 threads give 8 bands. Splitting between pairs
        // keeps a chroma row, which serves two luma rows, within one band.
        const int bands = std::min(threads_, pairs);
        // Made on the first threaded frame and then reused. threads_ and outHeight_ stay as the
        // constructor set them, so the band count is the same on each call and the pool keeps
        // fitting.
        if (bands_ == nullptr) bands_ = zelvo_bands_new(static_cast<unsigned>(bands));
        struct Job {
            const std::function<std::uint8_t(std::uint16_t, std::uint16_t)>* compose;
            unsigned rows, bands;
            std::vector<std::uint8_t> results;
        } job{&compose, static_cast<unsigned>(outHeight_), static_cast<unsigned>(bands),
              std::vector<std::uint8_t>(static_cast<std::size_t>(bands), ZELVO_OK)};
        // job lives on this stack frame and its results are read right after the call, so this
        // relies on the runner returning only when the bands have finished.
        zelvo_bands_run(
            bands_, job.bands,
            [](void* data, unsigned band) {
                Job& j = *static_cast<Job*>(data);
                std::uint16_t firstRow = 0, rowCount = 0;
                zelvo_bands_rows(j.rows, j.bands, band, &firstRow, &rowCount);
                // Each band writes only its own element of results, so no lock is needed.
                j.results[band] = (*j.compose)(firstRow, rowCount);
            },
            &job);
        // If several bands fail, the result of the highest-numbered one is reported.
        for (std::uint8_t r : job.results)
            if (r != ZELVO_OK) result = r;
    }
    if (result != ZELVO_OK) {
        throw ToolError("the library refused to compose with " + Shown(path_) + ": " + ResultWords(result) +
                        "; 'zelvo info' shows which condition the config breaks");
    }
}

void Composer::ComposeCameras(std::span<const ZelvoImage> cameras, ZelvoImage& output)
{
    if (cameras.size() != cameras_.size()) throw ToolError("internal: frames for another number of cameras");
    if (!rig_) {
        // The size test above has made sure that there are exactly three frames. ComposeInto()
        // does its own measuring, so the frames are not measured here as well.
        ComposeInto(cameras[0], cameras[1], cameras[2], output);
        return;
    }
    if (enhanced_) {
        // Measured before the bands start: measuring and composing must not overlap.
        const std::uint8_t measured =
            Zelvo_MeasureRigExposure(cameras.data(), static_cast<std::uint32_t>(cameras.size()), &param_);
        if (measured != ZELVO_OK) {
            throw ToolError("the library refused to measure the exposure with " + Shown(path_) + ": " +
                            ResultWords(measured));
        }
    }
    // The bands share one output image and tell the library which rows to fill, so the caller's
    // buffer must hold the full outputWidth() x outputHeight() frame.
    RunBands([&](std::uint16_t firstRow, std::uint16_t rowCount) {
        return Zelvo_ComposeRig(cameras.data(), static_cast<std::uint32_t>(cameras.size()), &output, firstRow,
                                rowCount, &param_);
    });
}

// Unlike Compose(), this writes into the caller's image, so the result does not depend on the
// library's buffer. The strides travel inside the images, and width and height come from the
// config and not from the frames.
void Composer::ComposeInto(const ZelvoImage& left, const ZelvoImage& centre, const ZelvoImage& right,
                           ZelvoImage& output)
{
    const auto width = static_cast<std::uint16_t>(param_.mapWidth / 3);
    MeasureIfEnhanced(left, centre, right);
    RunBands([&](std::uint16_t firstRow, std::uint16_t rowCount) {
        return Zelvo_ComposeImage(&left, &centre, &right, width, param_.mapHeight, &output, firstRow, rowCount,
                                  &param_);
    });
}

// Unpacks the frames into plane pointers for the overload above, so their own dimensions are not
// looked at and must already match the config.
std::span<const std::uint8_t> Composer::Compose(const I420Frame& left, const I420Frame& centre,
                                                const I420Frame& right)
{
    return Compose(left.y(), left.u(), left.v(), centre.y(), centre.u(), centre.v(), right.y(), right.u(),
                   right.v());
}

}  // namespace zelvo::tool
