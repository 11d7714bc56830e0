/*
 * Builds the input for a composition benchmark and counts the bytes that one composition moves.
 * The constructor fills the camera model, has the library write it as a rig file in a temporary
 * directory, loads that file into context and then deletes it. Only after that does it allocate
 * the frames and output and point the image descriptors at them. Model and descriptors hold raw
 * pointers into the object's own vectors, so those vectors must not be resized while the pointers
 * are in use.
 */
#include "wide_rig.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include <unistd.h>

#include "common/wide_table.h"

namespace zelvo_bench {

namespace {

constexpr int kCameraWidth = 1920, kCameraHeight = 1080;
constexpr double kFocal = 1700.0;
// Before distortion a camera sees 2 * atan(959.5 / 1700), about 1.03 radians, so neighbours
// overlap by about 0.08 radians. At 1700 columns per radian that is some 130 columns, enough for a
// 64-column blend zone.
constexpr double kYawStep = 0.95;  // radians between neighbouring cameras' axes

void Rotation(double yaw, double (&r)[9])
{
    // R = Ry(-yaw): the camera's axis (sin yaw, 0, cos yaw) maps to (0, 0, 1).
    const double c = std::cos(yaw), s = std::sin(yaw);
    const double m[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
    for (int i = 0; i < 9; ++i) r[i] = m[i];
}

}  // namespace

void WideModel(std::vector<ZelvoCamera>* cameras, ZelvoRigModel* model)
{
    cameras->clear();
    for (int i = 0; i < 3; ++i) {
        ZelvoCamera c{};
        c.width = kCameraWidth;
        c.height = kCameraHeight;
        c.lens = ZELVO_LENS_PINHOLE;
        c.fx = c.fy = kFocal;
        // Pixel centres lie at whole coordinates, so the middle of columns 0 to 1919 is 959.5.
        c.cx = (kCameraWidth - 1) / 2.0;
        c.cy = (kCameraHeight - 1) / 2.0;
        c.distortion[0] = -0.1;
        Rotation((i - 1) * kYawStep, c.rotation);
        cameras->push_back(c);
    }
    *model = ZelvoRigModel{};
    model->cameraCount = 3;
    // Borrowed from the caller's vector, which must outlive the model and not reallocate.
    model->cameras = cameras->data();
    model->projection = ZELVO_PROJECTION_CYLINDRICAL;
    model->outputWidth = 5760;
    model->outputHeight = 1080;
    model->scale = kFocal;
    model->centreX = (5760 - 1) / 2.0;
    model->centreY = (1080 - 1) / 2.0;
    model->blendWidth = 64;
}

std::string TemporaryDirectory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zelvo-bench-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so the returned string is the name of the
    // new directory.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    return pattern;
}

void RemoveDirectory(const std::string& dir)
{
    // The file goes first because rmdir removes only an empty directory.
    std::remove((dir + "/rig.zelvo").c_str());
    rmdir(dir.c_str());
}

WideRig::WideRig()
{
    WideModel(&cameras, &model);
    const std::string dir = TemporaryDirectory();
    path = dir + "/rig.zelvo";
    if (Zelvo_CreateRig(&model, path.c_str()) != ZELVO_OK) throw std::runtime_error("the rig was refused");
    const std::uint8_t rc = Zelvo_InitCombineParam(&context, path.c_str());
    // Comes before the check of rc so that a failed load leaves no directory behind; path keeps
    // the name of the deleted file.
    RemoveDirectory(dir);
    if (rc != ZELVO_OK) throw std::runtime_error("the rig file did not load");

    // The fixed seed repeats the same frame content from run to run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> any(0, 255);
    for (const ZelvoCamera& c : cameras) {
        const std::size_t luma = std::size_t(c.width) * c.height;
        std::vector<std::uint8_t> f(luma * 3 / 2);
        for (auto& b : f) b = static_cast<std::uint8_t>(any(rng));
        frames.push_back(std::move(f));
    }
    for (std::size_t k = 0; k < cameras.size(); ++k) {
        ZelvoImage im{};
        im.format = ZELVO_FORMAT_I420;
        const std::size_t luma = std::size_t(cameras[k].width) * cameras[k].height;
        im.planes[0] = frames[k].data();
        im.planes[1] = frames[k].data() + luma;
        // Luma takes 2073600 bytes, so U starts there, V at 2592000, and the frame ends at
        // 3110400.
        im.planes[2] = frames[k].data() + luma * 5 / 4;
        im.strides[0] = cameras[k].width;
        im.strides[1] = im.strides[2] = cameras[k].width / 2;
        images.push_back(im);
    }
    const std::size_t luma = std::size_t(Width()) * Height();
    output.assign(luma * 3 / 2, 0);
    outputImage.format = ZELVO_FORMAT_I420;
    outputImage.planes[0] = output.data();
    outputImage.planes[1] = output.data() + luma;
    outputImage.planes[2] = output.data() + luma * 5 / 4;
    outputImage.strides[0] = Width();
    outputImage.strides[1] = outputImage.strides[2] = Width() / 2;
}

WideRig::~WideRig() { Zelvo_ReleaseRC(&context); }

std::size_t WideRig::FrameBytes() const
{
    std::size_t bytes = 0;
    for (const auto& f : frames) bytes += f.size();
    return bytes;
}

std::size_t WideRig::EntryBytes() const
{
    const zelvo::WideTable* table = zelvo::WideTableOf(context);
    if (table == nullptr) return 0;
    std::size_t entries = 0;
    for (std::size_t s = 0; s < table->spanCount; ++s) {
        const zelvo::WideSpan& span = table->spans[s];
        const std::size_t n = std::size_t(span.end - span.begin);
        if (span.kind == zelvo::kWideCamera) entries += n;
        // Both cameras contribute to a blend column, so a 64-column span counts 128 entries; other
        // span kinds add none.
        if (span.kind == zelvo::kWideBlend) entries += 2 * n;
    }
    return entries * sizeof(zelvo::WideEntry);
}

std::size_t WideRig::OutputBytes() const { return output.size(); }

}  // namespace zelvo_bench
