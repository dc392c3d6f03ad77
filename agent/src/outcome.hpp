#pragma once
// How the agent reads the local backend's answers about a job: a history entry becomes the
// job's outcome (the output files to deliver, or a failure), and a refused submission's node
// errors become one message. Answers are read in their member order.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace agent::comfy {

using ordered_json = nlohmann::ordered_json;

struct OutputFile {
  std::string node;  // empty for preview files
  std::string filename;
  std::string subfolder;
  std::string kind = "output";
  bool operator==(const OutputFile&) const = default;
};

struct Failure {
  std::string message;             // one line
  std::optional<std::string> log;  // several lines joined by line feeds
  bool operator==(const Failure&) const = default;
};

struct Pending {
  bool operator==(const Pending&) const = default;
};
struct Done {
  std::vector<OutputFile> files;
  bool operator==(const Done&) const = default;
};
using Outcome = std::variant<Pending, Done, Failure>;

// Never fails: missing or mistyped members take their defaults; unsafe output paths are
// skipped with a warning.
Outcome outcome_of(const ordered_json& entry, const std::string& backend);
std::vector<OutputFile> output_files(const ordered_json& entry);
// None when the answer carries no node errors.
std::optional<std::string> node_errors_text(const ordered_json& answer, const std::string& backend);

}  // namespace agent::comfy
