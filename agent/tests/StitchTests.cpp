/*
 * Checks the joining of clips into one reel and the making of preview stills, first on plain
 * values and then on real media. A request goes through stitch::parse, then stitch::prepare, which
 * examines the clips and returns the ffmpeg arguments, and stitch::command makes these runnable.
 * The planning test feeds hand-written Probe values to stitch::plan and needs no files. The later
 * tests run ffmpeg and ffprobe, so both must be installed.
 */
#include <gtest/gtest.h>

#include "Fixtures/FakePrograms.hpp"
#include "Support/Subprocess.hpp"
#include "error.hpp"
#include "fakes/temp_dir.hpp"
#include "preview.hpp"
#include "stitch.hpp"

using namespace agent;
using nlohmann::ordered_json;

namespace {

// Returns the whole chain of causes. The fixed text for no error makes a call that wrongly
// succeeds fail the comparison.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return chain_text(e);
  }
  return "(no error)";
}

// ASSERT_TRUE works only in a function returning void. When it fails it leaves this helper, but
// the calling test goes on.
void ffmpeg(std::vector<std::string> args) {
  support::SpawnOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = support::runProcess(o, {}, std::chrono::seconds(120));
  ASSERT_TRUE(r.status.success()) << r.err;
}

// A 64x48 clip at 24 fps; with a 44100 Hz sine when `sound`.
std::filesystem::path clip(const fakes::TempDir& dir, const std::string& name, int frames, bool sound) {
  fixtures::ClipSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.frames = frames;
  // Sound lasts as long as the picture, so 48 frames give 2 seconds. Dividing by 24.0 keeps
  // fractions that integer division would lose.
  spec.audioSeconds = sound ? frames / 24.0 : 0;
  spec.sampleRate = 44100;
  return fixtures::makeClip(dir.path / name, spec);
}

// Both arguments are pasted in as raw JSON text, so a case can pass a wrong type such as 8.5 or a
// list holding a number.
ordered_json graph(const std::string& clips, const std::string& trim) {
  return ordered_json::parse(R"({"7":{"class_type":"TrevikStitch","inputs":{"clips":)" + clips + R"(,"trim_frames":)" + trim + "}}}");
}

}  // namespace

TEST(Stitch, ParsesTheGraphAndRefusesEachBadShape) {
  auto r = stitch::parse(graph(R"(["a.mp4","b.mp4"])", "8"));
  EXPECT_EQ(r.clips, (std::vector<std::string>{"a.mp4", "b.mp4"}));
  EXPECT_EQ(r.trim_frames, 8u);
  struct Case {
    std::string graph, error;
  } cases[] = {
      {"[]", "a stitch graph is an object of nodes"},
      {R"({"1":{},"2":{}})", "a stitch graph holds one TrevikStitch node, not 2"},
      {R"({"1":{"inputs":{}}})", "a stitch graph's node is TrevikStitch, not null"},
      {R"({"1":{"class_type":"Other"}})", "a stitch graph's node is TrevikStitch, not \"Other\""},
      {R"({"1":{"class_type":"TrevikStitch","inputs":{}}})", "the stitch has no clips"},
      {graph(R"(["a.mp4",3])", "8").dump(), "a clip name isn't text"},
      {graph(R"(["a.mp4"])", "8").dump(), "a stitch needs at least two clips, not 1"},
      {graph(R"(["a.mp4","../x.mp4"])", "8").dump(), "trevik sent an unsafe clip name \"../x.mp4\""},
      {graph(R"(["a.mp4","dir/x.mp4"])", "8").dump(), "trevik sent an unsafe clip name \"dir/x.mp4\""},
      {graph(R"(["a.mp4","b.mp4"])", "8.5").dump(), "the stitch has no trim_frames"},
      {graph(R"(["a.mp4","b.mp4"])", "-1").dump(), "the stitch has no trim_frames"},
      {graph(R"(["a.mp4","b.mp4"])", "4294967296").dump(), "the stitch has no trim_frames"},
  };
  for (auto& c : cases) EXPECT_EQ(failure_of([&] { stitch::parse(ordered_json::parse(c.graph)); }), c.error) << c.graph;
  // The largest 32-bit value is still accepted, one below the refused 4294967296.
  EXPECT_EQ(stitch::parse(graph(R"(["a.mp4","b.mp4"])", "4294967295")).trim_frames, 4294967295u);
}

