/*
 * Turns a stitch graph into the arguments of one ffmpeg run. parse checks the graph and takes out
 * the clip names and the trim count; prepare measures each clip with ffprobe and hands the results
 * to plan, which checks that the sections match and writes the filter graph. command wraps the
 * arguments for spawning, which is left to the caller. Problems are thrown as Error, with texts
 * that number sections from 1.
 */
#include "stitch.hpp"

#include <algorithm>
#include <cstdio>

#include "Support/Text.hpp"
#include "Support/Utf8Text.hpp"
#include "error.hpp"
#include "present.hpp"
#include "values.hpp"

namespace agent::stitch {
using nlohmann::ordered_json;
namespace {

// A JSON non-negative integer, or decimal digits with an optional "+", as 64 bits.
std::optional<uint64_t> count_of(const ordered_json& v) {
  // nlohmann counts unsigned values as integers too, so this test comes first: a value above
  // INT64_MAX would turn negative if read as int64_t.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  auto s = v.get<std::string>();
  size_t i = !s.empty() && s[0] == '+' ? 1 : 0;
  // Empty text and a lone "+" have no digits and give nothing, not zero.
  if (i == s.size()) return std::nullopt;
  uint64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Wraps the text as a JSON string to reuse count_of. 4294967295 is the largest value accepted;
// above that the result is empty, not cut to 32 bits.
std::optional<uint32_t> u32_text(const std::string& s) {
  auto n = count_of(ordered_json(s));
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// The pointer leads into the answer, which must outlive it. Null covers a missing, mistyped or
// empty stream list, so callers need one test.
const ordered_json* first_stream(const ordered_json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("streams");
  if (it == answer.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

// Blocks until ffprobe ends. An exception from the run gets context added; a non-zero exit is not
// an error here, and the caller decides what it means.
support::RunResult ffprobe(std::vector<std::string> args, const std::filesystem::path& clip) {
  support::SpawnOptions o;
  o.argv = {"ffprobe", "-v", "error", "-of", "json"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.push_back(clip.string());
  o.stdinMode = support::StreamMode::null;
  try {
    return support::runProcess(o);
  } catch (const std::exception& e) {
    throw Error("running ffprobe", e);
  }
}

std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

// The rate is a fraction, so 30000/1001 shows as 29.970. This text is only for messages; plan
// compares the fractions themselves.
std::string fps(const Probe& p) { return fixed(static_cast<double>(p.rate_num) / p.rate_den, 3); }

// x frames as seconds, six decimals.
std::string seconds(uint64_t frames, const Probe& p) {
  // The cast comes first so that the arithmetic is done in floating point: 49 frames at 24/1 give
  // 2.041667, where integer division would give 2.
  return fixed(static_cast<double>(frames) * p.rate_den / p.rate_num, 6);
}

std::string too_short(size_t n, uint32_t frames, uint32_t trim) {
  return "section " + std::to_string(n) + " has " + std::to_string(frames) + " frames, no more than the " +
         std::to_string(trim) + " anchor frames the stitch drops";
}

}  // namespace

// An unavailable stitch or a class already listed leaves the list as it came, order included; only
// an addition sorts it.
std::vector<std::string> with_stitch(std::vector<std::string> classes, bool available) {
  if (!available || std::find(classes.begin(), classes.end(), kNodeClass) != classes.end()) return classes;
  classes.push_back(kNodeClass);
  std::sort(classes.begin(), classes.end());
  return classes;
}

Request parse(const ordered_json& graph) {
  if (!graph.is_object()) throw Error("a stitch graph is an object of nodes");
  if (graph.size() != 1)
    throw Error(std::string("a stitch graph holds one ") + kNodeClass + " node, not " + std::to_string(graph.size()));
  const auto& node = graph.begin().value();
  // A node that isn't an object or has no class becomes JSON null here, which fails the comparison
  // and appears as null in the message.
  ordered_json cls = node.is_object() && node.contains("class_type") ? node["class_type"] : ordered_json();
  if (cls != kNodeClass) throw Error(std::string("a stitch graph's node is ") + kNodeClass + ", not " + cls.dump());
  const ordered_json* inputs = node.contains("inputs") && node["inputs"].is_object() ? &node["inputs"] : nullptr;
  if (!inputs || !inputs->contains("clips") || !(*inputs)["clips"].is_array()) throw Error("the stitch has no clips");
  Request r;
  for (auto& c : (*inputs)["clips"]) {
    if (!c.is_string()) throw Error("a clip name isn't text");
    r.clips.push_back(c.get<std::string>());
  }
  if (r.clips.size() < 2) throw Error("a stitch needs at least two clips, not " + std::to_string(r.clips.size()));
  // Names are later joined to the input folder, so a name with a path in it could reach outside.
  for (auto& c : r.clips)
    if (!present::safe_file_name(c)) throw Error("trevik sent an unsafe clip name " + agent::quoted(c));
  // Non-negative integers in JSON text are stored as unsigned, so that branch checks the upper
  // limit and the signed one turns away negatives. From parsed text, 0 passes while -1 and
  // 4294967296 are refused.
  auto trim = inputs->find("trim_frames");
  if (trim == inputs->end() || !trim->is_number_integer() || (trim->is_number_unsigned() ? trim->get<uint64_t>() > UINT32_MAX
                                                                                           : trim->get<int64_t>() < 0))
    throw Error("the stitch has no trim_frames");
  r.trim_frames = static_cast<uint32_t>(trim->get<uint64_t>());
  return r;
}

// The frame count is the number of packets, which ffprobe finds by reading the clip through
// without decoding it. Video is required and its absence throws; sound is optional.
Probe probe(const std::filesystem::path& clip) {
  auto video = ffprobe({"-select_streams", "v:0", "-count_packets", "-show_entries",
                        "stream=width,height,avg_frame_rate,nb_read_packets"},
                       clip);
  if (!video.status.success())
    throw Error("ffprobe couldn't read " + clip.string() + ": " + support::trimmed(support::repairUtf8(video.err)));
  ordered_json answer;
  try {
    answer = values::parse_ordered(video.out);
  } catch (const std::exception& e) {
    throw Error("reading ffprobe's answer", e);
  }
  Probe p;
  auto* stream = first_stream(answer);
  std::optional<uint64_t> w, h, n;
  if (stream && stream->is_object()) {
    // ffprobe writes width and height as JSON numbers but the packet count as a string; count_of
    // takes both.
    if (stream->contains("width")) w = count_of((*stream)["width"]);
    if (stream->contains("height")) h = count_of((*stream)["height"]);
    if (stream->contains("nb_read_packets")) n = count_of((*stream)["nb_read_packets"]);
  }
  // All three values can be set only if the stream was found, so this check also protects the uses
  // of the stream pointer below.
  if (!w || !h || !n) throw Error(clip.string() + " has no video stream");
  p.width = static_cast<uint32_t>(*w);
  p.height = static_cast<uint32_t>(*h);
  p.frames = static_cast<uint32_t>(*n);
  auto rate = stream->contains("avg_frame_rate") && (*stream)["avg_frame_rate"].is_string()
                  ? (*stream)["avg_frame_rate"].get<std::string>()
                  : std::string();
  auto slash = rate.find('/');
  std::optional<uint32_t> num, den;
  if (slash != std::string::npos) {
    num = u32_text(rate.substr(0, slash));
    den = u32_text(rate.substr(slash + 1));
  }
  // ffprobe gives 0/0 when it knows no rate. Zero on either side must stop here, because seconds
  // and fps divide by these numbers.
  if (!num || !den || *num == 0 || *den == 0) throw Error(clip.string() + " has no frame rate");
  p.rate_num = *num;
  p.rate_den = *den;

  // The exit status is left unchecked on purpose of the fallback below: a failed run yields no
  // usable answer, and has_audio stays false.
  auto audio = ffprobe({"-select_streams", "a:0", "-show_entries", "stream=sample_rate"}, clip);
  try {
    auto answer_a = values::parse_ordered(audio.out);
    auto* a = first_stream(answer_a);
    if (a && a->is_object() && a->contains("sample_rate") && (*a)["sample_rate"].is_string()) {
      if (auto r = u32_text((*a)["sample_rate"].get<std::string>())) {
        p.has_audio = true;
        p.sample_rate = *r;
      }
    }
  } catch (const std::exception&) {
    // No answer: the clip gets silence.
  }
  return p;
}

std::vector<std::string> prepare(const Request& request, const std::filesystem::path& input_dir,
                                 const std::filesystem::path& output) {
  std::vector<std::filesystem::path> paths;
  std::vector<Probe> probes;
  for (size_t i = 0; i < request.clips.size(); ++i) {
    paths.push_back(input_dir / request.clips[i]);
    try {
      probes.push_back(probe(paths.back()));
    } catch (const std::exception& e) {
      // The inner error is kept as the cause, so the message tells both which section failed and
      // why.
      throw Error("section " + std::to_string(i + 1), e);
    }
  }
  return plan(paths, probes, request.trim_frames, output);
}

// Starts no process. Clips and probes must have the same length and order, because a position in
// one is used as the ffmpeg input number of the other.
std::vector<std::string> plan(const std::vector<std::filesystem::path>& clips, const std::vector<Probe>& probes,
                              uint32_t k, const std::filesystem::path& output) {
  const auto& p1 = probes.at(0);
  // Section 1 loses no frames, so it needs just one, whatever the trim count.
  if (p1.frames == 0) throw Error(too_short(1, 0, 0));
  for (size_t n = 1; n < probes.size(); ++n) {
    const auto& pn = probes[n];
    // Cross-multiplying compares fractions exactly: 60/2 equals 30/1 because 60 * 1 == 30 * 2. The
    // 64-bit casts leave room for the product of two 32-bit values.
    bool same_rate = uint64_t(pn.rate_num) * p1.rate_den == uint64_t(p1.rate_num) * pn.rate_den;
    if (pn.width != p1.width || pn.height != p1.height || !same_rate)
      throw Error("section " + std::to_string(n + 1) + " is " + std::to_string(pn.width) + "x" + std::to_string(pn.height) +
                  " at " + fps(pn) + " fps, but section 1 is " + std::to_string(p1.width) + "x" +
                  std::to_string(p1.height) + " at " + fps(p1) + " fps; a chain renders every section the same");
    // At least one frame must remain after the cut: with k = 5, a section of 5 frames is refused
    // and one of 6 keeps one.
    if (pn.frames <= k) throw Error(too_short(n + 1, pn.frames, k));
  }
  auto rate = std::to_string(p1.has_audio ? p1.sample_rate : 48000);
  std::vector<std::string> args = {"-nostdin", "-y", "-v", "error"};
  for (auto& c : clips) {
    args.push_back("-i");
    args.push_back(c.string());
  }
  std::string graph, concat;
  size_t silent = 0;
  for (size_t j = 0; j < probes.size(); ++j) {
    const auto& p = probes[j];
    // Later sections drop their first k frames. The end is exclusive, so 81 frames with k = 5 keep
    // frames 5 to 80, 76 in all. At 16 fps the sound is cut to match, from 0.312500 to 5.062500
    // seconds.
    uint32_t s = j == 0 ? 0 : k;
    auto js = std::to_string(j);
    graph += "[" + js + ":v]trim=start_frame=" + std::to_string(s) + ":end_frame=" + std::to_string(p.frames) +
             ",setpts=PTS-STARTPTS[v" + js + "];";
    size_t input = j;
    if (!p.has_audio) {
      // The silence covers the whole clip, dropped frames included, since the same atrim is
      // applied to it as to real sound.
      for (auto a : {"-f", "lavfi", "-t"}) args.push_back(a);
      args.push_back(seconds(p.frames, p));
      args.push_back("-i");
      args.push_back("anullsrc=r=" + rate + ":cl=stereo");
      // Silent inputs are numbered after all the clips. With three clips of which the last two
      // lack sound, they become inputs 3 and 4.
      input = probes.size() + silent++;
    }
    // apad extends a short track with silence without end, and atrim then cuts it, so sound and
    // picture keep the same length. Timestamps restart at zero because concat expects that of each
    // segment.
    graph += "[" + std::to_string(input) + ":a]aformat=sample_rates=" + rate +
             ":channel_layouts=stereo:sample_fmts=fltp,apad,atrim=start=" + seconds(s, p) + ":end=" +
             seconds(p.frames, p) + ",asetpts=PTS-STARTPTS[a" + js + "];";
    // concat takes its inputs segment by segment, video before audio, so the pairs must stay in
    // this order.
    concat += "[v" + js + "][a" + js + "]";
  }
  graph += concat + "concat=n=" + std::to_string(probes.size()) + ":v=1:a=1[v][a]";
  for (auto a : {"-filter_complex"}) args.push_back(a);
  args.push_back(graph);
  for (auto a : {"-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p", "-color_primaries",
                 "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-c:a", "aac", "-b:a", "192k", "-movflags",
                 "+faststart"})
    args.push_back(a);
  // ffmpeg applies options to the file that follows them, so the output path has to be last.
  args.push_back(output.string());
  return args;
}

support::SpawnOptions command(const std::vector<std::string>& args) {
  support::SpawnOptions o;
  o.argv = {"ffmpeg"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdinMode = support::StreamMode::null;
  o.stdoutMode = support::StreamMode::null;
  // Whoever spawns this must keep reading standard error: a full pipe would block ffmpeg.
  o.stderrMode = support::StreamMode::pipe;
  o.newProcessGroup = true;
  return o;
}

}  // namespace agent::stitch
