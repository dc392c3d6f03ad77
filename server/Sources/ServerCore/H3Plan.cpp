/*
 * Names the node class behind a planned job and converts the plan to and from its stored JSON.
 * json and fromJSON must agree on key names and on which keys may be missing, because a stored
 * plan is rebuilt from them alone. The optional parts are told apart by whether their key is
 * present.
 */
#include "ServerCore/H3Plan.hpp"

#include <algorithm>

#include "ServerCore/JSONRead.hpp"

namespace server {

std::string H3Plan::nodeType() const {
  // Both image nodes plan the same command word, so the word alone cannot give the class.
  if (command == "h3-image") {
    return std::find(args.begin(), args.end(), "p-h3") != args.end() ? "PH3Image" : "MiniMaxH3Image";
  }
  static const std::pair<const char*, const char*> kTypes[] = {
      {"ideogram4", "Ideogram4"}, {"zimage", "ZImage"},         {"moss-image", "MOSSImage"},
      {"krea2", "Krea2"},         {"music3", "MiniMaxMusic3"},  {"qwen-image", "QwenImage"},
      {"pan2", "PAN2"},           {"interpolate", "InterpolateVideo"}};
  for (const auto& [word, type] : kTypes) {
    if (command == word) return type;
  }
  // Reached by "h3" and also by a command word that is not in the table.
  return "H3";
}

JSONValue H3Plan::json() const {
  JSONValue::Array noteValues, outputValues;
  for (const auto& note : notes) noteValues.push_back(JSONValue::object({{"node", note.node}, {"message", note.message}}));
  for (const auto& output : outputs) {
    outputValues.push_back(
        JSONValue::object({{"node", output.node}, {"subfolder", output.subfolder}, {"kind", output.kind}}));
  }
  JSONValue::Object out{{"command", command},
                        {"args", JSONValue::arrayOf(args)},
                        {"notes", JSONValue(std::move(noteValues))},
                        {"outputs", JSONValue(std::move(outputValues))},
                        {"refine", refine},
                        {"h3", h3},
                        {"references", JSONValue::arrayOf(references)}};
  // fromJSON tests for these keys with has, so an absent value must write no key. A followUp that
  // is set but empty is still written as an empty list and stays distinct from an absent one.
  if (guide) {
    out.emplace("guide", JSONValue::object({{"node", guide->node},
                                            {"path", guide->path},
                                            {"frames", guide->frames},
                                            {"audio", guide->audio}}));
  }
  if (followUp) out.emplace("followUp", JSONValue::arrayOf(*followUp));
  return JSONValue(std::move(out));
}

H3Plan H3Plan::fromJSON(const JSONValue& value) {
  json::Reader read(value, "plan");
  H3Plan plan;
  // The fallbacks here and for an output's kind match the defaults in the struct, so a stored plan
  // without these keys reads as an H3 video job.
  plan.command = read.optionalString("command").value_or("h3");
  plan.args = read.strings("args");
  for (const auto& item : read.array("notes")) {
    json::Reader note(item, "note");
    plan.notes.push_back({note.string("node"), note.string("message")});
  }
  for (const auto& item : read.array("outputs")) {
    json::Reader output(item, "output");
    plan.outputs.push_back(
        {output.string("node"), output.string("subfolder"), output.optionalString("kind").value_or("video")});
  }
  plan.refine = read.boolean("refine");
  plan.h3 = read.string("h3");
  plan.references = read.strings("references");
  if (read.has("guide")) {
    json::Reader guide(read.value("guide"), "guide");
    plan.guide = Guide{guide.string("node"), guide.string("path"), guide.integer("frames"), guide.boolean("audio")};
  }
  if (read.has("followUp")) plan.followUp = read.strings("followUp");
  return plan;
}

}  // namespace server
