/*
 * Checks how a query result becomes an agent view and when that view is published. Most parsing
 * cases start from minimal(), change some keys and pass through value_of() into view::parse, with
 * refusal() turning a throw into text to search. The last test skips parsing results and compares
 * successive views sent through one Sender.
 */
#include <gtest/gtest.h>

#include "control.hpp"
#include "view.hpp"

using namespace agent;
using nlohmann::json;

namespace {

// Leaves out running, paused, fileDownloads and volume, which may be absent. Dropping downloads
// makes the parse fail.
json minimal() {
  return {{"machineId", "m1"}, {"name", "box"}, {"knownFiles", json::array()}, {"claimable", 1},
          {"cancel", json::array()}, {"downloads", json::array()}};
}

// from_wire turns plain JSON numbers into floats, so a claimable of 1 reaches the parser as 1.0,
// as it would from the backend.
convex::FunctionResult value_of(const json& j) { return {convex::FunctionResult::Kind::Value, values::from_wire(j), ""}; }

// Returns an empty string when the parse succeeds, so a case that is wrongly accepted fails the
// prefix check in its caller.
std::string refusal(const json& j) {
  try {
    view::parse(value_of(j));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(View, MissingDefaultedKeysTakeTheirDefaults) {
  auto v = view::parse(value_of(minimal()));
  EXPECT_EQ(v.machine_id, "m1");
  EXPECT_TRUE(v.running.empty());
  EXPECT_FALSE(v.paused);
  EXPECT_TRUE(v.file_downloads.empty());
  EXPECT_FALSE(v.volume);
  auto j = minimal();
  // A null volume counts as absent, while null for running or paused is refused in the next test.
  j["volume"] = nullptr;
  j["extra"] = {{"x", 1}};
  j["claimable"] = 3.0;
  j["downloads"] = json::array({{{"requestId", "r"}, {"family", "f"}, {"needsToken", false}, {"unknown", 1},
                                 {"files", json::array({json::array({"repo", "remote", "local", 12.0})})}}});
  v = view::parse(value_of(j));
  EXPECT_EQ(v.claimable, 3u);
  EXPECT_FALSE(v.volume);
  ASSERT_EQ(v.downloads.size(), 1u);
  EXPECT_EQ(v.downloads[0].files.at(0).bytes, 12u);
  EXPECT_EQ(v.downloads[0].files.at(0).local, "local");
}

TEST(View, RefusesTheWholeViewForABadField) {
  struct Case {
    const char* key;
    json value;
    const char* contains;
  };
  // The u32 cases cover a fraction, a negative and 4294967296, which is 2^32 and one past the
  // largest value that fits.
  const Case cases[] = {
      {"running", nullptr, "invalid type: null"},      {"paused", nullptr, "invalid type: null"},
      {"fileDownloads", nullptr, "invalid type: null"}, {"claimable", 2.5, "expected u32"},
      {"claimable", -1, "expected u32"},               {"claimable", 4294967296.0, "expected u32"},
      {"downloads", json(), "missing field `downloads`"},
      {"volume", json({{"path", "/v"}}), "missing field `bytes`"},
  };
  for (auto& c : cases) {
    auto j = minimal();
    // The null paired with downloads means "remove the key"; for the other keys null is stored as
    // the value itself.
    if (c.value.is_null() && std::string(c.key) == "downloads") j.erase("downloads");
    else j[c.key] = c.value;
    auto text = refusal(j);
    EXPECT_EQ(text.rfind("unreadable view ", 0), 0u) << c.key;
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.key << ": " << text;
  }
  EXPECT_NE(refusal(nullptr).find("struct AgentView"), std::string::npos);
}

TEST(View, ErrorResultsBecomeCallErrors) {
  try {
    view::parse({convex::FunctionResult::Kind::ErrorMessage, nullptr, "boom"});
    FAIL();
  } catch (const control::CallError& e) {
    EXPECT_EQ(e.kind(), control::ErrorKind::ServerError);
  }
  try {
    view::parse({convex::FunctionResult::Kind::ConvexError, values::Value(std::string("data")), "no key"});
    FAIL();
  } catch (const control::CallError& e) {
    EXPECT_EQ(e.kind(), control::ErrorKind::Rejected);
    EXPECT_EQ(e.message(), "no key");
  }
}

TEST(View, PublishesOnlyChanges) {
  view::Sender sender(std::nullopt);
  auto receiver = sender.subscribe();
  auto base = view::read_view(minimal());
  EXPECT_TRUE(view::publish_view(sender, base));
  EXPECT_TRUE(receiver.has_changed());
  // Marks the current view as seen, so has_changed() below can only report a later publish.
  receiver.borrow_and_update();
  EXPECT_FALSE(view::publish_view(sender, base));
  EXPECT_FALSE(receiver.has_changed());

  // The order of the cancel list counts: the same two entries swapped are a new view.
  auto a = base, b = base;
  a.cancel = {"x", "y"};
  b.cancel = {"y", "x"};
  EXPECT_TRUE(view::publish_view(sender, a));
  EXPECT_TRUE(view::publish_view(sender, b));

  auto v1 = base, v2 = base;
  v1.volume = storage_id::Volume{"/vol/models", 100};
  // Both spellings name the same path, so going from v1 to v2 is no change until bytes differs.
  v2.volume = storage_id::Volume{"/vol//models/./", 100};
  EXPECT_TRUE(view::publish_view(sender, v1));
  EXPECT_FALSE(view::publish_view(sender, v2));
  v2.volume->bytes = 101;
  EXPECT_TRUE(view::publish_view(sender, v2));
}
