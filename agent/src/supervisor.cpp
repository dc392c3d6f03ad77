/*
 * Keeps one backend process running: supervise prepares the folders, starts the child, has a
 * Watcher look after it until it exits, stops answering or shutdown is asked for, then stops it
 * and starts the next after a delay. LastWords reads the child's standard error meanwhile, so that
 * an exit can be explained by its last line. Blocking work such as probes and the stop goes
 * through run_blocking, which leaves the executor free. spawn runs the loop as a task whose state
 * Supervisor shares; a final failure is stored there for gave_up to throw.
 */
#include "supervisor.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <fstream>

#include "Support/Text.hpp"
#include "Support/Utf8Text.hpp"
#include "child_lines.hpp"
#include "comfy.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "sysinfo.hpp"
#include "throttle.hpp"

namespace agent::supervisor {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace {

const Log kLog("supervisor");
using namespace asio::experimental::awaitable_operators;
constexpr const char* kBearer = "Bearer ";
// How often the watch looks at the child, the probe and the shutdown cell.
constexpr Duration kWatchTick = 50ms;
// How long an exited backend's last output may lag behind its exit.
constexpr Duration kLastWordsWait = 500ms;

std::optional<uint16_t> default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The port text of an authority ("user@host:port", "[::1]:port"); nullopt without one.
std::optional<std::string> port_text(std::string authority) {
  // User info goes first, since its colon would pass for the port's: "me:pw@host:81" becomes
  // "host:81".
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  size_t from = 0;
  // The search for the port's colon starts at the closing bracket, past the colons of an IPv6
  // address: "[::1]:8188" gives "8188".
  if (!authority.empty() && authority[0] == '[') {
    from = authority.find(']');
    if (from == std::string::npos) throw Error("bad host");
  }
  auto colon = authority.find(':', from);
  if (colon == std::string::npos) {
    if (authority.empty()) throw Error("empty host");
    return std::nullopt;
  }
  if (colon == 0) throw Error("empty host");
  return authority.substr(colon + 1);
}

// Whole seconds and whole milliseconds print exactly, the rest as seconds rounded to three
// decimals: 5s gives "5s", 1500ms gives "1500ms", 1234567890ns gives "1.235s".
std::string duration_text(Duration d) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(d).count();
  if (ns == 0) return "0ns";
  if (ns % 1000000000 == 0) return std::to_string(ns / 1000000000) + "s";
  if (ns % 1000000 == 0) return std::to_string(ns / 1000000) + "ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", static_cast<double>(ns) / 1e9);
  return buf;
}

std::string name_of(const SupervisorConfig& config) { return config.velmora ? "velmora-server" : "ComfyUI"; }

std::optional<std::string> raw_token(const SupervisorConfig& config) {
  if (!config.token) return std::nullopt;
  const std::string& t = *config.token;
  return t.rfind(kBearer, 0) == 0 ? t.substr(std::string(kBearer).size()) : t;
}

void make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw Error("creating " + path.string(), std::system_error(ec));
}

std::string status_error(long status) { return "HTTP status " + std::to_string(status); }

// The result of one probe, shared by the Watcher and the coroutine that runs the probe; done is
// set last, so error is complete once done is seen.
struct ProbeSlot {
  bool done = false;
  std::string error;  // empty on success
};

// Why a watched backend was stopped; no reason means shutdown.
struct Stopped {
  std::optional<std::string> reason;
  bool healthy = false;
  bool exited = false;
};

// What the backend writes to its standard error, passed on to the agent's own and the last line
// kept: a backend that exits at once (its port taken) says why there.
class LastWords {
 public:
  static constexpr size_t kLongest = 300;

