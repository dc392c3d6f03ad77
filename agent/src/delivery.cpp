/*
 * Takes a rendered attempt from finished files to a reported outcome. upload_task waits for a
 * slot, uploads the outputs one by one and removes the local files; it then sends a success
 * through send_result, a failure through send_failure, or nothing when uploads ran but all were
 * dropped. Only after that does it end the live progress, mark the attempt finished and return the
 * slot. The throttle and the held attempts are shared between tasks, and their locks are released
 * before any co_await.
 */
#include "delivery.hpp"

#include "cleanup.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "present.hpp"
#include "sysinfo.hpp"
#include "values.hpp"
#include "workers.hpp"

namespace agent::executor {
using nlohmann::ordered_json;
namespace {

const Log kDeliveryLog("executor");
// The warning in upload_task spells this number out, so the two must change together.
constexpr size_t kMaxOutputs = 16;
// Counted in characters, not bytes; tail() does the counting.
constexpr size_t kLogTail = 16000;
const char* kNothingKept = "ComfyUI wrote no file of a type trevik keeps";

struct Uploads {
  std::vector<upload::OutputRecord> records;
  size_t dropped = 0;
};

std::string base_name(const std::string& filename) {
  auto slash = filename.rfind('/');
  return slash == std::string::npos ? filename : filename.substr(slash + 1);
}

// The last n characters (Unicode scalar values) of the text.
std::string tail(const std::string& text, size_t n) {
  size_t chars = 0, i = text.size();
  while (i > 0) {
    --i;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only lead bytes count and the cut
    // can't split a character. For "aé" and n = 1 the last byte is skipped, the lead byte at index
    // 1 brings the count to 1, and "é" is returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars == n) return text.substr(i);
  }
  return text;
}

}  // namespace

control::Report failed_report(const std::string& attempt, const std::string& message) {
  ordered_json args;
  args["attemptId"] = attempt;
  args["error"] = message;
  args["bootId"] = sysinfo::boot_id();
  return control::Report::mutation("trevik/agent:attemptFailed", values::to_plain(args));
}

awaitable<void> send_failure(const control::Reporter& reporter, const std::string& attempt, const std::string& message) {
  // Named before it is awaited: GCC 12 destroys temporaries of a co_await twice.
  std::function<control::Report()> make = [attempt, message] { return failed_report(attempt, message); };
  co_await reporter.tell_patiently(make);
}

awaitable<void> send_failure_with_log(const control::Reporter& reporter, const std::string& attempt,
                                      const std::string& message, const std::string& log) {
  // Everything is captured by value: the task is detached and outlives this call, whose parameters
  // are references.
  auto deliver = [reporter, attempt, message, log]() -> awaitable<void> {
    std::function<control::Report()> make = [attempt, message] { return failed_report(attempt, message); };
    try {
      co_await reporter.ask_patiently(make);
    } catch (const std::exception& e) {
      kDeliveryLog.warn("trevik didn't take the report; giving up on it", {{"name", "trevik/agent:attemptFailed"}, {"error", e.what()}});
      // The log is only sent after an accepted failure, so giving up here drops it too.
      co_return;
    }
    ordered_json args;
    args["attemptId"] = attempt;
    args["error"] = message;
    args["log"] = tail(log, kLogTail);
    args["bootId"] = sysinfo::boot_id();
    auto report = control::Report::mutation("trevik/agent:attemptLog", values::to_plain(args));
    report.single_attempt = true;
    co_await reporter.tell(std::move(report));
  };
  asio::co_spawn(co_await asio::this_coro::executor, deliver, asio::detached);
}

awaitable<void> send_result(control::Reporter reporter, std::string attempt, nlohmann::ordered_json args,
                            std::optional<outbox::Outbox> outbox, bool save) {
  if (save && outbox) {
    try {
      // Written before the first send, so the result is on disk while the sending is still going
      // on. A failed save doesn't stop the delivery.
      outbox->save(attempt, args);
    } catch (const std::exception& e) {
      kDeliveryLog.warn("couldn't save the result to the outbox; sending it anyway", {{"attempt", attempt}, {"error", chain_text(e)}});
    }
  }
  try {
    auto plain = values::to_plain(args);
    std::function<control::Report()> make = [plain] { return control::Report::mutation("trevik/agent:attemptSucceeded", plain); };
    co_await reporter.ask_patiently(make);
  } catch (const std::exception& e) {
    kDeliveryLog.warn("trevik didn't take the result; it stays in the outbox", {{"attempt", attempt}, {"error", e.what()}});
    co_return;
  }
  // Reached only once the result was taken. It doesn't depend on `save`, so a call that sends an
  // entry saved earlier clears that entry as well.
  if (outbox) outbox->remove(attempt);
}

bool UploadSlots::try_take() {
  if (free_ == 0) return false;
  --free_;
  return true;
}

// give_back wakes every waiter for one free slot, so each one tries again and those that find none
// left wait once more.
awaitable<void> UploadSlots::take() {
  while (!try_take()) co_await freed_.wait();
}

void UploadSlots::give_back() {
  ++free_;
  freed_.notify_all();
}

awaitable<void> upload_task(Rendered rendered, std::string attempt, DeliveryConfig config, comfy::ComfyClient comfy,
                            control::Reporter reporter, std::shared_ptr<SharedHeld> held,
                            std::shared_ptr<UploadSlots> slots, std::shared_ptr<SharedThrottle> throttle) {
  {
    std::lock_guard guard(throttle->lock);
    throttle->throttle.begin_upload();
  }
  if (!slots->try_take()) {
    // The report is built under the lock but told after it is released. It is made only when no
    // slot was free at once, so an attempt that starts straight away never shows as waiting.
    std::optional<control::Report> waiting;
    {
      std::lock_guard guard(throttle->lock);
      if (throttle->throttle.via_convex(attempt, "waiting to upload", Clock::now(), 100))
        waiting = progress_report(attempt, "waiting to upload", throttle->throttle.stage, 100);
    }
    if (waiting) reporter.try_tell(std::move(*waiting));
    co_await slots->take();
  }
  report_progress(reporter, *throttle, attempt, std::pair{100.0, std::string("uploading 0%")});
  auto ex = co_await asio::this_coro::executor;
  auto interval = config.report_interval;
  // Reports once, a single interval after the upload began, without naming a new stage; an upload
  // that ends sooner aborts it first.
  auto flush = Task::spawn(ex, [reporter, throttle, attempt, interval]() -> awaitable<void> {
    co_await sleep_for(interval);
    report_progress(reporter, *throttle, attempt, std::nullopt);
  });

  Uploads done;
  std::exception_ptr failure;
  // Declared outside the try because the cleanup needs the full list even after a failure,
  // including files skipped for their type or cut off by the limit.
  std::vector<comfy::OutputFile> all;
  size_t files = 1;
  try {
    if (auto* outputs = std::get_if<Outputs>(&rendered)) {
      all = outputs->files;
      files = all.size();
      std::vector<std::pair<comfy::OutputFile, upload::Kind>> chosen;
      for (auto& f : all) {
        if (auto kind = upload::content_type_for(f.filename)) chosen.emplace_back(f, *kind);
        else kDeliveryLog.warn("skipping an output of a type trevik doesn't keep", {{"filename", f.filename}});
      }
      if (chosen.size() > kMaxOutputs) {
        kDeliveryLog.warn("keeping the first 16 outputs; trevik takes no more", {{"count", std::to_string(chosen.size())}});
        chosen.resize(kMaxOutputs);
      }
      // Taken after the cut to the limit, so the last file brings the figure to 100. With three
      // files the reports read 33%, 66% and 100%.
      size_t total = chosen.empty() ? 1 : chosen.size();
      for (size_t i = 0; i < chosen.size(); ++i) {
        auto& [file, kind] = chosen[i];
        std::optional<std::filesystem::path> local;
        if (config.output_dir) local = cleanup::output_path(*config.output_dir, file);
        // Without a local path the file is fetched through ComfyUI instead of read from disk.
        upload::Source source = local ? upload::Source{upload::Source::File{*local}}
                                      : upload::Source{upload::Source::View{comfy, file}};
        auto result = co_await upload::upload_one(reporter, attempt, base_name(file.filename), kind, source, config.upload);
        if (auto* record = std::get_if<upload::OutputRecord>(&result)) done.records.push_back(std::move(*record));
        else ++done.dropped;
        report_progress(reporter, *throttle, attempt,
                        std::pair{100.0, "uploading " + std::to_string((i + 1) * 100 / total) + "%"});
      }
    } else {
      auto path = std::get<Stitched>(rendered).path;
      auto name = path.filename().string();
      auto kind = upload::content_type_for(name);
      // A stitched attempt has just this one file, so an unkept type fails it, whereas the loop
      // above merely skips such a file. The throw lands in the catch below, so the file is still
      // removed.
      if (!kind) throw Error(name + " isn't a type trevik keeps");
      // Named before it is awaited: GCC 12 destroys a braced temporary of a co_await twice.
      upload::Source source{upload::Source::File{path}};
      auto result = co_await upload::upload_one(reporter, attempt, name, *kind, source, config.upload);
      if (auto* record = std::get_if<upload::OutputRecord>(&result)) done.records.push_back(std::move(*record));
      else ++done.dropped;
    }
  } catch (...) {
    // Kept for later because a catch block can't co_await, and the files have to be removed before
    // the failure is reported.
    failure = std::current_exception();
  }
  flush.abort();

  if (auto* stitched = std::get_if<Stitched>(&rendered)) {
    co_await cleanup::remove_file(stitched->path);
  } else if (config.output_dir) {
    // Runs after failed uploads too, and before any report goes out. Without an output folder
    // nothing is removed here.
    co_await cleanup::remove_outputs(*config.output_dir, all);
    if (config.remove_job_folders) co_await cleanup::remove_output_folders(*config.output_dir, all);
  }

  if (failure) {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = chain_text(e);
    }
    auto message = cut("uploading the outputs failed: " + text, 2000);
    kDeliveryLog.warn("upload failed", {{"attempt", attempt}, {"error", message}});
    co_await send_failure(reporter, attempt, message);
  } else if (!done.records.empty()) {
    kDeliveryLog.info("uploaded", {{"attempt", attempt}, {"outputs", std::to_string(done.records.size())}});
    ordered_json args;
    args["attemptId"] = attempt;
    args["outputs"] = ordered_json::array();
    for (auto& r : done.records) args["outputs"].push_back(r.json());
    // The local files are already gone at this point, so the result is saved to the outbox before
    // it is sent.
    co_await send_result(reporter, attempt, args, config.outbox, true);
  } else if (done.dropped > 0) {
    // Neither a success nor a failure is reported in this case.
    kDeliveryLog.info("nothing uploaded; trevik dropped every output", {{"attempt", attempt}});
  } else {
    kDeliveryLog.warn(kNothingKept, {{"attempt", attempt}, {"files", std::to_string(files)}});
    co_await send_failure(reporter, attempt, kNothingKept);
  }
  {
    // Pairs with begin_upload at the top; all the outcomes above come through here.
    std::lock_guard guard(throttle->lock);
    throttle->throttle.end_live();
  }
  {
    std::lock_guard guard(held->lock);
    held->held.finish(attempt);
  }
  // Given back last, so a waiting attempt starts only when this one has been cleaned up and its
  // outcome handled.
  slots->give_back();
}

}  // namespace agent::executor
