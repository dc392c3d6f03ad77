/*
 * Translates the graph API's HTTP requests into calls on the planner and the runner. A posted
 * prompt is decoded, planned and then queued, while the plan route stops after planning. Bodies of
 * the wrong shape leave the decoding helpers as a thrown HttpError that already holds its answer;
 * planning errors are caught in the handlers and become a 400. The handlers capture the runner and
 * the folders by reference, so both must outlive the router.
 */
#include "VelmoraServer/GraphRoutes.hpp"

#include "ServerCore/NodeDefs.hpp"
#include "ServerCore/PlanDispatch.hpp"
#include "ServerCore/PromptError.hpp"
#include "ServerCore/PromptID.hpp"
#include "Support/NumberText.hpp"
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdio>

namespace server {
namespace {

using Status = http::status;

// Only the prompt is required; the other fields stay empty when the body lacks them or gives null.
struct PromptRequest {
  Prompt prompt;
  std::optional<JSONValue> extraData;
  std::optional<std::string> promptId;
  std::optional<std::string> clientId;
};

// The exception carries the finished 400 answer. Since this never returns, the code after a failed
// check may use the value without testing it again.
[[noreturn]] void badJSON(const std::string& reason) {
  auto body = JSONValue::object({{"error", JSONValue::object({{"message", "bad JSON: " + reason}})}});
  throw HttpError(Status::bad_request, jsonAnswer(Status::bad_request, body));
}

// Missing and null count as the same; a value of another type is refused, so "prompt_id": 7 gives
// a 400 that names the key.
std::optional<std::string> optionalText(const JSONValue& body, const char* key) {
  const JSONValue* value = body.get(key);
  if (!value || value->isNull()) return std::nullopt;
  if (!value->asString()) badJSON(std::string("\"") + key + "\" must be a string");
  return *value->asString();
}

PromptRequest decodePrompt(const Request& request) {
  JSONValue body = decode(request);
  if (!body.asObject()) badJSON("the body must be an object");
  const JSONValue* prompt = body.get("prompt");
  if (!prompt || prompt->isNull()) badJSON("missing \"prompt\"");
  PromptRequest decoded;
  // A JSONError from the conversion is turned into the same 400 as the checks above, so clients
  // see one form for bad bodies.
  try {
    decoded.prompt = promptFromJSON(*prompt);
  } catch (const JSONError& error) {
    badJSON(error.what());
  }
  if (const JSONValue* extra = body.get("extra_data"); extra && !extra->isNull()) decoded.extraData = *extra;
  decoded.promptId = optionalText(body, "prompt_id");
  decoded.clientId = optionalText(body, "client_id");
  return decoded;
}

Response planFailure(const PromptError& error, const Prompt& prompt) {
  return jsonAnswer(Status::bad_request, error.json(prompt));
}

// node_errors is present but empty, because the clash concerns the whole prompt and not one of its
// nodes.
JSONValue duplicate(const std::string& id) {
  return JSONValue::object(
      {{"error", JSONValue::object({{"type", "duplicate_prompt_id"},
                                    {"message", "prompt_id " + id + " is already used"},
                                    {"details", ""},
                                    {"extra_info", JSONValue::Object{}}})},
       {"node_errors", JSONValue::Object{}}});
}

// A job queued behind a paused queue would otherwise wait without a word.
void logPausedJob(const JobRecord& job, size_t queued) {
  std::fprintf(stderr, "velmora-server: queue paused; job %lld (%s) waits for POST /api/queue/start (%zu queued)\n",
               static_cast<long long>(job.number), job.id.c_str(), queued);
}

// A missing or unreadable number gives 50, and a negative one is raised to 0: "20" gives 20, "abc"
// gives 50, "-5" gives 0.
int64_t maxItems(const RequestContext& context) {
  auto text = context.queryValue("max_items");
  if (!text) return 50;
  auto value = support::parseInt(*text);
  if (!value) return 50;
  return std::max<int64_t>(*value, 0);
}

}  // namespace

// Only the node of each output is reported, while a note keeps its node and message. The prompt
// route adds its own keys beside "velmora" in this object.
JSONValue GraphRoutes::planJSON(const H3Plan& plan) {
  JSONValue::Array notes, outputs;
  for (const auto& note : plan.notes) notes.push_back(JSONValue::object({{"node", note.node}, {"message", note.message}}));
  for (const auto& output : plan.outputs) outputs.push_back(output.node);
  return JSONValue::object({{"velmora", JSONValue::object({{"args", JSONValue::arrayOf(plan.args)},
                                                          {"notes", JSONValue(std::move(notes))},
                                                          {"refine", plan.refine},
                                                          {"outputs", JSONValue(std::move(outputs))}})}});
}

// type=output, subfolder=x/y and filename=a b.png give "/files/output/x/y/a%20b.png". Without a
// type "output" is assumed; a type other than input or output, or no filename, gives none, which
// the view route answers with 400.
std::optional<std::string> GraphRoutes::viewLocation(const RequestContext& context) {
  auto filename = context.queryValue("filename");
  if (!filename) return std::nullopt;
  std::string type = context.queryValue("type").value_or("output");
  if (type != "input" && type != "output") return std::nullopt;
  std::vector<std::string> parts{type};
  if (auto subfolder = context.queryValue("subfolder")) parts.push_back(*subfolder);
  parts.push_back(*filename);
  std::string joined;
  for (const auto& part : parts) {
    // An empty subfolder is skipped, as it would leave a double slash in the path.
    if (part.empty()) continue;
    if (!joined.empty()) joined += "/";
    // '/' is among the characters kept, so a nested subfolder remains several path segments, while
    // '?' and '#' are encoded and cannot cut the path short.
    joined += percentEncode(part, "/-._~!$&'()*+,;=:@");
  }
  return "/files/" + joined;
}

// Works on a copy of the status object and adds the client's id as "sid". The status must be a
// JSON object, since the result of asObject is used without a check.
JSONValue GraphRoutes::greeting(const Runner& runner, const std::string& clientId) {
  JSONValue status = runner.statusData();
  JSONValue::Object data = *status.asObject();
  data["sid"] = clientId;
  return JSONValue(std::move(data));
}

// This table only describes the routes and registers none, so a route added or changed in add must
// be changed here too. The static vector is built once, which keeps the returned reference valid.
const std::vector<GraphRoutes::Listed>& GraphRoutes::listing() {
  static const std::vector<Listed> routes = {
      {"GET", "/object_info", "the node catalogue"},
      {"GET", "/object_info/:class", "one node class"},
      {"POST", "/velmora/plan", "plan a prompt without queuing it"},
      {"POST", "/prompt", "queue a prompt"},
      {"GET", "/prompt", "the number of unfinished jobs"},
      {"GET", "/queue", "the running and the pending jobs"},
      {"POST", "/queue", "clear the queue or delete pending jobs"},
      {"POST", "/interrupt", "stop the running job"},
      {"GET", "/history", "finished jobs"},
      {"GET", "/history/:id", "one finished job"},
      {"GET", "/view", "an output or input file"},
      {"GET", "/ws", "progress and status over a WebSocket"},
  };
  return routes;
}

void GraphRoutes::add(Router& router, Runner& runner, const Folders& folders) {
  router.add(http::verb::get, "/object_info", [&folders](const Request&, RequestContext&) -> Task<Response> {
    co_return jsonAnswer(Status::ok, NodeDefs::objectInfo(folders));
  });
  router.add(http::verb::get, "/object_info/:class", [&folders](const Request&, RequestContext& context) -> Task<Response> {
    const std::string& name = context.params["class"];
    // The definitions are searched by exact name on each request; an unknown class ends in the 404
    // below.
    for (const auto& def : NodeDefs::all(folders)) {
      if (def.name == name) co_return jsonAnswer(Status::ok, JSONValue::object({{name, def.json()}}));
    }
    co_return emptyAnswer(Status::not_found);
  });
  // The runner is not captured here, so a prompt can be checked without a job coming into being.
  router.add(http::verb::post, "/velmora/plan", [&folders](const Request& request, RequestContext&) -> Task<Response> {
    auto body = decodePrompt(request);
    try {
      co_return jsonAnswer(Status::ok, planJSON(PlanDispatch::plan(body.prompt, folders)));
    } catch (const PromptError& error) {
      co_return planFailure(error, body.prompt);
    }
  });
  router.add(http::verb::post, "/prompt", [&runner, &folders](const Request& request, RequestContext&) -> Task<Response> {
    auto body = decodePrompt(request);
    // The optional lets the plan be filled inside the try and used after it; the catch returns, so
    // past this point it holds a value.
    std::optional<H3Plan> plan;
    try {
      plan = PlanDispatch::plan(body.prompt, folders);
    } catch (const PromptError& error) {
      co_return planFailure(error, body.prompt);
    }
    std::optional<JSONValue> workflow;
    std::optional<std::string> title;
    bool preview = false;
    if (body.extraData) {
      if (const JSONValue* value = body.extraData->get("workflow")) {
        workflow = *value;
        // The title comes from the workflow and is taken only if it is text; the workflow itself
        // is passed on either way.
        if (const JSONValue* named = value->get("title"); named && named->asString()) title = *named->asString();
      }
      if (const JSONValue* flag = body.extraData->get("velmora_preview")) preview = flag->asBool().value_or(false);
    }
    auto supplied = suppliedPromptID(body.promptId ? std::optional<std::string_view>(*body.promptId) : std::nullopt);
    // The check precedes enqueue with no co_await between them, so another handler on the same
    // loop cannot take the id in the meantime.
    if (supplied && runner.knows(*supplied)) co_return jsonAnswer(Status::bad_request, duplicate(*supplied));
    // The answer must be built before enqueue, because the plan is moved away there.
    JSONValue answer = planJSON(*plan);
    auto job = runner.enqueue(std::move(body.prompt), std::move(*plan), std::move(workflow), std::move(title),
                              supplied, std::move(body.clientId), preview);
    // The client learns its prompt id only once the runner has admitted the job; a failure text
    // becomes a 503 instead.
    if (auto failure = co_await runner.admitted(job.id)) co_return refusal(Status::service_unavailable, *failure);
    JSONValue::Object object = *answer.asObject();
    object["prompt_id"] = job.id;
    object["number"] = job.number;
    object["node_errors"] = JSONValue::Object{};
    // Read after the wait above, so the answer shows whether the queue is paused now, not when the
    // prompt arrived.
    object["paused"] = runner.paused();
    if (runner.paused()) logPausedJob(job, runner.pending().size());
    co_return jsonAnswer(Status::ok, JSONValue(std::move(object)));
  });
  router.add(http::verb::get, "/prompt", [&runner](const Request&, RequestContext&) -> Task<Response> {
    co_return jsonAnswer(Status::ok, JSONValue::object({{"exec_info", JSONValue::object({{"queue_remaining",
                                                                                         runner.queueRemaining()}})}}));
  });
  router.add(http::verb::get, "/queue", [&runner](const Request&, RequestContext&) -> Task<Response> {
    co_return jsonAnswer(Status::ok, runner.queue());
  });
  router.add(http::verb::post, "/queue", [&runner](const Request& request, RequestContext&) -> Task<Response> {
    JSONValue body = decode(request);
    if (const JSONValue* clear = body.get("clear"); clear && clear->asBool() == true) {
      std::vector<std::string> ids;
      // The ids are copied first, since cancelling may change the pending list while it is being
      // walked. The running job is not touched; that is what the interrupt route is for.
      for (const auto& job : runner.pending()) ids.push_back(job.id);
      for (const auto& id : ids) runner.cancel(id);
    }
    // One body may hold both "clear" and "delete", and they are handled in that order. Items that
    // are not strings are skipped without an error.
    if (const JSONValue* remove = body.get("delete"); remove && remove->asArray()) {
      std::vector<std::string> ids;
      for (const auto& item : *remove->asArray()) {
        if (item.asString()) ids.push_back(*item.asString());
      }
      runner.deleteJobs(ids);
    }
    // The 200 is held back until queueSaved finishes, and this wait happens even if the body
    // changed nothing.
    co_await runner.queueSaved();
    co_return emptyAnswer(Status::ok);
  });
  router.add(http::verb::post, "/interrupt", [&runner](const Request&, RequestContext&) -> Task<Response> {
    runner.interrupt();
    co_return emptyAnswer(Status::ok);
  });
  router.add(http::verb::get, "/history", [&runner](const Request&, RequestContext& context) -> Task<Response> {
    // No id means the whole history, limited by max_items.
    co_return jsonAnswer(Status::ok, runner.historyJSON(std::nullopt, maxItems(context)));
  });
  router.add(http::verb::get, "/history/:id", [&runner](const Request&, RequestContext& context) -> Task<Response> {
    co_return jsonAnswer(Status::ok, runner.historyJSON(context.params["id"], 50));
  });
  router.add(http::verb::get, "/view", [](const Request&, RequestContext& context) -> Task<Response> {
    auto location = viewLocation(context);
    if (!location) co_return emptyAnswer(Status::bad_request);
    // The file is not sent from here: a 302 points the client at the matching path under /files.
    Response response = emptyAnswer(Status::found);
    response.set(http::field::location, *location);
    co_return response;
  });
  router.add(http::verb::get, "/ws", [](const Request& request, RequestContext& context) -> Task<Response> {
    if (!boost::beast::websocket::is_upgrade(request)) co_return emptyAnswer(Status::bad_request);
    // No handshake takes place here; the handler marks the context and returns a 101, and requests
    // that are not a WebSocket upgrade were already given a 400.
    context.upgrade = true;
    co_return emptyAnswer(Status::switching_protocols);
  });
}

}  // namespace server
