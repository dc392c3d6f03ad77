/*
 * Turns text into token ids and back. Encoding cuts out added tokens, normalises each remaining
 * piece, splits it into words with a regex, spells the bytes of each word as printable characters
 * and merges that spelling by rank before looking the symbols up in the vocabulary. Decoding looks
 * up each id, gathers the spelled text and maps it back to bytes. Both directions share one byte
 * alphabet, built on first use, and the tables in Impl, which the constructors fill and later
 * calls only read.
 */
#include "VelmoraCore/BPETokenizer.hpp"

#include "VelmoraCore/BPEMerge.hpp"

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace core {

namespace {

// The order of the alternatives matters, since the first that matches wins. Digits come out one at
// a time, and a run of blanks gives up its last one to the word after it: "a  b" splits into "a",
// " " and " b".
constexpr const char* kPreTokenizePattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
    "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// Two bytes at most are enough here: the alphabet's largest code point is 0x143, well below the
// 0x800 where a third byte starts.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A one-to-one map between the 256 byte values and printable characters, so that any bytes can be
// handled as text and recovered exactly.
struct ByteAlphabet {
  std::array<uint32_t, 256> toChar{};
  std::array<std::string, 256> spelled;
  std::unordered_map<uint32_t, uint8_t> toByte;
  ByteAlphabet() {
    uint32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      // These bytes stand for themselves; the other 68 take code points from 0x100 up in byte
      // order. The space, 0x20, follows 32 control bytes and so becomes 0x120.
      bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      toChar[b] = printable ? static_cast<uint32_t>(b) : next++;
      appendUtf8(spelled[b], toChar[b]);
      toByte[toChar[b]] = static_cast<uint8_t>(b);
    }
  }
};

const ByteAlphabet& alphabet() {
  static const ByteAlphabet table;
  return table;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError(path + ": cannot read: no such file");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw TokenizerError(path + ": cannot read");
  return buffer.str();
}

nlohmann::json parseJson(const std::string& path, const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw TokenizerError(path + ": " + e.what());
  }
}

bool isUtf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  // With no output buffer, valid text normally ends in a buffer overflow status, which is
  // expected. Only the two malformed-input codes count as a refusal.
  return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_CHAR_FOUND;
}

BPETokenizer::Vocab readVocab(const std::string& directory) {
  const std::string path = directory + "/vocab.json";
  auto json = parseJson(path, readText(path));
  if (!json.is_object()) throw TokenizerError("vocab.json is not a string→int map");
  BPETokenizer::Vocab vocab;
  vocab.reserve(json.size());
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (!it.value().is_number_integer()) throw TokenizerError("vocab.json is not a string→int map");
    vocab.emplace(it.key(), it.value().get<int64_t>());
  }
  return vocab;
}

BPETokenizer::Merges readMerges(const std::string& directory) {
  std::string path = directory + "/merges.txt";
  std::string text = readText(path);
  if (!isUtf8(text)) throw TokenizerError(path + ": not valid UTF-8 text");
  BPETokenizer::Merges merges;
  size_t start = 0;
  // The bound is inclusive, yet the loop ends: the last line sets start to size + 1. A final
  // newline only yields one more empty line, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // Only the version header is skipped, not other lines starting with "#", because "#" can
    // itself be the left half of a merge. Skipped lines take no rank, as ranks are positions in
    // the returned list.
    if (line.empty() || line.starts_with("#version")) continue;
    size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    size_t space = line.find(' ', first);
    if (space == std::string_view::npos) continue;
    std::string_view left = line.substr(first, space - first);
    std::string_view right = line.substr(space + 1);
    if (left.empty() || right.empty()) continue;
    merges.emplace_back(std::string(left), std::string(right));
  }
  return merges;
}

// Reads an optionally signed decimal id, such as "+5" or "-12", and gives nothing for other text.
// The limit of 18 digits keeps the sum inside int64_t, whose maximum has 19.
std::optional<int64_t> parseTokenId(const std::string& key) {
  size_t i = (!key.empty() && (key[0] == '+' || key[0] == '-')) ? 1 : 0;
  if (i == key.size() || key.size() - i > 18) return std::nullopt;
  int64_t value = 0;
  for (size_t k = i; k < key.size(); ++k) {
    if (key[k] < '0' || key[k] > '9') return std::nullopt;
    value = value * 10 + (key[k] - '0');
  }
  return key[0] == '-' ? -value : value;
}

