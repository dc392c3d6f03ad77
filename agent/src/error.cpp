/*
 * Builds and prints errors that carry a chain of messages, outermost first. Wrapping a cause
 * copies its messages into the new Error, so the chain outlives the cause; chain_text joins it on
 * one line and error_report lays it out over several.
 */
#include "error.hpp"

#include <cstdio>

namespace agent {

Error::Error(std::string message, const std::exception& cause) : chain_{std::move(message)} {
  for (auto& link : chain_of(cause)) chain_.push_back(link);
}

std::vector<std::string> chain_of(const std::exception& error) {
  // An exception of another type counts as a single link, so a chain is flat and never empty here.
  if (auto* own = dynamic_cast<const Error*>(&error)) return own->chain();
  return {error.what()};
}

std::string chain_text(const std::exception& error) {
  std::string text;
  for (auto& link : chain_of(error)) {
    if (!text.empty()) text += ": ";
    text += link;
  }
  return text;
}

std::string chain_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return chain_text(e);
  } catch (...) {
    return "unknown error";
  }
}

std::string error_report(const std::exception& error) {
  auto chain = chain_of(error);
  std::string text = "Error: " + chain.front() + "\n";
  if (chain.size() > 1) {
    text += "\nCaused by:\n";
    for (size_t i = 1; i < chain.size(); ++i) {
      // Causes are numbered from 0 only when there are at least two.
      if (chain.size() > 2) text += "    " + std::to_string(i - 1) + ": " + chain[i] + "\n";
      else text += "    " + chain[i] + "\n";
    }
  }
  return text;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace agent
