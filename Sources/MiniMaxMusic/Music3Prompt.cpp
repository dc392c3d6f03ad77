/*
 * Builds the text prompt from a caption and lyrics, and loads the tokenizer stored in the
 * checkpoint. build() joins the results of cleanCaption() and normalizeLyrics() between fixed
 * marker tokens. Public functions exchange UTF-8 strings, while the work inside is done on ICU's
 * UTF-16 strings with one shared set of compiled patterns. tokenizer() parses the embedded JSON
 * and refuses it if three marker tokens do not have the ids this code relies on.
 */
#include "MiniMaxMusic/Music3Prompt.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "VelmoraCore/BPETokenizer.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace music3::Music3Prompt {
namespace {

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;

// The patterns are literals in this code, so a failure to compile is reported as a logic error
// rather than as bad input.
std::unique_ptr<RegexPattern> compile(const char* source, uint32_t flags = 0) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse;
  std::unique_ptr<RegexPattern> pattern(
      RegexPattern::compile(UnicodeString::fromUTF8(source), flags, parse, status));
  if (U_FAILURE(status)) throw std::logic_error(std::string("bad pattern ") + source);
  return pattern;
}

// The heading and bullet patterns are applied to one line at a time, so ^ can mean the start of
// the text. The rule pattern runs on the joined text and needs the multiline flag for ^ and $ to
// match at each line.
struct Patterns {
  std::unique_ptr<RegexPattern> specialTag = compile(R"(<\|([^|]*)\|>)");
  std::unique_ptr<RegexPattern> heading = compile(R"(^\s{0,3}#{1,6}\s+)");
  std::unique_ptr<RegexPattern> bullet = compile(R"(^\s*[*+-]\s+)");
  std::unique_ptr<RegexPattern> bold = compile(R"(\*\*([^*]+)\*\*)");
  // The lookarounds refuse an asterisk next to another one, so *x* matches but **x** does not.
  std::unique_ptr<RegexPattern> italic = compile(R"((?<!\*)\*([^*\n]+)\*(?!\*))");
  std::unique_ptr<RegexPattern> rule = compile(R"(^\s*[-*_]{3,}\s*$)", UREGEX_MULTILINE);
  std::unique_ptr<RegexPattern> blankRuns = compile(R"(\n{2,})");
  // The whitespace on both sides belongs to the match, so it disappears when the text is split at
  // the tags.
  std::unique_ptr<RegexPattern> lyricTag = compile(R"(\s*(\[[^\]]+\])\s*)");
};

// Compiled once, thread-safely, on first use.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

std::string utf8(const UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// `with` follows ICU's replacement syntax, where $1 inserts the first group. The matcher refers to
// `text` without copying it, so `text` must outlive it.
UnicodeString replaceAll(const RegexPattern& pattern, const UnicodeString& text, const char* with) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> matcher(pattern.matcher(text, status));
  UnicodeString out = matcher->replaceAll(UnicodeString::fromUTF8(with), status);
  if (U_FAILURE(status)) throw std::runtime_error("regular expression failed");
  return out;
}

UnicodeString replaceFirst(const RegexPattern& pattern, const UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> matcher(pattern.matcher(text, status));
  UnicodeString out = matcher->replaceFirst(UnicodeString(), status);
  if (U_FAILURE(status)) throw std::runtime_error("regular expression failed");
  return out;
}

bool isSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Moves by whole code points, so a surrogate pair is never split. Text made only of whitespace
// gives an empty string.
UnicodeString trimmed(const UnicodeString& text) {
  int32_t begin = 0, end = text.length();
  while (begin < end && isSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t before = text.moveIndex32(end, -1);
    if (!isSpace(text.char32At(before))) break;
    end = before;
  }
  return UnicodeString(text, begin, end - begin);
}

// «<|BPM 120|>» → «BPM is 120»; «<|pop|>» → «pop».
UnicodeString tagText(const UnicodeString& inner) {
  UnicodeString text = trimmed(inner);
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    if (isSpace(text.char32At(i))) {
      // Only the first whitespace becomes \" is \", and trimming the tail absorbs any run after
      // it. A tag without inner whitespace falls through and is returned as it is.
      UnicodeString head(text, 0, i);
      UnicodeString tail(text, text.moveIndex32(i, 1));
      return head + UNICODE_STRING_SIMPLE(" is ") + trimmed(tail);
    }
  }
  return text;
}

