/*
 * Checks how the end of a guide clip is cut into raw frames, a first picture and a WAV file, and
 * what is reported when that fails. Some tests make small clips with the real ffmpeg and measure
 * the files that come out. Others put shell scripts named ffprobe or ffmpeg first on PATH, so that
 * exact probe output, exit codes or hangs can be staged without a clip. PATH belongs to the whole
 * process, so these tests can't share it with others running at the same time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Fixtures/FakePrograms.hpp"
#include "ServerCore/GuideCut.hpp"
#include "ServerCore/TempFolder.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/Subprocess.hpp"

using namespace server;

namespace {

// Must match the size written into makeClip's test source; a raw frame is 64 * 48 * 3 = 9216
// bytes.
constexpr int kWidth = 64, kHeight = 48;

// A clip from ffmpeg's test sources: `frames` frames at `rate`, with `audioSeconds` of sine.
std::string makeClip(const TempFolder& temp, const std::string& name, int frames, const std::string& rate,
                     double audioSeconds) {
  auto path = temp.str() + "/" + name;
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=64x48:rate=" + rate};
  // Sound is a second input, so it goes before the output options: ffmpeg applies options to the
  // next file named. Its own -t lets it end before the video does.
  if (audioSeconds > 0) {
    argv.insert(argv.end(), {"-f", "lavfi", "-t", std::to_string(audioSeconds), "-i", "sine=frequency=440:sample_rate=8000"});
  }
  argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-c:v", "mpeg4", "-q:v", "2"});
  if (audioSeconds > 0) argv.insert(argv.end(), {"-c:a", "aac"});
  argv.push_back(path);
  support::SpawnOptions options;
  options.argv = argv;
  auto result = support::runProcess(options);
  // EXPECT and not ASSERT, which can't be used in a function that returns a value.
  EXPECT_TRUE(result.status.success()) << result.err;
  return path;
}

// Puts a folder first on PATH for one test.
class PathPrefix {
 public:
  // The old PATH is saved before the body changes it. With `only`, programs outside the folder
  // can't be found by name.
  explicit PathPrefix(const std::string& folder, bool only = false) : saved_(std::getenv("PATH")) {
    setenv("PATH", only ? folder.c_str() : (folder + ":" + saved_).c_str(), 1);
  }
  // Runs on an early return from a failed ASSERT too, so later tests get the real PATH back.
  ~PathPrefix() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// The execute bit is needed for the script to be started by name from PATH.
void writeScript(const TempFolder& temp, const std::string& relative, const std::string& body) {
  auto path = temp.write(relative, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
}

// Only GuideCut::Failure is caught; another exception fails the test. A call that doesn't throw
// gives a text that matches no expected message.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const GuideCut::Failure& error) {
    return error.description();
  }
  return "no failure";
}

// Uses the overload that doesn't throw, so a missing file counts as 0 bytes and fails a size
// comparison.
uint64_t fileSize(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Little-endian integer of a WAV header field.
uint32_t field(const std::string& bytes, size_t offset, size_t width) {
  // The lowest byte comes first: 8000 is stored as 40 1F 00 00 in hex, 64 + 31 * 256. The cast to
  // unsigned char keeps bytes of 0x80 and above from being sign-extended over the others. Width is
  // at most 4.
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  return value;
}

}  // namespace

TEST(GuideCut, FlagsPointTheRenderAtTheCut) {
  // The flags name the cut's folder, not the clip, and --guide-audio is there only when sound is
  // wanted.
  EXPECT_EQ(GuideCut::flags({"7", "/in/g.mp4", 22, true}, "/run/guide"),
            (std::vector<std::string>{"--first-frame", "/run/guide", "--guide-frames", "22", "--guide-audio"}));
  EXPECT_EQ(GuideCut::flags({"7", "/in/g.mp4", 1, false}, "/run/guide"),
            (std::vector<std::string>{"--first-frame", "/run/guide", "--guide-frames", "1"}));
}

TEST(GuideCut, CutsTheLastFramesTheirFirstFrameAndTheirSound) {
  TempFolder temp;
  // The last 22 of 130 frames start at frame 108, which is 4.5 s at 24 fps.
  auto clip = makeClip(temp, "guide.mp4", 130, "24", 130 / 24.0);
  auto dir = temp.str() + "/run/guide";
  // A file left by an earlier run must be gone after the cut.
  temp.write("run/guide/stale.txt", "old");
  GuideCut::cut({"7", clip, 22, true}, dir);
  EXPECT_FALSE(std::filesystem::exists(dir + "/stale.txt"));

  const uint64_t frameBytes = kWidth * kHeight * 3;
  auto video = support::readFile(dir + "/video.u8");
  ASSERT_EQ(video.size(), 22 * frameBytes);
  auto picture = support::readFile(dir + "/frame_000.ppm");
  // After this header a binary PPM holds plain RGB bytes, the layout of video.u8, so the two can
  // be compared directly.
  const std::string header = "P6\n64 48\n255\n";
  ASSERT_EQ(picture.substr(0, header.size()), header);
  EXPECT_EQ(picture.substr(header.size()), video.substr(0, frameBytes)) << "frame_000.ppm is the first cut frame";

  auto wav = support::readFile(dir + "/audio.wav");
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(field(wav, 22, 2), 1u);     // channels
  EXPECT_EQ(field(wav, 24, 4), 8000u);  // sample rate
  EXPECT_EQ(field(wav, 34, 2), 16u);    // bits per sample
  // 4.500000 s to 5.416667 s of 16-bit mono at 8000 Hz.
  EXPECT_NEAR(static_cast<double>(wav.size() - 44), 22.0 / 24 * 8000 * 2, 400);
}

TEST(GuideCut, FrameCountsAtTheEdges) {
  TempFolder temp;
  auto clip = makeClip(temp, "short.mp4", 30, "24", 0);
  auto dir = temp.str() + "/guide";
  // Taking the whole clip is allowed; one frame more is refused below.
  GuideCut::cut({"7", clip, 30, false}, dir);
  EXPECT_EQ(fileSize(dir + "/video.u8"), 30u * kWidth * kHeight * 3);
  EXPECT_FALSE(std::filesystem::exists(dir + "/audio.wav"));

  // The same folder is used again, so the size also shows that the 30 earlier frames were
  // replaced.
  GuideCut::cut({"7", clip, 1, false}, dir);
  EXPECT_EQ(fileSize(dir + "/video.u8"), 1u * kWidth * kHeight * 3);
  EXPECT_TRUE(std::filesystem::exists(dir + "/frame_000.ppm"));

  EXPECT_EQ(failure([&] { GuideCut::cut({"7", clip, 31, false}, dir); }),
            "guide: short.mp4 has 30 frames, fewer than the 31 to continue from");
  EXPECT_EQ(failure([&] { GuideCut::cut({"7", clip, 5, true}, dir); }),
            "guide: short.mp4 has no audio to continue from; turn the guide's audio off");
  EXPECT_EQ(fileSize(dir + "/video.u8"), 5u * kWidth * kHeight * 3) << "frames are cut before audio is probed";
}

TEST(GuideCut, ShortSoundIsPaddedToTheWholeSpan) {
  TempFolder temp;
  // The sound ends at 0.5 s and the cut starts at frame 26, about 1.08 s, so the whole span has to
  // be filled in.
  auto clip = makeClip(temp, "quiet.mp4", 48, "24", 0.5);
  auto dir = temp.str() + "/guide";
  GuideCut::cut({"7", clip, 22, true}, dir);
  auto wav = support::readFile(dir + "/audio.wav");
  // 22 frames last 22/24 s, or about 14667 bytes at 8000 two-byte samples a second; 400 bytes of
  // slack are 25 ms.
  EXPECT_NEAR(static_cast<double>(wav.size() - 44), 22.0 / 24 * 8000 * 2, 400);
}

TEST(GuideCut, RefusesGuidesThatAreNot24Fps) {
  TempFolder temp;
  auto clip = makeClip(temp, "fast.mp4", 40, "30", 0);
  EXPECT_EQ(failure([&] { GuideCut::cut({"7", clip, 5, false}, temp.str() + "/guide"); }),
            "guide: fast.mp4 is 30 fps; guides are 24 fps (a 60 fps render keeps its 24 fps cut as render24.mp4)");
}

TEST(GuideCut, ReadsProbeOutputAsKeyValueLines) {
  TempFolder temp;
  // The script prints these lines whatever it is asked, so the clip needn't exist. The doubled
  // backslashes leave \n for the shell's printf to expand.
  auto probe = [&](const std::string& lines) {
    writeScript(temp, "bin/ffprobe", "printf '" + lines + "'");
    PathPrefix path(temp.str() + "/bin");
    return failure([&] { GuideCut::cut({"7", "/videos/g.mp4", 22, false}, temp.str() + "/guide"); });
  };
  // 24000/1001 is about 23.976: it is refused although the message rounds it to 24, so the check
  // uses the unrounded rate.
  EXPECT_EQ(probe("width=64\\nheight=48\\nnb_read_packets=100\\nr_frame_rate=24000/1001\\n"),
            "guide: g.mp4 is 24 fps; guides are 24 fps (a 60 fps render keeps its 24 fps cut as render24.mp4)");
  EXPECT_EQ(probe("width=64\\nheight=48\\nnb_read_packets=100\\nr_frame_rate=2997/100\\n"),
            "guide: g.mp4 is 30 fps; guides are 24 fps (a 60 fps render keeps its 24 fps cut as render24.mp4)");
  EXPECT_EQ(probe("width=64\\nheight=48\\nnb_read_packets=100\\nr_frame_rate=25/2\\n"),
            "guide: g.mp4 is 12.5 fps; guides are 24 fps (a 60 fps render keeps its 24 fps cut as render24.mp4)");
  EXPECT_EQ(probe("height=48\\nnb_read_packets=100\\nr_frame_rate=24/1\\n"), "guide: g.mp4 has no video stream");
  // A frame count that isn't a number is treated like a missing width.
  EXPECT_EQ(probe("width=64\\nheight=48\\nnb_read_packets=N/A\\nr_frame_rate=24/1\\n"),
            "guide: g.mp4 has no video stream");
  // A rate without a denominator is read as 24, and the later empty width doesn't displace 64.
  EXPECT_EQ(probe("width=64\\nheight=48\\nnb_read_packets=10\\nr_frame_rate=24\\nwidth=\\n"),
            "guide: g.mp4 has 10 frames, fewer than the 22 to continue from");
  // A missing rate counts as 0. The 10 frames are too few as well, so the rate is checked before
  // the count.
  EXPECT_EQ(probe("width=64\\nheight=48\\nnb_read_packets=10\\n"),
            "guide: g.mp4 is 0 fps; guides are 24 fps (a 60 fps render keeps its 24 fps cut as render24.mp4)");
}

TEST(GuideCut, ToolFailuresNameTheToolAndItsLastErrorLine) {
  TempFolder temp;
  writeScript(temp, "bin/ffprobe", "printf 'first\\nlast words \\n\\n' >&2; exit 1");
  {
    PathPrefix path(temp.str() + "/bin");
    // The reason is the last line of standard error that isn't blank, with its trailing space
    // trimmed.
    EXPECT_EQ(failure([&] { GuideCut::run("ffprobe", {}); }), "guide: ffprobe failed: last words");
  }
  writeScript(temp, "bin/ffprobe", "printf '\\377 bad\\n'; exit 3");
  {
    PathPrefix path(temp.str() + "/bin");
    // Standard output isn't used as a reason; with nothing on standard error the exit code stands
    // in.
    EXPECT_EQ(failure([&] { GuideCut::run("ffprobe", {}); }), "guide: ffprobe failed: exit 3");
  }
  writeScript(temp, "bin/ffprobe", "printf 'ok \\377\\n'");
  {
    PathPrefix path(temp.str() + "/bin");
    // A byte that isn't valid UTF-8 becomes the replacement character U+FFFD.
    EXPECT_EQ(GuideCut::run("ffprobe", {}), "ok \xEF\xBF\xBD\n");
  }
}

TEST(GuideCut, MissingFfmpegFailsThroughEnv) {
  TempFolder temp;
  writeScript(temp, "bin/ffprobe", "printf 'width=64\\nheight=48\\nnb_read_packets=30\\nr_frame_rate=24/1\\n'");
  // Only the script folder is on PATH. The fake ffprobe still runs, since /bin/sh is named in
  // full, and the cut gets as far as ffmpeg.
  PathPrefix path(temp.str() + "/bin", true);
  auto message = failure([&] { GuideCut::cut({"7", "/videos/g.mp4", 22, false}, temp.str() + "/guide"); });
  EXPECT_EQ(message.rfind("guide: ffmpeg failed: ", 0), 0u) << message;
  // The search starts at 22, just past "guide: ffmpeg failed: ", so the reason itself has to name
  // the program.
  EXPECT_NE(message.find("ffmpeg", 22), std::string::npos) << message;
}

TEST(GuideCut, ACutOfTheWrongSizeIsRefused) {
  TempFolder temp;
  // The probe promises 30 frames, enough for 22, so the shortfall shows only in the file. A 4x2
  // frame is 24 bytes, and 84 bytes hold 3 whole ones.
  writeScript(temp, "bin/ffprobe", "printf 'width=4\\nheight=2\\nnb_read_packets=30\\nr_frame_rate=24/1\\n'");
  // Writes three and a half frames of 4x2 wherever it is asked to write.
  writeScript(temp, "bin/ffmpeg", "for last; do :; done; head -c 84 /dev/zero > \"$last\"");
  // The rest of PATH stays, because the fake ffmpeg needs the real head.
  PathPrefix path(temp.str() + "/bin");
  EXPECT_EQ(failure([&] { GuideCut::cut({"7", "/videos/g.mp4", 22, false}, temp.str() + "/guide"); }),
            "guide: cut 3 frames from g.mp4, not 22");
}

TEST(GuideCut, AFolderThatCannotBeMadeFailsFirst) {
  TempFolder temp;
  temp.write("plain", "a file");
  // A folder can't be made below a plain file. The clip doesn't exist either, so this message
  // shows the folder is made before the clip is probed.
  auto dir = temp.str() + "/plain/guide";
  EXPECT_EQ(failure([&] { GuideCut::cut({"7", "/videos/g.mp4", 5, false}, dir); }), "could not make " + dir);
}

// An interrupted job's cut stops at once: the hanging tool's whole group is killed.
TEST(GuideCut, ACancelKillsTheRunningToolsGroup) {
  TempFolder temp;
  const std::string marker = temp.str() + "/hanging.pid";
  writeScript(temp, "bin/ffprobe", fixtures::hangingScript(marker));
  PathPrefix path(temp.str() + "/bin");
  fixtures::OrphanReaper reaper;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Waits until the tool is running, so the cancel can't arrive before there is a process to
    // kill.
    fixtures::waitForFile(marker);
    cancel = true;
  });
  EXPECT_EQ(failure([&] { GuideCut::cut({"7", temp.str() + "/guide.mp4", 22, false}, temp.str() + "/run", [&] {
              return cancel.load();
            }); }),
            "guide: ffprobe cancelled");
  // Joined before the locals it captured go away; destroying a thread that is still joinable would
  // end the program.
  canceller.join();
  pid_t grandchild = 0;
  std::ifstream(marker) >> grandchild;
  // The marker holds the id of a process the script started. Its death by SIGKILL shows that the
  // kill reached beyond the direct child.
  EXPECT_EQ(fixtures::OrphanReaper::reap(grandchild), SIGKILL);
}
