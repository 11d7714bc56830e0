// zelvo calibrate --rig: a wide rig's rotations (and, without lens files, a
// shared lens) from one overlapping frame per camera, written as a rig file
// through Zelvo_CreateRig with the model's JSON form beside it. Both are
// written under temporary names and replace the final names only when the
// checks pass, or with --force.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/common.h"
#include "base/output_file.h"
#include "calibration/rig_fit.h"
#include "cli_checks.h"
#include "commands.h"
#include "input/camera_frame.h"

namespace zelvo::tool {

// Adds the wide-rig options to the calibrate command and carries out that mode.
// AddCalibrateRigOptions expects a command that already has --max-error and a footer.
// RunCalibrateRig settles options, lens assignment and outputs before it loads a frame, then
// passes frames and lenses, both indexed by camera, to FitRig. CheckRigFile writes the temporary
// rig file and adds to the problems in the RigFit, so it has to run before the decision to keep.
// The rig and its JSON are committed together or not at all.
void AddCalibrateRigOptions(CLI::App* command, CalibrateOptions& options)
{
    command->add_option("--rig", options.rigFrames,
                        "calibrate a wide rig of 2 to 8 cameras from one frame each (a still, or the first frame "
                        "of a video: Y4M, MP4, MOV, MKV, AVI, ...), left to right")
        ->expected(2, 8)
        ->type_name("FRAME");
    command->add_option("--lens", options.rigLenses,
                        "with --rig: a lens file for every camera, or I=FILE for camera I (from 0); cameras "
                        "without one share a fitted focal length and k1")
        ->type_name("FILE");
    command->add_option("--lens-model", options.rigLensModel,
                        "with --rig: the lens model fitted for cameras without a lens file, pinhole or fisheye")
        ->capture_default_str();
    command->add_option("--projection", options.rigProjection, "with --rig: cylindrical, spherical or planar")
        ->capture_default_str();
    command->add_option("--blend", options.rigBlend, "with --rig: columns of each blend zone, even")
        ->capture_default_str()
        ->check(CLI::Range(0, 512));
    // Records that the user gave a limit, which the value alone cannot show: typing the
    // three-camera default must still count as a choice. The callback holds a reference to
    // options, which has to live until parsing is done.
    command->get_option("--max-error")->each([&options](const std::string&) { options.maxErrorGiven = true; });
    // footer() replaces the text, so the existing one is fetched and put in front.
    command->footer(command->get_footer() +
                    "\n\nWith --rig FRAME... the frames are matched pair by pair (neighbours, and the last with the\n"
                    "first when the views go all the way round), the rotations (and a shared lens) refined by bundle\n"
                    "adjustment, and CONFIG written as a rig file with its model as JSON beside it (CONFIG with\n"
                    ".json). Each pair must fit within --max-error (default 1 px for rigs) rms, with its matches\n"
                    "spread over the overlap; otherwise nothing is written unless --force.");
}

namespace {

// site.rig gives site.json. A config already called site.json would map to itself, and the model
// would then overwrite the rig, so it gets site.json.json instead.
std::filesystem::path ModelPath(const std::filesystem::path& config)
{
    std::filesystem::path path = config;
    path.replace_extension(".json");
    if (path == config) path += ".json";
    return path;
}

// Names must match exactly, in lower case; anything else is a UsageError, not a silent default.
std::uint32_t ParseProjection(const std::string& text)
{
    if (text == "cylindrical") return ZELVO_PROJECTION_CYLINDRICAL;
    if (text == "spherical") return ZELVO_PROJECTION_SPHERICAL;
    if (text == "planar") return ZELVO_PROJECTION_PLANAR;
    throw UsageError("projection '" + text + "' is none of cylindrical, spherical and planar");
}

double Degrees(double radians) { return radians * 180 / 3.14159265358979323846; }

// The camera's yaw (to the right), pitch (up) and roll about its axis, degrees.
void Angles(const ZelvoCamera& c, double* yaw, double* pitch, double* roll)
{
    // r[6] to r[8] is the viewing axis, with y pointing down: (0, 0, 1) gives yaw 0 and pitch 0,
    // (1, 0, 0) gives yaw 90. The pitch's argument is clamped because rounding can carry it just
    // past 1, where asin returns NaN.
    const double* r = c.rotation;
    *yaw = Degrees(std::atan2(r[6], r[8]));
    *pitch = Degrees(std::asin(std::max(-1.0, std::min(1.0, -r[7]))));
    // Roll is measured against a camera with the same viewing axis and no roll. `right` is level
    // and at right angles to the axis, `down` is the cross product of axis and `right`. The
    // camera's own x axis, r[0] to r[2], is then expressed in these two: along `right` it gives 0
    // degrees, along `down` 90.
    const double y = std::atan2(r[6], r[8]);
    const double right[3] = {std::cos(y), 0, -std::sin(y)};
    const double down[3] = {r[7] * right[2] - r[8] * right[1], r[8] * right[0] - r[6] * right[2],
                            r[6] * right[1] - r[7] * right[0]};
    *roll = Degrees(std::atan2(r[0] * down[0] + r[1] * down[1] + r[2] * down[2],
                               r[0] * right[0] + r[1] * right[1] + r[2] * right[2]));
}

}  // namespace

// Returns kExitOk only without problems; otherwise it throws after the report, also when --force
// wrote the files.
int RunCalibrateRig(const CalibrateOptions& options)
{
    if (!options.pairsFile.empty() || !options.autoImages.empty()) {
        throw UsageError("give either --rig FRAME... or a pairs file or --auto, not both");
    }
    if (!options.writePairs.empty()) throw UsageError("--write-pairs goes with --auto, not --rig");
    const std::size_t count = options.rigFrames.size();
    RigFitOptions fitOptions;
    fitOptions.projection = ParseProjection(options.rigProjection);
    fitOptions.detector = ParseDetector(options.detector);
    if (options.rigLensModel == "pinhole") fitOptions.freeLens = ZELVO_LENS_PINHOLE;
    else if (options.rigLensModel == "fisheye") fitOptions.freeLens = ZELVO_LENS_FISHEYE;
    else throw UsageError("lens model '" + options.rigLensModel + "' is neither pinhole nor fisheye");
    // The option's own check only bounds the value to 0 to 512; 33 gets through there and is
    // refused here, 0 is accepted.
    if (options.rigBlend % 2 != 0) throw UsageError("--blend must be even, not " + std::to_string(options.rigBlend));
    fitOptions.blend = options.rigBlend;
    // Without --max-error, options.maxError holds the default of the three-camera mode, which must
    // not leak into the rig's limit.
    fitOptions.maxError = options.maxErrorGiven ? options.maxError : 1.0;

    // Lens files: one for all cameras, or one a camera by index.
    std::vector<std::string> lensPaths(count);
    // Accepts "2=front.json" and "cam2=front.json" alike. A lone file whose name has this form is
    // read as an assignment too; writing it as ./2=front.json avoids that, as the whole text has
    // to match.
    static const std::regex indexed("(?:cam)?([0-9]+)=(.+)");
    for (const std::string& given : options.rigLenses) {
        std::smatch m;
        if (std::regex_match(given, m, indexed)) {
            // Cut to six digits, the number always fits, so stoul cannot throw out_of_range.
            // 1234567 becomes 123456, still far beyond the last camera, and gets the proper
            // message.
            const unsigned long index = std::stoul(m[1].str().substr(0, 6));
            if (index >= count) {
                throw UsageError("--lens " + given + ": the rig has cameras 0 to " + std::to_string(count - 1));
            }
            if (!lensPaths[index].empty()) throw UsageError("--lens: camera " + m[1].str() + " has two lens files");
            lensPaths[index] = m[2].str();
        } else {
            // A bare path stands for all cameras and is therefore accepted only as the sole
            // --lens; next to others it would overwrite their assignments.
            if (options.rigLenses.size() != 1) {
                throw UsageError("--lens " + given + ": with several --lens, each names its camera (I=FILE)");
            }
            for (std::string& p : lensPaths) p = given;
        }
    }

    OutputFile rigOutput(options.output, true);
    OutputFile modelOutput(ModelPath(options.output), true);
    std::vector<NamedInput> inputs;
    for (std::size_t i = 0; i < count; ++i) inputs.push_back({"camera " + std::to_string(i) + " frame", options.rigFrames[i]});
    for (std::size_t i = 0; i < count; ++i)
        if (!lensPaths[i].empty()) inputs.push_back({"camera " + std::to_string(i) + " lens file", lensPaths[i]});
    rigOutput.RefuseInputs(inputs);
    modelOutput.RefuseInputs(inputs);
    // The model's path is derived from the rig's, which makes no sense for standard output or a
    // device. This also means that the report can always go to standard output, so `quiet` depends
    // on the flag alone.
    if (rigOutput.IsStandardOutput() || !rigOutput.ReplacesFile()) {
        throw UsageError("the rig file must be a regular file (the model goes beside it)");
    }
    const bool quiet = options.quiet;

    std::vector<cv::Mat> frames;
    for (std::size_t i = 0; i < count; ++i) frames.push_back(LoadCameraFrame(options.rigFrames[i], "camera " + std::to_string(i)));
    // An entry left empty tells FitRig that the camera has no lens file and shares the fitted
    // lens.
    std::vector<std::optional<RigLens>> lenses(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!lensPaths[i].empty()) lenses[i] = ReadRigLens(lensPaths[i]);

    RigFit fit = FitRig(frames, lenses, fitOptions);
    const bool created = CheckRigFile(fit, rigOutput.WritingPath());
    // Model() points the model at fit.cameras, so the reference is good only while `fit` lives and
    // that vector is not resized.
    const ZelvoRigModel& model = fit.Model();
    const std::string json = FormatRigModelJson(model);
    std::FILE* jsonFile = modelOutput.Open();
    // A short write throws before either commit, so neither final name has been touched.
    if (std::fwrite(json.data(), 1, json.size(), jsonFile) != json.size()) {
        throw ToolError("cannot write " + modelOutput.Name() + ": " + ErrnoText(errno));
    }
    // A model the library refuses cannot be written, forced or not.
    const bool keep = created && (fit.problems.empty() || options.force);
    if (keep) {
        rigOutput.Commit();
        modelOutput.Commit();
    }

    if (!quiet) {
        const char* projection = model.projection == ZELVO_PROJECTION_PLANAR       ? "planar"
                                 : model.projection == ZELVO_PROJECTION_SPHERICAL ? "spherical"
                                                                                   : "cylindrical";
        std::printf("rig of %u cameras, %s output %s (%.2f px a radian%s), blend %u\n", model.cameraCount, projection,
                    SizeText(model.outputWidth, model.outputHeight).c_str(), model.scale,
                    fit.ring ? ", all the way round" : "", model.blendWidth);
        // A focal length of 0 means that every camera had a lens file, so there is no shared lens
        // to show.
        if (fit.focal > 0) {
            std::printf("  shared lens fitted: %s, focal length %.2f px, k1 %.5f\n",
                        fitOptions.freeLens == ZELVO_LENS_FISHEYE ? "fisheye" : "pinhole", fit.focal, fit.k1);
        }
        std::printf("  pair     matches   kept      rms    worst  leave-one-out  spread\n");
        for (const RigPairFigures& p : fit.pairs) {
            // Neighbouring pairs have b = a + 1, so b == 0 can only be the last camera with the
            // first. Such a pair may exist without closing a ring, hence the two remarks. Spread
            // is a share: 0.45 prints as 45%.
            std::printf("  %d-%d %11d %6d %5.2f px %5.2f px %9.2f px %6.0f%%%s\n", p.a, p.b, p.matches, p.kept, p.rms,
                        p.worst, p.leaveOneOut, 100 * p.spread, p.b == 0 ? (fit.ring ? "  (closes the ring)" : "  (the last and first views overlap)") : "");
        }
        for (std::size_t i = 0; i < fit.cameras.size(); ++i) {
            double yaw = 0, pitch = 0, roll = 0;
            Angles(fit.cameras[i], &yaw, &pitch, &roll);
            std::printf("  camera %zu: yaw %.2f, pitch %.2f, roll %.2f degrees\n", i, yaw, pitch, roll);
        }
        if (!fit.problems.empty()) {
            std::printf(keep ? "rig written to %s although the checks failed (--force)\n"
                             : "rig not written: %s is left as it was, the checks failed\n",
                        rigOutput.Name().c_str());
        } else {
            std::printf("rig written to %s, its model to %s\n", rigOutput.Name().c_str(), modelOutput.Name().c_str());
        }
        std::fflush(stdout);
    }
    if (!fit.problems.empty()) {
        std::string message = rigOutput.Name() + (keep ? " written anyway (--force)" : " not written") + ": ";
        for (std::size_t i = 0; i < fit.problems.size(); ++i) message += (i > 0 ? "; " : "") + fit.problems[i];
        // Comes before the --force advice, since forcing cannot help when the library has refused
        // the model.
        if (!created) message += "; the library wrote no rig file, so --force cannot write one either";
        else if (!keep) message += "; --force writes the rig all the same";
        throw ToolError(message);
    }
    return kExitOk;
}

}  // namespace zelvo::tool
