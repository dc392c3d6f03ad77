// A stand-in editor for client conformance runs: listens at --socket, writes a hosted render
// tool to --hosted, answers tools/call with what it ran, and prints "ready" once listening.
#include "FakeEditor.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string socketPath, hostedPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--socket") socketPath = argv[i + 1];
    if (flag == "--hosted") hostedPath = argv[i + 1];
  }
  if (socketPath.empty()) {
    std::fputs("usage: trevik-fake-editor --socket PATH [--hosted FILE]\n", stderr);
    return 2;
  }
  if (!hostedPath.empty()) {
    std::ofstream(hostedPath) << R"([{"name": "generate_image", "description": "Queue an image render.",)"
                                 R"( "inputSchema": {"type": "object", "properties": {"prompt": {"type": "string"}},)"
                                 R"( "required": ["prompt"]}}])";
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  mcp::testing::FakeEditor editor(socketPath);
  std::puts("ready");
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
