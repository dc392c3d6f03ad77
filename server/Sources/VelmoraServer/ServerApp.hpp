#pragma once
// The job server from its arguments to its exit status: options, folders, runner, routes,
// banner, then serving until SIGTERM, SIGINT or the watched parent's end.
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "VelmoraServer/ServerOptions.hpp"

namespace server {

struct ServerApp {
  static constexpr const char* kVersion = "0.1.0";

  static int main(const std::vector<std::string>& args);
  // The start-up block; `pausedJobs` restored jobs wait for the queue to be started.
  static std::string banner(const ServerOptions& options, const std::string& ffmpeg, size_t pausedJobs);
  // The web line: the folder when it holds index.html, else the built-in page that serves "/".
  static std::string webText(const std::string& web);
  // The banner's line for a paused queue; empty when none waits.
  static std::string pausedLine(size_t pausedJobs);
  // The warning for an open server on a host other than the loopback names; empty otherwise.
  static std::string openWarning(const ServerOptions& options);
  // Why the address could not be bound, naming the port: the line a supervisor reports.
  static std::string listenFailure(const ServerOptions& options, const boost::system::error_code& error);
};

}  // namespace server
