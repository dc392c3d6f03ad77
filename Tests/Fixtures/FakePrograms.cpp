/*
 * Gives tests a controlled surrounding: objects that change PATH, other variables, the file size
 * limit, capabilities or orphan handling and put them back when destroyed, and scripts that stand
 * in for ffmpeg, ffprobe or a worker. Clips and probes run the programs found on PATH. The
 * environment and the size limit belong to the whole process, so nested objects must end in
 * reverse order for the first state to return.
 */
#include "Fixtures/FakePrograms.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "Support/Subprocess.hpp"

namespace fixtures {

PathPrefix::PathPrefix(const std::filesystem::path& folder, bool only) {
  const char* path = std::getenv("PATH");
  saved_ = path ? path : "";
  const std::string value = only ? folder.string() : folder.string() + ":" + saved_;
  setenv("PATH", value.c_str(), 1);
}

PathPrefix::~PathPrefix() { setenv("PATH", saved_.c_str(), 1); }

// Imitates a full disk by capping the size of files this process writes. Passing the cap raises
// SIGXFSZ, which ends a process by default; with the signal ignored, the write fails with an error
// instead. Only the soft limit is lowered, so it can be raised again without privileges.
FullDisk::FullDisk(uint64_t bytes) {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  saved_ = limit.rlim_cur;
  savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

FullDisk::~FullDisk() {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  // The limit goes back before the handler, so no write in between can meet the cap with the
  // signal active.
  limit.rlim_cur = saved_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, savedHandler_);
}

namespace {

// This thread's capability sets, as the kernel's own interface gives them.
struct Capabilities {
  // Version 3 of the interface spreads the sets over two 32-bit words, hence the array of two;
  // process id 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  bool read() { return ::syscall(SYS_capget, &header, data) == 0; }
  bool write() { return ::syscall(SYS_capset, &header, data) == 0; }
};

// With these a root user passes the permission checks, and mode 0555 alone would not stop a write.
constexpr unsigned kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  ::chmod(folder_.c_str(), 0555);
  Capabilities caps;
  if (!caps.read()) return;
  // The number picks the word and the bit: capability 1 is bit 1 of word 0. The permitted set is
  // left alone so that the destructor can raise the bits again.
  for (unsigned cap : kOverrides) caps.data[cap / 32].effective &= ~(1u << (cap % 32));
  dropped_ = caps.write();
}

ReadOnlyFolder::~ReadOnlyFolder() {
  Capabilities caps;
  if (dropped_ && caps.read()) {
    // Masked with the permitted set, because the kernel refuses the whole call if an effective bit
    // is not permitted.
    for (unsigned cap : kOverrides) caps.data[cap / 32].effective |= caps.data[cap / 32].permitted & (1u << (cap % 32));
    caps.write();
  }
  ::chmod(folder_.c_str(), 0755);
}

// Orphaned descendants are handed to this process and not to init, which makes waitpid on a
// grandchild possible.
OrphanReaper::OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

OrphanReaper::~OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

// Blocks until the process ends. Returns the signal that killed it, 0 if it exited by itself with
// any code, or -1 if it could not be waited for.
int OrphanReaper::reap(pid_t pid) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

namespace {

void setVariable(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace

void ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change of a name saves the old value, so setting it twice still restores what
  // was there before both.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setVariable(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) setVariable(name, value);
}

std::string hangingScript(const std::filesystem::path& marker) {
  const std::string m = "'" + marker.string() + "'";
  // The id is written under another name and then moved, so the marker never exists half written.
  // The final wait keeps the shell alive without reading its input.
  return "sleep 300 & echo $! > " + m + ".part; mv " + m + ".part " + m + "; wait";
}

// Polls every 2 ms with no time limit and reads as soon as the name exists, so the file must
// appear complete, as hangingScript's does.
pid_t waitForFile(const std::filesystem::path& file) {
  while (!std::filesystem::exists(file)) ::usleep(2000);
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

std::filesystem::path writeScript(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement; a script still open for
  // writing could not be executed.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

namespace {

// Takes "24" as well as a fraction: "30000/1001" gives about 29.97.
double rateValue(const std::string& rate) {
  const auto slash = rate.find('/');
  return slash == std::string::npos ? std::stod(rate) : std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
}

}  // namespace

std::filesystem::path makeClip(const std::filesystem::path& path, const ClipSpec& spec) {
  // The sources' own durations end them: an output frame limit would also cut the audio short.
  char seconds[32];
  // 48 frames at rate "24" become "2.000000000" seconds.
  std::snprintf(seconds, sizeof seconds, "%.9f", spec.frames / rateValue(spec.rate));
  const std::vector<std::string> video{"-f", "lavfi", "-i",
                                       "testsrc=size=" + std::to_string(spec.width) + "x" +
                                           std::to_string(spec.height) + ":rate=" + spec.rate + ":duration=" + seconds};
  const std::vector<std::string> audio{"-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=" + std::to_string(spec.sampleRate) + ":duration=" + std::to_string(spec.audioSeconds)};
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
  const bool withAudio = spec.audioSeconds > 0;
  if (withAudio && spec.audioFirst) argv.insert(argv.end(), audio.begin(), audio.end());
  argv.insert(argv.end(), video.begin(), video.end());
  if (withAudio && !spec.audioFirst) argv.insert(argv.end(), audio.begin(), audio.end());
  // Streams keep the order of the inputs.
  if (withAudio) argv.insert(argv.end(), {"-map", "0", "-map", "1"});
  argv.insert(argv.end(), {"-c:v", spec.codec, "-pix_fmt", "yuv420p"});
  if (withAudio) argv.insert(argv.end(), {"-c:a", "aac"});
  // The rotation tag is kept only when the stream is copied into a new container.
  const std::filesystem::path encoded = spec.rotation ? std::filesystem::path(path.string() + ".unrotated.mp4") : path;
  argv.push_back(encoded.string());
  support::SpawnOptions options;
  options.argv = argv;
  auto result = support::runProcess(options);
  EXPECT_TRUE(result.status.success()) << result.err;
  if (spec.rotation) {
    options.argv = {"ffmpeg", "-v", "error", "-y", "-i", encoded.string(), "-c", "copy", "-metadata:s:v:0",
                    "rotate=" + std::to_string(spec.rotation), path.string()};
    result = support::runProcess(options);
    EXPECT_TRUE(result.status.success()) << result.err;
    std::filesystem::remove(encoded);
  }
  return path;
}

// The body comes after the default on_cancel and before the ready event, so it can replace that
// function, must define on_job if jobs are sent, and can act before the worker reports ready. Each
// input line is picked apart by sed, which expects no spaces around colons and commas:
// {"type":"job","id":"7","args":["--out","/tmp/a"]} sets type to job, id to 7 and out to /tmp/a.
// The loop ends when the input closes.
std::string fakeWorkerScript(const std::string& body) {
  return "#!/bin/sh\n"
         "ev() { printf '@velmora %s\\n' \"$1\"; }\n"
         "on_cancel() { ev \"{\\\"event\\\":\\\"cancelled\\\",\\\"id\\\":\\\"$id\\\"}\"; }\n" +
         body +
         "\nev '{\"event\":\"ready\",\"version\":\"test\",\"memory\":{\"loaded\":[{\"model\":\"DiT\"}]}}'\n"
         "while read -r line; do\n"
         "  type=$(printf '%s' \"$line\" | sed -n 's/.*\"type\":\"\\([^\"]*\\)\".*/\\1/p')\n"
         "  id=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\"\\([^\"]*\\)\".*/\\1/p')\n"
         "  out=$(printf '%s' \"$line\" | sed -n 's/.*\"--out\",\"\\([^\"]*\\)\".*/\\1/p')\n"
         "  case \"$type\" in job) on_job ;; cancel) on_cancel ;; esac\n"
         "done\n";
}

// Ignores its arguments and exits 0. A count of 0 leaves the video stream out; (1, false) prints
// {"streams":[{"codec_type":"video","nb_frames":"1"}]}, with the count quoted as ffprobe does.
std::string probeScript(int64_t frames, bool audio) {
  std::string streams;
  if (frames > 0) streams += R"({"codec_type":"video","nb_frames":")" + std::to_string(frames) + R"("})";
  if (audio) streams += std::string(streams.empty() ? "" : ",") + R"({"codec_type":"audio","duration":"1.0"})";
  return "echo '{\"streams\":[" + streams + "]}'";
}

// Returns standard output alone and does not check the exit status, so a failed probe shows up as
// text that does not match.
std::string probeText(const std::filesystem::path& file, const std::vector<std::string>& args) {
  support::SpawnOptions o;
  o.argv = {"ffprobe", "-v", "error"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.push_back(file.string());
  return support::runProcess(o, {}, std::chrono::seconds(60)).out;
}

}  // namespace fixtures
