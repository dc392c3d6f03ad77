/*
 * Reads lines until the input ends, strips their terminators and posts each JSON object to the
 * inbox; other lines, blank ones included, become error events.
 */
#include "velmora/Worker/WorkerInput.hpp"

#include <cstdlib>
#include <memory>
#include <thread>

#include "Support/Utf8Text.hpp"

namespace velmora {

void handleInputLine(std::string_view line, WorkerInbox& inbox, EventWriter& events) {
  // Repaired first because the error event quotes the text, and nlohmann's dump throws on invalid
  // UTF-8 by default.
  std::string text = support::repairUtf8(line);
  // With exceptions off, bad JSON yields a discarded value, which is not an object.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_object()) {
    inbox.post(std::move(value));
    return;
  }
  events.emit({{"event", "error"},
               {"error", "not a JSON object: " + support::prefixCharacters(text, 200)}});
}

void readInput(std::FILE* in, WorkerInbox& inbox, EventWriter& events) {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = ::getline(&buffer, &capacity, in)) >= 0) {
    // The view points into getline's reused buffer, so the line must be handled before the next
    // read.
    std::string_view line(buffer, static_cast<std::size_t>(length));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handleInputLine(line, inbox, events);
  }
  std::free(buffer);
  inbox.close();
}

void startInputThread(std::FILE* in, WorkerInbox& inbox, EventWriter& events) {
  std::thread([in, &inbox, &events] { readInput(in, inbox, events); }).detach();
}

}  // namespace velmora
