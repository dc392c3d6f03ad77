/*
 * Keeps a queue of catalogue files to fetch, which one coroutine, drain, works through in order.
 * An entry in states_ exists only while a file is queued, in transfer or failed; without one, the
 * disk tells whether it is present. Cancelling the running transfer only sets a flag and kills the
 * child, and drain settles the entry once the transfer returns. The members have no lock, so all
 * calls must come from the loop that runs drain.
 */
#include "VelmoraServer/Downloads.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <filesystem>

#include "ServerCore/H3Checkpoints.hpp"

namespace server {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

const ModelFile* catalogueFile(const std::string& id) {
  for (const auto& file : ModelCatalog::all()) {
    if (file.id == id) return &file;
  }
  return nullptr;
}

// The size of a regular file, links followed.
std::optional<int64_t> size(const std::string& path) {
  // The error_code overloads make a missing file give none instead of an exception, which callers
  // rely on to test for presence.
  std::error_code error;
  auto status = fs::status(path, error);
  if (error || status.type() != fs::file_type::regular) return std::nullopt;
  auto bytes = fs::file_size(path, error);
  if (error) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

// statvfs needs a path that exists, and the models root may not yet. If only "/data" exists,
// "/data/models" gives "/data"; a relative "models" runs out of parents and gives ".".
std::string existingAncestor(std::string path) {
  std::error_code error;
  while (!fs::exists(fs::symlink_status(path, error))) {
    if (path == "/" ) return path;
    auto parent = fs::path(path).parent_path().string();
    if (parent.empty()) return ".";
    path = parent;
  }
  return path;
}

const char* statusName(Downloads::Status status) {
  switch (status) {
    case Downloads::Status::queued: return "queued";
    case Downloads::Status::downloading: return "downloading";
    case Downloads::Status::failed: return "failed";
  }
  return "queued";
}

}  // namespace

Downloads::Downloads(asio::any_io_executor executor, std::string root, std::function<void()> changed,
                     std::string hubBase)
    : executor_(std::move(executor)), root_(std::move(root)), changed_(std::move(changed)), hubBase_(std::move(hubBase)) {}

Downloads::~Downloads() {
  *alive_ = false;
  // Subprocess's destructor kills a transfer still running.
}

void Downloads::log(const std::string& text) {
  std::string line = "models: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Adds up the places where unfinished bytes can lie: the .part file beside the target and the work
// folder with its .incomplete files. Missing ones count as 0, so the sum holds whichever tool did
// the transfer.
int64_t Downloads::partialBytes(const ModelFile& file) const {
  int64_t total = size(path(file.dest + ".part")).value_or(0);
  std::string work = path(".hf-download/" + file.id);
  std::error_code error;
  // A missing folder sets error, which skips the loop; a failing increment ends the walk with what
  // was counted so far.
  fs::recursive_directory_iterator walk(work + "/.cache/huggingface/download", error), end;
  for (; !error && walk != end; walk.increment(error)) {
    if (walk->path().string().ends_with(".incomplete")) total += size(walk->path().string()).value_or(0);
  }
  total += size(work + "/" + file.path).value_or(0);
  return total;
}

JSONValue Downloads::list() const {
  JSONValue::Array models;
  for (const auto& file : ModelCatalog::all()) {
    JSONValue::Object item{{"id", file.id}, {"label", file.label}, {"kind", std::string(ModelFile::kindName(file.kind))},
                           {"repo", file.repo}, {"file", file.dest}};
    auto state = states_.find(file.id);
    // The size found for this transfer takes precedence over the catalogue's figure.
    item["bytes"] = state != states_.end() && state->second.expected ? *state->second.expected : file.bytes;
    if (file.kind == ModelFile::Kind::dit) item["model"] = file.ditName();
    if (state == states_.end()) {
      if (auto present = size(path(file.dest))) {
        item["status"] = "present";
        item["downloaded"] = *present;
      } else {
        item["status"] = "absent";
        if (int64_t partial = partialBytes(file); partial >= 1) item["downloaded"] = partial;
      }
    } else {
      // Both tests are needed: cancelled_ stays set after a cancelled transfer until drain takes
      // the next file.
      bool stopping = current_ == file.id && cancelled_;
      item["status"] = stopping ? "stopping" : statusName(state->second.status);
      if (state->second.error) item["error"] = *state->second.error;
      item["downloaded"] = partialBytes(file);
    }
    models.push_back(JSONValue(std::move(item)));
  }
  JSONValue::Array local;
  for (const auto& checkpoint : H3Checkpoints::scan(root_)) {
    bool catalogued = std::any_of(ModelCatalog::all().begin(), ModelCatalog::all().end(),
                                  [&](const ModelFile& file) { return file.dest == checkpoint.name; });
    if (catalogued) continue;
    JSONValue::Object item{{"file", checkpoint.name}, {"bytes", checkpoint.bytes}, {"format", checkpoint.format}};
    if (checkpoint.problem) item["problem"] = *checkpoint.problem;
    local.push_back(JSONValue(std::move(item)));
  }
  JSONValue::Object listing{{"dir", root_}, {"models", JSONValue(std::move(models))},
                            {"local", JSONValue(std::move(local))}, {"downloader", downloader().name}};
  struct statvfs disk {};
  // Block counts are multiplied as doubles: 250000 blocks of 4096 bytes give 1024000000. If the
  // call fails, the listing just has no "disk".
  if (::statvfs(existingAncestor(root_).c_str(), &disk) == 0) {
    listing["disk"] = JSONValue::object({{"free", static_cast<double>(disk.f_bavail) * disk.f_frsize},
                                         {"total", static_cast<double>(disk.f_blocks) * disk.f_frsize}});
  }
  return JSONValue(std::move(listing));
}

void Downloads::start(const std::string& id) {
  const ModelFile* file = catalogueFile(id);
  if (!file) throw Refusal::unknown;
  // The file is still being stopped, so its entry exists and the next check would ignore the
  // request. Putting the id in the queue, once, tells drain to start it afresh.
  if (current_ == id && cancelled_) {
    if (std::find(queue_.begin(), queue_.end(), id) == queue_.end()) queue_.push_back(id);
    return;
  }
  // A file already queued or in transfer is left alone, while a failed one goes on and gets a
  // clean state.
  if (auto state = states_.find(id); state != states_.end() && state->second.status != Status::failed) return;
  if (size(path(file->dest))) throw Refusal::present;
  states_[id] = State{};
  queue_.push_back(id);
  if (!draining_) {
    // The flag is set before the coroutine runs, so a second start cannot spawn another drain.
    draining_ = true;
    asio::co_spawn(executor_, drain(), asio::detached);
  }
}

bool Downloads::cancel(const std::string& id) {
  if (!states_.count(id)) return false;
  // This also takes back a restart that was asked for while the transfer was stopping.
  std::erase(queue_, id);
  if (current_ == id) {
    cancelled_ = true;
    // A reaped child's process id may belong to another process by now, so no signal is sent then.
    if (process_ && !process_->reaped()) process_->signalGroup(SIGKILL);
    return true;
  }
  // Nothing runs for a queued or failed file, so dropping the entry is enough; this also dismisses
  // an old error.
  states_.erase(id);
  return true;
}

void Downloads::remove(const std::string& id) {
  // The id becomes part of the paths deleted below, so it must be a catalogue id before anything
  // is removed.
  const ModelFile* file = catalogueFile(id);
  if (!file) throw Refusal::unknown;
  if (auto state = states_.find(id); state != states_.end() && state->second.status != Status::failed) {
    throw Refusal::busy;
  }
  states_.erase(id);
  std::error_code ignored;
  fs::remove(path(file->dest), ignored);
  fs::remove(path(file->dest + ".part"), ignored);
  fs::remove_all(path(".hf-download/" + id), ignored);
  fs::remove(path(".download-" + id + ".log"), ignored);
  if (changed_) changed_();
}

Task<void> Downloads::drain() {
  // This copy outlives the object, so after the wait drain can tell that the object is gone and
  // return without touching a member.
  auto alive = alive_;
  while (!queue_.empty()) {
    std::string id = queue_.front();
    // The id leaves the queue before its transfer starts; finding it there afterwards therefore
    // means a restart was requested.
    queue_.pop_front();
    const ModelFile* file = catalogueFile(id);
    if (!file) continue;
    current_ = id;
    cancelled_ = false;
    if (auto state = states_.find(id); state != states_.end()) state->second.status = Status::downloading;
    auto failure = co_await download(*file);
    if (!*alive) co_return;
    current_.reset();
    process_.reset();
    // Cancellation is tested before failure, so whatever a killed transfer reports is not shown as
    // an error.
    if (cancelled_) {
      if (std::find(queue_.begin(), queue_.end(), id) != queue_.end()) states_[id] = State{};
      else states_.erase(id);
    } else if (!failure) {
      states_.erase(id);
      log(file->dest + ": done");
      if (changed_) changed_();
    } else {
      std::optional<int64_t> expected;
      // The known size is carried into the failed state, so the listing keeps showing it.
      if (auto state = states_.find(id); state != states_.end()) expected = state->second.expected;
      states_[id] = State{Status::failed, *failure, expected};
      log(file->dest + ": " + *failure);
    }
  }
  // There is no suspension between finding the queue empty and this line, so a start on the loop
  // cannot slip in between and leave its id waiting.
  draining_ = false;
}

}  // namespace server
