/*
 * Starts ffmpeg children with one pipe and supplies the small conversions around them: encoder
 * options, the CRF check, frame-rate text, and float frames to bytes. The direction given at
 * launch is kept in the child, so closing its pipe later picks the same end that was opened. A bad
 * CRF or frame rate throws FILMError.
 */
#include "FILM/FFmpeg.hpp"

#include "FILM/FILMError.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"

namespace film::Interpolate {

void FFmpegChild::closePipe() {
  if (output) {
    process.closeStdout();
  } else {
    process.closeStdin();
  }
}

std::vector<std::string> h264(int64_t crf) {
  // The scale filter converts the pixels to limited-range BT.709; the colour options after it
  // label the stream, so the two must agree.
  return {"-vf",         "scale=out_color_matrix=bt709:out_range=tv",
          "-c:v",        "libx264",
          "-crf",        std::to_string(crf),
          "-pix_fmt",    "yuv420p",
          "-colorspace", "bt709",
          "-color_primaries", "bt709",
          "-color_trc",  "bt709",
          "-color_range", "tv"};
}

void checkCRF(int64_t crf) {
  if (crf < 0 || crf > 51) throw FILMError("--crf must be from 0 to 51, not " + std::to_string(crf));
}

FFmpegChild ffmpeg(const std::vector<std::string>& args, bool output) {
  support::SpawnOptions options;
  options.argv = {"/usr/bin/env", "ffmpeg"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdinMode = output ? support::StreamMode::null : support::StreamMode::pipe;
  options.stdoutMode = output ? support::StreamMode::pipe : support::StreamMode::null;
  options.killWithParent = true;
  // A group of its own, which a cancel kills whole; the program's own signals reach it that way.
  options.newProcessGroup = true;
  return FFmpegChild{support::Subprocess::spawn(options), output};
}

double rate(const std::string& text) {
  std::vector<double> numbers;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('/', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) {
      if (auto number = support::parseDecimal(std::string_view(text).substr(begin, end - begin))) numbers.push_back(*number);
    }
    // Stepping past the slash also ends the loop after a trailing one: for "25/" begin goes 0, 3,
    // 4 and one number is left.
    begin = end + 1;
  }
  if (numbers.size() == 1) return numbers[0];
  // A zero divisor as in "30/0", or three numbers as in "1/2/3", falls through to the throw.
  if (numbers.size() == 2 && numbers[1] != 0) return numbers[0] / numbers[1];
  throw FILMError("bad frame rate " + text);
}

std::vector<uint8_t> delivered(const at::Tensor& frame) {
  // Flooring sends 0.5 to 127, from 127.5. The contiguous step packs the elements so that the
  // pointer range below covers them in row-major order.
  at::Tensor bytes = frame.to(at::kFloat).clamp(0, 1).mul(255).floor_().to(at::kByte).contiguous();
  core::eval(bytes);
  const uint8_t* data = bytes.data_ptr<uint8_t>();
  return {data, data + bytes.numel()};
}

}  // namespace film::Interpolate
