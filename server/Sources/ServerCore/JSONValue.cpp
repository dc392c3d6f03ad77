/*
 * Parses JSON text into JSONValue trees, compares them and writes them back as text. Parsing feeds
 * the reader's events to Builder, which keeps a stack of open containers and puts each finished
 * value into the one around it. Writing walks the tree recursively, which the depth bound on
 * parsed input keeps shallow. Numbers are held as double throughout, and arrays and objects sit
 * behind shared pointers to const, so the accessors return pointers into storage that copies may
 * share.
 */
#include "ServerCore/JSONValue.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "ServerCore/Unicode.hpp"
#include "Support/JsonString.hpp"
#include "Support/NumberText.hpp"

namespace server {
namespace {

// Builds values straight from the reader's events, with an explicit stack and a depth bound so
// that hostile nesting can neither exhaust the stack here nor in a later recursive walk.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(JSONValue()); }
  bool boolean(bool value) override { return put(JSONValue(value)); }
  // Whole numbers beyond 2^53 can lose their last digits here: 9007199254740993 becomes
  // 9007199254740992.
  bool number_integer(number_integer_t value) override { return put(JSONValue(static_cast<double>(value))); }
  bool number_unsigned(number_unsigned_t value) override { return put(JSONValue(static_cast<double>(value))); }
  bool number_float(number_float_t value, const string_t&) override { return put(JSONValue(value)); }
  bool string(string_t& value) override { return put(JSONValue(std::move(value))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& value) override {
    // The key waits in its object's frame until the value is complete, even while a nested
    // container is being filled in frames above it.
    frames_.back().key = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Returning false stops the reader, and the stored text becomes the message that parse()
    // throws.
    return fail(error.what());
  }

  // Moves the result out, so it is meant for one call after a successful parse.
  JSONValue take() { return std::move(result_); }
  const std::string& error() const { return error_; }

 private:
  // An open container. Only items or members is filled, depending on isObject, and key is used by
  // objects alone.
  struct Frame {
    bool isObject;
    JSONValue::Array items;
    JSONValue::Object members;
    std::string key;
  };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool open(bool isObject) {
    // Checked before the push, so exactly kMaxDepth containers may be open at once and the next
    // one fails the parse.
    if (frames_.size() >= static_cast<size_t>(JSONValue::kMaxDepth)) {
      return fail("JSON nests deeper than " + std::to_string(JSONValue::kMaxDepth) + " levels");
    }
    frames_.push_back(Frame{isObject, {}, {}, {}});
    return true;
  }
  bool close() {
    // The frame must leave the stack before put() runs; otherwise the finished container would be
    // added to itself instead of its parent.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return put(frame.isObject ? JSONValue(std::move(frame.members)) : JSONValue(std::move(frame.items)));
  }
  bool put(JSONValue value) {
    // With no container open, the value is the top level of the text and becomes the result.
    if (frames_.empty()) {
      result_ = std::move(value);
    } else if (frames_.back().isObject) {
      // A repeated key keeps its later value, as an object literal does.
      frames_.back().members.insert_or_assign(std::move(frames_.back().key), std::move(value));
    } else {
      frames_.back().items.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Frame> frames_;
  JSONValue result_;
  std::string error_;
};

void writeNumber(std::string& out, double value) {
  // Infinity and NaN have no JSON form, so dump() throws rather than writing text no parser would
  // take back.
  if (!std::isfinite(value)) throw JSONError("JSON cannot carry the number " + support::formatDouble(value));
  // Whole values are written without a fraction, so 3.0 gives 3 and -0.0 gives 0. The limit stays
  // below 2^53, about 9.007e15, where a double still holds every whole number and the cast is
  // exact.
  if (value == std::round(value) && std::fabs(value) < 9e15) {
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(value)).ptr;
    // to_chars adds no terminating zero, so the text is appended by its end pointer.
    out.append(buffer, end);
    return;
  }
  // Shortest round-trip text, always with a fraction or an exponent.
  out += support::formatDouble(value);
}

void writeString(std::string& out, std::string_view text) { support::appendJsonString(out, text); }

// Compact output gets nothing at all; pretty output gets a line break and two spaces per level.
void newline(std::string& out, bool pretty, int depth) {
  if (!pretty) return;
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// The depth serves indentation only. Pretty output of {"a":[1]} puts "a" at two spaces, 1 at four,
// and each closing bracket at the indent of the line that opened it.
void write(std::string& out, const JSONValue& value, bool pretty, int depth) {
  switch (value.kind()) {
    case JSONValue::Kind::null: out += "null"; return;
    case JSONValue::Kind::boolean: out += *value.asBool() ? "true" : "false"; return;
    case JSONValue::Kind::number: writeNumber(out, *value.asNumber()); return;
    case JSONValue::Kind::string: writeString(out, *value.asString()); return;
    case JSONValue::Kind::array: {
      const auto& items = *value.asArray();
      // Returns early so that an empty array stays on one line in pretty output as well.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        newline(out, pretty, depth + 1);
        write(out, items[i], pretty, depth + 1);
      }
      newline(out, pretty, depth);
      out += ']';
      return;
    }
    case JSONValue::Kind::object: {
      const auto& members = *value.asObject();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        newline(out, pretty, depth + 1);
        writeString(out, key);
        out += pretty ? ": " : ":";
        write(out, member, pretty, depth + 1);
      }
      newline(out, pretty, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string, JSONValue>> members) {
  Object out;
  // A repeated key keeps its last value, as in parsing. The items of an initializer_list are
  // const, so they are copied rather than moved.
  for (const auto& [key, value] : members) out.insert_or_assign(key, value);
  return JSONValue(std::move(out));
}

std::optional<bool> JSONValue::asBool() const {
  if (auto p = std::get_if<bool>(&value_)) return *p;
  return std::nullopt;
}

std::optional<double> JSONValue::asNumber() const {
  if (auto p = std::get_if<double>(&value_)) return *p;
  return std::nullopt;
}

std::optional<int64_t> JSONValue::asInt() const {
  auto number = asNumber();
  // A number with a fraction gives nullopt instead of being rounded.
  if (!number || !std::isfinite(*number) || *number != std::trunc(*number)) return std::nullopt;
  // The bounds differ because int64 reaches down to -2^63 but stops one short of 2^63. Casting a
  // double outside them would be undefined.
  if (*number < -0x1p63 || *number >= 0x1p63) return std::nullopt;
  return static_cast<int64_t>(*number);
}

const std::string* JSONValue::asString() const& { return std::get_if<std::string>(&value_); }

// Null for any other kind. The pointer is borrowed from shared storage and needs some JSONValue
// holding that storage to stay alive.
const JSONValue::Array* JSONValue::asArray() const& {
  auto p = std::get_if<std::shared_ptr<const Array>>(&value_);
  return p ? p->get() : nullptr;
}

const JSONValue::Object* JSONValue::asObject() const& {
  auto p = std::get_if<std::shared_ptr<const Object>>(&value_);
  return p ? p->get() : nullptr;
}

// Null means either not an object or no such key. A member that holds JSON null still gives a
// valid pointer.
const JSONValue* JSONValue::get(std::string_view key) const& {
  auto members = asObject();
  if (!members) return nullptr;
  auto it = members->find(key);
  return it == members->end() ? nullptr : &it->second;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::null: return true;
    case JSONValue::Kind::boolean: return *a.asBool() == *b.asBool();
    case JSONValue::Kind::number: return *a.asNumber() == *b.asNumber();
    // Compares by Unicode canonical equivalence, so a precomposed é equals an e followed by a
    // combining acute accent although the bytes differ.
    case JSONValue::Kind::string: return unicode::canonicallyEqual(*a.asString(), *b.asString());
    case JSONValue::Kind::array: {
      const auto &x = *a.asArray(), &y = *b.asArray();
      // Copies can share one array, and then the same address settles the answer without walking
      // the items.
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case JSONValue::Kind::object: {
      const auto &x = *a.asObject(), &y = *b.asObject();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      // Both objects are walked in step, which relies on equal key sets iterating in the same
      // order. The size check above is what lets j go without an end test.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !(i->second == j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

JSONValue JSONValue::parse(std::string_view text) {
  Builder builder;
  // The final true asks for strict parsing, so text after the first complete value is an error: "1
  // 2" is refused.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) throw JSONError(builder.error().empty() ? "not JSON" : builder.error());
  return builder.take();
}

std::string JSONValue::dump(bool pretty) const {
  std::string out;
  write(out, *this, pretty, 0);
  return out;
}

}  // namespace server
