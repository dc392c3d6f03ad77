/*
 * Checks how render options become the conditioning of a render: reference, guide and keyframe
 * latents, prompt pictures, the keyframe layout and the log lines that describe them. A test fills
 * in a render::Options and passes it to Inputs::encode(), which derives the temporal shape from
 * the length and hands over the shared models. Log lines pile up in Inputs::lines across calls, so
 * a test that compares them again after a second encode clears the list first. The last test goes
 * through whole renders instead, two of them sharing one model cache.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/Model/ImageFixtures.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3AudioVAE.hpp"
#include "Fixtures/Model/TinyH3Control.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "H3/H3Transformer.hpp"
#include "H3/WAV.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/H3/H3DiT.hpp"
#include "velmora/H3/H3FrameWriter.hpp"
#include "velmora/H3/H3RenderInputs.hpp"
#include "velmora/H3/H3RenderPoses.hpp"
#include "velmora/H3RenderSuite.hpp"

namespace fs = std::filesystem;
namespace render = velmora::H3Render;
using Keyframe = h3::H3Layout::Keyframe;

using fixtures::errorText;

namespace {

// Compares three fields entry by entry, so expected lists must follow the order in which the
// encoder emits them. The size check comes first because the loop indexes both lists up to the
// length of a.
bool same(const std::vector<Keyframe>& a, const std::vector<Keyframe>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].frameIndex != b[i].frameIndex || a[i].latentT != b[i].latentT || a[i].audioT != b[i].audioT) return false;
  return true;
}

// Tiny codecs at the default paths of a models root, pictures, sounds and an earlier run folder.
struct Inputs {
  fixtures::ScratchDir dir;
  velmora::H3Models models;
  std::vector<std::string> lines;
  Inputs() {
    fs::create_directories(dir / "models/vae");
    fixtures::TinyH3VideoVAE vae;
    vae.encoder = true;
    // The file constant is joined as text, not as a path part, so it has to bring its own leading
    // slash.
    vae.write(dir / ("models" + std::string(render::kVAEFile)));
    fixtures::TinyH3AudioVAE{}.write(dir / ("models" + std::string(render::kAudioVAEFile)));
  }
  render::Options options(int64_t length = 5) const {
    render::Options o((dir / "models").string());
    o.prompt = "a fox";
    o.width = o.height = 64;
    o.length = length;
    o.out = (dir / "out").string();
    return o;
  }
  std::string picture(const std::string& name, int width = 64, int height = 64) const {
    fixtures::writeBytes(dir / name, fixtures::encodePNG(fixtures::testPicture(width, height)));
    return (dir / name).string();
  }
  // Writes two channels cut from one run of numbers, so they differ, at an amplitude of at most
  // 0.5. The frame count truncates: 5/24 s at 32000 Hz is 6666.67 and gives 6666 frames.
  std::string sound(const std::string& name, double seconds, int64_t rate = 32000) const {
    const auto frames = static_cast<int64_t>(seconds * static_cast<double>(rate));
    h3::WAV::write(at::sin(at::arange(2 * frames, at::kFloat).view({2, frames}) * 0.05) * 0.5, rate, dir / name);
    return (dir / name).string();
  }
  // A finished render's folder: `frames` raw frames of 64 × 64, and its sound.
  std::string runFolder(int64_t frames) const {
    const std::string folder = (dir / "D1").string();
    fs::create_directories(folder);
    velmora::H3Decode::FrameWriter writer(folder, frames);
    writer.write(at::rand({1, 3, frames, 64, 64}));
    writer.close();
    sound("D1/audio.wav", static_cast<double>(frames) / 24);
    return folder;
  }
  render::ConditioningInputs encode(const render::Options& o) {
    return render::encodeConditioning(o, render::temporalShape(o.length), models,
                                      [this](const std::string& line) { lines.push_back(line); });
  }
};

}  // namespace

TEST(H3RenderInputs, ReferencesAndALipsyncTrackBecomeLatentsAndTheAudioGuide) {
  Inputs in;
  auto o = in.options();
  o.refs = {in.picture("r.png", 96, 64)};
  o.refAudio = {in.sound("a.wav", 0.5)};
  o.lipsync = in.sound("voice.wav", 0.1);
  const auto c = in.encode(o);
  ASSERT_EQ(c.refImageLatents.size(), 1u);
  EXPECT_EQ(c.refImageLatents[0].size(1), 24);
  EXPECT_EQ(c.refImageLatents[0].size(2), 1);
  ASSERT_EQ(c.promptImages.size(), 1u);
  EXPECT_EQ(c.promptImages[0].dim(), 3);
  // The lipsync track is the first audio reference, and its start guides the audio.
  ASSERT_EQ(c.refAudioLatents.size(), 2u);
  ASSERT_TRUE(c.lipsyncClip);
  EXPECT_EQ(c.lipsyncClip->frameCount(), 3200);
  // Taken from the result because the codec decides the count; the guide, the keyframe and the log
  // line must all agree with it.
  const int64_t n = c.refAudioLatents[0].size(3);
  ASSERT_EQ(c.condAudioLatents.size(), 1u);
  EXPECT_EQ(c.condAudioLatents[0].size(3), n);
  EXPECT_TRUE(same(c.keyframes, {{0, 0, n}}));
  // Five frames at 24 fps last 0.208 s, printed as 0.21. The track covers 0.10 s of that, a
  // shortfall above 0.05 s, which brings the second line.
  EXPECT_EQ(in.lines, (std::vector<std::string>{
                          "  lipsync: voice.wav from 0.00 s, 0.10 s of a 0.21 s clip; <Audio 1>, guided from frame 0",
                          "  lipsync: the track ends before the clip does; the rest of the audio is free",
                          "  lipsync: audio guide " + std::to_string(n) + " of 8 audio latents"}));
  // Without a refine size in the options it comes out as twice the 64 × 64 base, even with refine
  // off.
  EXPECT_EQ(c.refineWidth, 128);
  EXPECT_EQ(c.refineHeight, 128);
}

TEST(H3RenderInputs, LipsyncSlicesOutsideTheTrackAreRefused) {
  Inputs in;
  auto o = in.options();
  o.lipsync = in.sound("voice.wav", 10.5, 8000);
  o.lipsyncStart = 12;
  EXPECT_EQ(errorText([&] { in.encode(o); }), "--lipsync-start 12.00 s is past the track's 10.50 s");
  // A negative start gets the same refusal, in the same words, as one past the end.
  o.lipsyncStart = -1;
  EXPECT_EQ(errorText([&] { in.encode(o); }), "--lipsync-start -1.00 s is past the track's 10.50 s");
  o.lipsyncStart = 0;
  o.lipsyncDuration = 0;
  EXPECT_EQ(errorText([&] { in.encode(o); }), "--lipsync-duration takes seconds above 0");
  o.lipsyncDuration = 10.45;
  in.lines.clear();
  in.encode(o);
  // A shortfall of 0.05 s or less is not reported.
  EXPECT_EQ(in.lines.size(), 2u);
}

// An earlier render's folder serves as the guide: its 5 frames become 2 latent frames, and the
// matching 5/24 s = 0.208 s of sound becomes 8 audio latents, hence the keyframe {0, 2, 8}.
TEST(H3RenderInputs, AFirstFrameGuideFromAnEarlierRenderWithItsSound) {
  Inputs in;
  const std::string d1 = in.runFolder(5);
  auto o = in.options();
  o.firstFrame = d1;
  o.guideFrames = 5;
  o.guideAudio = true;
  o.refine = true;
  o.refineWidth = o.refineHeight = 64;
  const auto c = in.encode(o);
  ASSERT_EQ(c.condLatents.size(), 1u);
  EXPECT_EQ(c.condLatents[0].size(2), 2);
  EXPECT_TRUE(same(c.keyframes, {{0, 2, 8}}));
  EXPECT_TRUE(same(c.refineKeyframes, c.keyframes));
  ASSERT_EQ(c.refineCondLatents.size(), 1u);
  EXPECT_EQ(c.refineCondLatents[0].size(4), 4);
  EXPECT_EQ(in.lines, (std::vector<std::string>{"  guide audio: last 0.208 s -> 8 latents",
                                                "  first frame: " + d1 + ", 5 frame(s) 64x64 -> 2 latent, refine guide 64x64"}));
  const std::string still = in.picture("still.png");
  // Each row fails a different check. 21 isn't of the form 17k + 5 and is refused for that, though
  // the folder also has too few frames, so the form is checked first. 22 = 17 + 5 passes and
  // reaches the checks for a render folder and for enough frames in it.
  struct Case {
    std::string source;
    int64_t frames;
    bool audio;
    std::string message;
  } cases[] = {
      {d1, 21, false, "--guide-frames must be 1 or 17k + 5 (5, 22, 39, ...)"},
      {still, 22, false, "--guide-frames > 1 needs a render dir"},
      {d1, 22, false, d1 + " has 5 frames, fewer than 22"},
      {still, 1, true, "--guide-audio needs a render dir --first-frame"},
  };
  for (const auto& k : cases) {
    auto bad = in.options();
    bad.firstFrame = k.source;
    bad.guideFrames = k.frames;
    bad.guideAudio = k.audio;
    EXPECT_EQ(errorText([&] { in.encode(bad); }), k.message);
  }
}

// A length of 121 rounds up to the next 17k + 5, which is 17 × 7 + 5 = 124, so the last frame has
// index 123. A pinned picture carries one latent frame and no audio, hence {123, 1, 0}.
TEST(H3RenderInputs, ImageToVideoAndKeyframesPinTheirFrames) {
  Inputs in;
  auto o = in.options(121);
  o.i2vFirst = in.picture("first.png", 80, 64);
  o.i2vLast = in.picture("last.png", 64, 96);
  o.refine = true;
  const auto c = in.encode(o);
  EXPECT_TRUE(same(c.keyframes, {{0, 1, 0}, {123, 1, 0}}));
  EXPECT_TRUE(same(c.refineKeyframes, c.keyframes));
  ASSERT_EQ(c.promptImages.size(), 2u);
  EXPECT_EQ(c.promptImages[1].sizes(), (std::vector<int64_t>{64, 64, 3}));
  ASSERT_EQ(c.refinePromptImages.size(), 2u);
  EXPECT_EQ(c.refinePromptImages[0].sizes(), (std::vector<int64_t>{128, 128, 3}));
  EXPECT_EQ(c.condLatents.size(), 2u);
  EXPECT_EQ(in.lines, std::vector<std::string>{"  image to video: first frame first.png stretched, last frame last.png "
                                               "cropped to frame 123; again at 128x128 for the refine"});

  in.lines.clear();
  auto k = in.options(121);
  // -1 counts from the end of the rounded length and so lands on 123, not 120.
  k.keyframeImages = {{in.picture("end.png", 64, 80), -1}};
  const auto pinned = in.encode(k);
  EXPECT_TRUE(same(pinned.keyframes, {{123, 1, 0}}));
  EXPECT_EQ(in.lines, std::vector<std::string>{"  keyframe: end.png 64x80 at frame 123, cover-cropped"});
  // 124 equals the frame count, so it is the first index past the end.
  k.keyframeImages = {{k.keyframeImages[0].path, 124}};
  EXPECT_EQ(errorText([&] { in.encode(k); }), "--keyframe " + k.keyframeImages[0].path + "@124: the clip has frames 0 to 123");
  k.keyframeImages = {{k.keyframeImages[0].path, -1}};
  k.refine = true;
  k.refineLastFrame = in.picture("pin.png");
  EXPECT_EQ(errorText([&] { in.encode(k); }),
            "--keyframe " + k.keyframeImages[0].path + "@-1 is the last frame, which --refine-last-frame pins; use one");
  auto unrefined = in.options();
  unrefined.refineLastFrame = k.refineLastFrame;
  EXPECT_EQ(errorText([&] { in.encode(unrefined); }), "--refine-last-frame needs --refine");
}

TEST(H3RenderInputs, PosesTakeTheNearestPictureAndShareClipKeys) {
  // Frame 20 is 20 away from both poses; frame 21 is 21 from the first and 19 from the second.
  const auto nearest = render::nearestPoses({0, 40}, 41);
  EXPECT_EQ(nearest[20], 0u);  // a tie takes the earlier pose
  EXPECT_EQ(nearest[21], 1u);
  EXPECT_EQ(nearest[40], 1u);
  // Clips 0 and 2 show only pose 0, clip 1 both, clip 3 runs past the end on pose 1.
  std::vector<size_t> frames(60, 0);
  // Clips are 17 frames long, so frames 20 to 29 fall inside clip 1 (17 to 33), and 51 is the
  // first frame of clip 3.
  for (size_t f = 20; f < 30; ++f) frames[f] = 1;
  for (size_t f = 51; f < 60; ++f) frames[f] = 1;
  // Equal keys mean equal pose content, so clips 0 and 2 can share one result. Keys are numbered
  // by first appearance.
  EXPECT_EQ(render::poseClipKeys(frames), (std::vector<int64_t>{0, 1, 0, 2}));

  Inputs in;
  std::vector<std::string> memory;
  in.models.configure(true, std::numeric_limits<int64_t>::max(), 0, false);
  in.models.log = [&](const std::string& line) { memory.push_back(line); };
  auto o = in.options();
  o.poseImages = {{in.picture("b.png"), 4}, {in.picture("a.png"), 0}};
  o.poseWeights = std::vector<float>{0.5f, 1.0f};
  const auto c = in.encode(o);
  ASSERT_TRUE(c.controlRows);
  EXPECT_EQ(in.lines, std::vector<std::string>{"  poses: a.png at frame 0, b.png at frame 4; weights 0.5,1"});
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].rfind("  memory: pose control encode needs 7.0 GB, ", 0), 0u) << memory[0];
  o.poseWeights = std::vector<float>{0.5f};
  EXPECT_EQ(errorText([&] { in.encode(o); }), "--pose-weights has 1 values and the clip has 2 latent frames");
  // The weights still have one value, yet the frame is what gets refused: frame indices are
  // checked before the weight count.
  o.poseImages[0].frame = 5;
  EXPECT_EQ(errorText([&] { in.encode(o); }), "--pose " + o.poseImages[0].path + "@5: the clip has frames 0 to 4");
}

namespace velmora {

using H3PosedRender = test::H3RenderSuite;

// Through the whole render: the poses encoded with the references, the patch beside the tower
// while the base samples (it changes what is sampled), and gone from the kept tower afterwards.
TEST_F(H3PosedRender, PosesDriveTheControlPatchWhileTheBaseSamples) {
  fixtures::ScratchDir out;
  fixtures::writeBytes(out / "a.png", fixtures::encodePNG(fixtures::testPicture(64, 64)));
  fixtures::writeBytes(out / "b.png", fixtures::encodePNG(fixtures::testPicture(48, 64)));
  fixtures::TinyH3Control{}.write(out / "c.safetensors");
  H3Models cache = commandLineModels();
  cache.configure(true, std::numeric_limits<int64_t>::max(), 8'589'934'592, false);  // keeps the tower
  // The later frame comes first on the command line. The log sorts the pictures by frame but
  // leaves 1,0.5 as given, because the weights belong to latent frames, not to pictures.
  const auto posed = render(args(out / "p", {"--pose", (out / "b.png").string() + "@4", "--pose", (out / "a.png").string() + "@0",
                                             "--control", (out / "c.safetensors").string(), "--pose-weights", "1,0.5"}),
                            &cache);
  // The order is the point: poses and references are reported before the patch and the tower, and
  // sampling follows. Fragments stop where timings or sizes begin.
  test::expectInOrder(posed.out, {"  poses: a.png at frame 0, b.png at frame 4; weights 1,0.5\n", "encoded references in ",
                                  "  control c.safetensors: 2 blocks after tower blocks 0,2, strength 1 (",
                                  "loaded DiT (", "sampled in ", "done in "});
  EXPECT_TRUE(fs::exists(out / "p/render.mp4"));
  ASSERT_TRUE(cache.loaded.count(H3Models::Kind::dit));
  const auto kept = std::static_pointer_cast<H3DiTModel>(cache.loaded.at(H3Models::Kind::dit).model);
  EXPECT_FALSE(std::dynamic_pointer_cast<H3DiT>(kept)->model->control);
  // The comparison run uses the same cache and leaves out the pose options, so a difference in the
  // video latents comes from the control patch.
  render(args(out / "n"), &cache);
  const auto video = [&](const char* run) {
    return core::loadSafeTensors(out / run / "latents.safetensors").tensors.at("video").array;
  };
  EXPECT_FALSE(at::equal(video("p"), video("n")));
}

}  // namespace velmora
