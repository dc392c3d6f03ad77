/*
 * Exercises RGBImage end to end: quarter turns, crop, Lanczos resize, float conversion, and
 * reading and writing real files. The file tests build byte strings in memory, some with damaged
 * or oversized headers, write them to a scratch folder and compare either the loaded pixels or the
 * exact error text. Pixels are packed RGB bytes, row by row, so expected values are often computed
 * as offsets into that vector. The resize tests go from coefficients and pass order, through flat
 * colour, to fixed reference bytes.
 */
#include "VelmoraCore/RGBImage.hpp"

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ImageFixtures.hpp"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using core::RGBImage;
namespace fs = std::filesystem;

namespace {

// Gives a test its own scratch folder, removed with its contents afterwards. The process id and
// test name in the path keep test processes running side by side out of each other's files.
class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("rgbimage-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Writes the bytes and returns the full path. Reusing a name within a test points to the same
  // path, which the loops below do on purpose.
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = (dir / name).string();
    fixtures::writeBytes(path, bytes);
    return path;
  }
  // Turns a load into a comparable string: the LoadError text, or "no error" when the load
  // succeeds. Another exception type isn't caught here and fails the test by itself.
  std::string loadError(const std::string& path) {
    try {
      RGBImage::load(path);
    } catch (const RGBImage::LoadError& e) {
      return e.what();
    }
    return "no error";
  }
  fs::path dir;
};

}  // namespace

TEST(RGBImage, QuarterTurnsMoveColumnsToRows) {
  // 3 wide, 2 high; pixel value = its index.
  RGBImage image(3, 2, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5});
  // Takes every third byte, which is enough to identify a pixel because its three channels are
  // equal.
  auto firstChannel = [](const RGBImage& im) {
    std::vector<int> v;
    for (size_t i = 0; i < im.pixels.size(); i += 3) v.push_back(im.pixels[i]);
    return v;
  };
  RGBImage one = image.rotatedClockwise(1);
  EXPECT_EQ(one.width, 2);
  EXPECT_EQ(one.height, 3);
  EXPECT_EQ(firstChannel(one), (std::vector<int>{3, 0, 4, 1, 5, 2}));  // first column, bottom up
  // Three clockwise turns equal one anticlockwise turn: the last column, top down, becomes the
  // first row.
  EXPECT_EQ(firstChannel(image.rotatedClockwise(3)), (std::vector<int>{2, 5, 1, 4, 0, 3}));
  EXPECT_EQ(firstChannel(image.rotatedClockwise(2)), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  // The turn count wraps at four, so a full circle gives back the same bytes.
  EXPECT_EQ(image.rotatedClockwise(4).pixels, image.pixels);
}

TEST_F(ImageFiles, ExifOrientationTurnsJPEGsInBothByteOrders) {
  std::string jpeg = fixtures::encodeJPEG(fixtures::testPicture(24, 16));
  RGBImage plain = RGBImage::load(file("plain.jpg", jpeg));
  // The expected result is a pure rotation for every value, with no mirroring. 0 and 9 lie outside
  // EXIF's range of 1 to 8 and must leave the picture as it is.
  const int turns[] = {0, 0, 2, 2, 0, 1, 1, 3, 3, 0};  // orientation 0...9
  for (int orientation = 0; orientation <= 9; ++orientation) {
    for (bool big : {false, true}) {
      SCOPED_TRACE("orientation " + std::to_string(orientation) + (big ? " MM" : " II"));
      std::string path = file("o.jpg", fixtures::spliceAfterSOI(jpeg, fixtures::exifSegment(orientation, big)));
      RGBImage loaded = RGBImage::load(path);
      // The reference is the same JPEG decoded without EXIF and then turned, so JPEG loss affects
      // both sides equally and exact equality can be asked for.
      RGBImage expected = plain.rotatedClockwise(turns[orientation]);
      EXPECT_EQ(loaded.width, expected.width);
      EXPECT_EQ(loaded.height, expected.height);
      EXPECT_EQ(loaded.pixels, expected.pixels);
    }
  }
}

