/*
 * Keeps one lock file in a models storage so that a single agent downloads into it at a time. An
 * attempt writes its identity to a temporary file and hard-links that to the lock's name; when the
 * name is taken, it reads the holder, judges whether it is abandoned, and either reports it as
 * busy or takes the file over and tries again. The resulting DownloadLock rewrites the file to
 * show life and growth, and checks that it still carries this run's boot id before refreshing or
 * removing it. Its mutex guards the held image and the release flag, while Keeper refreshes it in
 * the background.
 */
#include "lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Support/Uuid.hpp"
#include "config.hpp"
#include "logging.hpp"
#include "strict_json.hpp"
#include "sysinfo.hpp"
#include "values.hpp"

namespace agent::lock {
namespace fs = std::filesystem;
namespace {

const Log kLog("lock");
// Bounds the passes in which the file vanished or was taken over but another agent linked its own
// first.
constexpr int kTries = 5;

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

// The file's bytes; none when it does not exist, the system error otherwise.
std::optional<std::string> read_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno();
  }
  // Reads until end of file, because one read may return fewer bytes than the file has. A signal
  // restarts the read, and errno is saved before close can change it.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The read bytes, or none when the file is gone or unreadable.
std::optional<std::string> read_quietly(const fs::path& path) {
  try {
    return read_bytes(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Seconds since the later of two stamps. A stamp missing from the file reads as 0, so the start
// time then counts; a stamp ahead of this clock gives 0 instead of wrapping to a huge unsigned
// age. For now 1500, start 1000 and stamp 1200 the result is 300.
uint64_t since(uint64_t now, uint64_t a, uint64_t b) {
  uint64_t later = std::max(a, b);
  return now > later ? now - later : 0;
}

// Stands in for the holder in a Busy answer when the lock file could not be parsed; pid and times
// stay 0.
LockInfo placeholder() {
  LockInfo info;
  info.family = "unknown";
  return info;
}

}  // namespace

uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

const std::string& pid_namespace() {
  // Worked out once per process, at the first call. The boot id is part of the text because a
  // namespace inode number alone can recur on another machine or after a reboot, and equal texts
  // are what permits the pid checks and the kill.
  static const std::string text = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    struct stat st {};
    if (in && ::stat("/proc/self/ns/pid", &st) == 0) {
      std::string boot((std::istreambuf_iterator<char>(in)), {});
      return "linux:" + config::trim(boot) + ":" + std::to_string(st.st_ino);
    }
    return "host:" + sysinfo::hostname();
  }();
  return text;
}

// The key names are shared with read(), and the text is also what steal() compares byte for byte,
// so a changed stamp makes it a different lock.
std::string LockInfo::to_json() const {
  nlohmann::ordered_json j;
  j["pid"] = pid;
  j["family"] = family;
  j["startedAt"] = started_at;
  j["host"] = host;
  j["bootId"] = boot_id;
  j["pidNs"] = pid_ns;
  j["aliveAt"] = alive_at;
  j["grewAt"] = grew_at;
  if (child) {
    j["hfGroup"] = child->group;
    j["hfStartedAt"] = child->started;
  }
  return j.dump();
}

std::optional<LockInfo> LockInfo::read(const std::string& bytes) {
  try {
    auto j = values::parse_json(bytes);
    // These three members are required. The later ones fall back to an empty text or 0, which
    // abandoned() copes with: an empty pidNs skips the pid check, and a zero stamp yields to
    // startedAt.
    if (!j.is_object() || !j.contains("pid") || !j.contains("family") || !j.contains("startedAt")) return std::nullopt;
    using namespace strict_json;
    LockInfo info;
    info.pid = static_cast<uint32_t>(read_unsigned(j["pid"], kU32, "u32"));
    info.family = read_text(j["family"]);
    info.started_at = read_unsigned(j["startedAt"], kU64, "u64");
    auto text = [&](const char* key) { return j.contains(key) ? read_text(j[key]) : std::string(); };
    auto number = [&](const char* key) { return j.contains(key) ? read_unsigned(j[key], kU64, "u64") : uint64_t{0}; };
    info.host = text("host");
    info.boot_id = text("bootId");
    info.pid_ns = text("pidNs");
    info.alive_at = number("aliveAt");
    info.grew_at = number("grewAt");
    // A group that does not read is only a group not ended: the lock itself stays readable.
    if (j.contains("hfGroup") && j.contains("hfStartedAt") && j["hfGroup"].is_number_integer() &&
        j["hfStartedAt"].is_number_unsigned())
      info.child = ChildGroup{j["hfGroup"].get<int32_t>(), j["hfStartedAt"].get<uint64_t>()};
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ChildGroup> child_group(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ")" marks its end. For "7 (a) b) S 1 7 ..." the rest begins at "S", which is field 3; field 5
  // is then the group, 7.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  // After the name: state, ppid, pgrp, ... and the start time, the 22nd field of the line.
  std::string field;
  int32_t group = 0;
  uint64_t started = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 5) group = static_cast<int32_t>(std::stol(field));
    if (i == 22) started = std::stoull(field);
  }
  // A line that ended early leaves the stream failed. Groups 0 and 1 are refused because a negated
  // id of that kind would make kill() reach far more than one group.
  if (!fields || group <= 1) return std::nullopt;
  return ChildGroup{group, started};
}

void end_left_behind(const ChildGroup& child) {
  // kill() with 0 addresses the caller's own group and with -1 nearly every process, so these ids
  // must not get through, nor may the agent's own group.
  if (child.group <= 1 || child.group == ::getpgrp()) return;
  // A group's id is its leader's pid. When the leader is gone the kill still goes ahead, since
  // other members may live on, and the system doesn't give that pid to a new process while the
  // group exists.
  auto leader = child_group(child.group);
  // A leader alive with another start time means the id now names someone else's group.
  if (leader && leader->started != child.started) return;
  if (::kill(-child.group, SIGKILL) == 0)
    kLog.warn("ended the hub program an abandoned download left running", {{"group", std::to_string(child.group)}});
}

LockInfo identity(const std::string& family, uint64_t now) {
  LockInfo info;
  info.pid = static_cast<uint32_t>(::getpid());
  info.family = family;
  // All three stamps start equal, so both limits in abandoned() count from the moment of the
  // attempt.
  info.started_at = info.alive_at = info.grew_at = now;
  info.host = sysinfo::hostname();
  info.boot_id = sysinfo::boot_id();
  info.pid_ns = pid_namespace();
  return info;
}

bool abandoned(const LockInfo& holder, const LockInfo& me, uint64_t now, const Limits& limits) {
  // A file with this run's own boot id is taken as a leftover of this run. A caller must therefore
  // not try to acquire again while it still holds the lock, as the attempt would take it over.
  if (holder.boot_id == me.boot_id) return true;
  // A pid means something only inside the same pid namespace; for other holders the stamps alone
  // decide.
  if (!holder.pid_ns.empty() && holder.pid_ns == me.pid_ns) {
    // A recorded pid of 0 or one too large for int32 can't name a process, and kill() would read
    // it as a group.
    auto pid = static_cast<int32_t>(holder.pid);
    if (pid <= 0) return true;
    // The run ids differ here, so a holder with this very pid is an earlier process whose number
    // was given out again.
    if (pid == ::getpid()) return true;
    // Signal 0 only tests for existence. Any error but ESRCH, such as a missing permission, means
    // that the process may be alive.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  }
  // The comparison is strict: with the default of 300 seconds, an age of 300 is still held and 301
  // is abandoned. The second test catches a holder that keeps refreshing but whose download has
  // stopped growing.
  if (since(now, holder.started_at, holder.alive_at) > static_cast<uint64_t>(limits.alive.count())) return true;
  return since(now, holder.started_at, holder.grew_at) > static_cast<uint64_t>(limits.growth.count());
}

fs::path write_temp(const fs::path& folder, const LockInfo& info) {
  // A random name keeps agents that share the folder apart. The caller owns the file and has to
  // rename or unlink it.
  auto path = folder / (".download.lock." + support::uuidV4() + ".tmp");
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno();
  auto text = info.to_json();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category());
    }
    done += static_cast<size_t>(n);
  }
  // The content is flushed before the file gets the lock's name, and an error reported as late as
  // close still counts as a failed write.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category());
  }
  if (::close(fd) != 0) throw_errno();
  return path;
}

