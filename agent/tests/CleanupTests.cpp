/*
 * Checks how files are removed, on real files in temporary directories. Two pure helpers come
 * first, one recognising the names of placed inputs and one turning a reported output into a path.
 * They are followed by removal for a single job, where files go before their folders, and by
 * sweeps that clear leftovers from a whole input or output folder.
 */
#include <gtest/gtest.h>

#include "cleanup.hpp"
#include "fakes/async_run.hpp"
#include "fakes/captured_logs.hpp"
#include "fakes/temp_dir.hpp"

using namespace agent;
namespace fs = std::filesystem;

namespace {
const std::string kId = "abc123def456ghi789jkl";  // 21 characters of [a-z0-9]

comfy::OutputFile out(std::string name, std::string sub = "", std::string kind = "output") {
  return {"9", std::move(name), std::move(sub), std::move(kind)};
}
}  // namespace

TEST(Cleanup, PlacedMediaShapesAndVideoCompanions) {
  // A placed name is a lowercase id, a dash, a label and an extension, with a number at the end
  // unless the label is "reel". The refused names each break one part: the id is too short or has
  // a capital, the label is empty, the number isn't digits, or the extension is too long or
  // absent.
  struct Case {
    std::string name;
    bool placed;
  } cases[] = {{kId + "-image-0.png", true},   {"abc-image-0.png", false},         {kId + "-image-x.png", false},
               {kId + "--0.png", false},       {kId + "-image-0.extension", false}, {"Abc123def456ghi789jkl-image-0.png", false},
               {kId + "-reel.mp4", true},      {kId + "-a-b-12.webm", true},        {kId + "-a.b-3.png", true},
               {kId + "-image-0", false},      {"photo.png", false}};
  for (auto& c : cases) EXPECT_EQ(cleanup::is_placed_media(c.name), c.placed) << c.name;

  using V = std::vector<std::string>;
  // Dropping "-audio" gives the silent video and its preview image. The name must have a stem, an
  // underscore and digits before "-audio", so none of the names below yields a companion.
  EXPECT_EQ(cleanup::vhs_siblings("clip_00001-audio.mp4"), (V{"clip_00001.mp4", "clip_00001.png"}));
  for (auto name : {"clip-audio.mp4", "_00001-audio.mp4", "clip_-audio.mp4", "clip_00001.mp4", "noext"})
    EXPECT_TRUE(cleanup::vhs_siblings(name).empty()) << name;
}

TEST(Cleanup, OutputPathsStayInsideTheOutputFolder) {
  fs::path dir = "/o";
  // Only files of kind "output" get a path. Folders belong in the subfolder argument, so a slash
  // in the name is refused even when it would stay inside, and ".." is refused in either place.
  EXPECT_FALSE(cleanup::output_path(dir, out("a.png", "", "temp")));
  EXPECT_EQ(cleanup::output_path(dir, out("out.png", "job7")), fs::path("/o/job7/out.png"));
  EXPECT_EQ(cleanup::output_path(dir, out("out.png")), fs::path("/o/out.png"));
  EXPECT_FALSE(cleanup::output_path(dir, out("out.png", "../x")));
  EXPECT_FALSE(cleanup::output_path(dir, out("a/out.png")));
  EXPECT_FALSE(cleanup::output_path(dir, out("../out.png")));
}

