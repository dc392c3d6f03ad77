// The render of a stitch job: ffmpeg joins the placed clips into one reel in the input folder,
// under the attempt's time limit, watched for cancellation.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "Support/Text.hpp"
#include "Support/Utf8Text.hpp"
#include "error.hpp"
#include "executor.hpp"
#include "logging.hpp"
#include "present.hpp"
#include "stitch.hpp"

namespace agent::executor {
using namespace asio::experimental::awaitable_operators;
namespace {

const Log kStitchLog("executor");

// One ffmpeg run whose standard error is read and whose exit is awaited on the blocking pool.
struct FfmpegRun {
  pid_t group = 0;
  std::atomic<bool> done{false};
  support::ExitStatus status;
  std::string err;
  std::string wait_error;
  Signal finished;
  // Killed when abandoned (cancel, time-out, shutdown); the blocking side still reaps it.
  ~FfmpegRun() { kill(); }
  void kill() {
    if (!done && group > 0) ::kill(-group, SIGKILL);
  }
};

std::shared_ptr<FfmpegRun> start_ffmpeg(asio::any_io_executor ex, const std::vector<std::string>& args) {
  auto child = std::make_shared<support::Subprocess>(support::Subprocess::spawn(stitch::command(args)));
  auto run = std::make_shared<FfmpegRun>();
  run->group = child->pid();
  std::weak_ptr<FfmpegRun> weak = run;
  auto body = [child, weak]() -> awaitable<void> {
    struct Ended {
      support::ExitStatus status;
      std::string err, wait_error;
    };
    auto work = [child]() -> Ended {
      Ended e;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(child->stderrFd(), buf, sizeof buf)) > 0)
        if (e.err.size() < 65536) e.err.append(buf, static_cast<size_t>(n));
      try {
        e.status = child->wait();
      } catch (const std::exception& x) {
        e.wait_error = chain_text(x);
      }
      return e;
    };
    auto ended = co_await run_blocking(std::move(work));
    if (auto run = weak.lock()) {
      run->status = ended.status;
      run->err = std::move(ended.err);
      run->wait_error = std::move(ended.wait_error);
      run->done = true;
      run->finished.notify_all();
    }
  };
  asio::co_spawn(ex, body, asio::detached);
  return run;
}

}  // namespace

awaitable<End> Executor::stitch(const Claim& claim, const nlohmann::ordered_json& graph, SharedThrottle& throttle,
                                view::Receiver& view) {
  const auto& attempt = claim.attempt_id;
  // The reel goes into the input folder under the attempt's name: a name that is not one plain
  // file name would make ffmpeg write, and delivery delete, elsewhere.
  auto reel_name = attempt + "-reel.mp4";
  if (!present::safe_file_name(reel_name)) co_return Failed{"trevik sent an unsafe attempt id " + agent::quoted(attempt) + "; refusing it"};
  auto output = config_.input_dir / reel_name;
  std::vector<std::string> args;
  std::string error;
  try {
    auto request = stitch::parse(graph);
    auto dir = config_.input_dir;
    auto work1 = [request, dir, output] { return stitch::prepare(request, dir, output); };
    args = co_await run_blocking(std::move(work1));
  } catch (const std::exception& e) {
    error = chain_text(e);
  }
  if (!error.empty()) co_return Failed{error};
  std::shared_ptr<FfmpegRun> run;
  try {
    run = start_ffmpeg(co_await asio::this_coro::executor, args);
  } catch (const std::exception& e) {
    error = chain_text(e);
  }
  if (!error.empty()) co_return Failed{"couldn't start ffmpeg: " + error};
  kStitchLog.info("stitching", {{"attempt", attempt}, {"clips", std::to_string(claim.media.size())}});
  report_progress(reporter_, throttle, attempt, std::pair{0.0, std::string("stitching")});

  auto deadline = Clock::now() + claim.deadline();
  std::optional<End> end;
  while (!end) {
    if (run->done) {
      if (!run->wait_error.empty()) end = Failed{"ffmpeg failed: " + run->wait_error};
      else if (!run->status.success()) end = Failed{"ffmpeg failed: " + support::trimmed(support::repairUtf8(run->err))};
      else co_return Rendered{Stitched{output}};
      break;
    }
    auto timer = [deadline]() -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, deadline);
      co_await t.async_wait(use_awaitable);
    };
    auto event = co_await (run->finished.wait() || view.changed() || timer());
    if (event.index() == 1) {
      if (!std::get<1>(event)) {
        end = Failed{"the agent is shutting down"};
        break;
      }
      auto current = view.borrow_and_update();
      if (!current) continue;
      if (cancelled(claim, current)) end = Cancelled{};
      else co_await reconcile(*current);
    } else if (event.index() == 2) {
      end = Failed{"ffmpeg didn't finish within " + std::to_string(claim.timeout_sec) + " s"};
    }
  }
  run->kill();
  std::error_code ec;
  std::filesystem::remove(output, ec);
  co_return *end;
}

}  // namespace agent::executor