TEST(Stitch, PlanIsTheExactCommandAndChecksTheSections) {
  // At 24 fps the first clip is 2 seconds with sound and the second is 3 seconds without.
  stitch::Probe a{true, 44100, 64, 48, 24, 1, 48}, b{false, 0, 64, 48, 24, 1, 72};
  // The 8 anchor frames are cut from the second section only, so its sound starts at 8/24 =
  // 0.333333. Having no audio, it takes silence from a third input of 72/24 = 3 seconds, at the
  // first clip's rate of 44100.
  auto args = stitch::plan({"a.mp4", "b.mp4"}, {a, b}, 8, "reel.mp4");
  std::string joined;
  for (auto& x : args) joined += (joined.empty() ? "" : " ") + x;
  EXPECT_EQ(joined,
            "-nostdin -y -v error -i a.mp4 -i b.mp4 -f lavfi -t 3.000000 -i anullsrc=r=44100:cl=stereo -filter_complex "
            "[0:v]trim=start_frame=0:end_frame=48,setpts=PTS-STARTPTS[v0];[0:a]aformat=sample_rates=44100:channel_layouts="
            "stereo:sample_fmts=fltp,apad,atrim=start=0.000000:end=2.000000,asetpts=PTS-STARTPTS[a0];[1:v]trim=start_frame="
            "8:end_frame=72,setpts=PTS-STARTPTS[v1];[2:a]aformat=sample_rates=44100:channel_layouts=stereo:sample_fmts=fltp,"
            "apad,atrim=start=0.333333:end=3.000000,asetpts=PTS-STARTPTS[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a] -map "
            "[v] -map [a] -c:v libx264 -crf 18 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
            "-c:a aac -b:a 192k -movflags +faststart reel.mp4");
  EXPECT_EQ(std::count(args.begin(), args.end(), std::string("-filter_complex")), 1);

  // With the silent clip first the rate becomes 48000, although the second clip has 44100, and its
  // sound is converted to match.
  auto no_sound = stitch::plan({"a", "b"}, {b, a}, 0, "o");
  EXPECT_NE(std::find(no_sound.begin(), no_sound.end(), "anullsrc=r=48000:cl=stereo"), no_sound.end());
  auto graph_text = *(std::find(no_sound.begin(), no_sound.end(), "-filter_complex") + 1);
  // A trim of 0 leaves the second section whole.
  EXPECT_NE(graph_text.find("[1:v]trim=start_frame=0:end_frame=48"), std::string::npos);
  EXPECT_NE(graph_text.find("[1:a]aformat=sample_rates=48000"), std::string::npos);

  stitch::Probe hd{true, 48000, 1920, 1080, 24, 1, 48}, sd{true, 48000, 1280, 720, 24, 1, 48};
  // 30000/1001 is about 29.970, so even this small difference from 30 is refused.
  stitch::Probe ntsc{true, 48000, 64, 48, 30000, 1001, 48}, thirty{true, 48000, 64, 48, 30, 1, 48};
  // With a trim of 8, a clip of exactly 8 frames would leave nothing, so a section needs more
  // frames than it loses.
  stitch::Probe short_clip{true, 48000, 64, 48, 24, 1, 8}, empty{true, 48000, 64, 48, 24, 1, 0};
  struct Case {
    std::vector<stitch::Probe> probes;
    std::string error;
  } cases[] = {
      {{hd, sd}, "section 2 is 1280x720 at 24.000 fps, but section 1 is 1920x1080 at 24.000 fps; a chain renders every section the same"},
      {{thirty, ntsc}, "section 2 is 64x48 at 29.970 fps, but section 1 is 64x48 at 30.000 fps; a chain renders every section the same"},
      {{a, short_clip}, "section 2 has 8 frames, no more than the 8 anchor frames the stitch drops"},
      {{empty, a}, "section 1 has 0 frames, no more than the 0 anchor frames the stitch drops"},
  };
  // The trim is 8 in each case, yet section 1 is measured against 0 because nothing is dropped
  // from it. The names x and y are no real files: the checks look only at the probes.
  for (auto& c : cases)
    EXPECT_EQ(failure_of([&] { stitch::plan({"x", "y"}, c.probes, 8, "o"); }), c.error) << c.error;
}

