// Every product and record the renders write goes through one atomic writer: a full disk keeps
// the earlier file whole and leaves no temporary; files and links planted where temporaries are
// named are never written through; a cancel before the rename keeps the earlier product.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "H3/WAV.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/H3/H3FrameWriter.hpp"
#include "velmora/Music3/Music3Render.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct Writer {
  const char* name;
  std::string file;                             // in the folder
  std::function<void(const fs::path&)> write;  // a product of far more than 4 KiB into the folder
};

at::Tensor noise(std::vector<int64_t> shape) { return at::rand(shape, at::TensorOptions().dtype(at::kFloat)); }

void writeFrames(const fs::path& dir) {
  H3Decode::FrameWriter writer(dir.string(), 1);
  writer.write(noise({1, 3, 1, 64, 64}));
  testing::internal::CaptureStdout();
  writer.close();
  testing::internal::GetCapturedStdout();
}

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all{
      {"H3 WAV", "audio.wav", [](const fs::path& d) { h3::WAV::write(noise({2, 4000}) * 2 - 1, 32000, d / "audio.wav"); }},
      {"Music 3 WAV", "audio.wav",
       [](const fs::path& d) { Music3Render::writeWAV(noise({2, 4000}), 44100, (d / "audio.wav").string()); }},
      {"safetensors", "latents.safetensors",
       [](const fs::path& d) { core::saveSafeTensors(d / "latents.safetensors", {{"video", noise({4000})}}); }},
      {"PNG", "image_1.png",
       [](const fs::path& d) { core::RGBImage::fromFloatArray(noise({64, 64, 3})).writePNG((d / "image_1.png").string()); }},
      {"raw frames", "video.u8", writeFrames},
  };
  return all;
}

pid_t goneProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(ProductWriters, AFullDiskKeepsTheEarlierFileWholeAndLeavesNoTemporary) {
  for (const auto& writer : writers()) {
    fixtures::ScratchDir dir;
    const fs::path target = dir / writer.file;
    std::ofstream(target) << "earlier";
    std::string message;
    try {
      fixtures::FullDisk disk(4096);
      writer.write(dir.path());
    } catch (const std::exception& error) {
      message = error.what();
    }
    EXPECT_NE(message.find(target.string()), std::string::npos) << writer.name << ": " << message;
    EXPECT_TRUE(message.ends_with(": File too large")) << writer.name << ": " << message;
    EXPECT_EQ(support::readFile(target), "earlier") << writer.name;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{writer.file}) << writer.name;
  }
}

// A link at a temporary's old fixed name or at a dead writer's name is left as it is and never
// written through; a dead writer's leftover goes; the product is a file of its own.
TEST(ProductWriters, PlantedLinksAndStaleTemporariesTouchNoVictim) {
  const std::string gone = std::to_string(goneProcess());
  for (const auto& writer : writers()) {
    fixtures::ScratchDir dir;
    std::ofstream(dir / "victim.txt") << "victim";
    const std::string ext = fs::path(writer.file).extension().string();
    const std::vector<std::string> links{writer.file + ".tmp", writer.file + ".part",
                                         writer.file + ".partial.safetensors", "." + writer.file + "." + gone + "-1" + ext};
    for (const auto& link : links) fs::create_symlink(dir / "victim.txt", dir / link);
    const fs::path stale = dir / ("." + writer.file + "." + gone + "-2" + ext);
    std::ofstream(stale) << "half";
    writer.write(dir.path());
    EXPECT_EQ(support::readFile(dir / "victim.txt"), "victim") << writer.name;
    EXPECT_EQ(fs::symlink_status(dir / writer.file).type(), fs::file_type::regular) << writer.name;
    EXPECT_FALSE(fs::exists(stale)) << writer.name;
    for (const auto& link : links) EXPECT_TRUE(fs::is_symlink(dir / link)) << writer.name << " " << link;
  }
}

// A cancel that comes when the bytes are written but before they replace the earlier file keeps
// the earlier one: the flag is read last, just before the rename.
TEST(ProductWriters, ACancelBeforeTheRenameKeepsTheEarlierProduct) {
  for (const auto& writer : writers()) {
    fixtures::ScratchDir dir;
    std::ofstream(dir / writer.file) << "earlier";
    core::Cancellation::cancel();
    EXPECT_THROW(writer.write(dir.path()), core::Cancellation::Cancelled) << writer.name;
    core::Cancellation::reset();
    EXPECT_EQ(support::readFile(dir / writer.file), "earlier") << writer.name;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{writer.file}) << writer.name;
  }
}

}  // namespace velmora
