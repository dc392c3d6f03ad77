/*
 * Runs Interpolate::stream from its options to the finished file, using a tiny checkpoint and
 * small frames in a scratch directory. Rig prepares the inputs, captures what the run prints and
 * turns an exception into text that tests can compare. Where exact bytes or arguments matter,
 * shell scripts stand in for ffmpeg and ffprobe on PATH and record what they are given; elsewhere
 * the real programs write a video that is probed afterwards. Several tests change process-wide
 * state, such as standard input, environment variables or the cancel flag, and have to undo it
 * before the next test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "FILM/FILMError.hpp"
#include "FILM/Interpolate.hpp"
#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyFILM.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/SafeTensors.hpp"

namespace Interpolate = film::Interpolate;
using film::FILMError;
using film::FILMNet;
namespace fs = std::filesystem;

namespace {

// A file that can't be opened reads as an empty string, so comparing two results proves nothing
// unless one is known to have content.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is flushed and closed at the end of the statement, so a child started next
// sees the whole file. Earlier content is replaced.
void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty entry, so a recording with one argument per line gives one
  // element per argument.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Distinct rgb24 frames: frame k is a gradient shifted by k.
std::string rawFrames(int count, int64_t width = 64, int64_t height = 64) {
  std::string bytes;
  for (int k = 0; k < count; ++k) {
    // Frame 1 begins 40, 47, 54. A frame's bytes don't depend on count, which inputFrame() relies
    // on; the pattern repeats after 32 frames, so longer inputs would hold equal ones.
    for (int64_t i = 0; i < width * height * 3; ++i) bytes.push_back(static_cast<char>((i * 7 + k * 40) % 256));
  }
  return bytes;
}

// dir must be declared before net, because net's initialiser writes the checkpoint into it.
// Declared in this order, the directory also outlives the network.
struct Rig {
  fixtures::ScratchDir dir;
  FILMNet net{fixtures::TinyFILM().write(dir / "film.safetensors").string()};

  Interpolate::Options raw(int frames, double inFps = 24, const std::string& fps = "60") {
    // Each call overwrites the same in.rgb, so options from an earlier call will read the newer
    // frames.
    writeFile(dir / "in.rgb", rawFrames(frames));
    Interpolate::Options options;
    options.raw = true;
    options.rawFile = (dir / "in.rgb").string();
    options.width = options.height = 64;
    options.inFps = inFps;
    options.fps = Interpolate::rate(fps);
    // The text is kept beside the parsed rate because the encoder is given the rate as it was
    // spelled, for example 60/1.
    options.fpsText = fps;
    // A directory, not a file: the stream then names its output render.mp4, the path output()
    // returns.
    options.out = dir.path().string();
    return options;
  }
  // Runs the stream and returns what it printed, or the failure's message after "error: ".
  std::string run(const Interpolate::Options& options) {
    // Capturing has to end before the next capture begins, so the exception is caught between the
    // two calls and not left to escape.
    testing::internal::CaptureStdout();
    std::string failure;
    try {
      Interpolate::stream(net, options);
    } catch (const std::exception& error) {
      failure = std::string("error: ") + error.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // On failure the printed log is dropped and the message alone is returned, which lets tests
    // compare it with an exact string.
    return failure.empty() ? out : failure;
  }
  fs::path output() const { return dir / "render.mp4"; }

  // An ffmpeg that records its arguments and standard input instead of encoding.
  std::unique_ptr<fixtures::PathPrefix> recordingEncoder() {
    // Common prefix of the two recordings, rec.args and rec.stdin. It is pasted into the scripts
    // between single quotes, so the path must not contain one.
    const std::string rec = (dir / "rec").string();
    // The first loop writes one argument per line, the second leaves the last argument in $last.
    // touch creates the output that the stream expects to find, and cat reads standard input to
    // its end so the writer can deliver its frames.
    fixtures::writeScript(dir / "bin/ffmpeg", "for a; do printf '%s\\n' \"$a\"; done > '" + rec +
                                                  ".args'\nfor last; do :; done; touch \"$last\"\ncat > '" + rec +
                                                  ".stdin'");
    // Its file (a temporary, named with a leading dot) holds, to the writer's check, the frames it
    // took; other files are the real ffprobe's.
    fixtures::writeScript(dir / "bin/ffprobe",
                          R"sh(for last; do :; done; case "${last##*/}" in .*) )sh"
                          R"sh(printf '{"streams":[{"codec_type":"video","nb_frames":"%s"}]}' )sh"
                          "$(( $(wc -c < '" + rec + ".stdin') / 12288 ));; *) exec /usr/bin/ffprobe \"$@\";; esac");
    // Callers hold the returned object for as long as they run the stream.
    return std::make_unique<fixtures::PathPrefix>(dir / "bin");
  }
  std::vector<std::string> recordedArgs() const { return lines(readFile(dir / "rec.args")); }
  // substr throws when index lies beyond the recording and gives an empty string right at its end,
  // so tests check recordedFrames() first.
  std::string recordedFrame(int index) const { return readFile(dir / "rec.stdin").substr(index * 64 * 64 * 3, 64 * 64 * 3); }
  // Integer division: a partial last frame isn't counted.
  size_t recordedFrames() const { return readFile(dir / "rec.stdin").size() / (64 * 64 * 3); }
};

