/*
 * Assembles the manual of the timeline_edit tool from three pieces: the rules of a call, the text
 * of units(), and the operations with a worked example. The pieces are text for an agent to read;
 * no op is carried out here. Other files reach them only through editManual(), which joins them on
 * first use and hands out the same string from then on. What the text says about defaults, limits
 * and refusals is a promise about the tool, so a change to an op's behaviour has to be matched
 * here.
 */
#include "mcp/TrevikAgentTools/TimelineTools.hpp"

namespace mcp {
namespace {

// Covers what holds for a call as a whole. It ends in two line feeds and kOperations starts with
// two, so the units() text between them stands as a paragraph of its own; without either pair it
// would run into its neighbour. What `replaced` and the `as` names mean is told here and again
// under split_clip, and the two have to agree. For a split of clip b at 7 with `as` b2, `created`
// maps b2 to the right half's id, and `replaced` maps b's old id to the left half's.
const char* const kCallText =
    R"~(timeline_edit {"ops": [...], "label": "tighten the intro"} applies the ops in order to the open project as one undo step with that label. All ops apply or none do. An op that can't run fails the call with its index (the first op is 0) and the reason, and the project stays as it was. An op whose clip, track or key doesn't exist fails that way. Setting a value to what it already is succeeds. The user sees the result at once and can undo it with ⌘Z.

The call answers {revision, created, clips, tracks, replaced, warnings}. `created` maps each `as` name to the id it stood for. `clips` and `tracks` are the ids of every clip and track the call made, in order. `replaced` maps a clip a split took away to the left half that stands for it. `warnings` says where Trevik did something other than asked, such as placing a clip in the nearest free gap or shortening a crossfade.

Clips and tracks are named by id (timeline_get_outline has them). `as` on add_clip, split_clip and add_track gives the new clip or track a name, and later ops in the same call use that name where an id goes. The name means nothing after the call.

)~";

const char* const kOperations = R"~(

Clip ops:
- {"op": "add_clip", "source": id, "track"?: id, "at"?: 4, "source_start"?: 2, "duration"?: 6, "as"?: "b"} places a library file (library_list has the ids) on a track. The file must be on this Mac. `track` must be the file's kind (a picture goes on a video track, sound alone on an audio track), and without it Trevik picks a track of that kind and adds one if there is none. `at` defaults to the playhead, and a clip that doesn't fit there goes in the nearest free gap, with a warning. `source_start` (default 0) and `duration` (default: what is left of the file) are source seconds, the file's own clock, and must lie inside the file. The first video clip in a project sets its frame rate. `source` may also be a text clip's link id (the outline's `text.link`), which adds another clip of that text: it goes on a video track, never sets the frame rate, and a canvas that follows the sources is fixed at the footage's size first. A text that has no video yet is refused with "That text is still being prepared. Try again in a moment."
- {"op": "move_clip", "clip": id, "to": 12.5} moves a clip along its own track; it can't land on another clip. There is no `track` field: a clip changes tracks by delete_clip and add_clip.
- {"op": "trim_clip", "clip": id, "edge": "start" or "end", "seconds": 0.5} moves one edge by a timeline delta: positive at the start trims inward (the clip starts later and shows less), negative at the start extends it earlier, positive at the end extends it, negative at the end shortens it. The clip must stay longer than one frame, inside its file, and clear of its neighbors.
- {"op": "split_clip", "clip": id, "at": 7, "as"?: "b2"} cuts a clip at a timeline time strictly inside it. The cut makes two new clips and the old id is gone. `as` names the right-hand half, which starts at `at`. The answer's `replaced` gives the left half's id under the old id, and a later op in the same call that uses the old id (or a name that stood for it) acts on the left half. Both halves keep the clip's transform, opacity and keys. A split removes a crossfade on the clip it cuts.
- {"op": "delete_clip", "clip": id}
- {"op": "set_clip", "clip": id, ...} sets any of: `speed` (from 0.1 to 100; the clip's length becomes its source length divided by speed, and a slower clip that would run into its neighbor is refused), `preserve_pitch` (true keeps the pitch of a sped or slowed clip; alone, it keeps the current speed), `opacity` (0 to 1), `fill` (`fit` shows the whole picture, `fill` covers the canvas), `scale`, `offset_x`, `offset_y` (fractions of the canvas), and `source` (a library file id or a text clip's link id; the clip keeps its place, trim, transform and keys, the file must have a picture, and the clip's trimmed range must fit in it). There is no rotation, and a clip has no volume of its own: use volume keys or the track's volume.

Keyframe ops. `property` is `transform`, `opacity` or `volume`. Key times are source seconds.
- {"op": "set_keys", "clip": id, "property": "opacity", "keys": [{"time": 5.5, "opacity": 1}, {"time": 6.5, "opacity": 0, "ease": "easeIn"}]} adds a key at each time, or replaces the one already there, and leaves the clip's other keys alone. A transform key carries any of `scale`, `offset_x`, `offset_y`, and a field left out takes the animated value at that time; an opacity key carries `opacity`, a volume key `volume`. `ease` is `linear` (the default), `easeIn`, `easeOut` or `easeInOut`, and it shapes the segment arriving at that key from the one before; a replaced key keeps its ease unless `ease` is given. Before the first key the value holds the first key's, after the last the last's. While a property has keys, they override the clip's plain value.
- {"op": "remove_keys", "clip": id, "property": "opacity", "times": [5.5, 6.5]} removes the keys at those times; a time with no key fails the whole call.
- {"op": "move_key", "clip": id, "property": "opacity", "from": 5.5, "to": 5} moves a key and keeps its value and ease; a key already at `to` is replaced.
- {"op": "set_key_ease", "clip": id, "property": "opacity", "time": 6.5, "ease": "easeOut"}

Transitions:
- {"op": "set_transition", "clip": id, "type": ..., "edge": "in" or "out", "seconds": 0.5} `type` is `wipe_left`, `wipe_right` or `fade`, and it writes keyframes over the first or last `seconds` of the clip, replacing keys in that window. `none`, the removing type, clears that window and still needs `seconds`, the length of the edge to clear. `seconds` is at most the clip's length, and an in and an out on one clip can't overlap. Use a `fade` edge on the upper clip to blend clips on different tracks.
- {"op": "set_transition", "clip": id, "type": "crossfade", "to_clip": id, "seconds": 0.5} `crossfade` is a dissolve across the cut between two clips that touch on one track, and it needs `seconds`. Both clips need spare source past the cut (the first clip's file runs on after its end, the second's starts before its start), and `seconds` is clamped to what there is, with a warning. `none` with `to_clip` removes the dissolve and needs no `seconds`, and where there is no dissolve it does nothing and succeeds. `edge` and `to_clip` don't go together. Moving, trimming, splitting or deleting either clip so they no longer touch removes the dissolve.

Track ops:
- {"op": "add_track", "kind": "video" or "audio", "as"?: "titles"} adds a track: a video track goes on top (index 0), an audio track at the bottom.
- {"op": "move_track", "track": id, "to_index": 0} reorders; `to_index` is the track's index after the move.
- {"op": "remove_track", "track": id} removes a track and its clips; the last track can't be removed.
- {"op": "set_track", "track": id, ...} sets any of `volume`, `muted`, `hidden` (a hidden video track's picture is left out and its sound still plays).

Project:
- {"op": "set_project", "fps"?: 24, "canvas"?: {"width": 1080, "height": 1920}} sets the frame rate and the canvas in pixels; positions are seconds, so a new rate moves no clip.

A worked cut. Three files go on one video track, the second from two seconds in. The second clip's start is trimmed by half a second, which leaves a gap, so the second and third move back to close it. The first two clips crossfade. The third fades out over its last second with two opacity keys (it shows source 0 to 6, so the keys sit at source 5 and 6), and then it is cut in two at 13.

timeline_edit {"label": "rough cut", "ops": [
  {"op": "add_clip", "source": "<beach id>", "at": 0, "duration": 4, "as": "a"},
  {"op": "add_clip", "source": "<surf id>", "at": 4, "source_start": 2, "duration": 6, "as": "b"},
  {"op": "add_clip", "source": "<sunset id>", "at": 10, "duration": 6, "as": "c"},
  {"op": "trim_clip", "clip": "b", "edge": "start", "seconds": 0.5},
  {"op": "move_clip", "clip": "b", "to": 4},
  {"op": "move_clip", "clip": "c", "to": 9.5},
  {"op": "set_transition", "clip": "a", "type": "crossfade", "to_clip": "b", "seconds": 0.5},
  {"op": "set_keys", "clip": "c", "property": "opacity", "keys": [
    {"time": 5, "opacity": 1}, {"time": 6, "opacity": 0, "ease": "easeIn"}]},
  {"op": "split_clip", "clip": "c", "at": 13, "as": "c2"}
]}

Edits wait up to 10 seconds while the user is dragging in the editor, and then answer that the user is editing. If the project changes while Trevik prepares the edit, the call is refused: read the outline and try again.)~";

}  // namespace

// Returns a reference to a string that lives until the program exits, so callers may keep it
// without copying this long text. The first call may come at any time, even while other files'
// globals are being set up, because the two pieces here are constant pointers to literals that
// need no set-up of their own.
const std::string& TimelineTools::editManual() {
  // The order of the operands matters to the compiler as well as to the reader: kCallText and
  // kOperations are plain character pointers, which can't be added to each other, so units() in
  // the middle has to give a string that turns each + into a join. units() is called only this
  // once, and its text is fixed in the manual from then on.
  static const std::string text = kCallText + units() + kOperations;
  return text;
}

}  // namespace mcp
