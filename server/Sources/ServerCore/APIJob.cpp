/*
 * Turns the JSON body of a job request into a graph of nodes, and a failed job into a JSON error.
 * prompt() checks the fields, asks workflow() which workflow to run, and links the reference files
 * to node "1", whose output node "2" saves. Bad input leaves through refuse(), which throws
 * PromptError, so no half-built graph is returned. title() reads its field separately, and
 * errorJSON() uses the graph, when there is one, to name the file an error belongs to.
 */
#include "ServerCore/APIJob.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "ServerCore/Unicode.hpp"

namespace server {
namespace {

// prompt() refuses any field not listed here, so a new field must be added even if other code
// reads it. That is why title is in the list.
const char* const kKeys[] = {"prompt", "images", "audio", "width", "height", "seconds", "length", "seed", "steps",
                             "refine", "refine_width", "refine_height", "fps_60", "workflow", "model",
                             "checkpoint", "title", "ref_image_size"};

// Being noreturn, it can end a function that returns a value, as in workflow().
[[noreturn]] void refuse(const std::string& message) { throw PromptError(message); }

// One generator per thread, so concurrent requests need no lock. Both ends of the range can be
// drawn.
int64_t randomSeed() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, 2147483647)(generator);
}

// Reads typed fields from the request. An absent field gives the default, while one of the wrong
// type is refused with its name. It holds a reference, so the object must outlive it.
class Body {
 public:
  explicit Body(const JSONValue::Object& object) : object_(object) {}
  // The pointer leads into the object itself. A key set to null is present and doesn't count as
  // absent.
  const JSONValue* find(const std::string& key) const {
    auto found = object_.find(key);
    return found == object_.end() ? nullptr : &found->second;
  }
  // Hands back the client's own value rather than a converted one. Only wholeness is tested; sign
  // and size pass on as they came.
  JSONValue whole(const std::string& key, double fallback) const {
    auto value = find(key);
    if (!value) return fallback;
    if (!value->asInt()) refuse(key + " must be a whole number");
    return *value;
  }
  bool flag(const std::string& key) const {
    auto value = find(key);
    if (!value) return false;
    auto flag = value->asBool();
    // Tests whether the value is a boolean at all, not whether it is true.
    if (!flag) refuse(key + " must be true or false");
    return *flag;
  }
  std::vector<std::string> names(const std::string& key, size_t max) const {
    auto value = find(key);
    if (!value) return {};
    auto array = value->asArray();
    if (!array) refuse(key + " must be a list of file names");
    std::vector<std::string> names;
    for (const auto& item : *array) {
      auto text = item.asString();
      if (!text) refuse(key + " must be a list of file names");
      names.push_back(*text);
    }
    // Types are checked before the count, so a long list with a bad item gets the type message.
    // Exactly max names are accepted.
    if (names.size() > max) refuse("at most " + std::to_string(max) + " " + key);
    return names;
  }

 private:
  const JSONValue::Object& object_;
};

// Points an input at another node as a pair of its id and 0, for example ["10", 0].
JSONValue link(const std::string& node) { return JSONValue::array({node, 0}); }

}  // namespace

// Picks the workflow from two optional fields. A model decides through the workflow that lists it,
// and if a workflow is named too, the two must agree. The model's file name isn't put in the
// graph.
H3Workflow APIJob::workflow(const JSONValue::Object& object) {
  Body body(object);
  const std::string& list = H3Workflow::choiceList();
  std::optional<H3Workflow> named;
  if (auto value = body.find("workflow")) {
    auto text = value->asString();
    // A value that isn't a string ends in the same refusal as an unknown name.
    named = text ? H3Workflow::fromRawValue(*text) : std::nullopt;
    if (!named) refuse("workflow must be " + list);
  }
  auto model = body.find("model");
  if (!model) return named.value_or(H3Workflow::corvaneH3);
  auto file = model->asString();
  if (!file) refuse("model must be a file name");
  std::optional<H3Workflow> owner;
  // The first workflow that lists the file wins, so the order of allCases() would decide if two
  // shared one.
  for (auto candidate : H3Workflow::allCases()) {
    const auto& dits = candidate.dits();
    if (std::find(dits.begin(), dits.end(), *file) != dits.end()) {
      owner = candidate;
      break;
    }
  }
  if (!owner) refuse("model " + *file + " isn't a DiT a workflow runs: pick workflow " + list + " instead");
  if (!named || *named == *owner) return *owner;
  refuse("model " + *file + " is the " + std::string(owner->rawValue()) + " workflow's, not " +
         std::string(named->rawValue()) + "'s: drop model");
}

