/*
 * Checks that an encode takes the place of an earlier output file only when it succeeded and holds
 * what was asked for. Shell scripts named ffmpeg and ffprobe stand in a scratch folder's bin, and
 * PATH must point there before a writer is constructed, because construction already starts the
 * child. Frames go in through write, finish compares the result with the expected product, and
 * each test then reads the output back or matches the error text. Two tests run the real ffmpeg.
 * Cancellation is shared by the whole process, so a test that cancels also resets it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "FILM/VideoWriter.hpp"
#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Cancellation.hpp"

namespace fs = std::filesystem;
using film::VideoWriter;

namespace {

// Files in `dir` besides `keep`.
std::vector<std::string> others(const fs::path& dir, const std::vector<std::string>& keep) {
  // Directory order is unspecified, so callers list every expected name in `keep` and compare the
  // rest with an empty vector.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) names.push_back(name);
  }
  return names;
}

void writeText(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

film::Interpolate::Product product(std::optional<int64_t> frames, bool audio = false) {
  film::Interpolate::Product p;
  p.frames = frames;
  p.audio = audio;
  return p;
}
// Agrees with the fake ffprobe built by probeScript(1, false), which reports one video frame and
// no audio.
const film::Interpolate::Product oneFrame = product(1);

// Options before "-i" describe the raw input, those after it the encode. One 8x8 rgb24 frame is 8
// * 8 * 3 = 192 bytes. The output path is not listed, as the writer adds it as the last argument.
const std::vector<std::string> kRaw{"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "8x8",
                                    "-r", "24", "-i", "-", "-c:v", "libx264", "-pix_fmt", "yuv420p"};

}  // namespace

TEST(VideoWriter, EncodesBesideTheOutputWithItsExtensionAndRenamesOnSuccess) {
  fixtures::ScratchDir dir;
  fs::create_directories(dir / "bin");
  // The fake records its last argument and copies its input there.
  fixtures::writeScript(dir / "bin/ffmpeg", "for a; do last=$a; done; echo \"$last\" > '" +
                                                (dir / "last").string() + "'; cat > \"$last\"");
  // The fake gives the same answer for whatever file it is handed, so the plain text "frames"
  // passes as a video of one frame.
  fixtures::writeScript(dir / "bin/ffprobe", fixtures::probeScript(1, false));
  fixtures::PathPrefix path(dir / "bin");
  const fs::path out = dir / "clip.mkv";
  writeText(out, "earlier");
  VideoWriter writer(out, {"-i", "-"});
  // Staying in the output's folder keeps the rename within one directory, and the kept extension
  // lets ffmpeg choose the same container as for the final name.
  EXPECT_EQ(writer.temporary().parent_path(), dir.path());
  EXPECT_EQ(writer.temporary().extension(), ".mkv");
  EXPECT_NE(writer.temporary(), support::temporaryBeside(out));  // unique per writer
  writer.write(reinterpret_cast<const uint8_t*>("frames"), 6);
  const auto result = writer.finish(oneFrame);
  EXPECT_TRUE(result.written()) << result.error;
  EXPECT_EQ(support::readFile(out), "frames");
  // The script's echo adds the newline. The path it saw must be the temporary one, never the
  // output itself.
  EXPECT_EQ(support::readFile(dir / "last"), writer.temporary().string() + "\n");
  EXPECT_EQ(others(dir.path(), {"bin", "last", "clip.mkv"}), std::vector<std::string>{});
}

TEST(VideoWriter, FailureAndAbandonRemoveOnlyTheTemporaryFile) {
  fixtures::ScratchDir dir;
  fs::create_directories(dir / "bin");
  fixtures::PathPrefix path(dir / "bin");
  const fs::path out = dir / "render.mp4";
  writeText(out, "the good render");

  // The cat drains the input before the exit, so the write succeeds and the failure is left for
  // finish to report.
  fixtures::writeScript(dir / "bin/ffmpeg", "for a; do last=$a; done; cat > \"$last\"; exit 3");
  VideoWriter failing(out, {"-i", "-"});
  failing.write(reinterpret_cast<const uint8_t*>("x"), 1);
  auto result = failing.finish(oneFrame);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.error, "ffmpeg exited 3");
  EXPECT_EQ(result.exitText(), "3");
  EXPECT_EQ(support::readFile(out), "the good render");

  // A writer dropped mid-encode (an error or a cancel upstream) stops ffmpeg.
  fixtures::writeScript(dir / "bin/ffmpeg", "for a; do last=$a; done; echo started > \"$last\"; exec sleep 30");
  {
    VideoWriter dropped(out, {"-i", "-"});
    // The script creates the temporary file before it sleeps, so the file's appearance shows that
    // the child is running. The wait is at most 200 * 10 ms, about 2 seconds. Without it the
    // writer could be dropped before there is anything to remove.
    for (int i = 0; i < 200 && !fs::exists(dropped.temporary()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(dropped.temporary()));
  }
  EXPECT_EQ(support::readFile(out), "the good render");
  EXPECT_EQ(others(dir.path(), {"bin", "render.mp4"}), std::vector<std::string>{});

  // ffmpeg missing from PATH: env exits 127.
  fixtures::PathPrefix none(dir / "empty", true);
  // What gets started is env, which then looks for ffmpeg. A missing ffmpeg therefore arrives as
  // an exit status, with `started` still true.
  result = VideoWriter::run(out, {"-i", "x"}, {}, oneFrame);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.error, "ffmpeg exited 127");
  EXPECT_EQ(support::readFile(out), "the good render");
}

TEST(VideoWriter, RealFFmpegWritesTheVideoAndLeavesAnUnknownExtensionAlone) {
  fixtures::ScratchDir dir;
  // Four frames of 192 bytes, 768 in all, which is why the product below asks for 4.
  const std::vector<uint8_t> frames(8 * 8 * 3 * 4, 128);
  VideoWriter writer(dir / "clip.mp4", kRaw);
  writer.write(frames.data(), frames.size());
  film::Interpolate::Product four;
  four.frames = 4;
  EXPECT_TRUE(writer.finish(four).written());
  EXPECT_EQ(fixtures::probeText(dir / "clip.mp4", {"-show_entries", "stream=codec_name,nb_frames", "-of", "csv=p=0"}),
            "h264,4\n");

  // An output whose extension names no container: ffmpeg fails, and the file stays as it was.
  writeText(dir / "notes.txt", "notes");
  VideoWriter notes(dir / "notes.txt", kRaw);
  // Whether this write fails depends on how soon ffmpeg gives up on the file name, so both
  // outcomes are accepted and finish gives the verdict.
  try {
    notes.write(frames.data(), frames.size());
  } catch (const std::system_error&) {
  }
  const auto result = notes.finish(four);
  EXPECT_FALSE(result.written());
  EXPECT_EQ(support::readFile(dir / "notes.txt"), "notes");
  EXPECT_EQ(others(dir.path(), {"clip.mp4", "notes.txt"}), std::vector<std::string>{});
}

// ffmpeg's exit status alone is not trusted: a file that does not hold what was asked (garbage,
// fewer frames, no sound) replaces nothing and is named.
TEST(VideoWriter, AnEncodeThatDoesNotHoldTheProductReplacesNothing) {
  fixtures::ScratchDir dir;
  const fs::path out = dir / "render.mp4";
  const std::vector<uint8_t> frames(8 * 8 * 3 * 4, 128);
  struct Case {
    const char* label;
    std::string ffmpeg;  // a stand-in, or empty for the real one
    film::Interpolate::Product product;
    std::string error;
  };
  const Case cases[] = {
      {"text, not a video", "for a; do last=$a; done; cat > /dev/null; seq 1000 > \"$last\"", product(4),
       "ffmpeg's " + out.string() + " is not a file ffprobe can read (ffprobe exited 1)"},
      {"fewer frames", "", product(5), "ffmpeg's " + out.string() + " holds 4 video frames, not 5"},
      {"no sound", "", product(4, true), "ffmpeg's " + out.string() + " holds no audio stream"},
  };
  fs::create_directories(dir / "bin");
  for (const auto& c : cases) {
    std::ofstream(out) << "the good render";
    // Destroyed at the end of each pass, which restores PATH. The next case thus finds the real
    // ffmpeg although the script is still in bin.
    std::optional<fixtures::PathPrefix> fake;
    if (!c.ffmpeg.empty()) {
      fixtures::writeScript(dir / "bin/ffmpeg", c.ffmpeg);
      fake.emplace(dir / "bin");
    }
    VideoWriter writer(out, kRaw);
    writer.write(frames.data(), frames.size());
    const auto result = writer.finish(c.product);
    EXPECT_EQ(result.error, c.error) << c.label;
    EXPECT_EQ(support::readFile(out), "the good render") << c.label;
    EXPECT_EQ(others(dir.path(), {"bin", "render.mp4"}), std::vector<std::string>{}) << c.label;
  }
}

// An encoder that stops reading is reported by its exit: a claimed success, a crash, a missing
// program, never a bare broken pipe.
TEST(VideoWriter, AnEncoderThatStopsReadingIsNamedByItsExit) {
  fixtures::ScratchDir dir;
  fs::create_directories(dir / "bin");
  // In the second body exec keeps the shell's process id, so the kill hits the very child the
  // writer waits for and it ends by a signal, not an exit code.
  const std::pair<std::string, std::string> cases[] = {
      {"exit 0", "ffmpeg exited 0 before it took every frame"},
      {"exec kill -SEGV $$", "ffmpeg was killed by signal 11"},
      {"exit 1", "ffmpeg exited 1"},
  };
  const std::vector<uint8_t> chunk(1 << 16, 7);
  // Offers 256 chunks of 65536 bytes, 16 MiB in all. That is far beyond what a pipe buffers by
  // default, so an encoder that reads nothing cannot seem to have taken every frame.
  const auto failure = [&](VideoWriter& writer) {
    try {
      for (int i = 0; i < 256; ++i) writer.write(chunk.data(), chunk.size());
    } catch (const film::EncoderExited& exited) {
      return std::string(exited.what());
    }
    return std::string("(took every frame)");
  };
  fixtures::PathPrefix path(dir / "bin");
  for (const auto& [body, expected] : cases) {
    fixtures::writeScript(dir / "bin/ffmpeg", body);
    VideoWriter writer(dir / "clip.mp4", {"-i", "-"});
    EXPECT_EQ(failure(writer), expected) << body;
  }
  // Saves the PATH that `path` had set. Destruction in reverse order puts back first that one,
  // then the original.
  fixtures::PathPrefix none(dir / "empty", true);
  VideoWriter missing(dir / "clip.mp4", {"-i", "-"});
  EXPECT_EQ(failure(missing), "ffmpeg exited 127");
}

// A cancel while ffmpeg still runs ends the encode as a cancel; leftovers of writers that died
// go before the next encode into the folder.
TEST(VideoWriter, ACancelAbandonsTheEncodeAndDeadWritersLeftoversGo) {
  fixtures::ScratchDir dir;
  fs::create_directories(dir / "bin");
  fixtures::writeScript(dir / "bin/ffmpeg", "for a; do last=$a; done; echo started > \"$last\"; exec sleep 30");
  fixtures::PathPrefix path(dir / "bin");
  // Yields the id of a process that has ended and been reaped, so no running writer owns the
  // leftover below. The child leaves by _exit so that it runs none of the test program's exit
  // handlers.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The process id in the name tells whose leftover it is: id 4321 gives ".render.mp4.4321-1.mp4".
  const fs::path stale = dir / (".render.mp4." + std::to_string(gone) + "-1.mp4");
  std::ofstream(stale) << "half a video";
  std::ofstream(dir / "render.mp4") << "the good render";
  VideoWriter writer(dir / "render.mp4", {"-i", "-"});
  // Checked before finish, since the sweep belongs to the construction of the next writer.
  EXPECT_FALSE(fs::exists(stale));
  // Set before finish is called, which must then throw and not sit out the script's 30-second
  // sleep.
  core::Cancellation::cancel();
  EXPECT_THROW(writer.finish(oneFrame), core::Cancellation::Cancelled);
  core::Cancellation::reset();
  EXPECT_EQ(support::readFile(dir / "render.mp4"), "the good render");
  EXPECT_EQ(others(dir.path(), {"bin", "render.mp4"}), std::vector<std::string>{});
}

// An ffmpeg that takes no input and never ends: a cancel while frames wait for it kills its whole
// group and keeps the earlier output.
TEST(VideoWriter, ACancelEndsAnEncoderThatTakesNoInput) {
  fixtures::ScratchDir dir;
  const fs::path marker = dir / "hanging.pid";
  fixtures::writeScript(dir / "bin/ffmpeg", fixtures::hangingScript(marker));
  fixtures::PathPrefix path(dir / "bin");
  // Lets this process wait for the script's background sleep once the script itself is dead;
  // otherwise the sleep would go to another parent.
  fixtures::OrphanReaper reaper;
  writeText(dir / "render.mp4", "the good render");
  // 1 MiB is more than a pipe holds by default and the script never reads, so the write is still
  // waiting when the cancel comes.
  const std::vector<uint8_t> frames(1 << 20, 7);
  VideoWriter writer(dir / "render.mp4", {"-i", "-"});
  pid_t grandchild = 0;
  // Cancels only after the marker exists, when the script's own child is known to run.
  // `grandchild` is read after the join, so the two threads do not race on it.
  std::thread canceller([&] {
    grandchild = fixtures::waitForFile(marker);
    core::Cancellation::cancel();
  });
  EXPECT_THROW(writer.write(frames.data(), frames.size()), core::Cancellation::Cancelled);
  canceller.join();
  core::Cancellation::reset();
  // The signal reached the script's child too, which shows that the kill covered the group and not
  // just the direct child.
  EXPECT_EQ(fixtures::OrphanReaper::reap(grandchild), SIGKILL);
  EXPECT_EQ(support::readFile(dir / "render.mp4"), "the good render");
  EXPECT_EQ(others(dir.path(), {"bin", "render.mp4", "hanging.pid"}), std::vector<std::string>{});
}

// A cancel that comes once ffmpeg has written the whole product, before it replaces the earlier
// one, keeps the earlier one.
TEST(VideoWriter, ACancelAfterTheEncodeBeforeTheRenameKeepsTheEarlierOutput) {
  fixtures::ScratchDir dir;
  fixtures::writeScript(dir / "bin/ffmpeg", "for a; do last=$a; done; echo new > \"$last\"");
  fixtures::writeScript(dir / "bin/ffprobe", fixtures::probeScript(1, false));
  fixtures::PathPrefix path(dir / "bin");
  writeText(dir / "render.mp4", "the good render");
  VideoWriter writer(dir / "render.mp4", {"-i", "x"}, {}, false);
  // Waiting on the child here places the cancel surely between the end of the encode and finish.
  // Were the child still running, this would test the earlier cancel case again.
  ASSERT_TRUE(writer.child().process.wait().success());
  core::Cancellation::cancel();
  // The exit status and the fake probe would both let the product pass, so the cancel alone keeps
  // it from replacing the output.
  EXPECT_THROW(writer.finish(oneFrame), core::Cancellation::Cancelled);
  core::Cancellation::reset();
  EXPECT_EQ(support::readFile(dir / "render.mp4"), "the good render");
  EXPECT_EQ(others(dir.path(), {"bin", "render.mp4"}), std::vector<std::string>{});
}
