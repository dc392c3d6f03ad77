/*
 * Works through the download requests of the current view, one at a time. run picks a request that
 * isn't resting, starts its rest and awaits handle, which claims it, runs the family or
 * single-file download and reports a failure. The remaining functions serve those downloads: path
 * checks, the storage lock around a body, rate-limited progress, the closing report of files and
 * space, and size arithmetic that can't wrap. The cooldown map belongs to run alone and needs no
 * lock, while ProgressReports guards its last report time because fetching threads call it.
 */
#include "downloads.hpp"

#include <boost/asio/post.hpp>
#include <cmath>
#include <system_error>

#include "error.hpp"
#include "hf.hpp"
#include "logging.hpp"
#include "present.hpp"

namespace agent::downloads {
namespace fs = std::filesystem;
using values::json;
namespace {

const Log kLog("downloads");
constexpr uint64_t kGiB = 1ull << 30;

// Tells a cancelled coroutine from a failed download, so that handle passes the first on and
// reports only the second.
bool is_cancel(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool in_view(const view::AgentView& view, const std::string& id) {
  for (auto& r : view.downloads)
    if (r.request_id == id) return true;
  for (auto& f : view.file_downloads)
    if (f.request_id == id) return true;
  return false;
}

// The request's claim; false when it is not this machine's to run.
awaitable<bool> claimed(const control::Reporter& reporter, const std::string& id, const Fields& who) {
  std::optional<std::string> failed;
  json reply;
  try {
    auto report = control::Report::mutation("trevik/agent:claimDownload", request_args(id));
    // Only Error is caught, so a cancellation that arrives as a system_error passes up through
    // handle and ends run.
    reply = co_await reporter.ask(std::move(report));
  } catch (const Error& e) {
    failed = e.what();
  }
  if (failed) {
    kLog.warn("claimDownload failed", {{"request", id}, {"error", *failed}});
    co_return false;
  }
  // Nothing but a JSON true is a won claim; null, false or any other value means the request is
  // left alone.
  if (reply != json(true)) {
    Fields fields{{"request", id}};
    fields.insert(fields.end(), who.begin(), who.end());
    kLog.info("another machine has this download", fields);
    co_return false;
  }
  co_return true;
}

awaitable<void> handle(const DownloadConfig& config, const Next& next, const control::Reporter& reporter) {
  const auto& id = next.request_id();
  // The variant has two alternatives, so exactly one of these pointers is set, and each later test
  // of `family` also decides whether `file` may be used.
  auto* family = std::get_if<view::DownloadRequest>(&next.request);
  auto* file = std::get_if<view::FileDownload>(&next.request);
  Fields who = family ? Fields{{"family", family->family}} : Fields{{"file", file->local}};
  if (!co_await claimed(reporter, id, who)) co_return;
  Fields fields{{"request", id}};
  fields.insert(fields.end(), who.begin(), who.end());
  Fields start = fields;
  if (family) start.push_back({"files", std::to_string(family->files.size())});
  else start.push_back({"source", file->source});
  kLog.info("downloading", start);
  // Lives outside the try so that a token obtained before the failure is still known when the
  // error text is redacted.
  std::optional<std::string> token;
  std::exception_ptr failure;
  try {
    if (family) co_await download(config, *family, next.known, reporter);
    else co_await file_download(config, *file, next.known, reporter, token);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    kLog.info("download done", fields);
    co_return;
  }
  // A cancellation isn't the request's failure: it goes up without a downloadFailed report.
  if (is_cancel(failure)) std::rethrow_exception(failure);
  // Redacted once, before both uses: the same text goes to the log and to the backend.
  auto text = family ? redact(chain_text(failure), std::nullopt) : redact_secret(chain_text(failure), token);
  fields.push_back({"error", text});
  kLog.warn("download failed", fields);
  auto args = request_args(id);
  args["error"] = text;
  co_await reporter.tell(control::Report::mutation("trevik/agent:downloadFailed", std::move(args)));
}

}  // namespace

DownloadConfig DownloadConfig::make(fs::path models) {
  DownloadConfig c;
  c.models = std::move(models);
  return c;
}

DownloadConfig DownloadConfig::scaled(double factor) const {
  auto c = *this;
  auto scale = [factor](Duration& d) {
    // The count is multiplied as a double and cut back to whole ticks: 15 s times 0.01 becomes 150
    // ms.
    d = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(d.count() * factor));
  };
  // Listed by hand, so a new time in the config must be added here to be scaled. Retry counts and
  // the free-space margin stay as they are.
  for (Duration* d : {&c.hf_grace, &c.hf_stall, &c.hf_poll, &c.stop_grace, &c.progress_every, &c.cooldown, &c.keep_every,
                      &c.civitai.timeout, &c.civitai.connect_timeout, &c.lock.poll, &c.lock.touch_every,
                      &c.lock.marker_age, &c.lock.wait_log_every})
    scale(*d);
  // The lock file holds whole seconds.
  auto whole = [factor](std::chrono::seconds& s) {
    // Rounded to the nearest second with a floor of one: at a factor of 0.01, 250 s gives 2.5 and
    // becomes 3, while 30 s gives 0.3 and becomes 1.
    s = std::chrono::seconds(std::max<int64_t>(1, std::llround(static_cast<double>(s.count()) * factor)));
  };
  whole(c.lock.limits.alive);
  whole(c.lock.limits.growth);
  return c;
}

const std::string& Next::request_id() const {
  if (auto* f = std::get_if<view::DownloadRequest>(&request)) return f->request_id;
  return std::get<view::FileDownload>(request).request_id;
}

std::optional<Next> pick(Cooldown& cooldown, const view::AgentView& view, Clock::time_point now, Duration rest) {
  for (auto it = cooldown.begin(); it != cooldown.end();) {
    // A rest ends when its time is up or its request leaves the view, so a request that comes back
    // can be picked at once. With a rest of 600 s, an entry aged 599 s still blocks and one aged
    // 600 s is erased.
    if (now - it->second < rest && in_view(view, it->first)) ++it;
    else it = cooldown.erase(it);
  }
  for (auto& r : view.downloads)
    if (!cooldown.count(r.request_id)) return Next{r, view.known_files};
  for (auto& f : view.file_downloads)
    if (!cooldown.count(f.request_id)) return Next{f, view.known_files};
  return std::nullopt;
}

awaitable<void> run(DownloadConfig config, view::Receiver views, control::Reporter reporter) {
  Cooldown cooldown;
  for (;;) {
    auto view = views.borrow_and_update();
    std::optional<Next> next;
    if (view) next = pick(cooldown, *view, Clock::now(), config.cooldown);
    if (!next) {
      // Sleeps until the view changes; a rest that runs out meanwhile doesn't wake the loop. False
      // ends the worker.
      if (!co_await views.changed()) co_return;
      continue;
    }
    // Set before the claim, so a lost claim or a failure also rests instead of being picked again
    // in a tight loop. The time counts from the pick, not from the end of the download.
    cooldown[next->request_id()] = Clock::now();
    co_await handle(config, *next, reporter);
  }
}

awaitable<void> report_done(const DownloadConfig& config, const std::string& request_id,
                            const std::vector<std::string>& known, const control::Reporter& reporter) {
  // The scan walks the disk, so it runs off the coroutine's thread. Capturing by reference holds
  // because the call is awaited here.
  auto args = co_await run_blocking([&] { return files_report(config.models, config.volume->get(), known); });
  auto done = request_args(request_id);
  done.update(args);
  co_await reporter.tell(control::Report::mutation("trevik/agent:downloadDone", std::move(done)));
}

json files_report(const fs::path& models, const std::optional<storage_id::Volume>& volume,
                  const std::vector<std::string>& known) {
  json others = json::array();
  for (auto& o : present::scan_other(models, known)) others.push_back({{"path", o.path}, {"bytes", o.bytes}});
  std::pair<uint64_t, uint64_t> space;
  try {
    space = storage_id::space(models, volume);
  } catch (const std::exception& e) {
    throw Error("free space in " + models.string(), e);
  }
  return {{"presentFiles", present::scan_present(models, known)},
          {"otherFiles", std::move(others)},
          {"freeBytes", space.first},
          {"totalBytes", space.second}};
}

std::optional<fs::path> file_local(const std::string& local) {
  auto path = present::safe_relative(local);
  if (!path) return std::nullopt;
  // The first folder decides: "loras/x.safetensors" has top "loras" and passes,
  // "vae/x.safetensors" is refused, and a bare "x.safetensors" has no folder at all.
  auto slash = local.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto top = local.substr(0, slash);
  if (top != "diffusion_models" && top != "loras") return std::nullopt;
  if (!present::ends_with_safetensors(local)) return std::nullopt;
  return path;
}

std::optional<fs::path> family_local(const std::string& local) {
  auto path = present::safe_relative(local);
  // The agent's own state lives in dot folders of the models root (".trevik"): no model file
  // may land there.
  if (!path || local[0] == '.') return std::nullopt;
  return path;
}

ProgressReports::ProgressReports(asio::any_io_executor ex, control::Reporter reporter, std::string request_id,
                                 Duration every)
    : ex_(std::move(ex)), reporter_(std::move(reporter)), request_id_(std::move(request_id)), every_(every) {}

void ProgressReports::offer(uint64_t done, uint64_t total) {
  // Without a known total there is no share to show, so nothing is sent.
  if (total == 0) return;
  {
    std::lock_guard g(lock_);
    auto now = Clock::now();
    // Too early offers are dropped, not queued, so the final byte count may go unreported. The
    // first offer always passes because last_ is still empty.
    if (last_ && now - *last_ < every_) return;
    last_ = now;
  }
  // Clamped, so 105 bytes done of 100 are reported as 100.
  json args = {{"requestId", request_id_}, {"bytesDone", std::min(done, total)}, {"bytesTotal", total}};
  // Copies the reporter and the arguments rather than `this`, so the post may run after this
  // object is gone.
  asio::post(ex_, [reporter = reporter_, args]() mutable {
    reporter.try_tell(control::Report::mutation("trevik/agent:downloadProgress", std::move(args)));
  });
}

awaitable<void> locked(const DownloadConfig& config, const std::string& family,
                       std::function<awaitable<void>(std::shared_ptr<lock::DownloadLock>)> body) {
  create_dirs(config.models / ".trevik");
  auto lock = co_await lock::acquire_waiting(config.models, family, config.lock);
  std::exception_ptr failure;
  {
    // The keeper's scope closes before release(), so it is destroyed while the lock is still held.
    // The body's exception is stored meanwhile and rethrown after the release.
    lock::Keeper keeper(co_await asio::this_coro::executor, lock, config.keep_every);
    try {
      co_await body(lock);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  lock->release();
  if (failure) std::rethrow_exception(failure);
}

void create_dirs(const fs::path& dir) {
  std::error_code ec;
  // A folder that already exists is no error.
  fs::create_directories(dir, ec);
  if (ec) throw Error("creating " + dir.string(), std::system_error(ec));
}

uint64_t free_bytes(const DownloadConfig& config) {
  try {
    return storage_id::space(config.models, config.volume->get()).first;
  } catch (const std::exception& e) {
    throw Error("free space in " + config.models.string(), e);
  }
}

json request_args(const std::string& request_id) { return {{"requestId", request_id}}; }

// Compares against the room left above a, since a + b itself would wrap: with a two below the
// maximum, b = 3 exceeds 2 and gives the maximum.
uint64_t add_bytes(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The remainder is tested instead of adding kGiB - 1 first, which could overflow. One byte over 1
// GiB gives 2 here and 1 in gib_down; 0 stays 0.
uint64_t gib_up(uint64_t bytes) { return bytes / kGiB + (bytes % kGiB != 0); }
uint64_t gib_down(uint64_t bytes) { return bytes / kGiB; }


}  // namespace agent::downloads
