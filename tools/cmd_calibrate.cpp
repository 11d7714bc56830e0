// zelvo calibrate: from point pairs (a pairs file, or found in three stills
// with --auto) to a config file, through Zelvo_MarkPoint.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "calibration.h"
#include "commands.h"
#include "common.h"
#include "config_reader.h"
#include "frames.h"
#include "output_file.h"
#include "pairs.h"
#include "report.h"

namespace zelvo::tool {

CLI::App* AddCalibrateCommand(CLI::App& app, CalibrateOptions& options)
{
    CLI::App* command = app.add_subcommand("calibrate", "Fit the side cameras to the centre camera and write a config file");
    command->footer(
        "From a pairs file, or with --auto from three overlapping stills, whose pairs it finds (features,\n"
        "matching, RANSAC) and writes to a pairs file for review. A pairs file holds the camera frame size\n"
        "and 3 to 10 pairs a side, each point in the pixel grid of its own image:\n"
        "  {\"width\": 480, \"height\": 320,\n"
        "   \"left\":  [{\"left\": [400, 52], \"centre\": [31, 60]}, ...],\n"
        "   \"right\": [{\"centre\": [455, 70], \"right\": [22, 75]}, ...]}");
    command->add_option("pairs", options.pairsFile, "pairs file (JSON) to calibrate from");
    command->add_option("--auto", options.autoImages,
                        "find the pairs in three stills (PNG or JPEG) of the same size: LEFT CENTRE RIGHT")
        ->expected(3)
        ->type_name("IMAGE");
    command->add_option("-o,--output", options.output, "config file to write")->required()->type_name("CONFIG");
    command->add_option("--write-pairs", options.writePairs,
                        "with --auto: where to write the pairs used (default: CONFIG with .pairs.json)")
        ->type_name("FILE");
    command->add_option("--detector", options.detector, "with --auto: feature detector, sift or orb")
        ->capture_default_str();
    command->add_option("--max-pairs", options.maxPairs, "with --auto: pairs to keep per side, 4 to 10")
        ->capture_default_str()
        ->check(CLI::Range(4, 10));
    command->add_option("--ransac-threshold", options.ransacThreshold,
                        "with --auto: largest reprojection error of an inlier, in pixels")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 50.0));
    command->add_flag("-q,--quiet", options.quiet, "print nothing on success");
    return command;
}

namespace {

std::filesystem::path DefaultPairsPath(const std::filesystem::path& config)
{
    std::filesystem::path path = config;
    path.replace_extension(".pairs.json");
    if (path == config) path += ".pairs.json";
    return path;
}

void PrintSideSearch(const char* side, const SideSearch& search)
{
    std::printf("%-6s %d features against %d in the centre image, %d matches, %d inliers (%.2f px rms), "
                "%zu pairs kept\n",
                side, search.sideFeatures, search.centreFeatures, search.matches, search.inliers, search.inlierRms,
                search.pairs.size());
}

}  // namespace

int RunCalibrate(const CalibrateOptions& options)
{
    const bool automatic = !options.autoImages.empty();
    if (automatic == !options.pairsFile.empty()) {
        throw UsageError(automatic ? "give either a pairs file or --auto LEFT CENTRE RIGHT, not both"
                                   : "give a pairs file or --auto LEFT CENTRE RIGHT");
    }
    if (!automatic && !options.writePairs.empty()) throw UsageError("--write-pairs goes with --auto");
    const std::filesystem::path configPath = options.output;
    // Both outputs are looked at before any input is read: an output that
    // is an input, or both outputs the same file, is refused.
    OutputFile configOutput(configPath, true);
    std::optional<OutputFile> pairsOutput;
    if (automatic) {
        configOutput.RefuseInputs({{"left image", options.autoImages[0]},
                                   {"centre image", options.autoImages[1]},
                                   {"right image", options.autoImages[2]}});
        pairsOutput.emplace(options.writePairs.empty() ? DefaultPairsPath(configPath)
                                                       : std::filesystem::path(options.writePairs),
                            true);
        pairsOutput->RefuseInputs({{"left image", options.autoImages[0]},
                                   {"centre image", options.autoImages[1]},
                                   {"right image", options.autoImages[2]}});
        if (pairsOutput->SameFileAs(configOutput)) {
            throw UsageError("the pairs file " + pairsOutput->Name() + " and the config " + configOutput.Name() +
                             " are the same file; give --write-pairs another name");
        }
    } else {
        configOutput.RefuseInputs({{"pairs file", options.pairsFile}});
    }
    // Reports go to standard output unless an output goes there.
    const bool quiet = options.quiet || configOutput.IsStandardOutput() ||
                       (pairsOutput && pairsOutput->IsStandardOutput());

    PairsFile pairs;
    if (automatic) {
        AutoPairOptions search;
        search.detector = ParseDetector(options.detector);
        search.maxPairs = options.maxPairs;
        search.ransacThreshold = options.ransacThreshold;
        const cv::Mat left = LoadImage(options.autoImages[0], "left");
        const cv::Mat centre = LoadImage(options.autoImages[1], "centre");
        const cv::Mat right = LoadImage(options.autoImages[2], "right");
        if (left.size() != centre.size() || right.size() != centre.size()) {
            throw ToolError("the three images differ in size: left " + SizeText(left.cols, left.rows) + ", centre " +
                            SizeText(centre.cols, centre.rows) + ", right " + SizeText(right.cols, right.rows));
        }
        const SideSearch leftSearch = FindSidePairs(left, centre, "left", search);
        const SideSearch rightSearch = FindSidePairs(right, centre, "right", search);
        pairs.width = centre.cols;
        pairs.height = centre.rows;
        pairs.left = leftSearch.pairs;
        pairs.right = rightSearch.pairs;
        // Written before calibrating, so that a person can inspect and edit
        // the pairs also when the library turns them down.
        WritePairsFile(*pairsOutput, pairs);
        if (!quiet) {
            PrintSideSearch("left:", leftSearch);
            PrintSideSearch("right:", rightSearch);
            std::printf("pairs written to %s\n", pairsOutput->Name().c_str());
        }
    } else {
        pairs = ReadPairsFile(options.pairsFile);
        CheckPairs(pairs, "pairs file " + Shown(options.pairsFile));
    }

    CalibrateFromPairs(pairs, configOutput);
    // The config is looked at before it takes its place.
    std::optional<ConfigFile> config;
    if (!quiet) config = ReadConfigFile(configOutput.WritingPath());
    configOutput.Commit();
    if (config) {
        std::printf("config written to %s\n", configOutput.Name().c_str());
        PrintConfigSummary(config->header, "  ");
        const PairErrors left = MeasurePairs(*config, pairs.left, true);
        const PairErrors right = MeasurePairs(*config, pairs.right, false);
        std::printf("  reprojection error of the pairs through the written table:\n");
        PrintPairErrors("left", left, "    ");
        PrintPairErrors("right", right, "    ");
    }
    return kExitOk;
}

}  // namespace zelvo::tool
