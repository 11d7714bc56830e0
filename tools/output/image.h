// Still images as the panorama output: encoded in the format the output's
// name ends in.
#pragma once

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

namespace zelvo::tool {

class OutputFile;

// The encoder's extension for an image written to output, from the end of
// its name: ".png", ".jpg" (also for .jpeg), ".tif" (also .tiff), ".bmp" or
// ".webp"; ".png" for standard output, a descriptor or a FIFO without an
// extension. UsageError for any other name, before anything is written.
std::string ImageFormat(const OutputFile& output);

// Encodes an image in the format ImageFormat() names and writes it through
// an OutputFile ("-" writes standard output).
void SaveImage(OutputFile& output, const cv::Mat& image);
void SaveImage(const std::filesystem::path& path, const cv::Mat& image);

}  // namespace zelvo::tool
