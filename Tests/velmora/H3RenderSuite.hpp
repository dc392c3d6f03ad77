/*
 * Runs the H3 render in process on tiny model files and turns what it reports into strings a test
 * can compare. One scratch folder per suite holds the models, the tokenizer and HOME, so nearly
 * everything in the fixture needs SetUpTestSuite to have run first. A test builds a command line
 * with args(), then calls render() for the printed text and progress values, or refusal() for the
 * error message. H3Worker runs the same command lines as worker jobs instead. stageNames() and
 * H3Worker::progress() spell stages, steps and previews alike, so one expected list fits both
 * routes.
 */
#pragma once
// The in-process H3 render suites' fixture: the tiny models written once per suite, HOME in the
// suite's folder (the prompt cache), the command line's model cache and the worker reading the
// fixture's tokenizer, the tiny clip's arguments, and readers of what a render reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/TinyH3PDD.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "velmora/H3/H3Render.hpp"
#include "velmora/H3/H3TextEncoder.hpp"
#include "velmora/H3RenderFixture.hpp"
#include "velmora/WorkerRig.hpp"

namespace velmora::test {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct H3RenderSuite : ::testing::Test {
  // Valid only between SetUpTestSuite and TearDownTestSuite. HOME points inside dir, so home is
  // made after dir and deleted before it.
  static inline fixtures::ScratchDir* dir = nullptr;
  static inline fixtures::ScopedEnvironment* home = nullptr;
  static void SetUpTestSuite() {
    dir = new fixtures::ScratchDir;
    test::writeH3RenderModels(dir->path() / "models", dir->path() / "resources");
    home = new fixtures::ScopedEnvironment;
    home->set("HOME", (dir->path() / "home").string());
  }
  static void TearDownTestSuite() {
    delete home;
    delete dir;
  }
  static fs::path models() { return dir->path() / "models"; }
  // The command line's cache, its text encoder reading the fixture's tokenizer.
  static H3Models commandLineModels() {
    H3Models cache;
    cache.configure(false, std::numeric_limits<int64_t>::max(), 8'589'934'592, false);
    const std::string tokenizer = (dir->path() / "resources/qwen25_tokenizer").string();
    // The tokenizer path is captured by value because the loader leaves this function inside the
    // returned cache.
    cache.loaders.textEncoder = [tokenizer](const std::string& checkpoint, bool stream) {
      return loadH3TextEncoder(checkpoint, stream, tokenizer);
    };
    return cache;
  }
  // The tiny clip into `out` with the fixture's models, then `more`.
  static Args args(const fs::path& out, Args more = {}) {
    const std::string root = models().string();
    Args all{"--prompt", "a red fox", "--width", "64", "--height", "64", "--length", "5", "--steps", "3", "--seed",
             "1", "--out", out.string(), "--unet", root + H3Render::kUnetFile, "--clip", root + test::kH3TextEncoderFile,
             "--vae", root + H3Render::kVAEFile, "--audio-vae", root + H3Render::kAudioVAEFile, "--preview-weights",
             root + H3Render::kPreviewWeightsFile, "--upscaler", root + H3Render::kUpscalerFile};
    // Extra arguments go last, and a test may repeat an option to replace its default: "--steps 1"
    // here wins over the "--steps 3" above.
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  struct Rendered {
    std::string out;
    std::vector<H3Render::Progress> progress;
  };
  // Without a cache each call starts from a fresh one, so no model carries over from an earlier
  // render. Pass a cache to keep what was loaded.
  static Rendered render(const Args& a, H3Models* cache = nullptr) {
    H3Models own = commandLineModels();
    Rendered r;
    testing::internal::CaptureStdout();
    try {
      H3Render::render(H3Render::parse(a), cache ? *cache : own, [&](const H3Render::Progress& p) { r.progress.push_back(p); });
    } catch (...) {
      // The capture must end before the exception leaves, since GoogleTest allows only one stdout
      // capture at a time. The text printed up to then is dropped.
      testing::internal::GetCapturedStdout();
      throw;
    }
    r.out = testing::internal::GetCapturedStdout();
    return r;
  }
  static std::string refusal(const Args& a) {
    try {
      render(a);
    } catch (const std::exception& e) {
      return e.what();
    }
    // A render that succeeds gives this marker instead of a message, so a missing refusal shows up
    // as a plain string mismatch.
    return "(rendered)";
  }
};

// Each value holds one alternative, so at most one branch adds an entry, and kinds other than
// these three are skipped. A "DiT" stage of 3 steps becomes "DiT/3".
inline std::vector<std::string> stageNames(const std::vector<H3Render::Progress>& progress) {
  std::vector<std::string> out;
  for (const auto& p : progress) {
    if (auto* s = std::get_if<H3Render::Progress::Stage>(&p.value)) out.push_back(s->name + "/" + std::to_string(s->steps));
    if (auto* s = std::get_if<H3Render::Progress::Step>(&p.value))
      out.push_back("step " + s->phase + " " + std::to_string(s->step) + "/" + std::to_string(s->steps));
    if (auto* s = std::get_if<H3Render::Progress::Preview>(&p.value))
      out.push_back("preview " + std::to_string(s->step) + "/" + std::to_string(s->steps) + " " +
                    std::to_string(s->width) + "x" + std::to_string(s->height));
  }
  return out;
}

// The lines in order: each must follow the one before.
inline void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& part : parts) {
    const size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << part << "\n" << text;
    // Searching resumes after the match, so a part listed twice must occur twice. Text between
    // parts is ignored, which is how timings and sizes that vary stay out of the expectations.
    at = found + part.size();
  }
}

// A worker whose H3 text encoder reads the fixture's tokenizer.
struct H3Worker : WorkerRig {
  explicit H3Worker(const fs::path& tokenizer) {
    caches.h3.loaders.textEncoder = [folder = tokenizer.string()](const std::string& checkpoint, bool stream) {
      return loadH3TextEncoder(checkpoint, stream, folder);
    };
  }
  std::vector<std::string> progress(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : captured.events()) {
      // Events of other jobs, or with no id, are skipped, so one worker can run several jobs and
      // be asked about each.
      if (e.value("id", "") != id) continue;
      const std::string event = e["event"];
      if (event == "stage") {
        out.push_back(e["name"].get<std::string>() + "/" + std::to_string(e["steps"].get<int>()));
      } else if (event == "step") {
        out.push_back("step " + e["phase"].get<std::string>() + " " + std::to_string(e["step"].get<int>()) + "/" +
                      std::to_string(e["steps"].get<int>()));
      } else if (event == "preview") {
        out.push_back("preview " + std::to_string(e["step"].get<int>()) + "/" + std::to_string(e["steps"].get<int>()) +
                      " " + std::to_string(e["width"].get<int>()) + "x" + std::to_string(e["height"].get<int>()));
      } else {
        // Other events appear under their own name, such as "started", "finished" or "failed".
        out.push_back(event);
      }
    }
    return out;
  }
};

// The PDD reference folder of the render's tower, installed beside the test program once.
inline void writeH3RenderPDDReferences(const fs::path& folder) {
  fixtures::writeH3PDDReferences(folder, tinyH3RenderTower());
}
inline void installH3PDDReferences() { fixtures::installResourceBesideProgram("h3_pdd", writeH3RenderPDDReferences); }

}  // namespace velmora::test
