/*
 * Maps a job's first argument to the code that parses and renders it. select() finds the kind in
 * one shared table, parserArgs() strips the word that chose it, and the kind's parser returns a
 * closure holding the parsed options. The closure gets the caches only when it is called, so
 * parsing touches no models. Each row also names the cache to keep and the cache to report, which
 * the worker uses around the render.
 */
#include "velmora/Worker/WorkerJobs.hpp"

#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3ImageRender.hpp"
#include "velmora/H3/H3Render.hpp"
#include "velmora/Ideogram4/Ideogram4Render.hpp"
#include "velmora/Interpolate/InterpolateJob.hpp"
#include "velmora/Krea2/Krea2Render.hpp"
#include "velmora/MOSSImage/MOSSRender.hpp"
#include "velmora/Music3/Music3Render.hpp"
#include "velmora/PAN2/PAN2Render.hpp"
#include "velmora/ZImage/ZImageRender.hpp"
#include "velmora/QwenImage/QwenImageRender.hpp"

namespace velmora {
namespace {

// These accessors exist so that a table row can name a cache by plain function pointer, before any
// WorkerCaches object is at hand.
FamilyCache* h3(WorkerCaches& c) { return &c.h3; }
FamilyCache* ideogram4(WorkerCaches& c) { return &c.ideogram4; }
FamilyCache* zimage(WorkerCaches& c) { return &c.zimage; }
FamilyCache* moss(WorkerCaches& c) { return &c.moss; }
FamilyCache* qwenImage(WorkerCaches& c) { return &c.qwenImage; }
FamilyCache* krea2(WorkerCaches& c) { return &c.krea2; }
FamilyCache* music3(WorkerCaches& c) { return &c.music3; }

// The H3 video job takes the whole list, parsed like `velmora h3`'s; it never sets a memory cap.
PreparedRender h3Job(const std::vector<std::string>& args) {
  // Parsing runs now and its errors reach the caller at once; the closure copies the options, so
  // it does not depend on args staying alive.
  auto options = H3Render::parse(args);
  return [options](WorkerCaches& caches, const H3Render::ProgressCallback& progress) {
    H3Render::render(options, caches.h3, progress);
  };
}

PreparedRender ideogram4Job(const std::vector<std::string>& args) {
  auto options = Ideogram4Render::parse(args);
  return [options](WorkerCaches& caches, const H3Render::ProgressCallback& progress) {
    Ideogram4Render::render(options, caches.ideogram4, progress);
  };
}

// Renders with the same H3 cache as the video job, so switching between the two kinds does not
// make unloadOthers() empty it.
PreparedRender h3ImageJob(const std::vector<std::string>& args) {
  auto options = H3ImageRender::parse(args);
  return [options](WorkerCaches& caches, const H3Render::ProgressCallback& progress) {
    H3ImageRender::render(options, caches.h3, progress);
  };
}

PreparedRender krea2Job(const std::vector<std::string>& args) {
  auto options = Krea2Render::parse(args);
  return [options](WorkerCaches& caches, const H3Render::ProgressCallback& progress) {
    Krea2Render::render(options, caches.krea2, progress);
  };
}

PreparedRender zimageJob(const std::vector<std::string>& args) {
  auto options = ZImageRender::parse(args);
  return [options](WorkerCaches& caches, const H3Render::ProgressCallback& progress) {
    ZImageRender::render(options, caches.zimage, progress);
  };
}

PreparedRender mossJob(const std::vector<std::string>& args) {
  auto options = MOSSRender::parse(args);
  return [options](WorkerCaches& caches, const H3Render::ProgressCallback& progress) {
    MOSSRender::render(options, caches.moss, progress);
  };
}

PreparedRender qwenImageJob(const std::vector<std::string>& args) {
  auto options = QwenImageRender::parse(args);
  return [options](WorkerCaches& caches, const H3Render::ProgressCallback& progress) {
    QwenImageRender::render(options, caches.qwenImage, progress);
  };
}

PreparedRender music3Job(const std::vector<std::string>& args) {
  Music3Render::Options options = Music3Render::parse(args);
  return [options](WorkerCaches& caches, const H3Render::ProgressCallback& progress) {
    Music3Render::render(options, caches.music3, progress);
  };
}

// PAN 2 keeps no cache: the render loads each model when its stage starts.
PreparedRender pan2Job(const std::vector<std::string>& args) {
  PAN2Render::Options options = PAN2Render::parse(args);
  return [options](WorkerCaches&, const H3Render::ProgressCallback& progress) { PAN2Render::render(options, progress); };
}

// Each render's entry is named here when its family lands: parse, then a closure that renders.
std::vector<JobKind> builtInKinds() {
  // The row with the empty word must stay first, because select() falls back to the front of the
  // table. The two accessors are the own cache, then the report cache: interpolate keeps none, so
  // all families are emptied before it runs, yet its events carry H3's report.
  return {
      {"", "H3", h3, h3, h3Job},
      {"ideogram4", "Ideogram 4", ideogram4, ideogram4, ideogram4Job},
      {"zimage", "Z-Image", zimage, zimage, zimageJob},
      {"moss-image", "MOSS Image", moss, moss, mossJob},
      {"qwen-image", "Qwen-Image", qwenImage, qwenImage, qwenImageJob},
      {"krea2", "Krea 2", krea2, krea2, krea2Job},
      {"music3", "MiniMax Music 3", music3, music3, music3Job},
      {"pan2", "PAN 2", nullptr, nullptr, pan2Job},
      {"h3-image", "H3 Image", h3, h3, h3ImageJob},
      {"interpolate", "FILM", nullptr, h3, Interpolate::workerJob},
  };
}

}  // namespace

std::vector<JobKind>& WorkerJobs::table() {
  // Built on first use, so a define() call made during static initialisation still finds the
  // built-in kinds in place.
  static std::vector<JobKind> kinds = builtInKinds();
  return kinds;
}

const JobKind& WorkerJobs::select(const std::vector<std::string>& args) {
  const auto& kinds = table();
  // An empty first argument is kept out of the search and goes to the fallback with the unknown
  // words. For {"krea2", "a"} the krea2 row is returned; for {"a", "krea2"} no word matches the
  // front argument, so the H3 video row is.
  if (!args.empty() && !args.front().empty()) {
    for (const auto& kind : kinds) {
      if (kind.word == args.front()) return kind;
    }
  }
  return kinds.front();
}

std::vector<std::string> WorkerJobs::parserArgs(const JobKind& kind,
                                                const std::vector<std::string>& args) {
  if (kind.word.empty()) return args;
  // Needs at least one argument, which holds when the kind came from select() with the same list,
  // as a non-empty word matches only a front argument. {"krea2", "a"} becomes {"a"}.
  return {args.begin() + 1, args.end()};
}

void WorkerJobs::define(JobKind kind) {
  auto& kinds = table();
  for (auto& existing : kinds) {
    if (existing.word == kind.word) {
      // Replaced in place, so the row keeps its position and a new kind with the empty word
      // remains the fallback.
      existing = std::move(kind);
      return;
    }
  }
  // Growing the vector may move its rows, which invalidates references from select(); runJob()
  // holds one for the whole job, so kinds must not be added meanwhile.
  kinds.push_back(std::move(kind));
}

nlohmann::json WorkerJobs::emptyReport() {
  // Sizes are in decimal gigabytes: 2500000000 active bytes are reported as 2.5.
  return {{"loaded", nlohmann::json::array()},
          {"active_gb", static_cast<double>(core::memory::activeMemory()) / 1e9},
          {"cache_gb", static_cast<double>(core::memory::cacheMemory()) / 1e9}};
}

}  // namespace velmora
