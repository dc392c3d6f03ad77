// One job line from any bytes, as the worker's input thread reads it: an "error" event or a
// queued message, whose fields the main loop then reads and whose unknown type it writes back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "velmora/Worker/WorkerInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  static velmora::EventWriter events(sink);
  velmora::WorkerInbox inbox(events, {[] {}, [] {}});
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The reader splits lines at line feeds before this point.
  if (bytes.find('\n') != std::string_view::npos) return 0;
  velmora::handleInputLine(bytes, inbox, events);
  inbox.close();
  while (auto message = inbox.next()) {
    if (!message->is_object()) std::abort();
    auto type = velmora::messageText(*message, "type");
    velmora::messageText(*message, "id");
    velmora::messageArgs(*message);
    if (type != "job" && type != "unload") {
      events.emit({{"event", "error"}, {"error", "unknown message type " + velmora::messageTypeText(*message)}});
    }
    inbox.clearRunning();
  }
  return 0;
}