BPETokenizer::Vocab readAddedTokens(const std::string& directory) {
  BPETokenizer::Vocab added;
  std::string path = directory + "/tokenizer_config.json";
  std::ifstream probe(path, std::ios::binary);
  // The config is optional, so a file that cannot be opened means no added tokens. One that opens
  // but holds malformed JSON still throws below.
  if (!probe) return added;
  std::string text;
  try {
    text = readText(path);
  } catch (const std::exception&) {
    return added;
  }
  auto json = parseJson(path, text);
  if (!json.is_object() || !json.contains("added_tokens_decoder")) return added;
  const auto& table = json["added_tokens_decoder"];
  if (!table.is_object()) return added;
  // A single entry that is not an object discards the whole table, whereas an entry with a bad id
  // or content is skipped alone in the next loop.
  for (const auto& entry : table) {
    if (!entry.is_object()) return added;
  }
  for (auto it = table.begin(); it != table.end(); ++it) {
    auto id = parseTokenId(it.key());
    auto content = it.value().find("content");
    if (!id || content == it.value().end() || !content->is_string()) continue;
    added[content->get<std::string>()] = *id;
  }
  return added;
}

}  // namespace

struct BPETokenizer::Impl {
  Vocab vocab;
  std::unordered_map<int64_t, std::string> inverseVocab;
  MergeRanks mergeRanks;
  Vocab addedTokens;
  std::vector<std::string> addedTexts;  // non-empty added-token texts, for splitting
  std::unique_ptr<icu::RegexPattern> pattern;

  std::vector<std::string_view> splitOnAddedTokens(std::string_view text) const;
  void encodeWord(std::string_view word, std::vector<int64_t>& out) const;
};

BPETokenizer::BPETokenizer(const std::string& directory,
                           const std::map<std::string, int64_t>& extraTokens) {
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) {
    throw TokenizerError(directory + ": no such folder; a tokenizer folder holds vocab.json, merges.txt and "
                         "tokenizer_config.json, from the text encoder's published model repository");
  }
  Vocab vocab = readVocab(directory);
  Merges merges = readMerges(directory);
  Vocab added = readAddedTokens(directory);
  for (const auto& [text, id] : extraTokens) added[text] = id;
  // The tables go through the other constructor, so both ways of building share the same rank and
  // inverse-map rules.
  BPETokenizer built(vocab, merges, added);
  impl_ = std::move(built.impl_);
}

BPETokenizer::BPETokenizer(const Vocab& vocab, const Merges& merges, const Vocab& addedTokens)
    : impl_(std::make_unique<Impl>()) {
  impl_->vocab = vocab;
  // Two texts with one id keep the smallest text, whatever the map's order.
  for (const auto& [text, id] : vocab) {
    auto [it, inserted] = impl_->inverseVocab.emplace(id, text);
    if (!inserted && text < it->second) it->second = text;
  }
  // Assigned after the vocabulary and overwriting it: an id that both tables use decodes to the
  // added token's text.
  for (const auto& [text, id] : addedTokens) impl_->inverseVocab[id] = text;
  impl_->addedTokens = addedTokens;
  // An empty text would match at the cursor with length zero, and splitOnAddedTokens would never
  // advance.
  for (const auto& [text, id] : addedTokens)
    if (!text.empty()) impl_->addedTexts.push_back(text);
  std::sort(impl_->addedTexts.begin(), impl_->addedTexts.end());
  // A lower index merges earlier. A pair listed twice keeps its later index, because the
  // assignment overwrites.
  for (size_t i = 0; i < merges.size(); ++i)
    impl_->mergeRanks[TokenPair{merges[i].first, merges[i].second}] = static_cast<int>(i);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  impl_->pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kPreTokenizePattern),
                                                  0, parseError, status));
  if (U_FAILURE(status)) throw TokenizerError(std::string("pre-tokenizer pattern: ") + u_errorName(status));
}

BPETokenizer::~BPETokenizer() = default;

const BPETokenizer::Vocab& BPETokenizer::addedTokens() const { return impl_->addedTokens; }

std::string BPETokenizer::byteLevelEncode(std::string_view bytes) {
  const auto& table = alphabet();
  std::string out;
  // One byte is spelled with one or two, so twice the input is an upper bound.
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += table.spelled[b];
  return out;
}

