// The same panorama the way a user would compose it with OpenCV, for
// comparison: cv::remap of the side luma with INTER_LINEAR on fixed-point
// maps from cv::convertMaps, INTER_NEAREST chroma on half-size maps,
// the centre strip copied, the blend zones by cv::blendLinear with ramp
// weights. The maps and weights are made once, outside the timed loop,
// from the rig's table; the output goes into the same buffer layout.
//
// Names: OpenCV/<threads>/<W>x<H>/<full|crop>, threads 1 (cv::setNumThreads(1))
// or all (every core OpenCV sees).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "rig.h"

namespace {

using zelvo_bench::Rig;

// One side region of one plane: the output columns it covers and its maps.
struct SideMaps {
    cv::Rect out;  // in the output plane
    cv::Mat map1;  // CV_16SC2
    cv::Mat map2;  // CV_16UC1 for linear luma, empty for nearest chroma
};

// One blend zone of one plane.
struct Zone {
    cv::Rect out;     // in the output plane
    cv::Rect centre;  // the same columns in the centre frame's plane
    cv::Mat sideWeight, centreWeight;  // CV_32FC1 ramps
};

// Index 0 is the left side and 1 the right. Chroma rectangles are in half-resolution units, and
// the one chroma set serves both U and V.
struct Plan {
    SideMaps lumaSides[2];
    SideMaps chromaSides[2];
    Zone lumaZones[2];
    Zone chromaZones[2];
    cv::Rect lumaCentreOut, lumaCentreIn, chromaCentreOut, chromaCentreIn;
};

// Maps of output columns begin .. end - 1 (panorama columns) of the rig's
// window; chroma maps cover every second column and row.
SideMaps MakeSide(const Rig& rig, int begin, int end, bool chroma)
{
    const int x0 = rig.WindowX0(), y0 = rig.WindowY0(), n = rig.WindowHeight();
    const int step = chroma ? 2 : 1;
    // The halving loses nothing at the registered sizes, because window bounds and blend columns
    // are even there. Cropped 1080 rows run from 66 to 1014, giving 948 luma and 474 chroma rows.
    const int cols = (end - begin) / step, rows = n / step;
    cv::Mat mapX(rows, cols, CV_32FC1), mapY(rows, cols, CV_32FC1);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int x = begin + c * step, y = y0 + r * step;
            const MapEntry& e = rig.map[std::size_t(y) * rig.context.mapWidth + std::size_t(x)];
            // Far enough out that all four neighbours of a linear sample miss the image. A
            // position such as -0.5 would mix the first column into the border value.
            float u = -10, v = -10;  // outside: the border value
            if (e.valid != 0) {
                if (chroma) {
                    // Integer division picks the chroma sample that covers the luma pixel: srcX
                    // 101 gives 50.
                    u = static_cast<float>(e.srcX / 2);
                    v = static_cast<float>(e.srcY / 2);
                } else {
                    // The weight is the share of the left pixel in 256ths, so the fraction is its
                    // complement. Source position 10.25 is stored as srcX 10 and weightX 192, and
                    // 10 + 64 / 256 gives 10.25 again. The divisor must be floating point, or the
                    // fraction would be cut to 0.
                    u = static_cast<float>(e.srcX + (256 - e.weightX) / 256.0);
                    v = static_cast<float>(e.srcY + (256 - e.weightY) / 256.0);
                }
            }
            mapX.at<float>(r, c) = u;
            mapY.at<float>(r, c) = v;
        }
    SideMaps s;
    // The output starts at the window's first column and row. The top is 0 because y0 already went
    // into the table lookup.
    s.out = cv::Rect((begin - x0) / step, 0, cols, rows);
    // The last argument asks for nearest-neighbour maps, which hold rounded positions only. For
    // luma the fraction goes into map2 in steps of 1/32 pixel, coarser than the table's 1/256.
    cv::convertMaps(mapX, mapY, s.map1, s.map2, CV_16SC2, chroma);
    return s;
}

