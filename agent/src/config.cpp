/*
 * Builds the agent's settings from environment variables, starting from the defaults in Config.
 * Each lookup goes through read_var, which rejects invalid UTF-8, trims, and treats a blank value
 * as missing, so the parsers see clean text and a blank variable keeps its default. Switches, the
 * backend name and the parent pid are then checked strictly, and a bad value throws instead of
 * falling back.
 */
#include "config.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8Text.hpp"

#include <cstdlib>

#include "error.hpp"

namespace agent::config {
namespace {


// Accepts an optional sign and digits only, and gives a value from 1 to 2147483647. "+42" gives
// 42; "-5", "0", "12a" and a lone "-" give nullopt.
std::optional<int> parse_pid(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so the accumulator can't overflow however long the text is.
    // 2147483648 itself passes here and is refused by the range test below.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value <= 0 || value > 2147483647LL) return std::nullopt;
  return static_cast<int>(value);
}

// A missing or blank variable takes the fallback, but one that is set and unreadable throws, so a
// typo can't silently pick the default.
bool read_bool(const char* name, bool fallback) {
  auto value = read_var(name);
  if (!value) return fallback;
  auto parsed = parse_bool(*value);
  if (!parsed) throw Error(std::string(name) + " must be true or false, got " + agent::quoted(*value));
  return *parsed;
}

}  // namespace

std::string trim(const std::string& text) {
  // ASCII white space plus the Unicode spaces that appear in environment values.
  static const char* kSpaces[] = {"\xc2\x85", "\xc2\xa0", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                                  "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
                                  "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
                                  "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                  "\xe3\x80\x80", "\xe1\x9a\x80"};
  // Gives the byte length of the space that starts at pos, or with back set the one that ends just
  // before pos; 0 means no space there. Callers must keep pos inside the text.
  auto space_at = [&](const std::string& s, size_t pos, bool back) -> size_t {
    unsigned char c = back ? s[pos - 1] : s[pos];
    if (c == ' ' || (c >= 9 && c <= 13)) return 1;
    for (auto* sp : kSpaces) {
      std::string_view v(sp);
      if (!back && s.compare(pos, v.size(), v) == 0) return v.size();
      if (back && pos >= v.size() && s.compare(pos - v.size(), v.size(), v) == 0) return v.size();
    }
    return 0;
  };
  // The ends move by whole characters: for a no-break space (two bytes) followed by "x", b goes
  // from 0 to 2. Text made only of spaces leaves b equal to e and gives an empty string.
  size_t b = 0, e = text.size();
  while (b < e) {
    size_t n = space_at(text, b, false);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = space_at(text, e, true);
    if (!n) break;
    e -= n;
  }
  return text.substr(b, e - b);
}

std::optional<std::string> read_var(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string value(raw);
  // Checked before trimming, since trim matches multi-byte spaces byte by byte and relies on whole
  // characters.
  if (!support::isValidUtf8(value)) return std::nullopt;
  value = trim(value);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool(const std::string& text) {
  std::string lower = support::toLower(text);
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

Config Config::from_env() {
  Config c;
  if (auto v = read_var("TREVIK_MODELS_DIR")) {
    c.models_dir = *v;
    // Set only when the variable holds a usable value, so mounted tells a given folder from the
    // default one.
    c.mounted = true;
  }
  c.start_backend = read_bool("START_COMFYUI", true);
  c.global = read_bool("TREVIK_GLOBAL", false);
  if (auto v = read_var("TREVIK_AGENT_BACKEND")) {
    // The match is case-sensitive, unlike the switches read by parse_bool.
    if (*v == "comfyui") c.backend = Backend::ComfyUI;
    else if (*v == "velmora") c.backend = Backend::Velmora;
    else throw Error("TREVIK_AGENT_BACKEND must be comfyui or velmora, got " + agent::quoted(*v));
  }
  if (auto v = read_var("TREVIK_PARENT_PID")) {
    c.parent_pid = parse_pid(*v);
    if (!c.parent_pid) throw Error("TREVIK_PARENT_PID must be a process id, got " + agent::quoted(*v));
  }
  auto key = read_var("TREVIK_MACHINE_KEY");
  if (!key) throw Error("TREVIK_MACHINE_KEY is not set");
  c.machine_key = *key;
  auto url = read_var("TREVIK_CONVEX_URL");
  if (!url) throw Error("TREVIK_CONVEX_URL is not set");
  c.convex_url = *url;
  if (auto v = read_var("COMFYUI_URL")) c.comfyui_url = *v;
  if (auto v = read_var("COMFYUI_DIR")) c.comfyui_dir = *v;
  if (auto v = read_var("TREVIK_IMAGE_TAG")) c.image_tag = *v;
  if (auto v = read_var("HF_BIN")) c.hf_bin = *v;
  if (auto v = read_var("VELMORA_DATA")) c.velmora_data = *v;
  if (auto v = read_var("VELMORA_VERSION_FILE")) c.velmora_version_file = *v;
  if (auto v = read_var("VELMORA_SERVER_BIN")) c.velmora_server_bin = *v;
  c.velmora_server_token = read_var("VELMORA_SERVER_TOKEN");
  if (auto v = read_var("TREVIK_CLAIM_SOCKET")) c.claim_socket = *v;
  c.claim_token = read_var("TREVIK_CLAIM_TOKEN");
  if (auto v = read_var("TREVIK_CLAIM_RESOURCE")) c.claim_resource = *v;
  if (auto v = read_var("TREVIK_CLAIM_NAME")) c.claim_name = *v;
  if (auto v = read_var("TREVIK_ROOT")) c.trevik_root = *v;
  return c;
}

}  // namespace agent::config
