/*
 * Joins the local catalogues with the hosted render tools and answers the requests that need no
 * editor. loadHostedTools reads the hosted entries from a file and drops those that clash with
 * local names; the accepted list is then passed in to tools(), toolNames() and handle(). handle()
 * replies to initialize, ping, tools/list and get_tool_manual, and returns nullopt for everything
 * else, which leaves the request to the caller. unreachable() makes the reply for a request the
 * editor can't take. The local tables are built once and shared; the hosted list is never stored
 * here.
 */
#include "mcp/TrevikAgentTools/TrevikTools.hpp"

#include "mcp/LocalMCP/AgentSocketPath.hpp"
#include "mcp/TrevikAgentTools/LibraryTools.hpp"
#include "mcp/TrevikAgentTools/TimelineTools.hpp"
#include "mcp/TrevikAgentTools/VantricTools.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace mcp {
namespace {

const char* const kManualToolManual = R"~(get_tool_manual {"name"} returns a tool's full instructions.)~";
// Starts with a space because manual() puts the tool's name in front of it.
const char* const kHostedManualTail =
    " is one of Trevik's render tools, and its description and schema in the tool list are its "
    "manual.";
const char* const kUnknownManual = "No manual for that. Tools: ";

// Sent in the initialize reply, before the client has asked for any tool. It names tools from
// every catalogue, so renaming one means changing this text too.
const char* const kInstructions =
    R"~(Trevik for Mac, live. The user sees every change land as you make it, and edits by hand too. get_tool_manual has the full rules for any tool, including each format's units. Vantric tools (vantric_*) act on the vantric document open in Trevik. Call vantric_get_changes with the revision from your last result before building on what you saw. Start a document with vantric_get_outline, read layers with vantric_get_layers, look with vantric_get_frame, change things with vantric_edit (one call is one undo step, so give it a short label), and point with vantric_show. Never write the .vantric.json file yourself: a reload from disk clears the user's undo history.

Timeline tools (timeline_*) act on the timeline project open in Trevik's editor.

A vantric document goes on the timeline with vantric_add_to_timeline, and its clip updates a few seconds after each save. A text clip has `text` in timeline_get_outline. Open its document with timeline_open_text, edit it with vantric_edit, and call vantric_update_timeline to wait for the clip before you look at a frame.

Library tools (library_*) list and import files on this Mac.

The render tools (generate_image, generate_video and the rest) are Trevik's own, sent on to its server. They queue jobs and return job ids. library_wait returns once a job's files are on this Mac, and their Library ids are what timeline_edit's add_clip takes. If a render tool says agents can't render yet, the user has to click Allow Agents to Render in Trevik's Settings.)~";

std::string join(const std::vector<std::string>& names, const char* separator) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

// Checks the type before get_ref, which throws when the value isn't a string.
bool isHostedName(const HostedTools& hosted, const std::string& name) {
  for (const auto& entry : hosted) {
    auto it = entry.find("name");
    if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == name)
      return true;
  }
  return false;
}

}  // namespace

// Each prefix keeps its underscore, so "timeline_x" is reserved and "timeline" is not.
const std::vector<std::string>& TrevikTools::reservedPrefixes() {
  static const std::vector<std::string> prefixes{"vantric_", "timeline_", "library_"};
  return prefixes;
}

// Built by hand and not part of any catalogue; localTools() adds it and manuals() gives it its
// text.
const ToolDefinition& TrevikTools::manualTool() {
  static const ToolDefinition tool{
      {"name", "get_tool_manual"},
      {"description", "The full instructions for one tool: arguments, examples, edge cases."},
      {"inputSchema", Json{{"type", "object"},
                           {"properties", Json{{"name", Json{{"type", "string"}}}}},
                           {"required", Json::array({"name"})}}}};
  return tool;
}

const std::string& TrevikTools::instructions() {
  static const std::string text = kInstructions;
  return text;
}

std::string TrevikTools::serverName(const std::string& bundleIdentifier) {
  constexpr std::string_view debug = ".debug";
  // The size test comes first because the subtraction is unsigned: for a shorter identifier it
  // would wrap round and compare would throw. For "app.debug", 9 - 6 = 3, and the six characters
  // from 3 on are ".debug".
  bool isDebug = bundleIdentifier.size() >= debug.size() &&
                 bundleIdentifier.compare(bundleIdentifier.size() - debug.size(), debug.size(),
                                          debug) == 0;
  return isDebug ? "trevik-mac-debug" : "trevik-mac";
}

const std::vector<ToolDefinition>& TrevikTools::localTools() {
  static const std::vector<ToolDefinition> tools = [] {
    std::vector<ToolDefinition> all;
    // Pointers to the catalogues' own static lists, so nothing is copied until the insert.
    for (const auto* catalogue : {&VantricTools::tools(), &TimelineTools::tools(),
                                  &LibraryTools::tools()})
      all.insert(all.end(), catalogue->begin(), catalogue->end());
    all.push_back(manualTool());
    return all;
  }();
  return tools;
}

// Calls toolNames with no hosted tools. toolNames must therefore keep reading localTools() and not
// this list, or the first call would re-enter its own initialization.
const std::vector<std::string>& TrevikTools::localToolNames() {
  static const std::vector<std::string> names = toolNames({});
  return names;
}

