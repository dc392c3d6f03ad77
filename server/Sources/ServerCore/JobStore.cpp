/*
 * Keeps job records on disk and restores them at startup. Started jobs live in their own run
 * folder, found through the record's name, and waiting jobs share queue.json. Saving never throws
 * for a failed write: the failure becomes one log line. load() reads the run folders first and the
 * queue second, because the history decides which queue entries still count.
 */
#include "ServerCore/JobStore.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <unordered_set>

#include "ServerCore/PromptID.hpp"
#include "Support/AtomicFile.hpp"

namespace fs = std::filesystem;

namespace server {
namespace {

// The name becomes one path component below the root: an empty name or "." would mean the root
// itself, ".." its parent.
bool usableName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Any failure gives nothing, so one damaged job.json costs only its own job and not the whole
// load.
std::optional<JobRecord> readRecord(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  try {
    auto record = JobRecord::fromJSON(JSONValue::parse(support::readFile(path)));
    // Ids name folders (latents, run folders): one read back must have the one safe shape.
    if (!isJobID(record.id)) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// All or nothing, unlike readRecord: one bad entry rejects the whole queue, and load() then keeps
// the file aside instead of dropping single jobs unnoticed.
std::optional<std::vector<JobRecord>> readQueue(const std::string& path) {
  try {
    auto value = JSONValue::parse(support::readFile(path));
    auto items = value.asArray();
    if (!items) return std::nullopt;
    std::vector<JobRecord> queue;
    for (const auto& item : *items) {
      auto record = JobRecord::fromJSON(item);
      if (!isJobID(record.id)) return std::nullopt;
      queue.push_back(std::move(record));
    }
    return queue;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

JobStore::JobStore(std::string root, Log log) : root_(std::move(root)), log_(std::move(log)) {
  if (!log_) log_ = [](const std::string& line) { std::cerr << "[velmora-server] " << line << std::endl; };
}

std::string JobStore::dir(const JobRecord& record) const { return root_ + "/" + record.name; }

std::string JobStore::fileText(const JSONValue& value) { return value.dump(true) + "\n"; }

std::string JobStore::recordText(const JobRecord& record) { return fileText(record.json(false)); }

// The text is made before the file is touched, so a value that JSON cannot carry is logged and
// leaves the earlier file in place.
void JobStore::write(const std::string& path, const JSONValue& value) const {
  std::string text;
  try {
    text = fileText(value);
  } catch (const JSONError& error) {
    log_("could not write " + path + ": " + error.what());
    return;
  }
  writeText(path, text);
}

void JobStore::writeText(const std::string& path, const std::string& text) const {
  // The earlier file is left as it was.
  if (auto failure = tryWrite(path, text)) log_(*failure);
}

void JobStore::save(const JobRecord& record) const {
  if (record.name.empty()) return;
  write(dir(record) + "/job.json", record.json(false));
}

void JobStore::saveWorkflow(const JSONValue& workflow, const JobRecord& record) const {
  if (record.name.empty()) return;
  write(dir(record) + "/workflow.json", workflow);
}

std::optional<JSONValue> JobStore::workflow(const JobRecord& record) const {
  if (record.name.empty()) return std::nullopt;
  try {
    return JSONValue::parse(support::readFile(dir(record) + "/workflow.json"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void JobStore::saveQueue(const std::vector<JobRecord>& queue) const {
  std::vector<std::shared_ptr<const std::string>> entries;
  entries.reserve(queue.size());
  try {
    // One record that cannot be encoded stops the whole save; the queue.json already on disk
    // stays.
    for (const auto& record : queue) entries.push_back(std::make_shared<const std::string>(queueEntry(record)));
  } catch (const JSONError& error) {
    log_("could not write " + root_ + "/queue.json: " + error.what());
    return;
  }
  writeQueue(queueText(entries));
}

// Encoded as it reads one level deep, because queueText puts the entry inside the file's array
// without indenting it again.
std::string JobStore::queueEntry(const JobRecord& record) { return record.json(true).dumpNested(1); }

std::string JobStore::queueText(const std::vector<std::shared_ptr<const std::string>>& entries) {
  std::string text;
  queueText(entries, text);
  return text;
}

void JobStore::queueText(const std::vector<std::shared_ptr<const std::string>>& entries, std::string& out) {
  out.clear();
  if (entries.empty()) {
    out = "[]\n";
    return;
  }
  // The fixed 4 bytes are the "[" and the closing "\n]\n"; each entry adds at most 4 for ",\n  ".
  // Two entries of 10 bytes reserve 4 + 14 + 14 = 32 and use 31, as the first separator has no
  // comma, so the appends never reallocate.
  size_t bytes = 4;
  for (const auto& entry : entries) bytes += entry->size() + 4;
  out.reserve(bytes);
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += *entries[i];
  }
  out += "\n]\n";
}

void JobStore::writeQueue(const std::string& text) const { writeText(queuePath(), text); }

std::optional<std::string> JobStore::tryWrite(const std::string& path, const std::string& text) {
  try {
    support::writeFileAtomically(path, text);
    return std::nullopt;
  } catch (const std::exception& error) {
    return "could not write " + path + ": " + error.what();
  }
}

JobStore::Loaded JobStore::load() const {
  Loaded loaded;
  std::error_code error;
  fs::directory_iterator it(root_, error), end;
  for (; !error && it != end; it.increment(error)) {
    auto entry = it->path().filename().string();
    auto record = readRecord(root_ + "/" + entry + "/job.json");
    if (!record) continue;
    // The folder's actual name wins over the stored one, since save() and remove() build their
    // paths from it and a renamed folder must still be found.
    record->name = entry;
    // No render survives a restart, so a started job still marked as unfinished is closed as an
    // error and saved at once; the next load then finds it settled.
    if (record->status == "running" || record->status == "queued") {
      record->status = "error";
      if (!record->error) record->error = kStoppedError;
      // The real end is unknown, so the start time stands in; a record without a start stays
      // without a finish.
      if (!record->finished) record->finished = record->started;
      save(*record);
    }
    loaded.history.push_back(std::move(*record));
  }
  // Directory order is unspecified, so the order by number has to be made here.
  std::stable_sort(loaded.history.begin(), loaded.history.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });

  const std::string queueFile = queuePath();
  // A missing queue.json is normal and gives an empty queue without a queueProblem.
  if (!fs::exists(queueFile, error)) return loaded;
  auto queue = readQueue(queueFile);
  if (!queue) {
    // Keep the unreadable file: the next saveQueue would otherwise erase every waiting job.
    fs::copy_file(queueFile, queueFile + ".bad", fs::copy_options::overwrite_existing, error);
    loaded.queueProblem = error ? "could not read " + queueFile + " nor keep it aside (" + error.message() +
                                      "); starting with an empty queue"
                                : "could not read " + queueFile + "; kept it as " + queueFile +
                                      ".bad and started with an empty queue";
    return loaded;
  }
  // A job found both in a run folder and in queue.json belongs to the history; queueing it too
  // would run it a second time.
  std::unordered_set<std::string> known;
  for (const auto& record : loaded.history) known.insert(record.id);
  for (auto& record : *queue) {
    if (!known.count(record.id)) loaded.queue.push_back(std::move(record));
  }
  return loaded;
}

void JobStore::remove(const JobRecord& record) const {
  if (!usableName(record.name)) return;
  auto path = fs::path(dir(record));
  // remove_all reports no error for a path that does not exist, so absence is checked first.
  // symlink_status does not follow links, so a dangling link still counts as present.
  if (!fs::exists(fs::symlink_status(path))) {
    throw fs::filesystem_error("cannot remove the run folder", path, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::remove_all(path);
}

}  // namespace server
