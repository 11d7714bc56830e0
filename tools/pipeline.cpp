#include "pipeline.h"

#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/channel.h"

namespace zelvo::tool {

namespace {

// Frames in flight between reading, composing and writing: enough that
// each stage finds work while another waits on a slow pipe, few enough
// that 1080p cameras hold less than 100 MB.
constexpr int kFramesInFlight = 3;

}  // namespace

PipelineEnd RunStreamPipeline(std::vector<FrameReader>& readers, const std::vector<std::string>& roles,
                              Composer& composer, PixelFormat format, FrameWriter& writer, long long maxFrames,
                              Progress& progress)
{
    // Three stages on three threads, joined by queues of frame buffers: the
    // reader fills the camera frames, this thread composes them (in bands,
    // with the composer's helpers) into a panorama buffer, the writer
    // writes it. Buffers go round: free, filled, back to free.
    const std::size_t count = readers.size();
    const std::size_t outBytes = I420Bytes(composer.outputWidth(), composer.outputHeight());
    struct Cameras {
        std::vector<std::vector<std::uint8_t>> frame;
    };
    std::vector<Cameras> cameraSlots(kFramesInFlight);
    std::vector<std::vector<std::uint8_t>> panoramaSlots(kFramesInFlight, std::vector<std::uint8_t>(outBytes));
    Channel<Cameras*> freeCameras, filledCameras;
    Channel<std::vector<std::uint8_t>*> freePanoramas, filledPanoramas;
    for (Cameras& slot : cameraSlots) {
        for (const FrameReader& reader : readers) {
            slot.frame.emplace_back(I420Bytes(reader.header().width, reader.header().height));
        }
        freeCameras.Push(&slot);
    }
    for (std::vector<std::uint8_t>& slot : panoramaSlots) freePanoramas.Push(&slot);

    std::mutex errorMutex;
    std::exception_ptr error;
    auto fail = [&] {
        {
            const std::lock_guard<std::mutex> lock(errorMutex);
            if (!error) error = std::current_exception();
        }
        freeCameras.Abort();
        filledCameras.Abort();
        freePanoramas.Abort();
        filledPanoramas.Abort();
    };

    // Set by the reader when the inputs do not end together: the roles
    // that ended, and after how many frames.
    PipelineEnd end;
    std::vector<std::string>& endedRoles = end.endedRoles;
    std::vector<std::string>& longerRoles = end.longerRoles;
    long long read = 0;
    std::thread reader([&] {
        try {
            while (maxFrames < 0 || read < maxFrames) {
                const std::optional<Cameras*> slot = freeCameras.Pop();
                if (!slot) break;
                // Every input is read, also after one has ended, so that a
                // cut frame is found in whichever input holds it, and so
                // that the inputs that had more are known.
                std::vector<bool> got(count);
                bool all = true;
                for (std::size_t i = 0; i < count; ++i) {
                    got[i] = readers[i].ReadFrame((*slot)->frame[i].data());
                    all = all && got[i];
                }
                if (!all) {
                    for (std::size_t i = 0; i < count; ++i) (got[i] ? longerRoles : endedRoles).push_back(roles[i]);
                    if (longerRoles.empty()) endedRoles.clear();   // all ended together
                    break;
                }
                ++read;
                if (!filledCameras.Push(*slot)) break;
            }
            filledCameras.Close();
        } catch (...) {
            fail();
        }
    });
    long long written = 0;
    std::thread writerThread([&] {
        try {
            while (const std::optional<std::vector<std::uint8_t>*> slot = filledPanoramas.Pop()) {
                writer.WriteFrame((*slot)->data(), (*slot)->size());
                ++written;
                progress.Update(written);
                if (!freePanoramas.Push(*slot)) break;
            }
        } catch (...) {
            fail();
        }
    });
    try {
        while (const std::optional<Cameras*> cameras = filledCameras.Pop()) {
            const std::optional<std::vector<std::uint8_t>*> panorama = freePanoramas.Pop();
            if (!panorama) break;
            std::vector<ZelvoImage> frames;
            for (std::size_t i = 0; i < count; ++i) {
                frames.push_back(DescribeFrame((*cameras)->frame[i], readers[i].header().width,
                                               readers[i].header().height, format));
            }
            ZelvoImage out = DescribeFrame(**panorama, composer.outputWidth(), composer.outputHeight(), format);
            composer.ComposeCameras(frames, out);
            if (!freeCameras.Push(*cameras) || !filledPanoramas.Push(*panorama)) break;
        }
        filledPanoramas.Close();
    } catch (...) {
        fail();
    }
    // The reader may wait for a free buffer that will not come.
    freeCameras.Abort();
    reader.join();
    writerThread.join();
    if (error) std::rethrow_exception(error);
    end.written = written;
    return end;
}

}  // namespace zelvo::tool