// Returns a fresh copy with the local tools first, so adding hosted entries never touches the
// shared list.
std::vector<ToolDefinition> TrevikTools::tools(const HostedTools& hosted) {
  std::vector<ToolDefinition> all = localTools();
  all.insert(all.end(), hosted.begin(), hosted.end());
  return all;
}

// Same order as tools(). An entry without a string name is skipped, so the result can be shorter
// than the tool list.
std::vector<std::string> TrevikTools::toolNames(const HostedTools& hosted) {
  std::vector<std::string> names;
  auto add = [&](const ToolDefinition& entry) {
    auto it = entry.find("name");
    if (it != entry.end() && it->is_string()) names.push_back(it->get<std::string>());
  };
  for (const auto& entry : localTools()) add(entry);
  for (const auto& entry : hosted) add(entry);
  return names;
}

// Starts from a copy of the Vantric manuals. On a shared name the later catalogue replaces the
// earlier text, and get_tool_manual's own manual is set last.
const ToolManuals& TrevikTools::manuals() {
  static const ToolManuals merged = [] {
    ToolManuals all = VantricTools::manuals();
    for (const auto* catalogue : {&TimelineTools::manuals(), &LibraryTools::manuals()})
      for (const auto& [name, text] : *catalogue) all[name] = text;
    all["get_tool_manual"] = kManualToolManual;
    return all;
  }();
  return merged;
}

bool TrevikTools::isReserved(std::string_view name) {
  if (name == "get_tool_manual") return true;
  // substr shortens the count to what is there, so a name shorter than the prefix just compares
  // unequal.
  for (const auto& prefix : reservedPrefixes())
    if (name.substr(0, prefix.size()) == prefix) return true;
  return false;
}

// A file path, in the form loadHostedTools takes.
std::string TrevikTools::hostedToolsURL(const std::string& bundleIdentifier) {
  return (std::filesystem::path(AgentSocketPath::folder(bundleIdentifier)) / "hosted-tools.json")
      .string();
}

// A missing file or one that doesn't hold a JSON array gives an empty list, so the local tools
// still work. One bad entry is dropped without losing the others.
HostedTools TrevikTools::loadHostedTools(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::stringstream bytes;
  bytes << file.rdbuf();
  // With exceptions off, broken JSON gives a discarded value, which fails the array test below.
  Json list = Json::parse(bytes.str(), nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return {};
  // Starts with the local names, so one set catches both a clash with a local tool and a repeat
  // within the file.
  std::set<std::string> taken(localToolNames().begin(), localToolNames().end());
  HostedTools accepted;
  for (auto& entry : list) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    auto schema = entry.find("inputSchema");
    if (name == entry.end() || !name->is_string()) continue;
    if (schema == entry.end() || !schema->is_object()) continue;
    const std::string& text = name->get_ref<const std::string&>();
    // insert reports false for a name already present, so the first of two equal entries wins.
    if (isReserved(text) || !taken.insert(text).second) continue;
    // Must come after the last use of `text`, which refers to a string inside the entry being
    // moved.
    accepted.push_back(std::move(entry));
  }
  return accepted;
}

// The order of the tests doesn't matter, as a request has one method. nullopt means "not answered
// here", not failure.
std::optional<std::string> TrevikTools::handle(const JsonRpcRequest& request,
                                               const std::string& serverName,
                                               const HostedTools& hosted) {
  const Json id = request.replyId();
  if (request.method == "initialize")
    return jsonrpc::initializeResult(id, request.params, serverName, version, instructions());
  if (request.method == "ping") return jsonrpc::result(id, Json::object());
  if (request.method == "tools/list") return jsonrpc::result(id, Json{{"tools", tools(hosted)}});
  if (request.method == "tools/call") {
    auto name = request.params.find("name");
    // Only this tool is answered locally. Other calls, and params without a name, fall through to
    // nullopt.
    if (name != request.params.end() && *name == "get_tool_manual") return manual(request, hosted);
  }
  return std::nullopt;
}

// A missing or non-string name leaves `wanted` empty, and it is looked up like any other.
std::string TrevikTools::manual(const JsonRpcRequest& request, const HostedTools& hosted) {
  std::string wanted;
  if (auto args = request.params.find("arguments");
      args != request.params.end() && args->is_object()) {
    if (auto name = args->find("name"); name != args->end() && name->is_string())
      wanted = name->get<std::string>();
  }
  const Json id = request.replyId();
  const auto& table = manuals();
  auto entry = table.find(wanted);
  // Local manuals come first; a hosted tool has no entry in the table, so its answer points back
  // to the tool list.
  if (entry == table.end() && isHostedName(hosted, wanted))
    return jsonrpc::toolResult(id, wanted + kHostedManualTail, false);
  if (entry != table.end()) return jsonrpc::toolResult(id, entry->second, false);
  // Lists the names, hosted ones included, so the agent can correct itself in its next call.
  return jsonrpc::toolResult(id, kUnknownManual + join(toolNames(hosted), ", ") + ".", true);
}

// A tool call gets its failure as a tool result, which the agent can read as the tool's answer;
// other methods get a JSON-RPC error.
std::string TrevikTools::unreachable(const JsonRpcRequest& request) {
  if (request.method == "tools/call")
    return jsonrpc::toolResult(request.replyId(), notRunningMessage, true);
  return jsonrpc::error(request.replyId(), jsonrpc::kEditorUnreachable, notRunningMessage);
}

}  // namespace mcp
