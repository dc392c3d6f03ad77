/*
 * Runs jobs through a worker inside the test process and checks the events and log text they leave
 * behind. A test registers the kinds it needs with WorkerJobs, may plant models in the rig's
 * caches, then hands the rig a job id and arguments; run returns the log text, while events gather
 * in rig.captured across jobs. The planted models have null pointers, so no weights are loaded and
 * only the bookkeeping of which family holds models is exercised.
 */
#include <gtest/gtest.h>

#include "VelmoraCore/Cancellation.hpp"
#include "velmora/CapturedEvents.hpp"
#include "velmora/WorkerRig.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Worker/Worker.hpp"

namespace velmora {
namespace {

using test::WorkerRig;

using nlohmann::json;
using H3Render::Progress;

// Wraps a render body as a parser that ignores its arguments, for kinds whose parsing is not under
// test.
JobParser renders(std::function<void(WorkerCaches&, const H3Render::ProgressCallback&)> body) {
  return [body](const std::vector<std::string>&) -> PreparedRender { return body; };
}

void defineFakeImageKinds() {
  WorkerJobs::define({"zimage", "Z-Image", [](WorkerCaches& c) -> FamilyCache* { return &c.zimage; },
                      [](WorkerCaches& c) -> FamilyCache* { return &c.zimage; },
                      [](const std::vector<std::string>& args) -> PreparedRender {
                        if (!args.empty() && args[0] == "--width") throw SmokeError("not a number: " + args[1]);
                        return [](WorkerCaches& c, const H3Render::ProgressCallback& progress) {
                          progress(Progress::stage("DiT", 0));
                          progress(Progress::step("base", 1, 8, 0.25));
                          progress(Progress::preview(1, 8, 64, 48));
                          // Leaves a model in the cache as a real render would. The null pointer
                          // is enough for holdsModels and for the loaded list, which names it
                          // "Z-Image DiT".
                          c.zimage.transformer = ZImageModels::Transformer{"/m/z.safetensors", nullptr};
                        };
                      }});
  WorkerJobs::define({"h3-image", "H3 Image", [](WorkerCaches& c) -> FamilyCache* { return &c.h3; },
                      [](WorkerCaches& c) -> FamilyCache* { return &c.h3; },
                      renders([](WorkerCaches&, const H3Render::ProgressCallback&) {})});
  // The first cache function is null, unlike h3-image's, so this kind keeps no family's models and
  // H3's are unloaded for it.
  WorkerJobs::define({"interpolate", "FILM", nullptr,
                      [](WorkerCaches& c) -> FamilyCache* { return &c.h3; },
                      renders([](WorkerCaches&, const H3Render::ProgressCallback&) {})});
}

TEST(WorkerJobs, AJobReportsStartedItsProgressAndOneFinalEvent) {
  defineFakeImageKinds();
  WorkerRig rig;
  rig.run("a", {"zimage", "--prompt", "p"});
  auto events = rig.captured.events();
  // Started, three progress reports and the end make five; the fatal check stops the test before
  // the indexing below could go out of range.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], json({{"event", "started"}, {"id", "a"}}));
  EXPECT_EQ(events[1], json({{"event", "stage"}, {"id", "a"}, {"name", "DiT"}, {"steps", 0}}));
  EXPECT_EQ(events[2], json({{"event", "step"}, {"id", "a"}, {"phase", "base"}, {"step", 1},
                             {"steps", 8}, {"seconds", 0.25}}));
  EXPECT_EQ(events[3], json({{"event", "preview"}, {"id", "a"}, {"step", 1}, {"steps", 8},
                             {"width", 64}, {"height", 48}}));
  EXPECT_EQ(events[4]["event"], "finished");
  EXPECT_EQ(events[4]["id"], "a");
  EXPECT_TRUE(events[4]["seconds"].is_number());
  // The list already has the transformer that this render cached, so memory is reported as it
  // stands after the body has run.
  EXPECT_EQ(events[4]["memory"]["loaded"], json::parse(R"([{"model":"Z-Image DiT"}])"));
}

TEST(WorkerJobs, AnotherFamilysJobUnloadsTheOldFamilyOnce) {
  defineFakeImageKinds();
  WorkerRig rig;
  rig.caches.ideogram4.dits = Ideogram4Models::DiTs{"k", 1, nullptr, nullptr};
  std::string first = rig.run("a", {"zimage"});
  EXPECT_NE(first.find("  memory: unloading Ideogram 4's models for Z-Image\n"), std::string::npos);
  EXPECT_FALSE(rig.caches.ideogram4.holdsModels());
  std::string second = rig.run("b", {"zimage"});
  // The first job emptied Ideogram 4, and Z-Image's own transformer is kept for its next job, so
  // nothing is left to unload.
  EXPECT_EQ(second.find("unloading"), std::string::npos);
  EXPECT_TRUE(rig.caches.zimage.holdsModels());
}

TEST(WorkerJobs, H3ImageKeepsTheH3ModelsAndFilmUnloadsThem) {
  defineFakeImageKinds();
  WorkerRig rig;
  // Both H3 and Z-Image hold models at the start: h3-image shares the H3 cache and drops only
  // Z-Image's, then interpolate drops H3's.
  rig.caches.h3.loaded[H3Models::Kind::dit] = {"dit|int8|", 5'000'000'000, nullptr};
  rig.caches.zimage.decoder = ZImageModels::Decoder{"vae", nullptr};
  std::string image = rig.run("a", {"h3-image", "--model", "minimax"});
  EXPECT_EQ(image.find("unloading H3"), std::string::npos);
  EXPECT_NE(image.find("  memory: unloading Z-Image's models for H3 Image"), std::string::npos);
  EXPECT_TRUE(rig.caches.h3.holdsModels());

  std::string film = rig.run("b", {"interpolate", "--in", "v.mp4"});
  EXPECT_NE(film.find("  memory: unloading H3's models for FILM\n"), std::string::npos);
  EXPECT_FALSE(rig.caches.h3.holdsModels());
  auto events = rig.captured.events();
  EXPECT_EQ(events.back()["event"], "finished");
  EXPECT_EQ(events.back()["memory"]["loaded"], json::array());
  EXPECT_TRUE(events.back()["memory"].contains("budget_gb"));
}

TEST(WorkerJobs, AParseErrorFailsTheJobBeforeAnyFamilyIsDropped) {
  defineFakeImageKinds();
  WorkerRig rig;
  rig.caches.ideogram4.dits = Ideogram4Models::DiTs{"k", 1, nullptr, nullptr};
  std::string out = rig.run("a", {"zimage", "--width", "abc"});
  EXPECT_NE(out.find("error: not a number: abc\n"), std::string::npos);
  // Parsing comes before the switch of families, so a mistyped argument does not cost the models
  // already loaded.
  EXPECT_TRUE(rig.caches.ideogram4.holdsModels());
  auto events = rig.captured.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "failed");
  EXPECT_EQ(events[1]["error"], "not a number: abc");
  // Empty although Ideogram 4 still holds its models: the list does not cover every family.
  EXPECT_EQ(events[1]["memory"]["loaded"], json::array());
}

TEST(WorkerJobs, ARenderThatIsNotBuiltFailsNamingIt) {
  // A null last field, where other kinds have their parser, marks a render that is not built; the
  // job then fails with the kind's name.
  WorkerJobs::define({"unbuilt-render", "Unbuilt", nullptr, nullptr, nullptr});
  WorkerRig rig;
  rig.run("a", {"unbuilt-render", "--prompt", "p"});
  auto events = rig.captured.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["error"], "unbuilt-render: not built yet");
  EXPECT_EQ(events[1]["memory"]["loaded"], json::array());
  EXPECT_TRUE(events[1]["memory"].contains("active_gb") && events[1]["memory"].contains("cache_gb"));
  // A failed job must not stay marked as running in the inbox.
  EXPECT_FALSE(rig.inbox.running());
}

TEST(WorkerJobs, JobsNotNamingAFamilyAreH3VideoJobsGivenEveryArgument) {
  // The empty name catches jobs whose first argument is no defined kind. The parser throws what it
  // received to show it: for render --x it gets both words, whereas a named kind's parser gets
  // only the arguments after the name.
  WorkerJobs::define({"", "H3", [](WorkerCaches& c) -> FamilyCache* { return &c.h3; },
                      [](WorkerCaches& c) -> FamilyCache* { return &c.h3; },
                      [](const std::vector<std::string>& args) -> PreparedRender {
                        if (args.empty()) throw SmokeError("usage: velmora h3 ...");
                        throw SmokeError("got " + std::to_string(args.size()) + " from " + args[0]);
                      }});
  WorkerRig rig;
  rig.run("a", {"--prompt-file", "p.txt"});
  rig.run("b", {"render", "--x"});
  rig.run("c", {});
  auto events = rig.captured.events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1]["error"], "got 2 from --prompt-file");
  EXPECT_EQ(events[3]["error"], "got 2 from render");
  EXPECT_EQ(events[5]["error"], "usage: velmora h3 ...");
  EXPECT_TRUE(events[5]["memory"].contains("free_gb"));
}

