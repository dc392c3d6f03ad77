/*
 * Tests how an H3 render shows its progress: latents are decoded to frames and piped through
 * ffmpeg into a small mp4, and steps and windows become log lines and Progress events.
 * PreviewFiles supplies tiny decoder weights and can put shell scripts ahead of the real ffmpeg
 * and ffprobe on PATH, so byte counts and exit codes can be checked without encoding. The writer
 * is tested first on its own, then through StepPreview, then through the model hook of
 * StepReports. Events are gathered by callbacks into local vectors, while stdout is captured
 * around the calls that print.
 */
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <filesystem>
#include <regex>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyH3Preview.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3PreviewDecoder.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "velmora/H3/H3Preview.hpp"
#include "velmora/H3/H3StepReports.hpp"
#include "velmora/H3/StepPreview.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace fs = std::filesystem;
namespace H3Preview = velmora::H3Preview;
using velmora::StepPreview;
using velmora::H3Render::Progress;
using velmora::H3Render::StepReports;

namespace {

// The search resumes one character after each match, so overlapping occurrences count too.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Copies the pipe into the last argument, and counts its frames of -s W x H beside it.
const std::string kCopying =
    "prev=; for a; do [ \"$prev\" = -s ] && size=$a; prev=$a; last=$a; done; cat > \"$last\"; "
    "echo $(( $(wc -c < \"$last\") / (${size%x*} * ${size#*x} * 3) )) > \"$last.frames\"";

// dir comes first because weights and previews are built from it, and path comes last so that it
// is destroyed before the folder it points into. The previews folder is only named here: tests
// that call write directly create it, those of StepPreview don't.
struct PreviewFiles {
  fixtures::ScratchDir dir;
  std::string weights = (dir / "taeh3.safetensors").string();
  std::string previews = (dir / "previews").string();
  PreviewFiles() { fixtures::TinyH3Preview{}.write(weights); }
  h3::H3PreviewDecoder decoder() const { return h3::H3PreviewDecoder(core::Checkpoint(weights), true, at::kHalf); }
  // An ffmpeg stand-in with `body` first on PATH, beside an ffprobe that finds as many frames
  // as the copying stand-in counted (the real ffprobe judges what the others write).
  void fake(const std::string& body) {
    fixtures::writeScript(dir / "bin/ffmpeg", body);
    if (body == kCopying) {
      fixtures::writeScript(dir / "bin/ffprobe", R"sh(for a; do last=$a; done; )sh"
                                                 R"sh(printf '{"streams":[{"codec_type":"video","nb_frames":"%s"}]}' )sh"
                                                 R"sh("$(cat "$last.frames")")sh");
    } else {
      fs::remove(dir / "bin/ffprobe");
    }
    // emplace destroys the earlier prefix before it makes the new one, so repeated calls don't
    // hold two at once.
    path.emplace(dir / "bin");
  }
  std::optional<fixtures::PathPrefix> path;
};

// Each latent cell decodes to 8 x 8 pixels and two latent frames to 5 video frames, so latent(2,
// 4, 4) gives 5 frames of 32 x 32.
at::Tensor latent(int64_t t, int64_t h, int64_t w) { return fixtures::randomTensor({1, 24, t, h, w}, at::kFloat, 9); }

std::vector<Progress> previewsOf(const std::vector<Progress>& values) {
  std::vector<Progress> out;
  for (const auto& v : values)
    if (std::holds_alternative<Progress::Preview>(v.value)) out.push_back(v);
  return out;
}

}  // namespace

TEST(H3Preview, SizeKeepsTheLongerSideAt384) {
  // 640 x 352 scales by 384 / 640 to a height of 211.2, which becomes 212 because yuv420p needs
  // even sides. 1000 x 2 would shrink to a height of 0.768 and is held at 2. A picture already
  // within 384, such as 32 x 32, isn't enlarged.
  struct Case {
    int64_t w, h;
    H3Preview::Size out;
  } cases[] = {{640, 352, {384, 212}}, {384, 216, {384, 216}}, {352, 640, {212, 384}},
               {385, 100, {384, 100}}, {1000, 2, {384, 2}},    {32, 32, {32, 32}}};
  for (const auto& c : cases) EXPECT_EQ(H3Preview::size(c.w, c.h), c.out) << c.w << "x" << c.h;
}

TEST(H3Preview, TheArgumentList) {
  // Order matters to ffmpeg: options ahead of -i describe the headerless input, those after it the
  // output, which is why -pix_fmt appears twice. The format is named by -f mp4 since the .part
  // ending doesn't tell ffmpeg which one to write.
  EXPECT_EQ(H3Preview::arguments({640, 352}, {384, 212}, "P/preview.mp4.part"),
            (std::vector<std::string>{"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "640x352", "-r",
                                      "24", "-i", "-", "-vf",
                                      "scale=384:212:flags=area:out_color_matrix=bt709:out_range=tv", "-c:v",
                                      "libx264", "-preset", "veryfast", "-crf", "30", "-pix_fmt", "yuv420p",
                                      "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                      "-color_range", "tv", "-an", "-movflags", "+faststart", "-f", "mp4",
                                      "P/preview.mp4.part"}));
}