// Cuts the text into pieces that join up to the original, each either an added token or the text
// between two. The earliest occurrence wins, and at the same position the longest: with tokens
// "<a>" and "<a><b>", "x<a><b>y" gives "x", "<a><b>", "y".
std::vector<std::string_view> BPETokenizer::Impl::splitOnAddedTokens(std::string_view text) const {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  if (addedTexts.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  // Next occurrence of each token at or after the cursor; refreshed only when passed.
  std::vector<size_t> next(addedTexts.size());
  for (size_t t = 0; t < addedTexts.size(); ++t) next[t] = text.find(addedTexts[t]);
  size_t cursor = 0;
  while (cursor < text.size()) {
    size_t best = std::string_view::npos;
    size_t bestLength = 0;
    for (size_t t = 0; t < addedTexts.size(); ++t) {
      // An occurrence can fall behind the cursor when it overlaps the token just taken. A token
      // that is not found stays at npos and is not searched for again.
      if (next[t] != std::string_view::npos && next[t] < cursor) next[t] = text.find(addedTexts[t], cursor);
      if (next[t] == std::string_view::npos) continue;
      if (next[t] < best || (next[t] == best && addedTexts[t].size() > bestLength)) {
        best = next[t];
        bestLength = addedTexts[t].size();
      }
    }
    if (best == std::string_view::npos) {
      pieces.push_back(text.substr(cursor));
      break;
    }
    if (best > cursor) pieces.push_back(text.substr(cursor, best - cursor));
    pieces.push_back(text.substr(best, bestLength));
    cursor = best + bestLength;
  }
  return pieces;
}

void BPETokenizer::Impl::encodeWord(std::string_view word, std::vector<int64_t>& out) const {
  // Must outlive the loop, since the merged symbols are views into it.
  std::string spelled = byteLevelEncode(word);
  for (std::string_view symbol : bpeMerge(spelled, mergeRanks)) {
    auto it = vocab.find(std::string(symbol));
    // A symbol without a vocabulary entry adds no id and raises no error.
    if (it != vocab.end()) out.push_back(it->second);
  }
}

namespace {
std::string normalizedNFC(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normalized = nfc->normalize(source, status);
  if (U_FAILURE(status)) throw TokenizerError(std::string("NFC normalisation: ") + u_errorName(status));
  std::string utf8;
  normalized.toUTF8String(utf8);
  return utf8;
}
}  // namespace

std::vector<int64_t> BPETokenizer::encode(std::string_view text) const {
  std::vector<int64_t> ids;
  UErrorCode status = U_ZERO_ERROR;
  // Added tokens are cut out of the text as it stands and only the text between them is
  // normalised: a combining mark after a token must not compose with the token's last character.
  for (std::string_view piece : impl_->splitOnAddedTokens(text)) {
    // Text between tokens cannot match here, because the split would have cut it out as a token.
    auto added = impl_->addedTokens.find(std::string(piece));
    if (added != impl_->addedTokens.end()) {
      ids.push_back(added->second);
      continue;
    }
    // Named rather than passed as a temporary: the matcher refers to this string and does not copy
    // it.
    const icu::UnicodeString unicodePiece = icu::UnicodeString::fromUTF8(normalizedNFC(piece));
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(unicodePiece, status));
    if (U_FAILURE(status)) throw TokenizerError(std::string("pre-tokenizer: ") + u_errorName(status));
    // The backtracking stack grows with a run of blanks; it lives on the heap, so no fixed cap.
    matcher->setStackLimit(0, status);
    std::string word;
    while (matcher->find(status) && U_SUCCESS(status)) {
      word.clear();
      matcher->group(status).toUTF8String(word);
      impl_->encodeWord(word, ids);
    }
    // The loop also stops when the regex engine fails, so the status tells an error apart from the
    // end of the text.
    if (U_FAILURE(status)) throw TokenizerError(std::string("pre-tokenizer: ") + u_errorName(status));
  }
  return ids;
}

namespace {
// Maps spelled characters back to their bytes, dropping those outside the alphabet, and appends
// the bytes as text. Sequences that are not valid UTF-8 come out as U+FFFD.
void appendByteLevelDecoded(std::string& result, const std::string& pending) {
  if (pending.empty()) return;
  const auto& table = alphabet();
  std::string bytes;
  icu::UnicodeString chars = icu::UnicodeString::fromUTF8(pending);
  for (int32_t i = 0; i < chars.length();) {
    UChar32 cp = chars.char32At(i);
    i += U16_LENGTH(cp);
    auto it = table.toByte.find(static_cast<uint32_t>(cp));
    if (it != table.toByte.end()) bytes.push_back(static_cast<char>(it->second));
  }
  icu::UnicodeString::fromUTF8(bytes).toUTF8String(result);
}
}  // namespace

std::string BPETokenizer::decode(const std::vector<int64_t>& ids, bool skipAdded) const {
  std::string result;
  // Ordinary tokens are collected and decoded together because one character's bytes may be spread
  // over several. If the two bytes of "é", C3 and A9, came from two tokens, decoding each alone
  // would give two replacement characters.
  std::string pending;
  for (int64_t id : ids) {
    auto it = impl_->inverseVocab.find(id);
    if (it == impl_->inverseVocab.end()) continue;
    const std::string& token = it->second;
    auto added = impl_->addedTokens.find(token);
    // The id is compared as well: a vocabulary entry that shares an added token's text under
    // another id is decoded as an ordinary token.
    if (added != impl_->addedTokens.end() && added->second == id) {
      // Flushed even when the added token is skipped, so the order is kept and bytes on either
      // side of it never join into one character.
      appendByteLevelDecoded(result, pending);
      pending.clear();
      if (!skipAdded) result += token;
    } else {
      pending += token;
    }
  }
  appendByteLevelDecoded(result, pending);
  return result;
}

}  // namespace core
