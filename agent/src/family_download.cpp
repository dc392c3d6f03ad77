// Family requests: every file of a model family made present, one after another.
#include "downloads.hpp"
#include "error.hpp"
#include "hf.hpp"

namespace agent::downloads {
namespace fs = std::filesystem;
using values::json;
namespace {

// A requested file together with its local path as accepted by family_local; the download code
// uses this path, not the raw text in file.local.
struct Checked {
  view::ModelFile file;
  fs::path local;
};

// Checks the whole list before anything is fetched, so one bad entry refuses the entire family.
// refuse only builds the error; the throw stands at each check.
std::vector<Checked> checked_files(const view::DownloadRequest& request) {
  std::vector<Checked> out;
  auto refuse = [&](const char* what, const std::string& value) {
    return Error("trevik sent an unsafe " + std::string(what) + " " + quoted(value) + " for " + request.family +
                 "; refusing it");
  };
  for (auto& f : request.files) {
    if (!valid_repo(f.repo)) throw refuse("repo", f.repo);
    auto local = family_local(f.local);
    if (!local) throw refuse("local path", f.local);
    if (!valid_remote(f.remote)) throw refuse("remote path", f.remote);
    out.push_back({f, *local});
  }
  return out;
}

// The token member of a credentials reply, when it is a string.
std::optional<std::string> token_in(const json& reply, const char* member) {
  if (reply.is_object() && reply.contains(member) && reply[member].is_string()) return reply[member].get<std::string>();
  return std::nullopt;
}

// Runs under the family's lock. It totals the sizes, checks the space, then fetches the absent
// files in order; the first failure ends the request, and files already in place are skipped on a
// later try.
awaitable<void> download_locked(const DownloadConfig& config, const view::DownloadRequest& request,
                                const std::vector<Checked>& files, const std::vector<std::string>& known,
                                const control::Reporter& reporter, std::shared_ptr<lock::DownloadLock> lock) {
  co_await run_blocking([&] { return sweep_hf_locks(config.models); });
  std::optional<std::string> token;
  if (request.needs_token) {
    auto ask = control::Report::mutation("trevik/agent:downloadCredentials", request_args(request.request_id));
    auto reply = co_await reporter.ask(std::move(ask));
    token = token_in(reply, "hfToken");
  }
  uint64_t missing = 0, total = 0;
  for (auto& f : files) {
    // total covers all files, missing only the absent ones. With files of 10 and 5 GB and the
    // first in place, total is 15 and missing is 5. An unknown size counts as 0.
    total = add_bytes(total, f.file.bytes.value_or(0));
    if (!nonempty_size(config.models / f.local)) missing = add_bytes(missing, f.file.bytes.value_or(0));
  }
  auto free = free_bytes(config);
  if (missing > free)
    throw Error("not enough free space: " + request.family + " needs " + std::to_string(gib_up(missing)) + " GB and " +
                std::to_string(gib_down(free)) + " GB is free");
  auto reports = std::make_shared<ProgressReports>(co_await asio::this_coro::executor, reporter, request.request_id,
                                                   config.progress_every);
  uint64_t done = 0;
  for (auto& f : files) {
    auto target = config.models / f.local;
    if (auto size = nonempty_size(target)) {
      // Counts the size on disk, which may differ from the announced one.
      done = add_bytes(done, *size);
      continue;
    }
    // Copied for the callback, because done moves on after the fetch.
    auto before = done;
    auto bytes = f.file.bytes;
    Progress progress = [reports, before, bytes, total](uint64_t added) {
      // Keeps one file from claiming more than its share: with 10 done and a file of 5, a report
      // of 6 is cut to 5 and gives 15. The outer min holds the sum to total.
      if (bytes) added = std::min(added, *bytes);
      reports->offer(std::min(total, add_bytes(before, added)), total);
    };
    co_await fetch_file(config, f.file, target, token, lock, progress);
    done = add_bytes(done, nonempty_size(target).value_or(0));
  }
  co_await report_done(config, request.request_id, known, reporter);
}

}  // namespace

// The list is checked before the lock is sought. The lambda borrows files and the arguments, which
// live on because this coroutine awaits locked to its end.
awaitable<void> download(const DownloadConfig& config, const view::DownloadRequest& request,
                         const std::vector<std::string>& known, const control::Reporter& reporter) {
  auto files = checked_files(request);
  co_await locked(config, request.family, [&](std::shared_ptr<lock::DownloadLock> lock) {
    return download_locked(config, request, files, known, reporter, std::move(lock));
  });
}

}  // namespace agent::downloads
