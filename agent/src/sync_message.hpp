#pragma once
// The messages the backend's sync server sends, read into what the client acts on. Kept apart
// from the connection so that the reader can be tried on any text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values.hpp"

namespace agent::convex {

// The raw result of a function: a value, an error message, or an application error.
struct FunctionResult {
  enum class Kind { Value, ErrorMessage, ConvexError } kind = Kind::Value;
  values::Value value;  // the value, or the application error's data
  std::string message;
};

struct QueryChange {
  enum class Kind { Updated, Failed, Removed } kind = Kind::Updated;
  uint64_t query_id = 0;
  FunctionResult result;
};

struct ServerMessage {
  enum class Kind { Response, Transition, Closing, Other } kind = Kind::Other;
  uint64_t request_id = 0;           // Response
  FunctionResult result;             // Response
  std::vector<QueryChange> changes;  // Transition, in message order
  std::string reason;                // Closing: why the server ends the session
};

// One message text; throws agent::Error for text that is not a readable server message
// (not JSON, nested too deep, ids or results of the wrong shape).
ServerMessage read_server_message(std::string_view text);

}  // namespace agent::convex
