#include "hf.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "Support/Subprocess.hpp"
#include "Support/Utf8Text.hpp"
#include "child_lines.hpp"
#include "config.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "present.hpp"
#include "supervisor.hpp"
#include "sysinfo.hpp"

namespace agent::downloads {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace {

const Log kHfLog("downloads");
constexpr size_t kTailLines = 6;
// How often the runner looks for the child's exit between two size polls.
constexpr Duration kExitTick = 50ms;

struct Tail {
  std::mutex lock;
  std::deque<std::string> lines;
  void add(std::string line) {
    std::lock_guard g(lock);
    lines.push_back(std::move(line));
    if (lines.size() > kTailLines) lines.pop_front();
  }
  std::string joined() {
    std::lock_guard g(lock);
    std::string out;
    for (auto& l : lines) out += (out.empty() ? "" : " | ") + l;
    return out;
  }
};

bool keep_line(std::string& line, const std::optional<std::string>& token, Tail& tail) {
  if (!support::isValidUtf8(line)) return false;
  auto text = redact(config::trim(line), token);
  if (!text.empty()) {
    kHfLog.info("hf: " + text);
    tail.add(std::move(text));
  }
  return true;
}

std::shared_ptr<ChildLines> start_reader(asio::any_io_executor ex, int fd, const std::optional<std::string>& token,
                                         std::shared_ptr<Tail> tail) {
  return ChildLines::follow(ex, fd, [token, tail](std::string& line) { return keep_line(line, token, *tail); });
}

using Readers = std::vector<std::shared_ptr<ChildLines>>;

// Waits for both readers, but no longer than `limit` in all.
awaitable<void> finish_readers(Readers readers, Duration limit) {
  auto until = Clock::now() + limit;
  for (auto& r : readers) co_await r->finish(std::max<Duration>(until - Clock::now(), Duration::zero()));
}

void stop_readers(Readers& readers) {
  for (auto& r : readers) r->stop();
}

fs::path xet_cache(const DownloadConfig& config) { return config.models / ".cache" / "huggingface" / "xet"; }

uint64_t current_size(const DownloadConfig& config) {
  return tree_size(staging_dir(config)) + tree_size(xet_cache(config));
}

awaitable<void> stop_child(std::shared_ptr<support::Subprocess> child, Duration grace) {
  auto work = [child, grace] {
    auto deadline = Clock::now() + grace;
    pid_t group = child->processGroup();
    supervisor::stop_group(*child, grace);
    // The child may end on SIGTERM while a grandchild ignores it: what is left of the group is
    // killed once the grace has passed. A group id is not reused while the group has members.
    while (group > 0 && ::kill(-group, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (group > 0) ::kill(-group, SIGKILL);
    return 0;
  };
  co_await run_blocking(std::move(work));
}

[[noreturn]] void wrap(const std::string& context, std::exception_ptr cause) {
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    throw Error(context, e);
  }
}

size_t sweep(const fs::path& dir) {
  size_t swept = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) swept += sweep(it->path());
    else if (fs::is_regular_file(status) && it->path().extension() == ".lock" && ::unlink(it->path().c_str()) == 0) ++swept;
  }
  return swept;
}

// The sizes of the regular files under a directory, without following links. Folders are taken
// from a shared queue by up to eight threads, one per core (the caller, and helpers started as the
// queue fills): the size poll of a hub cache of many thousands of files spends a few microseconds
// per file in statx, and must stay well inside its tick.
class TreeWalk {
 public:
  uint64_t run(int root) {
    busy_ = 1;
    std::vector<char> entries(kEntryBuffer);
    walk(root, entries);
    walked();
    take_turns(entries);
    // The helpers leave once the queue is empty and nobody walks; no one adds one after that.
    for (auto& h : helpers_) h.join();
    return total_;
  }

 private:
  const size_t walkers_ = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  // Folders queued beyond this are walked by their finder at once, so open descriptors stay few.
  static constexpr size_t kQueued = 64;
  static constexpr size_t kEntryBuffer = 64 << 10;

  // Guards the queue, the walker counts and the helpers.
  std::mutex queue_lock_;
  std::condition_variable more_;
  std::vector<int> queue_;  // open folders
  size_t busy_ = 0, waiting_ = 0;
  std::vector<std::thread> helpers_;
  std::atomic<uint64_t> total_{0};

  void take_turns(std::vector<char>& entries) {
    for (;;) {
      int dir;
      {
        std::unique_lock l(queue_lock_);
        ++waiting_;
        more_.wait(l, [&] { return !queue_.empty() || busy_ == 0; });
        --waiting_;
        if (queue_.empty()) return;
        dir = queue_.back();
        queue_.pop_back();
        ++busy_;
      }
      walk(dir, entries);
      walked();
    }
  }

  // One folder less in hand; the last one lets every waiting walker go.
  void walked() {
    bool done;
    {
      std::lock_guard g(queue_lock_);
      done = --busy_ == 0 && queue_.empty();
    }
    if (done) more_.notify_all();
  }

