// The fake backend as a program: prints its address, serves until standard input closes.
// A query "messages:list" holds a list of texts; the mutation "messages:send" appends one.
#include <iostream>
#include <mutex>
#include <string>

#include "fakes/fake_backend.hpp"

int main() {
  fakes::FakeBackend backend;
  std::mutex lock;
  auto messages = nlohmann::json::array({"hello"});
  backend.set_query("messages:list", messages);
  backend.on_function([&](const fakes::Call& call) {
    if (call.path != "messages:send") return fakes::Reply::error("no function " + call.path);
    std::lock_guard g(lock);
    messages.push_back(call.args.value("body", ""));
    backend.set_query("messages:list", messages);
    return fakes::Reply::of(static_cast<double>(messages.size()));
  });
  std::cout << backend.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