TEST(Stitch, ProbesRealClipsAndTheReelHasTheKeptFrames) {
  fakes::TempDir dir;
  clip(dir, "a.mp4", 48, true);
  // Without sound, so the real run also covers the silence that has to be filled in.
  clip(dir, "b.mp4", 72, false);
  auto a = stitch::probe(dir.path / "a.mp4");
  EXPECT_TRUE(a.has_audio);
  EXPECT_EQ(a.sample_rate, 44100u);
  EXPECT_EQ(a.frames, 48u);
  EXPECT_EQ(a.width, 64u);
  EXPECT_EQ(a.rate_num, 24u);
  auto b = stitch::probe(dir.path / "b.mp4");
  EXPECT_FALSE(b.has_audio);
  EXPECT_EQ(b.frames, 72u);

  auto request = stitch::parse(graph(R"(["a.mp4","b.mp4"])", "8"));
  auto reel = dir.path / "reel.mp4";
  auto args = stitch::prepare(request, dir.path, reel);
  auto r = support::runProcess(stitch::command(args), {}, std::chrono::seconds(120));
  ASSERT_TRUE(r.status.success()) << r.err;
  // The reel keeps 48 + (72 - 8) = 112 frames, counted as one packet each.
  EXPECT_EQ(fixtures::probeText(reel, {"-count_packets", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,nb_read_packets,avg_frame_rate", "-of", "csv=p=0"}),
            "h264,24/1,112\n");
  EXPECT_EQ(fixtures::probeText(reel, {"-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                              "csv=p=0"}),
            "aac,44100,2\n");
  auto duration = std::stod(fixtures::probeText(reel, {"-show_entries", "format=duration", "-of", "csv=p=0"}));
  // 112 frames at 24 fps last 4.667 seconds. The tolerance is there because AAC sound ends on
  // whole blocks of 1024 samples, about 0.023 seconds each at this rate.
  EXPECT_NEAR(duration, 4.667, 0.03);

  dir.write("text.mp4", "not a video");
  auto bad = stitch::parse(graph(R"(["a.mp4","text.mp4"])", "8"));
  // The error gives the clip's place in the chain as well as its path. ffprobe's own words come
  // after the prefix and are not compared.
  auto error = failure_of([&] { stitch::prepare(bad, dir.path, reel); });
  EXPECT_EQ(error.rfind("section 2: ffprobe couldn't read " + (dir.path / "text.mp4").string() + ": ", 0), 0u) << error;
}

TEST(Preview, StillsAreBoundedTo640AndNeverEnlarged) {
  fakes::TempDir dir;
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=1920x1080", "-frames:v", "1", (dir.path / "wide.png").string()});
  ffmpeg({"-f", "lavfi", "-i", "color=c=blue:size=300x200", "-frames:v", "1", (dir.path / "small.png").string()});
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1080x1920:rate=24", "-frames:v", "3", "-pix_fmt", "yuv420p",
          (dir.path / "tall.mp4").string()});
  // The longer side is brought down to 640 and the other follows: 1920x1080 shrinks by three to
  // 640x360, and the upright clip to 360x640. The 300x200 picture already fits and keeps its size.
  struct Case {
    const char* name;
    uint32_t width, height;
  } cases[] = {{"wide.png", 640, 360}, {"small.png", 300, 200}, {"tall.mp4", 360, 640}};
  std::vector<std::filesystem::path> made;
  for (auto& c : cases) {
    // The result owns the preview file, which is removed when p goes out of scope at the end of
    // each round.
    auto p = preview::make_blocking(dir.path / c.name);
    EXPECT_EQ(p.width, c.width) << c.name;
    EXPECT_EQ(p.height, c.height) << c.name;
    EXPECT_GT(p.bytes, 0u);
    auto name = p.file->path().filename().string();
    EXPECT_EQ(name.rfind("trevik-preview-", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 5), ".webp");
    // The path is copied because the loop after this checks that the file is gone, when p no
    // longer exists.
    made.push_back(p.file->path());
  }
  // Names differ from one preview to the next, even though the earlier file has already been
  // deleted.
  EXPECT_NE(made[0], made[1]);
  for (auto& m : made) EXPECT_FALSE(std::filesystem::exists(m));
  dir.write("broken.png", "not a picture");
  auto error = failure_of([&] { preview::make_blocking(dir.path / "broken.png"); });
  EXPECT_EQ(error.rfind("ffmpeg couldn't make a preview of " + (dir.path / "broken.png").string() + ": ", 0), 0u) << error;
  // min() keeps a small picture from being enlarged, and "decrease" fits the picture inside the
  // box without distorting it. The quotes stop ffmpeg from reading the commas inside min() as
  // breaks between filters.
  EXPECT_EQ(preview::args("in.png", "out.webp"),
            (std::vector<std::string>{"-nostdin", "-y", "-v", "error", "-i", "in.png", "-frames:v", "1", "-an", "-vf",
                                      "scale='min(640,iw)':'min(640,ih)':force_original_aspect_ratio=decrease", "-c:v",
                                      "libwebp", "-quality", "80", "out.webp"}));
}
