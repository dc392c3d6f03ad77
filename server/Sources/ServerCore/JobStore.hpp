#pragma once
// Job records on disk below the output folder: one run folder per started job with job.json
// (and workflow.json), and queue.json for the jobs still waiting. Every file is written whole
// through a temporary file renamed into place.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServerCore/JobRecord.hpp"

namespace server {

class JobStore {
 public:
  // Receives one line per failed write, naming the path and the error.
  using Log = std::function<void(const std::string&)>;

  struct Loaded {
    std::vector<JobRecord> history;  // by number
    std::vector<JobRecord> queue;    // in file order, less the jobs already in the history
    // Set when queue.json could not be read: the line to log (the file was kept as
    // queue.json.bad before any save could overwrite it).
    std::optional<std::string> queueProblem;
  };

  explicit JobStore(std::string root, Log log = nullptr);

  const std::string& root() const { return root_; }
  std::string dir(const JobRecord& record) const;
  // Nothing when the record has no run folder yet; `workflow` is never written here.
  void save(const JobRecord& record) const;
  void saveWorkflow(const JSONValue& workflow, const JobRecord& record) const;
  std::optional<JSONValue> workflow(const JobRecord& record) const;
  void saveQueue(const std::vector<JobRecord>& queue) const;
  // queue.json in pieces, so that a long queue need not be encoded again on every change: the
  // text of one waiting job, the whole file from those texts in order, and its atomic write.
  static std::string queueEntry(const JobRecord& record);
  static std::string queueText(const std::vector<std::shared_ptr<const std::string>>& entries);
  // The same into `out`, whose storage a writer keeps from one write to the next.
  static void queueText(const std::vector<std::shared_ptr<const std::string>>& entries, std::string& out);
  void writeQueue(const std::string& text) const;
  std::string queuePath() const { return root_ + "/queue.json"; }
  // The text of a record's job.json; throws JSONError for a record JSON cannot carry.
  static std::string recordText(const JobRecord& record);
  // The text of any other stored value (a workflow); throws JSONError the same way.
  static std::string fileText(const JSONValue& value);
  // Writes one file whole without a log line: what went wrong, or nothing once it is written.
  static std::optional<std::string> tryWrite(const std::string& path, const std::string& text);
  Loaded load() const;
  // Deletes the run folder; nothing for an empty, ".", ".." or nested name. Throws
  // std::filesystem::filesystem_error when the folder cannot be removed or is gone.
  void remove(const JobRecord& record) const;

  static constexpr const char* kStoppedError = "the server stopped during this render";

 private:
  void write(const std::string& path, const JSONValue& value) const;
  void writeText(const std::string& path, const std::string& text) const;
  std::string root_;
  Log log_;
};

}  // namespace server
