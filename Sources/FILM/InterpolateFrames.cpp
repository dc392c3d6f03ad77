/*
 * Turns a stream of raw frames into one at another rate, holding two neighbouring frames at a
 * time. Output i lies at position r * i, counted in input frames, with r the input rate over the
 * output rate: a position on an input frame passes that frame on, and one between two frames is
 * synthesised. Features are computed at most once per frame and move from right to left as the
 * pair advances. At the end the decoder is judged first, then the encoder is finished.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

#include "FILM/FILMError.hpp"
#include "FILM/Interpolate.hpp"
#include "FILM/InterpolateSupport.hpp"
#include "Support/Elapsed.hpp"
#include "Support/NumberText.hpp"
#include "Support/Subprocess.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/Memory.hpp"

namespace film::Interpolate {
namespace {

using Clock = std::chrono::steady_clock;

std::string peakGB() { return support::formatFixed(static_cast<double>(core::memory::peakMemory()) / 1e9, 1); }

// Seconds and counts per stage when VELMORA_FILM_PROFILE is "1". The network's stage clock
// shares the totals, so it stays valid on the network after the loop.
class StageProfile {
 public:
  // Without the flag totals_ stays null, which turns timed into a plain call and makes print do
  // nothing.
  explicit StageProfile(FILMNet& net) {
    const char* flag = std::getenv("VELMORA_FILM_PROFILE");
    if (!flag || std::strcmp(flag, "1") != 0) return;
    totals_ = std::make_shared<Totals>();
    net.stageClock = [totals = totals_](const std::string& stage, double seconds) { add(*totals, stage, seconds); };
  }

  template <typename Work>
  void timed(const char* stage, Work&& work) {
    const auto start = Clock::now();
    work();
    if (totals_) add(*totals_, stage, support::secondsSince(start));
  }

  void print() const {
    if (!totals_) return;
    // The list fixes the printed order. A stage with 1.2 s over 60 calls prints 20.0 ms x 60.
    for (const char* stage : {"read", "features", "flow", "synthesize", "synth.warp", "synth.fuse", "write"}) {
      auto it = totals_->find(stage);
      if (it == totals_->end() || it->second.count == 0) continue;
      const auto& [seconds, count] = it->second;
      say("  " + std::string(stage) + ": " + support::formatFixed(seconds, 1) + "s total, " +
          support::formatFixed(seconds * 1000 / static_cast<double>(count), 1) + " ms x " + std::to_string(count));
    }
  }

 private:
  struct Total {
    double seconds = 0;
    int64_t count = 0;
  };
  using Totals = std::map<std::string, Total>;
  static void add(Totals& totals, const std::string& stage, double seconds) {
    Total& total = totals[stage];
    total.seconds += seconds;
    total.count += 1;
  }
  std::shared_ptr<Totals> totals_;
};

// Exactly `size` bytes, or none at the end of the stream; a partial frame fails.
std::optional<std::vector<uint8_t>> readFrame(int fd, size_t size) {
  std::vector<uint8_t> bytes(size);
  size_t got = 0;
  while (got < size) {
    // A source that sends nothing (a stalled decoder or pipe) must not outlast a cancel.
    if (!support::waitReady(fd, POLLIN, core::Cancellation::isCancelled)) throw core::Cancellation::Cancelled();
    const ssize_t n = ::read(fd, bytes.data() + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      core::Cancellation::check();  // a signal that asks to stop interrupts a read that waits
    } else {
      throw std::system_error(errno, std::generic_category(), "read input frames");
    }
  }
  // Zero bytes mean that the stream stopped on a frame boundary, which the frame loop takes as the
  // normal end.
  if (got == 0) return std::nullopt;
  if (got < size) throw FILMError("short frame: " + std::to_string(got) + " of " + std::to_string(size) + " bytes");
  return bytes;
}

struct Frame {
  at::Tensor image;                        // [1, H, W, 3] in the network's dtype
  std::vector<uint8_t> bytes;              // what stands for the frame in the output
  std::optional<FILMNet::Features> features;
};

Frame makeFrame(std::vector<uint8_t> raw, const Options& options, at::ScalarType dtype) {
  Frame frame;
  const std::vector<int64_t> shape{1, options.height, options.width, 3};
  if (options.rawFormat == "f32") {
    // from_blob only points into raw, which dies with this call. The clone owns its memory, which
    // matters because to() returns the same storage when dtype is already float32.
    const at::Tensor values = at::from_blob(raw.data(), shape, at::kFloat).clone();
    frame.image = values.to(dtype);
    frame.bytes = delivered(values);
  } else {
    // The conversion to float already copies, so raw can be moved out afterwards. The output gets
    // the original bytes, with no trip through the network's dtype.
    frame.image = (at::from_blob(raw.data(), shape, at::kByte).to(at::kFloat) / 255).to(dtype);
    frame.bytes = std::move(raw);
  }
  return frame;
}

// A decoder that failed (ffmpeg missing, an unreadable file) ends its stream early: its exit
// status says why, where the stream alone would only show missing frames.
void checkDecoder(FFmpegChild* decoder) {
  // Raw input has no decoder. If the decoder is still running after five seconds, or ended well,
  // this returns and the caller reports its own error.
  if (!decoder) return;
  const auto status = decoder->process.waitFor(std::chrono::seconds(5));
  if (status && !status->success()) throw FILMError(exitText("ffmpeg decode", *status));
}

std::optional<std::vector<uint8_t>> readFrom(int fd, size_t size, FFmpegChild* decoder) {
  try {
    return readFrame(fd, size);
  } catch (const FILMError&) {
    checkDecoder(decoder);
    throw;
  }
}

}  // namespace

void streamFrames(FILMNet& net, const Options& options, int source, FFmpegChild* decoder, VideoWriter& encoder,
                  const FrameProgress& progress) {
  const auto start = Clock::now();
  const double r = options.inFps / options.fps;
  const auto size = static_cast<size_t>(frameBytes(options));
  std::optional<int64_t> expected;
  // The last input frame sits at position frames - 1: 25 frames from 24 to 60 fps have r = 0.4 and
  // give floor(24 / 0.4) + 1 = 61 outputs. The 1e-6 keeps a quotient that rounding left just under
  // a whole number from losing a frame.
  if (options.frames) expected = static_cast<int64_t>(std::floor((*options.frames - 1) / r + 1e-6)) + 1;
  int64_t framesRead = 0, written = 0, synthesized = 0;
  if (progress) progress(0, expected);
  auto counted = [&] {
    ++written;
    if (progress) progress(written, expected);
    // The caller hears of each frame, but the log only of every 50th and of the expected last one.
    if (written % 50 != 0 && (!expected || *expected != written)) return;
    const double seconds = support::secondsSince(start);
    char rateText[32];
    std::snprintf(rateText, sizeof rateText, "%.2f", static_cast<double>(written) / seconds);
    say("progress " + std::to_string(written) + "/" + (expected ? std::to_string(*expected) : "?") + " frames, " +
        support::formatFixed(seconds, 1) + "s, " + rateText + " fps out, peak " + peakGB() + " GB");
  };

  // An encoder that quit turns the next write into a broken pipe; its exit status says why.
  auto send = [&](const std::vector<uint8_t>& bytes) {
    try {
      encoder.write(bytes.data(), bytes.size());
    } catch (const EncoderExited& exited) {
      throw FILMError(exitText("ffmpeg encode", exited.status) + (exited.status.success() ? " before it took every frame" : ""));
    }
  };

  auto first = readFrom(source, size, decoder);
  if (!first) {
    checkDecoder(decoder);
    throw FILMError("no input frames");
  }
  framesRead = 1;
  Frame left = makeFrame(std::move(*first), options, net.dtype);
  // Output 0 falls on the first input frame, so it goes out without synthesis and the schedule
  // starts at i = 1.
  send(left.bytes);
  counted();
  StageProfile profile(net);
  int64_t i = 1, n = 0;
  while (true) {
    std::optional<std::vector<uint8_t>> raw;
    profile.timed("read", [&] { raw = readFrom(source, size, decoder); });
    if (!raw) break;
    ++framesRead;
    core::Cancellation::check();
    Frame right = makeFrame(std::move(*raw), options, net.dtype);
    // The pair spans positions n to w. With r = 0.4 the first pair takes 0.4 and 0.8, the second
    // takes 1.2 and 1.6 as times 0.2 and 0.6, and position 2.0 is left to the copy below. The 1e-6
    // keeps a position that rounding put just under w from being synthesised.
    const int64_t w = n + 1;
    std::vector<float> times;
    for (; r * static_cast<double>(i) < static_cast<double>(w) - 1e-6; ++i) {
      times.push_back(static_cast<float>(r * static_cast<double>(i) - static_cast<double>(n)));
    }
    // When the rate drops, pairs can hold no output: from 60 to 30 fps r is 2, no position falls
    // inside a pair, and the network never runs.
    if (!times.empty()) {
      // The left frame lacks features only in the first pair or after a pair that had no times to
      // synthesise.
      if (!left.features) {
        left.features = net.features(left.image);
        core::eval(left.features->arrays());
      }
      profile.timed("features", [&] {
        right.features = net.features(right.image);
        core::eval(right.features->arrays());
      });
      FILMNet::PairFlow pair;
      profile.timed("flow", [&] {
        pair = net.pairFlow(*left.features, *right.features);
        core::eval(pair.arrays());
      });
      synthesized += static_cast<int64_t>(times.size());
      for (float t : times) {
        std::vector<uint8_t> bytes;
        profile.timed("synthesize", [&] {
          const at::Tensor frame = net.synthesize(pair, t);
          core::checkFinite(frame, "synthesis");
          bytes = delivered(frame);
        });
        profile.timed("write", [&] { send(bytes); });
        counted();
      }
    }
    // Here i moves past w; otherwise the next pair would synthesise this same frame again at time
    // 0.
    if (std::abs(r * static_cast<double>(i) - static_cast<double>(w)) < 1e-6) {
      send(right.bytes);
      counted();
      ++i;
    }
    left = std::move(right);
    n = w;
  }

  // The decoder is judged before the encoder's file replaces the output.
  if (decoder) {
    // The stream has ended, but the child may still fail or linger on its way out. The wait stays
    // open to a cancel, which gives an empty status.
    const auto decoded = decoder->process.waitOrKill(core::Cancellation::isCancelled);
    if (!decoded) throw core::Cancellation::Cancelled();
    if (!decoded->success()) throw FILMError(exitText("ffmpeg decode", *decoded));
  }
  core::Cancellation::check();
  // finish checks the encoded file against these figures before it may replace the output.
  Product product;
  product.frames = written;
  product.fps = options.fps;
  // A shorter sound track ends the video early (-shortest); a file without one adds none.
  product.upTo = options.audio.has_value();
  const VideoWriter::Result encoded = encoder.finish(product);
  // A bad exit status is reported under the encoder's name; a fault found in the file or a failed
  // move has only the error text.
  if (encoded.started && !encoded.status.success()) throw FILMError(exitText("ffmpeg encode", encoded.status));
  if (!encoded.written()) throw FILMError(encoded.error);
  profile.print();
  char rateText[32];
  std::snprintf(rateText, sizeof rateText, "%.3g", options.inFps);
  say("wrote " + options.out + ": " + std::to_string(framesRead) + " frames in (" + std::to_string(options.width) + "x" +
      std::to_string(options.height) + " @ " + rateText + " fps) -> " + std::to_string(written) + " out @ " +
      options.fpsText + " fps (" + std::to_string(synthesized) + " synthesized) in " +
      support::formatFixed(support::secondsSince(start), 1) + "s, peak " + peakGB() + " GB");
}

}  // namespace film::Interpolate
