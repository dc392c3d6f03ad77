/*
 * Maps the REST routes onto the runner, the workflow store and the downloads, turning each outcome
 * into a status code and a JSON body. add registers the groups under one prefix; the handlers
 * capture this, so the object must outlive the router. A new job goes from request body to graph
 * to plan to queue, and the handler waits for the runner to admit it before answering 201. Retries
 * and follow-ups wait in the same way.
 */
#include "VelmoraServer/ApiRoutes.hpp"

#include "ServerCore/APIJob.hpp"
#include "ServerCore/PlanDispatch.hpp"
#include "ServerCore/PromptError.hpp"
#include "Support/IsoDate.hpp"
#include "Support/NumberText.hpp"

namespace server {
namespace {

using Status = http::status;
using verb = http::verb;

// A missing value and one that isn't a number both give none, so callers treat a malformed number
// as not given.
std::optional<int64_t> intQuery(const RequestContext& context, const char* name) {
  auto text = context.queryValue(name);
  return text ? support::parseInt(*text) : std::nullopt;
}

// Works on a copy of the members and replaces the key if it is there already. A value that isn't
// an object counts as empty: withKey(null, "notes", x) gives {"notes": x}.
JSONValue withKey(const JSONValue& object, const std::string& key, JSONValue value) {
  JSONValue::Object members = object.asObject() ? *object.asObject() : JSONValue::Object{};
  members[key] = std::move(value);
  return JSONValue(std::move(members));
}

Response noSuchJob() { return refusal(Status::not_found, "no such job"); }

}  // namespace

// The job can be gone from the runner by the time a handler builds its answer; the client then
// still gets the id.
JSONValue ApiRoutes::jobOrId(const std::string& id) const {
  auto job = runner_.apiJob(id);
  return job ? *job : JSONValue::object({{"id", id}});
}

// addFiles and addModels are defined in ApiFiles.cpp.
void ApiRoutes::add(Router& router, const std::string& prefix) {
  addFiles(router, prefix);
  addJobs(router, prefix);
  addQueue(router, prefix);
  addWorkflows(router, prefix);
  addModels(router, prefix);
}

void ApiRoutes::addJobs(Router& router, const std::string& prefix) {
  router.add(verb::post, prefix + "/jobs", [this](const Request& request, RequestContext&) -> Task<Response> {
    JSONValue body = decode(request);
    plan::Graph graph;
    std::optional<std::string> title;
    try {
      graph = APIJob::prompt(body);
      title = APIJob::title(body);
    } catch (const PromptError& error) {
      // There is no graph yet at this point; the planning error further down passes it along so
      // that errorJSON can use it.
      co_return jsonAnswer(Status::bad_request, APIJob::errorJSON(error));
    }
    std::optional<H3Plan> plan;
    try {
      plan = PlanDispatch::plan(graph, folders_);
    } catch (const PromptError& error) {
      co_return jsonAnswer(Status::bad_request, APIJob::errorJSON(error, &graph));
    }
    // The messages are copied out here because the plan is moved into the queue just below.
    JSONValue::Array notes;
    for (const auto& note : plan->notes) notes.push_back(note.message);
    auto job = runner_.enqueue(std::move(graph), std::move(*plan), std::nullopt, std::move(title), std::nullopt,
                               std::nullopt, false);
    // Enqueueing alone doesn't earn a 201: the handler waits for the runner's verdict, and a
    // failure text becomes a 503.
    if (auto failure = co_await runner_.admitted(job.id)) co_return refusal(Status::service_unavailable, *failure);
    co_return jsonAnswer(Status::created, withKey(jobOrId(job.id), "notes", JSONValue(std::move(notes))));
  });
  router.add(verb::get, prefix + "/jobs", [this](const Request&, RequestContext& context) -> Task<Response> {
    // max=1000 is cut to 500, while a missing max or max=abc gives 50.
    int64_t max = intQuery(context, "max").value_or(50);
    max = std::min<int64_t>(max, 500);
    Runner::Filter filter;
    auto unreviewed = context.queryValue("unreviewed");
    // Just "1" and "true" turn the filter on; an absent parameter or any other text leaves it off.
    filter.unreviewed = unreviewed == "1" || unreviewed == "true";
    filter.minRating = intQuery(context, "min_rating");
    auto page = runner_.apiJobs(max, intQuery(context, "before"), filter);
    co_return jsonAnswer(Status::ok, JSONValue::object({{"jobs", JSONValue(std::move(page.jobs))}, {"more", page.more}}));
  });
  router.add(verb::get, prefix + "/jobs/:id", [this](const Request&, RequestContext& context) -> Task<Response> {
    auto job = runner_.apiJob(context.params["id"]);
    co_return job ? jsonAnswer(Status::ok, *job) : noSuchJob();
  });
  router.add(verb::get, prefix + "/jobs/:id/workflow", [this](const Request&, RequestContext& context) -> Task<Response> {
    auto workflow = runner_.workflow(context.params["id"]);
    co_return workflow ? jsonAnswer(Status::ok, *workflow) : noSuchJob();
  });
  router.add(verb::delete_, prefix + "/jobs/:id", [this](const Request&, RequestContext& context) -> Task<Response> {
    const std::string id = context.params["id"];
    // Cancelling is tried first, so DELETE on a job that can still be cancelled stops it and keeps
    // its entry. When cancel returns false, the same request goes on to remove the job.
    if (runner_.cancel(id)) {
      // Waits for the queue to be saved, so the 202 goes out after the cancellation is recorded.
      co_await runner_.queueSaved();
      co_return jsonAnswer(Status::accepted, jobOrId(id));
    }
    switch (runner_.remove(id)) {
      case Runner::Removal::removed:
        co_return jsonAnswer(Status::ok, JSONValue::object({{"id", id}, {"removed", true}}));
      case Runner::Removal::notFinished:
        co_return refusal(Status::conflict, "the job is still running");
      case Runner::Removal::unknown:
        // Leaves the switch for the shared 404 at the end; the other routes with a switch treat
        // unknown the same way.
        break;
    }
    co_return noSuchJob();
  });
  router.add(verb::patch, prefix + "/jobs/:id", [this](const Request& request, RequestContext& context) -> Task<Response> {
    JSONValue body = decode(request);
    // The runner judges the body as well as the job's state: invalid carries its own message for
    // the 400, and reviewed carries the view to send back.
    auto result = runner_.review(context.params["id"], body);
    switch (result.kind) {
      case Runner::Reviewed::Kind::reviewed: co_return jsonAnswer(Status::ok, result.view);
      case Runner::Reviewed::Kind::invalid: co_return refusal(Status::bad_request, result.message);
      case Runner::Reviewed::Kind::notFinished: co_return refusal(Status::conflict, "review a job once it has finished");
      case Runner::Reviewed::Kind::unknown: break;
    }
    co_return noSuchJob();
  });
  router.add(verb::post, prefix + "/jobs/:id/retry", [this](const Request&, RequestContext& context) -> Task<Response> {
    auto result = runner_.retry(context.params["id"]);
    // A job is present if the runner queued one. Its admission is settled before the switch, so
    // the queued case can answer 201 straight away.
    if (result.job) {
      if (auto failure = co_await runner_.admitted(result.job->id)) co_return refusal(Status::service_unavailable, *failure);
    }
    switch (result.kind) {
      case Runner::Retry::Kind::queued: co_return jsonAnswer(Status::created, jobOrId(result.job->id));
      // This case relies on the runner having set error, just as queued relies on job.
      case Runner::Retry::Kind::invalid: co_return jsonAnswer(Status::bad_request, APIJob::errorJSON(*result.error));
      case Runner::Retry::Kind::notFinished:
        co_return refusal(Status::conflict, "only a failed or cancelled job can be retried");
      case Runner::Retry::Kind::unknown: break;
    }
    co_return noSuchJob();
  });
  router.add(verb::post, prefix + "/jobs/:id/followup", [this](const Request& request, RequestContext& context) -> Task<Response> {
    JSONValue body = decode(request);
    // A body that isn't an object, a missing key and a value that isn't a boolean all read as
    // false. The asObject test comes before get for that reason.
    auto flag = [&](const char* key) {
      const JSONValue* value = body.asObject() ? body.get(key) : nullptr;
      return value && value->asBool().value_or(false);
    };
    bool refine = flag("refine"), fps60 = flag("fps60");
    // With neither flag set there is nothing to make, so the request ends before it reaches the
    // runner. {"refine": true} alone is enough.
    if (!refine && !fps60) co_return refusal(Status::bad_request, "ask for refine and/or fps60");
    auto result = runner_.followUp(context.params["id"], refine, fps60);
    if (result.job) {
      if (auto failure = co_await runner_.admitted(result.job->id)) co_return refusal(Status::service_unavailable, *failure);
    }
    switch (result.kind) {
      case Runner::FollowUp::Kind::queued: co_return jsonAnswer(Status::created, jobOrId(result.job->id));
      case Runner::FollowUp::Kind::invalid: co_return jsonAnswer(Status::bad_request, APIJob::errorJSON(*result.error));
      // The runner's message completes the sentence after "can't: ", so it should read as its
      // continuation.
      case Runner::FollowUp::Kind::unavailable: co_return refusal(Status::conflict, "can't: " + result.message);
      case Runner::FollowUp::Kind::notFinished:
        co_return refusal(Status::conflict, "only a finished job can be refined or interpolated");
      case Runner::FollowUp::Kind::unknown: break;
    }
    co_return noSuchJob();
  });
}

// Start and pause set one flag to a fixed value rather than toggling it, so repeating a request
// does no harm. Both answer with the status read after the change.
void ApiRoutes::addQueue(Router& router, const std::string& prefix) {
  router.add(verb::post, prefix + "/queue/start", [this](const Request&, RequestContext&) -> Task<Response> {
    runner_.setPaused(false);
    co_return jsonAnswer(Status::ok, runner_.apiStatus());
  });
  router.add(verb::post, prefix + "/queue/pause", [this](const Request&, RequestContext&) -> Task<Response> {
    runner_.setPaused(true);
    co_return jsonAnswer(Status::ok, runner_.apiStatus());
  });
  router.add(verb::get, prefix + "/status", [this](const Request&, RequestContext&) -> Task<Response> {
    co_return jsonAnswer(Status::ok, runner_.apiStatus());
  });
  router.add(verb::get, prefix + "/timings", [this](const Request&, RequestContext&) -> Task<Response> {
    auto job = runner_.apiTimings();
    // With no timings to show, the key stays and holds null.
    co_return jsonAnswer(Status::ok, JSONValue::object({{"job", job ? *job : JSONValue(nullptr)}}));
  });
  router.add(verb::post, prefix + "/worker/free", [this](const Request&, RequestContext&) -> Task<Response> {
    auto freed = co_await runner_.freeMemory("memory freed");
    if (freed.kind == Runner::Freed::Kind::busy) co_return refusal(Status::conflict, "a job is rendering");
    // gb is read just for the stopped kind; any other outcome that isn't busy reports 0 freed.
    double gb = freed.kind == Runner::Freed::Kind::stopped ? freed.gb : 0;
    co_return jsonAnswer(Status::ok, JSONValue::object({{"freed_gb", gb}, {"status", runner_.apiStatus()}}));
  });
}

// Names from the path go to the store as they are, since its functions check them.
void ApiRoutes::addWorkflows(Router& router, const std::string& prefix) {
  router.add(verb::get, prefix + "/workflows", [this](const Request&, RequestContext&) -> Task<Response> {
    JSONValue::Array items;
    for (const auto& summary : workflows_.list()) {
      items.push_back(JSONValue::object({{"name", summary.name},
                                         {"title", summary.title ? JSONValue(*summary.title) : JSONValue(nullptr)},
                                         {"updated", support::formatIsoDate(summary.updated)},
                                         {"nodes", summary.nodes}}));
    }
    co_return jsonAnswer(Status::ok, JSONValue::object({{"workflows", JSONValue(std::move(items))}}));
  });
  router.add(verb::get, prefix + "/workflows/:name", [this](const Request&, RequestContext& context) -> Task<Response> {
    auto document = workflows_.get(context.params["name"]);
    // The store gives none for an invalid name, a missing file and one that doesn't parse, so all
    // three are a 404 here.
    co_return document ? jsonAnswer(Status::ok, *document) : refusal(Status::not_found, "no such workflow");
  });
  router.add(verb::put, prefix + "/workflows/:name", [this](const Request& request, RequestContext& context) -> Task<Response> {
    JSONValue body = decode(request);
    const std::string name = context.params["name"];
    try {
      workflows_.put(name, body);
    } catch (const WorkflowStore::SaveError& error) {
      // Covers a bad name and a bad document, whose text says which it was. A file system error
      // isn't a SaveError and passes through.
      co_return refusal(Status::bad_request, error.description());
    }
    co_return jsonAnswer(Status::ok, JSONValue::object({{"name", name}, {"saved", true}}));
  });
  router.add(verb::delete_, prefix + "/workflows/:name", [this](const Request&, RequestContext& context) -> Task<Response> {
    // False stands for an invalid name or a missing file; a removal that fails throws instead and
    // isn't reported as a 404.
    if (!workflows_.remove(context.params["name"])) co_return refusal(Status::not_found, "no such workflow");
    co_return jsonAnswer(Status::ok, JSONValue::object({{"deleted", true}}));
  });
}

}  // namespace server
