#include "mcp/LocalMCP/CommandLine.hpp"

#include <csignal>

int main(int argc, char** argv) {
  // A client that closes its end of standard output must not kill the bridge mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  return mcp::runCommandLine(argc, argv);
}
