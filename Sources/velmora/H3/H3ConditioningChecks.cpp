// h3-tokenize, h3-refimages and h3-encode: the H3 prompt presentation, the reference images and
// the whole conditioning against a text-encoder dump.
#include <algorithm>

#include "H3/H3Conditioner.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/H3References.hpp"
#include "Qwen3VL/Qwen3VLImage.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/Checks/TextEncoderDump.hpp"
#include "velmora/H3/H3DumpArgs.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

using Ideogram4Parity::shapeText;
using nlohmann::json;

// Shared by h3-tokenize and h3-encode, so both build the prompt with the same picture label.
constexpr const char* kPictureLabel = "<Picture %d>: ";

// A te.json member that must be a list of token ids: whole numbers from `least` (-1 stands for an
// image) to the largest id a tokenizer has (32 bits); 2^64 - 1 must not read as -1.
std::vector<int64_t> tokenIds(const json& description, const std::string& key, int64_t least) {
  const auto found = description.find(key);
  if (found == description.end() || !found->is_array()) throw SmokeError("te.json \"" + key + "\" is not a list");
  std::vector<int64_t> out;
  for (size_t i = 0; i < found->size(); ++i) {
    const json& item = (*found)[i];
    if (!item.is_number_integer()) throw SmokeError("te.json \"" + key + "\" is not a list of integers");
    // The unsigned branch needs no test against least, since its values are at least 0 and the
    // callers pass -1 or 0. With least 0, an entry of -1 is held as a signed number and fails in
    // the other branch.
    const bool inRange = item.is_number_unsigned() ? item.get<uint64_t>() <= INT32_MAX
                                                   : item.get<int64_t>() >= least && item.get<int64_t>() <= INT32_MAX;
    if (!inRange)
      throw SmokeError("te.json \"" + key + "\" " + std::to_string(i) + ": " + item.dump() + " is not a token id (" +
                       std::to_string(least) + " to " + std::to_string(INT32_MAX) + ")");
    out.push_back(item.get<int64_t>());
  }
  return out;
}

// One image reference per "ref" entry, then one audio per "ref_audio" entry.
std::vector<h3::H3Prompt::Reference> referenceKinds(const H3DumpArgs& args) {
  // Only the lengths of the two lists matter here: two "ref" entries and one "ref_audio" entry
  // give image, image, audio.
  std::vector<h3::H3Prompt::Reference> kinds(args.list("ref").size(), h3::H3Prompt::Reference::image);
  kinds.insert(kinds.end(), args.list("ref_audio").size(), h3::H3Prompt::Reference::audio);
  return kinds;
}

