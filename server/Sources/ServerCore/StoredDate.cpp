/*
 * Writes and reads the one date form used in stored records, checking the shape before the general
 * parser sees the text.
 */
#include "ServerCore/StoredDate.hpp"

namespace server {

std::string formatStoredDate(Date date) { return support::formatIsoDate(date, false); }

std::optional<Date> parseStoredDate(std::string_view text) {
  // The length is tested first, which keeps every index below within the text.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  return support::parseIsoDate(text);
}

}  // namespace server