// Builds frames 0 to index and cuts off the earlier ones, leaving the bytes of the last.
std::string inputFrame(int index) { return rawFrames(index + 1).substr(index * 64 * 64 * 3); }

std::map<std::string, int> stageCounts(const std::string& log) {
  std::map<std::string, int> counts;
  // Matches a whole line such as "  flow: 0.1s total, 50.0 ms x 2", giving flow = 2. Lines of
  // another form, such as progress, are passed over.
  static const std::regex line(R"(  ([a-z.]+): [0-9.]+s total, [0-9.]+ ms x ([0-9]+))");
  for (const auto& text : lines(log)) {
    std::smatch m;
    if (std::regex_match(text, m, line)) counts[m[1]] = std::stoi(m[2]);
  }
  return counts;
}

// Sets the variable for the object's lifetime. The destructor removes it and does not bring back
// an earlier value. The name is kept as a pointer, so it must outlive the object, as a string
// literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

}  // namespace

// The output steps by 24/60 = 0.4 input frames: 0, 0.4, 0.8, 1.2, 1.6, 2. That makes six frames,
// of which the first and last are inputs and four are synthesized.
TEST(InterpolateStream, RawFramesAt24To60WriteSixFramesOfH264) {
  Rig rig;
  auto options = rig.raw(3);
  options.frames = 3;
  const std::string log = rig.run(options);
  const auto probed = Interpolate::probe(rig.output().string());
  EXPECT_EQ(probed.width, 64);
  EXPECT_EQ(probed.height, 64);
  EXPECT_EQ(probed.fps, 60);
  EXPECT_EQ(probed.frames, 6);
  EXPECT_FALSE(probed.hasAudio);
  EXPECT_NE(log.find("progress 6/6 frames, "), std::string::npos) << log;
  EXPECT_NE(log.find("wrote " + rig.output().string() + ": 3 frames in (64x64 @ 24 fps) -> 6 out @ 60 fps (4 synthesized) in "),
            std::string::npos)
      << log;
  // Time and peak memory differ from run to run, so their form is checked and not their values.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(synthesized\) in [0-9]+\.[0-9]s, peak [0-9]+\.[0-9] GB\n$)"))) << log;
}

TEST(InterpolateStream, TheEncoderGetsItsArgumentsAndPassThroughFramesUnchanged) {
  Rig rig;
  auto options = rig.raw(3, 24, "60/1");
  // The song is never created. The recording encoder notes the path without opening it.
  options.audio = (rig.dir / "song.wav").string();
  options.crf = 23;
  auto path = rig.recordingEncoder();
  const std::string log = rig.run(options);
  std::vector<std::string> expected{"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "64x64", "-r", "60/1",
                                    "-i", "-", "-i", options.audio.value(), "-map", "0:v", "-map", "1:a?", "-c:a", "aac",
                                    "-shortest"};
  // Taken from the same function the stream's codec options are expected to come from, so this
  // checks that they are passed on at the given crf, not what they are.
  for (const auto& option : Interpolate::h264(23)) expected.push_back(option);
  // ffmpeg writes a temporary file beside the output, which the finished encode replaces it with.
  auto args = rig.recordedArgs();
  ASSERT_FALSE(args.empty());
  // The temporary's name isn't known in advance, so it is taken off the list before the comparison
  // and checked by its parts.
  const fs::path temporary = args.back();
  args.pop_back();
  EXPECT_EQ(args, expected) << log;
  EXPECT_EQ(temporary.parent_path(), rig.output().parent_path());
  EXPECT_TRUE(temporary.filename().string().starts_with(".render.mp4.")) << temporary;
  EXPECT_EQ(temporary.extension(), ".mp4");
  EXPECT_TRUE(fs::exists(rig.output()));
  EXPECT_FALSE(fs::exists(temporary));
  ASSERT_EQ(rig.recordedFrames(), 6u);
  // Output 5 falls at 5 x 0.4 = 2, exactly on the last input, so its bytes must be untouched.
  EXPECT_EQ(rig.recordedFrame(0), inputFrame(0));
  EXPECT_EQ(rig.recordedFrame(5), inputFrame(2));
  // Output 1 lies at 0.4 and has to be synthesized; a repeat of the nearest input would fail here.
  EXPECT_NE(rig.recordedFrame(1), inputFrame(0));
}

