/*
 * Runs file downloads with a shell script in place of the hf program and checks the placed file,
 * the arguments and environment the script got, the retries, the stall handling and the error
 * texts. A Runner sets up the models root, the script and the storage lock, and its fetch gives an
 * empty string on success or the whole error text. Timings come scaled down from its config, and a
 * test that needs others sets them before fetch. The last tests call the name checks, redaction,
 * size and lock sweep helpers directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "downloads.hpp"
#include "error.hpp"
#include "fakes/async_run.hpp"
#include "fakes/captured_logs.hpp"
#include "fakes/fake_hf.hpp"
#include "fakes/file_text.hpp"
#include "fakes/temp_dir.hpp"
#include "hf.hpp"

using namespace agent;
using namespace agent::downloads;
namespace fs = std::filesystem;

namespace {

using fakes::slurp;

// A process that is gone (or only a zombie left for its new parent).
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only tells whether the pid exists.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself contain one, so the last one is searched
  // for. The state letter comes two characters later, as in "12 (sleep) Z".
  auto close = text.rfind(')');
  // An empty text means the process went away between the two checks.
  return close == std::string::npos || text[close + 2] == 'Z';
}

// One models root with the fake hub program and the storage lock held.
struct Runner {
  // Declared first because the script and the config are both built from its path.
  fakes::TempDir dir;
  fakes::FakeHf hf;
  DownloadConfig config;
  std::shared_ptr<lock::DownloadLock> lock;
  asio::io_context io;
  std::vector<uint64_t> progress;
  // The remote and local paths differ, so a file left under its remote name in staging can't be
  // mistaken for one in its final place.
  view::ModelFile file{"owner/name", "sub/w.safetensors", "diffusion_models/w.safetensors", std::nullopt};

  explicit Runner(const std::string& body, double scale = 0.02) : hf(dir.path, body) {
    config = DownloadConfig::make(dir.path / "models").scaled(scale);
    config.hf = hf.program.string();
    // Throws if the lock wasn't acquired, so no test goes on without it.
    lock = std::get<0>(lock::try_acquire(config.models, "fam", config.lock));
  }
  fs::path target() const { return config.models / file.local; }
  fs::path staging() const { return config.models / ".trevik/staging"; }
  // Turns the outcome into text for plain comparison. Sizes reported along the way are appended to
  // progress, which isn't cleared between calls.
  std::string fetch(std::optional<std::string> token = std::nullopt) {
    try {
      fakes::run(io, fetch_file(config, file, target(), std::move(token), lock, [this](uint64_t n) { progress.push_back(n); }));
    } catch (const std::exception& e) {
      return chain_text(e);
    }
    return "";
  }
};

}  // namespace

// The agent's own HF_TOKEN must not leak into the program: with a token given, that one replaces
// it, and without one the variable is removed.
TEST(HfRunner, StagesThenMovesAndGivesTheProgramOnlyItsOwnToken) {
  ::setenv("HF_TOKEN", "inherited-token", 1);
  Runner r(fakes::FakeHf::writes());
  EXPECT_EQ(r.fetch("hf_GivenToken12345"), "");
  ::unsetenv("HF_TOKEN");
  EXPECT_EQ(slurp(r.target()), "weights");
  // The file was moved out of staging, not copied.
  EXPECT_FALSE(fs::exists(r.staging() / r.file.remote));
  // The "--" ends the options, so a repository or file name can't be read as one.
  EXPECT_EQ(r.hf.argv(1), (std::vector<std::string>{"download", "--local-dir", r.staging().string(), "--", "owner/name",
                                                    "sub/w.safetensors"}));
  EXPECT_EQ(r.hf.var(1, "HF_TOKEN"), "hf_GivenToken12345");
  EXPECT_EQ(r.hf.var(1, "HF_XET_CACHE"), (r.config.models / ".cache/huggingface/xet").string());
  EXPECT_EQ(r.hf.var(1, "HF_HUB_DISABLE_PROGRESS_BARS"), "1");
  ::setenv("HF_TOKEN", "inherited-token", 1);
  // Takes the first result away, so the second fetch has to produce the file again.
  fs::remove(r.target());
  EXPECT_EQ(r.fetch(), "");
  ::unsetenv("HF_TOKEN");
  EXPECT_EQ(r.hf.var(2, "HF_TOKEN"), "<unset>");
}

// An exit status of 0 isn't enough: the file must be in staging, or the run counts as failed and
// is tried again.
TEST(HfRunner, TriesFourTimesSweepingLockFilesBetweenRuns) {
  fakes::CapturedLogs logs;
  // Exits 0 without the file, leaving a lock file behind; notes any lock file it finds.
  Runner r("[ -e \"$dir/.cache/huggingface/x/a.lock\" ] && echo stale >> \"$rec/saw\"\n"
           "mkdir -p \"$dir/.cache/huggingface/x\" && touch \"$dir/.cache/huggingface/x/a.lock\"\n");
  EXPECT_EQ(r.fetch(), "downloading sub/w.safetensors from owner/name: hf finished but sub/w.safetensors isn't in .trevik/staging");
  EXPECT_EQ(r.hf.runs(), 4);
  // The script writes this when it finds a lock file from the run before, so its absence shows
  // that the sweep came before each new run.
  EXPECT_FALSE(fs::exists(r.hf.rec / "saw"));
  for (auto attempt : {"attempt=2", "attempt=3", "attempt=4"}) {
    size_t n = 0;
    for (auto& l : logs.lines) n += l.find("running hf again") != std::string::npos && l.find(attempt) != std::string::npos;
    EXPECT_EQ(n, 1u) << attempt;
  }
  // Sweeps happen between runs, so four runs make three.
  EXPECT_EQ(logs.count("removed stale hf lock files"), 3u);
  EXPECT_FALSE(fs::exists(r.target()));
}

// Blank lines are dropped and the others trimmed, leaving eight. The last six begin at "short
// hf_abc", so "one" and the token line reach the log but not the error. The script's sleep makes
// the stderr line arrive last.
TEST(HfRunner, FailedRunsReportTheStatusAndTheLastSixLinesWithTokensHidden) {
  fakes::CapturedLogs logs;
  Runner r("echo one; echo; echo \"token $HF_TOKEN\"; echo \"short hf_abc\"\n"
           "for i in 3 4 5 6; do echo \"line $i\"; done\nsleep 0.2; echo '  on stderr  ' >&2\nexit 3\n");
  r.config.hf_retries = 0;
  EXPECT_EQ(r.fetch("sekrit-own-token"),
            "downloading sub/w.safetensors from owner/name: hf exited with exit status: 3: short hf_abc | line 3 | "
            "line 4 | line 5 | line 6 | on stderr");
  // This token lacks the hf_ prefix, so it is hidden because it is the one given to the run, not
  // because of its form.
  EXPECT_EQ(logs.count("sekrit-own-token"), 0u);
  EXPECT_EQ(logs.count("hf: token hf_<redacted>"), 1u);
  EXPECT_EQ(logs.count("hf: one"), 1u);
  // A signal is worded as such.
  Runner killed("kill -9 $$\n");
  killed.config.hf_retries = 0;
  // The program printed nothing, so the text ends right after the colon.
  EXPECT_EQ(killed.fetch(), "downloading sub/w.safetensors from owner/name: hf exited with signal: 9 (SIGKILL): ");
}

// The script starts a process of its own and hangs. Stopping must reach that one too, or it would
// live on after the download was given up.
TEST(HfRunner, ARunThatNeverGrowsIsStoppedWithItsWholeGroupAfterTheGrace) {
  fakes::CapturedLogs logs;
  Runner r(fakes::FakeHf::stalls());
  r.config.hf_retries = 0;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(r.fetch(), "downloading sub/w.safetensors from owner/name: hf added no bytes for 300ms and was stopped");
  auto took = std::chrono::steady_clock::now() - started;
  // The stall window is 300 ms, but a run isn't stopped before its grace has passed.
  EXPECT_GE(took, r.config.hf_grace);
  EXPECT_LT(took, r.config.hf_grace + 2s);
  EXPECT_EQ(logs.count("hf added no bytes; stopping it"), 1u);
  // The whole group goes within the stop grace (given a busy machine's delay to die).
  pid_t grandchild = std::stoi(slurp(r.hf.rec / "grandchild"));
  auto until = std::chrono::steady_clock::now() + 3s;
  while (!gone(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(grandchild));
}

// Once the grace is over, growth alone decides: each new byte starts the stall window again.
TEST(HfRunner, GrowthKeepsARunAliveAndTouchesTheLock) {
  // Grows for about 2 s, past the 1 s grace, then stalls; the stall window leaves room for a
  // heavily loaded machine between two steps (a full parallel test run has stretched one past 2 s).
  Runner r(fakes::FakeHf::grows(10, "0.2") + fakes::FakeHf::stalls());
  // These replace the scaled values: ten steps of 0.2 s outlast the 1 s grace, and the 5 s window
  // then runs out after the last one.
  r.config.hf_retries = 0;
  r.config.hf_grace = 1s;
  r.config.hf_stall = 5s;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(r.fetch(), "downloading sub/w.safetensors from owner/name: hf added no bytes for 5s and was stopped");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5000ms);
  ASSERT_FALSE(r.progress.empty());
  // All ten bytes were seen before the stall, and the sizes reported on the way didn't go down.
  EXPECT_EQ(r.progress.back(), 10u);
  EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
  auto image = lock::LockInfo::read(slurp(r.config.models / ".trevik/download.lock"));
  ASSERT_TRUE(image);
  EXPECT_GE(image->grew_at, lock::unix_now() - 6);  // touched at the last growth, one stall window ago
}

// The script isn't used here: the program's path leads nowhere, so starting it fails. The system's
// own words follow the prefix, so only the beginning is compared.
TEST(HfRunner, AMissingProgramFailsEveryAttemptWithTheStartingError) {
  Runner r("");
  r.config.hf = (r.dir.path / "no-such-hf").string();
  auto error = r.fetch();
  EXPECT_EQ(error.rfind("downloading sub/w.safetensors from owner/name: starting " + r.config.hf + ": ", 0), 0u) << error;
}

TEST(HfRunner, NamesPathsAndRedaction) {
  // A repository is exactly two non-empty parts around one slash, and neither part may start with
  // a dash.
  for (auto ok : {"owner/name", "a.b/c_d-e", "A1/b2"}) EXPECT_TRUE(valid_repo(ok)) << ok;
  for (auto bad : {"name", "owner/", "/name", "a/b/c", "-a/b", "a/-b", "a b/c", "a/b!", ""}) EXPECT_FALSE(valid_repo(bad)) << bad;
  for (auto ok : {"a/b-c", "x.safetensors", "a/b/c.bin"}) EXPECT_TRUE(valid_remote(ok)) << ok;
  // Refuses a part that starts with a dash, a step up with "..", an empty part and an absolute
  // path.
  for (auto bad : {"a/-b", "-x", "../x", "a//b", "/a", ""}) EXPECT_FALSE(valid_remote(bad)) << bad;

  // After hf_ at least eight letters or digits are needed: the seven of "hf_abcdefg" stay, eight
  // A's are hidden, and the dash behind them ends the match. A given token is hidden wherever it
  // occurs, but an empty one must match nothing.
  struct Case {
    const char* text;
    std::optional<std::string> token;
    const char* redacted;
  } cases[] = {
      {"use hf_abcdefgh1 now", std::nullopt, "use hf_<redacted> now"},
      {"hf_abcdefg is short", std::nullopt, "hf_abcdefg is short"},
      {"x hf_ y", std::nullopt, "x hf_ y"},
      {"a=hf_AAAAAAAA-b hf_BBBBBBBBBB", std::nullopt, "a=hf_<redacted>-b hf_<redacted>"},
      {"key sekrit and sekrit", std::string("sekrit"), "key hf_<redacted> and hf_<redacted>"},
      {"none here", std::string(""), "none here"},
  };
  for (auto& c : cases) EXPECT_EQ(redact(c.text, c.token), c.redacted) << c.text;
  // Another service's secret gets the neutral mark, and hf_ tokens in the same text are still
  // hidden.
  EXPECT_EQ(redact_secret("bearer civ-key-1 then hf_abcdefgh12", std::string("civ-key-1")),
            "bearer <redacted> then hf_<redacted>");
}

TEST(HfRunner, SizesAddUpOverWideAndDeepTreesWalkedTogether) {
  // Wider than the walkers' queue, deeper than one walker's share, with links and a pipe that
  // count for nothing; walked repeatedly, as the size poll does.
  fakes::TempDir dir;
  auto root = dir.path / "staging";
  uint64_t expected = 0;
  for (int a = 0; a < 90; ++a) {
    auto folder = "staging/" + std::to_string(a);
    fs::create_directories(dir.path / folder / "empty");
    // Folder a gets a % 4 files of a * 7 + b bytes: folder 6 has two, of 42 and 43 bytes, and
    // folder 4 has none.
    for (int b = 0; b < a % 4; ++b) {
      auto bytes = static_cast<size_t>(a * 7 + b);
      dir.write(folder + "/" + std::to_string(b) + "/f", std::string(bytes, 'x'));
      expected += bytes;
    }
  }
  fs::path deep = "staging/deep";
  for (int d = 0; d < 60; ++d) deep /= std::to_string(d);
  dir.write((deep / "bottom").string(), "12345");
  expected += 5;
  // Leads back to the deep tree, so following it would count its 5 bytes twice.
  fs::create_directory_symlink(root / "deep", root / "1/again");
  fs::create_symlink(root / "3/0/f", root / "3/linked");
  // Opening a pipe nobody writes to could block, so the walk must not try to read it.
  ASSERT_EQ(::mkfifo((root / "2/pipe").c_str(), 0600), 0);
  // The walkers share their work, so a timing mistake might show in some runs only; the first
  // wrong total stops the test.
  for (int run = 0; run < 20; ++run) ASSERT_EQ(tree_size(root), expected) << run;
}

TEST(HfRunner, SizesAndLockSweepsDoNotFollowLinks) {
  fakes::TempDir dir;
  dir.write("a/one", "1");
  dir.write("a/b/c/three", "333");
  dir.write("outside/big", std::string(1000, 'x'));
  fs::create_symlink(dir.path / "outside/big", dir.path / "a/link");
  fs::create_directory_symlink(dir.path / "outside", dir.path / "a/dirlink");
  // The files hold 1 + 3 bytes; following either link would add 1000.
  EXPECT_EQ(tree_size(dir.path / "a"), 4u);
  EXPECT_EQ(tree_size(dir.path / "missing"), 0u);

  auto cache = fs::path(".cache/huggingface");
  // Lock files lie below the hub cache of the models root and of the staging directory, and one
  // sweep covers both.
  auto a = dir.write(cache / "x/y/one.lock", "");
  auto b = dir.write(".trevik/staging" / cache / "two.lock", "");
  // Near misses: the ending is case-sensitive, and a file named just "lock" doesn't have it.
  auto keep1 = dir.write(cache / "x/one.LOCK", "");
  auto keep2 = dir.write(cache / "x/lock", "");
  auto target = dir.write("elsewhere/three.lock", "");
  fs::create_symlink(target, dir.path / cache / "linked.lock");
  EXPECT_EQ(sweep_hf_locks(dir.path), 2u);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  // The exists check follows links, so the linked entry passes only if both the link and its
  // target were left alone.
  for (auto& kept : {keep1, keep2, target, dir.path / cache / "linked.lock"}) EXPECT_TRUE(fs::exists(kept)) << kept;

  dir.write("empty", "");
  EXPECT_EQ(nonempty_size(dir.path / "a/one"), 1u);
  // An empty file and a directory give no size, so neither passes for a finished download.
  EXPECT_FALSE(nonempty_size(dir.path / "empty"));
  EXPECT_FALSE(nonempty_size(dir.path / "a"));
  // Unlike the tree walk, this follows a link and gives the size of the file behind it.
  EXPECT_EQ(nonempty_size(dir.path / "a/link"), 1000u);
}
