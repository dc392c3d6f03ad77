/*
 * Runs whole Civitai downloads against two scripted servers on loopback, one as the site and one
 * as the file host it redirects to. A test sets the answers and the config, calls `fetch`, and
 * gets an empty string or the full error text. It then looks at the requests each server received,
 * the reported progress, and the staging and target paths. The fixture holds a real download lock
 * in a temporary models folder, which each fetch is given.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>

#include "civitai.hpp"
#include "error.hpp"
#include "fakes/async_run.hpp"
#include "fakes/captured_logs.hpp"
#include "fakes/fake_file_host.hpp"
#include "fakes/file_text.hpp"
#include "fakes/temp_dir.hpp"

using namespace agent;
using fakes::FileAnswer;
namespace fs = std::filesystem;

namespace {

const std::string kBody = "safetensors weights";

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (auto c : d) {
    static const char k[] = "0123456789abcdef";
    // Each byte gives two digits, high half first: 0xa3 becomes `a` and then `3`.
    hex += k[c >> 4];
    hex += k[c & 15];
  }
  return hex;
}

std::string upper(std::string s) {
  // `toupper` is undefined for negative values, which a plain `char` may hold, hence the cast to
  // unsigned first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using fakes::slurp;

// Civitai and its file host on loopback, with scripted answers, and one fetch into a models root.
struct Civitai {
  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // paths below derive from it and because it must outlast the lock kept inside it.
  fakes::TempDir dir;
  // The servers look these up through `this` at each request, so a test can replace an answer
  // between two fetches. They are declared ahead of the servers so that they outlive them. Because
  // `this` is captured, the fixture must not be copied or moved.
  std::function<FileAnswer(const fakes::FileRequest&)> site, files = [](const fakes::FileRequest&) {
    return FileAnswer::of(200, kBody);
  };
  fakes::FakeFileHost civitai{[this](const fakes::FileRequest& r) { return site(r); }};
  fakes::FakeFileHost host{[this](const fakes::FileRequest& r) { return files(r); }};
  downloads::CivitaiConfig config;
  std::vector<uint64_t> progress;
  std::shared_ptr<lock::DownloadLock> lock;
  fs::path staging = dir.path / ".trevik/staging/files/x.safetensors.part", target = dir.path / "loras/x.safetensors";

  Civitai() {
    config.base = civitai.url();
    // The loopback servers speak plain http, which the redirect check would refuse otherwise.
    config.https_only = false;
    // Short, so that the stalled answers in the time limit test run into it quickly.
    config.timeout = 1s;
    // Set here and not beside its declaration, since it needs the address of `host`, which is
    // built later than `site`.
    site = [this](const fakes::FileRequest&) { return FileAnswer::redirect(307, host.url() + "/files/x?sig=abc"); };
    lock = std::get<0>(lock::try_acquire(dir.path, "loras/x.safetensors", lock::Timing{}));
  }
  std::string url() const { return civitai.url() + "/api/download/models/1?type=Model"; }
  // Returns the error with its causes as one text, or an empty string on success. Each call has
  // its own io_context, and an empty `address` means the fixture's usual URL. The staging path,
  // target and lock are shared between calls, so a second fetch meets what the first one left.
  std::string fetch(std::optional<std::string> sha = std::nullopt, std::string address = "") {
    asio::io_context io;
    civitai::Fetch job{address.empty() ? url() : address, "civ-key", std::move(sha), staging, target, lock,
                       [this](uint64_t n) { progress.push_back(n); }};
    try {
      fakes::run(io, civitai::fetch(config, std::move(job)));
    } catch (const std::exception& e) {
      return chain_text(e);
    }
    return "";
  }
};

}  // namespace

TEST(Civitai, UrlsAreCheckedBeforeAnyRequest) {
  downloads::CivitaiConfig config;  // https://civitai.com
  // Only a parameter named `token` is refused: `tokens` as a name and `token` as a value both
  // pass.
  EXPECT_EQ(civitai::check_url("https://civitai.com/api/download/models/1?tokens=1&x=token", config).host, "civitai.com");
  // The host is compared without regard to case, and 443 is the default port of https, so the
  // origin drops it.
  EXPECT_EQ(civitai::check_url("https://CivitAI.com:443/api/download/models/1", config).origin, "https://civitai.com");
  // Scheme, host and port must all match the configured base; a subdomain counts as another host.
  // The parameter name is compared without case and after decoding: `%74` is `t`, so `%74oken` is
  // caught as well.
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"not a url", "trevik sent an unreadable Civitai URL"},
      {"/api/download/models/1", "trevik sent an unreadable Civitai URL"},
      {"http://civitai.com/api/download/models/1", "trevik sent a Civitai URL on another host; refusing it"},
      {"https://civitai.com:8443/api/download/models/1", "trevik sent a Civitai URL on another host; refusing it"},
      {"https://cdn.civitai.com/api/download/models/1", "trevik sent a Civitai URL on another host; refusing it"},
      {"ftp://civitai.com/x", "trevik sent a Civitai URL on another host; refusing it"},
      {"https://civitai.com/api/download/models/1?token=abc", "trevik sent a Civitai URL with a token in it; refusing it"},
      {"https://civitai.com/api/download/models/1?a=1&ToKeN=abc", "trevik sent a Civitai URL with a token in it; refusing it"},
      {"https://civitai.com/api/download/models/1?%74oken=abc", "trevik sent a Civitai URL with a token in it; refusing it"},
  };
  for (auto& c : cases) {
    try {
      civitai::check_url(c.url, config);
      ADD_FAILURE() << c.url;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.url;
    }
  }
  // A refused URL ends the fetch before any request.
  Civitai c;
  // The usual URL already has a query, so this adds a second parameter and the check has to look
  // past the first.
  EXPECT_EQ(c.fetch(std::nullopt, c.url() + "&token=1"), "trevik sent a Civitai URL with a token in it; refusing it");
  EXPECT_TRUE(c.civitai.requests().empty());
}

TEST(Civitai, TheKeyGoesToCivitaiOnlyAndTheFileIsCheckedAndPlaced) {
  Civitai c;
  // The expected checksum is given in capitals while digests are usually written in small letters,
  // so the comparison must ignore case.
  EXPECT_EQ(c.fetch(upper(sha256_hex(kBody))), "");
  EXPECT_EQ(slurp(c.target), kBody);
  EXPECT_FALSE(fs::exists(c.staging));
  auto asked = c.civitai.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/api/download/models/1?type=Model");
  EXPECT_EQ(asked[0].headers["authorization"], "Bearer civ-key");
  // `rfind` with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(asked[0].headers["user-agent"].rfind("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", 0), 0u);
  auto served = c.host.requests();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].target, "/files/x?sig=abc");
  // The redirect leads to another server, and the key must not travel along with it.
  EXPECT_EQ(served[0].headers.count("authorization"), 0u);
  ASSERT_FALSE(c.progress.empty());
  EXPECT_EQ(c.progress.back(), kBody.size());
  // Without a checksum any non-empty body is taken; a direct 200 from Civitai is streamed too.
  c.site = [](const fakes::FileRequest&) { return FileAnswer::of(200, "direct"); };
  EXPECT_EQ(c.fetch(), "");
  // The target still held the first fetch's file, so a new download replaces what is there.
  EXPECT_EQ(slurp(c.target), "direct");
}

TEST(Civitai, ALargeBodyIsWrittenAndHashedInOrder) {
  // Many buffers' worth, past the page cache window, its end in the middle of a buffer, after a
  // small first piece.
  const uint64_t generated = (75ull << 20) + 12345;
  std::string body(4 + generated, '\0');
  body.replace(0, 4, "head");
  // The generated bytes count from their own start, not the body's: byte 0 of the pattern stands
  // at offset 4, behind `head`.
  for (uint64_t i = 0; i < generated; ++i) body[4 + i] = fakes::generated_byte(i);
  Civitai c;
  c.files = [&](const fakes::FileRequest&) {
    FileAnswer a = FileAnswer::of(200, "head");
    // The host sends this many pattern bytes after the first piece, so the test needn't script the
    // large body itself.
    a.generated = generated;
    return a;
  };
  EXPECT_EQ(c.fetch(sha256_hex(body)), "");
  // Compared inside `EXPECT_TRUE` because a failing `EXPECT_EQ` would print both strings, some 75
  // MiB each.
  EXPECT_TRUE(slurp(c.target) == body);
  EXPECT_FALSE(fs::exists(c.staging));
  ASSERT_FALSE(c.progress.empty());
  // Progress is a running total: it may repeat a value but not fall, and it ends at the full size.
  EXPECT_TRUE(std::is_sorted(c.progress.begin(), c.progress.end()));
  EXPECT_EQ(c.progress.back(), body.size());
}

TEST(Civitai, AFailedWriteIsFinalWhereverItHappens) {
  // The file size limit makes the kernel refuse writes past it (EFBIG) instead of a full disk.
  struct Limit {
    rlimit saved{};
    void (*handler)(int);
    // The signal is ignored before the limit drops. By default SIGXFSZ ends the process; once
    // ignored, the write returns EFBIG and the code under test can report it.
    explicit Limit(rlim_t bytes) : handler(std::signal(SIGXFSZ, SIG_IGN)) {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      rlimit low = saved;
      // Only the soft limit is lowered. A process may raise that again up to its hard limit
      // without privileges, which the destructor relies on.
      low.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &low);
    }
    // The limit goes back up before the signal handler returns, so no write can meet the low limit
    // with the default action in place.
    ~Limit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, handler);
    }
  };
  struct Case {
    const char* what;
    // The largest file size allowed, in bytes. In the first case it is 4 while the body has 19, so
    // the file can take 4 bytes and no more.
    rlim_t limit;
    // Bytes sent after the short body. Each later case lets more through before the failure: 100
    // KiB of 3 MiB, 2 MiB of 40 MiB, 73 MiB of 80 MiB.
    uint64_t generated;
  } cases[] = {
      {"at the end of a short body", 4, 0},
      {"within the first buffer", 100 << 10, 3 << 20},
      {"after the buffers have filled", 2 << 20, 40ull << 20},
      {"after written parts have left the page cache", 73 << 20, 80ull << 20},
  };
  for (auto& k : cases) {
    Civitai c;
    c.files = [&](const fakes::FileRequest&) {
      FileAnswer a = FileAnswer::of(200, kBody);
      a.generated = k.generated;
      return a;
    };
    std::string error;
    {
      // The limit holds for the whole process, so it is kept to the fetch alone and is lifted
      // before the checks run.
      Limit limit(k.limit);
      error = c.fetch();
    }
    EXPECT_EQ(error, "writing " + c.staging.string() + ": File too large") << k.what;
    // One request shows that a failed write isn't retried, unlike a failed transfer.
    EXPECT_EQ(c.host.requests().size(), 1u) << k.what;
    EXPECT_FALSE(fs::exists(c.staging)) << k.what;
    EXPECT_FALSE(fs::exists(c.target)) << k.what;
  }
}

TEST(Civitai, RetryableFailuresAreTriedFourTimesAndFinalOnesOnce) {
  fakes::CapturedLogs logs;
  Civitai c;
  std::atomic<int> served{0};
  // Requests 1 to 3 get a 503 and the fourth gets the file, which is the last try the default
  // config allows.
  c.files = [&](const fakes::FileRequest&) { return ++served <= 3 ? FileAnswer::of(503) : FileAnswer::of(200, kBody); };
  EXPECT_EQ(c.fetch(), "");
  EXPECT_EQ(served.load(), 4);
  // Three failures and three new tries; the fourth try succeeds and logs neither. Both counts are
  // read before the next fetch adds its own lines.
  EXPECT_EQ(logs.count("downloading from Civitai again"), 3u);
  EXPECT_EQ(logs.count("Civitai download failed"), 3u);
  // Counting on from -100 keeps the number below 3 for more than a hundred requests, so all four
  // tries get a 503 and the last error is what comes out.
  served = -100;
  fs::remove(c.target);
  EXPECT_EQ(c.fetch(), "Civitai's file host answered HTTP 503");
  EXPECT_FALSE(fs::exists(c.staging));

  struct Case {
    // A null entry keeps the fixture's default for that server, so each case changes only one
    // side.
    std::function<FileAnswer(const fakes::FileRequest&)> site, files;
    const char* error;
    // How often Civitai itself is asked: 4 where the failure may pass, 1 where it is final.
    size_t asks;
  } cases[] = {
      {[](auto&) { return FileAnswer::of(401); }, nullptr,
       "Civitai refused the API key (HTTP 401). Check the Civitai key in team settings, and that the model can be downloaded.", 1},
      {[](auto&) { return FileAnswer::of(403); }, nullptr,
       "Civitai refused the API key (HTTP 403). Check the Civitai key in team settings, and that the model can be downloaded.", 1},
      {[](auto&) { return FileAnswer::of(404); }, nullptr, "Civitai has no such file (HTTP 404)", 1},
      {[](auto&) { return FileAnswer::of(429); }, nullptr, "Civitai answered HTTP 429", 4},
      {[](auto&) { return FileAnswer::of(302); }, nullptr, "Civitai's redirect had no Location", 4},
      {[&](auto&) { return FileAnswer::redirect(302, "/models/1/page"); }, nullptr,
       "Civitai sent this download to the model's page instead of the file, so it can't be downloaded with an API key "
       "(its creator may allow downloads only on 127.0.0.1, or it may be in early access)", 1},
      {nullptr, [&](auto&) { return FileAnswer::redirect(302, c.host.url() + "/again"); },
       "Civitai's file host redirected again (HTTP 302); not following it", 1},
      {nullptr, [](auto&) { return FileAnswer::of(410); }, "Civitai's file host answered HTTP 410", 1},
      {nullptr, [](auto&) { return FileAnswer::of(429); }, "Civitai's file host answered HTTP 429", 4},
      {nullptr, [](auto&) { return FileAnswer::of(200); }, "Civitai sent an empty file", 4},
  };
  for (auto& k : cases) {
    Civitai t;
    if (k.site) t.site = k.site;
    if (k.files) t.files = k.files;
    EXPECT_EQ(t.fetch(), k.error);
    // Counted at Civitai even when the file host fails, because each new try starts with the
    // original URL and gets a new redirect.
    EXPECT_EQ(t.civitai.requests().size(), k.asks) << k.error;
    EXPECT_FALSE(fs::exists(t.staging)) << k.error;
    EXPECT_FALSE(fs::exists(t.target)) << k.error;
  }
  // A checksum mismatch deletes the file; nothing is at the target or in staging.
  Civitai t;
  t.files = [](auto&) { return FileAnswer::of(200, "other bytes"); };
  EXPECT_EQ(t.fetch(sha256_hex(kBody)), "the file's sha256 is " + sha256_hex("other bytes") + ", not the " +
                                            sha256_hex(kBody) + " Civitai lists; it was deleted");
  // A wrong checksum is final: the file is not fetched a second time.
  EXPECT_EQ(t.civitai.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(t.staging));
  EXPECT_FALSE(fs::exists(t.target));
}

TEST(Civitai, TimeLimitsAndNonHttpsRedirects) {
  Civitai c;
  // One try only; otherwise each stall below would be waited out four times.
  c.config.retries = 0;
  // A body that stops between two chunks for longer than the limit.
  c.files = [](const fakes::FileRequest&) {
    FileAnswer a = FileAnswer::of(200, "first");
    // The pause of 2.5 s is longer than the limit of 1 s, so the fetch gives up before the second
    // chunk comes.
    a.body.push_back({"second", 2500ms});
    return a;
  };
  EXPECT_EQ(c.fetch(), "no bytes from Civitai for 1s");
  EXPECT_FALSE(fs::exists(c.staging));
  // A slow body that never pauses that long is taken.
  c.files = [](const fakes::FileRequest&) {
    FileAnswer a = FileAnswer::of(200, "a");
    // Four pauses of 0.4 s make 1.6 s in all, more than the limit, yet no single one reaches it.
    // The limit is on silence, not on the whole transfer.
    for (int i = 0; i < 4; ++i) a.body.push_back({"b", 400ms});
    return a;
  };
  EXPECT_EQ(c.fetch(), "");
  EXPECT_EQ(slurp(c.target), "abbbb");
  // No answer at all.
  c.site = [](const fakes::FileRequest&) {
    FileAnswer a = FileAnswer::of(404);
    a.head_pause = 2500ms;
    return a;
  };
  EXPECT_EQ(c.fetch(), "Civitai didn't answer for 1s");
  // With https_only, a redirect to plain http is refused.
  Civitai strict;
  // The first URL is plain http too and still passes, since it matches the configured base;
  // `https_only` shows its effect at the redirect.
  strict.config.https_only = true;
  EXPECT_EQ(strict.fetch(), "Civitai redirected to a non-https URL; refusing it");
  EXPECT_TRUE(strict.host.requests().empty());
}

TEST(Civitai, AFetchThatLostItsLockStopsAtItsNextChunk) {
  Civitai c;
  c.files = [](const fakes::FileRequest&) {
    FileAnswer a = FileAnswer::of(200, "first");
    for (int i = 0; i < 20; ++i) a.body.push_back({"more", 50ms});
    return a;
  };
  auto theirs = lock::identity("other", lock::unix_now());
  theirs.boot_id = "new-holder";
  auto lock_path = c.dir.path / ".trevik/download.lock";
  // The new lock object keeps the identity of the old one, while the record written next names
  // another holder. The fixture's own lock is let go first and the file written after it, so the
  // foreign record is what a later touch reads.
  c.lock = std::make_shared<lock::DownloadLock>(lock_path, c.lock->info(), 0s);
  std::ofstream(lock_path, std::ios::trunc) << theirs.to_json();
  // The first progress touch finds the other holder.
  auto held = c.lock;
  asio::io_context io;
  // Progress is tied to the lock here: each report touches it. The body's 20 further chunks take
  // about a second, so the loss shows while the transfer is still going on.
  civitai::Fetch job{c.url(), "civ-key", std::nullopt, c.staging, c.target, held, [held](uint64_t) { held->touch(true); }};
  std::string error;
  try {
    fakes::run(io, civitai::fetch(c.config, std::move(job)));
  } catch (const std::exception& e) {
    error = chain_text(e);
  }
  EXPECT_EQ(error, "another agent took over the download lock");
  EXPECT_FALSE(fs::exists(c.staging));
  EXPECT_FALSE(fs::exists(c.target));
  // Losing the lock isn't retried, though the default number of retries is left in place here.
  EXPECT_EQ(c.civitai.requests().size(), 1u);
}