TEST(InterpolateStream, OutputTimesFollowTheRateRatio) {
  struct Case {
    double inFps;
    std::string fps;
    int frames;
    std::vector<int> passed;  // output index -> input frame, for the frames passed through
    // One more than the whole output steps that fit between the first and last input: 10 / 2.5 + 1
    // = 5, 3 / 1 + 1 = 4 and 2 / 0.4 + 1 = 6.
    size_t outputs;
    // Compared as a whole map, so a stage that runs without need fails the case too. At 24 to 60
    // there are two flows for four syntheses: a pair's flow is computed once and used for both of
    // its times.
    std::map<std::string, int> stages;
  } cases[] = {
      // r = 2.5: inputs 0, 5, 10 pass; t = 0.5 of pairs (2, 3) and (7, 8).
      {60, "24", 11, {0, -1, 5, -1, 10}, 5,
       {{"features", 2}, {"flow", 2}, {"synthesize", 2}, {"synth.warp", 2}, {"synth.fuse", 2}, {"write", 2}, {"read", 11}}},
      // r = 1: everything passes, nothing is computed.
      {30, "30", 4, {0, 1, 2, 3}, 4, {{"read", 4}}},
      // r = 0.4: pairs (0, 1) and (1, 2) give two frames each.
      {24, "60", 3, {0, -1, -1, -1, -1, 2}, 6,
       {{"features", 2}, {"flow", 2}, {"synthesize", 4}, {"synth.warp", 4}, {"synth.fuse", 4}, {"write", 4}, {"read", 3}}},
  };
  // Without this variable the stage lines that stageCounts() reads are not printed.
  ScopedEnv profile("VELMORA_FILM_PROFILE", "1");
  for (const auto& c : cases) {
    // A new directory for each case keeps one recording from being read as another's.
    Rig rig;
    auto path = rig.recordingEncoder();
    const std::string log = rig.run(rig.raw(c.frames, c.inFps, c.fps));
    // Stops the test on a wrong count, before recordedFrame() could reach past the end of the
    // recording.
    ASSERT_EQ(rig.recordedFrames(), c.outputs) << log;
    for (size_t k = 0; k < c.passed.size(); ++k) {
      if (c.passed[k] < 0) continue;
      EXPECT_EQ(rig.recordedFrame(static_cast<int>(k)), inputFrame(c.passed[k])) << c.fps << " " << k;
    }
    EXPECT_EQ(stageCounts(log), c.stages) << log;
  }
}

TEST(InterpolateStream, ProfileLinesNeedTheFlagToBeExactlyOne) {
  Rig rig;
  auto path = rig.recordingEncoder();
  ScopedEnv profile("VELMORA_FILM_PROFILE", "yes");
  // An empty map means that no line of the log had the form of a stage line.
  EXPECT_TRUE(stageCounts(rig.run(rig.raw(3))).empty());
}

