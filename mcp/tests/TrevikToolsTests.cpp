/*
 * Sends JSON-RPC lines through TrevikTools::handle and checks which ones it answers itself and
 * which it leaves to the editor by returning nothing. Hosted tools are written to a temporary file
 * and loaded from there, then passed to handle, where they extend the tool list and the manual
 * lookup. The remaining tests cover which hosted entries survive loading and what a client is told
 * when the editor can't be reached.
 */
#include "FakeEditor.hpp"
#include "mcp/TrevikAgentTools/TrevikTools.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace mcp {
namespace {

// Dereferences the parse result unchecked, so pass only lines that jsonrpc::parse accepts.
JsonRpcRequest request(const std::string& line) { return *jsonrpc::parse(line); }

// Keeps "no reply" apart from a reply: nullopt means the request is left to the editor. Replies
// come back parsed, so tests compare content and not formatting.
std::optional<Json> answer(const std::string& line, const HostedTools& hosted = {}) {
  auto reply = TrevikTools::handle(request(line), "trevik-mac", hosted);
  if (!reply) return std::nullopt;
  return Json::parse(*reply);
}

// The name is a Json value so that tests can ask for something that isn't a string, such as 3. The
// answer is dereferenced directly, which relies on handle replying to every get_tool_manual call
// made here.
Json manualFor(const Json& name, const HostedTools& hosted = {}) {
  Json call{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
            {"params", {{"name", "get_tool_manual"}, {"arguments", {{"name", name}}}}}};
  return *answer(call.dump(), hosted);
}

HostedTools loadFrom(const std::string& contents) {
  testing::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
  // stream could still hold the text in its buffer when the file is read below.
  std::ofstream(dir.file("hosted-tools.json")) << contents;
  return TrevikTools::loadHostedTools(dir.file("hosted-tools.json"));
}

TEST(TrevikTools, AnswersPingInitializeAndToolsListItself) {
  // Compared as raw text, which also fixes the compact form and the key order of the reply.
  EXPECT_EQ(*TrevikTools::handle(request(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), "s", {}),
            R"({"id":7,"jsonrpc":"2.0","result":{}})");
  Json init = *answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"], Json::parse(R"({"name":"trevik-mac","version":"0.1.0"})"));
  EXPECT_EQ(init["result"]["instructions"], TrevikTools::instructions());

  HostedTools hosted = loadFrom(R"([{"name":"generate_image","inputSchema":{"type":"object"}}])");
  Json list = *answer(R"({"jsonrpc":"2.0","id":"l","method":"tools/list","params":{"cursor":"x"}})", hosted);
  EXPECT_EQ(list["id"], "l");
  // "tools" is the sole member of the result: a cursor in the request is ignored, and no next page
  // is offered.
  EXPECT_EQ(list["result"].size(), 1u);
  EXPECT_EQ(list["result"]["tools"], Json(TrevikTools::tools(hosted)));
  // The 35 local tools plus the hosted one, which comes last.
  EXPECT_EQ(list["result"]["tools"].size(), 36u);
  EXPECT_EQ(list["result"]["tools"].back()["name"], "generate_image");
}

TEST(TrevikTools, LeavesEveryOtherRequestToTheEditor) {
  // Near misses must pass through as well: a tool name inside an array, a method in the wrong case
  // and a request with no method at all.
  for (const char* line : {
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vantric_edit"}})",
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"generate_image"}})",
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":["get_tool_manual"]}})",
           R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
           R"({"jsonrpc":"2.0","id":1,"method":"PING"})",
           R"({"jsonrpc":"2.0","id":1})"})
    EXPECT_FALSE(answer(line).has_value()) << line;
}

