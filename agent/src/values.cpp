/*
 * Converts backend values between their wire JSON, the in-memory variant and the agent's plain
 * JSON. Text passes a depth check before the parser sees it. Wire JSON is walked recursively into
 * a Value, with exact integers, special floats and bytes carried as base64 inside one-key objects.
 * The way out is a visit over the variant, either back to that wire form or to plain JSON, which
 * keeps no type marks and so cannot be turned back into the same value. The functions share no
 * mutable state.
 */
#include "values.hpp"

#include <cmath>
#include <cstring>

#include "Support/JsonDepth.hpp"
#include "error.hpp"

namespace agent::values {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Yields the 8 raw bytes of an int64_t or double, low byte first, so integer 1 becomes 01 followed
// by seven zero bytes.
template <class T>
std::vector<uint8_t> le_bytes(T value) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));  // x86-64 and arm64 are little-endian
  return out;
}

template <class T>
T from_le(const std::vector<uint8_t>& bytes, const char* what) {
  // The copy below reads exactly sizeof(T) bytes, so a shorter or longer payload has to be refused
  // first.
  if (bytes.size() != sizeof(T)) throw Error(std::string("malformed ") + what + " encoding");
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// Declared ahead because from_wire, defined before the body, starts the recursion.
Value from_wire_at(const json& j, int depth);

}  // namespace

