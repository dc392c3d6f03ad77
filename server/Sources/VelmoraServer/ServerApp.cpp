/*
 * Brings the job server up, runs it and takes it down, and formats the texts printed on the way.
 * main claims the port first, then makes folders, finds ffmpeg, restores the runner's queue, and
 * builds downloads, routes and the HTTP server around it. The runner, hub and options are locals
 * of main that handlers and routes hold by reference, so they must stay alive until the event loop
 * has stopped. A signal ends the loop after open requests finish or time runs out, whereas the
 * loss of the watched parent ends the process at once.
 */
#include "VelmoraServer/ServerApp.hpp"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "Support/ProgramVersion.hpp"

#include "VelmoraServer/ApiRoutes.hpp"
#include "VelmoraServer/Auth.hpp"
#include "VelmoraServer/GraphRoutes.hpp"
#include "VelmoraServer/HomePage.hpp"
#include "VelmoraServer/HostGuard.hpp"
#include "VelmoraServer/HttpServer.hpp"
#include "VelmoraServer/ParentWatch.hpp"
#include "VelmoraServer/StaticFiles.hpp"

namespace server {
namespace asio = boost::asio;

namespace {

// Writes the text unchanged, so callers add their own line end, and flushes so that it is out
// before an exit.
void writeError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Waits for the requests in progress, then ends the event loop.
void finishWhenIdle(asio::io_context& context, HttpServer& server, std::shared_ptr<asio::steady_timer> timer, int left) {
  // left counts the remaining 20 ms rounds; at 0 the loop stops even with requests still open, so
  // one endless request can't block the exit.
  if (server.busy() == 0 || left <= 0) {
    context.stop();
    return;
  }
  timer->expires_after(std::chrono::milliseconds(20));
  timer->async_wait([&context, &server, timer, left](boost::system::error_code) {
    finishWhenIdle(context, server, timer, left - 1);
  });
}

void killWorker(Runner& runner) {
  // A reaped process id may already belong to another process, so only a worker not yet reaped is
  // killed.
  if (auto worker = runner.worker(); worker && !worker->reaped()) worker->killTree();
}

// Reads the runner at the time of the call, so the page shows the present queue and not the one at
// start-up.
HomePage::Facts homeFacts(const ServerOptions& options, const Runner& runner) {
  return {ServerApp::kVersion,
          runner.paused(),
          runner.running().has_value(),
          runner.pending().size(),
          {{"data", options.data},
           {"input", options.inputFolder()},
           {"output", options.outputFolder()},
           {"models", options.models},
           {"latents", options.latentsFolder()}},
          options.hasToken()};
}

// Puts the guards in before any content, the origin guard in both modes. With a token, requests
// are checked against it and the login is added; without one, the host guard takes that place.
Router assemble(const ServerOptions& options, Runner& runner, const Folders& folders, ApiRoutes& api,
                const std::string& sessionKey) {
  Router router;
  router.guard(OriginGuard::guard());
  if (options.hasToken()) {
    router.guard(Auth::guard(*options.token, sessionKey));
    Login::add(router, *options.token, sessionKey);
  } else {
    router.guard(HostGuard::guard(options.host));
  }
  router.use(StaticFiles::middleware("/files/output", folders.output, false));
  router.use(StaticFiles::middleware("/files/input", folders.input, false));
  // The lambda refers to options and runner, so both must outlive the router.
  router.use(HomePage::middleware([&options, &runner] { return homeFacts(options, runner); }));
  // The web folder is mounted at the empty prefix and so overlaps other paths; it is added after
  // the file folders and the home page.
  router.use(StaticFiles::middleware("", options.web, true));
  GraphRoutes::add(router, runner, folders);
  // The same API is reachable under two prefixes, so a change to a route shows in both.
  api.add(router, "/api");
  api.add(router, "/velmora");
  return router;
}

}  // namespace

// The error code overloads make an unreadable or missing folder count as not there, so the banner
// can't fail on it.
std::string ServerApp::webText(const std::string& web) {
  std::error_code error;
  if (std::filesystem::is_regular_file(std::filesystem::path(web) / "index.html", error)) return web;
  if (std::filesystem::is_directory(web, error)) return web + " (built-in page at /)";
  return "built-in page";
}

std::string ServerApp::banner(const ServerOptions& options, const std::string& ffmpeg, size_t pausedJobs) {
  std::string models = options.models;
  if (options.downloadModels != "off") models += " (downloading " + options.downloadModels + " if missing)";
  std::string auth = options.hasToken() ? "token required (log in at /login, or Authorization: Bearer)"
                                        : "none: open to anyone who can reach the port";
  return "velmora-server on http://" + options.host + ":" + std::to_string(options.port) + "\n" +
         "  velmora " + options.velmora + "\n" + "  input   " + options.inputFolder() + "\n" +
         "  output  " + options.outputFolder() + "\n" + "  saved   " + options.workflowsFolder() + "\n" +
         "  models  " + models + "\n" + "  latents " + options.latentsFolder() + " (kept 14 days)\n" +
         "  ffmpeg  " + ffmpeg + "\n" + "  web     " + webText(options.web) + "\n" + "  auth    " + auth + "\n" +
         pausedLine(pausedJobs);
}

// One job gives "1 job from the last run waits", two give "2 jobs from the last run wait". The
// empty text for 0 lets the banner append the result without a test.
std::string ServerApp::pausedLine(size_t pausedJobs) {
  if (pausedJobs == 0) return "";
  return "  queue   paused: " + std::to_string(pausedJobs) +
         (pausedJobs == 1 ? " job from the last run waits" : " jobs from the last run wait") +
         " for POST /api/queue/start\n";
}

std::string ServerApp::openWarning(const ServerOptions& options) {
  if (options.hasToken()) return "";
  if (options.host == "127.0.0.1" || options.host == "localhost" || options.host == "::1") return "";
  return "warning: listening on " + options.host + " with no token: anyone who can reach port " +
         std::to_string(options.port) + " can run jobs and\n" +
         "         download every video. Set --token (or VELMORA_SERVER_TOKEN) unless the network is yours.\n";
}

std::string ServerApp::listenFailure(const ServerOptions& options, const boost::system::error_code& error) {
  auto port = std::to_string(options.port);
  // Only a port in use gets its own wording; other errors keep the system's message.
  std::string reason = error == boost::asio::error::address_in_use ? "port " + port + " is in use" : error.message();
  return "velmora-server: can't listen on " + options.host + ":" + port + ": " + reason;
}

// Returns 0 for help, version and a normal stop, 2 for bad arguments or a bad parent id, and 1
// when start-up fails for another reason.
int ServerApp::main(const std::vector<std::string>& args) {
  if (ServerOptions::wantsHelp(args)) {
    std::cout << ServerOptions::helpText() << "\n" << std::flush;
    return 0;
  }
  if (ServerOptions::wantsVersion(args)) {
    std::cout << "velmora-server " << support::kProgramVersion << "\n" << std::flush;
    return 0;
  }
  ServerOptions options;
  try {
    options = ServerOptions::parse(args);
  } catch (const OptionsError& error) {
    writeError(std::string(error.what()) + "\n");
    return 2;
  }
  // Nothing is created or announced before the port is ours.
  NetworkLoops network(NetworkLoops::defaultCount());
  // The hint of 1 fits the single thread that calls run() below; network has its own loops.
  asio::io_context context(1);
  std::optional<asio::ip::tcp::acceptor> acceptor;
  try {
    acceptor.emplace(HttpServer::listen(context, options.host, static_cast<uint16_t>(options.port)));
  } catch (const boost::system::system_error& error) {
    writeError(listenFailure(options, error.code()) + "\n");
    return 1;
  } catch (const std::exception& error) {
    writeError(std::string(error.what()) + "\n");
    return 1;
  }
  // Folders that exist already are no error. The first that can't be made ends the start, before
  // the runner needs any of them.
  for (const auto& folder : {options.inputFolder(), options.outputFolder(), options.workflowsFolder()}) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
      writeError(folder + ": " + error.message() + "\n");
      return 1;
    }
  }
  ::setenv("VELMORA_MODELS", options.models.c_str(), 1);
  // Read once; no child (worker, ffmpeg, ffprobe, downloads) needs the token, so none inherits it.
  ::unsetenv("VELMORA_SERVER_TOKEN");
  auto ffmpeg = findFFmpeg();
  if (!ffmpeg) {
    writeError(
        "velmora-server needs ffmpeg (and ffprobe beside it) to mux renders and read videos, and found\n"
        "none on PATH, in /opt/homebrew/bin or in /usr/local/bin. Install it, or set VELMORA_FFMPEG to it.\n");
    return 1;
  }
  Folders folders{options.inputFolder(), options.outputFolder(), options.models};
  // Declared before the runner, the downloads and the server, which hold it by reference, so it is
  // destroyed after them.
  Hub hub(context.get_executor());
  Runner::Config config = options.runnerConfig();
  LatentsPruning::start(context.get_executor(), options.latentsFolder());
  Runner runner(context.get_executor(), folders, config, hub);
  // Must come before the banner, which counts the restored jobs.
  runner.restore();

  // An empty variable counts as unset, but text that isn't a process id stops the start, since
  // ignoring it would leave the server running unwatched.
  if (const char* parentText = std::getenv("VELMORA_PARENT_PID"); parentText && *parentText) {
    auto parent = ParentWatch::parse(std::string(parentText));
    if (!parent) {
      writeError(std::string("VELMORA_PARENT_PID takes a process id, got ") + parentText + "\n");
      return 2;
    }
    ParentWatch::start(context.get_executor(), *parent, ::getppid(), std::chrono::seconds(2), [&runner, parent] {
      writeError("velmora-server: parent process " + std::to_string(*parent) + " is gone; exiting\n");
      // _Exit runs no destructors and no code after the loop, so the worker is killed and the
      // queue flushed here by hand.
      killWorker(runner);
      runner.flushQueue();
      std::_Exit(0);
    });
  }

  Downloads downloads(context.get_executor(), options.models,
                      [&hub] { hub.send("velmora.models", JSONValue(JSONValue::Object{})); });
  for (const auto& file : ModelCatalog::startup(options.downloadModels).value_or(std::vector<ModelFile>{})) {
    // A refused download is skipped, so the others still start and the server comes up without
    // that file.
    try {
      downloads.start(file.id);
    } catch (Downloads::Refusal) {
    }
  }
  ApiRoutes api(runner, folders, options.workflowsFolder(), downloads);
  std::string sessionKey = options.hasToken() ? Auth::newSessionKey() : std::string();
  Router router = assemble(options, runner, folders, api, sessionKey);
  HttpServer server(context, network, std::move(*acceptor), router, hub, [&runner, &hub](const std::string& id) {
    // The last argument addresses the greeting to the client with this id; the downloads' message
    // above names none.
    hub.send("status", GraphRoutes::greeting(runner, id), id);
  });
  // A queue that isn't paused counts as 0, so the banner has no line about waiting jobs even if
  // some were restored.
  writeError(banner(options, *ffmpeg, runner.paused() ? runner.pending().size() : 0));
  if (auto warning = openWarning(options); !warning.empty()) writeError(warning);
  server.serve();

  asio::signal_set signals(context, SIGTERM, SIGINT);
  signals.async_wait([&](boost::system::error_code error, int) {
    // An error means that the wait itself was cancelled, not that a signal came.
    if (error) return;
    server.stop();
    // 1500 rounds of 20 ms give open requests about 30 seconds. The signal set stays registered
    // without a new wait, so a second signal doesn't shorten this.
    finishWhenIdle(context, server, std::make_shared<asio::steady_timer>(context), 1500);
  });
  context.run();
  // No render goes on behind a stopped server; with the loop stopped no job record is written.
  killWorker(runner);
  return 0;
}

}  // namespace server
