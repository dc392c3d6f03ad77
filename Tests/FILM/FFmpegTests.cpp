/*
 * Tests the ffmpeg and ffprobe side of film::Interpolate: encoder options, frame rates, pixel
 * bytes, probing, launching and cancelling. Some tests probe clips made for them; others write a
 * script named ffprobe or ffmpeg into a scratch bin directory. PathPrefix lets that script be
 * found by name, so the prefix has to be alive when the code under test starts the program.
 * Helpers turn errors into text, so that a table can list good and bad outcomes alike.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "FILM/FFmpeg.hpp"
#include "FILM/FILMError.hpp"
#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace Interpolate = film::Interpolate;
namespace fs = std::filesystem;
using film::FILMError;

namespace {

// Without an error it gives "gave" and the rate, so an input accepted by mistake shows its value
// in the failed comparison.
std::string rateFailure(const std::string& text) {
  try {
    return "gave " + std::to_string(Interpolate::rate(text));
  } catch (const FILMError& error) {
    return error.what();
  }
}

// Probes `path` with an ffprobe script that prints `json` (and exits with `status`).
std::string probeFailure(const fixtures::ScratchDir& dir, const std::string& body) {
  fixtures::writeScript(dir / "bin/ffprobe", body);
  fixtures::PathPrefix path(dir / "bin");
  try {
    Interpolate::probe("clip.mp4");
  } catch (const FILMError& error) {
    return error.what();
  } catch (const nlohmann::json::exception&) {
    // No case expects this text, so a JSON library exception that escapes probe in place of a
    // FILMError fails the comparison.
    return "json error";
  }
  return "probed";
}

// The quoted 'EOF' keeps the shell from expanding anything in the JSON, and the closing EOF must
// stand alone on its line. Further commands can follow after a line break, as in the case that
// ends with "exit 1".
std::string printing(const std::string& json) { return "cat <<'EOF'\n" + json + "\nEOF"; }

}  // namespace

TEST(FFmpeg, H264OptionsAreTheSixteenStrings) {
  EXPECT_EQ(Interpolate::h264(19),
            (std::vector<std::string>{"-vf", "scale=out_color_matrix=bt709:out_range=tv", "-c:v", "libx264", "-crf", "19",
                                      "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
                                      "-color_trc", "bt709", "-color_range", "tv"}));
  // Zero must still be written out as a value. It sits at index 5 because two flag and value pairs
  // come before "-crf".
  const auto zero = Interpolate::h264(0);
  ASSERT_EQ(zero.size(), 16u);
  EXPECT_EQ(zero[4], "-crf");
  EXPECT_EQ(zero[5], "0");
}

TEST(FFmpeg, RateTextTable) {
  // An empty piece is skipped, so "25/" and "/25" both give 25, and a denominator that is no
  // number is ignored, so "30/x" gives 30.
  struct Case {
    std::string text;
    double rate;
  } cases[] = {{"30000/1001", 29.97002997002997}, {"25/", 25}, {"/25", 25}, {"30/x", 30}, {"24", 24},
               {"0", 0},                          {"-24", -24}, {"2.5", 2.5}};
  for (const auto& c : cases) EXPECT_EQ(Interpolate::rate(c.text), c.rate) << c.text;
  // Every piece is decimal text: no hexadecimal, no spelled infinity.
  for (const std::string text : {"1/2/3", "24/0", "", "x", "/", "0x3C", "inf", "1e999"}) {
    // "24/0" and "1e999" consist of decimal text too; they fail for the division by zero and for
    // exceeding the range of a double.
    EXPECT_EQ(rateFailure(text), "bad frame rate " + text);
  }
}

TEST(FFmpeg, DeliveredBytesTruncate) {
  // Values are clamped, scaled by 255 and cut, not rounded: 0.999 gives 254.745 and so 254, 0.5
  // gives 127.5 and so 127, while 1.5 and -0.2 end at 255 and 0.
  const at::Tensor frame = at::tensor({0.999f, 1.5f, -0.2f, 0.5f, 1.0f, 0.0f}).view({1, 1, 2, 3}).to(at::kHalf);
  EXPECT_EQ(Interpolate::delivered(frame.to(at::kFloat)), (std::vector<uint8_t>{254, 255, 0, 127, 255, 0}));
  // float16 rounds 0.999 to 0.99902, still below one.
  EXPECT_EQ(Interpolate::delivered(frame)[0], 254);
}

TEST(FFmpeg, ProbesRealClipsWithAudioFirst) {
  fixtures::ScratchDir dir;
  // With the audio stream first, a probe that took the first stream for the video would find no
  // size.
  const auto clip = fixtures::makeClip(dir / "clip.mp4", {.width = 96, .height = 64, .frames = 12, .rate = "30000/1001",
                                                          .audioSeconds = 0.5, .audioFirst = true});
  const auto probed = Interpolate::probe(clip.string());
  EXPECT_EQ(probed.width, 96);
  EXPECT_EQ(probed.height, 64);
  EXPECT_EQ(probed.fps, 30000.0 / 1001.0);
  EXPECT_EQ(probed.frames, 12);
  EXPECT_TRUE(probed.hasAudio);
  // Matroska stores no frame count.
  const auto mkv = fixtures::makeClip(dir / "clip.mkv", {.frames = 5});
  const auto noCount = Interpolate::probe(mkv.string());
  EXPECT_EQ(noCount.frames, std::nullopt);
  EXPECT_FALSE(noCount.hasAudio);
}

// ffmpeg decodes a rotated stream upright, so the probe gives the size a player shows.
TEST(FFmpeg, AQuarterTurnSwapsTheProbedSize) {
  fixtures::ScratchDir dir;
  for (int rotation : {90, 180, 270}) {
    const auto clip = fixtures::makeClip(dir / "clip.mp4", {.width = 96, .height = 64, .frames = 2, .rotation = rotation});
    const auto probed = Interpolate::probe(clip.string());
    // Only 90 and 270 degrees exchange the sides: a stored 96x64 becomes 64x96, while 180 keeps
    // 96x64.
    const bool quarter = rotation != 180;
    EXPECT_EQ(probed.width, quarter ? 64 : 96) << rotation;
    EXPECT_EQ(probed.height, quarter ? 96 : 64) << rotation;
    // 270 degrees is the same turn as -90, hence the magnitude 90; the sign is left open.
    EXPECT_EQ(std::abs(probed.rotation), rotation == 270 ? 90 : rotation) << rotation;
  }
}

TEST(FFmpeg, ProbeFailuresOnFakeOutputs) {
  fixtures::ScratchDir dir;
  const std::string unreadable = "ffprobe could not read clip.mp4";
  // Left without its closing brace on purpose: each case appends either another field or the end
  // of the object.
  const std::string video = R"({"codec_type": "video", "width": 64, "height": 48, "r_frame_rate": "24/1")";
  // A failing exit status outweighs valid JSON. Fields that are missing or of the wrong type, such
  // as a width given as text, share one message with a file that has no video stream. Only output
  // that does not parse is called no JSON, and a bad rate keeps its own message.
  struct Case {
    std::string body, result;
  } cases[] = {
      {printing(R"({"streams": [{"codec_type": "audio"}, )" + video + R"(, "nb_frames": "N/A"}]})"), "probed"},
      {printing(R"({"streams": [)" + video + "}]}"), "probed"},
      {printing(R"({"streams": [)" + video + "}]}") + "\nexit 1", unreadable},
      {"echo 'not json'", "ffprobe printed no JSON for clip.mp4"},
      {"true", "ffprobe printed no JSON for clip.mp4"},
      {printing(R"({"streams": [{"codec_type": "audio"}]})"), unreadable},
      {printing(R"({"streams": {}})"), unreadable},
      {printing(R"([1, 2])"), unreadable},
      {printing(R"({"streams": [{"codec_type": "video", "width": "64", "height": 48, "r_frame_rate": "24/1"}]})"),
       unreadable},
      {printing(R"({"streams": [{"codec_type": "video", "width": 64, "height": 48, "r_frame_rate": 24}]})"), unreadable},
      {printing(R"({"streams": [{"codec_type": "video", "width": 64, "height": 48}]})"), unreadable},
      {printing(R"({"streams": [{"codec_type": "video", "width": 64, "height": 48, "r_frame_rate": "24/0"}]})"),
       "bad frame rate 24/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(probeFailure(dir, c.body), c.result) << c.body;

  // The output of the first case again, this time to look at the fields: a count of "N/A" comes
  // back as no count.
  fixtures::writeScript(dir / "bin/ffprobe",
                        printing(R"({"streams": [{"codec_type": "audio"}, )" + video + R"(, "nb_frames": "N/A"}]})"));
  fixtures::PathPrefix path(dir / "bin");
  const auto probed = Interpolate::probe("clip.mp4");
  EXPECT_EQ(probed.width, 64);
  EXPECT_EQ(probed.height, 48);
  EXPECT_EQ(probed.fps, 24);
  EXPECT_EQ(probed.frames, std::nullopt);
  EXPECT_TRUE(probed.hasAudio);
}

TEST(FFmpeg, TheLauncherPipesOneWayAndLeavesTheOtherOnTheNullDevice) {
  fixtures::ScratchDir dir;
  // The script prints each argument followed by a bar and then copies its standard input. "b c"
  // arriving between two bars shows that the argument was not split at the space.
  fixtures::writeScript(dir / "bin/ffmpeg", "printf '%s|' \"$@\"; cat");
  fixtures::PathPrefix path(dir / "bin");
  auto reader = Interpolate::ffmpeg({"-a", "b c"}, true);
  std::string out;
  char buffer[256];
  // The output may arrive in several pieces, so they are appended until read returns 0, once the
  // script has closed its end.
  for (ssize_t n; (n = ::read(reader.pipe(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(out, "-a|b c|");  // standard input is the null device: cat ends at once
  EXPECT_TRUE(reader.process.wait().success());

  fixtures::writeScript(dir / "bin/ffmpeg", "cat > '" + (dir / "got").string() + "'");
  auto writer = Interpolate::ffmpeg({}, false);
  ASSERT_EQ(::write(writer.pipe(), "frame", 5), 5);
  // cat reads until its input ends, so waiting with the pipe still open would block for good.
  writer.closePipe();
  EXPECT_TRUE(writer.process.wait().success());
  std::ifstream got(dir / "got");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "frame");
}

// An ffprobe that never answers ends with a cancel, its whole group killed, grandchildren too.
TEST(FFmpeg, ACancelEndsAHangingProbe) {
  fixtures::ScratchDir dir;
  fixtures::PathPrefix path(dir / "bin");
  fixtures::OrphanReaper reaper;
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"probe", [] { Interpolate::probe("clip.mp4"); }},
      {"product check", [] { Interpolate::productFault("clip.mp4", "render.mp4", {}); }},
  };
  for (const auto& [name, call] : calls) {
    // The marker carries the name of the call, so the second round cannot pick up the process id
    // left by the first.
    const fs::path marker = dir / (std::string(name) + ".pid");
    fixtures::writeScript(dir / "bin/ffprobe", fixtures::hangingScript(marker));
    pid_t grandchild = 0;
    std::thread canceller([&] {
      // Waiting for the marker puts the cancel after the start of the grandchild; an earlier one
      // could end the call before there is a grandchild to kill.
      grandchild = fixtures::waitForFile(marker);
      core::Cancellation::cancel();
    });
    EXPECT_THROW(call(), core::Cancellation::Cancelled) << name;
    // Joined before grandchild is read below, since the other thread writes it.
    canceller.join();
    // Cancellation is shared through static functions, so without the reset the request would
    // still stand in the next round.
    core::Cancellation::reset();
    EXPECT_EQ(fixtures::OrphanReaper::reap(grandchild), SIGKILL) << name;
  }
}
