#pragma once
// Stand-ins for external programs: shell scripts put first on PATH for one test, and short
// clips from ffmpeg's own test sources.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

// Puts a folder first on PATH (or makes it all of PATH) while the value lives.
class PathPrefix {
 public:
  explicit PathPrefix(const std::filesystem::path& folder, bool only = false);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string saved_;
};

// Sets (or, given none, removes) environment variables and puts the old values back.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A disk that fills up while the value lives: this process's writes that would take a file past
// `bytes` fail (EFBIG) as a full disk's do (ENOSPC), and SIGXFSZ is ignored so that they fail
// rather than end the process. Children started meanwhile inherit the limit.
class FullDisk {
 public:
  explicit FullDisk(uint64_t bytes);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  uint64_t saved_ = 0;
  void (*savedHandler_)(int) = nullptr;
};

// A folder this thread cannot write into while the value lives: its mode is 0555, and the thread
// gives up the capability that lets root write there all the same (children it starts get theirs
// back when they run a program).
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

 private:
  std::filesystem::path folder_;
  bool dropped_ = false;
};

// While the value lives this process adopts the orphans of its children (it is their subreaper),
// so that a test can wait for a grandchild that a kill should have ended.
class OrphanReaper {
 public:
  OrphanReaper();
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;
  // Waits for the adopted `pid` to end: the signal that ended it, 0 when it exited, -1 when it
  // was no child of this process.
  static int reap(pid_t pid);
};

// The body of a stand-in program that hangs: it starts a grandchild that sleeps, writes the
// grandchild's pid to `marker` once it runs, and waits for it.
std::string hangingScript(const std::filesystem::path& marker);
// Waits (without a time limit) until `file` exists; the pid it holds, or 0.
pid_t waitForFile(const std::filesystem::path& file);

// Writes an executable "#!/bin/sh" script with `body` at `path` (folders made as needed).
std::filesystem::path writeScript(const std::filesystem::path& path, const std::string& body);

struct ClipSpec {
  int width = 64;
  int height = 64;
  int frames = 24;
  std::string rate = "24";
  double audioSeconds = 0;  // a sine track when above zero, before the video stream when audioFirst
  int sampleRate = 8000;
  bool audioFirst = false;
  std::string codec = "libx264";
  int rotation = 0;  // degrees of display rotation in the container, as a phone writes an upright clip
};

// A render worker stand-in: the shell lines every fake worker starts with (the ready event and a
// loop that reads job and cancel lines into $type, $id and $out), around the test's own
// `on_job` (and optionally `on_cancel`) given in `body`; `ev` prints one worker event.
std::string fakeWorkerScript(const std::string& body);

// Encodes a testsrc clip (with a sine track) to `path`; fails the test when ffmpeg fails.
std::filesystem::path makeClip(const std::filesystem::path& path, const ClipSpec& spec = {});

// The body of a stand-in ffprobe that finds, in any file, a video stream of `frames` frames
// (none when 0) and an audio stream when `audio` is set, as the video writer's check asks.
std::string probeScript(int64_t frames, bool audio);

// What `ffprobe -v error <args> <file>` prints.
std::string probeText(const std::filesystem::path& file, const std::vector<std::string>& args);

}  // namespace fixtures
