/*
 * Turns one text message from the server into a ServerMessage. read_server_message parses the text
 * and picks the branch by "type": a response carries its request id and result, a transition the
 * list of query changes, and an error message the reason for closing. A standard exception thrown
 * on the way comes out as one Error that wraps the cause.
 */
#include "sync_message.hpp"

#include "error.hpp"

namespace agent::convex {
using values::json;
namespace {

[[noreturn]] void unreadable(const std::string& what) { throw Error(what); }

uint64_t read_id(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number_unsigned()) unreadable(std::string("no ") + key);
  return it->get<uint64_t>();
}

// Accepts every JSON type: missing or null gives an empty text, and an object such as {"code":1}
// gives its JSON text.
std::string text_or_dump(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The published client takes any present "errorData", null included, as an application error.
FunctionResult failure(const json& m, const char* message_key) {
  FunctionResult r;
  r.message = text_or_dump(m, message_key);
  auto data = m.find("errorData");
  if (data != m.end()) {
    r.kind = FunctionResult::Kind::ConvexError;
    r.value = values::from_wire(*data);
  } else {
    r.kind = FunctionResult::Kind::ErrorMessage;
  }
  return r;
}

FunctionResult response_result(const json& m) {
  auto success = m.find("success");
  // Only a literal true counts as success; a missing or non-boolean flag leads to failure, which
  // takes the message from "result".
  if (success != m.end() && success->is_boolean() && success->get<bool>()) {
    FunctionResult r;
    auto result = m.find("result");
    r.value = values::from_wire(result == m.end() ? json() : *result);
    return r;
  }
  return failure(m, "result");
}

void read_changes(const json& m, std::vector<QueryChange>& out) {
  auto mods = m.find("modifications");
  if (mods == m.end()) return;
  if (!mods->is_array()) unreadable("modifications is not a list");
  for (auto& mod : *mods) {
    if (!mod.is_object()) unreadable("a modification is not an object");
    auto type = mod.find("type");
    // A change without a readable type, like one of an unknown type below, is skipped before its
    // id is read, so it can't make the whole transition fail.
    if (type == mod.end() || !type->is_string()) continue;
    QueryChange change;
    if (*type == "QueryUpdated") {
      change.kind = QueryChange::Kind::Updated;
      auto value = mod.find("value");
      change.result.value = values::from_wire(value == mod.end() ? json() : *value);
    } else if (*type == "QueryFailed") {
      change.kind = QueryChange::Kind::Failed;
      change.result = failure(mod, "errorMessage");
    } else if (*type == "QueryRemoved") {
      change.kind = QueryChange::Kind::Removed;
    } else {
      continue;
    }
    change.query_id = read_id(mod, "queryId");
    out.push_back(std::move(change));
  }
}

}  // namespace

ServerMessage read_server_message(std::string_view text) {
  ServerMessage out;
  try {
    json m = values::parse_json(text);
    if (!m.is_object()) unreadable("not an object");
    auto type_it = m.find("type");
    std::string type = type_it != m.end() && type_it->is_string() ? type_it->get<std::string>() : "";
    // Another type matches no branch and returns the message as constructed, without an error.
    if (type == "MutationResponse" || type == "ActionResponse") {
      out.kind = ServerMessage::Kind::Response;
      out.request_id = read_id(m, "requestId");
      out.result = response_result(m);
    } else if (type == "Transition") {
      out.kind = ServerMessage::Kind::Transition;
      read_changes(m, out.changes);
    } else if (type == "FatalError") {
      out.kind = ServerMessage::Kind::Closing;
      out.reason = "convex closed the session: " + text_or_dump(m, "error");
    } else if (type == "AuthError") {
      out.kind = ServerMessage::Kind::Closing;
      out.reason = "convex refused the authentication: " + text_or_dump(m, "error");
    }
  } catch (const std::exception& e) {
    throw Error("unreadable message from convex", e);
  }
  return out;
}

}  // namespace agent::convex