TEST(H3Preview, RealFFmpegWritesAFastStartMP4ThroughPart) {
  PreviewFiles files;
  fs::create_directories(files.previews);
  const std::string path = files.previews + "/preview.mp4";
  int64_t observed = 0;
  // The observer gets the frames in chunks along the first dimension, and their sizes must add up
  // to the frames written.
  const auto written = H3Preview::write(latent(2, 4, 4), files.decoder(), path,
                                        [&](const at::Tensor& chunk) { observed += chunk.size(0); });
  EXPECT_EQ(written.width, 32);
  EXPECT_EQ(written.height, 32);
  EXPECT_EQ(written.frames, 5);
  EXPECT_EQ(observed, 5);
  EXPECT_FALSE(fs::exists(path + ".part"));
  // ffprobe prints fields in its own order, not the requested one, so the size comes before the
  // pixel format.
  EXPECT_EQ(fixtures::probeText(path, {"-show_entries", "stream=codec_name,pix_fmt,width,height,nb_frames", "-of",
                                       "csv=p=0"}),
            "h264,32,32,yuv420p,5\n");
  // Fast start: the index comes before the media data.
  const std::string bytes = support::readFile(path);
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
}

TEST(H3Preview, AtMost192FramesAndFailuresLeaveNoPart) {
  PreviewFiles files;
  fs::create_directories(files.previews);
  const std::string path = files.previews + "/preview.mp4";
  files.fake(kCopying);
  const auto decoder = files.decoder();
  const auto written = H3Preview::write(latent(62, 1, 1), decoder, path);
  EXPECT_EQ(written.frames, 192);
  EXPECT_EQ(fs::file_size(path), 192u * 8 * 8 * 3);

  // Known content at the final path shows, at the end of the test, that none of the failed writes
  // replaced it.
  support::writeFileAtomically(path, "earlier preview");
  struct Case {
    const char* body;
    std::string message;
  } cases[] = {
      {"for a; do last=$a; done; cat > \"$last\"; exit 4", "ffmpeg exited 4 writing a preview"},
      // ffmpeg that claims success over no file at all: the check finds nothing to play.
      {"cat > /dev/null", "ffmpeg's " + path + " is not a file ffprobe can read (ffprobe exited 1)"},
  };
  for (const auto& c : cases) {
    files.fake(c.body);
    try {
      H3Preview::write(latent(2, 1, 1), decoder, path);
      ADD_FAILURE() << c.body;
    } catch (const velmora::SmokeError& error) {
      EXPECT_EQ(error.description(), c.message);
    }
    EXPECT_FALSE(fs::exists(path + ".part"));
  }
  // An ffmpeg that ends before reading: the pipe breaks (SIGPIPE is ignored), and its exit says why.
  files.fake("exit 0");
  try {
    // The clip has to be too large for a pipe's buffer, or the writes could succeed with nobody
    // reading. A 64 x 64 frame is 12288 bytes, so six frames already exceed the usual 64 KiB on
    // Linux.
    H3Preview::write(latent(12, 8, 8), decoder, path);
    ADD_FAILURE() << "wrote";
  } catch (const velmora::SmokeError& error) {
    EXPECT_EQ(error.description(), "ffmpeg exited 0 before it took every frame writing a preview");
  }
  EXPECT_FALSE(fs::exists(path + ".part"));
  EXPECT_EQ(support::readFile(path), "earlier preview");
}

TEST(StepPreview, FromTheSecondEvaluationWithItsEvent) {
  PreviewFiles files;
  files.fake(kCopying);
  std::vector<Progress> values;
  StepPreview preview(files.previews, files.weights);
  const at::Tensor xv = latent(2, 4, 4), vv = latent(2, 4, 4) * 0.5;
  testing::internal::CaptureStdout();
  // show counts steps from 0, while the log and the events count from 1: the call with 0 gives
  // nothing, and those with 1 and 2 report steps 2 and 3.
  for (int step = 0; step < 3; ++step) preview.show(step, 3, 0.5f, xv, vv, [&](const Progress& p) { values.push_back(p); });
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(log, "  preview: step 2, 5 frames 32x32 in "), 1u) << log;
  EXPECT_EQ(count(log, "  preview: step 3, 5 frames 32x32 in "), 1u) << log;
  EXPECT_EQ(count(log, "preview: step 1"), 0u);
  const auto previews = previewsOf(values);
  ASSERT_EQ(previews.size(), 2u);
  const auto& last = std::get<Progress::Preview>(previews[1].value);
  EXPECT_EQ(std::tie(last.step, last.steps, last.width, last.height), std::make_tuple(3, 3, 32, 32));
  // Both previews go to the same file, so it holds one clip of 5 frames, not two.
  EXPECT_EQ(fs::file_size(files.previews + "/preview.mp4"), 5u * 32 * 32 * 3);
  EXPECT_FALSE(preview.off());
}