TEST(InterpolateStream, FloatFramesAreDeliveredAsTruncatedBytes) {
  Rig rig;
  // A lone frame has no partner to interpolate with, so it passes straight through and shows the
  // byte conversion by itself.
  auto options = rig.raw(1);
  std::vector<float> values(64 * 64 * 3);
  // The cycle covers truncation, both clamps and full scale: 0.999 x 255 = 254.7 gives 254 where
  // rounding would give 255, 1.5 gives 255, -0.2 gives 0, 0.5 x 255 = 127.5 gives 127, and 1 gives
  // 255.
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::array<float, 5>{0.999f, 1.5f, -0.2f, 0.5f, 1.0f}[i % 5];
  // Writes the floats in the machine's own byte order, four bytes each.
  writeFile(rig.dir / "in.f32", std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
  options.rawFile = (rig.dir / "in.f32").string();
  options.rawFormat = "f32";
  auto path = rig.recordingEncoder();
  rig.run(options);
  const std::string frame = rig.recordedFrame(0);
  ASSERT_EQ(frame.size(), values.size());
  const std::array<unsigned char, 5> bytes{254, 255, 0, 127, 255};
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(static_cast<unsigned char>(frame[i]), bytes[i % 5]) << i;
}

TEST(InterpolateStream, AVideoKeepsItsAudioAndTakesItsSizeAndRateFromTheProbe) {
  Rig rig;
  const auto clip = fixtures::makeClip(rig.dir / "clip.mp4", {.frames = 24, .audioSeconds = 1});
  Interpolate::Options options;
  options.input = clip.string();
  // Deliberately wrong, and below the 64x64 minimum: the run succeeds only if the probed size
  // takes their place.
  options.width = options.height = 8;
  options.out = (rig.dir / "out.mp4").string();
  const std::string log = rig.run(options);
  ASSERT_TRUE(fs::exists(options.out)) << log;
  const auto probed = Interpolate::probe(options.out);
  // 23 intervals at a step of 0.4 hold 57 whole steps (23 / 0.4 = 57.5), plus the frame at time 0.
  EXPECT_EQ(probed.frames, 58) << log;
  EXPECT_EQ(probed.fps, 60);
  EXPECT_EQ(probed.width, 64);
  EXPECT_TRUE(probed.hasAudio);
  EXPECT_NE(log.find("progress 58/58 frames"), std::string::npos) << log;
  // Every fifth output falls on an input: 0, 5, up to 55 are 12 frames, which leaves 58 - 12 = 46
  // to synthesize.
  EXPECT_NE(log.find(": 24 frames in (64x64 @ 24 fps) -> 58 out @ 60 fps (46 synthesized)"), std::string::npos) << log;
}

TEST(InterpolateStream, TheSameFramesGiveTheSameFileAndAFileReadsLikeStandardInput) {
  Rig rig;
  auto options = rig.raw(3);
  options.out = (rig.dir / "a.mp4").string();
  rig.run(options);
  options.out = (rig.dir / "b.mp4").string();
  rig.run(options);
  const std::string first = readFile(rig.dir / "a.mp4");
  // readFile() gives an empty string for a missing file, so without this check two failed runs
  // would compare as equal.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, readFile(rig.dir / "b.mp4"));

  // Standard input carries the same bytes.
  const int saved = ::dup(STDIN_FILENO);
  const int file = ::open(options.rawFile->c_str(), O_RDONLY);
  ::dup2(file, STDIN_FILENO);
  ::close(file);
  // Raw input without a file name is read from standard input, which is now the open in.rgb.
  options.rawFile.reset();
  options.out = (rig.dir / "c.mp4").string();
  rig.run(options);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(first, readFile(rig.dir / "c.mp4"));

  options.rawFile = (rig.dir / "missing.rgb").string();
  EXPECT_EQ(rig.run(options), "error: can't read " + *options.rawFile);
}

// Only what the run wrote is removed: an earlier render at the output path, or a file named
// there by mistake, survives every failure, and no temporary file is left beside it.
TEST(InterpolateStream, FailuresKeepWhatStoodAtTheOutputPath) {
  Rig rig;
  const auto clip = fixtures::makeClip(rig.dir / "clip.mp4", {.frames = 3});
  struct Case {
    // An empty ffmpeg means the real program is used; otherwise it is the body of a script that
    // replaces it. rawBytes is the raw input and is ignored by the decoder cases, which read the
    // clip.
    std::string name, ffmpeg, rawBytes;
    std::string message;  // a prefix
    std::string out = "render.mp4";
  } cases[] = {
      {"short frame", "", rawFrames(2) + "abc", "error: short frame: 3 of 12288 bytes"},
      {"no frames", "", "", "error: no input frames"},
      {"encoder exits", "for last; do :; done; touch \"$last\"; exit 3", rawFrames(3), "error: ffmpeg encode exited 3"},
      {"an unknown extension", "", rawFrames(3), "error: ffmpeg encode exited 1", "notes.txt"},
      {"encoder claims success over no video", "for last; do :; done; cat > /dev/null; seq 100 > \"$last\"",
       rawFrames(3), "error: ffmpeg's " + (rig.dir / "render.mp4").string() + " is not a file ffprobe can read"},
      {"decoder exits", "case \"$*\" in *rawvideo*-) head -c 12288 /dev/zero; exit 1;; esac; exec /usr/bin/ffmpeg \"$@\"",
       "", "error: ffmpeg decode exited 1"},
      {"decoder stops inside a frame",
       "case \"$*\" in *rawvideo*-) head -c 100 /dev/zero; exit 0;; esac; exec /usr/bin/ffmpeg \"$@\"", "",
       "error: short frame: 100 of 12288 bytes"},
      // env's status when the decoder is not installed: the stream is empty, the status says why.
      {"decoder missing", "case \"$*\" in *rawvideo*-) exit 127;; esac; exec /usr/bin/ffmpeg \"$@\"", "",
       "error: ffmpeg decode exited 127"},
      {"decoder fails inside a frame",
       "case \"$*\" in *rawvideo*-) head -c 100 /dev/zero; exit 1;; esac; exec /usr/bin/ffmpeg \"$@\"", "",
       "error: ffmpeg decode exited 1"},
  };
  for (const auto& c : cases) {
    fixtures::ScratchDir bin;
    // Declared after bin, so it is destroyed before the directory it refers to.
    std::optional<fixtures::PathPrefix> path;
    if (!c.ffmpeg.empty()) {
      // The decoder scripts tell the two uses apart by the arguments: a decode ends in "-" for
      // standard output, while an encode ends in a file name and goes on to the real ffmpeg.
      fixtures::writeScript(bin / "ffmpeg", c.ffmpeg);
      path.emplace(bin.path());
    }
    auto options = rig.raw(0);
    // The case's name chooses the input: one that starts with "decoder" reads the clip through
    // ffmpeg, any other reads raw bytes. A new case must be named accordingly.
    if (c.name.starts_with("decoder")) {
      options = Interpolate::Options{};
      options.input = clip.string();
    } else {
      writeFile(*options.rawFile, c.rawBytes);
    }
    options.out = (rig.dir / c.out).string();
    writeFile(options.out, "old");
    // Counted after the input and the old output are written, so a leftover temporary is the
    // difference that would show up in the second count.
    const auto before = std::distance(fs::directory_iterator(rig.dir.path()), fs::directory_iterator());
    const std::string result = rig.run(options);
    EXPECT_TRUE(result.starts_with(c.message)) << c.name << ": " << result;
    EXPECT_EQ(readFile(options.out), "old") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.dir.path()), fs::directory_iterator()), before) << c.name;
  }
}

