/*
 * Checks what is recorded about a render job: the files it left, its status in the history, the
 * events read from its output lines, its timings and the stages shown for it. Most cases start
 * from an H3Plan, because its command, arguments and outputs decide which files are expected, what
 * a line means and which stages exist. Timings get their clock times as arguments, so no test has
 * to wait for time to pass.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Printing.hpp"
#include "ServerCore/H3Stages.hpp"
#include "ServerCore/RenderStages.hpp"
#include "ServerCore/History.hpp"
#include "ServerCore/JobOutputs.hpp"
#include "ServerCore/RenderLog.hpp"
#include "ServerCore/RenderTimings.hpp"
#include "TempFolder.hpp"

using namespace server;
using Event = RenderLog::Event;

namespace {

// The h3 field holds a node id; the progress and executing events below must carry this "4".
H3Plan planFor(const std::string& command) {
  H3Plan plan;
  plan.command = command;
  plan.h3 = "4";
  return plan;
}

Date t(double seconds) {
  return Date(std::chrono::seconds(1700000000) + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
}

}  // namespace

TEST(JobOutputs, CollectsRecordsInPlanOrderAndListsMissingFiles) {
  TempFolder temp;
  // Beside the wanted files lie near misses that must not be listed as images: a .part file, a
  // different case in the name or extension, and a name without a number.
  for (auto f : {"R/image_10.png", "R/image_2.png", "R/image_1.png", "R/image_1.png.part", "R/Image_1.png",
                 "R/image_1.PNG", "R/preview.png", "R/audio.mp3", "R/refined/render.mp4"}) {
    temp.write(f);
  }
  H3Plan plan;
  // The first three outputs have files and the last three have none. Node 9 appears twice and
  // yields two entries, and node 5 stays behind it because the plan's order is kept.
  plan.outputs = {{"9", "", "images"}, {"9", "", "audio"}, {"5", "refined", "video"},
                  {"6", "", "video"},  {"7", "x", "images"}, {"8", "x", "audio"}};
  auto collected = JobOutputs::collect(plan, "R", temp.str());
  ASSERT_EQ(collected.outputs.size(), 3u);
  EXPECT_EQ(collected.outputs[0].first, "9");
  // Files are ordered by number, so image_10 comes after image_2.
  EXPECT_EQ(collected.outputs[0].second, JSONValue::parse(R"({"images": [
      {"filename": "image_1.png", "subfolder": "R", "type": "output"},
      {"filename": "image_2.png", "subfolder": "R", "type": "output"},
      {"filename": "image_10.png", "subfolder": "R", "type": "output"}]})"));
  EXPECT_EQ(collected.outputs[1].second,
            JSONValue::parse(R"({"audio": [{"filename": "audio.mp3", "subfolder": "R", "type": "output"}]})"));
  // A video is listed under the key gifs, and its subfolder joins the job's folder with the
  // output's own.
  EXPECT_EQ(collected.outputs[2].second, JSONValue::parse(R"({"gifs": [{"filename": "render.mp4",
      "subfolder": "R/refined", "type": "output", "format": "video/h264-mp4"}]})"));
  // An images output with no files is reported by the first name it should have had. render.mp4 is
  // missing for node 6 although refined/ holds one, so subfolders aren't searched.
  EXPECT_EQ(collected.missing, (std::vector<std::string>{"R/render.mp4", "R/x/image_1.png", "R/x/audio.mp3"}));
  EXPECT_TRUE(JobOutputs::collect(H3Plan{}, "R", temp.str()).outputs.empty());
  // A folder that doesn't exist gives an empty list and no exception.
  EXPECT_TRUE(JobOutputs::images(temp.str() + "/missing").empty());
}

TEST(History, StatusObjectCarriesTheMessageOfAFailedOrInterruptedJob) {
  EXPECT_EQ(History::status("success", std::nullopt, "p", "4", "H3"),
            JSONValue::parse(R"({"status_str": "success", "completed": true, "messages": []})"));
  // The text "x" is dropped: a queued job carries no messages even when one is passed in.
  EXPECT_EQ(History::status("queued", std::string("x"), "p", "4", "H3"),
            JSONValue::parse(R"({"status_str": "queued", "completed": false, "messages": []})"));
  // With no message given, a stock text stands in, so clients find an exception_message either
  // way.
  EXPECT_EQ(History::status("error", std::nullopt, "p", "4", "H3"), JSONValue::parse(R"({"status_str": "error",
      "completed": false, "messages": [["execution_error", {"prompt_id": "p", "node_id": "4", "node_type": "H3",
      "exception_type": "velmora", "exception_message": "the render failed"}]]})"));
  auto failed = History::status("error", std::string("boom"), "p", "4", "H3");
  EXPECT_EQ(*(*(*failed.get("messages")->asArray())[0].asArray())[1].get("exception_message"), JSONValue("boom"));
  // An interruption carries just the two ids, without a node type or exception fields.
  EXPECT_EQ(History::status("interrupted", std::nullopt, "p", "4", "H3"), JSONValue::parse(R"({"status_str":
      "interrupted", "completed": false, "messages": [["execution_interrupted", {"prompt_id": "p", "node_id": "4"}]]})"));
}

TEST(RenderLog, LinesBecomeEvents) {
  // Two logs, because the same line can mean different things: "wrote /out/render.mp4" ends an
  // interpolate job but is nothing to zimage.
  RenderLog zimage(planFor("zimage")), interpolate(planFor("interpolate"));
  // Leading white space is skipped, even the em space U+2003. "3//8" still reads as 3 of 8, while
  // "1/2/3", spaces around the slash, "+-3" or a capital S give no event. "done in" counts at the
  // start of a line but not in the middle of one.
  struct Case {
    const RenderLog& log;
    const char* line;
    std::vector<Event> events;
  } cases[] = {
      {zimage, "  step 3/8 1.23s", {Event::progress("4", 3, 8)}},
      {zimage, "step 3/8", {Event::progress("4", 3, 8)}},
      {zimage, "\tstep 3/8", {Event::progress("4", 3, 8)}},
      {zimage, "step 3 / 8", {}},
      {zimage, "step 1/2/3", {}},
      {zimage, "step 3//8", {Event::progress("4", 3, 8)}},
      {zimage, "step a/8", {}},
      {zimage, "step +-3/8", {}},
      {zimage, "Step 3/8", {}},
      {zimage, "refine step 2/4 0.50s", {Event::progress("4", 2, 4)}},
      {zimage, "  frame 5/97 (3.1 frames/s)", {Event::progress("4", 5, 97)}},
      {zimage, "progress 12/?", {}},
      {zimage, "wrote /out/render.mp4", {}},
      {interpolate, "wrote /out/render.mp4", {Event::done()}},
      {zimage, "loaded FILM (fp16) in 0.3s", {}},
      {interpolate, "loaded FILM (fp16) in 0.3s", {Event::executing("4")}},
      {zimage, "text encoder: 12 tokens in 0.1s", {Event::executing("4")}},
      {zimage, "h3: loading", {Event::executing("4")}},
      {zimage, "done in 41.2s", {Event::done()}},
      {zimage, "teacher-forced, no decode; done in 1.0s", {}},
      {interpolate, "zimage: 1 image in 3.0s", {Event::done()}},
      {zimage, "", {}},
      {zimage, "    ", {}},
      {zimage, "\xE2\x80\x83step 1/2", {Event::progress("4", 1, 2)}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.log.consume(c.line), c.events) << c.line;
}

TEST(RenderTimings, StagesAndStepsAreMeasuredFromTheLastMark) {
  RenderTimings timings(t(0));
  // Measured from the start, as there is no earlier mark: 0.5 seconds.
  timings.step("base", 0, 2, std::nullopt, t(0.5));
  // The first stage ends the lead, which is therefore 1 second.
  timings.stage("text encoder", t(1));
  // Repeating the running stage's name neither opens a new stage nor restarts it, so its time
  // still counts from 1.
  timings.stage("text encoder", t(1.5));
  // Ends the text encoder after 3 - 1 = 2 seconds and sets a new mark. The next step, at 4.25, is
  // therefore 1.25 seconds long and not the 3.75 since the previous step.
  timings.stage("DiT", t(3));
  timings.step("base", 1, 2, std::nullopt, t(4.25));
  timings.step("base", 2, 2, std::nullopt, t(5));
  // A duration of -1 is passed in here, and it must be stored as 0, not as a negative time.
  timings.step("base", 3, 2, -1.0, t(5));
  ASSERT_EQ(timings.stages().size(), 2u);
  EXPECT_EQ(timings.stages()[0].end, t(3));
  EXPECT_FALSE(timings.stages()[1].end);
  // Read at 6 while DiT is still running, so its time is 6 - 3 = 3 and grows with the time asked
  // for.
  EXPECT_EQ(*timings.json(t(6)), JSONValue::parse(R"({"total": 6, "lead": 1,
      "stages": [{"name": "text encoder", "seconds": 2, "running": false}, {"name": "DiT", "seconds": 3, "running": true}],
      "steps": [{"phase": "base", "step": 0, "steps": 2, "seconds": 0.5}, {"phase": "base", "step": 1, "steps": 2, "seconds": 1.25},
                {"phase": "base", "step": 2, "steps": 2, "seconds": 0.75}, {"phase": "base", "step": 3, "steps": 2, "seconds": 0}]})"));
  // The name occurred before, but another stage came between, so this opens a third stage.
  timings.stage("text encoder", t(7));
  timings.finished(t(8));
  EXPECT_EQ(timings.stages().size(), 3u);
  // Once finished at 8, the total stays 8 even when it is read at 100.
  EXPECT_EQ(*timings.json(t(100))->get("total"), JSONValue(8));

  // Without a start time the first step has nothing to be measured from and gets 0, and there is
  // no JSON to give.
  RenderTimings bare;
  bare.step("base", 1, 1, std::nullopt, t(3));
  EXPECT_EQ(bare.steps()[0].seconds, 0);
  EXPECT_FALSE(bare.json(t(4)));

  RenderTimings quick(t(0));
  quick.finished(t(0.125));
  // 0.125 is rounded up to two decimals, giving 0.13. As no stage ever began, the lead covers the
  // whole time.
  EXPECT_EQ(*quick.json(t(9)), JSONValue::parse(R"({"total": 0.13, "lead": 0.13, "stages": [], "steps": []})"));
  EXPECT_EQ(roundSeconds(-2), 0);
  // JSON has no way to write NaN, so it becomes 0.
  EXPECT_EQ(roundSeconds(std::nan("")), 0);
}

TEST(H3Stages, ListsAndKeysFollowThePlan) {
  auto plan = [](std::vector<std::string> args, bool refine, std::optional<std::vector<std::string>> followUp) {
    H3Plan p;
    p.args = std::move(args);
    p.refine = refine;
    p.followUp = std::move(followUp);
    return p;
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(H3Stages::list(plan({}, true, std::nullopt)), (List{"prepare", "draft", "upscale", "decode"}));
  // Base latents in the arguments stand in for the draft, so that stage is dropped.
  EXPECT_EQ(H3Stages::list(plan({"--base-latents", "x"}, true, List{"--base-latents", "x"})),
            (List{"prepare", "upscale", "decode"}));
  // The follow-up starts from --interpolate-from, and smoothing is then the only stage left.
  EXPECT_EQ(H3Stages::list(plan({"--fps", "60"}, false, List{"--interpolate-from", "r"})), List{"smooth"});
  EXPECT_EQ(H3Stages::list(plan({"--fps", "60"}, false, std::nullopt)), (List{"prepare", "draft", "decode", "smooth"}));
  // The first --fps decides: 30 adds no smoothing, and the later 60 is ignored. A trailing --fps
  // without a value, as in the next case, is ignored too.
  EXPECT_EQ(H3Stages::list(plan({"--fps", "30", "--fps", "60"}, false, std::nullopt)), (List{"prepare", "draft", "decode"}));
  EXPECT_EQ(H3Stages::list(plan({"--fps"}, false, std::nullopt)), (List{"prepare", "draft", "decode"}));
  auto base = plan({"--base-latents", "x"}, false, std::nullopt);
  EXPECT_EQ(H3Stages::key("DiT", H3Plan{}), "draft");
  // With base latents the list has no draft, so DiT must map to a stage that the list does
  // contain.
  EXPECT_EQ(H3Stages::key("DiT", base), "prepare");
  EXPECT_EQ(H3Stages::key("references", base), "prepare");
  EXPECT_EQ(H3Stages::key("interpolate", base), "smooth");
  EXPECT_FALSE(H3Stages::key("vae", base));
  // Without a plan the argument is a step phase, and refine belongs to the upscale stage.
  EXPECT_EQ(H3Stages::key(std::string("refine")), "upscale");
  EXPECT_FALSE(H3Stages::key(std::string("other")));
}

// Every command's display: the list its velmora.stage messages carry, and which worker stages
// and step phases move which of its keys (none, for names of another command).
TEST(RenderStages, EveryCommandHasItsListAndItsStagesAndStepsMapIntoIt) {
  auto plan = [](std::string command, std::vector<std::string> args = {}) {
    H3Plan p;
    p.command = std::move(command);
    p.args = std::move(args);
    return p;
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(RenderStages::list(plan("h3", {"--fps", "60"})), (List{"prepare", "draft", "decode", "smooth"}));
  EXPECT_EQ(RenderStages::list(plan("music3")), (List{"codes", "sample", "decode"}));
  // With --cond given, the codes stage is left out.
  EXPECT_EQ(RenderStages::list(plan("music3", {"--cond", "d"})), (List{"sample", "decode"}));
  EXPECT_EQ(RenderStages::list(plan("interpolate")), List{"smooth"});
  for (const char* image : {"ideogram4", "zimage", "moss-image", "qwen-image", "krea2", "h3-image", "pan2"})
    EXPECT_EQ(RenderStages::list(plan(image)), (List{"prepare", "sample", "decode"})) << image;
  EXPECT_TRUE(RenderStages::list(plan("other")).empty());

  // Stage names and step phases are separate vocabularies: DiT moves a key only as a stage, base
  // only as a phase, and decode as both where the command's list has it. The same name can also
  // lead elsewhere by command: "text encoder" is codes for music3 but prepare for zimage.
  struct Case {
    const char* command;
    const char* name;
    std::optional<std::string> stage, step;  // as a worker stage, as a step phase
  };
  const Case cases[] = {
      {"h3", "DiT", "draft", std::nullopt},         {"h3", "base", std::nullopt, "draft"},
      {"h3", "refine", "upscale", "upscale"},       {"h3", "decode", "decode", "decode"},
      {"h3", "interpolate", "smooth", "smooth"},    {"h3", "encoder", std::nullopt, std::nullopt},
      {"music3", "text encoder", "codes", std::nullopt}, {"music3", "encoder", std::nullopt, "codes"},
      {"music3", "DiT", "sample", std::nullopt},    {"music3", "base", std::nullopt, "sample"},
      {"music3", "decode", "decode", "decode"},     {"zimage", "text encoder", "prepare", std::nullopt},
      {"zimage", "encoder", std::nullopt, std::nullopt}, {"qwen-image", "VAE encode", "prepare", std::nullopt},
      {"h3-image", "reference images", "prepare", std::nullopt}, {"pan2", "first frame", "prepare", std::nullopt},
      {"pan2", "base", std::nullopt, "sample"},     {"krea2", "decode", "decode", "decode"},
      {"interpolate", "interpolate", "smooth", "smooth"}, {"interpolate", "decode", std::nullopt, std::nullopt},
      {"other", "DiT", std::nullopt, std::nullopt},
  };
  // Each name is asked for in both roles, so one accepted in the wrong role fails as well.
  for (const Case& c : cases) {
    EXPECT_EQ(RenderStages::key(c.name, plan(c.command)), c.stage) << c.command << " stage " << c.name;
    EXPECT_EQ(RenderStages::stepKey(c.name, plan(c.command)), c.step) << c.command << " step " << c.name;
  }
}
