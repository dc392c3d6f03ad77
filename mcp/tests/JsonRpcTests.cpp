/*
 * Checks the message layer without sockets or processes: how a line becomes a request, how replies
 * are built, and how bytes become base64 or valid UTF-8. Replies are mostly parsed again before
 * comparison, so key order does not matter there; the compact one-line form is checked on the raw
 * text.
 */
#include "mcp/LocalMCP/JsonRpc.hpp"
#include "Support/Utf8Text.hpp"

#include <gtest/gtest.h>

namespace mcp {
namespace {

TEST(JsonRpc, ParseKeepsIdWheneverPresentAndDefaultsTheRest) {
  struct Case {
    const char* line;
    bool parses;
    // The optional separates a missing id, which marks a notification, from an id that is present
    // but null and is kept as Json(nullptr).
    std::optional<Json> id;
    const char* method;
    Json params;
  };
  // A method or params of the wrong type does not make the line fail: method 5 becomes the empty
  // string and params [1] an empty object. A line fails when it is no single JSON object, which
  // includes arrays of requests and text after the object.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", true, Json(7), "ping", Json::object()},
      {R"({"id":null,"method":"ping"})", true, Json(nullptr), "ping", Json::object()},
      {R"({"id":"a","method":5,"params":[1]})", true, Json("a"), "", Json::object()},
      {R"({"method":"notifications/initialized","params":{"x":1}})", true, std::nullopt,
       "notifications/initialized", Json{{"x", 1}}},
      {R"({"id":{"k":[1]}})", true, Json{{"k", {1}}}, "", Json::object()},
      {"[1]", false, {}, "", {}},
      {R"([{"id":1,"method":"ping"}])", false, {}, "", {}},
      {"   ", false, {}, "", {}},
      {"\"text\"", false, {}, "", {}},
      {"{\"id\":1} trailing", false, {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto request = jsonrpc::parse(c.line);
    ASSERT_EQ(request.has_value(), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(request->id, c.id);
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->params, c.params);
  }
}

TEST(JsonRpc, RepliesAreCompactSingleLinesEchoingTheId) {
  EXPECT_EQ(Json::parse(jsonrpc::error(nullptr, -32700, "parse error")),
            Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"));
  // The text contains a line feed but no space, so any space found in the reply could only come
  // from formatting, and a raw line feed would split the reply in two for a line-based reader.
  std::string reply = jsonrpc::toolResult(Json("x"), "two\nlines", true);
  EXPECT_EQ(reply.find('\n'), std::string::npos);
  EXPECT_EQ(reply.find(' '), std::string::npos);
  EXPECT_EQ(Json::parse(reply),
            Json::parse(R"({"jsonrpc":"2.0","id":"x","result":{"content":[{"type":"text","text":"two\nlines"}],"isError":true}})"));
}

TEST(JsonRpc, InitializeEchoesAnyStringProtocolVersionElseTheDefault) {
  struct Case {
    Json params;
    const char* expected;
  };
  // Any string is echoed, even an empty one. The number 3 is no string, so it is treated like a
  // missing version.
  const Case cases[] = {{Json{{"protocolVersion", "1999-01-01"}}, "1999-01-01"},
                        {Json{{"protocolVersion", ""}}, ""},
                        {Json{{"protocolVersion", 3}}, "2025-06-18"},
                        {Json::object(), "2025-06-18"}};
  for (const auto& c : cases) {
    Json reply = Json::parse(jsonrpc::initializeResult(1, c.params, "n", "0.1.0", "hi"));
    EXPECT_EQ(reply["result"]["protocolVersion"], c.expected);
    EXPECT_EQ(reply["result"]["capabilities"], Json::parse(R"({"tools":{}})"));
    EXPECT_EQ(reply["result"]["serverInfo"], Json::parse(R"({"name":"n","version":"0.1.0"})"));
    EXPECT_EQ(reply["result"]["instructions"], "hi");
  }
  Json bare = Json::parse(jsonrpc::initializeResult(1, Json::object(), "n", "v", std::nullopt));
  EXPECT_FALSE(bare["result"].contains("instructions"));
}

TEST(JsonRpc, ImageContentIsPaddedStandardBase64) {
  EXPECT_EQ(jsonrpc::base64(""), "");
  EXPECT_EQ(jsonrpc::base64("f"), "Zg==");
  EXPECT_EQ(jsonrpc::base64("fo"), "Zm8=");
  EXPECT_EQ(jsonrpc::base64("foo"), "Zm9v");
  // The length is given because the last byte is zero and would end a plain C string. The 24 bits
  // split into 63, 63, 56 and 0, which are "/", "/", "4" and "A" in the standard alphabet.
  EXPECT_EQ(jsonrpc::base64(std::string("\xff\xfe\x00", 3)), "//4A");
  Json item = jsonrpc::imageContent("foob");
  EXPECT_EQ(item, Json::parse(R"({"type":"image","data":"Zm9vYg==","mimeType":"image/png"})"));
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharactersAndValidTextIsUntouched) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // The literal "a\xFF" "b" is split because b would be read as another hex digit. One replacement
  // covers the longest start of a valid sequence: E2 8C could have gone on, so it gives one, while
  // A0 can never follow ED, so each of those three bytes gives its own.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x8C\x98 \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xE2\x8C\x98 \xF0\x9F\x8E\xAC"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                         // truncated at the end
      {"\xE2\x8C" "x", r + "x"},           // one maximal subpart, one replacement
      {"\xED\xA0\x80", r + r + r},         // surrogate half
      {"\xC0\xAF", r + r},                 // overlong
      {"\xF4\x90\x80\x80", r + r + r + r}  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(support::repairUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mcp