TEST(InterpolateStream, ACancelStopsTheEncoderAndRemovesOnlyItsFile) {
  Rig rig;
  auto path = rig.recordingEncoder();
  writeFile(rig.output(), "old");
  // Set before the run starts, so the stream meets the cancel however fast it is.
  core::Cancellation::cancel();
  testing::internal::CaptureStdout();
  // Called directly and not through rig.run(), which would reduce an exception to its message;
  // here its type is what counts. EXPECT_THROW lets the test go on if it fails, so the capture and
  // the flag below are still cleared.
  EXPECT_THROW(Interpolate::stream(rig.net, rig.raw(3)), core::Cancellation::Cancelled);
  testing::internal::GetCapturedStdout();
  // The flag belongs to the process, and left set it would cancel later tests as well.
  core::Cancellation::reset();
  EXPECT_EQ(readFile(rig.output()), "old");
}

// A network with NaN weights synthesizes NaN frames: the run fails with its stage and the file
// at the output path stays as it was.
TEST(InterpolateStream, NonFiniteSynthesisFailsAndKeepsWhatStoodAtTheOutputPath) {
  Rig rig;
  std::map<std::string, core::StoredTensor> broken;
  for (const auto& [name, stored] : core::loadSafeTensors(rig.dir / "film.safetensors").tensors) {
    // Names, shapes and types stay as they were, so the checkpoint still loads and the fault shows
    // up first in the computed frames.
    broken.emplace(name, core::StoredTensor(stored.array.clone().fill_(NAN)));
  }
  core::saveSafeTensors(rig.dir / "nan.safetensors", broken);
  FILMNet net((rig.dir / "nan.safetensors").string());
  writeFile(rig.output(), "old");
  testing::internal::CaptureStdout();
  try {
    // Two frames at 24 to 60 give outputs at 0, 0.4 and 0.8, so two of them need the network.
    Interpolate::stream(net, rig.raw(2));
    // Reached when nothing was thrown. It records the failure without leaving the test, so the
    // capture is still ended below.
    ADD_FAILURE() << "streamed";
  } catch (const core::NonFiniteError& error) {
    EXPECT_STREQ(error.what(), "non-finite values after synthesis");
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readFile(rig.output()), "old");
}

