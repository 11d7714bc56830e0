// zelvo calibrate: from point pairs (a pairs file, or found in three stills
// with --auto) to a config file, through Zelvo_MarkPoint. The config is
// written under a temporary name, given the fitted cropped rectangle and
// checked (the conditions composition relies on, the reprojection error of
// each side); it replaces the final name only when the checks pass, or with
// --force.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "calibration/calibration.h"
#include "cli_checks.h"
#include "commands.h"
#include "base/common.h"
#include "info/config_check.h"
#include "info/config_reader.h"
#include "calibration/crop.h"
#include "base/frames.h"
#include "input/image.h"
#include "base/output_file.h"
#include "calibration/pairs.h"
#include "report.h"

namespace zelvo::tool {

// Declares the calibrate subcommand and carries it out. AddCalibrateCommand binds each flag to a
// field of one CalibrateOptions, which must outlive the parse because CLI11 keeps references to
// those fields, and RunCalibrate reads them afterwards. A run turns either input into one
// PairsFile, has CalibrateFromPairs write the output's temporary file, reads that back as a
// ConfigFile and measures it. Every failed check adds a line to one list of problems, and that
// list alone decides whether the file is committed, what is printed and whether the run ends in a
// ToolError. The unnamed namespace holds the text and worst-pair helpers for those lines.
CLI::App* AddCalibrateCommand(CLI::App& app, CalibrateOptions& options)
{
    CLI::App* command = app.add_subcommand("calibrate", "Fit the side cameras to the centre camera and write a config file");
    command->footer(
        "From a pairs file, or with --auto from three overlapping stills, whose pairs it finds (features,\n"
        "matching, RANSAC) and writes to a pairs file for review. A pairs file holds the camera frame size\n"
        "and 3 to 10 pairs a side, each point in the pixel grid of its own image:\n"
        "  {\"width\": 480, \"height\": 320,\n"
        "   \"left\":  [{\"left\": [400, 52], \"centre\": [31, 60]}, ...],\n"
        "   \"right\": [{\"centre\": [455, 70], \"right\": [22, 75]}, ...]}\n"
        "To mark pairs by hand, pick 4 to 10 details that both images show, spread over their overlap, and\n"
        "note each one's pixel position in either image (any viewer that shows the cursor's position will\n"
        "do); see \"Marking pairs by hand\" in docs/USER_GUIDE.md.\n"
        "The config gets the largest cropped rectangle without uncovered pixels (as 'zelvo crop --fit')\n"
        "unless --library-crop is given. It is then checked: every condition that composition relies on\n"
        "(as 'zelvo info' shows them), the rms reprojection error of each side (--max-error; with 5 pairs\n"
        "or fewer, also each pair's leave-one-out error) and a pair in each third of the overlap's height.\n"
        "When a check fails the command exits with 1, says what to try, and leaves CONFIG as it was;\n"
        "--force writes the config all the same (the status stays 1).");
    command->add_option("pairs", options.pairsFile, "pairs file (JSON) to calibrate from");
    // Exactly three values are demanded here, so RunCalibrate can index autoImages 0 to 2 as left,
    // centre and right once it has found the list not empty.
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
    // FiniteRange instead of CLI::Range, since a NaN threshold would pass the latter and then fail
    // every comparison made with it.
    command->add_option("--ransac-threshold", options.ransacThreshold,
                        "with --auto: largest reprojection error of an inlier, in pixels")
        ->capture_default_str()
        ->check(FiniteRange(0.1, 50.0));
    // Zero is allowed and then only an rms of exactly 0 passes. The default shown here is that of
    // the three-camera mode; the rig mode puts its own in place unless the option is given.
    command->add_option("--max-error", options.maxError,
                        "largest rms reprojection error of a side, in pixels, that passes the check")
        ->capture_default_str()
        ->type_name("PX")
        ->check(FiniteRange(0.0, 1000.0));
    command->add_flag("--force", options.force, "write the config also when a check fails");
    command->add_flag("--library-crop", options.libraryCrop,
                      "keep the cropped rectangle that the library stored instead of the fitted one");
    command->add_flag("-q,--quiet", options.quiet, "print nothing on success");
    // Has to come after --max-error and the footer are set: it looks that option up by name, which
    // CLI11 answers with an exception when it is missing, and appends to the footer text it finds.
    AddCalibrateRigOptions(command, options);
    return command;
}

namespace {

// Only the last extension is dropped before the new one goes on: site.cfg gives site.pairs.json,
// and out.pairs.json gives out.pairs.pairs.json, so the config's own name is not reused for the
// pairs.
std::filesystem::path DefaultPairsPath(const std::filesystem::path& config)
{
    std::filesystem::path path = config;
    path.replace_extension(".pairs.json");
    if (path == config) path += ".pairs.json";
    return path;
}

// The name column is six wide, the length of "right:", so the lines of both sides align. inlierRms
// is printed as it comes, without the "no fit" wording of Pixels.
void PrintSideSearch(const char* side, const SideSearch& search)
{
    std::printf("%-6s %d features against %d in the centre image, %d matches, %d inliers (%.2f px rms), "
                "%zu pairs kept\n",
                side, search.sideFeatures, search.centreFeatures, search.matches, search.inliers, search.inlierRms,
                search.pairs.size());
}

std::string PointText(const cv::Point& p)
{
    return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
}

// An infinite or NaN error becomes "no fit", so that the messages never show "inf px" or "nan px".
// Finite values are rounded to two decimals: 1.237 reads "1.24 px".
std::string Pixels(double value)
{
    if (!std::isfinite(value)) return "no fit";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f px", value);
    return text;
}

// The pair of a side that the others agree with least, and its
// leave-one-out error.
struct WorstPairOf {
    // Position in the side's own pair list, counted from 0 as the messages print it. -1 means that
    // no pair could be singled out, and error then has no meaning; test index before using either.
    int index = -1;
    double error = 0.0;
};

// LeaveOneOut yields one entry per pair in the order of the list, so the index that WorstPair
// picks in its result also names the pair in `pairs`. A negative pick is turned into the default
// WorstPairOf.
WorstPairOf FindWorstPair(const std::vector<PointPair>& pairs, int width)
{
    const std::vector<LeftOut> leftOut = LeaveOneOut(pairs, width);
    const int index = WorstPair(leftOut);
    if (index < 0) return {};
    return {index, leftOut[static_cast<std::size_t>(index)].error};
}

// What a broken condition means for a calibration, and what to try.
std::string ConditionHint(const Condition& c)
{
    // Hints are chosen by the condition's id, so a renamed id silently loses its hint. Each hint
    // starts with a colon because it is glued directly behind the closing bracket of the
    // condition's detail.
    if (c.id == "blend-in-centre") {
        return ": the blend zones, placed around the pairs' mean centre column, fall outside the centre image; "
               "mark pairs across the whole overlap, or give the cameras a wider overlap";
    }
    if (c.id == "frame-width" || c.id == "frame-height") {
        return ": I420 frames need an even camera width and height; check the width and height of the pairs";
    }
    // Conditions without advice of their own add nothing; the problem line then ends with the
    // detail.
    return "";
}

}  // namespace

// Returns kExitOk only when no check failed. Contradictory options are a UsageError and failed
// checks a ToolError, the latter thrown at the very end, after the commit decision and the report,
// so that a forced write still ends in an error.
int RunCalibrate(const CalibrateOptions& options)
{
    // The rig mode branches off first because it uses neither a pairs file nor --auto; the test
    // below would turn such a call down for having no input.
    if (!options.rigFrames.empty()) return RunCalibrateRig(options);
    const bool automatic = !options.autoImages.empty();
    // Equality catches both wrong cases at once. With both inputs given the two sides are true,
    // with neither they are false; exactly one input makes them differ and passes.
    if (automatic == !options.pairsFile.empty()) {
        throw UsageError(automatic ? "give either a pairs file or --auto LEFT CENTRE RIGHT, not both"
                                   : "give a pairs file or --auto LEFT CENTRE RIGHT");
    }
    if (!automatic && !options.writePairs.empty()) throw UsageError("--write-pairs goes with --auto");
    const std::filesystem::path configPath = options.output;
    // Both outputs are looked at before any input is read: an output that
    // is an input, or both outputs the same file, is refused.
    OutputFile configOutput(configPath, true);
    // Holds a value only with --auto. With a pairs file it stays empty, so each use outside the
    // automatic branches has to test it first, as the line for `quiet` does.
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
        // Compared as files and not as text, so that two spellings of one path are caught as well;
        // otherwise the config's commit would replace the pairs just written.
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

    // Both branches fill this one structure, and from CalibrateFromPairs on only the wording of
    // the advice depends on where the pairs came from. Pairs read from a file pass CheckPairs
    // first, since a person may have typed them.
    PairsFile pairs;
    if (automatic) {
        AutoPairOptions search;
        search.detector = ParseDetector(options.detector);
        search.maxPairs = options.maxPairs;
        search.ransacThreshold = options.ransacThreshold;
        // Sizes the library cannot take are refused before the pictures are decoded.
        const Stills stills =
            LoadStills(options.autoImages[0], options.autoImages[1], options.autoImages[2], [](cv::Size size) {
                // 3LL makes the product 64 bits wide, so a huge width cannot overflow int. A width
                // of 21845 gives 65535 and passes; 21846 gives 65538 and is refused.
                if (3LL * size.width > 65535 || size.height > 65535) {
                    throw ToolError("the images are " + SizeText(size.width, size.height) +
                                    "; three of them side by side exceed the panorama's 65535 x 65535 pixels");
                }
            });
        const cv::Mat& left = stills.left;
        const cv::Mat& centre = stills.centre;
        const cv::Mat& right = stills.right;
        // When SIFT finds too little to go on, ORB's different features may
        // find enough.
        const auto find = [&](const cv::Mat& side, const char* name) {
            try {
                return FindSidePairs(side, centre, name, search);
            } catch (const ToolError& error) {
                // Nothing is retried here. The error goes on with its status kept, and the hint is
                // added only if SIFT was in use; with ORB already chosen the error passes
                // unchanged.
                if (search.detector != Detector::kSift) throw;
                throw ToolError(std::string(error.what()) + "; --detector orb may find other features", error.status());
            }
        };
        // Both searches finish before the pairs file is written, so a side that fails leaves no
        // file with pairs for the other side only.
        const SideSearch leftSearch = find(left, "left");
        const SideSearch rightSearch = find(right, "right");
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

    // Everything below works on the output's temporary file; the final
    // name is touched only by the commit after the checks.
    CalibrateFromPairs(pairs, configOutput);
    const std::filesystem::path& written = configOutput.WritingPath();
    // Read back from the file so that everything below judges the table as the library stored it,
    // not the pairs that went in.
    ConfigFile config = ReadConfigFile(written);

    // The rectangle the library stores is checked at its corners only and
    // can leave uncovered wedges along its edges; the fitted one has none.
    const ConfigHeader library = config.header;
    // Stays empty in two cases: --library-crop was given, or FitCropRectangle found no rectangle.
    // The library's rectangle is then kept, and the report tells the two cases apart by
    // options.libraryCrop.
    std::optional<CropRectangle> fitted;
    if (!options.libraryCrop) fitted = FitCropRectangle(config);
    if (fitted) {
        const std::uint8_t stored = RunUninterrupted([&] {
            return Zelvo_UpdateConfigFile(
                static_cast<std::uint16_t>(fitted->x0), static_cast<std::uint16_t>(fitted->x1),
                static_cast<std::uint16_t>(fitted->y0), static_cast<std::uint16_t>(fitted->y1), written.c_str());
        });
        // Only the temporary file has been touched at this point, so throwing leaves the config
        // under its final name as it was.
        if (stored != ZELVO_OK) {
            throw ToolError("cannot store the fitted cropped rectangle in " + configOutput.Name() + ": " +
                            ResultWords(stored) + "; --library-crop keeps the library's");
        }
        // The update above changed the file only. The copy in memory has to follow, because
        // ExamineConfig and the printed summary take the rectangle from this header and would
        // otherwise show the library's.
        config.header.cropStartX = static_cast<std::uint16_t>(fitted->x0);
        config.header.cropEndX = static_cast<std::uint16_t>(fitted->x1);
        config.header.cropStartY = static_cast<std::uint16_t>(fitted->y0);
        config.header.cropEndY = static_cast<std::uint16_t>(fitted->y1);
    }

    // The checks.
    const ConfigReport report = ExamineConfig(config, written);
    const PairErrors errors[2] = {MeasurePairs(config, pairs.left, true), MeasurePairs(config, pairs.right, false)};
    // Index 0 is left and 1 is right in errors, sides, sideNames, worst and farthest alike; the
    // loops below rely on this common order.
    const std::vector<PointPair>* sides[2] = {&pairs.left, &pairs.right};
    const char* sideNames[2] = {"left", "right"};
    const int width = config.header.frameWidth();
    WorstPairOf worst[2];
    for (int s = 0; s < 2; ++s) worst[s] = FindWorstPair(*sides[s], width);
    // The largest leave-one-out error of each side: where the fit passes
    // through the pairs (nearly) exactly, the one figure that shows a bad one.
    WorstPairOf farthest[2];
    for (int s = 0; s < 2; ++s) {
        const std::vector<LeftOut> leftOut = LeaveOneOut(*sides[s], width);
        for (std::size_t i = 0; i < leftOut.size(); ++i) {
            // The first entry is always taken, later ones only when larger, so a tie keeps the
            // earlier pair: errors 0.4, 1.7, 1.7 leave index 1. An infinite error beats the finite
            // ones and then stays.
            if (farthest[s].index < 0 || !(leftOut[i].error <= farthest[s].error)) {
                farthest[s] = {static_cast<int>(i), leftOut[i].error};
            }
        }
    }

    std::vector<std::string> problems;
    for (const Condition& c : report.conditions) {
        // Each broken condition becomes a problem of its own, so one run shows all that has to be
        // put right.
        if (!c.holds) problems.push_back("composition would refuse it: " + c.text + " is broken (" + c.detail + ")" +
                                         ConditionHint(c));
    }
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g px", options.maxError);
    // Added where different pairs may cure the failure. It is worded by input, since the detector
    // and --max-pairs mean nothing to someone who marked the pairs by hand.
    const std::string tryInstead = automatic ? "; try --detector orb, fewer pairs (--max-pairs), or cameras with "
                                               "a wider overlap, or mark the pairs by hand in a pairs file (see "
                                               "\"Marking pairs by hand\" in docs/USER_GUIDE.md)"
                                             : "; mark other pairs, or cameras with a wider overlap";
    for (int s = 0; s < 2; ++s) {
        const std::string side = sideNames[s];
        // Has to come before the rms test, since an rms over no measured pairs says nothing. The
        // `continue` also skips the check of the overlap's thirds, so such a side is reported
        // once.
        if (errors[s].measured == 0) {
            problems.push_back("no transform can be recovered from the " + side +
                               " side of the table: too few valid entries" + tryInstead);
            continue;
        }
        // Written as a negation so that a NaN rms fails too, as `rms > maxError` would let it
        // through. With a limit of 2 an rms of 2.00 passes and 2.01 fails.
        if (!(errors[s].rms <= options.maxError)) {
            std::string text = "the " + side + " pairs fit with " + Pixels(errors[s].rms) + " rms (more than " + limit +
                               ", --max-error)";
            if (worst[s].index >= 0) {
                const PointPair& p = (*sides[s])[static_cast<std::size_t>(worst[s].index)];
                text += "; " + side + " pair " + std::to_string(worst[s].index) + " (centre " + PointText(p.centre) +
                        ", " + side + " " + PointText(p.side) + ") agrees least with the others, " +
                        Pixels(worst[s].error) + " from where they put it: check or remove it";
            }
            problems.push_back(text + tryInstead);
        } else if (static_cast<int>(sides[s]->size()) <= kNearlyExactPairs && farthest[s].index >= 0 &&
                   !(farthest[s].error <= options.maxError)) {
            // Reached only when the rms is within the limit but there are few pairs. A bad pair
            // can then pull the fit onto itself and keep the rms small; fitted without it, the
            // others show how far off it lies. With 4 pairs the text speaks of "the other 3".
            const PointPair& p = (*sides[s])[static_cast<std::size_t>(farthest[s].index)];
            problems.push_back("the " + std::to_string(sides[s]->size()) + " " + side + " pairs fit (nearly) exactly, " +
                               "so their " + Pixels(errors[s].rms) + " rms says little, but " + side + " pair " +
                               std::to_string(farthest[s].index) + " (centre " + PointText(p.centre) + ", " + side +
                               " " + PointText(p.side) + ") lies " + Pixels(farthest[s].error) +
                               " from where the other " + std::to_string(sides[s]->size() - 1) + " put it (more than " +
                               limit + ", --max-error): check the " + side + " pairs, or mark more" +
                               (automatic ? " (--max-pairs)" : ""));
        }
        // A third of the overlap without pairs leaves the fit free to bend
        // there, however well the pairs elsewhere agree.
        const RowRange overlap{0, config.header.frameHeight()};
        // The overlap is taken as the full height of the centre image, so with 320 rows each third
        // is about 107 high. A negative result means that no third is empty. The test stands apart
        // from the rms test, so a side can be reported for both.
        const int empty = EmptyThird(*sides[s], overlap);
        if (empty >= 0) {
            static const char* const kThirds[3] = {"upper", "middle", "lower"};
            const RowRange rows = OverlapThird(overlap, empty);
            problems.push_back("no " + side + " pair lies in the " + kThirds[empty] + " third of the overlap (rows " +
                               RangeText(rows.from, rows.to) + " of the centre image): mark " + side +
                               " pairs there, spread over the overlap's whole height");
        }
    }
    // --force overrides failed checks only. Errors thrown earlier, such as a failed calibration or
    // an unreadable input, never get this far.
    const bool keep = problems.empty() || options.force;
    if (keep) configOutput.Commit();

    if (!quiet) {
        if (!problems.empty()) {
            // Both formats take exactly one %s, the config's name; keep it so when rewording
            // either, as they share the argument.
            std::printf(keep ? "config written to %s although the checks failed (--force)\n"
                             : "config not written: %s is left as it was, the checks failed\n",
                        configOutput.Name().c_str());
        } else {
            std::printf("config written to %s\n", configOutput.Name().c_str());
        }
        // Printed also when the config was not kept. The figures then describe the rejected
        // result, which helps to see why it failed.
        PrintConfigSummary(config.header, "  ");
        if (fitted) {
            std::printf("  cropped rectangle fitted to the covered pixels (as 'zelvo crop --fit'); the library's was "
                        "columns %s, rows %s (--library-crop keeps it)\n",
                        RangeText(library.cropStartX, library.cropEndX).c_str(),
                        RangeText(library.cropStartY, library.cropEndY).c_str());
        } else if (options.libraryCrop) {
            std::printf("  cropped rectangle as the library stored it (--library-crop)\n");
        } else {
            std::printf("  cropped rectangle as the library stored it: no rectangle without uncovered pixels "
                        "encloses both blend zones\n");
        }
        std::printf("  reprojection error of the pairs through the written table:\n");
        for (int s = 0; s < 2; ++s) {
            PrintPairErrors(sideNames[s], errors[s], "    ");
            // Anything under 0.005 would print as "0.00 px", so words take its place: 0.004 gets
            // the sentence, 0.006 is shown as "0.01 px". A side without a worst pair gets neither
            // line.
            if (worst[s].index >= 0 && worst[s].error < 0.005) {
                std::printf("          leave-one-out: every pair lies where the others put it\n");
            } else if (worst[s].index >= 0) {
                std::printf("          leave-one-out: pair %d agrees least with the others, %s\n", worst[s].index,
                            Pixels(worst[s].error).c_str());
            }
        }
        if (problems.empty()) {
            std::printf("  checks passed: all %zu conditions hold, both sides within %s rms\n",
                        report.conditions.size(), limit);
        }
        // Pushes the report out before the throw below, so that it comes ahead of whatever is
        // printed for the error.
        std::fflush(stdout);
    }
    // Not subject to `quiet`: problems are raised even when the report is suppressed. They are
    // joined into one line, as in "NAME not written: first; second; --force writes the config all
    // the same".
    if (!problems.empty()) {
        std::string message = configOutput.Name() + (keep ? " written anyway (--force)" : " not written") + ": ";
        for (std::size_t i = 0; i < problems.size(); ++i) message += (i > 0 ? "; " : "") + problems[i];
        if (!keep) message += "; --force writes the config all the same";
        throw ToolError(message);
    }
    return kExitOk;
}

}  // namespace zelvo::tool
