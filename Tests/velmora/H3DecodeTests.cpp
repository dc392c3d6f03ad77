/*
 * Tests the path from decoded frames to a finished mp4: the writer that stores raw bytes and
 * stills, the reader that loads them back, the ffmpeg argument list, and the whole video decode.
 * The lower tests use a frame pattern whose bytes can be computed for any position. The mux tests
 * put a script named ffmpeg first on PATH and read back the arguments it logged, whereas one
 * decode test runs the real encoder. PATH and the environment settings are changed for the whole
 * process, so scoped objects hold them and have to be alive while the mux runs.
 */
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "Support/AtomicFile.hpp"
#include <sstream>
#include "velmora/H3/H3Decode.hpp"
#include "velmora/H3/H3FrameReader.hpp"
#include "velmora/H3/H3FrameWriter.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace fs = std::filesystem;
using velmora::H3Decode::FrameReader;
using velmora::H3Decode::FrameWriter;
namespace H3Render = velmora::H3Render;

namespace {

// Frames [1, 3, F, H, W] whose bytes are (frame, row, column, channel) in a known pattern.
at::Tensor patterned(int64_t first, int64_t count, int64_t h, int64_t w) {
  at::Tensor t = at::empty({1, 3, count, h, w}, at::kFloat);
  // The accessor is typed, so the tensor's element type and its five dimensions must match these
  // template arguments.
  auto a = t.accessor<float, 5>();
  for (int64_t c = 0; c < 3; ++c)
    for (int64_t f = 0; f < count; ++f)
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) a[0][c][f][y][x] = static_cast<float>((first + f) * 7 + y * 5 + x * 3 + c) / 255;
  return t;
}

// The byte form of the pattern above; the two formulas have to change together. They agree only
// while the sum stays below 256, as with frame 21, row 1, column 3, channel 2: 147 + 5 + 9 + 2 =
// 163.
uint8_t patternByte(int64_t frame, int64_t y, int64_t x, int64_t c) {
  return static_cast<uint8_t>(frame * 7 + y * 5 + x * 3 + c);
}

// Checks the binary PPM header for the given size and returns the pixel bytes after it, which can
// be compared directly with a slice of the raw file.
std::string ppmBody(const fs::path& file, int64_t w, int64_t h) {
  const std::string bytes = support::readFile(file);
  const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  return bytes.substr(header.size());
}

// Sets or unsets an environment variable for one scope and restores the earlier state at its end.
// Two objects for the same name may be nested, since they are destroyed in reverse order.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv may stop being
    // valid once setenv runs.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~Env() {
    if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1); else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Empty means the variable was not set at all, which differs from set to an empty string, and
  // decides between unsetenv and setenv on restore.
  std::optional<std::string> saved_;
};

// A fake ffmpeg that writes its arguments, one a line, to <dir>/argv, then copies the raw
// frames to its last argument and exits with $FAKE_FFMPEG_EXIT.
void fakeFFmpeg(const fixtures::ScratchDir& dir) {
  // The output is a fixed word whatever the input holds, and it is written even when the exit code
  // reports failure, so a test can see whether a leftover file is cleaned up. Each call overwrites
  // argv.
  fixtures::writeScript(dir / "bin/ffmpeg", "printf '%s\\n' \"$@\" > '" + (dir / "argv").string() +
                                                "'\nfor a; do last=$a; done; echo mp4 > \"$last\"; exit ${FAKE_FFMPEG_EXIT:-0}");
}

