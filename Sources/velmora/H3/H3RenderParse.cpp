// The scan of `velmora h3`'s option list: each option's value form as it is read, then the
// checks across options in their fixed order.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "Support/NumberText.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/ImageFamily/ImageArguments.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3Render {
namespace {

using Setter = void (*)(Options&, const std::string&);

// ---- value forms --------------------------------------------------------------------------------

int64_t integer(const char* name, const std::string& value) { return OptionNumbers::integer(name, value); }

// A seed; "-" passes in front of zeros alone ("-0" is 0).
uint64_t seed(const char* name, const std::string& value) {
  // "-0" and "-00" lose their sign here. A lone "-" and values such as "-5" go on unchanged to the
  // seed reader.
  const bool minusZero = value.size() > 1 && value.front() == '-' && value.find_first_not_of('0', 1) == std::string::npos;
  return OptionNumbers::seed(name, minusZero ? value.substr(1) : value);
}

// For the fields held as float; the next function serves those held as double, so neither is read
// at the other's precision.
float number(const char* name, const std::string& value) { return OptionNumbers::single(name, value); }
double wideNumber(const char* name, const std::string& value) { return OptionNumbers::number(name, value); }

// Empty pieces are dropped, so "1,,2," gives "1" and "2", and an empty value gives an empty list.
// Callers that need a value must check for that.
std::vector<std::string> parts(const std::string& value, char separator = ',') {
  std::vector<std::string> out;
  size_t begin = 0;
  // The <= allows a last pass with begin at the end of the text, as after a trailing separator.
  // That pass adds nothing and moves begin past the end, which stops the loop.
  while (begin <= value.size()) {
    size_t end = value.find(separator, begin);
    if (end == std::string::npos) end = value.size();
    if (end > begin) out.push_back(value.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// Strips spaces and tabs only. Once a first character is found a last one must exist, so the
// length below cannot underflow.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The numbers among the parts; the parts that are not numbers are ignored.
std::vector<double> tupleNumbers(const std::string& value) {
  std::vector<double> out;
  for (const auto& part : parts(value)) {
    // "5,x,1" yields 5 and 1, so a caller sees a bad part only as a wrong count.
    if (auto v = support::parseDecimal(part)) out.push_back(*v);
  }
  return out;
}

// allowEmpty is false for --sigmas and true for --refine-sigmas. It decides whether an empty list
// is accepted and also which message a bad number gets.
std::vector<float> sigmaList(const std::string& value, bool allowEmpty) {
  std::vector<float> out;
  for (const auto& part : parts(value)) {
    // Trimming lets a quoted list with spaces after its commas, such as "1, 0.8, 0", be read.
    auto v = support::parseFloat(trimmed(part));
    if (!v) throw SmokeError(allowEmpty ? "bad sigma " + part : "--sigmas: numbers, comma-separated");
    out.push_back(*v);
  }
  if (out.empty() && !allowEmpty) throw SmokeError("--sigmas: numbers, comma-separated");
  return out;
}

// Matches the two words exactly; "ON" or "true" is refused with the caller's message.
bool onOff(const std::string& value, const char* message) {
  if (value == "on") return true;
  if (value == "off") return false;
  throw SmokeError(message);
}

// Returns the value when it equals one of the listed words, so the field can hold no other
// spelling.
std::string word(const std::string& value, std::initializer_list<const char*> words, const char* message) {
  for (const char* w : words) {
    if (value == w) return value;
  }
  throw SmokeError(message);
}

PictureAt pictureAt(const std::string& value, bool negativeAllowed, const char* message) {
  const auto at = value.rfind('@');
  if (at == std::string::npos || at == 0) throw SmokeError(message);
  auto frame = support::parseInt(value.substr(at + 1));
  // Whether a negative frame is allowed is the caller's choice: keyframes count from the end,
  // poses do not.
  if (!frame || (!negativeAllowed && *frame < 0)) throw SmokeError(message);
  return {value.substr(0, at), *frame};
}

// Split at every ":": a last part that is a number is the strength, the rest the path.
WeightedFile adapterFile(const std::string& value) {
  // Stricter than loraFile: once the value has a colon, the last piece must be a number, or the
  // value is refused.
  std::vector<std::string> pieces;
  size_t begin = 0;
  for (size_t colon; (colon = value.find(':', begin)) != std::string::npos; begin = colon + 1) {
    pieces.push_back(value.substr(begin, colon - begin));
  }
  pieces.push_back(value.substr(begin));
  if (pieces.size() == 1) return {value, 1};
  auto strength = support::parseFloat(pieces.back());
  if (!strength) throw SmokeError("--adapter file[:strength]");
  // Cuts off the last piece and its colon, so earlier colons stay in the path.
  // "pi.safetensors:0.5" has 18 characters, and 18 - 3 - 1 leaves the 14 of the path.
  return {value.substr(0, value.size() - pieces.back().size() - 1), *strength};
}

double memoryGB(const std::string& value) {
  const auto gb = wideNumber("--memory-gb", value);
  // Written as a negation so that NaN is refused along with 0 and negative sizes.
  if (!(gb > 0)) throw SmokeError("--memory-gb takes a size in GB");
  // The cap is held in bytes: an infinite cap, or one past 64-bit byte counts, is no cap.
  if (!(gb * 1e9 < 0x1p63)) throw SmokeError("--memory-gb " + value + ": more bytes than a 64-bit count holds");
  return gb;
}

// ---- the option table -----------------------------------------------------------------------

const std::map<std::string, Setter>& setters() {
  // Built once, on the first call. The lambdas capture nothing, which is what lets them convert to
  // plain function pointers. A setter checks its own value at most; rules between options wait
  // until the whole list has been read, so they do not depend on the order of the options.
  static const std::map<std::string, Setter> table{
      {"--prompt", [](Options& o, const std::string& v) { o.prompt = v; }},
      {"--prompt-file",
       [](Options& o, const std::string& v) {
         // The file is read during the scan. A later --prompt replaces the text, but promptFile
         // still names the file.
         o.prompt = ImageArguments::readPrompt(v);
         o.promptFile = v;
       }},
      {"--ref", [](Options& o, const std::string& v) { o.refs.push_back(v); }},
      {"--ref-audio", [](Options& o, const std::string& v) { o.refAudio.push_back(v); }},
      {"--width", [](Options& o, const std::string& v) { o.width = integer("--width", v); }},
      {"--height", [](Options& o, const std::string& v) { o.height = integer("--height", v); }},
      {"--length", [](Options& o, const std::string& v) { o.length = integer("--length", v); }},
      {"--steps", [](Options& o, const std::string& v) { o.steps = integer("--steps", v); }},
      {"--seed", [](Options& o, const std::string& v) { o.seed = seed("--seed", v); }},
      {"--shift-video", [](Options& o, const std::string& v) { o.shiftVideo = number("--shift-video", v); }},
      {"--shift-audio", [](Options& o, const std::string& v) { o.shiftAudio = number("--shift-audio", v); }},
      {"--scheduler", [](Options& o, const std::string& v) { o.scheduler = v; }},
      {"--sigmas", [](Options& o, const std::string& v) { o.sigmasOverride = sigmaList(v, false); }},
      {"--sampler", [](Options& o, const std::string& v) { o.sampler = v; }},
      {"--adapter", [](Options& o, const std::string& v) { o.adapter = adapterFile(v); }},
      {"--dwd", [](Options& o, const std::string& v) { o.dwd = onOff(v, "--dwd on|off"); }},
      {"--refine-mode",
       [](Options& o, const std::string& v) {
         o.refineMode = word(v, {"adapter", "plain", "upscale"}, "--refine-mode adapter|plain|upscale");
       }},
      {"--ref-image-size",
       [](Options& o, const std::string& v) {
         // An unknown word comes back as an empty optional, and the field is then left alone and
         // the value refused.
         auto sizing = h3::H3References::sizing(v);
         if (!sizing) throw SmokeError("--ref-image-size match|max");
         o.refImageSize = *sizing;
       }},
      {"--storage",
       [](Options& o, const std::string& v) {
         auto storage = core::parseStorage(v);
         if (!storage) throw SmokeError("unknown storage " + v);
         o.storage = *storage;
       }},
      {"--attention",
       [](Options& o, const std::string& v) { o.attention = word(v, {"vsa", "dense"}, "--attention vsa|dense"); }},
      {"--dense-attention",
       [](Options& o, const std::string& v) {
         o.denseAttention = word(v, {"int8", "bf16"}, "--dense-attention int8|bf16");
       }},
      {"--prompt-cache", [](Options& o, const std::string& v) { o.promptCache = onOff(v, "--prompt-cache on|off"); }},
      {"--memory-gb", [](Options& o, const std::string& v) { o.memoryGB = memoryGB(v); }},
      {"--first-block-cache",
       [](Options& o, const std::string& v) { o.firstBlockCache = number("--first-block-cache", v); }},
      {"--vsa-keep", [](Options& o, const std::string& v) { o.vsaKeep = wideNumber("--vsa-keep", v); }},
      {"--vsa-start", [](Options& o, const std::string& v) { o.vsaStart = wideNumber("--vsa-start", v); }},
      {"--out", [](Options& o, const std::string& v) { o.out = v; }},
      {"--refine", [](Options& o, const std::string&) { o.refine = true; }},
      {"--refine-width", [](Options& o, const std::string& v) { o.refineWidth = integer("--refine-width", v); }},
      {"--refine-height", [](Options& o, const std::string& v) { o.refineHeight = integer("--refine-height", v); }},
      {"--refine-sigmas", [](Options& o, const std::string& v) { o.refineSigmas = sigmaList(v, true); }},
      {"--fps",
       [](Options& o, const std::string& v) {
         // The negated comparison refuses NaN as well as rates under 24; 24 itself is accepted and
         // is also the default.
         auto fps = support::parseDecimal(v);
         if (!fps || !(*fps >= 24)) throw SmokeError("--fps must be 24 or more");
         o.fps = *fps;
       }},
      {"--latents-dir", [](Options& o, const std::string& v) { o.latentsDir = v; }},
      {"--interpolate-from", [](Options& o, const std::string& v) { o.interpolateFrom = v; }},
      {"--refine-seed", [](Options& o, const std::string& v) { o.refineSeed = seed("--refine-seed", v); }},
      {"--upscaler", [](Options& o, const std::string& v) { o.upscaler = v; }},
      {"--base-latents", [](Options& o, const std::string& v) { o.baseLatents = v; }},
      {"--first-frame", [](Options& o, const std::string& v) { o.firstFrame = v; }},
      {"--guide-frames", [](Options& o, const std::string& v) { o.guideFrames = integer("--guide-frames", v); }},
      {"--guide-audio", [](Options& o, const std::string&) { o.guideAudio = true; }},
      {"--i2v-first", [](Options& o, const std::string& v) { o.i2vFirst = v; }},
      {"--i2v-last", [](Options& o, const std::string& v) { o.i2vLast = v; }},
      {"--keyframe",
       [](Options& o, const std::string& v) {
         // A negative index is stored as written, because it can be resolved only against the
         // final number of frames, when the pictures are encoded.
         o.keyframeImages.push_back(
             pictureAt(v, true, "--keyframe <image>@<frame index>, e.g. still.png@0 or still.png@-1"));
       }},
      {"--pose",
       [](Options& o, const std::string& v) {
         // Negative frames are refused here, so checkGuides can find two poses on one frame by
         // comparing the indices as they stand.
         o.poseImages.push_back(
             pictureAt(v, false, "--pose <depth map>@<frame index, 0 or more>, e.g. squat.png@123"));
       }},
      {"--control", [](Options& o, const std::string& v) { o.control = v; }},
      {"--pose-weights",
       [](Options& o, const std::string& v) {
         static const char* message = "--pose-weights <one weight from 0 to 1 per latent frame, comma-separated>";
         std::vector<float> weights;
         // How many weights are needed depends on the clip, so only their form and range are
         // checked at this point.
         for (const auto& part : parts(v)) {
           auto w = support::parseFloat(part);
           // Both 0 and 1 are allowed; the negated range test also refuses NaN.
           if (!w || !(*w >= 0 && *w <= 1)) throw SmokeError(message);
           weights.push_back(*w);
         }
         // A value made only of commas has no parts, passes the loop without an error and is
         // caught here.
         if (weights.empty()) throw SmokeError(message);
         o.poseWeights = weights;
       }},
      {"--pose-strength",
       [](Options& o, const std::string& v) {
         auto s = support::parseFloat(v);
         // 0 is refused and 10 is accepted; NaN fails both comparisons and is refused too.
         if (!s || !(*s > 0 && *s <= 10)) throw SmokeError("--pose-strength above 0, at most 10");
         o.poseStrength = *s;
       }},
      {"--lipsync", [](Options& o, const std::string& v) { o.lipsync = v; }},
      {"--lipsync-start", [](Options& o, const std::string& v) { o.lipsyncStart = wideNumber("--lipsync-start", v); }},
      {"--lipsync-duration",
       [](Options& o, const std::string& v) { o.lipsyncDuration = wideNumber("--lipsync-duration", v); }},
      {"--lipsync-audio",
       [](Options& o, const std::string& v) {
         o.lipsyncAudio = word(v, {"original", "decoded"}, "--lipsync-audio original|decoded");
       }},
      {"--refine-last-frame", [](Options& o, const std::string& v) { o.refineLastFrame = v; }},
      {"--refine-window",
       [](Options& o, const std::string& v) {
         auto n = tupleNumbers(v);
         // The count is tested first, so the indexing after it stays in range. "4,1" passes, while
         // "1,1" fails because the overlap must be smaller than the window.
         if (n.size() != 2 || !(n[0] > n[1]) || !(n[1] >= 0))
           throw SmokeError("--refine-window seconds,overlap (overlap < seconds)");
         o.refineWindow = RefineWindowOption{n[0], n[1]};
       }},
      {"--window",
       [](Options& o, const std::string& v) {
         auto n = tupleNumbers(v);
         // The anchor may be 0 and is not compared with the window length; only the overlap has to
         // be shorter than the window.
         if (n.size() != 3 || !(n[0] > n[1]) || !(n[1] >= 0) || !(n[2] >= 0))
           throw SmokeError("--window seconds,overlap,anchor (overlap < seconds)");
         o.window = WindowOption{n[0], n[1], n[2]};
       }},
      {"--window-ramp",
       [](Options& o, const std::string& v) {
         auto n = tupleNumbers(v);
         // The two ramps are independent, and either may be 0.
         if (n.size() != 2 || !(n[0] >= 0) || !(n[1] >= 0)) throw SmokeError("--window-ramp video,audio (latents)");
         o.windowRamp = WindowRampOption{n[0], n[1]};
       }},
      {"--window-late",
       [](Options& o, const std::string& v) {
         std::vector<int64_t> n;
         for (const auto& part : parts(v)) {
           // Steps are whole numbers, so this reads integers where the other window options read
           // decimals. A part that is not one is skipped, and the count check below then refuses
           // the value.
           if (auto i = support::parseInt(part)) n.push_back(*i);
         }
         if (n.size() != 2 || n[0] < 0 || n[1] < 0)
           throw SmokeError("--window-late overlapOffStep,anchorOffStep (0 = never)");
         o.windowLate = WindowLateOption{n[0], n[1]};
       }},
      {"--keep-raw", [](Options& o, const std::string& v) { o.keepRaw = onOff(v, "--keep-raw on|off"); }},
      {"--capture-steps", [](Options& o, const std::string& v) { o.captureSteps = v; }},
      {"--preview-dir", [](Options& o, const std::string& v) { o.previewDir = v; }},
      {"--preview-weights", [](Options& o, const std::string& v) { o.previewWeights = v; }},
      {"--teacher", [](Options& o, const std::string& v) { o.teacher = v; }},
      {"--compare", [](Options& o, const std::string& v) { o.compare = v; }},
      {"--svd-plan", [](Options& o, const std::string& v) { o.svdPlan = v; }},
      {"--lora", [](Options& o, const std::string& v) { o.loras.push_back(loraFile(v)); }},
      {"--pdd", [](Options& o, const std::string& v) { o.pdd = v; }},
      {"--pdd-nfe", [](Options& o, const std::string& v) { o.pddNfe = integer("--pdd-nfe", v); }},
      {"--pdd-lora-strength",
       [](Options& o, const std::string& v) { o.pddLoraStrength = number("--pdd-lora-strength", v); }},
      {"--pdd-head-strength",
       [](Options& o, const std::string& v) { o.pddHeadStrength = number("--pdd-head-strength", v); }},
      {"--pdd-refine", [](Options& o, const std::string& v) { o.pddRefine = v == "on"; }},
      {"--pdd-check",
       [](Options& o, const std::string& v) { o.pddCheck = word(v, {"error", "warn"}, "--pdd-check error|warn"); }},
      {"--sweep", [](Options& o, const std::string& v) { o.sweep = v; }},
      {"--sweep-steps",
       [](Options& o, const std::string& v) {
         // The defaults 0, 3, 6 and 8 are cleared first, so a given list replaces them and does
         // not extend them. A repeated option likewise replaces the earlier list.
         o.sweepSteps.clear();
         for (const auto& part : parts(v)) o.sweepSteps.push_back(integer("--sweep-steps", part));
       }},
      {"--unet", [](Options& o, const std::string& v) { o.setUnet(v); }},
      {"--clip", [](Options& o, const std::string& v) { o.setClip(v); }},
      {"--vae", [](Options& o, const std::string& v) { o.setVAE(v); }},
      {"--audio-vae", [](Options& o, const std::string& v) { o.setAudioVAE(v); }},
  };
  return table;
}

// ---- checks across options ------------------------------------------------------------------

// The names of `names` that were given, sorted and joined with ", "; empty when none was.
std::string givenAmong(const Options& o, std::vector<std::string> names) {
  // The list is taken by value, so sorting it leaves the caller's order alone and the message does
  // not depend on that order.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    if (o.given.count(name)) out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

// The names are added to the end of the message, so the text passed in must lead up to them: "drop
// " becomes "drop --scheduler, --steps". An option given with its default value is refused too,
// because the test is on its name.
void refuseGiven(const Options& o, const std::vector<std::string>& names, const std::string& message) {
  auto offending = givenAmong(o, names);
  if (!offending.empty()) throw SmokeError(message + offending);
}

// 1, 0.8, 0.5, 0 passes; 1, 0.5, 0.5, 0 fails, since each value must be strictly below the one
// before. The exact comparisons work because float holds 1 and 0 exactly.
bool fallsFromOneToZero(const std::vector<float>& s) {
  if (s.size() < 2 || s.front() != 1.0f || s.back() != 0.0f) return false;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    // The negated form also stops a NaN inside the list, which a plain <= test would let through.
    if (!(s[i] > s[i + 1])) return false;
  }
  return true;
}

// Changes only the shifts the user did not give. For video that means 12 in place of the field's
// default of 10, and for audio the default of 3 is kept.
void stockShifts(Options& o) {
  if (!o.given.count("--shift-video")) o.shiftVideo = 12.0f;
  if (!o.given.count("--shift-audio")) o.shiftAudio = 3.0f;
}

// Takes the options by non-const reference because choosing piflow or a sigma list also changes
// the default shifts.
void checkSchedule(Options& o) {
  if (o.scheduler != "bong_tangent" && o.scheduler != "simple" && o.scheduler != "piflow")
    throw SmokeError("--scheduler bong_tangent|simple|piflow (only these are ported)");
  if (o.scheduler == "piflow") stockShifts(o);
  if (o.dwd) {
    if (!o.adapter) throw SmokeError("--dwd on needs --adapter (a pi-H3 DWD adapter)");
    // The optionals themselves are tested, so any of the three counts as soon as it has a value.
    if (o.window || o.refineWindow || o.baseLatents)
      throw SmokeError("--dwd decodes each pass's last step; drop --window, --refine-window and --base-latents");
  }
  if (o.sampler != "euler" && o.sampler != "lcm") throw SmokeError("--sampler euler|lcm");
  if (o.sigmasOverride) {
    // The form is checked before the conflicts, so a bad list is reported first even when --steps
    // was given as well.
    if (!fallsFromOneToZero(*o.sigmasOverride)) throw SmokeError("--sigmas must fall from 1 to 0, e.g. 1, 0.8, 0.5, 0");
    // Tells an explicit --steps 30 from the untouched default, which the value of the field alone
    // could not do.
    refuseGiven(o, {"--steps", "--scheduler", "--pdd"}, "--sigmas is the whole schedule; drop ");
    stockShifts(o);
  }
  if (o.sampler == "lcm" && o.window) throw SmokeError("--sampler lcm with --window isn't ported");
}

void checkGuides(const Options& o) {
  if (o.i2vLast && !o.i2vFirst) throw SmokeError("--i2v-last needs --i2v-first");
  if (o.i2vFirst) {
    // Inputs::imageToVideo overwrites the guide lists and depends on --first-frame being refused
    // here.
    refuseGiven(o,
                {"--ref", "--ref-audio", "--first-frame", "--keyframe", "--lipsync", "--window", "--refine-window",
                 "--refine-last-frame"},
                "--i2v-first is image to video, which takes no ");
  }
  if (!o.poseImages.empty()) {
    // A pose needs both the patch and the weights; the patch is asked for first.
    if (!o.control) throw SmokeError("--pose needs --control <the Fun ControlNet model patch>");
    if (!o.poseWeights)
      throw SmokeError(
          "--pose needs --pose-weights, one per latent frame (velmora-server computes them from the poses' frames)");
    refuseGiven(o, {"--window", "--i2v-first", "--first-block-cache", "--base-latents", "--sweep"},
                "--pose doesn't work with ");
    std::set<int64_t> frames;
    for (const auto& pose : o.poseImages) {
      // insert reports false when the frame is already in the set, so a.png@12 followed by
      // b.png@12 is refused.
      if (!frames.insert(pose.frame).second) throw SmokeError("two --pose pictures on one frame");
    }
  } else if (!givenAmong(o, {"--control", "--pose-weights", "--pose-strength"}).empty()) {
    // Without a pose these three would have nothing to act on, so they are refused and not
    // silently ignored.
    throw SmokeError("--control, --pose-weights and --pose-strength go with --pose");
  }
  if (!o.keyframeImages.empty()) {
    refuseGiven(o, {"--window", "--refine-window"}, "--keyframe doesn't work with ");
    // The clip length is not known yet, so only a literal -1 can be recognised as the last frame.
    // A positive index that lands there is caught when the keyframes are encoded.
    const bool pinsLast = std::any_of(o.keyframeImages.begin(), o.keyframeImages.end(),
                                      [](const PictureAt& k) { return k.frame == -1; });
    if (o.refineLastFrame && pinsLast)
      throw SmokeError("--keyframe ...@-1 and --refine-last-frame both pin the last frame; use one");
  }
  // Both would add an audio guide that starts at frame 0.
  if (o.lipsync && o.guideAudio) throw SmokeError("--lipsync and --guide-audio both anchor audio from frame 0; use one");
}

void checkPDD(Options& o) {
  if (!o.pdd) return;
  // The bank brings its own schedule, so even a matching --steps is refused and not compared.
  refuseGiven(o, {"--steps", "--scheduler", "--shift-video", "--shift-audio"},
              "--pdd sets the schedule (its block sigmas, shift 12/3); drop ");
  // Tests the value and not the name, so an explicit --first-block-cache 0 is accepted with --pdd.
  if (o.firstBlockCache != 0)
    throw SmokeError(
        "--pdd with --first-block-cache: the cache reuses an earlier step's trunk, and each PDD head needs its own "
        "step's");
  // Set without a look at what was given, because both shift options were refused above. The video
  // shift really changes, from 10 to 12.
  o.shiftVideo = 12.0f;
  o.shiftAudio = 3.0f;
}

}  // namespace

// Scans the list into name and value pairs and lets the table store each one, then checks required
// options, sizes and conflicts. The first failure throws, so no partly filled Options is returned.
Options parse(const std::vector<std::string>& args) {
  Options o;
  const auto& table = setters();
  // The loop header has no increment: the body moves on by one for a bare option and by two for
  // one with a value.
  for (size_t i = 0; i < args.size();) {
    const std::string& name = args[i];
    // An option without a value must be listed here as well as in the table, or it would take the
    // next argument as its value.
    const bool bare = name == "--refine" || name == "--guide-audio";
    // This runs before the name is looked up, so an unknown name at the very end is reported as
    // needing a value.
    if (!bare && i + 1 >= args.size()) throw SmokeError(name + " needs a value\n" + kUsage);
    // The next argument is taken whatever it looks like: "--prompt --seed" makes "--seed" the
    // prompt.
    const std::string value = bare ? "" : args[i + 1];
    i += bare ? 1 : 2;
    // The checks across options ask for names in this set, which is how they tell a given value
    // from a default.
    o.given.insert(name);
    auto setter = table.find(name);
    if (setter == table.end()) throw SmokeError("unknown flag " + name + "\n" + kUsage);
    setter->second(o, value);
  }
  // Sizes start at 0, so a missing one and a given 0 or negative one are refused alike.
  if (o.prompt.empty() || o.out.empty() || o.width < 1 || o.height < 1 || o.length < 1) throw SmokeError(kUsage);
  // 832 is 26 * 32 and passes; 1080 is 33 * 32 + 24 and is refused.
  if (o.width % 32 != 0 || o.height % 32 != 0) throw SmokeError("width and height must be multiples of 32");
  // The order settles which message a list with several conflicts gets. PDD comes last and has the
  // final word on the shifts.
  checkSchedule(o);
  checkGuides(o);
  checkPDD(o);
  return o;
}

WeightedFile loraFile(const std::string& value) {
  // Searching from the end leaves earlier colons in the path: "a:b.safetensors:0.7" is
  // "a:b.safetensors" at 0.7.
  const auto colon = value.rfind(':');
  if (colon != std::string::npos) {
    // A tail that is not a number is no error here: "a:b.safetensors" falls through and is used
    // whole, at strength 1.
    if (auto strength = support::parseFloat(value.substr(colon + 1))) return {value.substr(0, colon), *strength};
  }
  return {value, 1};
}

}  // namespace velmora::H3Render
