/*
 * Holds what an agent is told about the Library tools: a short definition with an argument schema
 * for each, and a long manual text found by tool name. No tool is run here. tools() and manuals()
 * each build their table on the first call and hand out the same object afterwards. The two tables
 * are tied together by the tool name alone, so a tool renamed in one has to be renamed in the
 * other.
 */
#include "mcp/TrevikAgentTools/LibraryTools.hpp"

namespace mcp {
namespace {

// The order of this list is the listing order. The last argument of toolDefinition names the
// arguments a call has to give: `path` for library_import and `jobs` for library_wait.
// library_list passes none, as its filters are all optional. Json keeps object keys sorted, so the
// order in which properties are written has no effect: library_list's come out as kind,
// landed_since, limit, query.
std::vector<ToolDefinition> makeLibraryTools() {
  return {
      toolDefinition(
          "library_list",
          "The files on this Mac that the editor can use, newest landing first: id, name, kind, "
          "seconds, bytes, fps, the render's job, when it landed.",
          Json{{"kind", enumProperty({"video", "image", "audio"}, "Only this kind.")},
               {"query", propertySchema("string", "Only names that contain this text, in any case.")},
               {"landed_since",
                numberProperty("Epoch seconds. Only files that landed on this Mac at or after it.")},
               {"limit", integerProperty("How many files at most. Default 100, at most 500.")}}),
      toolDefinition(
          "library_import",
          "Copy a video, image or audio file on disk into Trevik's Library, and get its id.",
          Json{{"path", propertySchema("string", "Absolute path of one file.")}}, {"path"}),
      toolDefinition(
          "library_wait",
          "Wait until every output of these render jobs is on this Mac, and get the files' ids.",
          Json{{"jobs", arrayProperty("string", "Job ids, as a generate_* tool returned them.")},
               {"wait_seconds",
                integerProperty("How long to wait at most. Default 60, at most 300.")}},
          {"jobs"}),
  };
}

// Defaults and limits stand both in these texts and in the schema descriptions above (100 and 500
// for `limit`, 60 and 300 for `wait_seconds`), so a change has to be made in both places. The cap
// of 50 jobs stands only here. Each text is a raw string: quotation marks and line breaks go in as
// typed, but a closing parenthesis, a tilde and a quotation mark in a row would end it.
ToolManuals makeLibraryManuals() {
  ToolManuals m;
  // The bound of `landed_since` is inclusive: passing back a newest `landed` of 1000 lists that
  // file again along with the later ones, so an agent looking for new files has to skip the ids it
  // knows.
  m["library_list"] =
      R"~(library_list lists the files on this Mac that the editor can place on a timeline, for the team Trevik is showing: the team's renders that have downloaded, and the files imported from disk. A render that is still rendering or downloading isn't listed yet, and neither is a file in the trash. The answer is {files, team, more}. Each file has id, name (a render's prompt when it has one, else the file's name), kind (video, image, audio), bytes, and landed (epoch seconds: when the file reached this Mac). seconds (the length) is there for video and sound, and fps for video. A call measures up to 50 of the files it lists that haven't been measured yet, so in a long list a file can come back with no seconds: list again, or narrow the filters. An image has neither seconds nor fps. job is the render's job id, and an import has none. An id from this list is what timeline_edit's add_clip takes as `source`.

All arguments are optional. `kind` keeps one kind; `query` keeps names that contain the text, in any case; `landed_since` (epoch seconds) keeps files that landed at or after it: note the time before a render starts, or pass the newest `landed` seen, to find what is new. `limit` defaults to 100 and stops at 500. Files come newest landing first, and `more` is true when the filters matched more files than `limit`: narrow the filters. `team` is the name of the team Trevik is showing. With nobody signed in, the answer says to ask the user to sign in to Trevik.)~";
  // The text promises the same id for the same bytes, so an agent may repeat an import; a change
  // to how ids are given has to keep to that or change this text.
  m["library_import"] =
      R"~(library_import {"path"} copies one file on disk into Trevik's Library on this Mac, as dropping it on the Library does, and returns {id, name, kind}. The id is what timeline_edit's add_clip takes as `source`, and library_list lists the file from then on. `path` is absolute (a leading ~ is the user's home folder) and names a video, an image or an audio file, judged by its extension. The original stays where it is. Importing a file whose bytes the Library already has returns the id it already had. A path with no file, a folder, a file Trevik can't read and a file of another kind each answer with a sentence that says which.)~";
  // Agents act on the backquoted states, so these have to match the tool's answers letter for
  // letter. The longest wait, 300 seconds, stays below kRelayTimeoutSeconds (960), so the relay
  // outlasts it. A render that takes 700 seconds needs three calls at the full wait.
  m["library_wait"] =
      R"~(library_wait {"jobs", "wait_seconds"} waits for render jobs to land on this Mac. After a generate_* tool returns job ids, call it with them, then pass the ids in `files` to timeline_edit's add_clip as `source`. It reads jobs and never starts, cancels or changes one. `jobs` is a list of job ids, at most 50; an id given twice is answered once. `wait_seconds` is how long to wait at most: default 60, at most 300, and 0 checks once without waiting. A long render needs several calls: call again with the jobs still waiting.

The answer is {done, files, waiting, team}, given as soon as every job is here or can't get here by waiting, and at the latest after `wait_seconds`. `files` are the jobs' outputs on this Mac now, each {job, id, name, kind, seconds, bytes}: `id` is the Library id, `seconds` is there once the file's length is known, and a hunt or a job with several outputs gives several files for one job. `waiting` has {job, state} for each job not wholly here; `done` is true when nothing is waiting. `team` is the team Trevik is showing: this Mac downloads that team's renders only.

The states, and what to do about each:
`queued`: waiting for a machine. Call again.
`rendering`: a machine is on it. Call again.
`downloading`: finished, and its files are coming to this Mac; some may be in `files` already. Call again.
`over the storage limit`: Trevik holds the download because the Library is at its storage limit. Ask the user to raise the limit or free space in Trevik's Settings, then call again.
`failed: <why>`: the render failed, or its download to this Mac did; the rest of the sentence says which and why. Change what it says and render again, or tell the user.
`cancelled`: a draft, saved without rendering or cancelled back to a draft. It renders only when someone starts it.
`another team's job`: the job is of a team Trevik isn't showing, or the user switched teams during the wait. Ask the user to show that team in Trevik, then call again.
`not found`: no such job, or it was cancelled before it rendered (which deletes it). Check the id.
`in the trash`: the job, or its file on this Mac, is in the trash. Ask the user to put it back.
`still checking`: Trevik's server didn't answer about this job within the wait. Call again.

A problem with one job is its state, never an error. Bad arguments and nobody signed in answer with a sentence, as does a server Trevik can't reach: try again then.)~";
  return m;
}

}  // namespace

// The local static is built once, on the first call, even when several threads arrive together,
// and the reference stays good until the program exits. Building it on demand also keeps it
// independent of the order in which other files' globals are set up.
const std::vector<ToolDefinition>& LibraryTools::tools() {
  static const std::vector<ToolDefinition> tools = makeLibraryTools();
  return tools;
}

const ToolManuals& LibraryTools::manuals() {
  static const ToolManuals manuals = makeLibraryManuals();
  return manuals;
}

}  // namespace mcp