TEST(StepPreview, TheFirstFailureIsPrintedOnceAndEndsPreviews) {
  PreviewFiles files;
  const at::Tensor x = latent(12, 8, 8);
  struct Case {
    std::string weights, ffmpeg, line;
  } cases[] = {
      {files.weights + ".missing", kCopying, "  no preview: " + files.weights + ".missing isn't there\n"},
      {files.weights, "exit 0", "  no preview: ffmpeg exited 0 before it took every frame writing a preview\n"},
  };
  for (const auto& c : cases) {
    files.fake(c.ffmpeg);
    StepPreview preview(files.previews, c.weights);
    std::vector<Progress> values;
    testing::internal::CaptureStdout();
    // Step 0 makes no preview, step 1 fails and prints the line, and steps 2 and 3 stay silent
    // because previews are off by then. The exact comparison below would catch a second line.
    for (int step = 0; step < 4; ++step) preview.show(step, 4, 1.0f, x, x, [&](const Progress& p) { values.push_back(p); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_TRUE(preview.off());
    EXPECT_TRUE(values.empty());
  }
}

TEST(H3StepReports, StepAndWindowLinesWithTheirEvents) {
  std::vector<Progress> values;
  StepReports reports([&](const Progress& p) { values.push_back(p); });
  const at::Tensor none;
  testing::internal::CaptureStdout();
  reports.startPass();
  // The argument is one more than the number of steps: 4 gives "/3" here and 3 gives "/2" for the
  // refine pass. The step number comes from the index, not from a count of calls, so skipping
  // index 1 still prints step 3/3.
  const auto base = reports.baseStep(4);
  base(0, none, none);
  base(2, none, none);
  reports.startPass();
  reports.refineStep(3)(1, none);
  reports.startWindows();
  const auto window = reports.window();
  window(0, 1, 3, std::nullopt);
  window(1, 2, 3, 0.125f);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(log, std::regex("  step 1/3 0\\.\\d\\ds\n  step 3/3 0\\.\\d\\ds\n"
                                               "  refine step 2/2 0\\.\\d\\ds\n"
                                               "    step 1 window 2/3 0\\.\\d\\ds\n"
                                               "    step 2 window 3/3 0\\.\\d\\ds, overlap disagreement 0\\.1250\n")))
      << log;
  // Two base steps and one refine step send events; the two windows only print lines.
  ASSERT_EQ(values.size(), 3u);
  const auto& first = std::get<Progress::Step>(values[0].value);
  const auto& refine = std::get<Progress::Step>(values[2].value);
  EXPECT_EQ(std::tie(first.phase, first.step, first.steps), std::make_tuple(std::string("base"), 1, 3));
  EXPECT_EQ(std::tie(refine.phase, refine.step, refine.steps), std::make_tuple(std::string("refine"), 2, 2));
}

TEST(H3StepReports, TheModelHookCapturesFirstAndPreviewsAfter) {
  PreviewFiles files;
  files.fake(kCopying);
  std::vector<std::string> order;
  StepReports reports([&](const Progress& p) {
    if (std::holds_alternative<Progress::Preview>(p.value)) order.push_back("preview");
  });
  StepPreview preview(files.previews, files.weights);
  // Captures and preview events are put into the same list, which shows their order within one
  // call: step 1 is captured before its preview is made, and step 0 is captured without one.
  const auto hook = reports.modelHook([&](int i, float, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                          const at::Tensor&) { order.push_back("capture " + std::to_string(i)); },
                                      &preview, 3);
  const at::Tensor x = latent(2, 4, 4), a = fixtures::randomTensor({1, 32, 2, 8});
  testing::internal::CaptureStdout();
  hook(0, 1.0f, x, a, x, a);
  hook(1, 0.5f, x, a, x, a);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(order, (std::vector<std::string>{"capture 0", "capture 1", "preview"}));
}

TEST(H3StepReports, LcmNoiseOfStepIIsTheInitialNoiseOfSeedPlusIPlusOne) {
  const std::vector<int64_t> video{1, 24, 2, 2, 2}, audio{1, 32, 2, 8};
  const auto noise = StepReports::lcmNoise(41, video, audio);
  // Steps 0 and 3 need the noise of seeds 42 and 45. Asking for 3 straight after 0 shows that the
  // noise depends on the index and not on earlier calls.
  for (int i : {0, 3}) {
    const auto [v, a] = noise(i);
    const auto [wantV, wantA] = h3::H3Noise::initial(41 + i + 1, video, audio);
    EXPECT_TRUE(at::equal(v, wantV)) << i;
    EXPECT_TRUE(at::equal(a, wantA)) << i;
  }
}
