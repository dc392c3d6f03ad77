/*
 * Checks a guide video with ffprobe, then has ffmpeg write its last frames and, if wanted, the
 * matching sound. The probe's key=value lines supply the size, rate and packet count; the count
 * fixes the first frame to keep, and that one number drives the video, still and audio cuts. The
 * raw video's byte size then proves that the right number of frames came out. Each tool goes
 * through run, which turns a failed start, a cancel or a bad exit into a Failure and so ends the
 * cut.
 */
#include "ServerCore/GuideCut.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "Support/NumberText.hpp"
#include "Support/Subprocess.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8Text.hpp"

namespace server::GuideCut {
namespace {

namespace fs = std::filesystem;

// Splits at newline and carriage return alike and drops empty lines, so "a\r\n\nb" gives "a" and
// "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!line.empty()) result.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) result.push_back(line);
  return result;
}

// Tool output may carry any bytes; invalid UTF-8 becomes U+FFFD so messages stay valid text.
std::string rateText(double rate) {
  // The bound keeps the cast to int64_t in range and exact. 30.0 prints as "30", and 12.5 takes
  // the other branch and prints as "12.5".
  if (rate == std::trunc(rate) && std::fabs(rate) < 9e15) {
    return std::to_string(static_cast<int64_t>(rate));
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3g", rate);
  return buffer;
}

// Reads ffprobe's fraction form: "30000/1001" gives about 29.97 and "24/1" gives 24. A zero
// divisor is ignored, so "24/0" gives 24, and text without a number gives 0, which cut refuses.
double frameRate(const std::string& text) {
  std::vector<double> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    auto piece = text.substr(start, slash - start);
    if (!piece.empty()) {
      if (auto number = support::parseDecimal(piece)) numbers.push_back(*number);
    }
    start = slash + 1;
  }
  if (numbers.empty()) return 0;
  if (numbers.size() == 2 && numbers[1] > 0) return numbers[0] / numbers[1];
  return numbers[0];
}

std::string seconds(int64_t frame) {
  char buffer[64];
  // The cast keeps the division from being done in integers: frame 36 gives "1.500000", not 1.
  std::snprintf(buffer, sizeof buffer, "%.6f", static_cast<double>(frame) / fps);
  return buffer;
}

}  // namespace

std::vector<std::string> flags(const H3Plan::Guide& guide, const std::string& dir) {
  std::vector<std::string> result = {"--first-frame", dir, "--guide-frames", std::to_string(guide.frames)};
  if (guide.audio) result.push_back("--guide-audio");
  return result;
}

std::string run(const std::string& tool, const std::vector<std::string>& arguments,
                const std::function<bool()>& cancelled) {
  support::SpawnOptions options;
  // env finds the tool on PATH. A missing tool therefore shows up as env's own exit status 127,
  // while the catch below covers a failure to start env.
  options.argv = {"/usr/bin/env", tool};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  // ffmpeg takes key commands from standard input, so it is given none.
  options.stdinMode = support::StreamMode::null;
  support::RunResult result;
  try {
    result = support::runProcess(options, {}, std::nullopt, cancelled);
  } catch (const std::exception& error) {
    // The spawn error names the program first; the message keeps only the system's reason.
    std::string reason = error.what();
    auto colon = reason.rfind(": ");
    throw Failure("guide: could not run " + tool + ": " + (colon == std::string::npos ? reason : reason.substr(colon + 2)));
  }
  // Checked before the exit status, since a killed tool would otherwise be reported as a failed
  // one.
  if (result.cancelled) throw Failure("guide: " + tool + " cancelled");
  if (result.status.success()) return support::repairUtf8(result.out);
  auto errorLines = lines(support::trimmed(support::repairUtf8(result.err)));
  // A death by signal follows the shell's convention, so signal 9 reads as exit 137. The number is
  // shown only when the tool left no error text; otherwise its last line is.
  int status = result.status.exited() ? result.status.code : 128 + result.status.signal;
  throw Failure("guide: " + tool + " failed: " +
                (errorLines.empty() ? "exit " + std::to_string(status) : errorLines.back()));
}

