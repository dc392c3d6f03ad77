/*
 * Feeds raw JSON text to read_server_message and checks the typed message or the error that comes
 * out. The first test covers responses, transitions and session ends, and above all how errorData
 * separates an application error from a plain error message. The second covers refusals, which
 * share one prefix followed by the specific reason. No connection is involved: each case is a
 * string in, a ServerMessage or an agent::Error out.
 */
#include <gtest/gtest.h>

#include "error.hpp"
#include "sync_message.hpp"

using namespace agent::convex;
using agent::values::json;
using Kind = FunctionResult::Kind;

TEST(SyncMessage, ResponsesAndQueryFailuresReadErrorDataAsThePublishedClientDoes) {
  struct Case {
    const char* text;
    Kind kind;
    json value;
    const char* message;
  };
  // The presence of errorData decides the kind, not its content: without the key a failure is an
  // ErrorMessage, with it a ConvexError. The $integer wrapper has to come out as the plain number
  // 1.
  const Case cases[] = {
      {R"({"type":"MutationResponse","requestId":4,"success":true,"result":{"$integer":"AQAAAAAAAAA="}})", Kind::Value, 1, ""},
      {R"({"type":"ActionResponse","requestId":4,"success":false,"result":"boom"})", Kind::ErrorMessage, nullptr, "boom"},
      // Present but null is still an application error, with null data.
      {R"({"type":"MutationResponse","requestId":4,"success":false,"result":"no","errorData":null})", Kind::ConvexError,
       nullptr, "no"},
      {R"({"type":"MutationResponse","requestId":4,"success":false,"result":"no","errorData":{"c":"x"}})",
       Kind::ConvexError, {{"c", "x"}}, "no"},
  };
  for (auto& c : cases) {
    auto m = read_server_message(c.text);
    EXPECT_EQ(m.kind, ServerMessage::Kind::Response) << c.text;
    EXPECT_EQ(m.request_id, 4u);
    EXPECT_EQ(m.result.kind, c.kind) << c.text;
    EXPECT_EQ(agent::values::to_json(m.result.value), c.value) << c.text;
    EXPECT_EQ(m.result.message, c.message);
  }
  auto t = read_server_message(
      R"({"type":"Transition","modifications":[{"type":"QueryFailed","queryId":1,"errorMessage":"e1"},)"
      R"({"type":"QueryFailed","queryId":2,"errorMessage":"e2","errorData":null},{"type":"QueryRemoved","queryId":3},)"
      R"({"type":"Unknown","queryId":"x"},{"type":"QueryUpdated","queryId":5,"value":[2.0]}]})");
  // Five modifications give four changes. The unknown type is skipped before its queryId is looked
  // at, since "x" would otherwise be refused, and the QueryUpdated after it moves up to index 3.
  ASSERT_EQ(t.changes.size(), 4u);
  EXPECT_EQ(t.changes[0].result.kind, Kind::ErrorMessage);
  EXPECT_EQ(t.changes[1].result.kind, Kind::ConvexError);
  EXPECT_EQ(t.changes[2].kind, QueryChange::Kind::Removed);
  EXPECT_EQ(agent::values::to_json(t.changes[3].result.value), json::array({2}));
  EXPECT_EQ(read_server_message(R"({"type":"FatalError","error":"bye"})").reason, "convex closed the session: bye");
  // An unfamiliar message type is passed on as Other and not refused, so the session can go on.
  EXPECT_EQ(read_server_message(R"({"type":"Ping"})").kind, ServerMessage::Kind::Other);
}

TEST(SyncMessage, UnreadableMessagesAreRefusedWithTheirReason) {
  // 200000 nested lists would exhaust the stack of a parser that recurses without a limit. The
  // refusal has to come at 512 levels.
  std::string deep = R"({"type":"Transition","modifications":[{"type":"QueryUpdated","queryId":0,"value":)" +
                     std::string(200000, '[') + std::string(200000, ']') + "}]}";
  struct Case {
    std::string text;
    const char* reason;
  };
  // An id of the wrong type or below zero is reported like a missing one, so "4" and -1 both read
  // as "no requestId".
  const Case cases[] = {
      {deep, "JSON nested deeper than 512 levels"},
      {R"({"type":"MutationResponse","requestId":"4","success":true})", "no requestId"},
      {R"({"type":"MutationResponse","requestId":-1,"success":true})", "no requestId"},
      {R"({"type":"Transition","modifications":[{"type":"QueryUpdated"}]})", "no queryId"},
      {R"({"type":"Transition","modifications":{}})", "modifications is not a list"},
      {R"({"type":"Transition","modifications":[{"type":"QueryUpdated","queryId":0,"value":{"$set":[]}}]})",
       "received a Set or Map, which are no longer supported"},
      {"[1]", "not an object"},
  };
  for (auto& c : cases) {
    try {
      read_server_message(c.text);
      // ADD_FAILURE notes that nothing was thrown and lets the loop go on to the remaining cases.
      ADD_FAILURE() << c.text.substr(0, 80);
    } catch (const agent::Error& e) {
      EXPECT_EQ(agent::chain_text(e), std::string("unreadable message from convex: ") + c.reason) << c.text.substr(0, 80);
    }
  }
  // Truncated JSON: only the error type is checked, not its wording.
  EXPECT_THROW(read_server_message("{"), agent::Error);
}