// Copies the text between matches unchanged and each tag through tagText(), so «A <|BPM 120|>
// song» becomes «A BPM is 120 song». `copied` marks the end of the last match, and the text after
// it is added once the loop ends.
UnicodeString expandTags(const UnicodeString& caption) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> m(patterns().specialTag->matcher(caption, status));
  UnicodeString out;
  int32_t copied = 0;
  while (m->find(status) && U_SUCCESS(status)) {
    int32_t start = m->start(status), end = m->end(status);
    out.append(caption, copied, start - copied);
    out.append(tagText(m->group(1, status)));
    copied = end;
  }
  out.append(caption, copied, caption.length() - copied);
  return out;
}

// The same set of line breaks as Python's str.splitlines, which is wider than CR and LF.
bool isLineBreak(UChar32 c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

UnicodeString cleanLine(UnicodeString line) {
  const Patterns& p = patterns();
  // The heading mark goes first, so that a bullet behind it then stands at the line start: «## -
  // Title» becomes «Title».
  line = replaceFirst(*p.heading, line);
  line = replaceFirst(*p.bullet, line);
  // Bold comes before italic so that nested marks unwrap: «***x***» becomes «*x*» here and «x»
  // below. The comparison ends the loop when an unpaired ** is left that the pattern cannot match.
  while (line.indexOf(UNICODE_STRING_SIMPLE("**")) >= 0) {
    UnicodeString next = replaceAll(*p.bold, line, "$1");
    if (next == line) break;
    line = next;
  }
  line = replaceAll(*p.italic, line, "$1");
  return UnicodeString::fromUTF8(rstrip(utf8(line)));
}

UnicodeString deleteAll(UnicodeString text, const UnicodeString& what) {
  text.findAndReplace(what, UnicodeString());
  return text;
}

}  // namespace

// Breaks are dropped and a final one adds no empty line, so «a\r\nb\n» gives «a» and «b», while
// «a\n\nb» keeps the empty line between. Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  UnicodeString u = UnicodeString::fromUTF8(text);
  std::vector<std::string> lines;
  int32_t start = 0, i = 0;
  while (i < u.length()) {
    UChar32 c = u.char32At(i);
    int32_t next = u.moveIndex32(i, 1);
    if (isLineBreak(c)) {
      lines.push_back(utf8(UnicodeString(u, start, i - start)));
      // Steps over the LF of a CR LF pair, which would otherwise count as a second, empty line.
      if (c == 0x0D && next < u.length() && u.charAt(next) == 0x0A) ++next;
      start = next;
    }
    i = next;
  }
  if (start < u.length()) lines.push_back(utf8(UnicodeString(u, start)));
  return lines;
}

std::string rstrip(const std::string& text) {
  UnicodeString u = UnicodeString::fromUTF8(text);
  int32_t end = u.length();
  while (end > 0) {
    int32_t before = u.moveIndex32(end, -1);
    UChar32 c = u.char32At(before);
    // The control characters 0x1C to 0x1F lack the Unicode White_Space property, so they are
    // tested separately.
    if (!isSpace(c) && !(c >= 0x1C && c <= 0x1F)) break;
    end = before;
  }
  return utf8(UnicodeString(u, 0, end));
}

// Joining the cleaned lines with LF also turns every other kind of line break into LF and drops a
// final one.
std::string removeMarkdown(const std::string& text) {
  UnicodeString joined;
  bool first = true;
  for (const std::string& line : splitLines(text)) {
    if (!first) joined.append(UChar(0x0A));
    first = false;
    joined.append(cleanLine(UnicodeString::fromUTF8(line)));
  }
  joined = replaceAll(*patterns().rule, joined, "");
  joined = deleteAll(joined, UnicodeString::fromUTF8("\u2022 "));
  // Deletes each run of four spaces wherever it stands, so six spaces leave two.
  joined = deleteAll(joined, UNICODE_STRING_SIMPLE("    "));
  return utf8(joined);
}

std::string cleanCaption(const std::string& caption) {
  UnicodeString text = expandTags(UnicodeString::fromUTF8(caption));
  text = UnicodeString::fromUTF8(removeMarkdown(utf8(text)));
  // Collapsing line breaks comes last because a removed rule leaves an empty line: «a\n---\nb» is
  // «a\n\nb» by now and ends as «a\nb».
  return utf8(replaceAll(*patterns().blankRuns, text, "\n"));
}

