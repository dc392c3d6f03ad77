#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "FILM/VideoWriter.hpp"
#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Support/AtomicFile.hpp"

namespace fs = std::filesystem;
using film::VideoWriter;

namespace {

// Files in `dir` besides `keep`.
std::vector<std::string> others(const fs::path& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) names.push_back(name);
  }
  return names;
}

void writeText(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

const std::vector<std::string> kRaw{"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "8x8",
                                    "-r", "24", "-i", "-", "-c:v", "libx264", "-pix_fmt", "yuv420p"};

}  // namespace

TEST(VideoWriter, EncodesBesideTheOutputWithItsExtensionAndRenamesOnSuccess) {
  fixtures::ScratchDir dir;
  fs::create_directories(dir / "bin");
  // The fake records its last argument and copies its input there.
  fixtures::writeScript(dir / "bin/ffmpeg", "for a; do last=$a; done; echo \"$last\" > '" +
                                                (dir / "last").string() + "'; cat > \"$last\"");
  fixtures::PathPrefix path(dir / "bin");
  const fs::path out = dir / "clip.mkv";
  writeText(out, "earlier");
  VideoWriter writer(out, {"-i", "-"});
  EXPECT_EQ(writer.temporary().parent_path(), dir.path());
  EXPECT_EQ(writer.temporary().extension(), ".mkv");
  EXPECT_NE(writer.temporary(), VideoWriter::temporaryFor(out));  // unique per writer
  writer.write(reinterpret_cast<const uint8_t*>("frames"), 6);
  const auto result = writer.finish();
  EXPECT_TRUE(result.written()) << result.error;
  EXPECT_EQ(support::readFile(out), "frames");
  EXPECT_EQ(support::readFile(dir / "last"), writer.temporary().string() + "\n");
  EXPECT_EQ(others(dir.path(), {"bin", "last", "clip.mkv"}), std::vector<std::string>{});
}

TEST(VideoWriter, FailureAndAbandonRemoveOnlyTheTemporaryFile) {
  fixtures::ScratchDir dir;
  fs::create_directories(dir / "bin");
  fixtures::PathPrefix path(dir / "bin");
  const fs::path out = dir / "render.mp4";
  writeText(out, "the good render");

  fixtures::writeScript(dir / "bin/ffmpeg", "for a; do last=$a; done; cat > \"$last\"; exit 3");
  VideoWriter failing(out, {"-i", "-"});
  failing.write(reinterpret_cast<const uint8_t*>("x"), 1);
  auto result = failing.finish();
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.error, "ffmpeg exited 3");
  EXPECT_EQ(result.exitText(), "3");
  EXPECT_EQ(support::readFile(out), "the good render");

  // A writer dropped mid-encode (an error or a cancel upstream) stops ffmpeg.
  fixtures::writeScript(dir / "bin/ffmpeg", "for a; do last=$a; done; echo started > \"$last\"; exec sleep 30");
  {
    VideoWriter dropped(out, {"-i", "-"});
    for (int i = 0; i < 200 && !fs::exists(dropped.temporary()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(dropped.temporary()));
  }
  EXPECT_EQ(support::readFile(out), "the good render");
  EXPECT_EQ(others(dir.path(), {"bin", "render.mp4"}), std::vector<std::string>{});

  // ffmpeg missing from PATH: env exits 127.
  fixtures::PathPrefix none(dir / "empty", true);
  result = VideoWriter::run(out, {"-i", "x"});
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.error, "ffmpeg exited 127");
  EXPECT_EQ(support::readFile(out), "the good render");
}

TEST(VideoWriter, RealFFmpegWritesTheVideoAndLeavesAnUnknownExtensionAlone) {
  fixtures::ScratchDir dir;
  const std::vector<uint8_t> frames(8 * 8 * 3 * 4, 128);
  VideoWriter writer(dir / "clip.mp4", kRaw);
  writer.write(frames.data(), frames.size());
  EXPECT_TRUE(writer.finish().written());
  EXPECT_EQ(fixtures::probeText(dir / "clip.mp4", {"-show_entries", "stream=codec_name,nb_frames", "-of", "csv=p=0"}),
            "h264,4\n");

  // An output whose extension names no container: ffmpeg fails, and the file stays as it was.
  writeText(dir / "notes.txt", "notes");
  VideoWriter notes(dir / "notes.txt", kRaw);
  try {
    notes.write(frames.data(), frames.size());
  } catch (const std::system_error&) {
  }
  const auto result = notes.finish();
  EXPECT_FALSE(result.written());
  EXPECT_EQ(support::readFile(dir / "notes.txt"), "notes");
  EXPECT_EQ(others(dir.path(), {"clip.mp4", "notes.txt"}), std::vector<std::string>{});
}
