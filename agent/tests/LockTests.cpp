/*
 * Exercises the download lock, a JSON file under .trevik in the models root that lets one agent at
 * a time download to shared storage. The tests go from the file's text format and the rules for
 * calling a holder abandoned to taking, refreshing, stealing and releasing the lock on a real
 * directory. Rival agents are mostly simulated by writing a lock file with another run id, and the
 * last test races real processes. Holders are judged by process id only within the same pid
 * namespace, and by timestamps elsewhere, so many cases differ only in those fields.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "Support/Subprocess.hpp"
#include "fakes/async_run.hpp"
#include "fakes/captured_logs.hpp"
#include "fakes/file_text.hpp"
#include "fakes/temp_dir.hpp"
#include "lock.hpp"
#include "sysinfo.hpp"

using namespace agent;
namespace fs = std::filesystem;

namespace {

using fakes::slurp;

// A process id that no process has: a child that has been reaped.
uint32_t dead_pid() {
  // The child exits at once and is then reaped. Without the waitpid it would remain as a zombie,
  // whose id still counts as existing.
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers inherited from the test process, which would
  // otherwise run or be flushed twice.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<uint32_t>(pid);
}

// Another agent run on this machine: its own run id, alive (our parent's pid).
lock::LockInfo other(uint64_t now) {
  // Starting from this process's own identity keeps the pid namespace equal to ours, so the
  // holder's pid is actually checked.
  auto info = lock::identity("flux", now);
  info.boot_id = "another-run";
  info.pid = static_cast<uint32_t>(::getppid());
  info.host = "box-b";
  return info;
}

fs::path lock_file(const fakes::TempDir& dir) { return dir.path / ".trevik" / "download.lock"; }

void place(const fakes::TempDir& dir, const std::string& bytes) { dir.write(".trevik/download.lock", bytes); }

// Acquire holds either the lock or Busy. The lock is the first alternative, so std::get<0>
// elsewhere takes it and throws if the attempt was Busy.
bool acquired(const lock::Acquire& a) { return std::holds_alternative<std::shared_ptr<lock::DownloadLock>>(a); }

}  // namespace

TEST(DownloadLock, InfoIsCompactInItsOrderAndReadsLeniently) {
  lock::LockInfo info{7, "flux", 10, "box", "b1", "linux:x:1", 11, 12};
  EXPECT_EQ(info.to_json(),
            R"({"pid":7,"family":"flux","startedAt":10,"host":"box","bootId":"b1","pidNs":"linux:x:1","aliveAt":11,"grewAt":12})");
  // Trailing white space is accepted, but the list of bad inputs below shows that any other text
  // after the object is not.
  EXPECT_EQ(lock::LockInfo::read(info.to_json() + " \r\n\t"), info);
  // Only pid, family and startedAt are required. Missing fields read as empty or 0 and unknown
  // ones are ignored.
  auto minimal = lock::LockInfo::read(R"({"startedAt":5,"family":"f","pid":3,"other":true})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (lock::LockInfo{3, "f", 5, "", "", "", 0, 0}));
  // The two hf fields are written only when a child group is set, as the first text, without them,
  // shows.
  info.child = lock::ChildGroup{4321, 99};
  EXPECT_EQ(info.to_json(), R"({"pid":7,"family":"flux","startedAt":10,"host":"box","bootId":"b1","pidNs":"linux:x:1",)"
                            R"("aliveAt":11,"grewAt":12,"hfGroup":4321,"hfStartedAt":99})");
  EXPECT_EQ(lock::LockInfo::read(info.to_json()), info);
  // In turn: required fields missing, no JSON, text after the object, a negative pid, a fractional
  // pid, a family that is not a string, and an array instead of an object.
  for (auto bad : {"{}", "not json", R"({"pid":1,"family":"f","startedAt":1} x)", R"({"pid":-1,"family":"f","startedAt":1})",
                   R"({"pid":1.5,"family":"f","startedAt":1})", R"({"pid":1,"family":2,"startedAt":1})", "[1]"})
    EXPECT_FALSE(lock::LockInfo::read(bad)) << bad;
}

TEST(DownloadLock, NamespaceIsTheKernelBootIdAndPidNamespace) {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  if (!in) GTEST_SKIP() << "no /proc boot id here";
  std::string boot;
  std::getline(in, boot);
  // The inode of /proc/self/ns/pid identifies the pid namespace. Together with the boot id it
  // tells whether two agents see the same process ids, which differ between containers on one
  // kernel.
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &st), 0);
  EXPECT_EQ(lock::pid_namespace(), "linux:" + boot + ":" + std::to_string(st.st_ino));
  auto me = lock::identity("f", 9);
  EXPECT_EQ(me.boot_id, sysinfo::boot_id());
  EXPECT_EQ(me.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(me.host, sysinfo::hostname());
  EXPECT_EQ(me.alive_at, 9u);
  EXPECT_EQ(me.started_at, 9u);
}

TEST(DownloadLock, AbandonmentRules) {
  const uint64_t now = 100000;
  lock::Limits limits;  // 300 s and 6 h
  auto me = lock::identity("mine", now);
  auto alive = other(now);
  auto elsewhere = alive;
  // With a foreign namespace the pid means nothing here, so only the timestamps can decide.
  elsewhere.pid_ns = "linux:other-kernel:1";
  // The silence limit is strict: 300 s is still held and 301 s is abandoned. Silence counts from
  // the later of start and last refresh, so a recent start outweighs an alive time of 0. 21601 is
  // 6 * 3600 + 1, and there the holder is abandoned although its alive time is current. 0x80000001
  // is negative as a signed 32-bit pid, so it cannot name a process. Our own pid under another run
  // id means that the earlier holder is gone.
  struct Case {
    const char* name;
    std::function<void(lock::LockInfo&)> change;
    bool abandoned;
  } cases[] = {
      {"alive on this machine", [](lock::LockInfo&) {}, false},
      {"left by this very run", [&](lock::LockInfo& h) { h.boot_id = me.boot_id; }, true},
      {"dead process here", [](lock::LockInfo& h) { h.pid = dead_pid(); }, true},
      {"pid 0", [](lock::LockInfo& h) { h.pid = 0; }, true},
      {"negative pid", [](lock::LockInfo& h) { h.pid = 0x80000001u; }, true},
      {"my own pid", [](lock::LockInfo& h) { h.pid = static_cast<uint32_t>(::getpid()); }, true},
      {"dead pid elsewhere, fresh", [&](lock::LockInfo& h) { h = elsewhere; h.pid = dead_pid(); }, false},
      {"elsewhere, silent 300 s", [&](lock::LockInfo& h) { h = elsewhere; h.started_at = h.alive_at = now - 300; }, false},
      {"elsewhere, silent 301 s", [&](lock::LockInfo& h) { h = elsewhere; h.started_at = h.alive_at = now - 301; }, true},
      {"started late, old alive", [&](lock::LockInfo& h) { h = elsewhere; h.alive_at = 0; h.started_at = now - 10; }, false},
      {"clock ahead", [&](lock::LockInfo& h) { h = elsewhere; h.alive_at = h.started_at = now + 1000; }, false},
      {"no growth for 6 h", [&](lock::LockInfo& h) { h = elsewhere; h.started_at = h.grew_at = now - 21601; }, true},
      {"no namespace, fresh", [&](lock::LockInfo& h) { h.pid_ns = ""; h.pid = dead_pid(); }, false},
  };
  for (auto& c : cases) {
    // Each case changes a fresh copy, so no case sees the edits of another.
    auto holder = alive;
    c.change(holder);
    EXPECT_EQ(lock::abandoned(holder, me, now, limits), c.abandoned) << c.name;
  }
}

TEST(DownloadLock, TakesWaitsAndTakesOverDeadOrSilentHolders) {
  fakes::TempDir dir;
  fakes::CapturedLogs logs;
  lock::Timing timing;
  auto first = lock::try_acquire(dir.path, "flux", timing);
  ASSERT_TRUE(acquired(first));
  auto held = std::get<0>(first);
  auto image = lock::LockInfo::read(slurp(lock_file(dir)));
  // The file must be readable while the lock is held, since rivals learn about the holder only
  // from it.
  ASSERT_TRUE(image);
  EXPECT_EQ(image->family, "flux");
  held->release();
  EXPECT_FALSE(fs::exists(lock_file(dir)));
  // Held by another live run: Busy with its image, the file untouched.
  place(dir, other(lock::unix_now()).to_json());
  auto busy = lock::try_acquire(dir.path, "wan", timing);
  ASSERT_FALSE(acquired(busy));
  EXPECT_EQ(std::get<lock::Busy>(busy).holder.host, "box-b");
  // The family is still flux and not wan, so the failed attempt did not write its own image.
  EXPECT_EQ(lock::LockInfo::read(slurp(lock_file(dir)))->family, "flux");

  // A dead holder in this namespace is taken over at once.
  auto dead = other(lock::unix_now());
  dead.pid = dead_pid();
  place(dir, dead.to_json());
  EXPECT_TRUE(acquired(lock::try_acquire(dir.path, "wan", timing)));
  EXPECT_EQ(logs.count("taking over an abandoned download lock"), 1u);
  EXPECT_EQ(logs.count("holder_family=flux"), 1u) << logs.lines.back();

  // Another namespace's holder only once it has been silent for longer than the limit.
  auto far = other(lock::unix_now());
  far.pid_ns = "linux:elsewhere:1";
  place(dir, far.to_json());
  // Lowers the silence limit to 1 s. The holder just placed is still fresh and keeps the lock.
  timing.limits.alive = std::chrono::seconds(1);
  EXPECT_FALSE(acquired(lock::try_acquire(dir.path, "wan", timing)));
  // Both times are set back because the later one counts. Two seconds of silence exceed the limit
  // of 1 s.
  far.started_at = far.alive_at = lock::unix_now() - 2;
  place(dir, far.to_json());
  EXPECT_TRUE(acquired(lock::try_acquire(dir.path, "wan", timing)));

  // An unreadable file is taken over.
  for (auto junk : {"{}", "garbage", R"({"pid":1,"family":"f","startedAt":1}{})"}) {
    // Such a file names no holder to judge, so waiting for it could last forever.
    place(dir, junk);
    EXPECT_TRUE(acquired(lock::try_acquire(dir.path, "wan", timing))) << junk;
  }
  EXPECT_EQ(logs.count("unreadable download lock; taking it over"), 3u);
  // No temporary file stays behind.
  for (auto& e : fs::directory_iterator(dir.path / ".trevik"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(DownloadLock, TakingOverEndsTheHubProgramTheHolderLeftRunning) {
  fakes::TempDir dir;
  lock::Timing timing;
  auto hub = [] {
    support::SpawnOptions o;
    o.argv = {"sleep", "30"};
    o.newProcessGroup = true;
    return support::Subprocess::spawn(o);
  };
  // waitFor gives a value only if the child exits within the wait, so false means it is still
  // running.
  auto gone = [](support::Subprocess& child, std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    return child.waitFor(wait).has_value();
  };
  // The holder died; its hub program still runs in the group it recorded.
  auto left = hub();
  auto dead = other(lock::unix_now());
  dead.pid = dead_pid();
  // Records the group together with its start time, which is what tells it apart from a later
  // process that got the same id.
  dead.child = lock::child_group(left.pid());
  ASSERT_TRUE(dead.child);
  EXPECT_EQ(dead.child->group, left.pid());
  place(dir, dead.to_json());
  ASSERT_TRUE(acquired(lock::try_acquire(dir.path, "wan", timing)));
  EXPECT_TRUE(gone(left));
  // A group id whose leader started at another time is someone else's now: left alone.
  auto unrelated = hub();
  dead.child = lock::child_group(unrelated.pid());
  // A start time one off simulates a reused id: the group exists, but it is not the one the holder
  // started.
  dead.child->started += 1;
  place(dir, dead.to_json());
  ASSERT_TRUE(acquired(lock::try_acquire(dir.path, "wan", timing)));
  EXPECT_FALSE(gone(unrelated, std::chrono::milliseconds(200)));
  // The takeover rightly spared this child, so the test has to end it itself.
  unrelated.kill();
}

TEST(DownloadLock, StealIsSerialisedByItsMarker) {
  fakes::TempDir dir;
  auto folder = dir.path / ".trevik";
  auto dead = other(lock::unix_now());
  dead.pid = dead_pid();
  place(dir, dead.to_json());
  // The marker's existence alone says that a takeover is in progress; its content is empty and
  // only its age matters.
  auto marker = dir.write(".trevik/download.lock.steal", "");
  // Another agent is taking over: Busy, the marker stays while it is young.
  lock::Timing timing;
  auto attempt = lock::try_acquire(dir.path, "wan", timing);
  ASSERT_FALSE(acquired(attempt));
  EXPECT_TRUE(fs::exists(marker));
  // A marker older than 60 s is removed, and that attempt is still Busy; the next takes over.
  timespec old[2] = {{::time(nullptr) - 61, 0}, {::time(nullptr) - 61, 0}};
  // Sets access and modification time 61 s back, just past the 60 s after which a marker counts as
  // left behind.
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), old, 0), 0);
  // Clearing the stale marker and taking the lock are separate attempts, so a caller has to try
  // again after this Busy.
  EXPECT_FALSE(acquired(lock::try_acquire(dir.path, "wan", timing)));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(acquired(lock::try_acquire(dir.path, "wan", timing)));
  // The expected bytes must still be the file's: a refreshed lock is not removed.
  place(dir, dead.to_json());
  // steal returns true when the lock must still be treated as held by someone, and false once it
  // has removed the file. Comparing the bytes keeps it from deleting a lock that was refreshed or
  // replaced after the caller read it.
  EXPECT_TRUE(lock::steal(folder, lock_file(dir), "older bytes"));
  EXPECT_EQ(slurp(lock_file(dir)), dead.to_json());
  EXPECT_FALSE(lock::steal(folder, lock_file(dir), dead.to_json()));
  EXPECT_FALSE(fs::exists(lock_file(dir)));
  EXPECT_TRUE(lock::steal(folder, lock_file(dir), dead.to_json())) << "a vanished lock is held by whoever made the next";
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0) << "nothing left beside it";
}

TEST(DownloadLock, TouchAndReleaseLeaveAnotherRunsLockAlone) {
  fakes::TempDir dir;
  fakes::CapturedLogs logs;
  lock::Timing timing;
  auto held = std::get<0>(lock::try_acquire(dir.path, "flux", timing));
  // The second argument says whether the download grew. With false only the alive time moves, so a
  // stalled download can still run into the growth limit.
  held->touch_at(1000, false);
  auto image = lock::LockInfo::read(slurp(lock_file(dir)));
  EXPECT_EQ(image->alive_at, 1000u);
  EXPECT_NE(image->grew_at, 1000u);
  held->touch_at(2000, true);
  EXPECT_EQ(lock::LockInfo::read(slurp(lock_file(dir)))->grew_at, 2000u);
  // touch() refreshes at most once per 10 s.
  auto before = slurp(lock_file(dir));
  held->touch(true);
  EXPECT_EQ(slurp(lock_file(dir)), before);
  EXPECT_FALSE(held->lost());
  EXPECT_NO_THROW(held->ensure_held());

  // Taken over by another run: nothing is written, the loss shows, release leaves it.
  auto theirs = other(lock::unix_now()).to_json();
  // Overwriting the file plays a takeover by another run. The holder finds out only when it next
  // looks at the file.
  place(dir, theirs);
  // The refresh has to read the file before writing: seeing another run's id, it records the loss
  // instead of overwriting the new owner.
  held->touch_at(3000, true);
  EXPECT_EQ(slurp(lock_file(dir)), theirs);
  EXPECT_TRUE(held->lost());
  EXPECT_EQ(logs.count("the download lock is no longer this agent's"), 1u);
  EXPECT_THROW(held->ensure_held(), lock::Lost);
  // Release after a loss must not delete the file, or a third agent could start beside the new
  // owner.
  held->release();
  EXPECT_EQ(slurp(lock_file(dir)), theirs);

  // A refresh of a removed lock does not bring it back.
  fs::remove(lock_file(dir));
  auto mine = std::get<0>(lock::try_acquire(dir.path, "flux", timing));
  fs::remove(lock_file(dir));
  // If this recreated the file, it could claim a lock that someone else had freed or taken over in
  // the meantime.
  mine->touch_at(4000, false);
  EXPECT_FALSE(fs::exists(lock_file(dir)));
  EXPECT_THROW(mine->ensure_held(), lock::Lost);
}

TEST(DownloadLock, WaitingLogsTheHolderAndTakesTheLockOnceFree) {
  fakes::TempDir dir;
  fakes::CapturedLogs logs;
  auto rival = other(lock::unix_now());
  place(dir, rival.to_json());
  lock::Timing timing;
  // A short poll keeps the test quick, and the long log interval makes a second waiting message
  // impossible, so exactly one can be expected below.
  timing.poll = 20ms;
  timing.wait_log_every = 1h;
  asio::io_context io;
  // The rival lets go only once the waiter has said it waits, however slowly the waiter starts.
  asio::steady_timer release(io);
  // Checks the log every 10 ms and arms the timer again until the message appears, then removes
  // the rival's file. A fixed delay could free the lock before the waiter had ever seen it held.
  std::function<void()> release_when_waiting = [&] {
    release.expires_after(10ms);
    release.async_wait([&](auto) {
      if (logs.count("waiting for another download on this storage") == 0) return release_when_waiting();
      fs::remove(lock_file(dir));
    });
  };
  release_when_waiting();
  // The waiter and the timer share this io_context, so running the one also lets the other make
  // progress.
  auto held = fakes::run(io, lock::acquire_waiting(dir.path, "wan", timing));
  EXPECT_EQ(held->info().family, "wan");
  EXPECT_EQ(logs.count("waiting for another download on this storage"), 1u);
  EXPECT_EQ(logs.count("holder_host=box-b"), 1u);
  // A lock folder that cannot be made fails with the models root named.
  dir.write("file", "x");
  try {
    // The models root is a regular file here, so no .trevik folder can be created under it.
    fakes::run(io, lock::acquire_waiting(dir.path / "file", "wan", timing));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "download lock in " + (dir.path / "file").string());
  }
}

TEST(DownloadLock, EightProcessesNeverHoldItTogetherAndAgreeOnTheStorageId) {
  fakes::TempDir dir;
  // All racers get the same start time, 300 ms ahead, so that those launched first do not simply
  // finish before the last ones exist.
  auto start = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()) +
               std::chrono::milliseconds(300);
  std::vector<support::Subprocess> racers;
  for (int i = 0; i < 8; ++i) {
    support::SpawnOptions o;
    o.argv = {AGENT_LOCK_RACE_BIN, dir.path.string(), "40", std::to_string(start.count())};
    o.stdoutMode = support::StreamMode::pipe;
    o.stderrMode = support::StreamMode::pipe;
    racers.push_back(support::Subprocess::spawn(o));
  }
  std::set<std::string> ids;
  for (auto& r : racers) {
    std::string out;
    char buf[256];
    // Reads until the pipe closes and only then waits, so a racer cannot block on a full pipe
    // while the test waits for its exit.
    ssize_t n;
    while ((n = ::read(r.stdoutFd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    auto status = r.wait();
    EXPECT_TRUE(status.success()) << status.describe();
    // The set keeps distinct outputs, so a single entry at the end means that all eight printed
    // the same text.
    ids.insert(out);
  }
  EXPECT_EQ(ids.size(), 1u);
  // The last racer to finish must have released the lock, leaving no file.
  EXPECT_FALSE(fs::exists(lock_file(dir)));
}