bool steal(const fs::path& folder, const fs::path& lock_path, const std::string& expected, Duration marker_age) {
  auto marker = folder / "download.lock.steal";
  // O_EXCL lets one agent at a time through to the removal below.
  int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno != EEXIST) throw_errno();
    // Another agent is taking over; its marker outlives it only when it died on the way.
    struct stat st {};
    if (::stat(marker.c_str(), &st) == 0) {
      auto made = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      // Even after clearing an old marker this call reports the lock as held; a later attempt can
      // then create its own marker.
      if (std::chrono::system_clock::now() - made > marker_age) ::unlink(marker.c_str());
    }
    return true;
  }
  ::close(fd);
  struct RemoveMarker {
    const fs::path& path;
    ~RemoveMarker() { ::unlink(path.c_str()); }
  } remove_marker{marker};
  // The holder may have refreshed the file, or another agent replaced it, since the caller read
  // it. Any difference in the bytes means it is not the file that was judged abandoned.
  auto now = read_bytes(lock_path);
  if (!now || *now != expected) return true;
  // Renaming first and checking afterwards closes the gap between the read above and the removal:
  // what was really moved can be inspected under a name nobody else uses.
  auto aside = folder / ("download.lock.stale-" + support::uuidV4());
  if (::rename(lock_path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return false;
    throw_errno();
  }
  auto moved = read_bytes(aside);
  if (!moved || *moved != expected) {
    // A fresh lock was moved aside: put it back unless a newer one exists by now.
    (void)::link(aside.c_str(), lock_path.c_str());
    ::unlink(aside.c_str());
    return true;
  }
  ::unlink(aside.c_str());
  return false;
}