// Puts each bracketed tag on its own line in lower case: «[Verse] Hello [Chorus]Hi» becomes
// «[start]\n[verse]\nHello\n[chorus]\nHi». Empty lyrics still give the opening [start] line.
std::string normalizeLyrics(const std::string& lyrics) {
  UnicodeString u = UnicodeString::fromUTF8(lyrics);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> m(patterns().lyricTag->matcher(u, status));
  std::vector<UnicodeString> pieces;
  int32_t copied = 0;
  while (m->find(status) && U_SUCCESS(status)) {
    pieces.emplace_back(u, copied, m->start(status) - copied);
    pieces.push_back(m->group(1, status));
    copied = m->end(status);
  }
  pieces.emplace_back(u, copied);
  UnicodeString joined;
  bool first = true;
  for (UnicodeString& piece : pieces) {
    // Neighbouring tags, or a tag at either end, leave empty pieces; skipping them avoids blank
    // lines.
    if (piece.isEmpty()) continue;
    if (piece.charAt(0) == u'[') piece.toLower(icu::Locale::getRoot());
    if (!first) joined.append(UChar(0x0A));
    first = false;
    joined.append(piece);
  }
  joined.findAndReplace(UNICODE_STRING_SIMPLE(" ^ "), UNICODE_STRING_SIMPLE("\n"));
  return "[start]\n" + utf8(joined);
}

std::string build(const std::string& caption, const std::string& lyrics) {
  return "<|im_start|><|caption_start|>" + cleanCaption(caption) + "<|caption_end|><|lyrics_start|>" +
         normalizeLyrics(lyrics) + "<|lyrics_end|><|im_end|><|audio_start|>";
}

namespace {

// Splits at the first space after any leading ones, so «a b» gives the pair a and b. An entry
// without a second part gives nullopt, and readMerges() skips it.
std::optional<std::pair<std::string, std::string>> mergeFromString(const std::string& entry) {
  size_t begin = entry.find_first_not_of(' ');
  if (begin == std::string::npos) return std::nullopt;
  size_t space = entry.find(' ', begin);
  if (space == std::string::npos || space + 1 >= entry.size()) return std::nullopt;
  return std::make_pair(entry.substr(begin, space - begin), entry.substr(space + 1));
}

// Accepts both forms of merge, a pair of strings or one string with a space. The file's order is
// kept, because in BPE a merge's position is its priority.
core::BPETokenizer::Merges readMerges(const nlohmann::json& merges) {
  core::BPETokenizer::Merges out;
  for (const auto& entry : merges) {
    if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
      out.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
    } else if (entry.is_string()) {
      if (auto pair = mergeFromString(entry.get<std::string>())) out.push_back(*pair);
    }
  }
  return out;
}

void checkSpecial(const core::BPETokenizer& tokenizer, const std::string& token, int64_t id) {
  const auto& added = tokenizer.addedTokens();
  auto it = added.find(token);
  if (it == added.end() || it->second != id) throw core::TokenizerError(token + " is not " + std::to_string(id));
}

}  // namespace

std::unique_ptr<core::BPETokenizer> tokenizer(const core::Checkpoint& checkpoint) {
  // The JSON text is stored as a tensor of bytes. It must be contiguous because the next line
  // reads it through a raw pointer as one run.
  at::Tensor bytes =
      checkpoint.tensor("tokenizer_json", {core::DType::uint8, core::DType::int8}).to(at::kByte).contiguous();
  std::string text(reinterpret_cast<const char*>(bytes.data_ptr<uint8_t>()), bytes.numel());
  nlohmann::json json = nlohmann::json::parse(text);
  // `model` points into `json`, so `json` has to stay alive and unchanged while it is used.
  const auto* model = json.is_object() && json.contains("model") ? &json["model"] : nullptr;
  if (!model || !model->is_object() || !model->contains("vocab") || !(*model)["vocab"].is_object() ||
      !model->contains("merges") || !(*model)["merges"].is_array()) {
    throw core::TokenizerError("tokenizer_json has no BPE model");
  }
  core::BPETokenizer::Vocab vocab;
  for (const auto& [token, id] : (*model)["vocab"].items()) {
    // A single id that is not an integer rejects the whole vocabulary, whereas malformed added
    // tokens below are skipped.
    if (!id.is_number_integer()) throw core::TokenizerError("tokenizer_json has no BPE model");
    vocab[token] = id.get<int64_t>();
  }
  core::BPETokenizer::Vocab added;
  if (json.contains("added_tokens") && json["added_tokens"].is_array()) {
    for (const auto& token : json["added_tokens"]) {
      if (token.is_object() && token.contains("content") && token["content"].is_string() &&
          token.contains("id") && token["id"].is_number_integer()) {
        added[token["content"].get<std::string>()] = token["id"].get<int64_t>();
      }
    }
  }
  auto result = std::make_unique<core::BPETokenizer>(vocab, readMerges((*model)["merges"]), added);
  // Runs after the added tokens are read, so a marker that was skipped or has another id stops
  // loading here instead of yielding wrong prompts.
  checkSpecial(*result, "<|im_start|>", imStart);
  checkSpecial(*result, "<|audio_cfg|>", audioCFG);
  checkSpecial(*result, "<|audio_start|>", audioStart);
  return result;
}

}  // namespace music3::Music3Prompt
