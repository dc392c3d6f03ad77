/*
 * Checks the downloads worker: which request it takes next, what it refuses, how it judges free
 * space, and what it reports. A Machine holds a models folder, a fake hub program and a coroutine
 * that plays trevik by reading the report channel and answering. Some tests start the worker and
 * send it views; others call download or file_download directly and compare the error text, where
 * an empty string means success. In both cases the work advances only while the test runs the
 * Machine's io_context, so reports sent near the end may need a further run_until before they can
 * be seen.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "downloads.hpp"
#include "error.hpp"
#include "fakes/async_run.hpp"
#include "fakes/captured_logs.hpp"
#include "fakes/fake_hf.hpp"
#include "fakes/file_text.hpp"
#include "fakes/temp_dir.hpp"
#include "storage_id.hpp"

using namespace agent;
using namespace agent::downloads;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGiB = 1ull << 30;

using fakes::slurp;

// Without bytes the size is unknown, which the worker treats differently from a size of 0: no
// progress is reported and the file doesn't count towards the space needed.
view::ModelFile model(const std::string& local, std::optional<uint64_t> bytes = std::nullopt,
                      const std::string& repo = "owner/name") {
  return {repo, "remote/" + fs::path(local).filename().string(), local, bytes};
}

view::DownloadRequest family(const std::string& id, std::vector<view::ModelFile> files, bool token = false) {
  return {id, "fam-" + id, std::move(files), token};
}

// Fills repo and remote for "hf" alone. For another source the test has to add what that source
// needs, such as civitai_url.
view::FileDownload single(const std::string& id, const std::string& source, const std::string& local) {
  view::FileDownload f;
  f.request_id = id;
  f.kind = "lora";
  f.source = source;
  f.local = local;
  if (source == "hf") {
    f.repo = "owner/name";
    f.remote = "loras/" + fs::path(local).filename().string();
  }
  return f;
}

// The worker's world: a models root, the fake hub program, and trevik played from the report
// channel (claims granted, a hub token handed out, unless a test says otherwise).
struct Machine {
  fakes::TempDir dir;
  fakes::FakeHf hf;
  DownloadConfig config;
  asio::io_context io;
  // Starts without a view, so a started worker has nothing to pick until a test sends one.
  view::Sender views{std::nullopt};
  std::optional<control::Reporter> reporter;
  std::unique_ptr<control::ReportReceiver> receiver;
  struct Seen {
    std::string name;
    json args;
    std::chrono::steady_clock::time_point at;
  };
  // Reports in the order they came off the channel, with their arrival times for the throttling
  // test.
  std::vector<Seen> seen;
  // Can be replaced in the middle of a test, since trevik() looks it up again for each report. The
  // returned JSON is sent as a successful answer; a refusal can't be expressed here, only a false
  // claim.
  std::function<json(const std::string& name, const json& args)> answer = [](const std::string& name, const json&) -> json {
    if (name == "trevik/agent:claimDownload") return true;
    if (name == "trevik/agent:downloadCredentials") return {{"hfToken", "hf_HandedOutToken1"}};
    return nullptr;
  };

  explicit Machine(const std::string& hf_body = fakes::FakeHf::writes()) : hf(dir.path, hf_body) {
    config = DownloadConfig::make(dir.path / "models").scaled(0.02);
    // The worker runs the fake program from this path. It sits beside the models folder, not in
    // it, so it can't turn up among the reported files.
    config.hf = hf.program.string();
    fs::create_directories(config.models);
    auto [r, rx] = control::report_channel();
    reporter.emplace(r);
    receiver = std::make_unique<control::ReportReceiver>(std::move(rx));
    // Spawned last because the coroutine uses receiver, and it must be running for direct calls
    // too: a download that asks for credentials waits for its answer.
    asio::co_spawn(io, trevik(), asio::detached);
  }
  awaitable<void> trevik() {
    for (;;) {
      auto report = co_await receiver->channel().receive();
      if (!report) co_return;
      // Recorded before it is answered, so once a test sees an effect of the answer, the report is
      // already in seen. Reports that expect no reply are recorded as well.
      seen.push_back({report->name, report->args, std::chrono::steady_clock::now()});
      if (report->reply) report->reply->send(control::Answer(answer(report->name, report->args)));
    }
  }
  void start() { asio::co_spawn(io, run(config, views.subscribe(), *reporter), asio::detached); }
  // Runs io in 10ms slices so that done can look at state between them. The last check comes after
  // the loop, so a condition met in the final slice still counts.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
    return done();
  }
  std::vector<json> args_of(const std::string& name) const {
    std::vector<json> out;
    for (auto& s : seen)
      if (s.name == "trevik/agent:" + name) out.push_back(s.args);
    return out;
  }
  // The names of the reports in order, progress left out, without the "trevik/agent:" prefix.
  std::vector<std::string> order() const {
    // Gives entries such as "claimDownload A"; the 13 characters cut off are the "trevik/agent:"
    // prefix. Progress is left out because its count depends on timing.
    std::vector<std::string> out;
    for (auto& s : seen)
      if (s.name != "trevik/agent:downloadProgress") out.push_back(s.name.substr(13) + " " + s.args.value("requestId", ""));
    return out;
  }
  // Runs one file download without the worker, so there is no claim and no failure report. The
  // result is the whole chain of error texts, or "" when it succeeded.
  std::string file_download_error(const view::FileDownload& request) {
    std::optional<std::string> token;
    try {
      fakes::run(io, file_download(config, request, {}, *reporter, token));
    } catch (const std::exception& e) {
      return chain_text(e);
    }
    return "";
  }
  std::string family_error(const view::DownloadRequest& request) {
    try {
      fakes::run(io, download(config, request, {}, *reporter));
    } catch (const std::exception& e) {
      return chain_text(e);
    }
    return "";
  }
  // Sets the size of the volume the models live on, from which free space is worked out, so tests
  // can get exact figures on whatever disk they run on.
  void quota(uint64_t bytes) { config.volume->set(storage_id::Volume{config.models, bytes}); }
  uint64_t disk_free() const { return storage_id::disk_space(config.models).first; }
};

}  // namespace

TEST(Downloads, FamiliesFirstInViewOrderThenFilesEachClaimedAndReportedDone) {
  fakes::CapturedLogs logs;
  Machine m;
  view::AgentView v;
  v.downloads = {family("A", {model("diffusion_models/a.safetensors", 7)}),
                 family("B", {model("diffusion_models/b.safetensors")}, true)};
  v.file_downloads = {single("F", "hf", "loras/x.safetensors")};
  // The third name points outside the models folder and must not be looked up or reported as
  // present, which the check on presentFiles below confirms.
  v.known_files = {"diffusion_models/a.safetensors", "loras/x.safetensors", "../escape"};
  m.start();
  m.views.send(v);
  ASSERT_TRUE(m.run_until([&] { return m.args_of("downloadDone").size() == 3; })) << testing::PrintToString(m.order());
  EXPECT_EQ(m.order(), (std::vector<std::string>{"claimDownload A", "downloadDone A", "claimDownload B",
                                                 "downloadCredentials B", "downloadDone B", "claimDownload F",
                                                 "downloadDone F"}));
  EXPECT_EQ(slurp(m.config.models / "diffusion_models/b.safetensors"), "weights");
  EXPECT_EQ(m.hf.var(1, "HF_TOKEN"), "<unset>");
  EXPECT_EQ(m.hf.var(2, "HF_TOKEN"), "hf_HandedOutToken1");
  // F's report comes last, after the other two files were fetched. b.safetensors isn't a known
  // file, so it appears in otherFiles with the 7 bytes of "weights".
  auto done = m.args_of("downloadDone")[2];
  EXPECT_EQ(done["requestId"], "F");
  EXPECT_EQ(done["presentFiles"], json({"diffusion_models/a.safetensors", "loras/x.safetensors"}));
  EXPECT_EQ(done["otherFiles"], json::parse(R"([{"path":"diffusion_models/b.safetensors","bytes":7}])"));
  EXPECT_GT(done["totalBytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(done["freeBytes"].is_number_unsigned());
  EXPECT_EQ(logs.count("download done"), 3u);
  EXPECT_FALSE(fs::exists(m.config.models / ".trevik/download.lock"));

  // A request another machine has is not run; the others rest while they stay in the view.
  m.answer = [](const std::string& name, const json& args) -> json {
    return name == "trevik/agent:claimDownload" && args["requestId"] != "C";
  };
  v.downloads.push_back(family("C", {model("diffusion_models/c.safetensors")}));
  m.views.send(v);
  ASSERT_TRUE(m.run_until([&] { return logs.count("another machine has this download") == 1; }));
  // The condition never holds, so this runs the full 200ms. That gives the worker time for a wrong
  // repeat claim; the total stays at 4, one each for A, B, F and C.
  m.run_until([] { return false; }, 200ms);
  EXPECT_EQ(m.args_of("claimDownload").size(), 4u);
  EXPECT_FALSE(fs::exists(m.config.models / "diffusion_models/c.safetensors"));
}

TEST(Downloads, APickedRequestRestsUnlessItLeftTheView) {
  using namespace std::chrono;
  auto t0 = steady_clock::now();
  const Duration rest = 600s;
  view::AgentView v;
  v.downloads = {family("A", {}), family("B", {})};
  v.file_downloads = {single("F", "hf", "loras/x.safetensors")};
  Cooldown cooldown;
  // Does what the worker does with a pick: notes the time, which starts the rest. It reads v by
  // reference, so changes to the view below count from the next call.
  auto id = [&](steady_clock::time_point now) {
    auto next = pick(cooldown, v, now, rest);
    if (!next) return std::string("none");
    cooldown[next->request_id()] = now;
    return next->request_id();
  };
  EXPECT_EQ(id(t0), "A");
  EXPECT_EQ(id(t0 + 1s), "B");
  EXPECT_EQ(id(t0 + 2s), "F");
  EXPECT_EQ(id(t0 + 3s), "none");
  // The rest ends exactly at 600s. A was picked at t0 and is free again, while B, picked at t0 +
  // 1s, has rested for 599s.
  EXPECT_EQ(id(t0 + 600s), "A") << "A's rest is over; B's is not";
  EXPECT_EQ(id(t0 + 600s), "none");
  // B and F leave the view, a pass sees it, and they come back: eligible at once, families first.
  auto full = v;
  v.downloads = {family("A", {})};
  v.file_downloads.clear();
  EXPECT_EQ(id(t0 + 601s), "none");
  // The map is checked directly because F's old rest would end at t0 + 602s anyway, so picking it
  // later doesn't prove that the pass forgot it.
  EXPECT_FALSE(cooldown.count("F"));
  v = full;
  EXPECT_EQ(id(t0 + 602s), "B");
  EXPECT_EQ(id(t0 + 603s), "F");
  // A request that leaves and comes back between two passes keeps its rest.
  v.downloads.erase(v.downloads.begin());
  // No pick runs between the removal and this line, so A's entry from t0 + 600s survives. A is
  // held back at 1199s and free at 1200s; B and F, picked at 602s and 603s, are still resting
  // then.
  v = full;
  EXPECT_EQ(id(t0 + 604s), "none");
  EXPECT_EQ(id(t0 + 1199s), "none");
  EXPECT_EQ(id(t0 + 1200s), "A");
}

TEST(Downloads, ProgressIsThrottledBoundedAndOnlyForKnownSizes) {
  Machine m(fakes::FakeHf::grows(10, "0.05"));
  view::AgentView v;
  // A's sizes add up to the 10 expected as bytesTotal, so progress covers the family and not one
  // file. N has no size, and without a total there is nothing to measure against.
  v.downloads = {family("A", {model("diffusion_models/a.safetensors", 6), model("diffusion_models/b.safetensors", 4)}),
                 family("N", {model("diffusion_models/n.safetensors")})};
  m.start();
  m.views.send(v);
  ASSERT_TRUE(m.run_until([&] { return m.args_of("downloadDone").size() == 2; }));
  std::vector<Machine::Seen> progress;
  for (auto& s : m.seen)
    if (s.name == "trevik/agent:downloadProgress") progress.push_back(s);
  // The spacing check below compares neighbours, so it needs at least two reports to test
  // anything.
  ASSERT_GE(progress.size(), 2u);
  for (size_t i = 0; i < progress.size(); ++i) {
    auto& a = progress[i].args;
    EXPECT_EQ(a["requestId"], "A") << "no progress without known sizes";
    EXPECT_EQ(a["bytesTotal"], 10);
    EXPECT_LE(a["bytesDone"].get<uint64_t>(), 10u);
    // Offered at least progress_every apart; seen here with the delivery's own jitter.
    if (i) {
      EXPECT_GE(progress[i].at - progress[i - 1].at, m.config.progress_every / 2);
    }
  }
}

TEST(Downloads, FailuresAreReportedWithSecretsHidden) {
  fakes::CapturedLogs logs;
  // The program prints a token of the usual hf_ shape and the one it was given, then fails. Its
  // output becomes part of the error, so both have to be hidden there and in the log.
  Machine m("echo \"tokens hf_LeakedUserToken9 and key=$HF_TOKEN\"\nexit 1\n");
  // Without retries each failing file is one run, which makes the run count below exact.
  m.config.hf_retries = 0;
  m.answer = [](const std::string& name, const json&) -> json {
    if (name == "trevik/agent:claimDownload") return true;
    return {{"hfToken", "own-key-123"}};
  };
  view::AgentView v;
  v.downloads = {family("U", {model("diffusion_models/ok.safetensors"), model("diffusion_models/bad.safetensors", {}, "bad")}),
                 family("T", {model("diffusion_models/t.safetensors")})};
  auto secret = single("S", "hf", "loras/s.safetensors");
  secret.needs_token = true;
  v.file_downloads = {secret};
  m.start();
  m.views.send(v);
  ASSERT_TRUE(m.run_until([&] { return m.args_of("downloadFailed").size() == 3; }));
  auto failed = m.args_of("downloadFailed");
  EXPECT_EQ(failed[0], json({{"requestId", "U"}, {"error", "trevik sent an unsafe repo \"bad\" for fam-U; refusing it"}}));
  // The two runs are T's and S's. U's first file is fine, but its files are all checked before the
  // first fetch.
  EXPECT_EQ(m.hf.runs(), 2) << "the bad file stops its family before anything is fetched";
  EXPECT_EQ(failed[1]["error"],
            "downloading remote/t.safetensors from owner/name: hf exited with exit status: 1: tokens hf_<redacted> and key=");
  // The handed-out key doesn't look like a hub token, so matching the hf_ shape wouldn't catch it;
  // it has to be hidden by its value.
  auto own = failed[2]["error"].get<std::string>();
  EXPECT_EQ(own.find("own-key-123"), std::string::npos) << own;
  EXPECT_NE(own.find("key=hf_<redacted>"), std::string::npos) << own;
  EXPECT_EQ(logs.count("LeakedUserToken"), 0u);
  EXPECT_EQ(logs.count("download failed"), 3u);
}

TEST(Downloads, FamilyFilesAreCheckedBeforeAnythingIsTouched) {
  struct Case {
    view::ModelFile file;
    const char* error;
  } cases[] = {
      {model(".trevik/outbox/a.json"), "trevik sent an unsafe local path \".trevik/outbox/a.json\" for fam-X; refusing it"},
      {model(".cache/x.safetensors"), "trevik sent an unsafe local path \".cache/x.safetensors\" for fam-X; refusing it"},
      {model("../x.safetensors"), "trevik sent an unsafe local path \"../x.safetensors\" for fam-X; refusing it"},
      {{"owner/name", "a/-b", "vae/v.safetensors", {}}, "trevik sent an unsafe remote path \"a/-b\" for fam-X; refusing it"},
      {{"owner/name", "-x", "vae/v.safetensors", {}}, "trevik sent an unsafe remote path \"-x\" for fam-X; refusing it"},
      {{"owner", "x", "vae/v.safetensors", {}}, "trevik sent an unsafe repo \"owner\" for fam-X; refusing it"},
  };
  for (auto& c : cases) {
    // A fresh Machine per case, so a .trevik folder could come only from this request. Its absence
    // shows that the refusal comes before the lock is taken.
    Machine m;
    // The valid file goes first, so a check made file by file during the download would already
    // have touched the disk.
    EXPECT_EQ(m.family_error(family("X", {model("vae/fine.safetensors"), c.file})), c.error);
    EXPECT_FALSE(fs::exists(m.config.models / ".trevik")) << c.error;
  }
  // A remote with a hyphen inside a part is fine; an empty family is done at once.
  Machine m;
  // Hyphens are refused just at the start of a path part, where a program could read them as an
  // option: "a/-b" is unsafe and "a/b-c" is not.
  EXPECT_EQ(m.family_error(family("X", {{"owner/name", "a/b-c", "vae/v.safetensors", {}}})), "");
  EXPECT_EQ(m.family_error(family("E", {})), "");
  EXPECT_TRUE(m.run_until([&] { return m.args_of("downloadDone").size() == 2; }));
}

TEST(Downloads, FreeSpaceComesFromTheVolumeQuota) {
  Machine m;
  // The figures below hold when the quota is the tighter limit, so a nearly full real disk would
  // change them.
  if (m.disk_free() < 11 * kGiB) GTEST_SKIP() << "needs 11 GiB of free disk for the quota figures";
  // 9.5 GiB free is shown as 9 and the need is rounded up, so the message never makes a shortage
  // look like enough space.
  m.quota(9 * kGiB + kGiB / 2);
  auto fam = family("Q", {model("vae/big.safetensors", 10 * kGiB), model("vae/unknown.safetensors")});
  EXPECT_EQ(m.family_error(fam), "not enough free space: fam-Q needs 10 GB and 9 GB is free");
  // A missing file of unknown size never fails the check; present files do not count.
  fs::create_directories(m.config.models / "vae");
  // Twelve bytes in place of 10 GiB: a file that is present is left out of the sum whatever its
  // size. That leaves the file of unknown size, which adds nothing.
  std::ofstream(m.config.models / "vae/big.safetensors") << "already here";
  EXPECT_EQ(m.family_error(fam), "");

  // A single file keeps the 10 GiB margin free beyond its size.
  m.quota(2 * kGiB + (1 << 20));
  auto one = single("S", "hf", "loras/s.safetensors");
  EXPECT_EQ(m.file_download_error(one), "not enough free space: this needs 10 GB with room to spare and 2 GB is free");
  // One byte on top of the 10 GiB margin rounds up to 11; without a size the margin alone gives
  // the 10 above.
  one.bytes = 1;
  EXPECT_EQ(m.file_download_error(one), "not enough free space: this needs 11 GB with room to spare and 2 GB is free");
  EXPECT_EQ(gib_up(50 * kGiB + 1 + 10 * kGiB), 61u);
  EXPECT_EQ(gib_down(60 * kGiB), 60u);
  EXPECT_EQ(gib_down(60 * kGiB - 1), 59u);
  // With no margin and no size the need is 0, so even 1 MiB is enough to start.
  m.config.free_margin = 0;
  m.quota(1 << 20);
  EXPECT_EQ(m.file_download_error(single("S", "hf", "loras/s.safetensors")), "");
}

TEST(Downloads, SizesPastTheCountAreRefusedNotWrapped) {
  Machine m;
  if (m.disk_free() < 2 * kGiB) GTEST_SKIP() << "needs 2 GiB of free disk for the quota figures";
  // Exactly 1 GiB is shown as 0 GB free: what the folder itself takes up comes off first, and the
  // rest is rounded down.
  m.quota(kGiB);
  // Twice this value plus 2 is 2^64, which wraps to 0 and would pass the space check. Adding must
  // stop at UINT64_MAX instead; rounded up to GiB that is 2^34, the 17179869184 in the message.
  const uint64_t huge = (1ull << 63) - 1;
  // Summed in 64 bits these would come to 0 bytes.
  auto fam = family("W", {model("vae/a.safetensors", huge), model("vae/b.safetensors", huge), model("vae/c.safetensors", 2)});
  EXPECT_EQ(m.family_error(fam), "not enough free space: fam-W needs 17179869184 GB and 0 GB is free");
  auto one = single("S", "hf", "loras/s.safetensors");
  one.bytes = UINT64_MAX;
  EXPECT_EQ(m.file_download_error(one),
            "not enough free space: this needs 17179869184 GB with room to spare and 0 GB is free");
  // Here the sum reaches the maximum exactly, without overflowing; one more byte in the next line
  // has to give the same value.
  EXPECT_EQ(add_bytes(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(add_bytes(UINT64_MAX - 1, 2), UINT64_MAX);
  EXPECT_EQ(add_bytes(3, 4), 7u);
}

TEST(Downloads, SingleFilesAreRefusedByTheirSourceAndPath) {
  // A single file may go under loras or diffusion_models and must end in .safetensors in any case.
  // vae is refused here although a family may put files there.
  for (auto ok : {"loras/x.safetensors", "diffusion_models/a/b.SafeTensors"}) EXPECT_TRUE(file_local(ok)) << ok;
  for (auto bad : {"loras.safetensors", "vae/x.safetensors", "loras/x.bin", "loras/../x.safetensors", "/loras/x.safetensors", "loras/"})
    EXPECT_FALSE(file_local(bad)) << bad;

  // Takes the request by value and returns the changed copy, so the cases below don't affect each
  // other or the base requests.
  auto with = [](view::FileDownload f, std::function<void(view::FileDownload&)> change) {
    change(f);
    return f;
  };
  auto hf = single("S", "hf", "loras/s.safetensors");
  auto civitai = single("S", "civitai", "loras/s.safetensors");
  civitai.civitai_url = "https://civitai.com/api/download/models/1";
  // credentials is how often the key is asked for before the refusal. It is 1 just for the case
  // that needs a token and has a valid path and URL; a malformed request must fail before a secret
  // is requested.
  struct Case {
    view::FileDownload request;
    const char* error;
    size_t credentials;
  } cases[] = {
      {with(hf, [](auto& f) { f.local = "vae/s.safetensors"; }), "trevik sent an unsafe local path \"vae/s.safetensors\"; refusing it", 0},
      {with(hf, [](auto& f) { f.repo.reset(); }), "trevik sent a Hugging Face download without its repo and path", 0},
      {with(hf, [](auto& f) { f.repo = "a/b/c"; }), "trevik sent an unsafe repo \"a/b/c\"; refusing it", 0},
      {with(hf, [](auto& f) { f.remote = "models/-x.bin"; }), "trevik sent an unsafe remote path \"models/-x.bin\"; refusing it", 0},
      {with(civitai, [](auto& f) { f.civitai_url.reset(); }), "trevik sent a Civitai download without its URL", 0},
      {civitai, "trevik gave no Civitai key for this download", 0},
      {with(civitai, [](auto& f) { f.needs_token = true; }), "trevik gave no Civitai key for this download", 1},
      {with(hf, [](auto& f) { f.source = "HF"; }), "trevik sent a download from \"HF\", which this agent doesn't know", 0},
  };
  for (auto& c : cases) {
    Machine m;
    // The answer holds no Civitai key, and its hfToken is a number, so asking for credentials
    // gains nothing and the error stays the same.
    m.answer = [](const std::string&, const json&) -> json { return {{"hfToken", 5}}; };
    EXPECT_EQ(m.file_download_error(c.request), c.error);
    EXPECT_EQ(m.args_of("downloadCredentials").size(), c.credentials) << c.error;
    EXPECT_EQ(m.hf.runs(), 0) << c.error;
    EXPECT_FALSE(fs::exists(m.config.models / ".trevik/download.lock")) << c.error;
  }

  // A non-empty file at the target is done at once, without credentials; an empty one is fetched.
  Machine m;
  // The request needs a token so the test can tell the two outcomes apart: an existing file asks
  // for no credentials, a real fetch does.
  auto asked = with(hf, [](auto& f) { f.needs_token = true; });
  fs::create_directories(m.config.models / "loras");
  std::ofstream(m.config.models / "loras/s.safetensors") << "here";
  EXPECT_EQ(m.file_download_error(asked), "");
  EXPECT_TRUE(m.run_until([&] { return m.args_of("downloadDone").size() == 1; }));
  EXPECT_TRUE(m.args_of("downloadCredentials").empty());
  // Cuts the file to 0 bytes. An empty file doesn't count as downloaded, so this time the hub
  // program runs, and as the first call started none, this is run 1.
  std::ofstream(m.config.models / "loras/s.safetensors", std::ios::trunc).close();
  EXPECT_EQ(m.file_download_error(asked), "");
  EXPECT_EQ(slurp(m.config.models / "loras/s.safetensors"), "weights");
  EXPECT_EQ(m.hf.var(1, "HF_TOKEN"), "hf_HandedOutToken1");
}

TEST(Downloads, ADownloadThatLostItsLockStopsAndLeavesTheNewHoldersLock) {
  fakes::CapturedLogs logs;
  Machine m(fakes::FakeHf::grows(100, "0.05"));
  m.config.hf_retries = 0;
  auto lock_path = m.config.models / ".trevik/download.lock";
  // Built by this same process, so the identity would otherwise match the agent's own; the changed
  // boot_id makes it another holder.
  auto theirs = lock::identity("their-family", lock::unix_now());
  theirs.boot_id = "the-new-holder";
  // The timer is on the same io_context as the download, so it fires while family_error is
  // running, in the middle of the fetch.
  asio::steady_timer takeover(m.io, 400ms);
  takeover.async_wait([&](auto) { std::ofstream(lock_path, std::ios::trunc) << theirs.to_json(); });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(m.family_error(family("L", {model("diffusion_models/l.safetensors", 100)})),
            "another agent took over the download lock");
  // The bound separates noticing the takeover during the fetch from noticing it after the fetch
  // has ended.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(fs::exists(m.config.models / "diffusion_models/l.safetensors"));
  // Cleaning up must compare the lock with the agent's own identity before removing it. Removing
  // it unconditionally would leave the new holder without a lock and let a third agent in.
  EXPECT_EQ(slurp(lock_path), theirs.to_json());
  EXPECT_EQ(logs.count("the download lock is no longer this agent's"), 1u);
}
