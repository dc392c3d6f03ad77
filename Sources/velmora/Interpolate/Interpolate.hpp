#pragma once
// The interpolate command around FILM's streamed interpolation: its flags, the default FILM
// checkpoint, and the parity mode that compares one reference pair stage by stage. The H3
// render reaches the stream and the video helpers through this namespace too.
#include <string>
#include <vector>

#include "FILM/FFmpeg.hpp"
#include "FILM/FILMNet.hpp"
#include "FILM/Interpolate.hpp"
#include "velmora/H3/H3RenderProgress.hpp"

namespace velmora::Interpolate {

using film::Interpolate::delivered;
using film::Interpolate::ffmpeg;
using film::Interpolate::h264;
using film::Interpolate::Options;
using film::Interpolate::probe;
using film::Interpolate::rate;
using film::Interpolate::stream;

// The FILM checkpoint when --model is not given, computed once per process.
const std::string& defaultModel();
// The rule: $VELMORA_FILM_MODEL when set; else the file under the models root when it exists;
// else the same file under the home folder's default models folder, unchecked.
std::string defaultModelRule(const char* environmentValue, const std::string& modelsRoot, const std::string& home);

// Fails naming the FILM checkpoint, the models root and what fetches it when `model` is missing;
// a missing fallback outside the root is reported as the file the root lacks.
void requireModel(const std::string& model);

// Default options with the default model.
Options defaultOptions();
// The command's flags, left to right; a later flag overrides an earlier one.
Options parse(const std::vector<std::string>& args);
// The command's usage, which it fails with when given no arguments.
extern const char* const kUsage;
// Loads the network, then runs the parity mode (--ref) or the stream, which reports stage
// "interpolate" and its frames.
void run(const std::vector<std::string>& args);
void runParsed(const Options& options, const H3Render::ProgressCallback& progress);
void parity(film::FILMNet& net, const std::string& path);

}  // namespace velmora::Interpolate
