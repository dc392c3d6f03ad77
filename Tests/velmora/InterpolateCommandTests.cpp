/*
 * Drives frame interpolation at three levels: the parser, default-model rule and parity check
 * called directly, the built program's interpolate command as a child process, and jobs sent to a
 * worker, either in this process or as a child. Renders use a tiny FILM checkpoint in a scratch
 * folder, fed by raw 64x64 frames or a generated clip, and are judged by log lines, events, exit
 * status and a probe of render.mp4. The in-process tests share the environment, the ATen thread
 * count and stdout, so a test that sets VELMORA_FILM_MODEL unsets it at its end. The signal and
 * cancel tests first wait for a sign that the render is under way.
 */
#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "FILM/FILMError.hpp"
#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyFILM.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/CapturedEvents.hpp"
#include "velmora/Interpolate/Interpolate.hpp"
#include "velmora/Interpolate/InterpolateJob.hpp"
#include "velmora/RenderSuite.hpp"
#include "velmora/Worker/Worker.hpp"
#include "velmora/WorkerProcess.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns the exception's text into a return value. Arguments that parse give "parsed", so a case
// that should have been refused fails as a plain string mismatch.
std::string parseFailure(const std::vector<std::string>& args) {
  try {
    Interpolate::parse(args);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "parsed";
}

// Headerless frames back to back, each 64 * 64 * 3 = 12288 bytes, so callers must pass --width 64
// and --height 64.
std::string rawFrames(int count) {
  std::string bytes;
  for (int k = 0; k < count; ++k) {
    // The k * 60 term makes neighbouring frames differ. Byte 0 is 0, 60 and 120 in frames 0, 1 and
    // 2, and byte 40 of frame 1 wraps from 260 to 4.
    for (int i = 0; i < 64 * 64 * 3; ++i) bytes.push_back(static_cast<char>((i * 5 + k * 60) % 256));
  }
  return bytes;
}

// A final newline adds no empty entry, but blank lines inside the text are kept, so indices and
// counts follow the output as printed.
std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Tiny frames gain nothing from threads, and idle-waiting workers stall on a loaded machine.
void oneThread() { at::set_num_threads(1); }

}  // namespace

