/*
 * Builds the status object from a run's outcome, adding one message for an error or an
 * interruption and leaving the list empty for any other status.
 */
#include "ServerCore/History.hpp"

namespace server {

// The status text is passed through unchecked, and "completed" is true for exactly "success". The
// error text is used for "error" alone; an interruption drops it.
JSONValue History::status(const std::string& status, const std::optional<std::string>& error,
                          const std::string& promptID, const std::string& node, const std::string& nodeType) {
  JSONValue::Array messages;
  if (status == "error") {
    // A message is a pair of event name and details, so the inner object has to stay the second
    // array item.
    messages.push_back(JSONValue::array({"execution_error", JSONValue::object({{"prompt_id", promptID},
                                                                               {"node_id", node},
                                                                               {"node_type", nodeType},
                                                                               {"exception_type", "velmora"},
                                                                               {"exception_message", error.value_or("the render failed")}})}));
  } else if (status == "interrupted") {
    messages.push_back(
        JSONValue::array({"execution_interrupted", JSONValue::object({{"prompt_id", promptID}, {"node_id", node}})}));
  }
  return JSONValue::object(
      {{"status_str", status}, {"completed", status == "success"}, {"messages", JSONValue(std::move(messages))}});
}

}  // namespace server
