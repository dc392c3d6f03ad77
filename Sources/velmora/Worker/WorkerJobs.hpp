#pragma once
// The job kinds of the worker, selected by a job's first argument, and the render entry each
// calls. A kind whose render is not built into the program fails its jobs naming it.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/Worker/WorkerCaches.hpp"

namespace velmora {

// A job's render once its arguments have parsed.
using PreparedRender =
    std::function<void(WorkerCaches& caches, const H3Render::ProgressCallback& progress)>;
// Parses the job's arguments; throws the parser's usage or validation error.
using JobParser = std::function<PreparedRender(const std::vector<std::string>& args)>;

struct JobKind {
  std::string word;    // the first argument; empty for the H3 video job, which takes the rest
  std::string family;  // the display name of unloading lines
  // The job's own cache (kept by unloadOthers) and the cache whose report its events carry;
  // null for none.
  FamilyCache* (*ownCache)(WorkerCaches&) = nullptr;
  FamilyCache* (*reportCache)(WorkerCaches&) = nullptr;
  JobParser parse;  // null while the render is not built
};

class WorkerJobs {
 public:
  // The kind for a job's arguments: the kind named by the first one, else the H3 video job.
  static const JobKind& select(const std::vector<std::string>& args);
  // The arguments the kind's parser receives: all of them for the H3 video job, else the rest.
  static std::vector<std::string> parserArgs(const JobKind& kind, const std::vector<std::string>& args);
  // Adds or replaces a kind (the program's own are in place from the start).
  static void define(JobKind kind);
  // The report of a kind without a cache: no models, the engine's memory.
  static nlohmann::json emptyReport();

 private:
  static std::vector<JobKind>& table();
};

}  // namespace velmora
