// Single-file requests: one model file from the model hub or from Civitai.
#include "civitai.hpp"
#include "downloads.hpp"
#include "error.hpp"
#include "hf.hpp"

namespace agent::downloads {
namespace fs = std::filesystem;
using values::json;
namespace {

// Any source other than "civitai" reads hfToken. A reply without that member, or with one that
// isn't a string, gives no token.
std::optional<std::string> token_for(const json& reply, const std::string& source) {
  const char* member = source == "civitai" ? "civitaiToken" : "hfToken";
  if (reply.is_object() && reply.contains(member) && reply[member].is_string()) return reply[member].get<std::string>();
  return std::nullopt;
}

// repo and remote are optional in a single-file request, as a Civitai download doesn't use them,
// so their presence is checked here before either is dereferenced.
awaitable<void> fetch_hf(const DownloadConfig& config, const view::FileDownload& request, const fs::path& target,
                         const std::optional<std::string>& token, std::shared_ptr<lock::DownloadLock> lock,
                         Progress progress) {
  if (!request.repo || !request.remote) throw Error("trevik sent a Hugging Face download without its repo and path");
  if (!valid_repo(*request.repo)) throw Error("trevik sent an unsafe repo " + quoted(*request.repo) + "; refusing it");
  if (!valid_remote(*request.remote))
    throw Error("trevik sent an unsafe remote path " + quoted(*request.remote) + "; refusing it");
  co_await run_blocking([&] { return sweep_hf_locks(config.models); });
  view::ModelFile file{*request.repo, *request.remote, request.local, request.bytes};
  co_await fetch_file(config, file, target, token, std::move(lock), std::move(progress));
}

// Runs under the file's lock. A target that already has content skips the space check, the
// credentials and the fetch, and goes straight to the done report; its size isn't compared with
// request.bytes.
awaitable<void> body(const DownloadConfig& config, const view::FileDownload& request, const fs::path& local,
                     const std::vector<std::string>& known, const control::Reporter& reporter,
                     std::optional<std::string>& token_cell, std::shared_ptr<lock::DownloadLock> lock) {
  auto target = config.models / local;
  if (!nonempty_size(target)) {
    auto free = free_bytes(config);
    // The margin is added even when the size is unknown, so such a request still needs free_margin
    // bytes. A file of 4 GB with a margin of 2 GB needs 6 GB.
    uint64_t need = add_bytes(request.bytes.value_or(0), config.free_margin);
    if (free < need)
      throw Error("not enough free space: this needs " + std::to_string(gib_up(need)) +
                  " GB with room to spare and " + std::to_string(gib_down(free)) + " GB is free");
    std::optional<std::string> token;
    if (request.needs_token) {
      auto ask = control::Report::mutation("trevik/agent:downloadCredentials", request_args(request.request_id));
      auto reply = co_await reporter.ask(std::move(ask));
      token = token_for(reply, request.source);
    }
    // Stored before the transfer starts, so the caller has the token even when the fetch throws.
    token_cell = token;
    uint64_t total = request.bytes.value_or(0);
    auto reports = std::make_shared<ProgressReports>(co_await asio::this_coro::executor, reporter, request.request_id,
                                                     config.progress_every);
    // Each progress call also touches the lock. The callback holds its own share of the lock and
    // of the reports, so both last as long as it does. total is 0 when the size wasn't given.
    Progress progress = [lock, reports, total](uint64_t done) {
      lock->touch(true);
      reports->offer(done, total);
    };
    if (request.source == "hf") {
      co_await fetch_hf(config, request, target, token, lock, progress);
    } else if (request.source == "civitai") {
      if (!request.civitai_url) throw Error("trevik sent a Civitai download without its URL");
      // Covers both a reply without a usable key and a request that never asked for one, since the
      // token is dereferenced for the fetch below.
      if (!token) throw Error("trevik gave no Civitai key for this download");
      auto staging = config.models / ".trevik" / "staging" / "files" / (local.filename().string() + ".part");
      civitai::Fetch job{*request.civitai_url, *token, request.sha256, staging, target, lock, progress};
      co_await civitai::fetch(config.civitai, std::move(job));
    } else {
      // Reached only when the file is absent, so an unknown source with its target in place is
      // still reported as done.
      throw Error("trevik sent a download from " + quoted(request.source) + ", which this agent doesn't know");
    }
  }
  co_await report_done(config, request.request_id, known, reporter);
}

}  // namespace

// The path is checked before the lock is taken, and the lock is keyed by the requested local path.
// token is an output: it is left as it was when the file is already present or an earlier check
// throws.
awaitable<void> file_download(const DownloadConfig& config, const view::FileDownload& request,
                              const std::vector<std::string>& known, const control::Reporter& reporter,
                              std::optional<std::string>& token) {
  auto local = file_local(request.local);
  if (!local) throw Error("trevik sent an unsafe local path " + quoted(request.local) + "; refusing it");
  co_await locked(config, request.local, [&](std::shared_ptr<lock::DownloadLock> lock) {
    return body(config, request, *local, known, reporter, token, std::move(lock));
  });
}

}  // namespace agent::downloads