Zone MakeZone(const Rig& rig, int begin, int end, bool leftZone, bool chroma)
{
    const int x0 = rig.WindowX0(), y0 = rig.WindowY0(), n = rig.WindowHeight(), W = rig.W;
    const int step = chroma ? 2 : 1;
    const int zoneBegin = leftZone ? rig.context.leftBlendStart : rig.context.rightBlendStart;
    const int zoneEnd = leftZone ? rig.context.leftBlendEnd : rig.context.rightBlendEnd;
    const int cols = (end - begin) / step, rows = n / step;
    Zone z;
    z.out = cv::Rect((begin - x0) / step, 0, cols, rows);
    // The centre frame begins at panorama column W. For W = 1920 the left zone starts at 1936,
    // which is centre column 16 in luma and 8 in chroma.
    z.centre = cv::Rect((begin - W) / step, y0 / step, cols, rows);
    z.sideWeight.create(rows, cols, CV_32FC1);
    z.centreWeight.create(rows, cols, CV_32FC1);
    for (int c = 0; c < cols; ++c) {
        const int x = begin + c * step;
        const float d = static_cast<float>(zoneEnd - zoneBegin);
        // The side's share falls towards the centre strip. Over 48 luma columns the left zone goes
        // from 1 down to 1/48, and the right zone from 0 up to 47/48. Chroma takes every second
        // value of the same ramp.
        const float side = leftZone ? (zoneEnd - x) / d : (x - zoneBegin) / d;
        z.sideWeight.col(c).setTo(side);
        // The two weights add up to 1, so equal inputs keep their brightness through the zone.
        z.centreWeight.col(c).setTo(1.0f - side);
    }
    return z;
}

Plan MakePlan(const Rig& rig)
{
    const CombineParam& c = rig.context;
    const int x0 = rig.WindowX0(), x1 = x0 + rig.WindowWidth(), y0 = rig.WindowY0(), n = rig.WindowHeight();
    const int W = rig.W;
    Plan p;
    for (int chroma = 0; chroma < 2; ++chroma) {
        SideMaps* sides = chroma ? p.chromaSides : p.lumaSides;
        Zone* zones = chroma ? p.chromaZones : p.lumaZones;
        // The side regions run through their blend zones up to the centre strip, because blending
        // needs the side's pixels already in the output. Left side, strip and right side together
        // cover the window without overlapping.
        sides[0] = MakeSide(rig, x0, c.leftBlendEnd, chroma != 0);
        sides[1] = MakeSide(rig, c.rightBlendStart, x1, chroma != 0);
        zones[0] = MakeZone(rig, c.leftBlendStart, c.leftBlendEnd, true, chroma != 0);
        zones[1] = MakeZone(rig, c.rightBlendStart, c.rightBlendEnd, false, chroma != 0);
        const int step = chroma ? 2 : 1;
        const cv::Rect out((c.leftBlendEnd - x0) / step, 0, (c.rightBlendStart - c.leftBlendEnd) / step, n / step);
        // For W = 1920 the strip covers panorama columns 1984 to 3775, so it is 1792 wide and
        // starts at centre column 64. In chroma it is 896 wide and starts at 32.
        const cv::Rect in((c.leftBlendEnd - W) / step, y0 / step, out.width, out.height);
        (chroma ? p.chromaCentreOut : p.lumaCentreOut) = out;
        (chroma ? p.chromaCentreIn : p.lumaCentreIn) = in;
    }
    return p;
}

// Fills one plane in a fixed order: both sides, then the centre strip, then the zones. Blending
// comes after the remaps because it reads the side pixels they left in the output.
void ComposePlane(const Plan& p, bool chroma, const cv::Mat& left, const cv::Mat& centre, const cv::Mat& right,
                  cv::Mat& out)
{
    const SideMaps* sides = chroma ? p.chromaSides : p.lumaSides;
    const Zone* zones = chroma ? p.chromaZones : p.lumaZones;
    const int interpolation = chroma ? cv::INTER_NEAREST : cv::INTER_LINEAR;
    // Positions outside the side image become black: luma 0 with neutral chroma 128.
    const cv::Scalar border = chroma ? cv::Scalar(128) : cv::Scalar(0);
    // These are views into the output plane. Their size and type match what remap produces, so it
    // writes in place; a mismatch would make it allocate a new matrix and leave the output
    // untouched.
    cv::Mat leftOut = out(sides[0].out), rightOut = out(sides[1].out);
    cv::remap(left, leftOut, sides[0].map1, sides[0].map2, interpolation, cv::BORDER_CONSTANT, border);
    cv::remap(right, rightOut, sides[1].map1, sides[1].map2, interpolation, cv::BORDER_CONSTANT, border);
    const cv::Rect& centreOut = chroma ? p.chromaCentreOut : p.lumaCentreOut;
    const cv::Rect& centreIn = chroma ? p.chromaCentreIn : p.lumaCentreIn;
    cv::Mat strip = out(centreOut);
    centre(centreIn).copyTo(strip);
    for (int z = 0; z < 2; ++z) {
        cv::Mat zoneOut = out(zones[z].out);
        // The zone is both source and destination, which works because each result pixel depends
        // only on the same position in the inputs.
        cv::blendLinear(zoneOut, centre(zones[z].centre), zones[z].sideWeight, zones[z].centreWeight, zoneOut);
    }
}