void cut(const H3Plan::Guide& guide, const std::string& dir, const std::function<bool()>& cancelled) {
  std::error_code ignored;
  // Everything already in dir is deleted, so the folder must belong to this cut alone. A failed
  // removal is ignored here; the checks below only make sure that a folder exists.
  fs::remove_all(dir, ignored);
  std::error_code made;
  fs::create_directories(dir, made);
  if (made || !fs::is_directory(dir)) throw Failure("could not make " + dir);

  const std::string name = fs::path(guide.path).filename().string();
  // Counting packets reads the file without decoding it. The count is used below as the number of
  // frames.
  auto probe = run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_packets",
                               "-show_entries", "stream=nb_read_packets,width,height,r_frame_rate",
                               "-of", "default=noprint_wrappers=1", guide.path}, cancelled);
  std::map<std::string, std::string> values;
  for (const auto& line : lines(probe)) {
    auto equals = line.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == line.size()) continue;
    values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // A missing key and a value that is no integer both give nothing, which is then reported as
  // having no video stream.
  auto whole = [&](const char* key) -> std::optional<int64_t> {
    auto found = values.find(key);
    return found == values.end() ? std::nullopt : support::parseInt(found->second);
  };
  auto width = whole("width"), height = whole("height"), packets = whole("nb_read_packets");
  if (!width || !height || !packets) throw Failure("guide: " + name + " has no video stream");

  auto rateFound = values.find("r_frame_rate");
  double rate = frameRate(rateFound == values.end() ? "" : rateFound->second);
  // Written as a negated "less than" so that a NaN rate fails too. 24000/1001 is about 23.976,
  // which is 0.024 away, and is refused.
  if (!(std::fabs(rate - fps) < 0.01)) {
    throw Failure("guide: " + name + " is " + rateText(rate) + " fps; guides are " +
                  std::to_string(fps) + " fps (a 60 fps render keeps its 24 fps cut as render24.mp4)");
  }
  const int64_t total = *packets, frames = guide.frames;
  if (total < frames) {
    throw Failure("guide: " + name + " has " + std::to_string(total) + " frames, fewer than the " +
                  std::to_string(frames) + " to continue from");
  }
  // Frames count from 0: with 240 in all and 22 wanted, first is 218 and frames 218 to 239 are
  // kept.
  const int64_t first = total - frames;
  const std::string start = std::to_string(first);

  // A bare comma would separate two filters, so it reaches ffmpeg behind a backslash. Passthrough
  // keeps ffmpeg from repeating or dropping frames to even out the timing, which would upset the
  // size check.
  run("ffmpeg", {"-v", "error", "-y", "-i", guide.path, "-an", "-vf", "select=gte(n\\," + start + ")",
                 "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", dir + "/video.u8"}, cancelled);
  run("ffmpeg", {"-v", "error", "-y", "-i", guide.path, "-an", "-vf", "select=eq(n\\," + start + ")",
                 "-fps_mode", "passthrough", "-frames:v", "1", dir + "/frame_000.ppm"}, cancelled);

  std::error_code sizeError;
  auto size = fs::file_size(dir + "/video.u8", sizeError);
  // A file that can't be measured counts as empty and fails the comparison below.
  if (sizeError) size = 0;
  // Probed sizes are outside input: keep the products in range rather than trusting them.
  const long double frameBytes = static_cast<long double>(*width) * static_cast<long double>(*height) * 3.0L;
  // Three bytes per rgb24 pixel: 640 by 480 makes 921600 bytes a frame, so 22 frames must be
  // exactly 20275200 bytes.
  if (static_cast<long double>(size) != static_cast<long double>(frames) * frameBytes) {
    // Keeps the division defined when a probed width or height is zero.
    long double divisor = frameBytes < 1 ? 1 : frameBytes;
    auto cutFrames = static_cast<uint64_t>(static_cast<long double>(size) / divisor);
    throw Failure("guide: cut " + std::to_string(cutFrames) + " frames from " + name + ", not " +
                  std::to_string(frames));
  }
  if (!guide.audio) return;

  auto streams = run("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=index",
                                 "-of", "csv=p=0", guide.path}, cancelled);
  if (support::trimmed(streams).empty()) {
    throw Failure("guide: " + name + " has no audio to continue from; turn the guide's audio off");
  }
  // apad adds endless silence, so sound shorter than the picture still fills the span, and the end
  // given to atrim is what lets ffmpeg finish. Frames 218 to 240 become 9.083333 to 10.000000
  // seconds, and asetpts makes the result start at zero.
  run("ffmpeg", {"-v", "error", "-y", "-i", guide.path, "-vn", "-af",
                 "apad,atrim=start=" + seconds(first) + ":end=" + seconds(total) + ",asetpts=PTS-STARTPTS",
                 "-c:a", "pcm_s16le", dir + "/audio.wav"}, cancelled);
}

}  // namespace server::GuideCut