TEST(Cleanup, RemovesInputsOutputsCompanionsAndJobFoldersOnce) {
  fakes::TempDir dir;
  auto input = dir.path / "input";
  dir.write("keep.png", "x");
  dir.write("input/" + kId + "-image-0.png", "x");
  dir.write("output/job7/clip_00001-audio.mp4", "x");
  dir.write("output/job7/clip_00001.mp4", "x");
  dir.write("output/job7/clip_00001.png", "x");
  dir.write("output/job7/other.txt", "x");
  dir.write("output/a/b/deep.png", "x");
  asio::io_context io;
  // The first entry climbs out of the input folder and must be left alone. The last two are the
  // same file, so the second removal finds nothing and must not fail.
  std::vector<inputs::MediaInput> media = {{"image", "k", "../keep.png", "u"}, {"image", "k", kId + "-image-0.png", "u"},
                                           {"image", "k", kId + "-image-0.png", "u"}};
  fakes::run(io, cleanup::remove_inputs(input, media));
  EXPECT_TRUE(fs::exists(dir.path / "keep.png"));
  EXPECT_FALSE(fs::exists(input / (kId + "-image-0.png")));

  // Neither x.png nor y.png exists, and three entries share job7. Missing files and a folder named
  // repeatedly must both be tolerated.
  std::vector<comfy::OutputFile> files = {out("clip_00001-audio.mp4", "job7"), out("x.png", "job7"), out("y.png", "job7"),
                                          out("deep.png", "a/b")};
  fakes::run(io, cleanup::remove_outputs(dir.path / "output", files));
  EXPECT_FALSE(fs::exists(dir.path / "output/job7/clip_00001.mp4"));
  EXPECT_FALSE(fs::exists(dir.path / "output/job7/clip_00001.png"));
  EXPECT_FALSE(fs::exists(dir.path / "output/job7/clip_00001-audio.mp4"));
  EXPECT_TRUE(fs::exists(dir.path / "output/job7/other.txt"));
  EXPECT_FALSE(fs::exists(dir.path / "output/a/b/deep.png"));
  fakes::CapturedLogs logs;
  fakes::run(io, cleanup::remove_output_folders(dir.path / "output", files));
  // The job folder goes with other.txt still in it, so it needn't be empty. The folder a/b stays
  // although it is empty by now, because its path has two parts.
  EXPECT_FALSE(fs::exists(dir.path / "output/job7"));
  EXPECT_TRUE(fs::exists(dir.path / "output/a/b"));
  EXPECT_EQ(logs.count("couldn't remove"), 0u);
}

TEST(Cleanup, SweepsLeaveLinksAndFoldersInInputsAndEmptyOutputs) {
  fakes::TempDir dir;
  auto input = dir.path / "input", output = dir.path / "output";
  auto target = dir.write("elsewhere/target.png", "x");
  dir.write("input/" + kId + "-ref-3.png", "x");
  dir.write("input/photo.png", "x");
  // This is a folder whose name passes the placed-media test. It must survive, as must the link
  // below, because the input sweep removes regular files only.
  dir.write("input/" + kId + "-dir-1.png/inside", "x");
  fs::create_symlink(target, input / (kId + "-link-2.png"));
  dir.write("output/run1/image_1.png", "x");
  dir.write("output/record.json", "x");
  fs::create_directory_symlink(dir.path / "elsewhere", output / "link");
  fakes::CapturedLogs logs;
  cleanup::sweep_inputs(input);
  cleanup::sweep_outputs(output);
  EXPECT_FALSE(fs::exists(input / (kId + "-ref-3.png")));
  EXPECT_TRUE(fs::exists(input / "photo.png"));
  EXPECT_TRUE(fs::is_symlink(input / (kId + "-link-2.png")));
  EXPECT_TRUE(fs::exists(input / (kId + "-dir-1.png/inside")));
  EXPECT_TRUE(fs::is_empty(output));
  // The link in the output folder was removed without being followed, so the file it leads to is
  // untouched.
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(logs.count("removed leftover inputs dir=" + input.string() + " removed=1"), 1u);
  // Counts top-level entries: run1 with its image is one, record.json and the link are the others.
  // A sweep that finds nothing, or no folder, logs nothing.
  EXPECT_EQ(logs.count("removed leftover outputs dir=" + output.string() + " removed=3"), 1u);
  cleanup::sweep_outputs(output);
  cleanup::sweep_outputs(dir.path / "missing");
  EXPECT_EQ(logs.count("removed leftover outputs"), 1u);
}
