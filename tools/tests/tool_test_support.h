// Helpers for the tests of the zelvo tool: running it as a process, small
// config files written byte by byte, synthetic scenes and camera views
// under known transforms, and composition straight through the library to
// compare the tool's output with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zelvo.h"

namespace tooltest {

struct RunResult {
    int status = -1;          // exit status, or 128 + signal
    std::string out;          // standard output
    std::string err;          // standard error
};

// Runs the tool with the arguments; standard input from stdinPath (empty:
// /dev/null). Output is kept in files under the test's directory.
RunResult RunTool(const std::vector<std::string>& args, const std::filesystem::path& stdinPath = {});

// A fresh directory for the current test under ZELVO_TEST_TMP.
std::filesystem::path TestDir();

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::filesystem::path WriteText(const std::filesystem::path& path, const std::string& text);

int Lines(const std::string& text);
// True when text contains words.
bool Has(const std::string& text, const std::string& words);

// Every failure: a status other than 0, one line on standard error that
// names the tool, nothing else there.
void ExpectOneLineFailure(const RunResult& run, int status, const std::string& words);

// Files in dir whose names start with prefix (leftover temporary files).
std::vector<std::string> FilesStartingWith(const std::filesystem::path& dir, const std::string& prefix);

// ---- config files --------------------------------------------------------

struct Header {
    std::uint16_t field[12] = {};   // mapWidth .. cropEndY, in file order
};
enum HeaderIndex {
    kMapWidth, kMapHeight, kLeftBlendStart, kLeftBlendEnd, kRightBlendStart, kRightBlendEnd,
    kFullStartX, kFullEndX, kCropStartX, kCropEndX, kCropStartY, kCropEndY
};

struct Config {
    Header header;
    std::vector<MapEntry> table;

    MapEntry& at(int x, int y) { return table[std::size_t(y) * header.field[kMapWidth] + std::size_t(x)]; }
    const MapEntry& at(int x, int y) const { return table[std::size_t(y) * header.field[kMapWidth] + std::size_t(x)]; }
};

std::vector<std::uint8_t> EncodeConfig(const Config& config);
Config DecodeConfig(const std::vector<std::uint8_t>& bytes);  // gtest failure when short

// A config for 16 x 8 cameras (panorama 48 x 8) in which every condition
// that composition relies on holds: every entry valid, blend zones
// [20, 24) and [24, 28), full-mode columns [8, 40), crop [12, 36) x [0, 8).
Config TinyConfig();

// ---- scenes and views ------------------------------------------------------

// A textured colour scene with plenty of corners and blobs, the same for
// the same seed.
cv::Mat MakeScene(int width, int height, std::uint64_t seed);

// The view that a camera of width x height sees when its panorama-to-image
// transform is panoramaToImage and the panorama shows the scene unchanged.
cv::Mat RenderView(const cv::Mat& scene, const cv::Matx33d& panoramaToImage, int width, int height);

cv::Matx33d QuadTransform(const double (&x)[4], const double (&y)[4], int width, int height);
cv::Point2d Apply(const cv::Matx33d& h, double x, double y);

// ---- composing through the library -----------------------------------------

// Loads the config, selects the mode (0 full, 1 cropped) and composes the
// three I420 frames; returns the output frame and its size.
struct Composed {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
};
Composed ComposeDirect(const std::filesystem::path& config, int mode, const std::vector<std::uint8_t>& left,
                       const std::vector<std::uint8_t>& centre, const std::vector<std::uint8_t>& right, int width,
                       int height);

std::vector<std::uint8_t> ToI420(const cv::Mat& bgr);
cv::Mat FromI420(const std::vector<std::uint8_t>& bytes, int width, int height);

// A clip of 8-bit BGR frames of one size, 10 a second, written by OpenCV:
// "MJPG" through its own MJPEG writer (cv::CAP_OPENCV_MJPEG, at the highest
// quality), any other fourcc through FFmpeg. False when the writer cannot
// be opened (the FFmpeg build lacks the codec).
bool WriteClip(const std::filesystem::path& path, const char* fourcc, const std::vector<cv::Mat>& frames);

}  // namespace tooltest