  void helper() {
    std::vector<char> entries(kEntryBuffer);
    take_turns(entries);
  }

  // Queued for any walker, or false when the queue is full.
  bool offer(int dir) {
    std::lock_guard g(queue_lock_);
    if (queue_.size() >= kQueued) return false;
    queue_.push_back(dir);
    if (waiting_ > 0) {
      more_.notify_one();
    } else if (helpers_.size() + 1 < walkers_) {
      try {
        helpers_.emplace_back([this] { helper(); });
      } catch (const std::system_error&) {
        // Fewer walkers: the others take the folder.
      }
    }
    return true;
  }

  // Adds the files of `dir` and hands on or walks its folders; closes `dir`.
  void walk(int dir, std::vector<char>& entries) {
    uint64_t total = 0;
    std::string folders;  // names, each ending in a NUL
    for (;;) {
      long n = ::syscall(SYS_getdents64, dir, entries.data(), entries.size());
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        auto* e = reinterpret_cast<const linux_dirent64*>(entries.data() + at);
        at += e->d_reclen;
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        struct statx st {};
        if (type == DT_UNKNOWN || type == DT_REG) {
          if (::statx(dir, e->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_SIZE, &st) != 0) continue;
          type = S_ISDIR(st.stx_mode) ? DT_DIR : S_ISREG(st.stx_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_REG) {
          total += st.stx_size;
        } else if (type == DT_DIR) {
          folders.append(name);
          folders.push_back('\0');
        }
      }
    }
    total_ += total;
    for (size_t at = 0; at < folders.size(); at = folders.find('\0', at) + 1) {
      int child = ::openat(dir, folders.c_str() + at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0 && !offer(child)) walk(child, entries);
    }
    ::close(dir);
  }

  struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
  };
};

support::SpawnOptions hf_command(const DownloadConfig& config, const view::ModelFile& file,
                                 const std::optional<std::string>& token) {
  support::SpawnOptions o;
  o.argv = {config.hf, "download", "--local-dir", staging_dir(config).string(), "--", file.repo, file.remote};
  o.unsetEnvironment = sysinfo::secret_variables();
  o.unsetEnvironment.push_back("HF_TOKEN");
  o.setEnvironment["HF_XET_CACHE"] = xet_cache(config).string();
  o.setEnvironment["HF_HUB_DISABLE_PROGRESS_BARS"] = "1";
  if (token) o.setEnvironment["HF_TOKEN"] = *token;
  o.stdinMode = support::StreamMode::null;
  o.stdoutMode = support::StreamMode::pipe;
  o.stderrMode = support::StreamMode::pipe;
  o.newProcessGroup = true;
  // Dies with the agent: a download left running would race the next lock holder's.
  o.killWithParent = true;
  return o;
}

}  // namespace

fs::path staging_dir(const DownloadConfig& config) { return config.models / ".trevik" / "staging"; }

uint64_t tree_size(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : TreeWalk().run(fd);
}

size_t sweep_hf_locks(const fs::path& models) {
  size_t swept = sweep(models / ".cache" / "huggingface") + sweep(models / ".trevik" / "staging" / ".cache" / "huggingface");
  if (swept) kHfLog.info("removed stale hf lock files", {{"swept", std::to_string(swept)}});
  return swept;
}

bool valid_repo(const std::string& repo) {
  auto slash = repo.find('/');
  if (slash == std::string::npos || repo.find('/', slash + 1) != std::string::npos) return false;
  auto side_ok = [](std::string_view side) {
    if (side.empty() || side[0] == '-') return false;
    for (unsigned char c : side)
      if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
  };
  return side_ok(std::string_view(repo).substr(0, slash)) && side_ok(std::string_view(repo).substr(slash + 1));
}

bool valid_remote(const std::string& remote) {
  if (!present::safe_relative(remote)) return false;
  size_t start = 0;
  for (;;) {
    if (start < remote.size() && remote[start] == '-') return false;
    auto slash = remote.find('/', start);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::optional<uint64_t> nonempty_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string redact(const std::string& text, const std::optional<std::string>& token) {
  const std::string prefix = kHubTokenPrefix;
  const std::string hidden = prefix + "<redacted>";
  std::string out = text;
  if (token && !token->empty()) {
    for (size_t at = out.find(*token); at != std::string::npos; at = out.find(*token, at + hidden.size()))
      out.replace(at, token->size(), hidden);
  }
  std::string result;
  size_t pos = 0;
  for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, pos)) {
    size_t run = at + prefix.size();
    while (run < out.size() && std::isalnum(static_cast<unsigned char>(out[run]))) ++run;
    result += out.substr(pos, at - pos);
    result += run - (at + prefix.size()) >= 8 ? hidden : out.substr(at, run - at);
    pos = run;
  }
  return result + out.substr(pos);
}

