/*
 * Checks music3 song rendering from flag parsing to the files on disk, using tiny models written
 * for each song test. The song tests build an argument list, parse it with Music3Render::parse and
 * pass the options with a Music3Models cache to render, which reports progress through a callback
 * and leaves audio.wav, run.json and, when ffmpeg works, audio.mp3 in the --out folder. The same
 * flags also go through the built program as a child process and through an in-process worker that
 * keeps models between jobs. PATH, the cancellation flag and stdout capture are process-wide, so
 * tests that change them must put them back.
 */
#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyMusic3.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/Subprocess.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "velmora/InstalledProgram.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/CapturedEvents.hpp"
#include "velmora/Music3/Music3Models.hpp"
#include "velmora/Music3/Music3Render.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/RenderSuite.hpp"
#include "velmora/Worker/Worker.hpp"

namespace velmora {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Turns the outcome of a parse into a string so the table can compare whole messages. Only
// SmokeError is caught; another exception type leaves the helper and fails the test. Success gives
// "no error", which matches no row of the table.
std::string music3ParseError(const std::vector<std::string>& args) {
  try {
    Music3Render::parse(args);
  } catch (const SmokeError& e) {
    return e.what();
  }
  return "no error";
}

// Supplies the caption and --out whose absence is refused, so a case fails on the flag it adds.
// Extra flags go last, and since a repeated flag takes its last value, a case can also replace
// --out.
std::vector<std::string> song(std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--caption", "jazz", "--out", "/tmp/x"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The limits follow from the frame rate and the types: 0.04 s is one frame at 25 a second, and
// 1e39 is a valid double but exceeds the largest float, about 3.4e38, so --cfg has a separate
// message for it. NaN compares false with both ends of a range, so a check for "below low or above
// high" would let it through; the nan rows guard against that.
TEST(Music3Render, ParsesFlagsAndRefusesBadValues) {
  const std::string usage = Music3Render::kUsage;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, usage},
      {{"--caption", "x", "--out"}, "--out needs a value\n" + usage},
      {{"--caption", "x", "--out", "d", "--length", "3"}, "unknown flag --length\n" + usage},
      {{"--out", "d"}, usage},
      {{"--caption", "x", "--out", ""}, usage},
      {song({"--duration", "0.03"}), "--duration 0.04 to 360"},
      {song({"--duration", "nan"}), "--duration 0.04 to 360"},
      {song({"--duration", "2 s"}), "--duration: not a number: 2 s"},
      {song({"--steps", "0.5"}), "--steps 1 to 200"},
      {song({"--steps", "inf"}), "--steps 1 to 200"},
      {song({"--steps", "1e30"}), "--steps 1 to 200"},
      {song({"--steps", "nan"}), "--steps 1 to 200"},
      {song({"--duration", "0x10"}), "--duration: not a number: 0x10"},
      {song({"--cfg", "inf"}), "--cfg: not a finite number: inf"},
      {song({"--cfg", "nan"}), "--cfg: not a finite number: nan"},
      {song({"--cfg", "1e39"}), "--cfg must be a finite number, not 1e39"},
      {song({"--seed", "0x10"}), "--seed: not a seed: 0x10"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {song({"--top-k", "16385"}), "--top-k 1 to 16384"},
      {song({"--top-k", "-inf"}), "--top-k 1 to 16384"},
      {song({"--seed", "-1"}), "--seed: not a seed: -1"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {song({"--seed", "1.5"}), "--seed: not a seed: 1.5"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {song({"--seed", "18446744073709551616"}), "--seed: not a seed: 18446744073709551616"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {song({"--storage", "INT8"}), "unknown storage INT8"},
      {song({"--cfg", "x"}), "--cfg: not a number: x"},
  };
  // One EXPECT serves the whole table, so the arguments are printed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(music3ParseError(c.args), c.error) << ::testing::PrintToString(c.args);

  // 2.9 steps are cut to 2, not rounded to 3. The seed is 2^64 - 1, the largest a uint64_t holds;
  // the table refuses the next number up. --out comes twice, first from song(), and the later one
  // wins. Empty lyrics are accepted.
  auto o = Music3Render::parse(song({"--steps", "2.9", "--top-k", "16384", "--seed", "18446744073709551615",
                                     "--out", "/tmp/y", "--storage", "w8a8", "--cfg", "1.7", "--lyrics", ""}));
  EXPECT_EQ(o.steps, 2);
  EXPECT_EQ(o.topK, 16384);
  EXPECT_EQ(o.seed, 18446744073709551615ull);
  EXPECT_EQ(o.out, "/tmp/y");
  EXPECT_EQ(o.storage, core::Int8Storage::w8a8);
  // No --duration was given, so this is the default.
  EXPECT_EQ(o.duration, 120);
  // An empty caption is accepted with --cond, where the conditioning is read from a dump and no
  // text is encoded.
  auto cond = Music3Render::parse({"--out", "d", "--cond", "dump", "--caption", ""});
  EXPECT_EQ(cond.condDump, "dump");
  // 0.1 s at 25 frames a second is 2.5 frames and gives 2: a partial frame is not counted. The
  // shortest duration the flag takes, 0.04 s, still gives one frame, and the longest gives 360 x
  // 25 = 9000.
  EXPECT_EQ(Music3Render::maxFrames(0.1), 2);
  EXPECT_EQ(Music3Render::maxFrames(0.04), 1);
  EXPECT_EQ(Music3Render::maxFrames(360), 9000);
  EXPECT_EQ(Music3Render::maxFrames(0.2), 5);
  // The rate is of the frames since the last line: the last stretch is rarely a full 125.
  EXPECT_EQ(Music3Render::frameLine(5, 5, 5, 0.5), "  frame 5/5 (10.0 frames/s)");
  EXPECT_EQ(Music3Render::frameLine(250, 300, 125, 2.5), "  frame 250/300 (50.0 frames/s)");
  // The newline and the spaces pin where the usage text wraps, so a changed indent fails here even
  // if the flags stay the same.
  EXPECT_NE(usage.find("\n                      [--duration 120]"), std::string::npos);
  EXPECT_NE(usage.find("\n                      [--storage"), std::string::npos);
}

// Passes env through the spawn options instead of setenv, so the test process keeps its own
// environment.
support::RunResult runWithEnv(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  support::SpawnOptions options;
  options.setEnvironment = std::move(env);
  return test::runProgram(test::builtProgram(), args, 300, options);
}

// Reads a little-endian value, as RIFF stores them: bytes 24 10 01 00 (hex) give 0x11024 = 69668.
// Each char goes through uint8_t first, because a signed char of 0x80 or more would otherwise
// extend its sign over the higher bytes. The caller must make sure that at + 3 is inside the
// string.
uint32_t u32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t u16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

class Music3Song : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tiny tensors gain nothing from threads, and idle-waiting workers stall on a loaded machine.
    at::set_num_threads(1);
    fixtures::writeMusic3Models(dir / "models");
    std::ofstream(dir / "c.txt") << "# Smooth jazz\n<|BPM 90|>";
    std::ofstream(dir / "l.txt") << "[Verse]\nla la";
  }
  // Gives a 5-frame, 2-step song written to a folder under the scratch directory. Flags in more
  // come last and so override the ones set here.
  std::vector<std::string> args(const std::string& out, std::vector<std::string> more = {}) {
    std::vector<std::string> a{"--caption-file", (dir / "c.txt").string(), "--lyrics-file", (dir / "l.txt").string(),
                               "--out", (dir / out).string(), "--duration", "0.2", "--steps", "2",
                               "--models", (dir / "models").string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // gtest builds a new fixture object for each test, so models, inputs and outputs are not shared
  // between tests.
  fixtures::ScratchDir dir;
};

TEST_F(Music3Song, CommandWritesWavMp3AndRunRecord) {
  std::vector<std::string> command{"music3"};
  auto a = args("D");
  command.insert(command.end(), a.begin(), a.end());
  // SetUp limits threads in this process only; the child needs the variable for the same limit.
  auto r = runWithEnv(command, {{"OMP_NUM_THREADS", "1"}});
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  frame 0/5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  frame 5/5"), std::string::npos);

  // 5 frames at 25 a second are 0.20 s, the full length asked for.
  EXPECT_NE(r.out.find(" tokens, 5 frames (0.20 s of 0.20) in "), std::string::npos);
  EXPECT_NE(r.out.find("\ntext encoder: "), std::string::npos);
  EXPECT_NE(r.out.find("sampled 2 steps over 17 latent frames in "), std::string::npos);
  EXPECT_NE(r.out.find("\npeak "), std::string::npos);

  std::string wav = support::readFile(dir / "D" / "audio.wav");
  // 17 latent frames x 512 samples = 8704 samples; x 2 channels x 4 bytes = 69632 bytes of data,
  // plus a 44-byte header = 69676.
  ASSERT_EQ(wav.size(), 69676u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own 8-byte chunk header: 69676 - 8.
  EXPECT_EQ(u32(wav, 4), 69668u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(wav, 16), 16u);
  // Format tag 3 is IEEE float, so the samples are 32-bit floats and not integer PCM.
  EXPECT_EQ(u16(wav, 20), 3);
  EXPECT_EQ(u16(wav, 22), 2);
  EXPECT_EQ(u32(wav, 24), 44100u);
  // Bytes per second: 44100 samples x 8 bytes for one stereo sample pair.
  EXPECT_EQ(u32(wav, 28), 352800u);
  EXPECT_EQ(u16(wav, 32), 8);
  EXPECT_EQ(u16(wav, 34), 32);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(wav, 40), 69632u);

  support::SpawnOptions probe;
  // The container and codec are read back by ffprobe, which has to be on PATH along with ffmpeg.
  // It reports sample_rate as a string and channels as a number, hence the two kinds of
  // comparison.
  probe.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "json",
                (dir / "D" / "audio.mp3").string()};
  auto probed = json::parse(support::runProcess(probe).out)["streams"][0];
  EXPECT_EQ(probed["codec_name"], "mp3");
  EXPECT_EQ(probed["sample_rate"], "44100");
  EXPECT_EQ(probed["channels"], 2);

  json run = json::parse(support::readFile(dir / "D" / "run.json"));
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so this compares the set of keys in alphabetical
  // order, not their order in the file. A key added to run.json has to be added to the list too.
  for (const auto& [k, v] : run.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio", "cfg", "dit_storage", "duration", "encoder_storage", "frames",
                                            "latent_frames", "model", "sample_rate", "samples", "seconds",
                                            "seconds_total", "seed", "steps", "tokens", "top_k"}));
  // The default cfg of 1.7 is held as a float; widened to double it reads 1.7000000476837158.
  EXPECT_EQ(run["cfg"].get<double>(), 1.7000000476837158);
  EXPECT_EQ(run["encoder_storage"], "packed");
  EXPECT_EQ(run["dit_storage"], "int8");
  EXPECT_EQ(run["frames"], 5);
  EXPECT_EQ(run["latent_frames"], 17);
  EXPECT_EQ(run["samples"], 8704);
  EXPECT_EQ(run["audio"], "audio.mp3");
  EXPECT_EQ(run["model"], "minimax-music-3");
  EXPECT_GT(run["tokens"].get<int>(), 20);
  // Looks at the raw text, because parsing would hide a different spelling of the same number.
  EXPECT_NE(support::readFile(dir / "D" / "run.json").find("\"cfg\": 1.7000000476837158"), std::string::npos);
}

// The renders share one Music3Models. None passes --seed, so equal WAV files also depend on the
// default seed being fixed.
TEST_F(Music3Song, SameSeedSameWavAndNoMp3WithoutFfmpeg) {
  Music3Models models;
  testing::internal::CaptureStdout();
  Music3Render::render(Music3Render::parse(args("a")), models);
  Music3Render::render(Music3Render::parse(args("b")), models);
  std::string first = testing::internal::GetCapturedStdout();
  EXPECT_EQ(support::readFile(dir / "a" / "audio.wav"), support::readFile(dir / "b" / "audio.wav"));
  EXPECT_FALSE(models.loadedDiT);  // the command's cache keeps no DiT

  // Copied into a string because setenv may invalidate the pointer getenv returned. The value is
  // put back right after the render, or later tests in this process would find no ffmpeg.
  const std::string path = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  testing::internal::CaptureStdout();
  Music3Render::render(Music3Render::parse(args("c")), models);
  std::string log = testing::internal::GetCapturedStdout();
  setenv("PATH", path.c_str(), 1);
  // 127 is the usual exit code for a command that was not found. The render still succeeds, and
  // run.json names the WAV as its audio.
  EXPECT_NE(log.find("no mp3 (ffmpeg exited 127)"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir / "c" / "audio.mp3"));
  EXPECT_EQ(json::parse(support::readFile(dir / "c" / "run.json"))["audio"], "audio.wav");

  // An ffmpeg that claims success over garbage made no MP3: the earlier song's is not this one's.
  ASSERT_TRUE(fs::exists(dir / "a" / "audio.mp3"));
  fixtures::writeScript(dir / "bin/ffmpeg", "for a; do last=$a; done; seq 1000 > \"$last\"");
  {
    // The inner braces end this object's life before the results are checked.
    fixtures::PathPrefix fake(dir / "bin");
    testing::internal::CaptureStdout();
    Music3Render::render(Music3Render::parse(args("a")), models);
    log = testing::internal::GetCapturedStdout();
  }
  const std::string mp3 = (dir / "a" / "audio.mp3").string();
  EXPECT_NE(log.find("no mp3 (ffmpeg's " + mp3 + " "), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(mp3));
  EXPECT_EQ(json::parse(support::readFile(dir / "a" / "run.json"))["audio"], "audio.wav");
}

// Four frames of conditioning replace the encoder's output, so no "text encoder" stage is reported
// and run.json counts 0 tokens. The frame count comes from the dump's second dimension, 4, and not
// from the 5 frames that --duration 0.2 allows.
TEST_F(Music3Song, ConditioningDumpSkipsTheEncoder) {
  std::map<std::string, core::StoredTensor> dump{{"cond", core::StoredTensor(at::randn({1, 4, 8 * 256}).to(at::kBFloat16))}};
  fs::create_directories(dir / "dump");
  core::saveSafeTensors(dir / "dump" / "cond.safetensors", dump);
  Music3Models models;
  std::vector<std::string> events;
  testing::internal::CaptureStdout();
  Music3Render::render(Music3Render::parse(args("d", {"--cond", (dir / "dump").string()})), models,
                       [&](const H3Render::Progress& p) {
                         if (auto* s = std::get_if<H3Render::Progress::Stage>(&p.value)) events.push_back(s->name);
                       });
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("conditioning from " + (dir / "dump").string() + ": 4 frames"), std::string::npos) << log;
  EXPECT_EQ(events, (std::vector<std::string>{"DiT", "decode"}));
  json run = json::parse(support::readFile(dir / "d" / "run.json"));
  EXPECT_EQ(run["tokens"], 0);
  EXPECT_EQ(run["frames"], 4);
  // The storage option is recorded even though the encoder did not run.
  EXPECT_EQ(run["encoder_storage"], "packed");