TEST_F(ImageFiles, DamagedOrDistantExifLeavesTheImageUnturned) {
  std::string jpeg = fixtures::encodeJPEG(fixtures::testPicture(20, 10));
  RGBImage plain = RGBImage::load(file("plain.jpg", jpeg));
  std::string exif = fixtures::exifSegment(6, false);
  // The segment length 0x0010 is 16: two length bytes and 14 of payload. The TIFF header gives its
  // directory offset as 8, which is just where the payload ends, so there is no directory to read.
  std::string shortApp1 = "\xFF\xE1" + std::string("\x00\x10", 2) + std::string("Exif\0\0II*\0\x08\0\0\0", 14);
  std::string padding;  // seventeen 64 KB comment segments push the EXIF past the first MiB
  // The length field 0xFFFF counts its own two bytes and the 65533 of text. With the marker a
  // segment takes 65537 bytes, and seventeen make 1114129, past 1048576.
  for (int i = 0; i < 17; ++i) padding += "\xFF\xFE" + std::string("\xFF\xFF", 2) + std::string(65533, 'c');
  std::string truncatedIfd = exif.substr(0, exif.size() - 8);
  // Byte 3 is the low byte of the big-endian segment length, which leaves out the two marker
  // bytes. Patching it keeps the JPEG's segment chain intact, so that just the EXIF directory is
  // cut short. The high byte isn't touched, so this holds for segments whose length fits one byte.
  truncatedIfd[3] = static_cast<char>(truncatedIfd.size() - 2);
  for (const std::string& segments : {shortApp1, padding + exif, truncatedIfd}) {
    RGBImage loaded = RGBImage::load(file("d.jpg", fixtures::spliceAfterSOI(jpeg, segments)));
    EXPECT_EQ(loaded.width, 20);
    EXPECT_EQ(loaded.pixels, plain.pixels);
  }
}

TEST_F(ImageFiles, PNGAndWebPLoadExactlyAndUnturned) {
  RGBImage picture = fixtures::testPicture(17, 9);
  EXPECT_EQ(RGBImage::load(file("p.png", fixtures::encodePNG(picture))).pixels, picture.pixels);
  RGBImage webp = RGBImage::load(file("p.webp", fixtures::encodeWebPLossless(picture)));
  EXPECT_EQ(webp.width, 17);
  EXPECT_EQ(webp.pixels, picture.pixels);
  // The RGBA form has four bytes a pixel: index 3 is the first pixel's alpha, opaque since the
  // source is RGB, and index 4 is the second pixel's red, at index 3 in the RGB vector.
  auto rgba = RGBImage::loadRGBA(file("q.png", fixtures::encodePNG(picture)));
  ASSERT_EQ(rgba.size(), 17u * 9 * 4);
  EXPECT_EQ(rgba[3], 255);
  EXPECT_EQ(rgba[4], picture.pixels[3]);
}