std::string redact_secret(const std::string& text, const std::optional<std::string>& secret) {
  std::string out = text;
  if (secret && !secret->empty()) {
    const std::string hidden = "<redacted>";
    for (size_t at = out.find(*secret); at != std::string::npos; at = out.find(*secret, at + hidden.size()))
      out.replace(at, secret->size(), hidden);
  }
  return redact(out, std::nullopt);
}

awaitable<void> run_hf(const DownloadConfig& config, const view::ModelFile& file, const std::optional<std::string>& token,
                       const std::shared_ptr<lock::DownloadLock>& lock, const Progress& progress) {
  create_dirs(staging_dir(config));
  // Measured before the start: a quick child may write before the first poll, and those bytes
  // are this run's progress.
  uint64_t base = co_await run_blocking([&] { return current_size(config); });
  std::shared_ptr<support::Subprocess> child;
  try {
    child = std::make_shared<support::Subprocess>(support::Subprocess::spawn(hf_command(config, file, token)));
  } catch (const std::exception& e) {
    throw Error("starting " + config.hf, e);
  }
  // Named in the lock file while it runs, for a next holder should this agent die.
  struct Recorded {
    std::shared_ptr<lock::DownloadLock> lock;
    ~Recorded() { lock->record_child(std::nullopt); }
  } recorded{lock};
  auto group = lock::child_group(child->pid());
  co_await run_blocking([&] {
    lock->record_child(group);
    return 0;
  });
  auto ex = co_await asio::this_coro::executor;
  auto tail = std::make_shared<Tail>();
  Readers readers{start_reader(ex, child->stdoutFd(), token, tail),
                                               start_reader(ex, child->stderrFd(), token, tail)};
  child->closeStdout();
  child->closeStderr();
  auto started = Clock::now();
  uint64_t grown_size = base;
  auto grown_at = started;
  auto next_tick = started;
  for (;;) {
    std::optional<support::ExitStatus> status;
    try {
      status = child->tryWait();
    } catch (const std::exception& e) {
      stop_readers(readers);
      throw Error("waiting for hf", e);
    }
    if (status) {
      co_await finish_readers(readers, config.stop_grace);
      if (status->success()) co_return;
      throw Error("hf exited with " + supervisor::status_text(*status) + ": " + tail->joined());
    }
    auto now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + config.hf_poll;
      bool grew = false;
      uint64_t size = co_await run_blocking([&] {
        auto s = current_size(config);
        if (s != grown_size) {
          lock->touch(true);
          grew = true;
        }
        return s;
      });
      if (grew) {
        grown_size = size;
        grown_at = now;
      }
      progress(size > base ? size - base : 0);
      if (lock->lost()) {
        stop_readers(readers);
        co_await stop_child(child, config.stop_grace);
        throw lock::Lost();
      }
      if (now - started >= config.hf_grace && now - grown_at >= config.hf_stall) {
        kHfLog.warn("hf added no bytes; stopping it", {{"file", file.remote}, {"window", control::seconds_text(config.hf_stall)}});
        stop_readers(readers);
        co_await stop_child(child, config.stop_grace);
        throw Error("hf added no bytes for " + control::seconds_text(config.hf_stall) + " and was stopped");
      }
    }
    co_await sleep_for(std::min<Duration>(kExitTick, std::max<Duration>(next_tick - Clock::now(), Duration::zero())));
  }
}

awaitable<void> fetch_file(const DownloadConfig& config, const view::ModelFile& file, fs::path target,
                           std::optional<std::string> token, std::shared_ptr<lock::DownloadLock> lock, Progress progress) {
  std::exception_ptr last;
  auto staged = staging_dir(config) / file.remote;
  for (uint32_t attempt = 0; attempt <= config.hf_retries; ++attempt) {
    auto number = std::to_string(attempt + 1);
    if (attempt > 0) {
      kHfLog.info("running hf again", {{"file", file.remote}, {"attempt", number}});
      co_await run_blocking([&] { return sweep_hf_locks(config.models); });
    }
    try {
      co_await run_hf(config, file, token, lock, progress);
    } catch (const lock::Lost&) {
      throw;
    } catch (const std::exception& e) {
      kHfLog.warn("hf run failed", {{"file", file.remote}, {"attempt", number}, {"error", chain_text(e)}});
      last = std::current_exception();
      continue;
    }
    if (!nonempty_size(staged)) {
      last = std::make_exception_ptr(Error("hf finished but " + file.remote + " isn't in .trevik/staging"));
      continue;
    }
    create_dirs(target.parent_path());
    // A download that lost its lock must not put a file the new holder may also be writing.
    lock->ensure_held();
    std::error_code ec;
    fs::rename(staged, target, ec);
    if (ec) throw Error("moving " + staged.string() + " to " + target.string(), std::system_error(ec));
    co_return;
  }
  wrap("downloading " + file.remote + " from " + file.repo,
       last ? last : std::make_exception_ptr(Error("hf never ran")));
}

}  // namespace agent::downloads