// Keeps a reference, so the Rig must outlive it.
struct OpenCvRig {
    explicit OpenCvRig(Rig& r) : rig(r), plan(MakePlan(r)) {}
    Rig& rig;
    Plan plan;
};

// Returns one cached rig and plan per size and mode, so repeated calls of a benchmark and both
// thread settings share them.
OpenCvRig& OpenCvRigFor(int width, int height, bool cropped)
{
    static std::vector<std::unique_ptr<Rig>> rigs;
    // Declared after rigs and therefore destroyed before it, so no plan outlives the rig it refers
    // to.
    static std::vector<std::unique_ptr<OpenCvRig>> plans;
    for (auto& p : plans)
        if (p->rig.W == width && p->rig.H == height && (p->rig.context.showMode != 0) == cropped) return *p;
    rigs.push_back(std::make_unique<Rig>(width, height, cropped, false));
    plans.push_back(std::make_unique<OpenCvRig>(*rigs.back()));
    return *plans.back();
}

void BM_OpenCv(benchmark::State& state, int width, int height, bool cropped, bool allThreads)
{
    OpenCvRig& o = OpenCvRigFor(width, height, cropped);
    Rig& r = o.rig;
    // The thread count is a process-wide OpenCV setting, so it is put back after the loop.
    const int previous = cv::getNumThreads();
    cv::setNumThreads(allThreads ? cv::getNumberOfCPUs() : 1);
    const int W = r.W, H = r.H, w = r.WindowWidth(), n = r.WindowHeight();
    // These matrices wrap the rig's vectors without copying them.
    const cv::Mat leftY(H, W, CV_8UC1, r.leftY.data()), leftU(H / 2, W / 2, CV_8UC1, r.leftU.data()),
        leftV(H / 2, W / 2, CV_8UC1, r.leftV.data());
    const cv::Mat centerY(H, W, CV_8UC1, r.centerY.data()), centerU(H / 2, W / 2, CV_8UC1, r.centerU.data()),
        centerV(H / 2, W / 2, CV_8UC1, r.centerV.data());
    const cv::Mat rightY(H, W, CV_8UC1, r.rightY.data()), rightU(H / 2, W / 2, CV_8UC1, r.rightU.data()),
        rightV(H / 2, W / 2, CV_8UC1, r.rightV.data());
    std::uint8_t* out = r.output.data();
    // The planes follow each other without gaps, sized by the window and not by the panorama. A
    // 3200 x 948 window has 3033600 luma bytes, so U starts there and V a quarter further on, at
    // 3792000.
    const std::size_t lumaBytes = std::size_t(w) * n;
    cv::Mat outY(n, w, CV_8UC1, out), outU(n / 2, w / 2, CV_8UC1, out + lumaBytes),
        outV(n / 2, w / 2, CV_8UC1, out + lumaBytes * 5 / 4);
    for (auto _ : state) {
        ComposePlane(o.plan, false, leftY, centerY, rightY, outY);
        ComposePlane(o.plan, true, leftU, centerU, rightU, outU);
        ComposePlane(o.plan, true, leftV, centerV, rightV, outV);
        // Makes the compiler treat the output as observed, so the writes cannot be dropped.
        benchmark::ClobberMemory();
    }
    cv::setNumThreads(previous);
    // One frame per iteration, which the library multiplies by the iterations and divides by the
    // elapsed time.
    state.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = allThreads ? cv::getNumberOfCPUs() : 1;
}

int Register()
{
    const int sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};
    // Two modes, four sizes and two thread settings give 16 benchmarks.
    for (bool cropped : {false, true})
        for (const auto& s : sizes)
            for (bool all : {false, true}) {
                const std::string name = std::string("OpenCV/") + (all ? "all" : "1") + "/" + std::to_string(s[0]) +
                                         "x" + std::to_string(s[1]) + "/" + (cropped ? "crop" : "full");
                // With all cores at work, the calling thread's CPU time would leave out the other
                // threads, so wall-clock time is measured.
                benchmark::RegisterBenchmark(name.c_str(), BM_OpenCv, s[0], s[1], cropped, all)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
    return 0;
}

const int registered = Register();

}  // namespace