TEST(WorkerJobs, ACancelledRenderEndsWithTheCancelledEvent) {
  WorkerJobs::define({"test-cancel", "Test", nullptr, nullptr,
                      renders([](WorkerCaches&, const H3Render::ProgressCallback&) {
                        // The body raises the flag itself, so the cancel comes at a known point
                        // without a second thread.
                        core::Cancellation::cancel();
                        core::Cancellation::check();
                      })});
  WorkerRig rig;
  std::string out = rig.run("a", {"test-cancel"});
  EXPECT_NE(out.find("cancelled after 0.0s\n"), std::string::npos);
  auto events = rig.captured.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "cancelled");
  EXPECT_EQ(events[1]["id"], "a");
  EXPECT_TRUE(events[1].contains("memory"));
  // The flag is shared by the whole process, so it must be down again or the next job would start
  // out cancelled.
  EXPECT_FALSE(core::Cancellation::isCancelled());
}

TEST(WorkerJobs, UnloadEmptiesEveryFamilyAndReportsH3) {
  WorkerRig rig;
  rig.caches.h3.loaded[H3Models::Kind::textEncoder] = {"te", 1, nullptr};
  rig.caches.krea2.decoder = Krea2Models::Decoder{"vae", nullptr};
  rig.caches.music3.loadedDiT = Music3Models::DiT{"k", 1, nullptr};
  testing::internal::CaptureStdout();
  rig.worker.handle({{"type", "unload"}});
  // Unloading by message prints no log line, unlike the unloading that a change of family logs.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (FamilyCache* cache : rig.caches.inOrder()) EXPECT_FALSE(cache->holdsModels());
  auto events = rig.captured.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "unloaded");
  EXPECT_EQ(events[0]["memory"]["loaded"], json::array());
}

TEST(WorkerJobs, MalformedMessagesGiveErrorEvents) {
  WorkerRig rig;
  // Each bad message gives one error event and nothing is thrown to the caller. A message without
  // a type is reported as type none.
  rig.worker.handle({{"type", "job"}, {"id", "a"}});
  rig.worker.handle({{"type", "job"}, {"args", {"zimage"}}});
  rig.worker.handle({{"id", "a"}});
  rig.worker.handle({{"type", "ping"}});
  rig.worker.handle({{"type", "cancel"}});
  EXPECT_EQ(rig.captured.events(),
            (std::vector<json>{{{"event", "error"}, {"error", "job needs id and args"}},
                               {{"event", "error"}, {"error", "job needs id and args"}},
                               {{"event", "error"}, {"error", "unknown message type none"}},
                               {{"event", "error"}, {"error", "unknown message type ping"}},
                               {{"event", "error"}, {"error", "unknown message type cancel"}}}));
}

}  // namespace
}  // namespace velmora