TEST(InterpolateCommand, FlagsParseLeftToRight) {
  // The first --raw is consumed as the value of --in and only the second sets the switch. --fps is
  // given twice to show that the later value replaces both the number and its text.
  auto o = Interpolate::parse({"--in", "--raw", "--fps", "30000/1001", "--width", "640", "--frames", "12", "--crf", "0",
                               "--fps", "50", "--model", "m.safetensors", "--raw", "--in-fps", "24/1"});
  EXPECT_EQ(o.input, "--raw");  // a value is taken verbatim
  EXPECT_TRUE(o.raw);
  EXPECT_EQ(o.fps, 50);
  EXPECT_EQ(o.fpsText, "50");
  EXPECT_EQ(o.width, 640);
  EXPECT_EQ(o.frames, 12);
  EXPECT_EQ(o.crf, 0);
  EXPECT_EQ(o.inFps, 24);
  EXPECT_EQ(o.model, "m.safetensors");
  EXPECT_EQ(Interpolate::parse({}).model, Interpolate::defaultModel());
  EXPECT_EQ(Interpolate::parse({}).fpsText, "60");

  // Messages are compared whole, so the empty rate leaves a trailing space and " 19" gives two
  // spaces after the colon. Leading spaces, hexadecimal and inf, which strtod would accept, are
  // refused, and 6.4 gets its own message because it is a number but not a whole one.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--speed", "2"}, "unknown flag --speed"},
      {{"--out"}, "--out needs a value"},
      {{"--fps", "1/2/3"}, "--fps: bad frame rate 1/2/3"},
      {{"--in-fps", ""}, "--in-fps: bad frame rate "},
      {{"--width", "64px"}, "--width: not a number: 64px"},
      {{"--height", "6.4"}, "--height: not a whole number: 6.4"},
      {{"--frames", "0x10"}, "--frames: not a number: 0x10"},
      {{"--crf", " 19"}, "--crf: not a number:  19"},
      {{"--fps", "0x3C"}, "--fps: bad frame rate 0x3C"},
      {{"--in-fps", "inf"}, "--in-fps: bad frame rate inf"},
      {{"--fps", "inf"}, "--fps: bad frame rate inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFailure(c.args), c.message);
}

TEST(InterpolateCommand, DefaultModelRule) {
  fixtures::ScratchDir dir;
  const std::string root = (dir / "models").string();
  // The explicit path wins although no such file was made here. The following checks pass nullptr
  // for it, first with the models root still absent and then with the file in place.
  EXPECT_EQ(Interpolate::defaultModelRule("/x/film.safetensors", root, "/home/u"), "/x/film.safetensors");
  EXPECT_EQ(Interpolate::defaultModelRule(nullptr, root, "/home/u"),
            "/home/u/Code/Models/frame_interpolation/film_net_fp16.safetensors");
  fs::create_directories(dir / "models/frame_interpolation");
  // One byte is enough, since the rule looks for the file and does not load it.
  std::ofstream(dir / "models/frame_interpolation/film_net_fp16.safetensors") << "x";
  EXPECT_EQ(Interpolate::defaultModelRule(nullptr, root, "/home/u"),
            root + "/frame_interpolation/film_net_fp16.safetensors");
  // Once computed, a changed environment changes nothing.
  const std::string first = Interpolate::defaultModel();
  // Interpolate::defaultModel() has already been called above, so this value must not show up in
  // its answer.
  setenv("VELMORA_FILM_MODEL", "/elsewhere.safetensors", 1);
  EXPECT_EQ(Interpolate::defaultModel(), first);
  unsetenv("VELMORA_FILM_MODEL");
}

// Output frame k falls at source position k * 24 / 60 = 0.4k, so three source frames give 0, 0.4,
// 0.8, 1.2, 1.6 and 2.0. Positions 0 and 2 are source frames and the other four are synthesized,
// which is where the expected 6 out and 4 synthesized come from.
TEST(InterpolateCommand, RawStandardInputBecomesAnMP4) {
  fixtures::ScratchDir dir;
  const auto model = fixtures::TinyFILM().write(dir / "film.safetensors");
  fs::create_directories(dir / "D");
  support::SpawnOptions options;
  options.argv = {test::velmoraBin(), "interpolate", "--raw", "--width", "64", "--height", "64", "--in-fps", "24",
                  "--fps", "60", "--frames", "3", "--out", (dir / "D").string()};
  // The model arrives through the environment, as no --model is given. The child is a separate
  // process, so its thread count has to be set here too and oneThread() would not reach it.
  options.setEnvironment = {{"VELMORA_FILM_MODEL", model.string()}, {"OMP_NUM_THREADS", "1"}};
  auto result = support::runProcess(options, rawFrames(3), std::chrono::seconds(120));
  ASSERT_TRUE(result.status.success()) << result.out << result.err;
  // The command line's count of the frames on its own lines; the log lines stand as they were.
  std::vector<std::string> lines, counts;
  // Splitting by prefix keeps the indices into lines fixed however the frame counts are
  // interleaved with the log.
  for (auto& line : logLines(result.out)) (line.starts_with("  interpolate ") ? counts : lines).push_back(line);
  ASSERT_GE(lines.size(), 3u) << result.out;
  ASSERT_EQ(counts.size(), 6u) << result.out;
  EXPECT_TRUE(std::regex_match(counts[0], std::regex(R"(  interpolate 1/6 frames [0-9]+\.[0-9]s, eta [0-9]+\.[0-9]s)")))
      << counts[0];
  // regex_match must cover the whole line, so this also proves that the last count carries no eta.
  EXPECT_TRUE(std::regex_match(counts[5], std::regex(R"(  interpolate 6/6 frames [0-9]+\.[0-9]s)"))) << counts[5];
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(loaded FILM \(float16\) in [0-9]+\.[0-9]s)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(progress 6/6 frames, [0-9.]+s, [0-9.]+ fps out, peak [0-9.]+ GB)")))
      << lines[1];
  const std::string out = (dir / "D/render.mp4").string();
  EXPECT_TRUE(lines[2].starts_with("wrote " + out + ": 3 frames in (64x64 @ 24 fps) -> 6 out @ 60 fps (4 synthesized) in "))
      << lines[2];
  const auto probed = Interpolate::probe(out);
  EXPECT_EQ(probed.frames, 6);
  EXPECT_EQ(probed.fps, 60);

  // The flag is added to an otherwise valid command, and the exact comparison of stderr shows that
  // nothing but the one error line is printed.
  options.argv.push_back("--bogus");
  result = support::runProcess(options, "", std::chrono::seconds(60));
  EXPECT_EQ(result.status.code, 1);
  EXPECT_EQ(result.err, "error: unknown flag --bogus\n");

  // An array-engine failure on a dump without times is one line naming the command and the file;
  // its C++ trace appears only when asked for.
  const at::Tensor frame = at::full({1, 3, 64, 64}, 0.5f);
  const std::string dump = (dir / "no-times.safetensors").string();
  // The key t is present but holds zero elements, so the dump is not refused for lacking a key and
  // the failure comes later, from the tensor work.
  core::saveSafeTensors(dump, {{"img0", frame}, {"img1", frame}, {"t", at::zeros({0})}, {"output", frame}});
  // Only the arguments are replaced. The environment set above stays, so this run still finds the
  // tiny model.
  options.argv = {test::velmoraBin(), "interpolate", "--ref", dump};
  result = support::runProcess(options, "", std::chrono::seconds(60));
  EXPECT_EQ(result.status.code, 1);
  EXPECT_TRUE(result.err.starts_with("error: interpolate failed (" + dump + "): ")) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  options.setEnvironment["VELMORA_BACKTRACE"] = "1";
  result = support::runProcess(options, "", std::chrono::seconds(60));
  EXPECT_NE(result.err.find("frame #"), std::string::npos) << result.err;
}

TEST(InterpolateCommand, ParityOfTheProgramsOwnOutputIsExact) {
  oneThread();
  fixtures::ScratchDir dir;
  // The same net writes the dump and is then checked against it, which is why errors of exactly
  // zero can be demanded below.
  film::FILMNet net(fixtures::TinyFILM().write(dir / "film.safetensors").string());
  const at::Tensor img0 = fixtures::randomTensor({1, 3, 64, 64}, at::kFloat, 1).sigmoid();
  const at::Tensor img1 = fixtures::randomTensor({1, 3, 64, 64}, at::kFloat, 2).sigmoid();
  // The net takes channels last in its own dtype, while the dump stores channels first. This
  // lambda and channelFirst convert between the two, and a missed permute would compare misplaced
  // values.
  auto netImage = [&](const at::Tensor& x) { return x.permute({0, 2, 3, 1}).to(net.dtype).contiguous(); };
  const auto a = net.features(netImage(img0)), b = net.features(netImage(img1));
  const auto pair = net.pairFlow(a, b);
  auto channelFirst = [](const at::Tensor& x) { return x.permute({0, 3, 1, 2}).contiguous(); };
  // The two synthesized frames are joined along the batch axis in the order of t, 0.25 first, so
  // output has shape {2, 3, 64, 64}.
  std::map<std::string, core::StoredTensor> dump{
      {"img0", img0}, {"img1", img1}, {"t", at::tensor({0.25f, 0.75f})},
      {"output", channelFirst(at::cat({net.synthesize(pair, 0.25f), net.synthesize(pair, 0.75f)}, 0))}};
  for (const auto& [name, array] : net.traces(a, b, pair)) {
    // Leaving one trace out shows that the check passes over arrays the dump does not have.
    if (name != "feat1.6") dump[name] = channelFirst(array);
  }
  core::saveSafeTensors(dir / "dump.safetensors", dump);

  testing::internal::CaptureStdout();
  Interpolate::parity(net, (dir / "dump.safetensors").string());
  const auto lines = logLines(testing::internal::GetCapturedStdout());
  // One heading, fifteen traces at indices 1 to 15, and two lines for the output make 18. With
  // feat1.6 in the dump there would be one more and the later indices would shift.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(pair \[1, 3, 64, 64\] at t=\[0\.25, 0\.75\] in [0-9]+\.[0-9]{2}s, peak [0-9]+\.[0-9] GB)")))
      << lines[0];
  EXPECT_EQ(lines[1], "  feat0.0: rel max err 0.000e+00, cosine 1.000000");
  EXPECT_EQ(lines[6], "  fwd_flow.0: rel max err 0.000e+00, cosine 1.000000");  // feat1.6 is not in the dump
  EXPECT_EQ(lines[15], "  bwd_flow.4: rel max err 0.000e+00, cosine 1.000000");
  EXPECT_EQ(lines[16], "  output: rel max err 0.000e+00, cosine 1.000000");
  // Identical images have no error to divide by, and the report then shows 200.00 dB instead of
  // infinity.
  EXPECT_EQ(lines[17], "  output PSNR 200.00 dB, max abs diff 0.0000 (x255: 0.00)");

  dump.erase("t");
  core::saveSafeTensors(dir / "no-t.safetensors", dump);
  const std::string path = (dir / "no-t.safetensors").string();
  try {
    Interpolate::parity(net, path);
    // Without this line a parity call that returned normally would let the test pass.
    ADD_FAILURE();
  } catch (const film::FILMError& error) {
    EXPECT_EQ(error.description(), path + " lacks img0/img1/t/output");
  }
}

TEST(InterpolateWorkerJob, UnloadsOtherFamiliesForFilmAndCountsTheFramesItWrites) {
  oneThread();
  fixtures::ScratchDir dir;
  const auto model = fixtures::TinyFILM().write(dir / "film.safetensors");
  // Set before the first job, because the default model is computed once per process and the job's
  // arguments name no model.
  setenv("VELMORA_FILM_MODEL", model.c_str(), 1);
  const auto clip = fixtures::makeClip(dir / "clip.mp4", {.frames = 4});
  fs::create_directories(dir / "D");
  test::CapturedEvents captured;
  WorkerInbox inbox{captured.writer(), {[] {}, [] {}}};
  WorkerCaches caches;
  Worker worker{captured.writer(), inbox, caches};
  caches.configure(true, kNoBudget, 8'000'000'000, false);
  // An entry with a null pointer is enough for Z-Image to count as loaded, so the unloading
  // message can be tested without real weights.
  caches.zimage.decoder = ZImageModels::Decoder{"vae", nullptr};
  testing::internal::CaptureStdout();
  worker.runJob("a", {"interpolate", "--in", clip.string(), "--fps", "60", "--out", (dir / "D").string()});
  // Refused because of --raw. It runs on the same worker after job a, so its two events close the
  // list.
  worker.runJob("b", {"interpolate", "--raw", "--width", "64", "--height", "64", "--in-fps", "24", "--out", "x"});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("  memory: unloading Z-Image's models for FILM\n"), std::string::npos) << log;
  EXPECT_NE(log.find("loaded FILM (float16) in "), std::string::npos) << log;
  auto events = captured.events();
  // started, the stage with the 8 frames of 4 at 24 fps raised to 60, each frame, finished; then
  // the refused job's started and failed.
  ASSERT_EQ(events.size(), 13u) << captured.text();
  // Index 0 is a's started, 1 its stage, 2 to 9 the frames and 10 its finished, then 11 and 12
  // belong to b. The 8 steps are the positions 0.4k that do not pass the last source frame, 3: k =
  // 0 to 7.
  EXPECT_EQ(events[1], json({{"event", "stage"}, {"id", "a"}, {"name", "interpolate"}, {"steps", 8}}));
  EXPECT_EQ(events[2]["step"], 1);
  EXPECT_EQ(events[9]["step"], 8);
  EXPECT_EQ(events[9]["unit"], "frames");
  test::expectStageCounts(events);
  EXPECT_EQ(events[10]["event"], "finished") << events[10];
  EXPECT_EQ(Interpolate::probe((dir / "D/render.mp4").string()).frames, 8);
  EXPECT_EQ(events[12]["event"], "failed");
  EXPECT_EQ(events[12]["error"], "--raw reads standard input, which carries the worker's jobs: give the video with --in");
  unsetenv("VELMORA_FILM_MODEL");
}

TEST(InterpolateWorkerJob, ACancelMidJobLeavesNoVideoAndTheNextJobRuns) {
  fixtures::ScratchDir dir;
  const auto model = fixtures::TinyFILM().write(dir / "film.safetensors");
  // At 60 fps these 240 frames become 598, which leaves plenty of rendering for the cancel to
  // interrupt.
  const auto clip = fixtures::makeClip(dir / "clip.mp4", {.frames = 240});
  fs::create_directories(dir / "D");
  fs::create_directories(dir / "E");
  test::WorkerProcess worker({test::velmoraBin(), "worker", "--floor-gb", "0"},
                             {{"VELMORA_FILM_MODEL", model.string()}, {"OMP_NUM_THREADS", "1"}});
  auto job = [&](const std::string& id, const fs::path& out) {
    return json({{"type", "job"}, {"id", id},
                 {"args", {"interpolate", "--in", clip.string(), "--fps", "60", "--out", out.string()}}})
        .dump();
  };
  worker.send(job("a", dir / "D"));
  // The decoder reads the null device, so the cancel line reaches the worker, not ffmpeg.
  while (auto line = worker.nextLine()) {
    // Cancelling only after this line means the job is already running rather than waiting in the
    // queue.
    if (line->starts_with("loaded FILM")) break;
  }
  worker.send(R"({"type":"cancel","id":"a"})");
  std::optional<json> end;
  // Skips progress events until one that ends the job. If the worker's output stops first, end is
  // empty and the assertion below reports it.
  while ((end = worker.nextEvent()) && (*end)["event"] != "cancelled" && (*end)["event"] != "finished" &&
         (*end)["event"] != "failed") {
  }
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["event"], "cancelled") << *end;
  EXPECT_FALSE(fs::exists(dir / "D/render.mp4"));

  // The rate equals the clip's own, so the frame count stays 240. A second folder keeps this
  // render apart from the cancelled one.
  worker.send(json({{"type", "job"}, {"id", "b"},
                    {"args", {"interpolate", "--in", clip.string(), "--fps", "24", "--out", (dir / "E").string()}}})
                  .dump());
  while ((end = worker.nextEvent()) && (*end)["event"] != "finished" && (*end)["event"] != "failed") {
  }
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["event"], "finished") << *end;
  EXPECT_EQ(Interpolate::probe((dir / "E/render.mp4").string()).frames, 240);
  // The worker goes on waiting for jobs while its input is open, so this has to come before
  // wait().
  worker.closeInput();
  EXPECT_TRUE(worker.wait().success());
}

}  // namespace velmora

