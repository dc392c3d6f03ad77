/*
 * Tests what happens around a finished decode: reading the last frames of an earlier run as
 * guides, fitting pictures to the canvas, decoding through the DWD head, and raising the frame
 * rate of a render. A small helper writes raw frames of known bytes into a run folder, and the
 * guide and interpolation tests start from that folder. The helper captures stdout itself, and
 * googletest allows one capture at a time, so it has to be called before a test opens its own. The
 * DWD test puts scripts in place of ffmpeg and ffprobe, while the interpolation test encodes and
 * probes real clips.
 */
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <filesystem>
#include <fstream>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyFILM.hpp"
#include "Fixtures/Model/TinyH3DWD.hpp"
#include "H3/H3DWDHead.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/H3References.hpp"
#include "H3/WAV.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "velmora/H3/H3DWDDecode.hpp"
#include "velmora/H3/H3FrameWriter.hpp"
#include "velmora/H3/H3GuideFrames.hpp"
#include "velmora/H3/H3InterpolateRender.hpp"

namespace fs = std::filesystem;
namespace H3Render = velmora::H3Render;
using velmora::H3Decode::FrameWriter;

namespace {

// <dir>/video.u8 and its stills: `count` frames of w x h, frame i all of byte i.
void writeFrames(const std::string& dir, int64_t count, int64_t w, int64_t h) {
  fs::create_directories(dir);
  testing::internal::CaptureStdout();
  FrameWriter writer(dir, count);
  // The writer scales 0..1 to bytes, so i / 255 comes back as byte i. This holds for up to 256
  // frames; beyond that the value leaves the range.
  for (int64_t i = 0; i < count; ++i) writer.write(at::full({1, 3, 1, h, w}, static_cast<float>(i) / 255));
  writer.close();
  testing::internal::GetCapturedStdout();
}

// Turns the outcome into a string: the prompt error's text, or "read" when the frames were
// returned. Exceptions of another type pass through to the test.
std::string lastFramesError(const std::string& dir, int64_t count) {
  try {
    H3Render::lastFrames(dir, count);
  } catch (const h3::H3PromptError& error) {
    return error.description();
  }
  return "read";
}

}  // namespace

TEST(H3GuideFrames, LastFramesOfAnEarlierRunInTimeOrder) {
  fixtures::ScratchDir dir;
  const std::string d = (dir / "D1").string();
  writeFrames(d, 22, 4, 2);
  // The last 5 of 22 frames are numbers 17 to 21, oldest first.
  const auto frames = H3Render::lastFrames(d, 5);
  ASSERT_EQ(frames.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(frames[i].width, 4);
    EXPECT_EQ(frames[i].height, 2);
    // A 4 x 2 frame has 4 * 2 * 3 = 24 bytes, all equal to the frame's index.
    EXPECT_EQ(frames[i].pixels, std::vector<uint8_t>(24, static_cast<uint8_t>(17 + i))) << i;
  }
  // Asking for no frames is valid and gives an empty list, while asking for more than the run has
  // is a prompt error that names both counts.
  EXPECT_TRUE(H3Render::lastFrames(d, 0).empty());
  EXPECT_EQ(lastFramesError(d, 23), d + " has 22 frames, fewer than 23");
  fs::remove(d + "/video.u8");
  EXPECT_ANY_THROW(H3Render::lastFrames(d, 1));
}

TEST(H3GuideFrames, TheFirstPictureIsStretchedAndLaterOnesCovered) {
  std::vector<uint8_t> pixels(40 * 20 * 3);
  // Multiplying by 7 and wrapping at 256 makes neighbouring pixels differ, so scaling the whole
  // picture and cropping it give different results.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  const core::RGBImage wide(40, 20, pixels);
  // The same 2:1 picture is passed twice for a square canvas, so only its position in the list can
  // explain a difference between the two frames.
  const auto frames = H3Render::i2vFrames({wide, wide}, 16, 16);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].sizes(), at::IntArrayRef({16, 16, 3}));
  EXPECT_TRUE(at::equal(frames[0], h3::H3References::canvasFrame(wide, 16, 16, false).floatArray()));
  EXPECT_TRUE(at::equal(frames[1], h3::H3References::canvasFrame(wide, 16, 16, true).floatArray()));
  // Without this the two checks above could both hold even if the stretch and cover modes did the
  // same thing.
  EXPECT_FALSE(at::equal(frames[0], frames[1]));
}

