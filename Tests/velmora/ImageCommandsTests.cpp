/*
 * Runs the image-orientation and image-load commands as child processes and checks their exit
 * codes, printed lines and written PNGs. For the orientation command a helper fills a scratch
 * folder with JPEGs o1 to o8 and a reference PNG beside each; the tests then leave the folder
 * whole, damage some references or delete one before the run. The load tests encode one small
 * picture in several formats and look at the PNG that comes back. Findings go to standard output
 * and the closing error to standard error, so the two are checked apart.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Fixtures/Model/ImageFixtures.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Support/Subprocess.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/InstalledProgram.hpp"

namespace {

support::RunResult runImageCommand(const std::vector<std::string>& args) {
  return velmora::test::runProgram(velmora::test::builtProgram(), args, 120);
}

// Keeps newline-terminated lines only: text after the last newline is dropped, and an empty string
// gives no lines.
std::vector<std::string> outputLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
  return out;
}

// o1.jpg ... o8.jpg with EXIF orientations (alternating II and MM) and the turned references.
void writeOrientationFolder(const fixtures::ScratchDir& dir) {
  std::string jpeg = fixtures::encodeJPEG(fixtures::testPicture(24, 16));
  fixtures::writeBytes(dir / "plain.jpg", jpeg);
  // The references are made from the decoded JPEG, not from the test picture, so the loss of JPEG
  // encoding is on both sides and the difference can be exactly 0.
  core::RGBImage plain = core::RGBImage::load((dir / "plain.jpg").string());
  // Clockwise quarter turns, indexed by orientation, with index 0 unused. The references are
  // turned but not mirrored, so orientations 2, 4, 5 and 7, which EXIF defines as mirrored, share
  // the turn of 3, 1, 6 and 8.
  const int turns[] = {0, 0, 2, 2, 0, 1, 1, 3, 3};
  for (int i = 1; i <= 8; ++i) {
    fixtures::writeBytes(dir / ("o" + std::to_string(i) + ".jpg"),
                         fixtures::spliceAfterSOI(jpeg, fixtures::exifSegment(i, i % 2 == 0)));
    plain.rotatedClockwise(turns[i]).writePNG((dir / ("o" + std::to_string(i) + "_comfy.png")).string());
  }
}

void shiftByte(const std::filesystem::path& png, int delta) {
  core::RGBImage image = core::RGBImage::load(png.string());
  // Moves away from the nearer end of the byte's range so the change cannot wrap: with delta 9,
  // 128 becomes 137 and 129 becomes 120.
  image.pixels[7] = static_cast<uint8_t>(image.pixels[7] > 128 ? image.pixels[7] - delta : image.pixels[7] + delta);
  image.writePNG(png.string());
}

}  // namespace

TEST(ImageOrientationCommand, PassesOnTurnedReferences) {
  fixtures::ScratchDir dir;
  writeOrientationFolder(dir);
  auto run = runImageCommand({"image-orientation", "--dir", dir.path().string()});
  EXPECT_EQ(run.status.code, 0) << run.err;
  auto out = outputLines(run.out);
  ASSERT_EQ(out.size(), 8u) << run.out;
  EXPECT_EQ(out[0], "  orientation 1: 24\u00D716 against 24\u00D716, max difference 0");
  EXPECT_EQ(out[5], "  orientation 6: 16\u00D724 against 16\u00D724, max difference 0");
}

TEST(ImageOrientationCommand, ReportsEveryFailureThenCountsThem) {
  fixtures::ScratchDir dir;
  writeOrientationFolder(dir);
  shiftByte(dir / "o2_comfy.png", 8);  // still within tolerance
  shiftByte(dir / "o3_comfy.png", 9);
  // The reference for orientation 1 is 24 by 16, while orientations 6 and 8 come out 16 by 24.
  // Sizes that differ are reported as -1 and count as failures, which with orientation 3 makes
  // three.
  std::filesystem::copy_file(dir / "o1_comfy.png", dir / "o6_comfy.png", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(dir / "o1_comfy.png", dir / "o8_comfy.png", std::filesystem::copy_options::overwrite_existing);
  auto run = runImageCommand({"image-orientation", "--dir", dir.path().string()});
  EXPECT_EQ(run.status.code, 1);
  auto out = outputLines(run.out);
  ASSERT_EQ(out.size(), 8u) << run.out;
  EXPECT_EQ(out[1], "  orientation 2: 24\u00D716 against 24\u00D716, max difference 8");
  EXPECT_EQ(out[2], "  orientation 3: 24\u00D716 against 24\u00D716, max difference 9, FAILED");
  EXPECT_EQ(out[5], "  orientation 6: 16\u00D724 against 24\u00D716, max difference -1, FAILED");
  EXPECT_EQ(run.err, "error: 3 orientation(s) differ from ComfyUI\n");
}

TEST(ImageOrientationCommand, MissingFileStopsWithTheLoaderError) {
  fixtures::ScratchDir dir;
  writeOrientationFolder(dir);
  std::filesystem::remove(dir / "o5_comfy.png");
  auto run = runImageCommand({"image-orientation", "--dir", dir.path().string()});
  EXPECT_EQ(run.status.code, 1);
  // A missing file ends the run at once, unlike a mismatch: orientations 1 to 4 are printed, then
  // comes the loader's error.
  EXPECT_EQ(outputLines(run.out).size(), 4u);
  EXPECT_EQ(run.err, "error: cannot decode " + (dir / "o5_comfy.png").string() + ": can't fopen\n");
}

TEST(ImageCommands, WrongArgumentsPrintTheUsage) {
  const std::string orientation = "error: usage: velmora image-orientation --dir <d>\n";
  const std::string load = "error: usage: velmora image-load <image> <out.png>\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"image-orientation"}, orientation},
      {{"image-orientation", "--dir"}, orientation},
      {{"image-orientation", "--folder", "x"}, orientation},
      {{"image-orientation", "--dir", "x", "y"}, orientation},
      {{"image-load", "a.png"}, load},
      {{"image-load", "a.png", "b.png", "c.png"}, load},
  };
  for (const auto& [args, message] : cases) {
    auto run = runImageCommand(args);
    EXPECT_EQ(run.status.code, 1);
    EXPECT_EQ(run.err, message);
  }
}

TEST(ImageCommands, LoadWritesAPNGOfTheSameSize) {
  fixtures::ScratchDir dir;
  // The sides differ so that a turn shows in the printed size: orientation 8 makes 31 by 12 into
  // 12 by 31. Pixels are compared for WebP, BMP and TGA; for the lossy JPEG the printed size is
  // enough.
  core::RGBImage picture = fixtures::testPicture(31, 12);
  fixtures::writeBytes(dir / "in.webp", fixtures::encodeWebPLossless(picture));
  fixtures::writeBytes(dir / "in.jpg", fixtures::spliceAfterSOI(fixtures::encodeJPEG(picture), fixtures::exifSegment(8, true)));
  auto webp = runImageCommand({"image-load", (dir / "in.webp").string(), (dir / "out.png").string()});
  EXPECT_EQ(webp.status.code, 0) << webp.err;
  EXPECT_EQ(webp.out, "  " + (dir / "in.webp").string() + ": 31\u00D712\n");
  EXPECT_EQ(core::RGBImage::load((dir / "out.png").string()).pixels, picture.pixels);
  fixtures::writeBytes(dir / "in.bmp", fixtures::encodeBMP(picture));
  fixtures::writeBytes(dir / "in.tga", fixtures::encodeTGA(picture));
  for (const char* name : {"in.bmp", "in.tga"}) {
    auto other = runImageCommand({"image-load", (dir / name).string(), (dir / "other.png").string()});
    EXPECT_EQ(other.status.code, 0) << other.err;
    EXPECT_EQ(core::RGBImage::load((dir / "other.png").string()).pixels, picture.pixels) << name;
  }
  auto jpeg = runImageCommand({"image-load", (dir / "in.jpg").string(), (dir / "turned.png").string()});
  EXPECT_EQ(jpeg.out, "  " + (dir / "in.jpg").string() + ": 12\u00D731\n");
  auto missing = runImageCommand({"image-load", (dir / "none.png").string(), (dir / "x.png").string()});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_EQ(missing.out, "");
}