TEST(TrevikTools, ManualLookupServesLocalHostedAndUnknownNames) {
  HostedTools hosted = loadFrom(R"([{"name":"generate_image","inputSchema":{"type":"object"}},
                                     {"name":"generate_video","inputSchema":{"type":"object"}}])");
  auto text = [](const Json& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); };

  Json own = manualFor("vantric_undo", hosted);
  EXPECT_EQ(text(own), TrevikTools::manuals().at("vantric_undo"));
  EXPECT_EQ(own["result"]["isError"], false);
  EXPECT_EQ(text(manualFor("get_tool_manual")), R"(get_tool_manual {"name"} returns a tool's full instructions.)");

  // The hosted entry has no description here, and the lookup still succeeds with this fixed text.
  Json render = manualFor("generate_image", hosted);
  EXPECT_EQ(text(render), "generate_image is one of Trevik's render tools, and its description and "
                          "schema in the tool list are its manual.");
  EXPECT_EQ(render["result"]["isError"], false);

  // Rebuilds the list the error message should contain, in toolNames order: local tools first,
  // then hosted ones in file order.
  std::string names;
  for (const auto& name : TrevikTools::toolNames(hosted)) names += (names.empty() ? "" : ", ") + name;
  // A number and an empty string are treated like an unknown name, as a tool error rather than an
  // exception.
  for (const Json& wanted : {Json("nope"), Json(3), Json("")}) {
    Json unknown = manualFor(wanted, hosted);
    EXPECT_EQ(text(unknown), "No manual for that. Tools: " + names + ".");
    EXPECT_EQ(unknown["result"]["isError"], true);
  }
  EXPECT_TRUE(names.ends_with("get_tool_manual, generate_image, generate_video"));
  Json noArguments = *answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_tool_manual"}})");
  EXPECT_EQ(noArguments["result"]["isError"], true);
}

TEST(TrevikTools, HostedFileKeepsWellFormedUnreservedFirstEntriesWhole) {
  // Of the 11 entries two survive. The rest fall out for a reserved name, a schema that is absent
  // or not an object, a name that isn't a string, an entry that isn't an object, or a name already
  // taken. An empty schema object is enough.
  HostedTools hosted = loadFrom(R"([
    {"name":"generate_image","description":"d","inputSchema":{"type":"object"},"x-extra":{"a":[1,2]}},
    {"name":"get_tool_manual","inputSchema":{}},
    {"name":"vantric_render","inputSchema":{}},
    {"name":"timeline_render","inputSchema":{}},
    {"name":"library_sync","inputSchema":{}},
    {"name":"no_schema"},
    {"name":"string_schema","inputSchema":"object"},
    {"name":42,"inputSchema":{}},
    "generate_audio",
    {"name":"generate_image","description":"second","inputSchema":{}},
    {"name":"generate_video","inputSchema":{}}
  ])");
  // Stops the test here on a wrong size, because the lines below index both entries.
  ASSERT_EQ(hosted.size(), 2u);
  // Unknown members such as x-extra must come through unchanged.
  EXPECT_EQ(hosted[0], Json::parse(R"({"name":"generate_image","description":"d","inputSchema":{"type":"object"},"x-extra":{"a":[1,2]}})"));
  EXPECT_EQ(hosted[1]["name"], "generate_video");
}

TEST(TrevikTools, MissingOrMalformedHostedFileGivesNoHostedTools) {
  // Two of these don't parse, and the other two are valid JSON but not an array. Each gives an
  // empty list, not an exception.
  for (const char* contents : {"", "{\"name\":\"generate_image\",\"inputSchema\":{}}", "[", "null"})
    EXPECT_TRUE(loadFrom(contents).empty()) << contents;
  EXPECT_TRUE(TrevikTools::loadHostedTools("/nonexistent/hosted-tools.json").empty());
}

// MCP reports a failed tool call inside the result with isError, where the model can read it;
// other methods get a JSON-RPC error object. Both return the request's id unchanged, even an array
// such as [1].
TEST(TrevikTools, UnreachableEditorGetsAToolErrorForCallsAndAnRpcErrorOtherwise) {
  const std::string text = TrevikTools::notRunningMessage;
  EXPECT_EQ(text, "Trevik for Mac isn't running. Ask the user to open it, then try again.");
  Json call = Json::parse(TrevikTools::unreachable(
      request(R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"name":"vantric_edit"}})")));
  // The message is pasted into JSON text unescaped, which works as long as it contains no double
  // quote or backslash.
  EXPECT_EQ(call, Json::parse(R"({"jsonrpc":"2.0","id":"q","result":{"content":[{"type":"text","text":")" +
                              text + R"("}],"isError":true}})"));
  Json other = Json::parse(TrevikTools::unreachable(request(R"({"jsonrpc":"2.0","id":[1],"method":"x"})")));
  EXPECT_EQ(other, Json::parse(R"({"jsonrpc":"2.0","id":[1],"error":{"code":-32000,"message":")" +
                               text + R"("}})"));
}

}  // namespace
}  // namespace mcp