  // The line callback holds the shared string rather than this object, so it stays valid wherever
  // the object lives. Each line is passed on before it is trimmed and cut for keeping.
  LastWords(asio::any_io_executor ex, int fd)
      : last_(std::make_shared<std::string>()), lines_(ChildLines::follow(ex, fd, [last = last_](std::string& line) {
          line += '\n';
          for (size_t done = 0; done < line.size();) {
            // A write may take only part of the line, so the loop goes on from done. An error
            // other than an interruption drops the rest, yet the line is still kept.
            ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          auto text = support::trimmed(support::repairUtf8(line));
          if (!text.empty()) *last = executor::cut(text, kLongest);
          return true;
        })) {}
  ~LastWords() { lines_->stop(); }

  // The reason with the backend's last line, once its pipe has ended (at most `limit` later).
  awaitable<std::string> explain(std::string reason, Duration limit) {
    co_await lines_->finish(limit);
    if (!last_->empty()) reason += ": " + *last_;
    co_return reason;
  }

 private:
  std::shared_ptr<std::string> last_;
  std::shared_ptr<ChildLines> lines_;
};

// Follows one child from start to stop, so up_ and misses_ begin afresh with each. The config,
// client, child and receiver are held by reference and must outlive run; supervise keeps them in
// its coroutine frame.
class Watcher {
 public:
  Watcher(const SupervisorConfig& config, const comfy::ComfyClient& probe, support::Subprocess& child,
          Watch<bool>::Receiver& shutdown)
      : config_(config), probe_(probe), child_(child), shutdown_(shutdown), name_(name_of(config)) {}

  // Returns the first reason to stop that a check finds. No check waits for a probe: probed starts
  // one in the background and judges it on a later round.
  awaitable<Stopped> run() {
    started_ = Clock::now();
    next_probe_ = started_ + config_.first_wait;
    for (;;) {
      // Looked at in a random order each time, so that none of the three starves the others.
      size_t first = random_index(3);
      // The remainder visits each check once from the random start: with first 2 the order is 2,
      // 0, 1.
      for (size_t i = 0; i < 3; ++i) {
        std::optional<Stopped> stop;
        switch ((first + i) % 3) {
          case 0: stop = shutdown_seen(); break;
          case 1: stop = exited(); break;
          default: stop = co_await probed(); break;
        }
        if (stop) co_return *stop;
      }
      co_await (sleep_for(kWatchTick) || shutdown_.changed());
    }
  }

 private:
  std::optional<Stopped> shutdown_seen() {
    if (shutdown_.has_changed() || !shutdown_.sender_alive()) return Stopped{};
    return std::nullopt;
  }

  std::optional<Stopped> exited() {
    std::optional<support::ExitStatus> status;
    try {
      status = child_.tryWait();
    } catch (const std::exception& e) {
      return Stopped{"waiting for " + name_ + " failed: " + chain_text(e), up_};
    }
    if (!status) return std::nullopt;
    return Stopped{name_ + " exited with " + status_text(*status), up_, true};
  }

  // One step of the probe cycle: with no slot it starts a probe when its time has come, with an
  // unfinished one it returns, and a finished one is judged and cleared. As a single slot is held,
  // probes of one child don't overlap.
  awaitable<std::optional<Stopped>> probed() {
    if (!slot_) {
      if (Clock::now() < next_probe_) co_return std::nullopt;
      start_probe(co_await asio::this_coro::executor);
      co_return std::nullopt;
    }
    if (!slot_->done) co_return std::nullopt;
    auto error = std::move(slot_->error);
    slot_.reset();
    auto since = Clock::now() - started_;
    if (error.empty()) {
      misses_ = 0;
      if (!up_) {
        kLog.info(name_ + " is up", {{"after", duration_text(since)}});
        // up_ is not cleared again, so the queue is started once for each child, at its first good
        // probe.
        if (config_.velmora) co_await start_queue();
      }
      up_ = true;
    } else if (up_) {
      // Only misses in a row count, as a success sets them back to zero: the third one ends the
      // watch.
      if (++misses_ >= 3) co_return Stopped{name_ + " stopped answering: " + error, true};
    } else if (since >= config_.ready_timeout) {
      co_return Stopped{name_ + " didn't answer within " + duration_text(config_.ready_timeout) + ": " + error, false};
    }
    next_probe_ = Clock::now() + (up_ ? config_.probe_interval : config_.first_wait);
    co_return std::nullopt;
  }