TEST_F(ImageFiles, UndecodableFilesNameTheReason) {
  // The explicit length keeps the embedded zero bytes. Twelve bytes are just enough to be
  // recognised as WebP; one fewer falls through to the unknown type.
  std::string riff12 = std::string("RIFF\0\0\0\0WEBP", 12);
  std::string riff11 = riff12.substr(0, 11);
  // A still-image VP8X header that declares an animation.
  std::string animated = std::string("RIFF\x16\0\0\0WEBPVP8X\x0a\0\0\0\x02\0\0\0\x0f\0\0\x0f\0\0", 30);
  // A lossless header that claims a 16384 × 16384 canvas in five bytes.
  std::string claimsHuge = std::string("RIFF\x12\0\0\0WEBPVP8L\x05\0\0\0\x2f\xff\xff\xff\x0f\0", 26);
  std::string missing = (dir / "missing.png").string();
  struct Case { std::string path; std::string reason; };
  const Case cases[] = {
      {file("a.webp", riff12), "not a WebP image, or corrupt"},
      {file("b.webp", riff11), "unknown image type"},
      {file("c.webp", animated), "animated WebP isn't supported; use a still image"},
      {file("d.webp", claimsHuge), "image is too large"},
      {missing, "can't fopen"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(c.path), "cannot decode " + c.path + ": " + c.reason);
}

TEST_F(ImageFiles, HugeClaimedDimensionsAreRefusedBeforeDecoding) {
  // Builds a PNG signature and IHDR chunk with no image data behind them, so the refusal has to
  // come from the claimed size alone.
  auto pngHeader = [](uint32_t w, uint32_t h) {
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // PNG stores integers high byte first.
    for (uint32_t v : {w, h})
      for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
    s += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
    return s;
  };
  // At three bytes a pixel, 20000 squared is 1.2e9 bytes and still fits a signed 32-bit integer,
  // while 30000 squared is 2.7e9 and doesn't. The limit therefore can't depend on overflow.
  for (uint32_t side : {30000u, 20000u, 1u << 30}) {
    std::string path = file("big.png", pngHeader(side, side));
    std::string message = loadError(path);
    // rfind from position 0 is a starts-with test. The rest of the message may differ between
    // sizes, so it's only searched for "too large".
    EXPECT_EQ(message.rfind("cannot decode " + path + ": ", 0), 0u) << message;
    EXPECT_NE(message.find("too large"), std::string::npos) << message;
  }
}

TEST_F(ImageFiles, WritesPNGOrNamesThePath) {
  RGBImage picture = fixtures::testPicture(5, 4);
  std::string path = (dir / "out.png").string();
  picture.writePNG(path);
  EXPECT_EQ(RGBImage::load(path).pixels, picture.pixels);
  // The parent folders don't exist, and the error must carry the system's reason for that.
  std::string bad = (dir / "no" / "such" / "dir.png").string();
  try {
    picture.writePNG(bad);
    ADD_FAILURE();
  } catch (const RGBImage::WriteError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write PNG " + bad + ": No such file or directory");
  }
}

// A disk that fills mid-write: the new image fails naming it, the earlier one stays whole under
// its name, and no partial file is left beside it.
TEST_F(ImageFiles, AShortWriteKeepsTheEarlierImage) {
  const std::string path = (dir / "image_1.png").string();
  const RGBImage earlier = fixtures::testPicture(5, 4);
  earlier.writePNG(path);
  std::vector<uint8_t> noise(96 * 96 * 3);
  // Scatters the byte values so that the encoded PNG exceeds the 1024 bytes allowed below; a flat
  // picture could compress to less and never hit the limit.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  const RGBImage larger(96, 96, noise);
  try {
    // Lives only inside the try block, so it is gone before the earlier image is read back.
    fixtures::FullDisk disk(1024);
    larger.writePNG(path);
    ADD_FAILURE() << "wrote past the full disk";
  } catch (const RGBImage::WriteError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write PNG " + path + ": File too large");
  }
  EXPECT_EQ(RGBImage::load(path).pixels, earlier.pixels);
  // A single entry means that image_1.png is alone; a leftover temporary would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Temporaries of writers that died go when the next image is written into their folder; a live
// process's and files of other names stay.
TEST_F(ImageFiles, WritersRemoveTemporariesOfProcessesThatAreGone) {
  // The child leaves through _exit, so it runs none of the test program's exit handlers. Waiting
  // for it reaps it; until then its id would still belong to a zombie process.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = ".image_1.png." + std::to_string(gone) + "-3.png";
  // The parent process is alive while this test runs, so its id stands for another writer still at
  // work.
  const std::string live = ".image_1.png." + std::to_string(::getppid()) + "-1.png";
  for (const auto& name : {dead, live, std::string(".notes.txt"), std::string("image.png.12-x.png")}) {
    std::ofstream(dir / name) << "partial";
  }
  fixtures::testPicture(3, 3).writePNG((dir / "image_2.png").string());
  EXPECT_FALSE(fs::exists(dir / dead));
  for (const std::string& kept : {live, std::string(".notes.txt"), std::string("image.png.12-x.png")}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
}

TEST(RGBImage, FloatConventionTruncatesAndClips) {
  // Values scale by 255 and drop the fraction: 0.999 gives 254.745, stored as 254, and 0.5 gives
  // 127.5, stored as 127. 1.7 and -0.2 clip to 255 and 0.
  at::Tensor values = at::tensor({1.0f, 0.999f, 1.7f, -0.2f, 0.5f, 0.0f}).reshape({1, 2, 3});
  RGBImage image = RGBImage::fromFloatArray(values);
  EXPECT_EQ(image.pixels, (std::vector<uint8_t>{255, 254, 255, 0, 127, 0}));
  // One grey pixel for each of the 256 byte values. Because conversion truncates, a float landing
  // just below its integer would lose one, so the round trip is checked for them all.
  std::vector<uint8_t> all(256 * 3);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i / 3);
  RGBImage ramp(256, 1, all);
  EXPECT_EQ(ramp.comfyRoundTripped().pixels, all);
  EXPECT_EQ(RGBImage::fromFloatArray(ramp.floatArray()).pixels, all);
  EXPECT_THROW(RGBImage::fromFloatArray(at::zeros({2, 2, 4})), std::invalid_argument);
}

TEST(RGBImage, CropTakesTheRectangle) {
  RGBImage picture = fixtures::testPicture(6, 5);
  EXPECT_EQ(picture.cropped(0, 0, 6, 5).pixels, picture.pixels);
  RGBImage one = picture.cropped(4, 3, 1, 1);
  // Column 4 of row 3 in a picture 6 wide is pixel 22, so its bytes start at 66.
  EXPECT_EQ(one.pixels, std::vector<uint8_t>(picture.pixels.begin() + (3 * 6 + 4) * 3,
                                             picture.pixels.begin() + (3 * 6 + 4) * 3 + 3));
  EXPECT_THROW(picture.cropped(5, 0, 2, 1), std::invalid_argument);
  // A 2 × 2 picture needs 12 bytes.
  EXPECT_THROW(RGBImage(2, 2, std::vector<uint8_t>(11)), std::invalid_argument);
}

TEST(RGBImage, LanczosCoefficientsAndPassOrder) {
  // Lanczos reaches 3 pixels to a side. Halving stretches that to 6, giving 2 × 6 + 1 = 13 taps;
  // enlarging keeps 3, giving 7.
  EXPECT_EQ(RGBImage::coefficients(100, 50).ksize, 13);
  EXPECT_EQ(RGBImage::coefficients(50, 100).ksize, 7);
  auto c = RGBImage::coefficients(10, 10);
  for (int i = 0; i < 10; ++i) {  // identity size: one full weight at the pixel itself
    auto [xmin, count] = c.bounds[i];
    int64_t sum = 0;
    for (int j = 0; j < count; ++j) sum += c.kk[i * c.ksize + j];
    // Weights are fixed point with 4194304, or 2^22, as 1.0. The slack of 4 allows for rounding of
    // the separate weights.
    EXPECT_NEAR(sum, 4194304, 4);
    EXPECT_EQ(c.kk[i * c.ksize + (i - xmin)], 4194304);
  }
  // With only the last argument changed, the order flips between 700 and 800.
  EXPECT_TRUE(RGBImage::verticalFirst(1000, 1000, 900, 700));
  EXPECT_FALSE(RGBImage::verticalFirst(1000, 1000, 900, 800));
  EXPECT_FALSE(RGBImage::verticalFirst(1000, 1000, 1000, 1200));
}

TEST(RGBImage, LanczosResizeKeepsFlatColourAndSizes) {
  RGBImage flat(40, 30, std::vector<uint8_t>(40 * 30 * 3, 173));
  // Covers shrinking both axes, widening with the height kept, and enlarging the height alone.
  // Weights that didn't sum to one, also where the window is cut at an edge, would shift the
  // colour.
  for (auto [w, h] : {std::pair{20, 15}, {57, 30}, {40, 61}, {13, 7}}) {
    RGBImage out = flat.resizedLanczos(w, h);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.pixels, std::vector<uint8_t>(size_t(w) * h * 3, 173));
  }
  RGBImage picture = fixtures::testPicture(9, 7);
  EXPECT_EQ(picture.resizedLanczos(9, 7).pixels, picture.pixels);
  EXPECT_THROW(picture.resizedLanczos(0, 7), std::invalid_argument);
}

TEST(RGBImage, LanczosResizeMatchesReferenceBytes) {
  // A 7 × 5 picture; the expected bytes come from a separate double-precision model of the
  // filter (horizontal first, vertical first, and a single vertical pass).
  std::vector<uint8_t> pixels;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      for (int c = 0; c < 3; ++c) pixels.push_back(static_cast<uint8_t>((x * 37 + y * 91 + c * 53 + (x * y * 13) % 29) % 256));
  RGBImage picture(7, 5, pixels);
  // The 7 × 9 case keeps the width, so it needs no horizontal pass.
  struct Case { int width, height; std::vector<uint8_t> bytes; };
  const Case cases[] = {
      {3, 4, {40, 103, 155, 127, 164, 179, 159, 125, 101, 178, 176, 134, 107, 78, 104, 50, 135, 162, 94, 93, 124, 98, 162, 193, 214, 124, 82, 129, 195, 123, 163, 128, 83, 91, 85, 150}},
      {10, 2, {73, 134, 112, 106, 116, 158, 125, 125, 175, 103, 157, 121, 126, 114, 127, 119, 98, 169, 84, 141, 180, 98, 162, 138, 138, 133, 100, 158, 102, 95, 90, 150, 140, 127, 137, 116, 152, 151, 101, 125, 179, 127, 148, 124, 160, 131, 111, 131, 88, 141, 89, 119, 94, 140, 156, 98, 142, 164, 131, 109}},
      {7, 9, {0, 45, 89, 28, 72, 125, 54, 107, 200, 94, 186, 239, 168, 221, 255, 207, 255, 27, 242, 9, 53, 16, 69, 144, 55, 130, 183, 119, 172, 137, 150, 116, 169, 104, 157, 208, 136, 186, 53, 178, 41, 116, 73, 126, 199, 121, 193, 246, 190, 243, 52, 212, 21, 74, 17, 70, 119, 39, 88, 114, 89, 111, 183, 164, 217, 129, 224, 136, 184, 126, 179, 47, 153, 20, 73, 10, 63, 149, 33, 119, 210, 80, 204, 116, 182, 235, 32, 245, 42, 95, 23, 76, 129, 57, 110, 163, 91, 144, 197, 125, 178, 231, 159, 212, 9, 85, 138, 50, 138, 50, 141, 38, 91, 215, 63, 187, 240, 176, 229, 102, 217, 90, 137, 238, 105, 17, 15, 68, 141, 62, 135, 161, 128, 181, 203, 146, 168, 221, 162, 215, 23, 211, 19, 72, 229, 38, 110, 70, 123, 198, 126, 200, 66, 184, 237, 100, 210, 73, 126, 56, 109, 75, 114, 79, 132, 140, 105, 180, 125, 178, 222, 187, 231, 0, 206, 255, 26, 239, 6, 59, 0, 35, 127, 43, 135, 188, 76, 168, 212}},
  };
  for (const auto& c : cases) EXPECT_EQ(picture.resizedLanczos(c.width, c.height).pixels, c.bytes) << c.width << "x" << c.height;
}