// Splits the log at newlines, so it gives back the exact arguments only while none of them
// contains a newline.
std::vector<std::string> loggedArgs(const fixtures::ScratchDir& dir) {
  std::istringstream text(support::readFile(dir / "argv"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(H3FrameWriter, StillsOfFirstMiddleAndLastFrame) {
  // The middle still is count / 2 rounded down: 22 gives 11 and 39 gives 19. For 2 frames the
  // middle and the last are both 1, and for a single frame all three are 0; repeats are dropped.
  const std::pair<int64_t, std::vector<int64_t>> cases[] = {
      {5, {0, 2, 4}}, {22, {0, 11, 21}}, {39, {0, 19, 38}}, {2, {0, 1}}, {1, {0}}};
  for (const auto& [expected, stills] : cases) EXPECT_EQ(FrameWriter::stillIndices(expected), stills) << expected;
  EXPECT_EQ(FrameWriter::stillPath("D", 7), "D/frame_007.ppm");
}

TEST(H3FrameWriter, RawFramesAndStillsAcrossChunksReadBack) {
  fixtures::ScratchDir dir;
  const std::string d = dir.path().string();
  testing::internal::CaptureStdout();
  {
    FrameWriter writer(d, 22);
    // The 22 frames arrive as 17 and 5. Still 11 lies in the first chunk and still 21 is the fifth
    // frame of the second, so the writer has to count frames across calls.
    writer.write(patterned(0, 17, 2, 4));
    writer.write(patterned(17, 5, 2, 4));
    writer.close();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "wrote 22 frames 4x2 to " + d + "/video.u8 (+ PPM stills)\n");
  const std::string raw = support::readFile(dir / "video.u8");
  ASSERT_EQ(raw.size(), 22u * 2 * 4 * 3);
  // Rows, columns and channels are nested in that order. Frame 20, row 1, column 3, channel 2 is
  // byte 503 and holds 156; the cast is needed because a plain char may be signed.
  EXPECT_EQ(static_cast<uint8_t>(raw[((20 * 2 + 1) * 4 + 3) * 3 + 2]), patternByte(20, 1, 3, 2));
  for (int64_t index : {0, 11, 21}) {
    // One 4 x 2 frame takes 24 bytes, so the still must equal the slice that starts at index * 24.
    EXPECT_EQ(ppmBody(FrameWriter::stillPath(d, index), 4, 2), raw.substr(index * 24, 24)) << index;
  }
  EXPECT_FALSE(fs::exists(FrameWriter::stillPath(d, 5)));

  // A partial trailing frame is not a frame.
  std::ofstream(dir / "video.u8", std::ios::app) << "xyz";
  const FrameReader reader(d);
  EXPECT_EQ(reader.width(), 4);
  EXPECT_EQ(reader.height(), 2);
  EXPECT_EQ(reader.frames(), 22);
  // raw was read before the extra bytes were appended, so its end is the end of frame 21.
  EXPECT_EQ(reader.frame(21).pixels, std::vector<uint8_t>(raw.begin() + 21 * 24, raw.end()));
  EXPECT_THROW(reader.frame(22), std::out_of_range);
  EXPECT_ANY_THROW(FrameReader((dir / "nothing").string()));
  // The stills are still in the folder, so a reader must fail for want of the raw frames alone.
  fs::remove(dir / "video.u8");
  EXPECT_ANY_THROW(FrameReader reader2(d));
}

TEST(H3FrameWriter, BytesRoundHalfToEven) {
  fixtures::ScratchDir dir;
  const std::string d = dir.path().string();
  // The reshape puts channels before width, so the list holds two pixels' worth of the first
  // channel, then of the second, then of the third. Dividing by 255 makes the writer's own scaling
  // land on the exact halves.
  at::Tensor chunk = at::tensor({0.5f, 1.5f, 2.5f, 254.5f, 0.4f, 1.0f * 255}, at::kFloat).div(255).reshape({1, 3, 1, 1, 2});
  testing::internal::CaptureStdout();
  FrameWriter writer(d, 1);
  writer.write(chunk);
  writer.close();
  testing::internal::GetCapturedStdout();
  // Halves go to the even neighbour: 0.5 to 0, 1.5 and 2.5 to 2, 254.5 to 254. The bytes are read
  // as signed chars, which is why 254 and 255 appear as negative numbers in the expected list.
  const std::string raw = support::readFile(dir / "video.u8");
  // Channels last: pixel 0 is (0.5, 2.5, 0.4), pixel 1 (1.5, 254.5, 255).
  EXPECT_EQ(std::vector<int>(raw.begin(), raw.end()), (std::vector<int>{0, 2, 0, 2, static_cast<char>(254), -1}));
}

TEST(H3Mux, CRFOfTheEnvironment) {
  // A whole number with one optional sign is taken as it is, even -1. Two signs, trailing text
  // such as .5, words, an empty string and an unset variable give the default of 19.
  const std::pair<const char*, int64_t> cases[] = {
      {"23", 23}, {"+20", 20}, {"high", 19}, {"", 19}, {nullptr, 19}, {"-1", -1}, {"+-5", 19}, {"20.5", 19}};
  for (const auto& [text, crf] : cases) EXPECT_EQ(H3Render::muxCRF(text), crf) << (text ? text : "(unset)");
}

TEST(H3Mux, ArgumentListsWithAndWithoutAudio) {
  fixtures::ScratchDir dir;
  fs::create_directories(dir / "run");
  const std::string d = (dir / "run").string();
  fakeFFmpeg(dir);
  fixtures::PathPrefix path(dir / "bin");
  // The plus sign is parsed away, so the argument list below has to say 20.
  Env crf("VELMORA_CRF", "+20");
  // The content does not matter, as the script standing in for ffmpeg does not read its input.
  std::ofstream(dir / "run/video.u8") << "raw";

  const std::vector<std::string> video{"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "64x32", "-r",
                                       "24", "-i", d + "/video.u8"};
  // With a second input the streams are mapped explicitly: the picture from input 0 and the sound
  // from input 1.
  const std::vector<std::string> audio{"-i", d + "/audio.wav", "-map", "0:v", "-map", "1:a", "-c:a", "aac"};
  const std::vector<std::string> h264{"-vf", "scale=out_color_matrix=bt709:out_range=tv", "-c:v", "libx264", "-crf",
                                      "20", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
                                      "-color_trc", "bt709", "-color_range", "tv"};
  // The order counts: mux gets no audio flag and goes by whether audio.wav is in the folder. The
  // file written in the second round would turn the silent case into one with sound.
  for (bool withAudio : {false, true}) {
    if (withAudio) std::ofstream(dir / "run/audio.wav") << "wav";
    // The stand-in's file passes the writer's check as the frames (and the sound) it was given.
    fixtures::writeScript(dir / "bin/ffprobe", fixtures::probeScript(1, withAudio));
    testing::internal::CaptureStdout();
    H3Render::mux(d, {64, 32, 1});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mux: " + d + "/video.u8 @ 24 fps" + (withAudio ? " + audio" : "") + " -> " + d + "/render.mp4\n");
    std::vector<std::string> want = video;
    if (withAudio) want.insert(want.end(), audio.begin(), audio.end());
    want.insert(want.end(), h264.begin(), h264.end());
    auto got = loggedArgs(dir);
    // One argument more than wanted, for the output path. This has to be an ASSERT, since back()
    // below needs a list that is not empty.
    ASSERT_EQ(got.size(), want.size() + 1);
    // ffmpeg writes a temporary file beside render.mp4, renamed onto it.
    const fs::path temporary = got.back();
    got.pop_back();
    EXPECT_EQ(got, want);
    EXPECT_EQ(temporary.parent_path(), d);
    EXPECT_EQ(temporary.extension(), ".mp4");
    // The temporary file must have been moved and not copied, so nothing is left under its name.
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(support::readFile(dir / "run/render.mp4"), "mp4\n");
    want.push_back(d + "/render.mp4");
    // muxArguments ends in the final render.mp4; only the call that actually runs swaps in the
    // temporary path.
    EXPECT_EQ(H3Render::muxArguments(d, 64, 32, 20, withAudio), want);
  }
}

TEST(H3Mux, AFailedMuxPrintsTheCommandAndFailsKeepingTheInputs) {
  fixtures::ScratchDir dir;
  fs::create_directories(dir / "run");
  const std::string d = (dir / "run").string();
  fakeFFmpeg(dir);
  fixtures::PathPrefix path(dir / "bin");
  Env exit("FAKE_FFMPEG_EXIT", "3");
  Env crf("VELMORA_CRF", nullptr);
  std::ofstream(dir / "run/video.u8") << "raw";
  std::ofstream(dir / "run/render.mp4") << "earlier";
  // Runs the mux and returns the error text with whatever was printed. The capture is closed after
  // the catch, so a failed mux does not leave stdout redirected.
  const auto mux = [&] {
    testing::internal::CaptureStdout();
    std::string message;
    try {
      H3Render::mux(d, {8, 8, 1});
    } catch (const velmora::SmokeError& error) {
      message = error.description();
    }
    return std::make_pair(message, testing::internal::GetCapturedStdout());
  };
  std::string command = "ffmpeg";
  // The printed command names render.mp4 and not the temporary file, so it can be run by hand as
  // it stands.
  for (const auto& arg : H3Render::muxArguments(d, 8, 8, 19, false)) command += " " + arg;
  auto [message, log] = mux();
  EXPECT_EQ(log, "no mp4 (ffmpeg exited 3); mux with: " + command + "\n");
  EXPECT_EQ(message, "no mp4 (ffmpeg exited 3)");
  EXPECT_EQ(support::readFile(dir / "run/video.u8"), "raw");
  EXPECT_EQ(support::readFile(dir / "run/render.mp4"), "earlier");
  // Just video.u8 and render.mp4 remain: the script did write a temporary file before it exited
  // with 3, and the mux has to remove it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "run"), fs::directory_iterator()), 2);

  // An ffmpeg that exits 0 over a file that is no video is not believed: the earlier render stays.
  Env claimsSuccess("FAKE_FFMPEG_EXIT", "0");
  // Only ffmpeg is replaced in this test. The installed ffprobe reads the word the script wrote,
  // rejects it with exit code 1, and the mux fails although ffmpeg reported success.
  std::tie(message, log) = mux();
  EXPECT_EQ(message, "no mp4 (ffmpeg's " + d + "/render.mp4 is not a file ffprobe can read (ffprobe exited 1))");
  EXPECT_EQ(support::readFile(dir / "run/render.mp4"), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "run"), fs::directory_iterator()), 2);
}

namespace {

// A small decode job with its own folder, weights, latent and sound. The folder is declared first
// because the paths below are built from it, and it is also destroyed last.
struct Decode {
  fixtures::ScratchDir dir;
  std::string vae = (dir / "vae.safetensors").string();
  std::string out = (dir / "run").string();
  // Two latent frames of 4 x 4 decode to 5 frames of 64 x 64.
  at::Tensor latent = fixtures::randomTensor({1, 24, 2, 4, 4}, at::kFloat, 3);
  // Stereo, 6400 samples a channel: 0.2 seconds at 32000 Hz. The factor turns the random signal
  // down.
  at::Tensor wave = fixtures::randomTensor({2, 6400}, at::kFloat, 4).mul(0.1);
  std::vector<std::string> capped;
  Decode() { fixtures::TinyH3VideoVAE{}.write(vae); }
  // Returns what the decode printed. On an exception the capture is closed before rethrowing,
  // since an open one would break the next capture in the process.
  std::string run(bool keepRaw) {
    testing::internal::CaptureStdout();
    try {
      H3Render::decodeVideo(latent, vae, out, wave, 32000, keepRaw, [&](const std::string& s) { capped.push_back(s); });
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }
};

}  // namespace

TEST(H3DecodeVideo, RealFFmpegMuxesTheFramesAndTheSound) {
  Decode decode;
  // Unset, so a value in the caller's environment cannot change the encode.
  Env crf("VELMORA_CRF", nullptr);
  const std::string log = decode.run(false);
  const std::string d = decode.out;
  EXPECT_NE(log.find("wrote 5 frames 64x64 to " + d + "/video.u8 (+ PPM stills)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("decoded 5 frames 64x64 + 0.20s audio in "), std::string::npos) << log;
  EXPECT_NE(log.find("mux: " + d + "/video.u8 @ 24 fps + audio -> " + d + "/render.mp4\n"), std::string::npos) << log;
  EXPECT_EQ(decode.capped, std::vector<std::string>{"decoded 5 frames"});
  EXPECT_FALSE(fs::exists(d + "/video.u8"));
  for (int index : {0, 2, 4}) EXPECT_EQ(ppmBody(FrameWriter::stillPath(d, index), 64, 64).size(), 64u * 64 * 3);
  // A 44-byte WAV header, then 6400 samples of 2 channels at 2 bytes each: 25644 bytes.
  EXPECT_EQ(fs::file_size(d + "/audio.wav"), 44u + 6400 * 2 * 2);
  const auto probe = [&](const char* streams, const char* entries) {
    return fixtures::probeText(d + "/render.mp4", {"-select_streams", streams, "-show_entries", entries, "-of", "csv=p=0"});
  };
  EXPECT_EQ(probe("v", "stream=codec_name,pix_fmt,color_space,color_range,width,height,nb_frames,r_frame_rate"),
            "h264,64,64,yuv420p,tv,bt709,24/1,5\n");
  EXPECT_EQ(probe("a", "stream=codec_name,channels"), "aac,2\n");

  // With keepRaw the frames stay, byte for byte those of the first run's still.
  decode.run(true);
  const FrameReader reader(d);
  EXPECT_EQ(reader.frames(), 5);
  const auto& pixels = reader.frame(4).pixels;
  EXPECT_EQ(ppmBody(FrameWriter::stillPath(d, 4), 64, 64), std::string(pixels.begin(), pixels.end()));
}

// The raw frames are removed only after a mux that worked. Here keepRaw is false and they still
// have to be there, so the mux can be repeated without decoding again.
TEST(H3DecodeVideo, AFailedMuxFailsTheDecodeAndKeepsFramesStillsAndSound) {
  Decode decode;
  fakeFFmpeg(decode.dir);
  fixtures::PathPrefix path(decode.dir / "bin");
  Env exit("FAKE_FFMPEG_EXIT", "1");
  try {
    decode.run(false);
    // Reached only if the decode reports success, which would otherwise let the test pass without
    // checking the error.
    ADD_FAILURE() << "decoded";
  } catch (const velmora::SmokeError& error) {
    EXPECT_EQ(error.description(), "no mp4 (ffmpeg exited 1)");
  }
  // 5 frames of 64 * 64 * 3 bytes, so the file was written completely before the mux failed.
  EXPECT_EQ(fs::file_size(decode.out + "/video.u8"), 5u * 64 * 64 * 3);
  for (int index : {0, 2, 4}) EXPECT_TRUE(fs::exists(FrameWriter::stillPath(decode.out, index)));
  EXPECT_TRUE(fs::exists(decode.out + "/audio.wav"));
  // The script wrote an output before it exited with 1, but that file must not end up under the
  // final name.
  EXPECT_FALSE(fs::exists(decode.out + "/render.mp4"));
}