Acquire try_acquire_as(const fs::path& models, const LockInfo& me, const Timing& timing) {
  auto lock_path = models / ".trevik" / "download.lock";
  auto folder = lock_path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec);
  // The full text is on disk before the link, so nobody can read a half-written lock. The guard
  // removes the temporary name on each way out, while a successful link keeps the content under
  // the lock's name.
  auto temp = write_temp(folder, me);
  struct RemoveTemp {
    const fs::path& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{temp};
  for (int i = 0; i < kTries; ++i) {
    if (::link(temp.c_str(), lock_path.c_str()) == 0)
      return std::make_shared<DownloadLock>(lock_path, me, timing.touch_every);
    if (errno != EEXIST) throw_errno();
    auto bytes = read_bytes(lock_path);
    // The lock was released between the link and the read, so the next pass tries the link again.
    if (!bytes) continue;
    auto holder = LockInfo::read(*bytes);
    if (holder) {
      if (!abandoned(*holder, me, unix_now(), timing.limits)) return Busy{*holder};
      kLog.warn("taking over an abandoned download lock", {{"holder_pid", std::to_string(holder->pid)},
                                                            {"holder_host", holder->host},
                                                            {"holder_family", holder->family}});
    } else {
      kLog.warn("unreadable download lock; taking it over");
    }
    // The bytes that were judged are passed on, not the parsed holder, so that a refresh in
    // between is noticed.
    if (steal(folder, lock_path, *bytes, timing.marker_age)) return Busy{holder.value_or(placeholder())};
    // Its hub program must not go on writing into the staging folder the next holder uses.
    if (holder && holder->child && !holder->pid_ns.empty() && holder->pid_ns == me.pid_ns)
      end_left_behind(*holder->child);
  }
  throw Error("the download lock kept changing");
}

Acquire try_acquire(const fs::path& models, const std::string& family, const Timing& timing) {
  return try_acquire_as(models, identity(family, unix_now()), timing);
}