plan::Graph APIJob::prompt(const JSONValue& value) {
  auto object = value.asObject();
  if (!object) refuse("the body must be a JSON object");
  for (const auto& [key, member] : *object) {  // sorted, so the first unknown key is the smallest
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) refuse("unknown field " + key);
  }
  Body body(*object);
  auto prompt = body.find("prompt");
  if (!prompt || !prompt->asString()) refuse("prompt (a string) is required");
  // The default fits the 17k + 5 pattern used below: 7 * 17 + 5 = 124.
  JSONValue length = body.whole("length", 124);
  if (auto seconds = body.find("seconds")) {
    if (body.find("length")) refuse("give seconds or length, not both");
    auto number = seconds->asNumber();
    // Written as a negated comparison so that NaN would be refused too.
    if (!number || !(*number > 0)) refuse("seconds must be a positive number");
    // Finds the nearest length of the form 17k + 5 at 24 per second. For 5 seconds, (120 - 5) / 17
    // is 6.76, so k is 7 and the length 124. For 0.1 seconds the quotient is -0.15, which rounds
    // to 0 and gives 5. A length sent directly isn't rounded.
    double k = std::max(0.0, std::round((*number * 24 - 5) / 17));
    length = k * 17 + 5;
  }
  bool refine = body.flag("refine");
  bool fps60 = body.flag("fps_60");
  auto chosen = workflow(*object);
  JSONValue width = body.whole("width", 544);
  JSONValue height = body.whole("height", 960);
  auto drawn = randomSeed();
  // The drawn number is used only when the client sent no seed. It is below 2^31, so the cast to
  // double is exact.
  JSONValue seed = body.whole("seed", static_cast<double>(drawn));
  JSONValue steps = body.whole("steps", 10);
  JSONValue refineWidth = body.whole("refine_width", 0);
  JSONValue refineHeight = body.whole("refine_height", 0);

  JSONValue::Object inputs = {{"prompt", *prompt},
                              {"width", width},
                              {"height", height},
                              {"length", length},
                              {"seed", seed},
                              {"steps", steps},
                              {"workflow", std::string(chosen.rawValue())},
                              {"fps_60", fps60},
                              {"refine", refine},
                              {"refine_width", refineWidth},
                              {"refine_height", refineHeight}};
  // Unlike the inputs above, ref_image_size and checkpoint are added only when the client sent
  // them.
  if (auto sizing = body.find("ref_image_size")) {
    auto text = sizing->asString();
    if (!text || (*text != "match" && *text != "max")) refuse("ref_image_size is match or max");
    inputs["ref_image_size"] = *sizing;
  }
  if (auto checkpoint = body.find("checkpoint")) {
    auto text = checkpoint->asString();
    if (!text || text->empty()) refuse("checkpoint must be a file name");
    inputs["checkpoint"] = *checkpoint;
  }
  plan::Graph graph;
  // Adds one node per file and links it to a numbered input. Two images become nodes "10" and
  // "11", linked as image_1 and image_2.
  auto addReferences = [&](const std::string& key, size_t max, int firstId, const std::string& nodeClass,
                           const std::string& fileInput) {
    auto names = body.names(key, max);
    for (size_t i = 0; i < names.size(); ++i) {
      auto id = std::to_string(firstId + static_cast<int>(i));
      PromptNode node;
      node.classType = nodeClass;
      node.inputs = {{fileInput, names[i]}};
      graph[id] = std::move(node);
      inputs[(key == "images" ? "image_" : "audio_") + std::to_string(i + 1)] = link(id);
    }
  };
  // Nine images take ids 10 to 18 and three audio files 20 to 22, clear of "1" and "2". More than
  // ten images would run into the audio ids.
  addReferences("images", 9, 10, "ReferenceImage", "image");
  addReferences("audio", 3, 20, "ReferenceAudio", "audio");
  PromptNode h3;
  h3.classType = "H3";
  // Must follow addReferences, which still writes links into inputs; after the move they would be
  // lost.
  h3.inputs = std::move(inputs);
  graph["1"] = std::move(h3);
  PromptNode save;
  save.classType = "SaveVideo";
  save.inputs = {{"video", link("1")}};
  graph["2"] = std::move(save);
  return graph;
}

std::optional<std::string> APIJob::title(const JSONValue& body) {
  auto value = body.get("title");
  if (!value) return std::nullopt;
  auto text = value->asString();
  if (!text) refuse("title must be a string");
  // Trimming comes before the cut, so surrounding space doesn't use up the 200. A title with
  // nothing left counts as not given. The cut counts graphemes, so an emoji made of several code
  // points stays whole.
  auto trimmed = plan::trimmed(*text);
  if (trimmed.empty()) return std::nullopt;
  return unicode::graphemePrefix(trimmed, 200);
}

JSONValue APIJob::errorJSON(const PromptError& error, const plan::Graph* graph) {
  JSONValue::Array details;
  std::string joined;
  for (const auto& [id, messages] : error.nodeErrors()) {
    // Errors keep this label when there is no graph, the id isn't in it, or the node isn't a
    // reference. With a ReferenceImage for cat.png the detail reads "image cat.png: " and the
    // message.
    std::string label = "job";
    if (graph) {
      auto found = graph->find(id);
      if (found != graph->end()) {
        const auto& node = found->second;
        auto named = [&](const char* kind, const char* input) {
          auto file = node.input(input);
          auto text = file ? file->asString() : nullptr;
          return std::string(kind) + " " + (text ? *text : "");
        };
        if (node.classType == "ReferenceImage") label = named("image", "image");
        if (node.classType == "ReferenceAudio") label = named("audio", "audio");
      }
    }
    for (const auto& message : messages) {
      auto detail = label + ": " + message;
      // The separator depends on details still being empty for the first message, so this line
      // must stay before the append.
      joined += (details.empty() ? "" : "; ") + detail;
      details.emplace_back(detail);
    }
  }
  // Without node errors the exception's own message is used, and details is an empty list.
  return JSONValue::object({{"error", details.empty() ? error.message() : joined}, {"details", JSONValue(details)}});
}

}  // namespace server