// A phone clip held upright is coded on its side: its frames come out upright, and so does the video.
TEST(InterpolateStream, ARotatedClipKeepsTheGeometryAPlayerShows) {
  Rig rig;
  // Coded as 96x64 with a quarter turn, which a player shows as 64x96.
  const auto clip = fixtures::makeClip(rig.dir / "clip.mp4", {.width = 96, .height = 64, .frames = 2, .rotation = 90});
  Interpolate::Options options;
  options.input = clip.string();
  options.fps = 48;
  options.fpsText = "48";
  options.out = (rig.dir / "out.mp4").string();
  const std::string log = rig.run(options);
  // At 24 to 48 the step is 0.5, so two inputs give outputs at 0, 0.5 and 1.
  EXPECT_NE(log.find(": 2 frames in (64x96 @ 24 fps) -> 3 out @ 48 fps"), std::string::npos) << log;
  const auto probed = Interpolate::probe(options.out);
  EXPECT_EQ(probed.width, 64);
  EXPECT_EQ(probed.height, 96);
  EXPECT_EQ(probed.frames, 3);
}

TEST(InterpolateStream, EncoderFailuresAreReportedByExitStatus) {
  Rig rig;
  // libx264 refuses odd sizes in yuv420p.
  auto odd = rig.raw(1);
  // Both sides exceed the 64-pixel minimum, so the size check passes and the refusal comes from
  // the encoder.
  odd.width = 65;
  odd.height = 67;
  // raw() wrote a 64x64 frame; this replaces it with one of 65 x 67 x 3 = 13065 bytes, since a
  // size mismatch would fail as a short frame instead.
  writeFile(*odd.rawFile, rawFrames(1, 65, 67));
  EXPECT_EQ(rig.run(odd), "error: ffmpeg encode exited 1");
  EXPECT_FALSE(fs::exists(rig.output()));
  // No ffmpeg on PATH: env exits 127.
  fixtures::ScratchDir empty;
  fixtures::PathPrefix only(empty.path(), true);
  EXPECT_EQ(rig.run(rig.raw(2)), "error: ffmpeg encode exited 127");
  Interpolate::Options video;
  // This clip was never made and PATH still holds no programs, so the run ends at the probe,
  // before an encoder is started.
  video.input = (rig.dir / "clip.mp4").string();
  video.out = rig.dir.path().string();
  EXPECT_EQ(rig.run(video), "error: ffprobe could not read " + *video.input);
}

