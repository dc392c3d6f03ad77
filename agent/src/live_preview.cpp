/*
 * Carries preview files of a running attempt from the ComfyUI server to trevik. follow starts a
 * task that waits for notices, and for each one send fetches the file, stages it on disk, asks for
 * an upload URL, uploads and then announces the object key. The order matters: the announcement
 * names an object that must already be there. Each send ends as one of three outcomes, which
 * decide whether the task waits for the next notice or gives up on the attempt.
 */
#include "live_preview.hpp"

#include <fstream>
#include <variant>

#include "error.hpp"
#include "logging.hpp"
#include "preview.hpp"
#include "values.hpp"

namespace agent::live_preview {
using nlohmann::json;
using nlohmann::ordered_json;
namespace {

const Log kLog("live_preview");

// How one send ended. After Uploaded or Skipped the task goes on with the next notice; Stop ends
// previews for the attempt while the render itself is left alone.
struct Uploaded {};
struct Skipped {
  std::string error;
};
struct Stop {
  std::string reason;
};
using Sent = std::variant<Uploaded, Skipped, Stop>;

// A backend call within the limit: the value, or how the send ends.
struct Asked {
  // Exactly one of the two is set, so callers return `end` when it is there and may otherwise read
  // `value`.
  std::optional<json> value;
  std::optional<Sent> end;
};

awaitable<Asked> ask(const control::Reporter& reporter, control::Report report, Duration limit) {
  // Copied first, because the report is moved away below and the messages still need its name.
  auto name = report.name;
  std::string refused;
  std::optional<json> value;
  try {
    value = co_await with_timeout(reporter.ask(std::move(report)), limit);
  } catch (const std::exception& e) {
    refused = e.what();
  }
  // A refusal stops the previews, while a missing answer costs only this one, as a later call may
  // get through.
  if (!refused.empty()) co_return Asked{std::nullopt, Sent{Stop{name + ": " + refused}}};
  if (!value) co_return Asked{std::nullopt, Sent{Skipped{name + " had no answer within " + control::short_duration(limit)}}};
  co_return Asked{value, std::nullopt};
}

struct Fetched {
  std::string bytes;
  std::string error;
};

awaitable<Sent> send(const std::string& attempt, const comfy::PreviewNotice& notice, const comfy::ComfyClient& comfy,
                     const control::Reporter& reporter, const Timing& timing) {
  auto client = comfy;
  // Set on a copy, so the caller's client keeps its own timeout.
  client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timing.fetch);
  auto file = notice.file;
  auto fetch = [client, file]() -> Fetched {
    try {
      return {client.view(file), ""};
    } catch (const std::exception& e) {
      return {"", chain_text(e)};
    }
  };
  // The client's own limit bounds the fetch; a failure that took the whole limit was the limit.
  auto started = std::chrono::steady_clock::now();
  auto fetched = std::make_optional(co_await run_blocking(std::move(fetch)));
  if (!fetched->error.empty() && std::chrono::steady_clock::now() - started >= timing.fetch)
    co_return Skipped{"the preview file took over " + control::short_duration(timing.fetch) + " to fetch"};
  if (!fetched->error.empty()) co_return Skipped{fetched->error};
  auto size = fetched->bytes.size();
  // Sizes from 1 to 2097152 bytes pass; an empty file or one of 2097153 bytes is skipped, and the
  // next notice gets its chance.
  if (size < 1 || size > kMaxBytes) co_return Skipped{"the preview file is " + std::to_string(size) + " bytes"};

  auto scratch = std::make_shared<preview::Scratch>("mp4");
  {
    std::ofstream out(scratch->path(), std::ios::binary | std::ios::trunc);
    out.write(fetched->bytes.data(), static_cast<std::streamsize>(size));
    // Closed by hand before the check, since buffered bytes may reach the disk only now and the
    // destructor would hide a failure.
    out.close();
    if (!out)
      co_return Skipped{chain_text(Error("writing " + scratch->path().string(), std::system_error(errno, std::generic_category())))};
  }
  // Frees the bytes, up to 2 MiB, before the slow upload; from here on the scratch file is the
  // source.
  fetched.reset();

