#pragma once
// Readable failure messages for the server's values.
#include <ostream>

#include "ServerCore/JSONValue.hpp"

namespace server {
inline void PrintTo(const JSONValue& value, std::ostream* out) {
  try {
    *out << value.dump();
  } catch (const JSONError& error) {
    *out << "<" << error.what() << ">";
  }
}
}  // namespace server
