/*
 * Holds the text an agent sees for the document tools: a short catalogue entry for each tool and a
 * longer manual under the same name. Two builder functions put these together from literals and a
 * few shared passages, and the accessors at the end run each builder once, on first use, then hand
 * out references to the same constant object. Nothing here carries out a tool. The texts are a
 * contract all the same, because an agent picks its arguments, units and order of calls from them,
 * so a change in the editor's behaviour has to be matched in both the entry and the manual.
 */
#include "mcp/TrevikAgentTools/VantricTools.hpp"

namespace mcp {
namespace {

// Shared by four manuals, so a change of unit is made once. The figures work out as 0.05 * 1920 =
// 96 px, and a full-width shape as 1080 / 1920 = 0.5625, because shape widths are measured against
// the canvas height. The ~ in the raw string's delimiter lets the text hold quotes and parentheses
// freely; it ends just at the closing sequence with the ~ in it.
const char* const kVantricUnits =
    R"~(Units: x and y are fractions of the canvas from the bottom-left corner, and y is up (y 0.2 is near the bottom). Sizes (text size, shape width, height, cornerRadius, shape stroke width) are fractions of the canvas height: on 1080x1920, 0.05 is 96 px and a full-width shape is 0.5625 wide. Text stroke width is a fraction of the font size (0.09 is a typical outline). Times are document seconds, keyframe times too (absolute, not relative to the layer). Rotation is degrees, counterclockwise. Colors are "#RRGGBB" or "#RRGGBBAA". A text layer's (x, y) is the center of its drawn ink, not the baseline.)~";

// First part of the vantric_edit manual. The op names must stay the same as those in that tool's
// catalogue description. The blank line at the end is part of the text: makeVantricManuals appends
// the units straight after it, and without it they would run on from the last paragraph.
const char* const kEditOperations =
    R"~(vantric_edit {"ops": [...], "label": "add 12 captions"} applies the ops in order to the open document as one undo step labeled "Claude: <label>". All ops apply or none do; an error names the op's index. The user sees the result at once and can undo it with ⌘Z.

Ops:
- {"op": "add_layer", "layer": {...}, "index"?: n} adds a layer as the file spells it, on top unless `index` is given (0 is the bottom). It needs a unique id and text or shape.
- {"op": "delete_layer", "id": "w1"}
- {"op": "move_layer", "id": "w1", "to": 0}
- {"op": "set_layer", "id": "w1", "y": 0.3, "text": {"size": 0.06}, "unset": ["out"]} sets fields. Top-level fields replace, while text and shape merge one level, so {"text": {"size": 0.06}} keeps the string and font. `unset` removes name, out, camera or a track, which goes back to its default. "out": null runs to the end; "camera": null is screen space. A layer can't change between text and shape.
- {"op": "set_keys", "id": "w1", "property": "opacity", "keys": [{"t": 0.2, "v": 0}, {"t": 0.3, "v": 1}]} adds keys, replacing any at the same t. A plain value becomes keys.
- {"op": "remove_keys", "id": "w1", "property": "opacity", "times": [0.2]} removes keys; removing the last key leaves its value.
- {"op": "set_document", "duration": 10, "canvas": {"fps": 60}, "camera": {"zoom": 1.1}, "background": "#101010", "unset": ["reference"]} canvas and camera merge; reference is {"path": "/abs/clip.mov"}.

Layer fields: id, name, in, out, camera, text {string, font, size, stroke {color, width}}, shape {type rect|ellipse|line, width, height, cornerRadius, stroke {color, width}}, fill, x, y, scale, scaleX, scaleY, rotation, opacity. Refused: unknown fields, wrong types, duplicate ids, a canvas, fps or duration at or below zero, and keys outside 0...duration. Warnings (a missing font, keys at the same time) come back without blocking.

Edits wait while the user is dragging in the editor. They are refused while the disk-conflict banner shows, and on a document with no file or a converted v1 file: call vantric_save_as first. Never write the .vantric.json yourself; a reload clears the user's undo history.

)~";

// In the example the ease on the key at 0.2 covers the stretch from 0.2 to 0.5. At 0.1 the track
// gives 0, the first value, and at 0.7 it gives 1, the last. An ease on the final key has no
// segment to shape.
const char* const kAnimatableFields =
    R"~(Animatable fields (fill, x, y, scale, scaleX, scaleY, rotation, opacity, background, camera cx, cy, zoom) are a plain value or {"keys": [{"t": 0.2, "v": 0, "ease": "easeOut"}, {"t": 0.5, "v": 1}]}. A key's ease shapes the segment to the next key: linear (the default), smooth, hold, easeIn, easeOut, easeInOut, back (with "overshoot", default 1.70158). Before the first key the track holds the first value; after the last, the last.)~";

// Advice that goes last in the vantric_edit manual. The two literals are joined by the compiler,
// so the space before the closing quote is what keeps the words apart; the same holds for the
// other split texts below.
const char* const kOneLinePerLayer =
    "One line per layer: a caption of several words is several layers, or one layer with the "
    "whole line.";

// Builds the catalogue in the order it is listed, so moving a push_back changes what the agent
// reads first. The entries stay brief and leave details to the manuals. A new tool needs an entry
// here, a manual under exactly the same name, and the count in the header brought up to date.
std::vector<ToolDefinition> makeVantricTools() {
  // Properties for the tools that take no arguments. It is an explicit empty object because a
  // default-constructed Json is null, which is not a valid set of properties.
  const Json none = Json::object();
  std::vector<ToolDefinition> tools;
  tools.push_back(toolDefinition(
      "vantric_get_outline",
      "The open document's canvas, duration, reference and one line per layer (id, name, kind, "
      "in, out, text, keyed properties). Start here.",
      none));
  // Neither `ids` nor the range is marked as required, since either one alone makes a useful call.
  // The range is half open: from 2 to 4 leaves out a layer whose `in` is 4.
  tools.push_back(toolDefinition(
      "vantric_get_layers",
      "Full JSON for layers by id, or for every layer visible in a time range, optionally only "
      "some fields.",
      Json{{"ids", arrayProperty("string", "Layer ids, in the order wanted.")},
           {"from", numberProperty("Seconds. With `to`, layers visible in from..<to.")},
           {"to", numberProperty("Seconds.")},
           {"fields", arrayProperty("string", R"~(Only these layer fields, e.g. ["y", "opacity"].)~")}}));
  tools.push_back(toolDefinition(
      "vantric_get_document",
      "The whole document as JSON. Prefer vantric_get_outline and vantric_get_layers for long "
      "documents.",
      none));
  tools.push_back(toolDefinition(
      "vantric_get_selection",
      "What the user is looking at: playhead, playing or not, selected layer and key, the file, "
      "unsaved edits.",
      none));
  // The trailing list names the arguments a call must carry, the ones the manuals write without a
  // question mark. Here `since` is required because the answer is a difference: passing 12 asks
  // for what came after revision 12, not for that revision itself.
  tools.push_back(toolDefinition(
      "vantric_get_changes",
      "What changed since a revision: each edit, undo, redo or reload with who made it (pemo, "
      "claude, disk) and the fields it changed.",
      Json{{"since", integerProperty("The `revision` from an earlier result.")}}, {"since"}));
  // The time may be fractional but the width is whole pixels. The default 540 is half of the 1080
  // a new document gets, which keeps the picture small unless the agent asks for more.
  tools.push_back(toolDefinition(
      "vantric_get_frame",
      "A PNG of one frame as the editor shows it, over the reference clip. At the playhead unless "
      "`time` is given.",
      Json{{"time", numberProperty("Seconds.")},
           {"width", integerProperty("Pixels, default 540, at most the canvas width.")}}));
  // The measured width is a fraction of the canvas width, while a shape's width is a fraction of
  // its height, so the two can't be swapped. On 1080x1920 a caption measured at 0.5 is 540 px
  // wide, and a shape to go behind it needs 540 / 1920 = 0.28125.
  tools.push_back(toolDefinition(
      "vantric_measure_text",
      "The drawn size of a string, as fractions of the canvas width and height, so captions can "
      "be sized to fit.",
      Json{{"string", typeOnly("string")},
           {"font", propertySchema("string", "PostScript name.")},
           {"size", numberProperty("Fraction of the canvas height.")},
           {"scale", numberProperty("Layer scale, default 1.")},
           {"stroke", propertySchema("object", R"~({"color": "#000000", "width": 0.09})~")}},
      {"string", "font", "size"}));
  // The schema says only that `ops` is an array of objects. The fields differ from op to op, so
  // the property's description sends the agent to the manual for them. `label` is required because
  // it becomes the name of the undo step the user sees.
  tools.push_back(toolDefinition(
      "vantric_edit",
      "Apply operations to the open document as one undo step: add_layer, delete_layer, "
      "move_layer, set_layer, set_keys, remove_keys, set_document. All apply or none do.",
      Json{{"ops", arrayProperty("object",
                                 R"~(Each has `op` plus its fields. See get_tool_manual("vantric_edit").)~")},
           {"label", propertySchema("string",
                                    R"~(A few words for the undo menu, e.g. "add 12 captions".)~")}},
      {"ops", "label"}));
  tools.push_back(toolDefinition(
      "vantric_undo", "Undo the last step in Trevik, the user's or yours, as ⌘Z does.", none));
  tools.push_back(toolDefinition("vantric_redo", "Redo the last undone step, as ⇧⌘Z does.", none));
  // None of the arguments is required, as they can be combined or left out. `until` has a meaning
  // only together with `play`.
  tools.push_back(toolDefinition(
      "vantric_show",
      "Point the user at something: move the playhead, select a layer or key, play (optionally a "
      "range). Doesn't change the document.",
      Json{{"time", numberProperty("Seconds.")},
           {"layer", Json{{"type", Json::array({"string", "null"})},
                          {"description", "A layer id to select, or null to clear."}}},
           {"key", propertySchema("object", R"~({"layer": id, "property": "y", "time": seconds})~")},
           {"play", typeOnly("boolean")},
           {"until", numberProperty("With play, stop here.")}}));
  // Only the path and the duration have no default. The defaults quoted here are repeated in the
  // manual as 1080x1920 at 30 fps, so the two must change together.
  tools.push_back(toolDefinition(
      "vantric_new_document", "Create a document at a path, write it, and open it in Trevik.",
      Json{{"path", propertySchema("string", "Absolute path ending in .vantric.json.")},
           {"duration", numberProperty("Seconds.")},
           {"width", integerProperty("Default 1080.")},
           {"height", integerProperty("Default 1920.")},
           {"fps", integerProperty("Default 30.")},
           {"overwrite", typeOnly("boolean")}},
      {"path", "duration"}));
  tools.push_back(toolDefinition(
      "vantric_open_document", "Open a .vantric.json in Trevik, saving the open document first.",
      Json{{"path", propertySchema("string", "Absolute path.")}}, {"path"}));
  // This is the way out for documents that vantric_edit refuses, those with no file or converted
  // from v1, which is why the description names both cases.
  tools.push_back(toolDefinition(
      "vantric_save_as",
      "Save the open document to a new path, for one with no file yet or a converted v1 file.",
      Json{{"path", propertySchema("string", "Absolute path ending in .vantric.json.")},
           {"overwrite", typeOnly("boolean")}},
      {"path"}));
  tools.push_back(toolDefinition(
      "vantric_add_to_timeline",
      "Put the open vantric document on the open project's timeline as a text clip that updates "
      "a few seconds after each save.",
      Json{{"at", numberProperty("Seconds. Default: the playhead.")}}));
  // The limit is on the waiting, not on the bake. A call that runs out of time reports that the
  // bake is still running, and the same call can be made again to go on waiting.
  tools.push_back(toolDefinition(
      "vantric_update_timeline",
      "Bake the open linked document now and wait until its clips show it.",
      Json{{"wait_seconds", numberProperty("Default 60, at most 300.")}}));
  return tools;
}

// Builds the long texts, keyed by tool name. The key must equal the catalogue name letter for
// letter, since nothing here checks one against the other, and a second assignment to a key would
// replace the first text.
ToolManuals makeVantricManuals() {
  // A std::string rather than the bare pointer, because two C strings can't be joined with +. With
  // a string on one side, the expressions below compile with the literal on the other.
  const std::string units = kVantricUnits;
  ToolManuals m;
  m["vantric_get_outline"] =
      R"~(vantric_get_outline takes nothing. It returns the canvas, fps, duration, the reference clip's path, the background, named cameras, and one entry per layer in draw order (index 0 is the bottom): id, name, kind (text, rect, ellipse, line), in, out (null runs to the end), text for text layers, keyed (the properties with keys), and camera when it isn't the main one (null is screen space). It also returns `revision` and `file`. Call it first on a document, and again after vantric_get_changes says another document was opened.)~";
  // The space before the closing delimiter separates the last sentence from the units added after
  // it. The other two manuals that append `units` to their own literal end the same way.
  m["vantric_get_layers"] =
      R"~(vantric_get_layers returns layers as the file holds them. Pass `ids` for specific layers (in the order given), or `from` and `to` (seconds) for every layer visible at some instant in from..<to (from == to asks about one instant). `fields` keeps only those fields plus id, e.g. ["y", "opacity"]. Unknown ids or fields are errors that say which. )~" +
      units;
  m["vantric_get_document"] =
      "vantric_get_document returns the whole document. For a long one, vantric_get_outline and "
      "vantric_get_layers cost far less. " +
      units;
  // The phrase about "this one" tells the agent how to resolve a vague request. The clip states
  // listed for `timeline` are those of timeline_get_outline, so they have to follow that tool's
  // wording.
  m["vantric_get_selection"] =
      R"~(vantric_get_selection returns the playhead (seconds, on the frame grid), playing, the selected layer id, the selected key ({layer, property, time}), the file path, duration, whether there are unsaved edits, whether the disk-conflict banner is showing, the undo and redo titles, and `revision`. "This one" from the user usually means the selected layer. `linked` is null for a document of the user's own, and for a text clip's document it is {link, name, project, projectName, projectOpen, clips, timeline, error}: `clips` are its clips in the open project, and `timeline` is the clips' state as timeline_get_outline gives it (current, preparing, waiting, baking or failed, with `error`).)~";
  // The revision ties the tools together: an agent keeps the latest one from any result and passes
  // it back here. When the history can't be bridged, the text directs it to vantric_get_outline
  // for a fresh start.
  m["vantric_get_changes"] =
      R"~(vantric_get_changes {"since": revision} lists what happened after that revision, oldest first. Each entry has revision, kind (edit, undo, redo, reload, open, new, close), author (pemo for the person at the editor, claude, disk for a reload of the file), label, and for undo or redo stepAuthor (who made the step). Its changes name the layer, the field path as the file spells it (text.size, camera.zoom), the kind (added, removed, moved, changed, keyAdded, keyRemoved, keyChanged), the key time, and from and to as JSON. If the revision is too old, or another document was opened since, it says so: call vantric_get_outline. Every tool result carries `revision`; keep the latest.)~";
  m["vantric_get_frame"] =
      R"~(vantric_get_frame returns a PNG of one frame (no motion blur) as the editor draws it: a gray checkerboard where nothing is drawn, the reference clip's picture aspect-fit, then the layers. `time` defaults to the playhead; `width` defaults to 540 and stops at the canvas width. The text part says when the reference has no video, is gone, or ends before `time`.)~";
  // The limit in the example is on the same scale as the result: 0.9 of a 1080 px canvas is 972
  // px. An outline adds to that, so a stroked caption should be held against strokedWidth instead.
  m["vantric_measure_text"] =
      R"~(vantric_measure_text {"string", "font", "size", "stroke"?, "scale"?} returns width and height as fractions of the canvas width and height (the x and y units), and strokedWidth and strokedHeight with the stroke's visible half added. It uses the open document's canvas, or 1080x1920. A font that isn't installed falls back and warns. Use it to fit a caption: a line that must fit 0.9 of the width needs width <= 0.9. )~" +
      units;
  // The first operand is made a std::string so that the chain, evaluated from the left, has a
  // string at each +. The order runs from the operations to units, animation and layering advice.
  // Only the first join lacks an explicit blank line, since the operations text brings its own.
  m["vantric_edit"] = std::string(kEditOperations) + units + "\n\n" + kAnimatableFields +
                      "\n\n" + kOneLinePerLayer;
  m["vantric_undo"] =
      "vantric_undo steps back once, through the user's steps and yours alike, as ⌘Z in the "
      "editor does. It says which step it undid, or that there was nothing to undo. It waits "
      "while the user is dragging.";
  m["vantric_redo"] =
      "vantric_redo steps forward once after an undo, as ⇧⌘Z does. A new edit clears what could "
      "be redone.";
  m["vantric_show"] =
      R"~(vantric_show {"time"?, "layer"?, "key"?, "play"?, "until"?} changes what the user is looking at, never the document, and isn't an undo step. time moves the playhead (snapped to a frame). layer selects a layer (null clears the selection). key selects a key: {"layer": "w1", "property": "opacity", "time": 0.2}. play true starts playback from the playhead (or `time`), and until stops it there; play false pauses. Use it to point at what you changed: vantric_show {"time": 2, "play": true, "until": 4}.)~";
  // The refusal rule matters to the order of calls: the open document is saved first, so one with
  // no file has to go through vantric_save_as before a new one can be created.
  m["vantric_new_document"] =
      R"~(vantric_new_document {"path", "duration", "width"?, "height"?, "fps"?, "overwrite"?} writes an empty document (1080x1920 at 30 fps unless given) to path and opens it in Trevik. The path must be absolute and end in .vantric.json; an existing file is refused unless overwrite is true. The open document is saved first. If it can't be (no file, a disk conflict), vantric_new_document is refused and says why.)~";
  m["vantric_open_document"] =
      R"~(vantric_open_document {"path"} opens a .vantric.json (or a v1 document or cue list, which open read-only until vantric_save_as). The open document is saved first; if it can't be, the open is refused and says why, and nothing is discarded.)~";
  m["vantric_save_as"] =
      R"~(vantric_save_as {"path", "overwrite"?} saves the open document to a new .vantric.json and keeps editing that file. Use it for a document with no file yet or a converted v1 file before vantric_edit. An existing file is refused unless overwrite is true.)~";
  // Warns of a switch that is easy to miss: after this call the open document is the project's
  // copy, so later edits go to the copy while the original file stays as it was. The returned
  // `file` is the copy's path.
  m["vantric_add_to_timeline"] =
      R"~(vantric_add_to_timeline {"at"?} puts the open document on the open project's timeline as a text clip, at `at` (timeline seconds, which moves the playhead there) or else at the playhead. Trevik copies the document into the project and Vantric switches to that copy, so the document's own file stays as it was; the document needs no file of its own. If the document is already one of this project's texts, another clip of it goes on instead. The clip goes on the top video track where it fits, or on a new track on top. The answer is {clip, link, track, name, file, state, revision}: `file` is the copy now open in Vantric, `state` is preparing until the clip's first video is made, and `revision` is the Vantric editor's. From then on, each save of the document updates the clip a few seconds later. The call is refused with no project open in the editor or no document open in Vantric.)~";
  m["vantric_update_timeline"] =
      R"~(vantric_update_timeline {"wait_seconds"?} saves the open text clip's document when it has unsaved edits, makes its video now without the usual pause, and waits until every clip of it shows the new version. `wait_seconds` defaults to 60 and stops at 300. It answers {link, state: "current", seconds, frames, revision}, with the video's length. It works whether or not the clip's project is open. A document that isn't a text clip's is refused, and so is one whose save fails. A video that can't be made answers "The text couldn't be baked." with the reason. When the wait runs out first it says "The bake is still running." Call it again to keep waiting.)~";
  return m;
}

}  // namespace

// Gives code outside this file the same wording the manuals embed. The string is made on the first
// call and the reference stays valid until the program's static objects are destroyed.
const std::string& VantricTools::units() {
  static const std::string text = kVantricUnits;
  return text;
}

// The local static is initialized once even when several threads make the first call together, as
// C++ guarantees. Callers share the one vector by const reference and must copy it to add or
// reorder entries.
const std::vector<ToolDefinition>& VantricTools::tools() {
  static const std::vector<ToolDefinition> tools = makeVantricTools();
  return tools;
}

// Kept apart from tools(), so asking for the catalogue doesn't build the manuals. Both are
// constant after construction, so reading them needs no lock.
const ToolManuals& VantricTools::manuals() {
  static const ToolManuals manuals = makeVantricManuals();
  return manuals;
}

}  // namespace mcp
