/*
 * Builds job records and carries them to JSON and back. json() and fromJSON() must agree key by
 * key, because a record written by one is later read by the other. Absent optionals are left out
 * of the JSON instead of being written as null. Reading is strict: a bad date throws JSONError,
 * and callers get either a whole record or an exception.
 */
#include "ServerCore/JobRecord.hpp"

#include "ServerCore/JSONRead.hpp"

namespace server {
namespace {

Date readDate(const json::Reader& read, std::string_view key) {
  auto date = parseStoredDate(read.string(key));
  if (!date) throw JSONError("job: \"" + std::string(key) + "\" must be a date");
  return *date;
}

// Only an absent key gives no date; one that is present but malformed still throws through
// readDate.
std::optional<Date> readOptionalDate(const json::Reader& read, std::string_view key) {
  if (!read.has(key)) return std::nullopt;
  return readDate(read, key);
}

}  // namespace

// Status keeps its default "queued" and name stays empty, so the new record has no run folder yet.
JobRecord JobRecord::make(std::string id, int64_t number, Date created, Prompt prompt, H3Plan plan,
                          std::optional<std::string> title, std::optional<JSONValue> workflow,
                          std::optional<std::string> clientId, bool preview) {
  JobRecord record;
  record.id = std::move(id);
  record.number = number;
  record.created = created;
  record.prompt = std::move(prompt);
  record.plan = std::move(plan);
  record.title = std::move(title);
  record.workflow = std::move(workflow);
  record.clientId = std::move(clientId);
  // Left absent instead of false, so json() writes no "preview" key for a job without previews.
  if (preview) record.preview = true;
  return record;
}

// Numbers are stored as doubles, so the job number survives the round trip exactly up to 2^53.
JSONValue JobRecord::json(bool withWorkflow) const {
  JSONValue::Object out{{"id", id},
                        {"number", number},
                        {"name", name},
                        {"status", status},
                        {"created", formatStoredDate(created)},
                        {"prompt", promptJSON(prompt)},
                        {"plan", plan.json()},
                        {"outputs", JSONValue(outputs)}};
  if (started) out.emplace("started", formatStoredDate(*started));
  if (finished) out.emplace("finished", formatStoredDate(*finished));
  if (error) out.emplace("error", *error);
  if (title) out.emplace("title", *title);
  if (withWorkflow && workflow) out.emplace("workflow", *workflow);
  if (review) out.emplace("review", review->json());
  if (clientId) out.emplace("clientId", *clientId);
  if (preview) out.emplace("preview", *preview);
  return JSONValue(std::move(out));
}

JobRecord JobRecord::fromJSON(const JSONValue& value) {
  json::Reader read(value, "job");
  JobRecord record;
  record.id = read.string("id");
  record.number = read.integer("number");
  record.name = read.string("name");
  record.status = read.string("status");
  record.created = readDate(read, "created");
  record.started = readOptionalDate(read, "started");
  record.finished = readOptionalDate(read, "finished");
  record.error = read.optionalString("error");
  record.prompt = promptFromJSON(read.value("prompt"));
  record.plan = H3Plan::fromJSON(read.value("plan"));
  record.title = read.optionalString("title");
  record.outputs = read.object("outputs");
  // Present only if the record was written with json(true); a record written with json(false)
  // reads back without its workflow.
  if (read.has("workflow")) record.workflow = read.value("workflow");
  if (read.has("review")) record.review = Review::fromJSON(read.value("review"));
  record.clientId = read.optionalString("clientId");
  record.preview = read.optionalBoolean("preview");
  return record;
}

}  // namespace server
