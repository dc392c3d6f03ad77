/*
 * Pins the built-in tool catalogue and its manuals to literal expectations, so a change to a
 * tool's name, order, schema or wording has to be repeated here. The tests read the catalogue
 * through TrevikTools, which joins the Vantric, timeline and library lists and adds
 * get_tool_manual, and go to the separate classes just for list sizes and the shared units
 * paragraphs. Manuals are checked by their structure: how they open and end, how many blank lines
 * they hold and in what order the operations come. The last tests cover the server instructions,
 * the server name and the reserved tool names. The tests share no mutable state and can run in any
 * order.
 */
#include "mcp/TrevikAgentTools/LibraryTools.hpp"
#include "mcp/TrevikAgentTools/TimelineTools.hpp"
#include "mcp/TrevikAgentTools/TrevikTools.hpp"
#include "mcp/TrevikAgentTools/VantricTools.hpp"

#include <gtest/gtest.h>

#include <set>

namespace mcp {
namespace {

// Returns a reference into the list from localTools(), so that list has to outlive the caller's
// use of it.
const ToolDefinition& toolNamed(const std::string& name) {
  for (const auto& tool : TrevikTools::localTools())
    if (tool["name"] == name) return tool;
  // A misspelt name fails the test with this message instead of comparing against some other
  // tool's entry.
  throw std::runtime_error("no tool " + name);
}

// Moves on by one character after a match, so overlapping matches count too: three newlines in a
// row hold "\n\n" twice. A count of paragraph breaks therefore also goes up when an extra blank
// line slips in.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The size test has to come first. With a tail longer than the text the unsigned subtraction would
// wrap round, and compare would throw for a position past the end.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Order matters as well as content, because the vectors are compared element by element. The 35
// names are 16 Vantric tools, 15 timeline tools, 3 library tools and the manual tool.
TEST(ToolCatalogue, ListsVantricThenTimelineThenLibraryThenTheManualTool) {
  const std::vector<std::string> expected{
      "vantric_get_outline", "vantric_get_layers", "vantric_get_document", "vantric_get_selection",
      "vantric_get_changes", "vantric_get_frame", "vantric_measure_text", "vantric_edit",
      "vantric_undo", "vantric_redo", "vantric_show", "vantric_new_document",
      "vantric_open_document", "vantric_save_as", "vantric_add_to_timeline",
      "vantric_update_timeline", "timeline_list_projects", "timeline_new_project",
      "timeline_open_project", "timeline_get_outline", "timeline_get_clips",
      "timeline_get_selection", "timeline_get_changes", "timeline_get_frame", "timeline_edit",
      "timeline_undo", "timeline_redo", "timeline_show", "timeline_export", "timeline_get_export",
      "timeline_open_text", "library_list", "library_import", "library_wait", "get_tool_manual"};
  EXPECT_EQ(TrevikTools::localToolNames(), expected);
  // Without hosted tools, toolNames adds nothing to the local list.
  EXPECT_EQ(TrevikTools::toolNames({}), expected);
  EXPECT_EQ(VantricTools::tools().size(), 16u);
  EXPECT_EQ(TimelineTools::tools().size(), 15u);
  EXPECT_EQ(LibraryTools::tools().size(), 3u);
}

TEST(ToolCatalogue, EveryEntryHasOnlyNameDescriptionAndAnObjectSchema) {
  for (const auto& tool : TrevikTools::localTools()) {
    SCOPED_TRACE(tool["name"].get<std::string>());
    // Three members are name, description and inputSchema, so any further key on an entry fails
    // here.
    EXPECT_EQ(tool.size(), 3u);
    ASSERT_TRUE(tool["description"].is_string());
    const Json& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_TRUE(schema["properties"].is_object());
    // A tool without required arguments leaves the key out; an empty list is not accepted. Each
    // name in the list must also be a declared property.
    if (schema.contains("required")) {
      EXPECT_FALSE(schema["required"].empty());
      for (const auto& name : schema["required"]) EXPECT_TRUE(schema["properties"].contains(name));
    }
    for (const auto& [argument, property] : schema["properties"].items()) {
      // Property schemas are held to these four keywords. A default or a limit is therefore told
      // in the description text, as in "Default 60, at most 300."
      for (const auto& [key, value] : property.items())
        EXPECT_TRUE(key == "type" || key == "description" || key == "items" || key == "enum")
            << argument << " has " << key;
    }
  }
}

// The map holds the tools that have required arguments, and a tool absent from it must have no
// "required" key. A new tool with required arguments fails until it is added here.
TEST(ToolCatalogue, RequiredListsAreExactlyTheDocumentedOnes) {
  const std::map<std::string, std::vector<std::string>> required{
      {"vantric_get_changes", {"since"}},        {"vantric_measure_text", {"string", "font", "size"}},
      {"vantric_edit", {"ops", "label"}},        {"vantric_new_document", {"path", "duration"}},
      {"vantric_open_document", {"path"}},       {"vantric_save_as", {"path"}},
      {"timeline_new_project", {"name"}},        {"timeline_open_project", {"name"}},
      {"timeline_get_changes", {"since"}},       {"timeline_edit", {"ops", "label"}},
      {"timeline_export", {"path"}},             {"timeline_open_text", {"clip"}},
      {"library_import", {"path"}},              {"library_wait", {"jobs"}},
      {"get_tool_manual", {"name"}}};
  for (const auto& tool : TrevikTools::localTools()) {
    const std::string name = tool["name"];
    const Json& schema = tool["inputSchema"];
    auto it = required.find(name);
    if (it == required.end()) {
      EXPECT_FALSE(schema.contains("required")) << name;
    } else {
      // JSON arrays compare in order, so {"ops", "label"} and {"label", "ops"} are different
      // lists.
      EXPECT_EQ(schema["required"], Json(it->second)) << name;
    }
  }
  // Tools that take no arguments still carry "properties", as an empty object. A null or an empty
  // array would not equal Json::object().
  for (const char* bare : {"vantric_get_outline", "vantric_get_document", "vantric_get_selection",
                           "vantric_undo", "vantric_redo", "timeline_list_projects",
                           "timeline_get_outline", "timeline_get_selection", "timeline_undo",
                           "timeline_redo"})
    EXPECT_EQ(toolNamed(bare)["inputSchema"]["properties"], Json::object()) << bare;
}

// Compares whole property schemas, so an argument listed with a type alone also fails when someone
// gives it a description.
TEST(ToolCatalogue, PropertySchemasCarryTheirTypesListsAndMissingDescriptions) {
  struct Case {
    const char* tool;
    const char* argument;
    Json schema;
  };
  // Arguments that accept null list both types in an array, such as ["string","null"]. Note that
  // wait_seconds is a number for vantric_update_timeline but an integer for library_wait. Inside
  // the raw strings a backslash before a quote reaches the JSON parser, which turns the pair into
  // a plain quote.
  const Case cases[] = {
      {"vantric_show", "layer", Json::parse(R"({"type":["string","null"],"description":"A layer id to select, or null to clear."})")},
      {"timeline_show", "clip", Json::parse(R"({"type":["string","null"],"description":"A clip id to select, or null to clear."})")},
      {"timeline_show", "preview_fps", Json::parse(R"({"type":["number","null"],"description":"Null is the project's rate."})")},
      {"vantric_measure_text", "string", Json::parse(R"({"type":"string"})")},
      {"vantric_show", "play", Json::parse(R"({"type":"boolean"})")},
      {"vantric_new_document", "overwrite", Json::parse(R"({"type":"boolean"})")},
      {"vantric_save_as", "overwrite", Json::parse(R"({"type":"boolean"})")},
      {"timeline_export", "overwrite", Json::parse(R"({"type":"boolean"})")},
      {"timeline_open_project", "name", Json::parse(R"({"type":"string"})")},
      {"timeline_export", "resolution", Json::parse(R"({"type":"string","enum":["auto","hd720","hd1080","full"]})")},
      {"timeline_export", "codec", Json::parse(R"({"type":"string","enum":["h264","hevc"]})")},
      {"library_list", "kind", Json::parse(R"({"type":"string","enum":["video","image","audio"],"description":"Only this kind."})")},
      {"vantric_update_timeline", "wait_seconds", Json::parse(R"({"type":"number","description":"Default 60, at most 300."})")},
      {"library_wait", "wait_seconds", Json::parse(R"({"type":"integer","description":"How long to wait at most. Default 60, at most 300."})")},
      {"library_wait", "jobs", Json::parse(R"({"type":"array","items":{"type":"string"},"description":"Job ids, as a generate_* tool returned them."})")},
      {"vantric_edit", "ops", Json::parse(R"({"type":"array","items":{"type":"object"},"description":"Each has `op` plus its fields. See get_tool_manual(\"vantric_edit\")."})")},
      {"vantric_measure_text", "stroke", Json::parse(R"({"type":"object","description":"{\"color\": \"#000000\", \"width\": 0.09}"})")},
      {"get_tool_manual", "name", Json::parse(R"({"type":"string"})")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toolNamed(c.tool)["inputSchema"]["properties"][c.argument], c.schema)
        << c.tool << "." << c.argument;
  EXPECT_EQ(toolNamed("get_tool_manual")["description"],
            "The full instructions for one tool: arguments, examples, edge cases.");
}

TEST(ToolManuals, EveryLocalToolHasAManualAndSharedParagraphsJoinAsWritten) {
  const auto& manuals = TrevikTools::manuals();
  // Together with the loop below, which finds a manual for each of the 35 local names, this size
  // rules out a manual for a tool that isn't in the catalogue.
  EXPECT_EQ(manuals.size(), 35u);
  for (const auto& name : TrevikTools::localToolNames()) {
    // Has to be an ASSERT, since at() on the next line would throw for a missing name and hide
    // which tool it was.
    ASSERT_TRUE(manuals.count(name)) << name;
    // rfind with position 0 can match at the very start alone, which makes it a starts-with test.
    EXPECT_EQ(manuals.at(name).rfind(name, 0), 0u) << name << " opens with its own name";
  }
  // The units paragraph is one shared string that several manuals embed. Comparing against units()
  // itself lets its wording change without touching these expectations, while the single space
  // that joins it stays checked.
  const std::string& vantricUnits = VantricTools::units();
  EXPECT_EQ(manuals.at("vantric_get_document"),
            "vantric_get_document returns the whole document. For a long one, "
            "vantric_get_outline and vantric_get_layers cost far less. " + vantricUnits);
  for (const char* name : {"vantric_get_layers", "vantric_measure_text"})
    EXPECT_TRUE(endsWith(manuals.at(name), ". " + vantricUnits)) << name;
  EXPECT_TRUE(endsWith(manuals.at("timeline_get_clips"),
                       "sourceRange.duration / speed. " + TimelineTools::units()));
  EXPECT_EQ(manuals.at("get_tool_manual"), R"(get_tool_manual {"name"} returns a tool's full instructions.)");
  // One blank line means two paragraphs, so library_wait with three has four.
  EXPECT_EQ(count(manuals.at("timeline_get_clips"), "\n\n"), 1u);
  EXPECT_EQ(count(manuals.at("library_list"), "\n\n"), 1u);
  EXPECT_EQ(count(manuals.at("library_wait"), "\n\n"), 3u);
  EXPECT_TRUE(endsWith(manuals.at("timeline_get_export"), R"(it says "No export has run.")"));
}

// Cuts the manual at the units paragraph and checks both sides: the operations before it, the
// animatable fields and the closing sentence after it.
TEST(ToolManuals, VantricEditJoinsOperationsUnitsAnimatableFieldsAndTheClosingSentence) {
  const std::string& edit = TrevikTools::manuals().at("vantric_edit");
  const std::string& units = VantricTools::units();
  size_t unitsAt = edit.find(units);
  ASSERT_NE(unitsAt, std::string::npos);
  EXPECT_TRUE(endsWith(edit.substr(0, unitsAt),
                       "Never write the .vantric.json yourself; a reload clears the user's undo "
                       "history.\n\n"));
  // The length is 2 newlines plus the 19 characters of "Animatable fields (".
  EXPECT_EQ(edit.substr(unitsAt + units.size(), 2 + 19), "\n\nAnimatable fields (");
  EXPECT_TRUE(endsWith(edit, "after the last, the last.\n\nOne line per layer: a caption of several "
                             "words is several layers, or one layer with the whole line."));
  std::string operations = edit.substr(0, unitsAt);
  EXPECT_EQ(count(operations, "\n\n"), 4u);  // four blocks and the closing pair
  // Each search below starts at the beginning of the text, so comparing with the previous position
  // is what enforces the order of the operations.
  size_t previous = 0;
  for (const char* op : {"add_layer", "delete_layer", "move_layer", "set_layer", "set_keys",
                         "remove_keys", "set_document"}) {
    // The leading newline and dash limit the match to list entries, so an operation named in
    // running text doesn't count. The closing quote keeps a longer name with the same start from
    // matching.
    size_t at = operations.find(std::string("\n- {\"op\": \"") + op + "\"");
    ASSERT_NE(at, std::string::npos) << op;
    EXPECT_GT(at, previous) << op;
    previous = at;
  }
}

TEST(ToolManuals, TimelineEditRunsCallTextUnitsOperationsAndTheWorkedCut) {
  const std::string& edit = TrevikTools::manuals().at("timeline_edit");
  const std::string& units = TimelineTools::units();
  size_t unitsAt = edit.find(units);
  ASSERT_NE(unitsAt, std::string::npos);
  EXPECT_EQ(edit.rfind(R"(timeline_edit {"ops": [...], "label": "tighten the intro"} applies)", 0), 0u);
  EXPECT_EQ(edit.substr(unitsAt - 2, 2), "\n\n");
  // Together with the line above this asks for exactly two newlines before the units, not three.
  EXPECT_NE(edit.substr(unitsAt - 3, 1), "\n");
  // The 13 characters are two newlines, the 9 of "Clip ops:", a newline and the dash of the first
  // entry.
  EXPECT_EQ(edit.substr(unitsAt + units.size(), 13), "\n\nClip ops:\n-");
  // The cut keeps the break just before the units, so three breaks mean three paragraphs of call
  // text.
  EXPECT_EQ(count(edit.substr(0, unitsAt), "\n\n"), 3u);

  // Operation words come in the short description's order, set_transition in two forms.
  std::string description = toolNamed("timeline_edit")["description"];
  // Searching starts at the units paragraph, which leaves out operation examples in the call text
  // before it.
  size_t previous = unitsAt;
  for (const char* op : {"add_clip", "move_clip", "trim_clip", "split_clip", "delete_clip",
                         "set_clip", "set_keys", "remove_keys", "move_key", "set_key_ease",
                         "set_transition", "set_transition", "add_track", "move_track",
                         "remove_track", "set_track", "set_project"}) {
    // The short description just has to contain each word; the order is tested on the manual
    // alone.
    EXPECT_NE(description.find(op), std::string::npos) << op;
    // Starting one past the last match makes the second set_transition find a second entry.
    // Without the + 1 it would find the same one again.
    size_t at = edit.find(std::string("\n- {\"op\": \"") + op + "\"", previous + 1);
    ASSERT_NE(at, std::string::npos) << op;
    previous = at;
  }
  for (const char* heading : {"\n\nClip ops:\n", "\n\nKeyframe ops. `property` is `transform`, "
                              "`opacity` or `volume`. Key times are source seconds.\n",
                              "\n\nTransitions:\n", "\n\nTrack ops:\n", "\n\nProject:\n"})
    EXPECT_EQ(count(edit, heading), 1u) << heading;

  // The times depend on each other. Trimming 0.5 from the 6 seconds of b leaves 5.5, so with b at
  // 4 it ends at 9.5, where c is moved. With its 6 seconds c then runs to 15.5, and the split at
  // 13 falls inside it. Change one number and the later ones must follow.
  const std::string example =
      "\n\ntimeline_edit {\"label\": \"rough cut\", \"ops\": [\n"
      "  {\"op\": \"add_clip\", \"source\": \"<beach id>\", \"at\": 0, \"duration\": 4, \"as\": \"a\"},\n"
      "  {\"op\": \"add_clip\", \"source\": \"<surf id>\", \"at\": 4, \"source_start\": 2, \"duration\": 6, \"as\": \"b\"},\n"
      "  {\"op\": \"add_clip\", \"source\": \"<sunset id>\", \"at\": 10, \"duration\": 6, \"as\": \"c\"},\n"
      "  {\"op\": \"trim_clip\", \"clip\": \"b\", \"edge\": \"start\", \"seconds\": 0.5},\n"
      "  {\"op\": \"move_clip\", \"clip\": \"b\", \"to\": 4},\n"
      "  {\"op\": \"move_clip\", \"clip\": \"c\", \"to\": 9.5},\n"
      "  {\"op\": \"set_transition\", \"clip\": \"a\", \"type\": \"crossfade\", \"to_clip\": \"b\", \"seconds\": 0.5},\n"
      "  {\"op\": \"set_keys\", \"clip\": \"c\", \"property\": \"opacity\", \"keys\": [\n"
      "    {\"time\": 5, \"opacity\": 1}, {\"time\": 6, \"opacity\": 0, \"ease\": \"easeIn\"}]},\n"
      "  {\"op\": \"split_clip\", \"clip\": \"c\", \"at\": 13, \"as\": \"c2\"}\n"
      "]}\n\n"
      "Edits wait up to 10 seconds while the user is dragging in the editor, and then answer that "
      "the user is editing. If the project changes while Trevik prepares the edit, the call is "
      "refused: read the outline and try again.";
  EXPECT_TRUE(endsWith(edit, example));
  size_t workedCut = edit.find("\n\nA worked cut. Three files go on one video track");
  ASSERT_NE(workedCut, std::string::npos);
  // Skips the two newlines that open the paragraph, then expects the next blank line to be the one
  // that starts the example. The introduction is thus a single paragraph directly before the call.
  EXPECT_EQ(edit.find("\n\n", workedCut + 2), edit.size() - example.size());
}

TEST(TrevikTools, InstructionsAreFiveParagraphsOf1503Bytes) {
  const std::string& text = TrevikTools::instructions();
  // Counts bytes, not characters, so any rewording that changes the encoded length needs a new
  // number here.
  EXPECT_EQ(text.size(), 1503u);
  EXPECT_EQ(count(text, "\n\n"), 4u);
  // Four paragraph breaks of two newlines make 8, so a line break added inside a paragraph would
  // give 9 and fail.
  EXPECT_EQ(count(text, "\n"), 8u);
  EXPECT_NE(text.back(), '\n');
}

TEST(TrevikTools, ServerNameIsDebugOnlyForAnExactDotDebugEnding) {
  struct Case {
    const char* identifier;
    const char* name;
  };
  // The ending has to match in case and include the dot: ".debug" alone is enough, while "debug",
  // ".DEBUG" and ".debug2" give the normal name.
  const Case cases[] = {{"app.trevik.mac.debug", "trevik-mac-debug"}, {".debug", "trevik-mac-debug"},
                        {"app.trevik.mac", "trevik-mac"},  {"app.trevik.mac.DEBUG", "trevik-mac"},
                        {"app.trevik.mac.debug2", "trevik-mac"}, {"debug", "trevik-mac"}};
  for (const auto& c : cases) EXPECT_EQ(TrevikTools::serverName(c.identifier), c.name) << c.identifier;
}

// get_tool_manual is reserved as an exact name, the others by prefix including the underscore. So
// "timeline_" counts with nothing after it, while "get_tool_manual2" and "libraryx" stay free. The
// hosted file test in TrevikToolsTests.cpp expects entries with such names to be dropped.
TEST(TrevikTools, ReservedNamesAreTheManualToolAndTheCataloguePrefixes) {
  for (const char* name : {"get_tool_manual", "vantric_x", "timeline_", "library_wait"})
    EXPECT_TRUE(TrevikTools::isReserved(name)) << name;
  for (const char* name : {"generate_image", "get_tool_manual2", "Vantric_x", "libraryx", ""})
    EXPECT_FALSE(TrevikTools::isReserved(name)) << name;
}

}  // namespace
}  // namespace mcp
