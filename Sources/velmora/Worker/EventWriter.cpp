#include "velmora/Worker/EventWriter.hpp"

namespace velmora {

std::string EventWriter::line(const nlohmann::json& event) {
  std::string text;
  try {
    text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& error) {
    // Still a well-formed event that ends the reader's wait for this one.
    nlohmann::json fallback = {{"event", "error"}, {"error", std::string("event not written: ") + error.what()}};
    if (event.is_object()) {
      for (const char* key : {"event", "id"}) {
        auto found = event.find(key);
        if (found != event.end() && found->is_string()) fallback[key] = *found;
      }
    }
    text = fallback.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(text.size() + 10);
  out += "@velmora ";
  out += text;
  out += '\n';
  return out;
}

void EventWriter::emit(const nlohmann::json& event) { write(line(event)); }

void EventWriter::log(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text).push_back('\n');
  write(out);
}

void EventWriter::write(const std::string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

EventWriter& EventWriter::standardOutput() {
  static EventWriter writer(stdout);
  return writer;
}

}  // namespace velmora
