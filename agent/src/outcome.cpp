/*
 * Interprets the backend's JSON answers: whether a job is pending, done or failed, which files it
 * produced, and why a graph was refused. outcome_of decides the state from "status", then calls
 * failure_message and failure_log for a failure or output_files for a success. Lookups by key go
 * through member, which turns a missing key or a non-object into null, so incomplete answers lead
 * to fallback texts or Pending instead of exceptions. Nothing is kept between calls.
 */
#include "outcome.hpp"

#include <algorithm>

#include "Support/Text.hpp"
#include "logging.hpp"
#include "present.hpp"

namespace agent::comfy {
namespace {

const Log kOutcomeLog("comfy");
// Shared null that member can return by reference; it must outlive each such reference, hence the
// namespace scope.
const ordered_json kNull;

// The result refers into `j`, so `j` must outlive it. Lookups can be nested without checks,
// because a lookup in null gives null again.
const ordered_json& member(const ordered_json& j, const char* key) {
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string text_or(const ordered_json& j, const char* key, const std::string& fallback) {
  auto& m = member(j, key);
  // A value of another type also gives the fallback: a numeric node_id of 7 reads as "?".
  return m.is_string() ? m.get<std::string>() : fallback;
}

std::string without_trailing_newlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string joined(const std::vector<std::string>& lines, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? sep : "") + lines[i];
  return out;
}

// Elements of "messages" that are arrays whose first element is a string.
bool is_message(const ordered_json& m) { return m.is_array() && !m.empty() && m[0].is_string(); }

// The first interruption or error in message order decides the text. An execution_error with
// node_id "7", node_type "Load" and exception_message "no file" gives "<b> failed in node 7
// (Load): no file". If neither kind is found, the whole status is dumped so that no detail is
// lost.
std::string failure_message(const ordered_json& status, const std::string& b) {
  auto& messages = member(status, "messages");
  if (messages.is_array())
    for (auto& m : messages) {
      if (!is_message(m) || m.size() < 2) continue;
      if (m[0] == "execution_interrupted") return b + " interrupted the job";
      if (m[0] == "execution_error") {
        auto& d = m[1];
        return b + " failed in node " + text_or(d, "node_id", "?") + " (" + text_or(d, "node_type", "?") +
               "): " + support::trimmed(text_or(d, "exception_message", "error"));
      }
    }
  return b + " failed: " + status.dump();
}

std::optional<std::string> failure_log(const ordered_json& entry, const ordered_json& status) {
  auto& log = member(member(entry, "velmora"), "log");
  std::vector<std::string> lines;
  if (log.is_array())
    for (auto& l : log)
      if (l.is_string()) lines.push_back(without_trailing_newlines(l.get<std::string>()));
  // The backend's own log wins; the traceback is consulted only when that log holds no strings.
  if (!lines.empty()) return joined(lines, "\n");
  auto& messages = member(status, "messages");
  if (!messages.is_array()) return std::nullopt;
  for (auto& m : messages) {
    // is_message has to come first: m[0] is valid only for a non-empty array.
    if (!is_message(m) || m[0] != "execution_error") continue;
    if (m.size() < 2) return std::nullopt;
    auto& trace = member(m[1], "traceback");
    if (!trace.is_array()) return std::nullopt;
    for (auto& t : trace)
      if (t.is_string()) lines.push_back(without_trailing_newlines(t.get<std::string>()));
    if (lines.empty()) return std::nullopt;
    auto& type = member(m[1], "exception_type");
    // Added after the emptiness check, so an exception type without a traceback makes no log by
    // itself.
    if (type.is_string()) lines.insert(lines.begin(), "exception_type: " + type.get<std::string>());
    return joined(lines, "\n");
  }
  return std::nullopt;
}

// Node ids that read as an unsigned decimal number (a "+" allowed) come first, by value.
std::optional<unsigned long long> node_number(const std::string& id) {
  size_t start = !id.empty() && id[0] == '+' ? 1 : 0;
  // 19 digits are at most 9999999999999999999, below 2^64, so stoull can't overflow. Longer ids
  // are ordered as text.
  if (start == id.size() || id.size() - start > 19) return std::nullopt;
  for (size_t i = start; i < id.size(); ++i)
    if (id[i] < '0' || id[i] > '9') return std::nullopt;
  return std::stoull(id.substr(start));
}

// Gives "2", "10", "10:3", "a": numbers by value, then the rest as text. "7" and "07" compare
// equal, and the stable sort in output_files keeps them in the answer's order.
bool node_before(const std::string& a, const std::string& b) {
  auto na = node_number(a), nb = node_number(b);
  if (na && nb) return *na < *nb;
  if (na || nb) return na.has_value();
  return a < b;
}

}  // namespace

std::vector<OutputFile> output_files(const ordered_json& entry) {
  std::vector<OutputFile> out;
  auto& outs = member(entry, "outputs");
  if (!outs.is_object()) return out;
  std::vector<std::string> nodes;
  for (auto& [id, value] : outs.items()) nodes.push_back(id);
  std::stable_sort(nodes.begin(), nodes.end(), node_before);
  for (auto& node : nodes) {
    auto& lists = outs.at(node);
    if (!lists.is_object()) continue;
    for (auto& [kind, files] : lists.items()) {
      if (!files.is_array()) continue;
      for (auto& f : files) {
        auto& name = member(f, "filename");
        // Entries of another type, or without a string name, are passed over silently; only unsafe
        // paths are logged.
        if (!name.is_string() || member(f, "type") != "output") continue;
        std::string filename = name.get<std::string>(), subfolder = text_or(f, "subfolder", "");
        // Name and subfolder come from the backend's answer, so both are checked before they are
        // handed on as a path. An empty subfolder is allowed.
        if (present::safe_file_name(filename) && (subfolder.empty() || present::safe_relative(subfolder))) {
          out.push_back({node, filename, subfolder, "output"});
        } else {
          kOutcomeLog.warn("skipping an output with an unsafe path", {{"node", node}, {"filename", filename}, {"subfolder", subfolder}});
        }
      }
    }
  }
  return out;
}

Outcome outcome_of(const ordered_json& entry, const std::string& backend) {
  auto& status = member(entry, "status");
  auto& state = member(status, "status_str");
  // Failure is tested first, so an entry marked "error" is a Failure even if "completed" is true.
  if (state == "error" || state == "interrupted") return Failure{failure_message(status, backend), failure_log(entry, status)};
  // Only a JSON true counts, not the text "true". Without a usable status both tests fail and the
  // job stays Pending.
  if (member(status, "completed") == true || state == "success") return Done{output_files(entry)};
  return Pending{};
}

std::optional<std::string> node_errors_text(const ordered_json& answer, const std::string& backend) {
  auto& errors = member(answer, "node_errors");
  // No node errors, or an empty object, means there is no refusal to report.
  if (!errors.is_object() || errors.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (auto& [id, v] : errors.items()) {
    std::string prefix = "node " + id + " (" + text_or(v, "class_type", "?") + "): ";
    auto& list = member(v, "errors");
    // A node without a usable error list is still reported, with its whole value as the text.
    if (!list.is_array() || list.empty()) {
      lines.push_back(prefix + v.dump());
      continue;
    }
    for (auto& x : list) {
      auto& details = member(x, "details");
      std::string line = prefix + text_or(x, "message", "error");
      // Message "bad value" with details "seed" on node 4 of class "Load" gives "node 4 (Load):
      // bad value: seed". Each error repeats the node prefix, since all are joined into one line.
      if (details.is_string() && !details.get<std::string>().empty()) line += ": " + details.get<std::string>();
      lines.push_back(line);
    }
  }
  return backend + " refused the graph: " + joined(lines, "; ");
}

}  // namespace agent::comfy
