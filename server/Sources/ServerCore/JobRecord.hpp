#pragma once
// A job's whole stored state: identity, status and times, the prompt, the plan, the outputs,
// the review and the details of its submission.
#include <cstdint>
#include <optional>
#include <string>

#include "ServerCore/H3Plan.hpp"
#include "ServerCore/JSONValue.hpp"
#include "ServerCore/Prompt.hpp"
#include "ServerCore/Review.hpp"
#include "ServerCore/StoredDate.hpp"

namespace server {

struct JobRecord {
  std::string id;
  int64_t number = 0;
  std::string name;  // the run folder's name; empty until the run begins
  std::string status = "queued";  // "queued", "running", "success", "error", "interrupted"
  Date created{};
  std::optional<Date> started;
  std::optional<Date> finished;
  std::optional<std::string> error;
  Prompt prompt;
  H3Plan plan;
  std::optional<std::string> title;
  JSONValue::Object outputs;
  std::optional<JSONValue> workflow;
  std::optional<Review> review;
  std::optional<std::string> clientId;
  std::optional<bool> preview;  // true or absent on a new record

  static JobRecord make(std::string id, int64_t number, Date created, Prompt prompt, H3Plan plan,
                        std::optional<std::string> title = std::nullopt,
                        std::optional<JSONValue> workflow = std::nullopt,
                        std::optional<std::string> clientId = std::nullopt, bool preview = false);

  // The stored form; `workflow` only when asked for (queue.json) and present.
  JSONValue json(bool withWorkflow) const;
  // Throws JSONError when a required key is missing, a value has the wrong kind or a date is
  // not in the stored form.
  static JobRecord fromJSON(const JSONValue& value);

  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

}  // namespace server
