/*
 * Runs ffprobe and reads its JSON, either to describe an input video or to check that a finished
 * encode holds what was asked for. Both uses share one runner, which turns a cancel into an
 * exception and leaves a timeout or a bad exit status for the caller to judge. The first use
 * throws FILMError when a required fact is missing, while the second returns its finding as text.
 * JSON is parsed without exceptions, so malformed output shows up as a discarded value.
 */
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "FILM/FFmpeg.hpp"
#include "FILM/FILMError.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace film::Interpolate {
namespace {

// ffprobe's output within its deadline, its standard error passed on to the program's own (or
// dropped); a cancel kills it.
support::RunResult runProbe(const std::vector<std::string>& args, const std::string& path, bool passErrors) {
  support::SpawnOptions options;
  options.argv = {"/usr/bin/env", "ffprobe", "-v", "error"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.argv.push_back(path);
  if (!passErrors) options.stderrMode = support::StreamMode::null;
  options.killWithParent = true;
  // The deadline and the cancellation test go to the runner together. Of the flags that come back,
  // cancelled is handled here and timedOut by the callers.
  support::RunResult run = support::runProcess(options, {}, kProbeDeadline, core::Cancellation::isCancelled);
  if (!run.err.empty()) std::fwrite(run.err.data(), 1, run.err.size(), stderr);
  if (run.cancelled) throw core::Cancellation::Cancelled();
  return run;
}

std::string deadlineText() { return "no answer within " + std::to_string(kProbeDeadline.count()) + " s"; }

// The display rotation in degrees from the stream's side data, 0 when it has none.
int64_t rotationOf(const nlohmann::json& stream) {
  auto list = stream.find("side_data_list");
  if (list == stream.end() || !list->is_array()) return 0;
  for (const auto& data : *list) {
    auto rotation = data.is_object() ? data.find("rotation") : data.end();
    if (data.is_object() && rotation != data.end() && rotation->is_number()) {
      // The first numeric entry wins. Rounding to nearest keeps a stored -89.99 at -90, where
      // truncation would give -89 and miss the quarter-turn test in probe.
      return static_cast<int64_t>(std::lround(rotation->get<double>()));
    }
  }
  return 0;
}

bool isCodec(const nlohmann::json& stream, const char* type) {
  auto it = stream.find("codec_type");
  return it != stream.end() && it->is_string() && *it == type;
}

}  // namespace

Probe probe(const std::string& path) {
  const support::RunResult run = runProbe(
      {"-show_entries", "stream=codec_type,width,height,r_frame_rate,nb_frames:stream_side_data=rotation", "-of", "json"},
      path, true);
  const std::string& text = run.out;
  // Built once because several checks below, including the one inside the lambda, throw the same
  // message.
  const FILMError unreadable("ffprobe could not read " + path);
  if (run.timedOut) throw FILMError("ffprobe could not read " + path + " (" + deadlineText() + ")");
  if (!run.status.success()) throw unreadable;
  const nlohmann::json top = nlohmann::json::parse(text, nullptr, false);
  if (top.is_discarded()) throw FILMError("ffprobe printed no JSON for " + path);
  if (!top.is_object() || !top.contains("streams") || !top["streams"].is_array()) throw unreadable;
  const nlohmann::json& streams = top["streams"];
  Probe result;
  const nlohmann::json* video = nullptr;
  for (const auto& stream : streams) {
    if (!stream.is_object()) throw unreadable;
    // The pointer leads into top, which must stay alive and unchanged until the last read. Later
    // video streams are ignored.
    if (!video && isCodec(stream, "video")) video = &stream;
    if (isCodec(stream, "audio")) result.hasAudio = true;
  }
  if (!video) throw unreadable;
  // Needs video to be set, hence its place after the null check. A fraction or a string in the
  // field counts as unreadable.
  auto integer = [&](const char* key) {
    auto it = video->find(key);
    if (it == video->end() || !it->is_number_integer()) throw unreadable;
    return it->get<int64_t>();
  };
  result.width = integer("width");
  result.height = integer("height");
  result.rotation = rotationOf(*video);
  // Adding 180 brings a negative remainder into range: -90 stays -90, then becomes 90, and the
  // sides swap. 270 also gives 90, while 180 gives 0 and leaves them alone.
  if (((result.rotation % 180) + 180) % 180 == 90) std::swap(result.width, result.height);
  auto fps = video->find("r_frame_rate");
  if (fps == video->end() || !fps->is_string()) throw unreadable;
  result.fps = rate(fps->get<std::string>());
  // The count is optional: without an nb_frames string the field stays empty and the probe still
  // succeeds.
  if (auto frames = video->find("nb_frames"); frames != video->end() && frames->is_string()) {
    result.frames = support::parseInt(frames->get<std::string>());
  }
  return result;
}

namespace {

// A number member of an ffprobe entry: ffprobe writes counts and durations as strings.
std::optional<double> numberIn(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return support::parseDecimal(it->get<std::string>());
}

std::string seconds(double value) { return support::formatFixed(value, 2) + " s"; }

}  // namespace

std::string exitText(const std::string& program, const support::ExitStatus& status) {
  return status.exited() ? program + " exited " + std::to_string(status.code)
                         : program + " was killed by signal " + std::to_string(status.signal);
}

// Checks that ffprobe ran, answered in time, exited well and listed streams, then looks at video
// and last at audio. The first fault found is the one returned.
std::string productFault(const std::string& file, const std::string& output, const Product& product) {
  support::RunResult run;
  // A failed start becomes a fault text like the others; a cancel is not caught here and passes
  // through to the caller.
  try {
    run = runProbe({"-show_entries", "stream=codec_type,nb_frames,duration:format=duration", "-of", "json"}, file,
                   false);
  } catch (const support::SpawnError& error) {
    return "cannot check " + output + ": " + error.what();
  }
  if (run.timedOut) return "cannot check " + output + ": ffprobe gave " + deadlineText();
  if (!run.status.success()) {
    // env exits with 127 when it finds no ffprobe on PATH. That says nothing about the file, so
    // this message does not blame ffmpeg's output.
    return run.status.exited() && run.status.code == 127
               ? "cannot check " + output + ": ffprobe exited 127"
               : "ffmpeg's " + output + " is not a file ffprobe can read (" + exitText("ffprobe", run.status) + ")";
  }
  // A discarded parse is not an object, so malformed JSON ends in the same fault as JSON without a
  // streams array.
  const nlohmann::json top = nlohmann::json::parse(run.out, nullptr, false);
  const auto streams = top.is_object() ? top.find("streams") : top.end();
  if (!top.is_object() || streams == top.end() || !streams->is_array())
    return "ffmpeg's " + output + " is not a file ffprobe can read";
  const nlohmann::json* video = nullptr;
  const nlohmann::json* audio = nullptr;
  for (const auto& stream : *streams) {
    // Unlike probe, an entry that is not an object is passed over rather than failing the whole
    // file.
    if (!stream.is_object()) continue;
    if (!video && isCodec(stream, "video")) video = &stream;
    if (!audio && isCodec(stream, "audio")) audio = &stream;
  }
  const auto format = top.find("format");
  const auto duration = [&](const nlohmann::json& stream) {
    // The stream's own duration comes first and the container's is the fallback; with neither, the
    // result is empty.
    if (auto own = numberIn(stream, "duration")) return own;
    return format != top.end() && format->is_object() ? numberIn(*format, "duration") : std::nullopt;
  };
  // With no frame count asked for, the video stream is not examined at all.
  if (product.frames) {
    if (!video) return "ffmpeg's " + output + " holds no video stream";
    std::optional<double> frames = numberIn(*video, "nb_frames");
    if (!frames) {
      // Rounding absorbs a duration that is not a whole number of frames: 2.04 s at 24 fps is
      // 48.96, taken as 49.
      if (auto d = duration(*video)) frames = std::round(*d * product.fps);
    }
    const auto wanted = static_cast<double>(*product.frames);
    // With 48 wanted, upTo lets 1 to 48 pass and refuses 0 or 49; without it only 48 passes. An
    // unknown count is a fault either way.
    if (!frames || (product.upTo ? *frames < 1 || *frames > wanted : *frames != wanted))
      return "ffmpeg's " + output + " holds " + (frames ? std::to_string(static_cast<int64_t>(*frames)) : std::string("an unknown number of")) +
             " video frames, not " + (product.upTo ? "1 to " : "") + std::to_string(*product.frames);
  }
  if (product.audio) {
    if (!audio) return "ffmpeg's " + output + " holds no audio stream";
    if (product.seconds) {
      const auto d = duration(*audio);
      // For a wanted 10 s, 10.08 s passes and 10.2 s does not; an unknown length fails too.
      if (!d || std::abs(*d - *product.seconds) > 0.1)
        return "ffmpeg's " + output + " holds " + (d ? seconds(*d) : std::string("an unknown length")) +
               " of audio, not " + seconds(*product.seconds);
    }
  }
  return "";
}

}  // namespace film::Interpolate
