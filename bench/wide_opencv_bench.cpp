// The wide rig (bench/wide_rig.h) composed the way a user would with
// OpenCV, for comparison: for each camera, cv::remap of its Y, U and V
// planes over the output region it covers (every column where the table
// samples it, all rows), from fixed-point maps made by cv::convertMaps
// (CV_16SC2) out of the table's positions, INTER_LINEAR; then each pair of
// neighbours' blend zones by cv::blendLinear over the zones' columns with
// ramp weights, each camera's own columns copied row by row, and the
// uncovered columns set to black. Maps and weights are made once, outside
// the timed loop.
//
// Names: Wide/OpenCV/<threads>, threads 1 (cv::setNumThreads(1)) or all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/wide_table.h"
#include "wide_rig.h"
#include "zelvo.h"

namespace {

using zelvo_bench::WideRig;

// One camera over one kind of plane (luma, or both chroma planes).
struct CameraMaps {
    int x0 = 0, x1 = 0;   // the output columns it covers
    cv::Mat map1, map2;   // CV_16SC2 and CV_16UC1 over x0 .. x1 - 1, all rows
    cv::Mat canvas[2];    // the remapped planes (Y; or U and V)
};

// The blend zones between two cameras: the columns any row blends them in,
// and weights that give the zone's ramp there and the owner's pixels
// elsewhere (the spans' copies overwrite those afterwards).
struct PairZone {
    int first = 0, second = 0;
    int x0 = 0, x1 = 0;
    cv::Mat firstWeight, secondWeight;  // CV_32FC1, rows x (x1 - x0)
};

struct PlanePlan {
    int width = 0, height = 0;
    std::vector<CameraMaps> cameras;
    std::vector<PairZone> zones;
};

const zelvo::WideRow& RowOf(const zelvo::WideTable& t, bool chroma, int r)
{
    return chroma ? zelvo::ChromaRowOf(t, r) : zelvo::LumaRowOf(t, r);
}

PlanePlan MakePlan(const WideRig& rig, bool chroma)
{
    const zelvo::WideTable& t = *zelvo::WideTableOf(rig.context);
    PlanePlan p;
    p.width = chroma ? t.width / 2 : t.width;
    p.height = chroma ? t.height / 2 : t.height;
    const int n = static_cast<int>(t.cameraCount);
    p.cameras.resize(std::size_t(n));
    std::vector<int> lo(std::size_t(n), 1 << 30), hi(std::size_t(n), -1);
    for (int r = 0; r < p.height; ++r) {
        const zelvo::WideRow& row = RowOf(t, chroma, r);
        for (std::uint32_t i = 0; i < row.spanCount; ++i) {
            const zelvo::WideSpan& s = t.spans[row.firstSpan + i];
            if (s.kind == zelvo::kWideUncovered) continue;
            for (int cam : {int{s.first}, s.kind == zelvo::kWideBlend ? int{s.second} : -1}) {
                if (cam < 0) continue;
                lo[std::size_t(cam)] = std::min<int>(lo[std::size_t(cam)], s.begin);
                hi[std::size_t(cam)] = std::max<int>(hi[std::size_t(cam)], s.end);
            }
            if (s.kind == zelvo::kWideBlend) {
                auto it = std::find_if(p.zones.begin(), p.zones.end(),
                                       [&](const PairZone& z) { return z.first == s.first && z.second == s.second; });
                if (it == p.zones.end()) {
                    p.zones.push_back(PairZone{s.first, s.second, s.begin, s.end, {}, {}});
                } else {
                    it->x0 = std::min<int>(it->x0, s.begin);
                    it->x1 = std::max<int>(it->x1, s.end);
                }
            }
        }
    }
    std::vector<cv::Mat> mapX(static_cast<std::size_t>(n)), mapY(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        CameraMaps& c = p.cameras[std::size_t(k)];
        c.x0 = hi[std::size_t(k)] < 0 ? 0 : lo[std::size_t(k)];
        c.x1 = std::max(c.x0, hi[std::size_t(k)]);
        mapX[std::size_t(k)] = cv::Mat(p.height, std::max(1, c.x1 - c.x0), CV_32FC1, cv::Scalar(-10.0f));
        mapY[std::size_t(k)] = cv::Mat(p.height, std::max(1, c.x1 - c.x0), CV_32FC1, cv::Scalar(-10.0f));
    }
    for (PairZone& z : p.zones) {
        z.firstWeight = cv::Mat(p.height, z.x1 - z.x0, CV_32FC1, cv::Scalar(0.5f));
        z.secondWeight = cv::Mat(p.height, z.x1 - z.x0, CV_32FC1, cv::Scalar(0.5f));
    }
    for (int r = 0; r < p.height; ++r) {
        const zelvo::WideRow& row = RowOf(t, chroma, r);
        for (std::uint32_t i = 0; i < row.spanCount; ++i) {
            const zelvo::WideSpan& s = t.spans[row.firstSpan + i];
            if (s.kind == zelvo::kWideUncovered) continue;
            auto place = [&](int cam, std::uint32_t entries) {
                const CameraMaps& c = p.cameras[std::size_t(cam)];
                for (int x = s.begin; x < s.end; ++x) {
                    const zelvo::WideEntry& e = t.entries[entries + std::uint32_t(x - s.begin)];
                    mapX[std::size_t(cam)].at<float>(r, x - c.x0) = static_cast<float>(e.x + (256 - e.weightX) / 256.0);
                    mapY[std::size_t(cam)].at<float>(r, x - c.x0) = static_cast<float>(e.y + (256 - e.weightY) / 256.0);
                }
            };
            place(s.first, s.entries);
            if (s.kind != zelvo::kWideBlend) continue;
            place(s.second, s.secondEntries);
            for (PairZone& z : p.zones) {
                if (z.first != s.first || z.second != s.second) continue;
                for (int x = s.begin; x < s.end; ++x) {
                    const float w = static_cast<float>(s.fadeOrigin - x) / static_cast<float>(s.fadeDivisor);
                    z.firstWeight.at<float>(r, x - z.x0) = w;
                    z.secondWeight.at<float>(r, x - z.x0) = 1.0f - w;
                }
            }
        }
    }
    for (int k = 0; k < n; ++k) {
        CameraMaps& c = p.cameras[std::size_t(k)];
        cv::convertMaps(mapX[std::size_t(k)], mapY[std::size_t(k)], c.map1, c.map2, CV_16SC2);
        for (cv::Mat& canvas : c.canvas) canvas.create(p.height, std::max(1, c.x1 - c.x0), CV_8UC1);
    }
    return p;
}

struct OpenCvWide {
    explicit OpenCvWide(WideRig& r) : rig(r), luma(MakePlan(r, false)), chroma(MakePlan(r, true)) {}
    WideRig& rig;
    PlanePlan luma, chroma;
};

OpenCvWide& TheOpenCvRig()
{
    static WideRig rig;
    static OpenCvWide o(rig);
    return o;
}

// One plane kind: sources[k] and outs the camera planes and output planes
// (one for luma, U and V for chroma).
void ComposePlanes(const zelvo::WideTable& t, PlanePlan& p, bool chroma, const std::vector<std::vector<cv::Mat>>& sources,
                   const std::vector<cv::Mat>& outs)
{
    const int planes = static_cast<int>(outs.size());
    const std::uint8_t uncovered = chroma ? 128 : 16;
    for (std::size_t k = 0; k < p.cameras.size(); ++k) {
        CameraMaps& c = p.cameras[k];
        if (c.x1 <= c.x0) continue;
        for (int q = 0; q < planes; ++q)
            cv::remap(sources[k][std::size_t(q)], c.canvas[q], c.map1, c.map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar(uncovered));
    }
    for (int q = 0; q < planes; ++q) {
        for (const PairZone& z : p.zones) {
            const CameraMaps& a = p.cameras[std::size_t(z.first)];
            const CameraMaps& b = p.cameras[std::size_t(z.second)];
            cv::Mat dst = outs[std::size_t(q)](cv::Rect(z.x0, 0, z.x1 - z.x0, p.height));
            cv::blendLinear(a.canvas[q](cv::Rect(z.x0 - a.x0, 0, z.x1 - z.x0, p.height)),
                            b.canvas[q](cv::Rect(z.x0 - b.x0, 0, z.x1 - z.x0, p.height)), z.firstWeight, z.secondWeight,
                            dst);
        }
        for (int r = 0; r < p.height; ++r) {
            const zelvo::WideRow& row = RowOf(t, chroma, r);
            cv::Mat plane = outs[std::size_t(q)];  // shares the output's pixels
            std::uint8_t* out = plane.ptr<std::uint8_t>(r);
            for (std::uint32_t i = 0; i < row.spanCount; ++i) {
                const zelvo::WideSpan& s = t.spans[row.firstSpan + i];
                const std::size_t n = std::size_t(s.end - s.begin);
                if (s.kind == zelvo::kWideUncovered) {
                    std::memset(out + s.begin, uncovered, n);
                } else if (s.kind == zelvo::kWideCamera) {
                    const CameraMaps& c = p.cameras[s.first];
                    std::memcpy(out + s.begin, c.canvas[q].ptr<std::uint8_t>(r) + (s.begin - c.x0), n);
                }
            }
        }
    }
}

void BM_WideOpenCv(benchmark::State& state, bool allThreads)
{
    OpenCvWide& o = TheOpenCvRig();
    WideRig& r = o.rig;
    const zelvo::WideTable& t = *zelvo::WideTableOf(r.context);
    const int previous = cv::getNumThreads();
    cv::setNumThreads(allThreads ? cv::getNumberOfCPUs() : 1);
    std::vector<std::vector<cv::Mat>> lumaSources, chromaSources;
    for (std::size_t k = 0; k < r.cameras.size(); ++k) {
        const int w = r.cameras[k].width, h = r.cameras[k].height;
        std::uint8_t* f = r.frames[k].data();
        const std::size_t luma = std::size_t(w) * std::size_t(h);
        lumaSources.push_back({cv::Mat(h, w, CV_8UC1, f)});
        chromaSources.push_back(
            {cv::Mat(h / 2, w / 2, CV_8UC1, f + luma), cv::Mat(h / 2, w / 2, CV_8UC1, f + luma * 5 / 4)});
    }
    const int w = r.Width(), n = r.Height();
    std::uint8_t* out = r.output.data();
    const std::size_t lumaBytes = std::size_t(w) * std::size_t(n);
    const std::vector<cv::Mat> lumaOut{cv::Mat(n, w, CV_8UC1, out)};
    const std::vector<cv::Mat> chromaOut{cv::Mat(n / 2, w / 2, CV_8UC1, out + lumaBytes),
                                         cv::Mat(n / 2, w / 2, CV_8UC1, out + lumaBytes * 5 / 4)};
    for (auto _ : state) {
        ComposePlanes(t, o.luma, false, lumaSources, lumaOut);
        ComposePlanes(t, o.chroma, true, chromaSources, chromaOut);
        benchmark::ClobberMemory();
    }
    cv::setNumThreads(previous);
    // The same panorama as ours but for rounding: the mean difference of
    // the bytes shows that it is (a fraction of a level).
    std::vector<std::uint8_t> ours(r.output.size());
    ZelvoImage image = r.outputImage;
    image.planes[0] = ours.data();
    image.planes[1] = ours.data() + lumaBytes;
    image.planes[2] = ours.data() + lumaBytes * 5 / 4;
    if (Zelvo_ComposeRig(r.images.data(), static_cast<std::uint32_t>(r.images.size()), &image, 0, 0xFFFF, &r.context) !=
        ZELVO_OK)
        state.SkipWithError("composition refused the rig");
    double difference = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) difference += std::abs(int{ours[i]} - int{out[i]});
    state.counters["mean difference"] = difference / static_cast<double>(ours.size());
    state.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = allThreads ? cv::getNumberOfCPUs() : 1;
}

int Register()
{
    benchmark::RegisterBenchmark("Wide/OpenCV/1", BM_WideOpenCv, false)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Wide/OpenCV/all", BM_WideOpenCv, true)->Unit(benchmark::kMillisecond)->UseRealTime();
    return 0;
}

const int registered = Register();

}  // namespace