  ordered_json args;
  args["attemptId"] = attempt;
  args["bytes"] = size;
  auto asked = co_await ask(reporter, control::Report::action("trevik/agent:livePreviewUploadUrl", values::to_plain(args)),
                            timing.ask);
  if (asked.end) co_return *asked.end;
  const auto& answer = *asked.value;
  // Looked at before the shape check, since a drop answer need not carry a url or an objectKey.
  if (answer.is_object() && answer.contains("drop") && answer["drop"] == true)
    co_return Stop{"trevik dropped it: the attempt is no longer running"};
  if (!answer.is_object() || !answer.contains("url") || !answer["url"].is_string() || !answer.contains("objectKey") ||
      !answer["objectKey"].is_string())
    co_return Stop{"an unexpected livePreviewUploadUrl answer"};
  auto url = answer["url"].get<std::string>();
  auto object_key = answer["objectKey"].get<std::string>();
  auto path = scratch->path();
  auto put = [url, path, timing]() -> std::string {
    try {
      upload::Source source{upload::Source::File{path}};
      upload::put(url, "preview.mp4", "video/mp4", source, source.open(), timing.upload);
      return "";
    } catch (const std::exception& e) {
      return chain_text(e);
    }
  };
  auto error = co_await run_blocking(std::move(put));
  if (!error.empty()) co_return Skipped{"uploading the live preview: " + error};

  ordered_json shown;
  shown["attemptId"] = attempt;
  shown["objectKey"] = object_key;
  shown["step"] = notice.step;
  shown["width"] = notice.width;
  shown["height"] = notice.height;
  auto announced = co_await ask(reporter, control::Report::mutation("trevik/agent:attemptPreview", values::to_plain(shown)),
                                timing.ask);
  // Only refusal or silence matters here; the answer's content is not read.
  if (announced.end) co_return *announced.end;
  co_return Uploaded{};
}

awaitable<void> follow_task(std::string attempt, comfy::ProgressFeed::Previews::Receiver notices, comfy::ComfyClient comfy,
                            control::Reporter reporter, Timing timing) {
  for (;;) {
    // False means that no more notices will come, which ends the task.
    if (!co_await notices.changed()) co_return;
    // Read after the wait, so notices that came in during a long send are passed over for the
    // newest.
    auto notice = notices.borrow_and_update();
    if (!notice) continue;
    auto step = std::to_string(notice->step);
    auto sent = co_await send(attempt, *notice, comfy, reporter, timing);
    if (std::holds_alternative<Uploaded>(sent)) {
      kLog.debug("live preview uploaded", {{"attempt", attempt}, {"step", step}});
    } else if (auto* skipped = std::get_if<Skipped>(&sent)) {
      kLog.debug("no live preview for this step", {{"attempt", attempt}, {"step", step}, {"error", skipped->error}});
    } else {
      kLog.info("no live previews for this attempt", {{"attempt", attempt}, {"reason", std::get<Stop>(sent).reason}});
      co_return;
    }
  }
}

}  // namespace

std::unique_ptr<LivePreview> follow(asio::any_io_executor ex, std::string attempt,
                                    comfy::ProgressFeed::Previews::Receiver notices, comfy::ComfyClient comfy,
                                    control::Reporter reporter, Timing timing) {
  // follow_task takes its arguments by value, so the coroutine owns copies and does not depend on
  // this lambda's captures staying alive.
  auto body = [attempt, notices, comfy, reporter, timing]() { return follow_task(attempt, notices, comfy, reporter, timing); };
  return std::make_unique<LivePreview>(Task::spawn(ex, body));
}

}  // namespace agent::live_preview