namespace velmora {
namespace {

// The files in `dir` whose names start with a dot: the encoder's temporaries.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  // Looks at this folder only, not below it, and throws if the folder is missing, so callers
  // create it first.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace

// Ctrl-C while frames are still coming: the render ends as a cancel (exit 130), its encoder's
// temporary file goes and the earlier render stays.
TEST(InterpolateCommand, SIGINTEndsTheRenderAsACancelAndLeavesNoTemporary) {
  fixtures::ScratchDir dir;
  const auto model = fixtures::TinyFILM().write(dir / "film.safetensors");
  fs::create_directories(dir / "D");
  // Stands in for an earlier finished render. It is compared at the end to show that a cancelled
  // run does not touch the final name.
  std::ofstream(dir / "D/render.mp4") << "the good render";
  support::SpawnOptions options;
  options.argv = {test::velmoraBin(), "interpolate", "--raw", "--width", "64", "--height", "64", "--in-fps", "24",
                  "--fps", "48", "--out", (dir / "D").string()};
  options.setEnvironment = {{"VELMORA_FILM_MODEL", model.string()}, {"OMP_NUM_THREADS", "1"}};
  // The pipe is never closed before the signal, so the program cannot reach the end of its input
  // and finish by itself.
  options.stdinMode = support::StreamMode::pipe;
  options.stdoutMode = support::StreamMode::null;
  options.stderrMode = support::StreamMode::pipe;
  auto child = support::Subprocess::spawn(options);
  const std::string frames = rawFrames(3);
  ASSERT_EQ(::write(child.stdinFd(), frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
  // The encoder has its file once the first frames went through; the input stays open.
  for (int i = 0; i < 1200 && temporaries(dir / "D").empty(); ++i) {
    // Polls for up to 1200 * 100 ms, or two minutes. The assertion after the loop tells a timeout
    // from success.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(temporaries(dir / "D").empty());
  ::kill(child.pid(), SIGINT);
  std::string err;
  char buffer[512];
  // Reads until the child closes stderr, and only then waits for it, so the child cannot stall on
  // a full pipe.
  for (ssize_t n; (n = ::read(child.stderrFd(), buffer, sizeof buffer)) > 0;) {
    err.append(buffer, static_cast<size_t>(n));
  }
  const auto status = child.wait();
  // 128 plus 2, the number of SIGINT.
  EXPECT_EQ(status.code, 130) << err;
  EXPECT_EQ(err, "cancelled (SIGINT)\n");
  EXPECT_EQ(temporaries(dir / "D"), std::vector<std::string>{});
  EXPECT_EQ(support::readFile(dir / "D/render.mp4"), "the good render");
}

// SIGTERM to a worker mid-job: the job is reported cancelled, the worker exits 143, and the
// encoder's temporary file is gone.
TEST(InterpolateWorkerJob, SIGTERMCancelsTheRunningJobAndEndsTheWorker) {
  fixtures::ScratchDir dir;
  const auto model = fixtures::TinyFILM().write(dir / "film.safetensors");
  const auto clip = fixtures::makeClip(dir / "clip.mp4", {.frames = 240});
  fs::create_directories(dir / "D");
  test::WorkerProcess worker({test::velmoraBin(), "worker", "--floor-gb", "1"},
                             {{"VELMORA_FILM_MODEL", model.string()}, {"OMP_NUM_THREADS", "1"}});
  worker.send(json({{"type", "job"}, {"id", "a"},
                    {"args", {"interpolate", "--in", clip.string(), "--fps", "60", "--out", (dir / "D").string()}}})
                  .dump());
  while (auto line = worker.nextLine()) {
    if (line->starts_with("loaded FILM")) break;
  }
  // Queued behind the running job. The last event must still be a's cancelled, so b may report
  // nothing after it.
  worker.send(json({{"type", "job"}, {"id", "b"}, {"args", {"interpolate", "--in", clip.string()}}}).dump());
  ::kill(worker.pid(), SIGTERM);
  // Collects everything up to the end of the worker's output, so the last element really is its
  // final event.
  const auto events = worker.remainingEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "cancelled") << events.back();
  EXPECT_EQ(events.back()["id"], "a");
  // 128 plus 15, the number of SIGTERM.
  EXPECT_EQ(worker.wait().code, 143);
  EXPECT_EQ(temporaries(dir / "D"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / "D/render.mp4"));
}

}  // namespace velmora