TEST(H3DWDDecode, FramesOfTheCapturedForwardWithItsLineAndStills) {
  fixtures::ScratchDir dir;
  fixtures::TinyH3DWD{}.write(dir / "adapter.safetensors");
  h3::H3DWDHead head(core::Checkpoint((dir / "adapter.safetensors").string()));
  // Stands in for ffmpeg by writing a word to its last argument, the output path. The ffprobe
  // script then reports 39 frames with sound, so the muxed file is accepted.
  fixtures::writeScript(dir / "bin/ffmpeg", "for a; do last=$a; done; echo mp4 > \"$last\"");
  fixtures::writeScript(dir / "bin/ffprobe", fixtures::probeScript(39, true));
  // The folder has to be on PATH before the decode starts, because that is where the programs are
  // looked up.
  fixtures::PathPrefix path(dir / "bin");
  const std::string d = (dir / "run").string();
  const at::Tensor wave = at::zeros({2, 6400});
  std::vector<std::string> capped;
  const auto cap = [&](const std::string& label) { capped.push_back(label); };
  testing::internal::CaptureStdout();
  // Twelve tokens form a grid of 12 x 1 x 1, which decodes to 39 frames of 16 x 16. The sound has
  // 6400 samples at 32000 Hz, the 0.20s in the log line.
  const auto frames = H3Render::decodeDWD(head, fixtures::randomTensor({12, 64}, at::kBFloat16, 3),
                                          fixtures::randomTensor({1, 64}), {12, 1, 1}, d, wave, 32000, false, cap);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::make_tuple(frames.width, frames.height, frames.frames), std::make_tuple(16, 16, 39));
  EXPECT_NE(log.find("DWD decoded 39 frames 16x16 (2 refiner layers) + 0.20s audio in "), std::string::npos) << log;
  EXPECT_EQ(capped, std::vector<std::string>{"DWD decoded 39 frames"});
  for (int index : {0, 19, 38}) EXPECT_TRUE(fs::exists(FrameWriter::stillPath(d, index))) << index;
  // The raw frames are gone after a successful mux because the decode was told not to keep them;
  // the three stills stay.
  EXPECT_FALSE(fs::exists(d + "/video.u8"));
  EXPECT_TRUE(fs::exists(d + "/render.mp4"));

  std::vector<at::Tensor> kept;
  // The token count must equal the grid: 2 * 2 * 2 = 8. The two latent frames give one batch of 5
  // frames, with 32 pixels a side from 2 tokens.
  head.decode(fixtures::randomTensor({2 * 4, 64}, at::kBFloat16, 3), fixtures::randomTensor({1, 64}), {2, 2, 2},
              H3Render::collectFrames(kept));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].sizes(), at::IntArrayRef({5, 32, 32, 3}));
}

TEST(H3InterpolateRender, RaisesTheRateAndKeepsThe24FpsClip) {
  fixtures::ScratchDir dir;
  const std::string model = fixtures::TinyFILM().write(dir / "film.safetensors").string();
  const std::string d = (dir / "run").string();
  writeFrames(d, 5, 64, 64);
  h3::WAV::write(at::zeros({2, 6400}), 32000, d + "/audio.wav");
  testing::internal::CaptureStdout();
  // Makes the 24 fps render.mp4 that interpolation will move aside. The raw frames have to survive
  // this step for the passes below.
  H3Render::finishDecode(d, {64, 64, 5}, true);
  std::vector<std::string> reported;
  // Flattens the progress events into strings, so that their order and numbers can be compared
  // directly.
  H3Render::interpolateRender(d, 64, 64, 5, 48, true, model, [&](const H3Render::Progress& p) {
    if (const auto* stage = std::get_if<H3Render::Progress::Stage>(&p.value))
      reported.push_back(stage->name + "/" + std::to_string(stage->steps));
    if (const auto* step = std::get_if<H3Render::Progress::Step>(&p.value))
      reported.push_back(step->phase + " " + std::to_string(step->step) + "/" + std::to_string(step->steps) + " " +
                         step->unit);
  });
  std::string log = testing::internal::GetCapturedStdout();
  // The stage with the frames it writes, each of them counted.
  ASSERT_EQ(reported.size(), 10u);
  EXPECT_EQ(reported.front(), "interpolate/9");
  EXPECT_EQ(reported[1], "interpolate 1/9 frames");
  EXPECT_EQ(reported.back(), "interpolate 9/9 frames");
  EXPECT_NE(log.find("interpolated to 48 fps in "), std::string::npos) << log;
  EXPECT_NE(log.find(" GB): render.mp4, 24 fps in render24.mp4\n"), std::string::npos) << log;
  const auto frames = [&](const std::string& file) {
    return fixtures::probeText(d + "/" + file, {"-select_streams", "v", "-show_entries", "stream=nb_frames,r_frame_rate",
                                                "-of", "csv=p=0"});
  };
  // ffprobe prints the fields in its own order, so the rate comes before the frame count although
  // the request names them the other way round.
  EXPECT_EQ(frames("render.mp4"), "48/1,9\n");
  EXPECT_EQ(frames("render24.mp4"), "24/1,5\n");
  // The new clip is first written under this name and moved onto render.mp4 at the end, so a
  // completed pass leaves no such file.
  EXPECT_FALSE(fs::exists(d + "/render.48fps.mp4"));

  // A second pass replaces render24.mp4 with the clip it finds, then drops the raw frames.
  testing::internal::CaptureStdout();
  H3Render::interpolateRender(d, 64, 64, 5, 29.97, false, model);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("interpolated to 29.97 fps in "), std::string::npos) << log;
  // What was moved aside is the 48 fps clip of the first pass, so after a repeat the name
  // render24.mp4 no longer implies 24 fps.
  EXPECT_EQ(frames("render24.mp4"), "48/1,9\n");
  EXPECT_FALSE(fs::exists(d + "/video.u8"));

  // Without render.mp4 the first move fails and the interpolated clip keeps its own name.
  writeFrames(d, 5, 64, 64);
  fs::remove(d + "/render.mp4");
  testing::internal::CaptureStdout();
  EXPECT_THROW(H3Render::interpolateRender(d, 64, 64, 5, 48, false, model), fs::filesystem_error);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(d + "/render.48fps.mp4"));
}
