/*
 * Tests a client's prompt id character by character and returns an owned copy only on a full
 * match.
 */
#include "ServerCore/PromptID.hpp"

namespace server {

bool isJobID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // Upper-case hex fails too, so one id has one spelling.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> suppliedPromptID(std::optional<std::string_view> id) {
  if (!id || !isJobID(*id)) return std::nullopt;
  return std::string(*id);
}

}  // namespace server