  core::saveSafeTensors(dir / "dump" / "cond.safetensors", {{"other", core::StoredTensor(at::zeros({1}))}});
  testing::internal::CaptureStdout();
  EXPECT_THROW(Music3Render::render(Music3Render::parse(args("e", {"--cond", (dir / "dump").string()})), models),
               SmokeError);
  // Ends the capture. gtest allows one stdout capture at a time, so leaving it open would abort
  // the next test that starts one.
  testing::internal::GetCapturedStdout();
}

// The caption file is also the run.json that the song would write. parse refuses this by itself,
// before a render could replace the input, and the last check shows the file unchanged.
TEST_F(Music3Song, AnOutputFileThatIsAnInputIsRefused) {
  fs::create_directories(dir / "o");
  std::ofstream(dir / "o" / "run.json") << "caption";
  try {
    Music3Render::parse({"--caption-file", (dir / "o" / "run.json").string(), "--out", (dir / "o").string()});
    ADD_FAILURE();
  } catch (const SmokeError& error) {
    EXPECT_EQ(std::string(error.what()), "--out " + (dir / "o").string() + " would overwrite the input " +
                                             (dir / "o" / "run.json").string());
  }
  EXPECT_EQ(support::readFile(dir / "o" / "run.json"), "caption");
}

// A song folder nothing can be written into is refused before the encoder runs, naming it and why.
TEST_F(Music3Song, AReadOnlyOutputFolderIsRefusedBeforeAnyStage) {
  fixtures::ReadOnlyFolder locked(dir / "locked");
  Music3Models models;
  std::vector<std::string> stages;
  testing::internal::CaptureStdout();
  try {
    Music3Render::render(Music3Render::parse(args("locked")), models, [&](const H3Render::Progress& p) {
      if (auto* s = std::get_if<H3Render::Progress::Stage>(&p.value)) stages.push_back(s->name);
    });
    ADD_FAILURE() << "rendered";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "cannot write into " + (dir / "locked").string() + ": Permission denied");
  }
  // Empty output and an empty stage list together show that the folder is tested before any work
  // is announced.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(stages.empty());
  EXPECT_TRUE(fs::is_empty(dir / "locked"));
}