namespace {

// Must run before the parse: it scans the flat text, so hostile nesting is refused before a tree
// exists that later code would recurse over.
void check_depth(std::string_view text) {
  if (support::jsonNestsDeeper(text, kMaxDepth))
    throw Error("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
}

}  // namespace

json parse_json(std::string_view text) {
  check_depth(text);
  return json::parse(text);
}

nlohmann::ordered_json parse_ordered(std::string_view text) {
  check_depth(text);
  return nlohmann::ordered_json::parse(text);
}

json to_plain(const nlohmann::ordered_json& j) { return json::parse(j.dump()); }

nlohmann::ordered_json to_ordered(const json& j) { return nlohmann::ordered_json::parse(j.dump()); }

// The variants compare by kind first, so integer 1 and float 1.0 are unequal, and a NaN is unequal
// even to itself.
bool Value::operator==(const Value& o) const { return v == o.v; }

// Takes three bytes at a time as one 24-bit number and emits four 6-bit digits, highest first;
// empty input gives empty text.
std::string base64_encode(const std::vector<uint8_t>& data) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One or two bytes may be left over; a length divisible by three enters neither branch and gets
  // no padding. The bytes of "Ma" (77, 97) split into the digits 19, 22 and 4, giving "TWE=".
  if (i + 1 == data.size()) {
    uint32_t n = data[i] << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = data[i] << 16 | data[i + 1] << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are ready. For "TWE=", the second
// character makes 12 bits, which yields 77 and keeps 4; the third makes 10, which yields 97 and
// keeps 2 that are dropped at the '='.
std::vector<uint8_t> base64_decode(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const char* p = std::strchr(kAlphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a NUL character in the text needs
    // its own test.
    if (!p || !c) throw Error("invalid base64 text");
    acc = acc << 6 | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already emitted stay in the upper part of acc; the cast to one byte cuts them off,
      // and later shifts push them out.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

Value from_wire(const json& j) { return from_wire_at(j, 1); }

namespace {

// The top value has depth 1 and each array or object adds one, so a scalar inside 511 arrays is
// still accepted and one inside 512 is refused.
Value from_wire_at(const json& j, int depth) {
  if (depth > kMaxDepth) throw Error("value nested deeper than " + std::to_string(kMaxDepth) + " levels");
  switch (j.type()) {
    case json::value_t::null: return nullptr;
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    // Plain numbers lose their integer type here, and beyond 2^53 possibly their exact value; only
    // "$integer" carries a full int64_t.
    case json::value_t::number_float: return j.get<double>();
    case json::value_t::string: return j.get<std::string>();
    case json::value_t::array: {
      Array a;
      for (auto& e : j) a.push_back(from_wire_at(e, depth + 1));
      return a;
    }
    case json::value_t::object: {
      // Only an object with a single member can be a typed value: {"$integer": "AQAAAAAAAAA="}
      // becomes integer 1. Any other single key falls through to the loop, which refuses names
      // starting with '$'.
      if (j.size() == 1) {
        // Named through the object's own iterator: items() is a temporary that ends here.
        auto only = j.begin();
        const std::string& key = only.key();
        const json& inner = only.value();
        if (key == "$integer") return from_le<int64_t>(base64_decode(inner.get<std::string>()), "$integer");
        if (key == "$float") return from_le<double>(base64_decode(inner.get<std::string>()), "$float");
        if (key == "$bytes") return Bytes{base64_decode(inner.get<std::string>())};
        if (key == "$set" || key == "$map") throw Error("received a Set or Map, which are no longer supported");
      }
      Object o;
      for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        const json& e = it.value();
        if (!k.empty() && k[0] == '$') throw Error("field name " + agent::quoted(k) + " starts with a '$', which is reserved");
        o.emplace(k, from_wire_at(e, depth + 1));
      }
      return o;
    }
    default: throw Error("unsupported JSON value");
  }
}

}  // namespace

// Inverse of from_wire for the typed forms, recursing through arrays and objects.
json to_wire(const Value& v) {
  return std::visit(
      [](auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return nullptr;
        else if constexpr (std::is_same_v<T, int64_t>) return {{"$integer", base64_encode(le_bytes(x))}};
        else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity, and negative zero could lose its sign as a plain number,
          // so these travel as their raw 8 bytes.
          if (!std::isfinite(x) || (x == 0 && std::signbit(x))) return {{"$float", base64_encode(le_bytes(x))}};
          return x;
        } else if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, Bytes>) return {{"$bytes", base64_encode(x.data)}};
        else if constexpr (std::is_same_v<T, Array>) {
          // Starting from an explicit array keeps an empty one as [], where a default json would
          // be null; the object branch does the same for {}.
          json a = json::array();
          for (auto& e : x) a.push_back(to_wire(e));
          return a;
        } else {
          json o = json::object();
          for (auto& [k, e] : x) o[k] = to_wire(e);
          return o;
        }
      },
      v.v);
}

Object to_args(const json& j) {
  Value v = from_wire(j);
  if (!v.is_object()) throw Error("convex arguments must be an object, got " + debug(v));
  // The kind was checked above, so the get cannot throw, and the map is moved out rather than
  // copied.
  return std::get<Object>(std::move(v.v));
}

json to_json(const Value& v) {
  return std::visit(
      [](auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return nullptr;
        else if constexpr (std::is_same_v<T, int64_t>) return x;
        else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return nullptr;
          // 3.0 becomes 3 while 2.5 stays a float. The bound keeps the cast within int64_t and
          // within the range where doubles hold every integer exactly.
          if (std::trunc(x) == x && std::fabs(x) <= 9007199254740991.0) return static_cast<int64_t>(x);
          return x;
        } else if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, Bytes>) {
          json a = json::array();
          for (auto b : x.data) a.push_back(b);
          return a;
        } else if constexpr (std::is_same_v<T, Array>) {
          json a = json::array();
          for (auto& e : x) a.push_back(to_json(e));
          return a;
        } else {
          json o = json::object();
          for (auto& [k, e] : x) o[k] = to_json(e);
          return o;
        }
      },
      v.v);
}

// Floats and containers print through their wire form, so a NaN appears as its "$float" object;
// bytes show only their count.
std::string debug(const Value& v) {
  return std::visit(
      [&](auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "Null";
        else if constexpr (std::is_same_v<T, int64_t>) return "Int64(" + std::to_string(x) + ")";
        else if constexpr (std::is_same_v<T, double>) return "Float64(" + to_wire(v).dump() + ")";
        else if constexpr (std::is_same_v<T, bool>) return x ? "Boolean(true)" : "Boolean(false)";
        else if constexpr (std::is_same_v<T, std::string>) return "String(" + agent::quoted(x) + ")";
        else if constexpr (std::is_same_v<T, Bytes>) return "Bytes(" + std::to_string(x.data.size()) + " bytes)";
        else if constexpr (std::is_same_v<T, Array>) return "Array(" + to_wire(v).dump() + ")";
        else return "Object(" + to_wire(v).dump() + ")";
      },
      v.v);
}

}  // namespace agent::values
