/*
 * Checks how a store that keeps workflows as JSON files in one folder decides which names and
 * documents to accept, and how saved files come back through listing, reading and deleting. Two
 * helpers serve the tests: one builds a small acceptable document, the other turns a refused save
 * into its message so that tables can compare plain strings. Tests that touch the disk use their
 * own temporary folder, and one writes files around the store to see how it treats content it did
 * not save.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Printing.hpp"
#include "RepeatedText.hpp"
#include "ServerCore/WorkflowStore.hpp"
#include "TempFolder.hpp"

using namespace server;
namespace fs = std::filesystem;

namespace {

JSONValue workflow(const char* prompt = R"({"3": {"class_type": "ZImage", "inputs": {}}})") {
  return JSONValue::object({{"velmora_workflow", 1}, {"title", "T"}, {"prompt", JSONValue::parse(prompt)}});
}

// Returns an empty string when put succeeds, so an expected error of "" in a table means the save
// must go through. Other exception types pass through and fail the test.
std::string saveError(const WorkflowStore& store, const std::string& name, const JSONValue& document) {
  try {
    store.put(name, document);
  } catch (const WorkflowStore::SaveError& error) {
    return error.description();
  }
  return "";
}

}  // namespace

TEST(WorkflowStore, NameRule) {
  // The limit counts what a reader sees as one character: e plus U+0301 is three bytes but counts
  // once, so 100 of them pass while 101 plain letters fail.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {repeat("a", 100), true},
      {repeat("a", 101), false},
      {repeat("e\xCC\x81", 100), true},  // 100 clusters, 200 code points
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a:b", false},
      {"", false},
      {"Caf\xC3\xA9 cr\xC3\xA8me", true},
      {"\xE5\xB7\xA5\xE4\xBD\x9C\xE6\xB5\x81", true},  // CJK letters
      {"v1.2. final_", true},
      {"\xC2\xBD-mix \xD9\xA3", true},  // a vulgar fraction and an Arabic-Indic digit
      {"bad\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkflowStore::valid(c.name), c.valid) << c.name;
}

TEST(WorkflowStore, PutChecksTheNameThenTheDocument) {
  TempFolder temp;
  WorkflowStore store(temp.str() + "/new/workflows");
  EXPECT_EQ(saveError(store, "a/b", JSONValue()),
            "names are 1-100 letters, digits, spaces, dots, dashes or underscores, not starting with a dot");
  // The marker is compared as a number, so 1.0 passes while 1.5 and the string "1" do not. An
  // empty prompt object has no node that could fail, so it is accepted.
  struct Case {
    const char* document;
    const char* error;
  } cases[] = {
      {R"({"velmora_workflow": "1", "prompt": {}})", "not a workflow: velmora_workflow must be 1"},
      {R"({"prompt": {}})", "not a workflow: velmora_workflow must be 1"},
      {R"({"velmora_workflow": 1.5, "prompt": {}})", "not a workflow: velmora_workflow must be 1"},
      {R"([1])", "not a workflow: velmora_workflow must be 1"},
      {R"({"velmora_workflow": 1})", "not a workflow: no prompt object"},
      {R"({"velmora_workflow": 1, "prompt": []})", "not a workflow: no prompt object"},
      {R"({"velmora_workflow": 1, "prompt": {"1": {}}})", "not a workflow: every prompt node needs a class_type"},
      {R"({"velmora_workflow": 1, "prompt": {"1": "x"}})", "not a workflow: every prompt node needs a class_type"},
      {R"({"velmora_workflow": 1, "prompt": {"1": {"class_type": 2}}})", "not a workflow: every prompt node needs a class_type"},
      {R"({"velmora_workflow": 1.0, "prompt": {}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(saveError(store, "w", JSONValue::parse(c.document)), c.error) << c.document;
  // Nothing here made the folders new/workflows, so the store must have created them for the one
  // accepted row.
  EXPECT_TRUE(fs::exists(temp.str() + "/new/workflows/w.json"));
}

TEST(WorkflowStore, SavedDocumentsReadBackListAndDelete) {
  TempFolder temp;
  WorkflowStore store(temp.str());
  auto cjk = std::string("\xE5\xB7\xA5\xE4\xBD\x9C");
  store.put("first", workflow());
  store.put(cjk, workflow(R"({"1": {"class_type": "A"}, "2": {"class_type": "B"}})"));
  // Back-dating fixes the expected order, newest first: the CJK name was just written, first is
  // one hour old, other two.
  fs::last_write_time(temp.str() + "/first.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  temp.write("other.json", "[1, 2]");
  fs::last_write_time(temp.str() + "/other.json", fs::file_time_type::clock::now() - std::chrono::hours(2));
  // These four must stay out of the list: an uppercase extension, a leading dot, JSON that does
  // not parse, and another extension. Valid JSON that is no workflow, like other.json, is still
  // listed, with no title and 0 nodes.
  temp.write("upper.JSON", "{}");
  temp.write(".hidden.json", "{}");
  temp.write("broken.json", "{");
  temp.write("notes.txt", "{}");

  EXPECT_EQ(store.get(cjk), workflow(R"({"1": {"class_type": "A"}, "2": {"class_type": "B"}})"));
  auto list = store.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, cjk);
  EXPECT_EQ(list[0].nodes, 2);
  EXPECT_EQ(list[0].title, "T");
  EXPECT_EQ(list[1].name, "first");
  EXPECT_EQ(list[2].name, "other");
  EXPECT_FALSE(list[2].title);
  EXPECT_EQ(list[2].nodes, 0);

  // An absent file and a name that breaks the name rule both give false, not an exception.
  EXPECT_FALSE(store.remove("never"));
  EXPECT_FALSE(store.remove("../first"));
  EXPECT_TRUE(store.remove("first"));
  EXPECT_FALSE(store.get("first"));
  // This file exists but does not parse, and the next one parses but has a refused name; both read
  // as nothing.
  EXPECT_FALSE(store.get("broken"));
  EXPECT_FALSE(store.get(".hidden"));
}