// The order of "ref" is kept, because the position of a path is also the image number used in the
// dump's array names.
std::vector<std::string> referencePaths(const H3DumpArgs& args) {
  std::vector<std::string> paths;
  for (const auto& path : args.list("ref")) {
    if (!path.is_string()) throw SmokeError("te.json args \"ref\" is not a list of paths");
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

// The name has to be one that H3References knows; anything else stops the command and no default
// is assumed.
h3::H3References::Sizing sizing(const H3DumpArgs& args) {
  const std::string name = args.text("ref_image_size");
  const auto parsed = h3::H3References::sizing(name);
  if (!parsed) throw SmokeError("te.json args \"ref_image_size\" is neither match nor max: " + name);
  return *parsed;
}

// Width, height and sizing come from the arguments recorded in the dump, so our image is prepared
// under the settings of the reference run.
at::Tensor loadReference(const H3DumpArgs& args, const std::string& path) {
  return h3::H3References::load(path, args.integer("width"), args.integer("height"), sizing(args));
}

// Prints the half-open range from `from` to `to`: {4, 5, 6} with 1 and 3 gives "[5, 6]". The
// caller must keep `to` within the vector, as there is no check here.
std::string bracketed(const std::vector<int64_t>& values, size_t from, size_t to) {
  std::string out = "[";
  for (size_t i = from; i < to; ++i) out += (i > from ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// Reports only the first difference, since one extra or missing token would shift everything after
// it and flood the output.
void sequenceCheck(const std::vector<int64_t>& ours, const std::vector<int64_t>& theirs,
                   const core::BPETokenizer& tokenizer) {
  const size_t both = std::min(ours.size(), theirs.size());
  for (size_t k = 0; k < both; ++k) {
    if (ours[k] == theirs[k]) continue;
    // The window starts up to three entries before the mismatch and ends before k + 5. For k = 10
    // it covers indices 7 to 14; for k = 1 it starts at 0, as the test prevents the unsigned
    // subtraction from wrapping. Each end is also cut to its own sequence's length.
    const size_t from = k >= 3 ? k - 3 : 0;
    say("FIRST MISMATCH at " + std::to_string(k) + ": ours " + bracketed(ours, from, std::min(k + 5, ours.size())) +
        " vs " + bracketed(theirs, from, std::min(k + 5, theirs.size())));
    std::vector<int64_t> ids;
    for (size_t i = from; i < std::min(k + 5, ours.size()); ++i) {
      // Negative entries stand for references and have no text, so they are left out before
      // decoding.
      if (ours[i] >= 0) ids.push_back(ours[i]);
    }
    say("  ours decoded: " + tokenizer.decode(ids, false));
    return;
  }
  // Reached only when the shared part agrees, so the lengths alone decide between equal and merely
  // a common prefix.
  say(ours.size() == theirs.size() ? "tokens identical" : "prefix identical, lengths differ");
}

// Requires exactly two arguments, which is what lets the callers use args[1] as the folder without
// another check.
void requireDump(const std::vector<std::string>& args, const std::string& command) {
  if (args.size() != 2 || args[0] != "--dump") throw SmokeError("usage: " + command + " --dump <dir>");
}

}  // namespace

// Builds the prompt's item sequence with our tokenizer and compares it with the dumped "tokens",
// then compares a plain encoding of the prompt with "text_only_ids". No model is loaded.
void runH3Tokenize(const CommandArgs& args) {
  std::string directory, tokenizerFolder = Resources::path("qwen25_tokenizer");
  // Flags come in pairs, so i always stands on a flag name and the value is at i + 1.
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--dump" && args[i] != "--tokenizer") throw SmokeError("unknown flag " + args[i]);
    if (i + 1 == args.size()) throw SmokeError(args[i] + " needs a value");
    (args[i] == "--dump" ? directory : tokenizerFolder) = args[i + 1];
  }
  // Only te.json: the arrays are not needed here.
  const std::string file = (directory.empty() ? std::string(".") : directory) + "/te.json";
  const json description = json::parse(support::readFile(file));
  if (!description.is_object()) throw SmokeError(file + ": not a JSON object");
  const H3DumpArgs runArgs(description, "te.json");
  const auto kinds = referenceKinds(runArgs);
  const std::string prompt = runArgs.text("prompt");
  const auto tokenizer = h3::H3Prompt::tokenizer(tokenizerFolder);
  // Started after the tokenizer is loaded, so loading it does not count towards the presentation
  // time.
  const ImageRender::Timer clock;
  std::vector<int64_t> ours;
  for (const auto& item : h3::H3Prompt::present(prompt, kinds, *tokenizer, std::nullopt, kPictureLabel)) {
    // Any item that is not a token becomes -1, the mark the dump uses for an image, so the two
    // sequences can be compared entry by entry.
    ours.push_back(item.kind == h3::H3Prompt::Item::Kind::token ? item.value : -1);
  }
  const std::vector<int64_t> theirs = tokenIds(description, "tokens", -1);
  say("presentation: " + std::to_string(ours.size()) + " items in " + fixed(clock.seconds(), 3) + "s (ComfyUI " +
      std::to_string(theirs.size()) + ")");
  sequenceCheck(ours, theirs, *tokenizer);
  // The lower bound for the dumped ids is 0 this time, because a text without references has no
  // place for the -1 mark.
  const std::vector<int64_t> textOnly = tokenizer->encode(prompt);
  say(std::string("prompt-only tokens: ") + (textOnly == tokenIds(description, "text_only_ids", 0) ? "identical" : "DIFFER") +
      " (" + std::to_string(textOnly.size()) + ")");
}

// Loads each reference image from the path recorded in the dump, so those files must still be
// readable there. The loaded pixels and then the patches made from them are compared with the
// dumped arrays.
void runH3RefImages(const CommandArgs& args) {
  requireDump(args, "h3-refimages");
  const TextEncoderDump dump(args[1]);
  const H3DumpArgs runArgs(dump.description(), "te.json");
  const auto paths = referencePaths(runArgs);
  for (size_t i = 0; i < paths.size(); ++i) {
    const ImageRender::Timer clock;
    const at::Tensor ours = loadReference(runArgs, paths[i]);
    const at::Tensor& theirs = dump.array(TextEncoderDump::image(static_cast<int64_t>(i), "input"));
    // Element counts are compared, not shapes, so a leading dimension of 1 does no harm: [1, 4, 4,
    // 3] and [4, 4, 3] both hold 48 values. Different counts report infinity, as no element-wise
    // difference exists.
    const float diff = ours.numel() == theirs.numel()
                           ? (ours.to(at::kFloat).reshape({-1}) - theirs.to(at::kFloat).reshape({-1})).abs().max().item<float>()
                           : std::numeric_limits<float>::infinity();
    // The scaled figure expresses the difference in 8-bit steps for pixels between 0 and 1:
    // 0.003922 prints as 1.00.
    say("image " + std::to_string(i) + ": " + shapeText(ours.sizes()) + " (ComfyUI " + shapeText(theirs.sizes()) +
        "), max abs diff " + fixed(diff, 6) + " (\u00d7255 = " + fixed(diff * 255.0f, 2) + "), " +
        fixed(clock.seconds(), 2) + "s");
    // Starts from our own loaded image and not the dumped one, so a loading difference also shows
    // up in the patches line.
    const auto pre = qwen3vl::Qwen3VLImage::preprocess(ours);
    say("  grid (" + std::to_string(pre.grid.t) + ", " + std::to_string(pre.grid.h) + ", " + std::to_string(pre.grid.w) +
        "), patches " + shapeText(pre.patches.sizes()));
    H3Forward::report("  patches", pre.patches, dump.array(TextEncoderDump::image(static_cast<int64_t>(i), "patches")));
  }
}

// Runs the whole conditioning, from prompt and image files to the context, and compares positions,
// tags and context with the dump. Unlike qwen-text, it takes no intermediate arrays from the dump,
// so errors of all stages add up here.
void runH3Encode(const CommandArgs& args) {
  requireDump(args, "h3-encode");
  const TextEncoderDump dump(args[1]);
  const H3DumpArgs runArgs(dump.description(), "te.json");
  const auto paths = referencePaths(runArgs);
  const auto kinds = referenceKinds(runArgs);
  ImageRender::Timer clock;
  // The encoder file name comes from the dump's own arguments, so the check uses the checkpoint
  // name that the reference run recorded.
  const h3::H3Conditioner encoder(Paths::models() + "/text_encoders/" + runArgs.text("clip"),
                                  Resources::path("qwen25_tokenizer"), false);
  std::vector<at::Tensor> images;
  // Images follow the order of the image entries in kinds. Audio references have a kind but no
  // image, so kinds can be longer than this list.
  for (const auto& path : paths) images.push_back(loadReference(runArgs, path));
  say("loaded encoder + " + std::to_string(images.size()) + " images in " + fixed(clock.seconds(), 1) + "s");
  clock = {};
  const auto out = encoder.encode(runArgs.text("prompt"), kinds, images, std::nullopt, kPictureLabel);
  // Evaluated before the clock is read, so the printed time includes computing the context.
  core::eval(out.context);
  say("encoded " + std::to_string(out.context.size(0)) + " tokens in " + fixed(clock.seconds(), 2) + "s, peak " +
      Ideogram4Parity::peakText());
  // Positions are compared only if both sides have them; otherwise the line is left out without a
  // message.
  if (out.positions && dump.has("position_ids")) {
    const at::Tensor& theirs = dump.array("position_ids");
    // As with the images, only the number of elements has to agree, and a different number is
    // reported as infinity.
    const float err = out.positions->numel() == theirs.numel()
                          ? (out.positions->reshape({-1}) - theirs.to(at::kFloat).reshape({-1})).abs().max().item<float>()
                          : std::numeric_limits<float>::infinity();
    char line[64];
    std::snprintf(line, sizeof line, "  positions max abs err %.3g", static_cast<double>(err));
    say(line);
  }
  // The conversion to kInt matches the int pointer used below, and contiguous memory lets the tags
  // be copied as one range. Comparing the vectors then also catches a difference in length.
  const at::Tensor tags = dump.array("token_tags").to(at::kInt).reshape({-1}).contiguous();
  const std::vector<int> theirs(tags.data_ptr<int>(), tags.data_ptr<int>() + tags.numel());
  say(std::string("  token tags ") + (theirs == out.tags ? "identical" : "DIFFER"));
  H3Forward::report("context", out.context, dump.array("context"));
}

}  // namespace velmora

namespace velmora {

// The folder is optional here because runH3Tokenize falls back to "."; the two commands below
// insist on --dump.
const CommandHelp& h3TokenizeHelp() {
  static const CommandHelp help{
      "usage: velmora h3-tokenize --dump <dir> [--tokenizer <dir>]\n"
      "H3 prompt presentation against a text-encoder dump.",
      {
          {"--dump", "<dir>", "the text-encoder dump folder (its te.json); default the current folder"},
          {"--tokenizer", "<dir>", "the tokenizer folder; default the installed qwen25_tokenizer"},
      }};
  return help;
}

// Offers no further option, in keeping with requireDump, which refuses anything besides --dump and
// its folder.
const CommandHelp& h3RefImagesHelp() {
  static const CommandHelp help{"usage: h3-refimages --dump <dir>\n"
                                "Reference image loading and preprocessing against a text-encoder dump.",
                                {SharedOptions::dump("the text-encoder dump tool")}};
  return help;
}

const CommandHelp& h3EncodeHelp() {
  static const CommandHelp help{"usage: h3-encode --dump <dir>\n"
                                "The full H3 conditioning against a text-encoder dump; the encoder is "
                                "text_encoders/ + te.json's \"clip\" under the models root.",
                                {SharedOptions::dump("the text-encoder dump tool")}};
  return help;
}
}  // namespace velmora