TEST(InterpolateStream, BadRatesSizesAndOutputsAreRefusedBeforeAnyChildStarts) {
  Rig rig;
  const auto clip = fixtures::makeClip(rig.dir / "clip.mp4", {.frames = 3});
  // The link's path differs from the clip's while naming the same file, so comparing path strings
  // alone would miss the overwrite.
  fs::create_symlink(clip, rig.dir / "link.mp4");
  const std::string clipBytes = readFile(clip);
  // Put on PATH after the clip is made, so a recording can only come from the runs below.
  auto path = rig.recordingEncoder();
  // The rates cover separate limits: 1e308/1e-308 overflows to infinity, while 1e300 is finite but
  // above 1000. For raw input a negative input rate counts as not given, hence its different
  // message.
  auto raw = [&](double inFps, const std::string& fps) {
    auto options = rig.raw(2);
    options.inFps = inFps;
    options.fps = Interpolate::rate(fps);
    options.fpsText = fps;
    return options;
  };
  // The cases with an inFps of 0 are refused for their output path and not for the rate.
  auto video = [&](double inFps, const std::string& out) {
    Interpolate::Options options;
    options.input = clip.string();
    options.inFps = inFps;
    options.out = out;
    return options;
  };
  // Names the checkpoint as the model, which makes it an input that the output must not replace.
  auto model = [&](const std::string& out) {
    auto options = rig.raw(1);
    options.model = (rig.dir / "film.safetensors").string();
    options.out = out;
    return options;
  };
  auto counted = [&](int64_t frames) {
    auto options = rig.raw(1);
    options.frames = frames;
    return options;
  };
  // The cases use 52 and -1, the first values outside the range on either side.
  auto crf = [&](int64_t value) {
    auto options = rig.raw(1);
    options.crf = value;
    return options;
  };
  // The huge case has sides of 2^40. Their product, 2^80, doesn't fit in 64 bits and would wrap to
  // 0, so the size has to be refused before it is multiplied out.
  auto sized = [&](int64_t w, int64_t h) {
    auto options = rig.raw(1);
    options.width = w;
    options.height = h;
    return options;
  };
  struct Case {
    Interpolate::Options options;
    std::string message;
  } cases[] = {
      {raw(24, "-60"), "error: the output rate must be finite and above zero, not -60"},
      {raw(24, "1e308/1e-308"), "error: the output rate must be finite and above zero, not 1e308/1e-308"},
      {raw(24, "0"), "error: the output rate must be finite and above zero, not 0"},
      {raw(24, "1e300"), "error: the output rate must be at most 1000 frames a second, not 1e300"},
      {raw(INFINITY, "60"), "error: the input rate must be finite and above zero, not inf"},
      {raw(-24, "60"), "error: --raw needs --width, --height, --in-fps"},
      {video(-24, rig.dir.path().string()), "error: the input rate must be finite and above zero, not -24"},
      {sized(32, 64), "error: FILM needs frames of at least 64x64 pixels, got 32x64"},
      {sized(int64_t{1} << 40, int64_t{1} << 40), "error: a frame of 1099511627776x1099511627776 pixels is too large"},
      {video(0, clip.string()), "error: --out " + clip.string() + " would overwrite the input " + clip.string()},
      {video(0, (rig.dir / "link.mp4").string()),
       "error: --out " + (rig.dir / "link.mp4").string() + " would overwrite the input " + clip.string()},
      {Interpolate::Options{}, "error: --out is required"},
      {model((rig.dir / "film.safetensors").string()),
       "error: --out " + (rig.dir / "film.safetensors").string() + " would overwrite the input " +
           (rig.dir / "film.safetensors").string()},
      {counted(-5), "error: --frames must be 1 or more, not -5"},
      {counted(0), "error: --frames must be 1 or more, not 0"},
      {crf(52), "error: --crf must be from 0 to 51, not 52"},
      {crf(-1), "error: --crf must be from 0 to 51, not -1"},
  };
  // The whole message is compared, not a prefix, so a change in wording has to be made here too.
  for (const auto& c : cases) EXPECT_EQ(rig.run(c.options), c.message);
  auto neither = Interpolate::Options{};
  // With an output given, the missing input is the next thing to be refused.
  neither.out = "x.mp4";
  EXPECT_EQ(rig.run(neither), "error: --in or --raw is required");
  auto format = rig.raw(1);
  format.rawFormat = "rgba";
  EXPECT_EQ(rig.run(format), "error: --raw-format is rgb24 or f32");
  // The recorder writes this file as its first act, so its absence shows that no encoder was
  // started by the runs above.
  EXPECT_FALSE(fs::exists(rig.dir / "rec.args"));
  // Two of the cases aimed at the clip, one by its path and one through the link; neither may have
  // changed it.
  EXPECT_EQ(readFile(clip), clipBytes);
}

TEST(InterpolateStream, AProbedZeroRateIsRefused) {
  Rig rig;
  // Answers the same for whatever path it is asked about, so clip.mp4 need not exist.
  fixtures::writeScript(rig.dir / "bin/ffprobe",
                        R"(echo '{"streams": [{"codec_type": "video", "width": 64, "height": 64, "r_frame_rate": "0/1"}]}')");
  fixtures::PathPrefix path(rig.dir / "bin");
  Interpolate::Options options;
  options.input = "clip.mp4";
  options.out = rig.dir.path().string();
  // No input rate is set in the options, so the probed 0/1 is used and must be refused like a bad
  // rate given by hand.
  EXPECT_EQ(rig.run(options), "error: the input rate must be finite and above zero, not 0");
}