  // The detached coroutine owns copies of the client and path and a share of the slot, so it may
  // end after the Watcher is gone; its result is then dropped with the slot.
  void start_probe(asio::any_io_executor ex) {
    auto slot = std::make_shared<ProbeSlot>();
    slot_ = slot;
    auto client = probe_;
    client.timeout = std::chrono::milliseconds(10000);
    std::string path = config_.velmora ? "/api/status" : "/";
    auto look = [client, path]() -> std::string {
      try {
        auto res = client.get(path);
        return res.success() ? "" : status_error(res.status);
      } catch (const std::exception& e) {
        return chain_text(e);
      }
    };
    auto body = [slot, look]() -> awaitable<void> {
      slot->error = co_await run_blocking(look);
      slot->done = true;
    };
    asio::co_spawn(ex, body, asio::detached);
  }

  awaitable<void> start_queue() {
    auto client = probe_;
    auto post = [client]() -> std::string {
      try {
        auto res = client.post_json("/api/queue/start", "");
        return res.success() ? "" : status_error(res.status);
      } catch (const std::exception& e) {
        return chain_text(e);
      }
    };
    auto error = co_await run_blocking(post);
    if (!error.empty()) kLog.warn("couldn't start velmora-server's queue", {{"error", error}});
  }

  const SupervisorConfig& config_;
  const comfy::ComfyClient& probe_;
  support::Subprocess& child_;
  Watch<bool>::Receiver& shutdown_;
  std::string name_;
  Clock::time_point started_, next_probe_;
  std::shared_ptr<ProbeSlot> slot_;
  bool up_ = false;
  uint32_t misses_ = 0;
};

comfy::ComfyClient probe_client(const SupervisorConfig& config) {
  auto client = comfy::ComfyClient::make(config.url);
  if (!config.velmora) return client;
  client = comfy::ComfyClient::with_velmora(client, {});
  return comfy::ComfyClient::with_server_token(client, raw_token(config));
}

// stop_group can block for the whole grace period, so it runs off the executor; the shared pointer
// keeps the child alive until it returns.
awaitable<void> stop_async(std::shared_ptr<support::Subprocess> child, Duration grace) {
  auto work = [child, grace] {
    stop_group(*child, grace);
    return 0;
  };
  co_await run_blocking(std::move(work));
}

}  // namespace

const std::vector<std::string>& model_folders() {
  static const std::vector<std::string> names = {
      "audio_encoders", "checkpoints",   "classifiers",    "clip",          "clip_vision",           "configs",
      "controlnet",     "diffusers",     "diffusion_models", "embeddings",  "frame_interpolation",   "gligen",
      "hypernetworks",  "latent_upscale_models", "loras",  "model_patches", "pdd_acc",               "photomaker",
      "style_models",   "text_encoders", "unet",           "upscale_models", "vae",                  "vae_approx"};
  return names;
}

SupervisorConfig SupervisorConfig::from_config(const config::Config& config, const fs::path& root) {
  SupervisorConfig c;
  c.comfyui_dir = config.comfyui_dir;
  c.url = config.comfyui_url;
  c.models = config.models_dir;
  c.outputs = root / "outputs";
  c.extra_model_paths = root / "extra_model_paths.yaml";
  c.server_bin = config.velmora_server_bin;
  c.data = config.velmora_data;
  c.velmora = config.backend == config::Backend::Velmora;
  if (config.velmora_server_token) {
    // Control characters other than tab can't stand in an HTTP header value. Read as unsigned,
    // bytes from 0x80 up pass instead of looking negative.
    for (unsigned char ch : *config.velmora_server_token)
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f) throw Error("VELMORA_SERVER_TOKEN must be a valid HTTP credential");
    c.token = kBearer + *config.velmora_server_token;
  }
  return c;
}