// Cancelling from the progress callback makes the stop land at a known point, the start of the DiT
// stage. It has to surface as Cancelled, so that callers can tell it from a failure.
TEST_F(Music3Song, CancelDuringTheDiTStageIsACancellation) {
  Music3Models models;
  testing::internal::CaptureStdout();
  EXPECT_THROW(Music3Render::render(Music3Render::parse(args("x")), models,
                                    [](const H3Render::Progress& p) {
                                      auto* s = std::get_if<H3Render::Progress::Stage>(&p.value);
                                      if (s && s->name == "DiT") core::Cancellation::cancel();
                                    }),
               core::Cancellation::Cancelled);
  testing::internal::GetCapturedStdout();
  // The flag is static and would cancel the next render in this process. EXPECT_THROW does not
  // leave the test when it fails, so this line is reached in that case too.
  core::Cancellation::reset();
}

// A worker on in-memory events, as the server runs it.
struct Music3Worker {
  // Members are built in this order and destroyed in reverse: the inbox needs the writer of
  // captured, and the worker needs the inbox and the caches. Reordering them would hand out
  // objects not yet constructed.
  test::CapturedEvents captured;
  WorkerInbox inbox{captured.writer(), {[] {}, [] {}}};
  WorkerCaches caches;
  Worker worker{captured.writer(), inbox, caches};
  explicit Music3Worker(int64_t budget = kNoBudget) { caches.configure(true, budget, 8'000'000'000, false); }
  // Puts the command word in front, as on the command line, and returns what the job printed; its
  // events go to captured instead.
  std::string run(const std::string& id, std::vector<std::string> args) {
    args.insert(args.begin(), "music3");
    testing::internal::CaptureStdout();
    worker.runJob(id, args);
    return testing::internal::GetCapturedStdout();
  }
  // Needs at least one event, so call it after run().
  json last() { return captured.events().back(); }
};

// NaN input has to be caught after the DiT and before decoding, and a dump of zero frames on
// loading. Both cases write to the same folder "n", so the first must leave no files for the
// second's checks to mean anything.
TEST_F(Music3Song, NonFiniteConditioningFailsWithoutAnAudioFile) {
  fs::create_directories(dir / "dump");
  Music3Models models;
  struct Case {
    at::Tensor cond;
    std::string error;
  } cases[] = {
      {at::full({1, 4, 8 * 256}, NAN), "non-finite values after DiT"},
      {at::zeros({1, 0, 8 * 256}), (dir / "dump/cond.safetensors").string() + " holds no frame of conditioning"},
  };
  for (const auto& c : cases) {
    core::saveSafeTensors(dir / "dump" / "cond.safetensors", {{"cond", core::StoredTensor(c.cond.to(at::kBFloat16))}});
    testing::internal::CaptureStdout();
    try {
      Music3Render::render(Music3Render::parse(args("n", {"--cond", (dir / "dump").string()})), models);
      ADD_FAILURE() << c.error;
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(dir / "n" / "audio.wav"));
    EXPECT_FALSE(fs::exists(dir / "n" / "run.json"));
  }
  // The worker fails the job with the same line.
  core::saveSafeTensors(dir / "dump" / "cond.safetensors",
                        {{"cond", core::StoredTensor(at::full({1, 4, 8 * 256}, NAN).to(at::kBFloat16))}});
  // The dump was written again because the loop left the zero-frame one in its place.
  Music3Worker w;
  w.run("a", args("w", {"--cond", (dir / "dump").string()}));
  EXPECT_EQ(w.last()["event"], "failed");
  EXPECT_EQ(w.last()["error"], "non-finite values after DiT");
  EXPECT_FALSE(fs::exists(dir / "w" / "audio.wav"));
}

TEST_F(Music3Song, WorkerJobReportsItsStagesAndKeepsDiTAndDecoder) {
  Music3Worker w;
  w.run("a", args("a"));
  auto events = w.captured.events();
  ASSERT_EQ(events.size(), 9u) << w.captured.text();
  EXPECT_EQ(events[0], (json{{"event", "started"}, {"id", "a"}}));
  // The code frames count to the song's most (5 at 0.2 s) even when the model ends it earlier.
  EXPECT_EQ(events[1], (json{{"event", "stage"}, {"id", "a"}, {"name", "text encoder"}, {"steps", 5}}));
  EXPECT_EQ(events[2]["phase"], "encoder");
  EXPECT_EQ(events[2]["step"], 5);
  EXPECT_EQ(events[2]["unit"], "frames");
  // The DiT stage is announced with 0 steps; its progress events then carry the real total of 2.
  EXPECT_EQ(events[3], (json{{"event", "stage"}, {"id", "a"}, {"name", "DiT"}, {"steps", 0}}));
  EXPECT_EQ(events[4]["phase"], "base");
  EXPECT_EQ(events[4]["step"], 1);
  EXPECT_EQ(events[5]["step"], 2);
  EXPECT_EQ(events[5]["steps"], 2);
  EXPECT_FALSE(events[5].contains("unit"));
  EXPECT_EQ(events[6], (json{{"event", "stage"}, {"id", "a"}, {"name", "decode"}, {"steps", 1}}));
  EXPECT_EQ(events[7]["unit"], "chunks");
  EXPECT_EQ(events[8]["event"], "finished");
  test::expectStageCounts(events);
  // The text encoder is missing from the list: only the DiT and the decoder stay loaded after a
  // job.
  EXPECT_EQ(events[8]["memory"]["loaded"],
            json::parse(R"([{"model":"MiniMax Music 3 DiT"},{"model":"MiniMax Music 3 DAV"}])"));

  // From the cache: the DiT and decoder files are no longer needed; the code model still is.
  fs::rename(dir / "models" / fixtures::kMusic3DiT, dir / "dit.moved");
  fs::rename(dir / "models" / fixtures::kMusic3DAV, dir / "dav.moved");
  w.run("b", args("b"));
  EXPECT_EQ(w.last()["event"], "finished") << w.captured.text();
  // Another storage reloads the DiT, which is gone.
  w.run("c", args("c", {"--storage", "w8a8"}));
  // The default DiT storage is int8, so w8a8 cannot use the cached model and has to read the file
  // that was moved away.
  EXPECT_EQ(w.last()["event"], "failed");
  EXPECT_NE(w.last()["error"].get<std::string>().find(fixtures::kMusic3DiT), std::string::npos) << w.last();
}

TEST_F(Music3Song, WorkerUnloadsTheDiTWhenTheEncoderWouldNotFit) {
  Music3Worker w(1'000'000'000);
  w.run("a", args("a"));
  // The second job only tests unloading if the first one finished and left its DiT in the cache.
  ASSERT_EQ(w.last()["event"], "finished");
  std::string log = w.run("b", args("b"));
  // The stated need of 5.6 GB is far above the 1.0 GB budget, although the fixture's tensors are
  // tiny. The job goes on after unloading and loads the DiT again from its file.
  EXPECT_NE(log.find("  memory: the encoder needs 5.6 GB, 1.0 GB free: unloading the DiT"), std::string::npos) << log;
  EXPECT_EQ(w.last()["event"], "finished");
}

}  // namespace
}  // namespace velmora
