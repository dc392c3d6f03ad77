/*
 * Formats events and log lines and prints them around an optional status line. emit and log build
 * their full text first and pass it to write, which takes the lock; status and endStatus take it
 * themselves. status_ tells write whether a status line must be erased and drawn again.
 */
#include "velmora/Worker/EventWriter.hpp"

namespace velmora {

std::string EventWriter::line(const nlohmann::json& event) {
  std::string text;
  try {
    text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& error) {
    // Still a well-formed event that ends the reader's wait for this one.
    nlohmann::json fallback = {{"event", "error"}, {"error", std::string("event not written: ") + error.what()}};
    // Keeps the original name and id where they are strings, so the reader can still match the
    // event.
    if (event.is_object()) {
      for (const char* key : {"event", "id"}) {
        auto found = event.find(key);
        if (found != event.end() && found->is_string()) fallback[key] = *found;
      }
    }
    text = fallback.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  // Nine characters of prefix and one newline.
  out.reserve(text.size() + 10);
  out += "@velmora ";
  out += text;
  out += '\n';
  return out;
}

void EventWriter::emit(const nlohmann::json& event) { write(line(event)); }

namespace {

constexpr std::string_view kEraseLine = "\x1b[K";

}  // namespace

void EventWriter::log(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text).push_back('\n');
  write(out);
}

void EventWriter::status(std::string_view text) {
  std::lock_guard<std::mutex> hold(lock_);
  status_.assign(text);
  std::string out = "\r" + status_;
  out += kEraseLine;
  // Calls put, not write: write would lock the same non-recursive mutex again.
  put(out);
}

void EventWriter::endStatus() {
  std::lock_guard<std::mutex> hold(lock_);
  if (status_.empty()) return;
  status_.clear();
  put("\n");
}

void EventWriter::write(const std::string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  if (status_.empty()) {
    put(line);
    return;
  }
  std::string out = "\r";
  out += kEraseLine;
  // The line brings its own newline, so the status text lands on the row below it.
  out += line;
  out += status_;
  put(out);
}

void EventWriter::put(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

EventWriter& EventWriter::standardOutput() {
  static EventWriter writer(stdout);
  return writer;
}

}  // namespace velmora
