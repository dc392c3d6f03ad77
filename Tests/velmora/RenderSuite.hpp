#pragma once
// What the image families' render tests share: a tiny models root written once per suite, renders
// in process with what they printed, worker jobs of the same renders, the option parser's
// messages and the bytes of written files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Support/AtomicFile.hpp"
#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::test {

using Args = std::vector<std::string>;

// How many times `part` occurs in `text`, overlapping ones included.
inline size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A written file's bytes.
inline std::string bytes(const std::filesystem::path& file) { return support::readFile(file); }

// `first`, then `more`.
inline Args joined(Args first, const Args& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// The message `parse` refuses `args` with, or "(parsed)".
template <typename Parse>
std::string parseError(Parse&& parse, const Args& args) {
  try {
    parse(args);
  } catch (const SmokeError& error) {
    return error.description();
  }
  return "(parsed)";
}

// What every render's stage and step events keep to: a step comes after a stage's announcement;
// within a stage the total stays the announced count (or, announced as 0, the first step's),
// the counts never go back, and a stage announced with a count ends on it.
inline void expectStageCounts(const std::vector<nlohmann::json>& events) {
  std::string stage;
  int64_t announced = 0, total = 0, last = 0;
  bool inStage = false;
  auto close = [&] {
    if (inStage && announced > 0) {
      EXPECT_EQ(last, announced) << "stage " << stage << " ends short of its count";
    }
  };
  for (const auto& e : events) {
    if (e["event"] == "stage") {
      close();
      inStage = true;
      stage = e["name"];
      announced = total = e["steps"];
      last = 0;
    } else if (e["event"] == "step") {
      ASSERT_TRUE(inStage) << "a step before any stage: " << e;
      if (total == 0) total = e["steps"];
      EXPECT_EQ(e["steps"], total) << stage << ": " << e;
      EXPECT_GE(e["step"].get<int64_t>(), last) << stage << ": " << e;
      EXPECT_LE(e["step"].get<int64_t>(), total) << stage << ": " << e;
      last = e["step"];
    }
  }
  close();
}

// The events of `stage` (from its announcement up to the next stage), the announcement first.
inline std::vector<nlohmann::json> stageEvents(const std::vector<nlohmann::json>& events, const std::string& stage) {
  std::vector<nlohmann::json> out;
  bool in = false;
  for (const auto& e : events) {
    if (e["event"] == "stage") in = e["name"] == stage;
    if (in && (e["event"] == "stage" || e["event"] == "step")) out.push_back(e);
  }
  return out;
}

// A render job's worker events: "started", a stage event for each of `stages` (the last of them
// "DiT"), its `steps` base steps numbered 1 to `steps` of `steps`, "decode" with its `unit`s
// counted to the end, then "finished" whose memory report lists `loaded` (unchecked when null).
inline void expectJobEvents(const std::vector<nlohmann::json>& events, const std::vector<std::string>& stages,
                            int64_t steps, const nlohmann::json& loaded = nullptr,
                            const std::string& unit = "blocks") {
  ASSERT_GE(events.size(), 1 + stages.size() + static_cast<size_t>(steps) + 3) << nlohmann::json(events).dump();
  EXPECT_EQ(events[0]["event"], "started");
  for (size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(events[1 + i]["event"], "stage");
    EXPECT_EQ(events[1 + i]["name"], stages[i]);
  }
  for (int64_t k = 0; k < steps; ++k) {
    const nlohmann::json& step = events[1 + stages.size() + static_cast<size_t>(k)];
    EXPECT_EQ(step["event"], "step") << k;
    EXPECT_EQ(step["phase"], "base") << k;
    EXPECT_EQ(step["step"], k + 1);
    EXPECT_EQ(step["steps"], steps);
    EXPECT_FALSE(step.contains("unit")) << k;
  }
  const nlohmann::json& decode = events[1 + stages.size() + static_cast<size_t>(steps)];
  EXPECT_EQ(decode["name"], "decode");
  EXPECT_GT(decode["steps"].get<int64_t>(), 0);
  const auto counted = stageEvents(events, "decode");
  ASSERT_GE(counted.size(), 2u);
  EXPECT_EQ(counted.back()["unit"], unit);
  EXPECT_EQ(events.back()["event"], "finished");
  expectStageCounts(events);
  if (!loaded.is_null()) {
    EXPECT_EQ(events.back()["memory"]["loaded"], loaded);
  }
}

// What a render that had to fail left: the stages it began, its message and what it printed.
struct FailedRender {
  std::vector<std::string> stages;
  std::string message, printed;
};

// Runs render(onProgress) with standard output captured; a render that ends without an error
// is a test failure.
template <typename Render>
FailedRender failedRender(Render&& render) {
  FailedRender out;
  const std::function<void(const H3Render::Progress&)> onProgress = [&](const H3Render::Progress& p) {
    if (const auto* stage = std::get_if<H3Render::Progress::Stage>(&p.value)) out.stages.push_back(stage->name);
  };
  testing::internal::CaptureStdout();
  try {
    render(onProgress);
    ADD_FAILURE() << "rendered";
  } catch (const std::exception& error) {
    out.message = error.what();
  }
  out.printed = testing::internal::GetCapturedStdout();
  return out;
}

// A suite over one family: `Family::prepare(root)` writes the models root (and whatever the
// program needs beside it) once, `Family::run(args)` is the family's command, `Family::prompt`
// the prompt every render is given.
template <typename Family>
struct RenderSuite : ::testing::Test {
  static inline fixtures::ScratchDir* dir = nullptr;
  static void SetUpTestSuite() {
    dir = new fixtures::ScratchDir;
    Family::prepare(dir->path() / "models");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string models() { return (dir->path() / "models").string(); }
  // A 256 x 256 render of the prompt from the suite's models into `out`, then `more`.
  static Args args(const std::string& out, Args more) {
    return joined({"--prompt", Family::prompt, "--out", out, "--models", models(), "--width", "256", "--height", "256"},
                  more);
  }
  // The worker job of the command word `command` rendering args(out, more).
  static Args job(const std::string& command, const std::string& out, Args more) {
    return joined({command}, args(out, std::move(more)));
  }
  // Renders on the command line; returns what it printed.
  static std::string render(const std::string& out, Args more) {
    testing::internal::CaptureStdout();
    Family::run(args(out, std::move(more)));
    return testing::internal::GetCapturedStdout();
  }
};

}  // namespace velmora::test
