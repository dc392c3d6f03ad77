/*
 * Supplies the timeline half of the agent's tool catalogue as plain data; running a tool isn't
 * done here. One builder makes the list entries, each a name, a short description and an argument
 * schema, and the other makes the long manuals under the same names. The public accessors build
 * each table once, on first call, and hand out references to it. TrevikTools copies the entries
 * into the full tool list and merges the manuals into the table get_tool_manual reads. The tool
 * name is the only link between an entry and its manual, so the two builders have to change
 * together.
 */
#include "mcp/TrevikAgentTools/TimelineTools.hpp"

namespace mcp {
namespace {

// The formula, with numbers: a clip at timelinePosition 10 with sourceRange.start 4 and speed 2
// shows source second 8 at 10 + (8 - 4) / 2 = 12. Trim its start to 6, which puts it at 11, and
// the same key still shows at 11 + (8 - 6) / 2 = 12.
const char* const kTimelineUnits =
    R"~(Units: positions and lengths on the timeline are seconds. A keyframe's time is in source seconds, the clock of the clip's own file, so a trim never moves a key against the picture. For a clip that starts at `timelinePosition` and plays `sourceRange` at `speed`, source second s shows at timelinePosition + (s - sourceRange.start) / speed. Scale multiplies the fit or fill size (1 is exactly fit or fill). Offsets are fractions of the canvas (0, 0 is centered). A clip's opacity and a volume key run from 0 to 1. Clips have no rotation. Ids are UUIDs. Track index 0 is the top lane, and for video the top lane is in front.)~";

// For arguments where null is a value of its own, different from leaving the argument out.
// timeline_show's `clip` is one: null clears the selection, absent leaves it out of the request.
// The result reads {"type": ["string", "null"], "description": …}.
Json nullable(const char* type, const std::string& description) {
  return Json{{"type", Json::array({type, "null"})}, {"description", description}};
}

// The order of the push_back calls is the order a client sees in tools/list. Descriptions stay
// short because the whole list goes out at once, while a manual is fetched one tool at a time. A
// trailing list such as {"name"} names the required arguments; without it everything is optional.
std::vector<ToolDefinition> makeTimelineTools() {
  // An empty object, not a default Json, which would be null and make "properties" null in the
  // schema. toolDefinition takes it by value, so each use gets its own copy and the constant can
  // be reused.
  const Json none = Json::object();
  std::vector<ToolDefinition> tools;
  tools.push_back(toolDefinition(
      "timeline_list_projects",
      "The timeline projects: name, id, last opened, last saved, and which one is open.", none));
  tools.push_back(toolDefinition(
      "timeline_new_project", "Make an empty timeline project and open it in the editor.",
      Json{{"name", propertySchema("string", "A name no project has.")}}, {"name"}));
  tools.push_back(toolDefinition(
      "timeline_open_project", "Open a timeline project by name, saving the open one first.",
      Json{{"name", typeOnly("string")}}, {"name"}));
  tools.push_back(toolDefinition(
      "timeline_get_outline",
      "The open project's name, frame rate, canvas, length and tracks, and one line per clip (id, "
      "track, start, length, source, speed, keyed properties, text). Start here.",
      none));
  // Nothing is required, since ids, a range and neither are all valid ways to ask; the schema
  // can't say how they combine, so the manual does. The range is half open: with from 5 and to 8,
  // a clip that starts at 8 is left out.
  tools.push_back(toolDefinition(
      "timeline_get_clips",
      "Full JSON for clips by id, or for every clip visible in a time range, optionally only some "
      "fields.",
      Json{{"ids", arrayProperty("string", "Clip ids, in the order wanted.")},
           {"from", numberProperty("Seconds. With `to`, clips visible in from..<to.")},
           {"to", numberProperty("Seconds.")},
           {"fields", arrayProperty("string", R"~(Only these clip fields, e.g. ["speed", "opacity"].)~")}}));
  tools.push_back(toolDefinition(
      "timeline_get_selection",
      "What the user is looking at: playhead, playing or not, selected clip, preview rate, "
      "unsaved edits, a running export.",
      none));
  // `since` is required, so a caller has to hold a revision from an earlier result before it can
  // ask.
  tools.push_back(toolDefinition(
      "timeline_get_changes",
      "What changed since a revision: each edit, undo, redo or open with who made it (user, "
      "claude) and what it changed.",
      Json{{"since", integerProperty("The `revision` from an earlier result.")}}, {"since"}));
  // The upper limit on `width` is only prose, because it depends on the open project's frame. The
  // lower limit of 16 is stated in the manual alone.
  tools.push_back(toolDefinition(
      "timeline_get_frame",
      "A PNG of the composed frame, every visible track together. At the playhead unless `time` "
      "is given.",
      Json{{"time", numberProperty("Seconds.")},
           {"width", integerProperty("Pixels, default 540, at most the frame's width.")}}));
  // The schema says only that `ops` holds objects. The fields of each operation live in the
  // manual, which is why the argument's description sends the reader there. `label` is required
  // along with `ops` because the whole call becomes one entry in the undo menu. A new operation
  // has to be named in this description as well as in the manual.
  tools.push_back(toolDefinition(
      "timeline_edit",
      "Apply operations to the open project as one undo step: add_clip, move_clip, trim_clip, "
      "split_clip, delete_clip, set_clip, set_keys, remove_keys, move_key, set_key_ease, "
      "set_transition, add_track, move_track, remove_track, set_track, set_project. All apply or "
      "none do.",
      Json{{"ops", arrayProperty("object",
                                 R"~(Each has `op` plus its fields. See get_tool_manual("timeline_edit").)~")},
           {"label", propertySchema("string",
                                    R"~(A few words for the undo menu, e.g. "tighten the intro".)~")}},
      {"ops", "label"}));
  tools.push_back(toolDefinition(
      "timeline_undo", "Undo the last step in the editor, the user's or yours, as ⌘Z does.", none));
  tools.push_back(toolDefinition("timeline_redo", "Redo the last undone step, as ⇧⌘Z does.", none));
  // Every argument is optional and independent, so one call can move the playhead, select and play
  // together. `clip` and `preview_fps` accept null, and whoever handles the call has to tell null
  // from absent.
  tools.push_back(toolDefinition(
      "timeline_show",
      "Point the user at something: switch to Edit, move the playhead, select a clip, play or "
      "pause, set the preview rate. Doesn't change the project.",
      Json{{"time", numberProperty("Seconds.")},
           {"clip", nullable("string", "A clip id to select, or null to clear.")},
           {"play", propertySchema("boolean", "True plays, false pauses.")},
           {"preview_fps", nullable("number", "Null is the project's rate.")}}));
  // Only `path` is required; the manual gives the defaults for the rest. The two enums carry no
  // description, so what their values mean is explained only there. The limit on `wait_seconds` is
  // text, not a schema "maximum": 1000 would still satisfy the schema.
  tools.push_back(toolDefinition(
      "timeline_export",
      "Export the open project to an .mp4 file, waiting up to `wait_seconds` for it to finish.",
      Json{{"path", propertySchema("string", "Absolute path ending in .mp4.")},
           {"fps", numberProperty("Default: the project's rate.")},
           {"resolution", enumProperty({"auto", "hd720", "hd1080", "full"})},
           {"codec", enumProperty({"h264", "hevc"})},
           {"overwrite", typeOnly("boolean")},
           {"wait_seconds", numberProperty("Default 60, at most 300.")}},
      {"path"}));
  // The default wait is 0 here and 60 in timeline_export: this call is a quick look at progress
  // unless the caller asks to wait.
  tools.push_back(toolDefinition(
      "timeline_get_export", "The running export's progress, or how the last one ended.",
      Json{{"wait_seconds",
            numberProperty("Wait this long for a running export. Default 0, at most 300.")}}));
  tools.push_back(toolDefinition(
      "timeline_open_text", "Open a text clip's vantric document in the Vantric editor.",
      Json{{"clip", propertySchema("string", "A text clip's id.")}}, {"clip"}));
  return tools;
}

// Keys must match the names in makeTimelineTools letter for letter. With a mistyped key the tool
// would still be listed, but get_tool_manual would answer that it has no manual for it, in a
// message that names that very tool. The map sorts by key, so the order of the assignments doesn't
// matter.
ToolManuals makeTimelineManuals() {
  // A std::string rather than the raw pointer, so that + can join it to a literal below.
  const std::string units = kTimelineUnits;
  ToolManuals m;
  m["timeline_list_projects"] =
      R"~(timeline_list_projects takes nothing. It returns every timeline project on this Mac: its name, id, lastOpened and updated (epoch seconds; lastOpened is null for one never opened), and open, which is true for the one open in the editor. Project names are unique, and timeline_open_project takes one. It works with no project open.)~";
  // The null frame rate and canvas described here are the same nulls timeline_get_outline returns,
  // so the two texts have to agree on what null means.
  m["timeline_new_project"] =
      R"~(timeline_new_project {"name"} makes an empty project and opens it in the editor. Trevik saves the open project first. A name another project has is refused, and the answer says so. It answers with the project's name, id and `revision`. The new project's frame rate is open (null) until the first video clip sets it, and its canvas follows the sources until set_project gives it a size. Call timeline_get_outline next.)~";
  // The warning about revisions matters because a number kept from the last project can look
  // valid: it has to be dropped when another project opens.
  m["timeline_open_project"] =
      R"~(timeline_open_project {"name"} opens the project with that name in the editor. Trevik saves the open project first. The name matches exactly, or in any case when only one project matches. A name no project has is refused with the names there are. It answers with the project's name, id and `revision`. Opening starts a new history, so a revision from the last project no longer answers timeline_get_changes. Call timeline_get_outline next.)~";
  // This is where the ids come from that other tools take: clip ids for timeline_get_clips,
  // timeline_show and timeline_open_text. `length` is already divided by speed, while sourceRange
  // in timeline_get_clips is not, so the two differ for any clip whose speed isn't 1.
  m["timeline_get_outline"] =
      R"~(timeline_get_outline takes nothing. It returns the open project's name, frameRate (null while it is open, which plays as 30), canvas {width, height} in pixels (null while it follows the sources), length in seconds, and tracks in lane order: id, name, kind (video, audio), index, muted, hidden, volume, and transitions when the track has crossfades ({from, to, seconds}, by clip id). Then clips, one entry per clip in track order and then by start: id, track (the track's id), name, start, length (timeline seconds, after speed), source (the file's library id), sourceName, speed, and keyed (which of transform, opacity, volume have keyframes). A clip whose file isn't on this Mac has offline true and no sourceName. A text clip, one made from a vantric document, has `text` in place of offline: {link, name, state, error, under, background}. `source` and `link` are the link's id. `state` is current, preparing (no video yet), waiting (unsaved edits, or the pause after a save), baking or failed, and `error` says why when it failed. `under` lists the clips ({id, name}) on lower video tracks that this clip overlaps now, top first. `background` is true when the text has its own background, so it covers what is under it. It also returns `revision`. Call it first on a project, and again after timeline_get_changes says another project was opened. It waits a short while for a project that is still loading its files.)~";
  // Clip length by the rule in this text: a sourceRange.duration of 6 at speed 1.5 takes 6 / 1.5 =
  // 4 seconds of timeline. The literal ends in a space so that the units paragraph joined to it
  // starts as a new sentence.
  m["timeline_get_clips"] =
      R"~(timeline_get_clips returns clips as the project file holds them, each with `track` (its track's id). Pass `ids` for specific clips (in the order given), or `from` and `to` (timeline seconds) for every clip on the timeline at some instant in from..<to: from == to asks about one instant, `to` alone starts at 0, and `from` alone runs to the end. With neither, it returns every clip. `fields` keeps only those fields plus id, e.g. ["speed", "opacity"]. Unknown ids or fields are errors that say which.

Clip fields: id, track, sourceID, sourceRange {start, duration} (source seconds), timelinePosition, name, transform {fillMode fit|fill, scale, offset [x, y]}, opacity, speed, preservesPitch, and, when the clip has them, transformKeyframes, opacityKeyframes, volumeKeyframes and batchID. A keyframe is {time, value, ease}. A transform key's value is {scale, offset [x, y]}; an opacity or volume key's value is a number. The clip's length on the timeline is sourceRange.duration / speed. )~" +
      units;
  // `export` is described by pointing at timeline_get_export, so a change to that tool's answer
  // changes what this text promises too.
  m["timeline_get_selection"] =
      R"~(timeline_get_selection takes nothing. It returns playhead (timeline seconds), playing, clip (the selected clip's id, or null), previewFps (null is the project's rate), unsavedEdits (an edit is saved about a second after it lands), export (the running or last export as timeline_get_export gives it, or null), section (the section Trevik shows: create, library, edit, vantric), the next undo and redo steps as {label, author} or null, and `revision`. "This one" from the user usually means the selected clip.)~";
  // Spells out the loop an agent should follow: keep the latest `revision`, ask what came after
  // it, then edit. The path names listed are what a client matches on, so a renamed or added path
  // belongs in this list.
  m["timeline_get_changes"] =
      R"~(timeline_get_changes {"since": revision} lists what happened to the open project after that revision, oldest first. Each entry has revision, kind (edit, undo, redo, open, close, text updated), author (user for the person at the editor, claude), label, and changes. A change has kind (added, removed, changed), the track's name, the clip's name and clipID, path, and from and to as short strings. The paths are position, sourceRange, speed, opacity, transform, source, name, track (a clip went to another track), keyframes.opacity, keyframes.transform, keyframes.volume, transition, track.name, track.muted, track.hidden, track.volume, track.order, canvasSize, frameRate; an added or removed clip or track has no path. A text updated entry is a new video of a text clip after its document was saved: label is the text's name, changes is empty, and there is no undo step. If the revision is too old, or another project was opened since, the answer says so: call timeline_get_outline. Every tool result carries `revision`; keep the latest, and call this tool before building on what was read earlier, because the user edits by hand too.)~";
  // The width rule in numbers: 10 is raised to 16, and the default 540 on a frame 400 wide gives
  // 400. The default is also written in the tool's schema, so change both.
  m["timeline_get_frame"] =
      R"~(timeline_get_frame {"time"?, "width"?} returns a PNG of the composed frame as the viewer and an export draw it: every visible video track together, with transforms, opacity and transitions applied. `time` is timeline seconds and defaults to the playhead; a time past the end gives the last frame. `width` defaults to 540, is at least 16, and stops at the frame's own width. The answer has the image and then time, width, height and `revision`. It waits up to 30 seconds for stills that are still being prepared, and for text clips whose video isn't up to date with their document, then names the clips it is waiting on. A text clip whose update failed draws its last version, and `note` says so with the reason. A project with no clips answers with a sentence and no image.)~";
  // The text comes from editManual() and is copied into the map. It is fetched while manuals() is
  // still building its static table, so editManual() must not call manuals(): re-entering a
  // static's initialization is undefined behaviour.
  m["timeline_edit"] = TimelineTools::editManual();
  // Stresses that there is one history for both authors: an agent that undoes twice may take back
  // the user's edit. The returned author shows whose step it was.
  m["timeline_undo"] =
      R"~(timeline_undo steps back once, through the user's steps and yours alike, as ⌘Z in the editor does. It answers with undid {label, author} and the new `revision`, or with the note "Nothing to undo." It waits up to 10 seconds while the user is dragging.)~";
  m["timeline_redo"] =
      R"~(timeline_redo steps forward once after an undo, as ⇧⌘Z does, and answers with redid {label, author} and the new `revision`, or with the note "Nothing to redo." A new edit clears what could be redone.)~";
  // `play` is a wanted state and not a toggle, so repeating a call with true leaves playback
  // running.
  m["timeline_show"] =
      R"~(timeline_show {"time"?, "clip"?, "play"?, "preview_fps"?} changes what the user is looking at, never the project, and isn't an undo step. It switches Trevik to Edit. `time` moves the playhead (timeline seconds). `clip` selects a clip by id, and null clears the selection. `play` is the state you want: true starts playback if it is paused, false pauses it if it is playing, and asking for the state it is already in changes nothing. Playback can't stop at a time by itself. `preview_fps` sets the rate the viewer plays at, and null goes back to the project's rate; it changes no export. Use it to point at what you changed: timeline_show {"time": 9, "play": true}.)~";
  // 60, 300 and the enum values appear both here and in the schema, and the two must stay equal.
  // The pair to watch is hevc with hd720, which the schema accepts and which exports at 1080p.
  // `state` has five values, and a caller should keep polling until it reads done or failed.
  m["timeline_export"] =
      R"~(timeline_export {"path", "fps"?, "resolution"?, "codec"?, "overwrite"?, "wait_seconds"?} exports the open project to an .mp4 file. `path` is absolute, ends in .mp4, and its folder must exist; a file already there is refused with "A file is already there…" unless `overwrite` is true. `fps` defaults to the project's rate. `resolution` is auto (the default: the picture's own size class, up to 4K), hd720, hd1080 (both scale a larger picture down and never scale a smaller one up) or full. `codec` is h264 (the default) or hevc; hevc has no 720p export, so hevc with hd720 exports 1080p. Only one export runs at a time, the user's or the assistant's: a second is refused with "An export is already running." The call waits up to `wait_seconds` (default 60, at most 300) and answers {export, state, progress, file, …}: `export` is this export's id; `state` is `updating text`, `preparing stills`, `exporting`, `done` or `failed`; updating text means it waits for text clips to catch up with their documents, and a text that fails to update ends the export with the reason; `progress` runs 0 to 1. Done adds library_id (the file's id in the Library, or null if the Library couldn't take it), seconds (the exported file's length) and frames. Failed adds error. While it is still running, call timeline_get_export. Stills that are still being prepared hold the start. A project with no clips is refused. No panel opens.)~";
  // Reports the user's exports too, so a caller should compare `export` with the id its own
  // timeline_export returned before taking the result as its own.
  m["timeline_get_export"] =
      R"~(timeline_get_export {"wait_seconds"?} reports the export, the user's or yours, as timeline_export answers: {export, state, progress, file} while one runs, and how the last one ended otherwise (done with library_id, seconds and frames, or failed with error). With `wait_seconds` (default 0, at most 300) it waits that long for a running export to finish before it answers. With no export run yet it says "No export has run.")~";
  // The `revision` in this answer counts the Vantric editor's changes. It belongs to
  // vantric_get_changes; given to timeline_get_changes it would be read against another history.
  m["timeline_open_text"] =
      R"~(timeline_open_text {"clip"} opens a text clip's vantric document in the Vantric editor, so the vantric_* tools act on it. `clip` is the text clip's id from timeline_get_outline; a clip that isn't text is refused. The document open in Vantric is saved first. If it can't be (no file yet, a disk conflict, a failed write), the call is refused and says why, and nothing is discarded. It answers {file, link, name, revision}, where `revision` is the Vantric editor's, for vantric_get_changes. Edit the text with vantric_edit: each save updates every clip of that text a few seconds later. Call vantric_update_timeline to wait for that.)~";
  return m;
}

}  // namespace

// Built on first call and kept until the program ends, so callers may hold the reference. The
// source is a constant pointer, set before any code runs, so a call during another static's
// initialization works too.
const std::string& TimelineTools::units() {
  static const std::string text = kTimelineUnits;
  return text;
}

// The list is fixed after the first call. C++ guarantees that concurrent first calls build it
// once.
const std::vector<ToolDefinition>& TimelineTools::tools() {
  static const std::vector<ToolDefinition> tools = makeTimelineTools();
  return tools;
}

// Calls editManual() on first use and keeps the copy, so later calls return the same table without
// building the texts again.
const ToolManuals& TimelineTools::manuals() {
  static const ToolManuals manuals = makeTimelineManuals();
  return manuals;
}

}  // namespace mcp
