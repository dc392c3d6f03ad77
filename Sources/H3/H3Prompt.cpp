/*
 * Turns a prompt into the items the model reads and resolves its timed blocks. Routed::parse scans
 * the text line by line, drops the tag lines and keeps the rest as pieces, each tied to its block
 * number. The texts of those pieces can go to present(), which puts the reference labels first and
 * encodes each piece on its own. textSegments() encodes the same pieces the same way, so its
 * counts match the rows present() produced, provided both calls use one tokenizer.
 */
#include "H3/H3Prompt.hpp"

#include <charconv>
#include <string_view>

namespace h3 {
namespace {

void appendTokens(std::vector<H3Prompt::Item>& items, const core::BPETokenizer& tokenizer, const std::string& text) {
  for (int64_t id : tokenizer.encode(text)) items.push_back(H3Prompt::Item::token(id));
}

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty, since an empty one matches at every position.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The whole text as a C-locale decimal number.
std::optional<double> decimal(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A partial parse counts as a failure: "1.2.3" stops after "1.2" and gives none, as does a value
  // out of range for double.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The carriage return is in the set, so lines with CRLF endings still match the tags.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A scanner over one line for the two tag forms
//   ^\s*<time\s+([0-9.]+)\s*-\s*([0-9.]+)(?:\s+for=(video|audio))?\s*>\s*$   and   ^\s*</time>\s*$
// written out by hand: prompts are outside input, and a backtracking regex engine recurses per
// character on long lines.
struct Scan {
  const std::string& s;
  size_t i = 0;
  size_t blanks() {
    const size_t from = i;
    while (i < s.size() && blank(s[i])) ++i;
    return i - from;
  }
  // Advances only on a match, so a caller can try another word at the same position. The index
  // never passes the end of the line, which keeps compare() from throwing.
  bool word(std::string_view w) {
    if (s.compare(i, w.size(), w) != 0) return false;
    i += w.size();
    return true;
  }
  // Collects digits and dots without judging them: "1.2.3" still makes a tag here and is rejected
  // later by decimal(), so it ends in an error and not in prompt text.
  std::string number() {
    const size_t from = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    return s.substr(from, i - from);
  }
  bool atEnd() {
    blanks();
    return i == s.size();
  }
};

struct OpenTag {
  std::string start, end, audience;
};

std::optional<OpenTag> openTag(const std::string& line) {
  Scan sc{line};
  sc.blanks();
  // At least one blank must follow the name, so "<timer" stays ordinary text.
  if (!sc.word("<time") || sc.blanks() == 0) return std::nullopt;
  OpenTag tag;
  tag.start = sc.number();
  sc.blanks();
  if (tag.start.empty() || !sc.word("-")) return std::nullopt;
  sc.blanks();
  tag.end = sc.number();
  if (tag.end.empty()) return std::nullopt;
  // The audience is optional. Without it the scan returns to this position, and "<time 0-2.5 >"
  // still matches. An audience other than video or audio makes the whole line ordinary text.
  const size_t before = sc.i;
  if (sc.blanks() > 0 && sc.word("for=")) {
    if (sc.word("video")) tag.audience = "video";
    else if (sc.word("audio")) tag.audience = "audio";
    else return std::nullopt;
  } else {
    sc.i = before;
  }
  sc.blanks();
  if (!sc.word(">") || !sc.atEnd()) return std::nullopt;
  return tag;
}

bool closeTag(const std::string& line) {
  Scan sc{line};
  sc.blanks();
  return sc.word("</time>") && sc.atEnd();
}

// A text with n newlines gives n + 1 lines, so a trailing newline yields a last empty line and an
// empty text yields one empty line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

const std::map<std::string, int64_t>& H3Prompt::extraTokens() {
  static const std::map<std::string, int64_t> tokens{
      {"<d>", 151669},
      {"</d>", 151670},
      {"<|cutoff|>", 151671},
      {"<|lyrics_start|>", 151672},
      {"<|lyrics_end|>", 151673},
      {"<|caption_start|>", 151674},
      {"<|caption_end|>", 151675},
  };
  return tokens;
}

std::unique_ptr<core::BPETokenizer> H3Prompt::tokenizer(const std::string& directory) {
  return std::make_unique<core::BPETokenizer>(directory, extraTokens());
}

std::vector<H3Prompt::Item> H3Prompt::present(const std::string& prompt, const std::vector<Reference>& references,
                                              const core::BPETokenizer& tokenizer,
                                              const std::optional<std::vector<std::string>>& pieces,
                                              const std::string& pictureLabel) {
  std::vector<Item> items;
  int64_t images = 0, audios = 0;
  for (Reference ref : references) {
    if (ref == Reference::audio) {
      appendTokens(items, tokenizer, "<Audio " + std::to_string(++audios) + ">: ");
      continue;
    }
    // The label counts images from 1, while the image item below carries the index from 0. Audio
    // references have their own count and add a text label but no item of their own kind.
    const std::string label = replaceAll(pictureLabel, "%d", std::to_string(images + 1));
    if (!label.empty()) appendTokens(items, tokenizer, label);
    items.push_back(Item::token(visionStart));
    items.push_back(Item::image(images));
    items.push_back(Item::token(visionEnd));
    ++images;
  }
  // When pieces are given they replace the prompt entirely. Each is encoded separately, because
  // tokens merged across a piece boundary would belong to no single segment.
  const std::vector<std::string> texts = pieces ? *pieces : std::vector<std::string>{prompt};
  for (const std::string& text : texts)
    if (!text.empty()) appendTokens(items, tokenizer, text);
  // An empty prompt without labels still gives one item.
  if (items.empty()) items.push_back(Item::token(pad));
  return items;
}

std::optional<H3Prompt::Routed> H3Prompt::Routed::parse(const std::string& prompt) {
  Routed routed;
  std::vector<Piece> lines;
  int block = 0;
  for (const std::string& line : splitLines(prompt)) {
    if (const auto tag = openTag(line)) {
      if (block != 0) throw H3PromptError("nested <time> tag: " + line);
      const auto start = decimal(tag->start), end = decimal(tag->end);
      if (!start || !end || *start >= *end) throw H3PromptError("bad <time> span: " + line);
      if (routed.spans.size() >= H3VSARoute::kMaxSpans) throw H3PromptError("more than 32 <time> blocks");
      routed.spans.push_back({*start, *end});
      routed.audiences.push_back(tag->audience == "video"   ? H3VSARoute::Audience::video
                                 : tag->audience == "audio" ? H3VSARoute::Audience::audio
                                                            : H3VSARoute::Audience::all);
      // The block number is the 1-based position of its span, leaving 0 for text outside the
      // blocks.
      block = static_cast<int>(routed.spans.size());
    } else if (closeTag(line)) {
      if (block == 0) throw H3PromptError("</time> without <time>");
      block = 0;
    } else {
      lines.push_back({line, block});
    }
  }
  if (block != 0) throw H3PromptError("unclosed <time> tag");
  for (size_t i = 0; i < lines.size(); ++i) {
    // Puts back the newline that splitting removed, except after the last kept line. "a", a tagged
    // "b" and "c" on separate lines become "a\n" in segment 0, "b\n" in segment 1 and "c" in
    // segment 0.
    std::string text = lines[i].text + (i + 1 < lines.size() ? "\n" : "");
    if (!routed.pieces.empty() && routed.pieces.back().segment == lines[i].segment)
      routed.pieces.back().text += text;
    else
      routed.pieces.push_back({std::move(text), lines[i].segment});
  }
  // Tested after the syntax checks, so a stray closing tag throws even in a prompt without blocks.
  if (routed.spans.empty()) return std::nullopt;
  return routed;
}

std::vector<int32_t> H3Prompt::Routed::textSegments(int64_t textRows, const core::BPETokenizer& tokenizer) const {
  if (textRows < 0) throw std::invalid_argument("textSegments: negative text row count");
  std::vector<int64_t> counts;
  int64_t total = 0;
  for (const Piece& piece : pieces) {
    counts.push_back(piece.text.empty() ? 0 : static_cast<int64_t>(tokenizer.encode(piece.text).size()));
    total += counts.back();
  }
  if (total > textRows)
    throw std::invalid_argument("textSegments: the prompt pieces hold " + std::to_string(total) +
                                " tokens, more than the " + std::to_string(textRows) + " text rows");
  // The surplus rows come first because present() puts the labels before the text. With 10 rows
  // and pieces of 2, 3 and 1 tokens in segments 0, 1, 0, the result is four zeros, then 0 0 1 1 1
  // 0.
  std::vector<int32_t> out(static_cast<size_t>(textRows - total), 0);
  for (size_t p = 0; p < pieces.size(); ++p) out.insert(out.end(), static_cast<size_t>(counts[p]), pieces[p].segment);
  return out;
}

std::vector<std::string> H3Prompt::Routed::texts() const {
  std::vector<std::string> out;
  for (const Piece& p : pieces) out.push_back(p.text);
  return out;
}

}  // namespace h3