// What it can't read falls back to 8188 instead of throwing. An https URL without a port gives
// 443; a port text of 70000 or 80a gives 8188, and so does a URL without "://", even if it names a
// port.
uint16_t port_of(const std::string& url) {
  constexpr uint16_t kFallback = 8188;
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return kFallback;
  auto scheme = support::toLower(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  std::optional<std::string> port;
  try {
    port = port_text(authority);
  } catch (const Error&) {
    return kFallback;
  }
  if (!port || port->empty()) return default_port(scheme).value_or(kFallback);
  if (port->size() > 5) return kFallback;
  unsigned value = 0;
  for (char c : *port) {
    if (c < '0' || c > '9') return kFallback;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return kFallback;
  return static_cast<uint16_t>(value);
}

std::string status_text(const support::ExitStatus& status) {
  if (status.exited()) return "exit status: " + std::to_string(status.code);
  const char* abbrev = ::sigabbrev_np(status.signal);
  std::string text = "signal: " + std::to_string(status.signal);
  if (abbrev) text += " (SIG" + std::string(abbrev) + ")";
  if (status.coreDumped) text += " (core dumped)";
  return text;
}

std::string extra_model_paths_yaml(const fs::path& models) {
  std::string text = "# Written by the trevik agent.\ntrevik:\n    base_path: " + models.string() + "\n    is_default: true\n";
  for (auto& n : model_folders()) text += "    " + n + ": " + n + "/\n";
  return text;
}

std::vector<std::string> argv_of(const SupervisorConfig& config) {
  // Taken from the URL that the probes use, so the child listens on the port where the Watcher
  // looks for it.
  auto port = std::to_string(port_of(config.url));
  if (config.velmora)
    return {config.server_bin, "--host", "127.0.0.1", "--port", port, "--data", config.data.string(),
            "--models", config.models.string(), "--download-models", "off"};
  return {config.python, "main.py", "--listen", "127.0.0.1", "--port", port, "--disable-auto-launch",
          "--output-directory", config.outputs.string(), "--extra-model-paths-config", config.extra_model_paths.string()};
}

// Must run before start, since ComfyUI's arguments name the output folder and the paths file made
// here.
void prepare(const SupervisorConfig& config) {
  if (config.velmora) {
    make_dirs(config.models);
    return;
  }
  for (auto& n : model_folders()) make_dirs(config.models / n);
  make_dirs(config.outputs);
  make_dirs(config.extra_model_paths.parent_path());
  std::ofstream out(config.extra_model_paths, std::ios::binary | std::ios::trunc);
  out << extra_model_paths_yaml(config.models);
  // Closing flushes the buffer, so the check below also catches a write that fails only now, as on
  // a full disk.
  out.close();
  if (!out) throw Error("writing " + config.extra_model_paths.string(), std::system_error(errno, std::generic_category()));
}

support::Subprocess start(const SupervisorConfig& config) {
  support::SpawnOptions options;
  options.argv = argv_of(config);
  options.stdinMode = support::StreamMode::null;
  // Passed on by the supervisor, which keeps the last line for its reasons.
  options.stderrMode = support::StreamMode::pipe;
  // stop_group signals the group numbered like the child's pid, which exists only because of this.
  options.newProcessGroup = true;
  // No secret of the agent reaches the backend; the server gets the token only as the agent's own.
  options.unsetEnvironment = sysinfo::secret_variables();
  if (config.velmora) {
    if (auto token = raw_token(config)) options.setEnvironment["VELMORA_SERVER_TOKEN"] = *token;
    // The server always watches the agent that started it: one killed outright must not leave
    // a server behind that holds the port for the next agent.
    options.setEnvironment["VELMORA_PARENT_PID"] = std::to_string(::getpid());
  } else {
    options.workingDirectory = config.comfyui_dir;
    // ComfyUI watches no parent of its own.
    options.killWithParent = true;
  }
  try {
    return support::Subprocess::spawn(options);
  } catch (const std::exception& e) {
    if (config.velmora) throw Error("starting " + config.server_bin, e);
    throw Error("starting " + config.python + " main.py in " + config.comfyui_dir.string(), e);
  }
}

void stop_group(support::Subprocess& child, Duration grace) {
  if (!child.valid()) return;
  // A reaped child's pid may already belong to another process, so it must not be signalled.
  if (child.reaped()) return;
  pid_t pid = child.pid();
  ::kill(-pid, SIGTERM);
  try {
    if (child.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(grace))) return;
  } catch (const std::exception&) {
  }
  ::kill(-pid, SIGKILL);
  // The signal to the group doesn't collect the child; the wait does, so that no zombie stays
  // behind.
  try {
    child.kill();
    child.wait();
  } catch (const std::exception&) {
  }
}

// Returns when shutdown is seen and throws once a failure comes with max_failures already counted.
// With the defaults, a backend that never answers is restarted after 0, 5, 10, 15 and 20 seconds,
// and its sixth failure throws.
awaitable<void> supervise(SupervisorConfig config, Watch<bool>::Receiver shutdown) {
  prepare(config);
  const auto name = name_of(config);
  const auto probe = probe_client(config);
  uint32_t failures = 0;
  for (;;) {
    std::string reason;
    bool healthy = false;
    std::shared_ptr<support::Subprocess> child;
    try {
      child = std::make_shared<support::Subprocess>(start(config));
    } catch (const std::exception& e) {
      reason = chain_text(e);
    }
    if (child) {
      if (config.velmora) kLog.info("started velmora-server", {{"pid", std::to_string(child->pid())}, {"bin", config.server_bin}});
      else kLog.info("started ComfyUI", {{"pid", std::to_string(child->pid())}, {"dir", config.comfyui_dir.string()}});
      LastWords said(co_await asio::this_coro::executor, child->stderrFd());
      child->closeStderr();
      Watcher watcher(config, probe, *child, shutdown);
      auto stopped = co_await watcher.run();
      if (stopped.exited) stopped.reason = co_await said.explain(*stopped.reason, kLastWordsWait);
      // Awaited before a restart, so that the old child is dealt with before the next one needs
      // the same port.
      co_await stop_async(child, config.stop_grace);
      if (!stopped.reason) {
        kLog.info("stopped " + name);
        co_return;
      }
      reason = *stopped.reason;
      healthy = stopped.healthy;
      // A child that had been up clears the earlier failures, so its restart comes at once; if the
      // next child never answers, the restart after that waits one step.
      if (healthy) failures = 0;
    }
    if (failures >= config.max_failures)
      throw Error(name + " failed " + std::to_string(failures + 1) + " times in a row; last: " + reason);
    auto delay = std::min(config.restart_step * failures, config.restart_step * 12);
    ++failures;
    kLog.warn("restarting " + name + " in " + duration_text(delay), {{"reason", reason}, {"restart", std::to_string(failures)}});
    auto woke = co_await (sleep_for(delay) || shutdown.changed());
    // Index 1 means the shutdown came first; the second test catches one that arrived as the delay
    // ran out. No child is running here.
    if (woke.index() == 1 || shutdown.has_changed()) co_return;
  }
}

Supervisor spawn(asio::any_io_executor ex, SupervisorConfig config) {
  Supervisor s;
  s.state = std::make_shared<Supervisor::State>();
  auto state = s.state;
  auto receiver = state->shutdown.subscribe_current();
  // The state owns the task, so a strong pointer in the task's body would let the two keep each
  // other alive.
  std::weak_ptr<Supervisor::State> weak = state;
  auto body = [config, receiver, weak]() -> awaitable<void> {
    try {
      co_await supervise(config, receiver);
    } catch (const Error&) {
      if (auto st = weak.lock()) st->error = std::current_exception();
    }
  };
  state->task = Task::spawn(ex, body);
  return s;
}

awaitable<void> Supervisor::shutdown() {
  auto st = state;
  st->shutdown.send(true);
  co_await st->task.wait();
}

awaitable<void> gave_up(const std::optional<Supervisor>& supervisor) {
  if (!supervisor) co_await never();
  auto st = supervisor->state;
  co_await st->task.wait();
  // A stored error comes first, as it tells why the restarts ended; without one, an ended task
  // still throws, a stop by shutdown included.
  if (st->error) std::rethrow_exception(st->error);
  if (st->task.panicked()) throw Error("the sidecar supervisor panicked: " + st->task.failure());
  throw Error("the sidecar supervisor stopped");
}

}  // namespace agent::supervisor
