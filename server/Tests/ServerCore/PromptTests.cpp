/*
 * Pins down how prompts are read from JSON and written back, together with the values around them:
 * links between nodes, supplied ids, name ordering, error answers and the stored plan of a job.
 * Most cases parse a JSON literal, hand it to a reader and compare the resulting value or its JSON
 * form. The round trips compare whole values with ==, so they depend on the equality operators as
 * well. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "Printing.hpp"
#include "ServerCore/H3Plan.hpp"
#include "ServerCore/NumericOrder.hpp"
#include "ServerCore/Prompt.hpp"
#include "ServerCore/PromptError.hpp"
#include "ServerCore/PromptID.hpp"

using namespace server;

TEST(PromptNode, NullAndMissingMetaBothGiveNoneAndAreNotWrittenBack) {
  // Node 3 has an explicit null _meta and an unknown key; node 9 has no _meta at all.
  auto prompt = promptFromJSON(JSONValue::parse(R"({
    "3": {"class_type": "ZImage", "inputs": {"seed": null}, "_meta": null, "extra": 1},
    "9": {"class_type": "SaveImage", "inputs": {"images": ["3", 0]}}})"));
  EXPECT_FALSE(prompt.at("3").meta);
  EXPECT_FALSE(prompt.at("9").meta);
  EXPECT_TRUE(prompt.at("3").inputs.at("seed").isNull());
  // Compared as text, so a key written back by mistake shows up: the null seed is an input value
  // and stays, while _meta and extra are gone.
  EXPECT_EQ(prompt.at("3").json().dump(), R"({"class_type":"ZImage","inputs":{"seed":null}})");
  EXPECT_EQ(promptFromJSON(promptJSON(prompt)), prompt);
}

TEST(PromptNode, TitleFallsBackToTheClassType) {
  // An empty string still counts as a title. A title that isn't a string, or a meta that isn't an
  // object, falls back to the class type.
  struct Case {
    const char* meta;
    const char* title;
  } cases[] = {{R"({"title": ""})", ""}, {R"({"title": "Mine"})", "Mine"}, {R"({"title": 3})", "ZImage"},
               {R"("title")", "ZImage"}};
  for (const auto& c : cases) {
    PromptNode node{"ZImage", {}, JSONValue::parse(c.meta)};
    EXPECT_EQ(node.title(), c.title) << c.meta;
  }
}

TEST(PromptNode, UnreadableNodeMakesTheWholePromptUnreadable) {
  // Each text has one defect: inputs of the wrong type or absent, class_type of the wrong type or
  // absent, a node that isn't an object, a top level that isn't one.
  for (const char* text : {R"({"1": {"class_type": "A", "inputs": []}})", R"({"1": {"class_type": "A"}})",
                           R"({"1": {"class_type": 3, "inputs": {}}})", R"({"1": {"inputs": {}}})", R"({"1": 5})",
                           R"([])"}) {
    EXPECT_THROW(promptFromJSON(JSONValue::parse(text)), JSONError) << text;
  }
  // The same shape without a defect, which shows that the throws above come from the defects.
  EXPECT_NO_THROW(promptFromJSON(JSONValue::parse(R"({"1": {"class_type": "A", "inputs": {}}})")));
}

TEST(PromptNode, EqualityComparesClassTypesCanonically) {
  // The first name ends in U+00E9, the second in a plain e followed by the combining accent
  // U+0301. Their bytes differ, so a bytewise comparison would fail here.
  PromptNode a{"Caf\xC3\xA9", {}, std::nullopt}, b{"Cafe\xCC\x81", {}, std::nullopt};
  EXPECT_EQ(a, b);
  // An empty meta object is still a meta, so it must not equal an absent one.
  b.meta = JSONValue::Object{};
  EXPECT_FALSE(a == b);
}

TEST(Link, ReadsOnlyAStringAndAWholeSlot) {
  auto link = [](const char* text) { return Link::from(JSONValue::parse(text)); };
  EXPECT_EQ(link(R"(["3", 0])"), (Link{"3", 0}));
  // 0.0 is a whole number and reads as slot 0, while 0.5 below is refused. A negative slot is read
  // too, so a link that parses says nothing about its slot being in range.
  EXPECT_EQ(link(R"(["3", 0.0])"), (Link{"3", 0}));
  EXPECT_EQ(link(R"(["3", -1])"), (Link{"3", -1}));
  for (const char* text : {R"([3, 0])", R"(["3", "0"])", R"(["3", 0.5])", R"(["3"])", R"(["3", 0, 1])", R"({})", R"("3")"}) {
    EXPECT_FALSE(link(text)) << text;
  }
  // Equal links must hash alike, or unordered containers keyed by Link would lose entries.
  EXPECT_EQ(std::hash<Link>()(Link{"3", 1}), std::hash<Link>()(Link{"3", 1}));
}

TEST(SuppliedPromptID, KeepsOnlyLowerCaseCanonicalUuids) {
  std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(suppliedPromptID(id), id);
  // Near misses are refused, not repaired: upper case isn't lowered, braces and spaces aren't
  // stripped, and missing hyphens aren't put back.
  for (std::string bad : {std::string("0F8fad5b-d9cb-469f-a165-70867728950e"), "{" + id + "}", " " + id,
                          std::string("0f8fad5bd9cb469fa16570867728950e"), std::string(""), "x" + id.substr(1) + "z",
                          std::string("../../../../etc/passwd-aaaaaaaaaaaaaa")}) {
    EXPECT_FALSE(suppliedPromptID(bad)) << bad;
  }
  EXPECT_FALSE(suppliedPromptID(std::nullopt));
}

TEST(NumericOrder, DigitRunsCompareByValue) {
  // numeric(a, b) means "a comes before b" and is strict, so equal texts give false. Plain text
  // order would put "10" before "2".
  EXPECT_TRUE(numeric("2", "10"));
  EXPECT_TRUE(numeric("9", "12"));
  EXPECT_FALSE(numeric("10", "2"));
  EXPECT_FALSE(numeric("7", "7"));
  EXPECT_TRUE(numeric("image_2.png", "image_10.png"));
  EXPECT_TRUE(numeric("B", "a"));  // case-sensitive by character code
  // With a leading zero neither text comes before the other, so a sort treats "02" and "2" as
  // equivalent.
  EXPECT_FALSE(numeric("02", "2"));
  EXPECT_FALSE(numeric("2", "02"));
  EXPECT_TRUE(numeric("a", "a1"));
  // These runs are longer than the 20 digits of the largest 64-bit integer, so they can't be
  // compared by converting them to one.
  EXPECT_TRUE(numeric("99999999999999999999998", "99999999999999999999999"));
}

TEST(PromptError, JsonAnswerCarriesEveryNodeMessage) {
  Prompt prompt{{"7", PromptNode{"ZImage", {}, std::nullopt}}};
  auto json = PromptError::node("7", "prompt must be text").json(prompt);
  EXPECT_EQ(json, JSONValue::parse(R"({
    "error": {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation",
              "details": "prompt must be text"},
    "node_errors": {"7": {"errors": [{"type": "velmora", "message": "prompt must be text", "details": ""}],
                          "dependent_outputs": [], "class_type": "ZImage"}}})"));
  // Node 10 is given first, yet the details list node 2's messages first: a and b, then c. Text
  // order would give c first. Node 10 isn't in the prompt, so its class_type is empty.
  PromptError two(PromptError::kFailedValidation, {{"10", {"c"}}, {"2", {"a", "b"}}});
  auto both = two.json(prompt);
  EXPECT_EQ(*both.get("error")->get("details")->asString(), "a\nb\nc");
  EXPECT_EQ(*both.get("node_errors")->get("10")->get("class_type")->asString(), "");
  // An error that belongs to no node still carries both keys, with empty details and an empty
  // node_errors object.
  auto whole = PromptError("Prompt has no outputs (add a Save Image node)").json(prompt);
  EXPECT_EQ(*whole.get("error")->get("details")->asString(), "");
  EXPECT_TRUE(whole.get("node_errors")->asObject()->empty());
}

TEST(H3Plan, StoredFormRoundTripsAndFillsDefaults) {
  H3Plan plan;
  plan.command = "zimage";
  plan.args = {"--seed", "1"};
  plan.outputs = {{"9", "", "images"}};
  plan.h3 = "3";
  auto json = plan.json();
  // Unset optional fields are left out of the JSON, not written as null.
  EXPECT_EQ(json.get("guide"), nullptr);
  EXPECT_EQ(json.get("followUp"), nullptr);
  EXPECT_EQ(H3Plan::fromJSON(json), plan);

  plan.guide = H3Plan::Guide{"5", "/in/a.mp4", 22, true};
  plan.followUp = std::vector<std::string>{"--base-latents", "/l"};
  // Goes through text this time, so the values must also survive being printed and parsed again.
  EXPECT_EQ(H3Plan::fromJSON(JSONValue::parse(plan.json().dump(true))), plan);

  auto old = H3Plan::fromJSON(JSONValue::parse(R"({"args": [], "notes": [], "refine": false, "h3": "1",
      "references": [], "outputs": [{"node": "2", "subfolder": ""}]})"));
  // The record above names neither a command nor the output's kind, and both get a default.
  EXPECT_EQ(old.command, "h3");
  EXPECT_EQ(old.outputs.at(0).kind, "video");
  // The 1 for refine must be refused, not taken as true. The absent command can't be the cause,
  // since the record above was read without one.
  EXPECT_THROW(H3Plan::fromJSON(JSONValue::parse(R"({"args": [], "notes": [], "refine": 1, "h3": "1",
      "references": [], "outputs": []})")), JSONError);
}

TEST(H3Plan, NodeTypeFollowsTheCommand) {
  // Only h3-image looks at the arguments here: the model p-h3 changes its type. An unknown command
  // gets the same type as h3.
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* type;
  } cases[] = {{"h3-image", {"--model", "p-h3"}, "PH3Image"}, {"h3-image", {}, "MiniMaxH3Image"},
               {"interpolate", {}, "InterpolateVideo"},        {"music3", {}, "MiniMaxMusic3"},
               {"h3", {}, "H3"},                               {"other", {}, "H3"}};
  for (const auto& c : cases) {
    H3Plan plan;
    plan.command = c.command;
    plan.args = c.args;
    EXPECT_EQ(plan.nodeType(), c.type) << c.command;
  }
}