awaitable<std::shared_ptr<DownloadLock>> acquire_waiting(fs::path models, std::string family, Timing timing) {
  std::optional<std::chrono::steady_clock::time_point> logged;
  for (;;) {
    Acquire got;
    try {
      // The file work may block, so it runs off the coroutine's thread. The captured references
      // stay valid because this coroutine is suspended until the call ends.
      got = co_await run_blocking([&] { return try_acquire(models, family, timing); });
    } catch (const std::exception& e) {
      throw Error("download lock in " + models.string(), e);
    }
    if (auto* held = std::get_if<std::shared_ptr<DownloadLock>>(&got)) co_return *held;
    auto& holder = std::get<Busy>(got).holder;
    auto now = std::chrono::steady_clock::now();
    // The first busy answer is logged at once, later ones at the set interval, so polling doesn't
    // flood the log.
    if (!logged || now - *logged >= timing.wait_log_every) {
      kLog.info("waiting for another download on this storage",
                {{"holder_family", holder.family}, {"holder_host", holder.host}, {"holder_pid", std::to_string(holder.pid)}});
      logged = now;
    }
    co_await sleep_for(timing.poll);
  }
}

DownloadLock::DownloadLock(fs::path path, LockInfo info, Duration touch_every)
    : path_(std::move(path)), info_(std::move(info)), last_touch_(std::chrono::steady_clock::now()),
      touch_every_(touch_every) {}

LockInfo DownloadLock::info() const {
  std::lock_guard g(lock_);
  return info_;
}

// The guard's block ends before touch_at(), which takes the same non-recursive mutex. A call that
// comes too early is dropped together with its growth flag.
void DownloadLock::touch(bool grew) {
  {
    std::lock_guard g(lock_);
    if (std::chrono::steady_clock::now() - last_touch_ < touch_every_) return;
  }
  touch_at(unix_now(), grew);
}

// Compares the run id and not the pid, which another machine or a later process may share. Callers
// hold lock_.
bool DownloadLock::names_me() const {
  auto bytes = read_quietly(path_);
  auto holder = bytes ? LockInfo::read(*bytes) : std::nullopt;
  return holder && holder->boot_id == info_.boot_id;
}

void DownloadLock::touch_at(uint64_t now, bool grew) {
  std::lock_guard g(lock_);
  // A refresh that comes after the release must not bring the file back.
  if (released_) return;
  // Set before the outcome is known, so a failed refresh also waits a full interval before touch()
  // tries again.
  last_touch_ = std::chrono::steady_clock::now();
  if (!names_me()) {
    kLog.warn("the download lock is no longer this agent's");
    lost_ = true;
    return;
  }
  info_.alive_at = now;
  if (grew) info_.grew_at = now;
  try {
    // The rename swaps the whole file at once, so other agents read either the old or the new
    // text. A failure is only logged: the file keeps its older stamp, and the download goes on.
    auto temp = write_temp(path_.parent_path(), info_);
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      throw std::system_error(e, std::generic_category());
    }
  } catch (const std::exception& e) {
    kLog.warn("couldn't touch the download lock", {{"error", e.what()}});
  }
}

void DownloadLock::ensure_held() {
  {
    std::lock_guard g(lock_);
    // Once lost_ is set it stays set, even if the file were to name this run again. The warning is
    // logged only on the first discovery.
    if (!lost_ && names_me()) return;
    if (!lost_) kLog.warn("the download lock is no longer this agent's");
    lost_ = true;
  }
  throw Lost();
}

void DownloadLock::record_child(std::optional<ChildGroup> child) {
  {
    std::lock_guard g(lock_);
    info_.child = child;
  }
  // Calls touch_at() directly to get past the interval, since the group must be on disk early; it
  // shows life but no growth.
  if (child) touch_at(unix_now(), false);
}

void DownloadLock::release() {
  // Shares the mutex with touch_at(), so a refresh under way finishes before the removal and a
  // later one sees released_. A file that names another holder is left alone.
  std::lock_guard g(lock_);
  released_ = true;
  if (names_me()) ::unlink(path_.c_str());
}

Keeper::Keeper(asio::any_io_executor ex, std::shared_ptr<DownloadLock> lock, Duration every)
    : task_(Task::spawn(ex, [lock, every]() -> awaitable<void> {
        for (;;) {
          // Sleeps first, since the lock has just been written when it is acquired. The closure
          // shares ownership, so the lock outlives a touch still running on a worker.
          co_await sleep_for(every);
          auto touch = [lock] {
            lock->touch(false);
            return 0;
          };
          co_await run_blocking(std::move(touch));
        }
      })) {}

Keeper::~Keeper() { task_.abort(); }

}  // namespace agent::lock
