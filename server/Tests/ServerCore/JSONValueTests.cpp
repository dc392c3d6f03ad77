/*
 * Checks parsing, typed access, comparison and writing of JSON values. Numbers are held as
 * doubles, which decides what the integer accessor accepts and how large numbers are written. Text
 * that can't be parsed and numbers that JSON can't express both raise `JSONError`.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Printing.hpp"
#include "ServerCore/JSONValue.hpp"

using server::JSONError;
using server::JSONValue;

TEST(JSONValue, NumbersReadAsDoublesAndWholeOnesWriteAsIntegers) {
  // The last number is 2^53 + 1, which a double can't hold, so it becomes 2^53. That is above
  // 9e15, so it is written with ".0", and -0 loses its sign.
  auto value = JSONValue::parse("[1, 1.5, -0, 1e300, 9007199254740993]");
  const auto& items = *value.asArray();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(*items[4].asNumber(), 9007199254740992.0);
  EXPECT_EQ(value.dump(), "[1,1.5,0,1e+300,9007199254740992.0]");
}

TEST(JSONValue, IntegerFormEndsBelowNineE15) {
  // Doubles in this range are 1 apart, so the next one below 9e15 is exactly 8999999999999999.
  double largest = std::nextafter(9e15, 0.0);
  EXPECT_EQ(JSONValue(largest).dump(), "8999999999999999");
  EXPECT_EQ(JSONValue(9e15).dump(), "9000000000000000.0");
  EXPECT_EQ(JSONValue(-3.0).dump(), "-3");
  EXPECT_EQ(JSONValue(-0.0).dump(), "0");
  EXPECT_EQ(JSONValue(0.1).dump(), "0.1");
}

TEST(JSONValue, KindsNeverConvert) {
  auto t = JSONValue::parse("true"), one = JSONValue::parse("1"), text = JSONValue::parse("\"1\"");
  EXPECT_EQ(t.kind(), JSONValue::Kind::boolean);
  EXPECT_FALSE(t.asNumber());
  EXPECT_FALSE(t.asInt());
  EXPECT_EQ(one.kind(), JSONValue::Kind::number);
  EXPECT_FALSE(one.asBool());
  EXPECT_FALSE(text.asInt());
  EXPECT_EQ(*text.asString(), "1");
}

TEST(JSONValue, IntAccessorTakesWholeNumbersInTheSigned64BitRange) {
  // 9223372036854775807 rounds up to 2^63 as a double, one more than an int64 holds, so it gives
  // nothing. The lowest value, -2^63, is exact and is accepted.
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  } cases[] = {{"3.0", 3},
               {"-0.0", 0},
               {"2.5", std::nullopt},
               {"1e19", std::nullopt},
               {"9223372036854775807", std::nullopt},
               {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
               {"\"3\"", std::nullopt},
               {"true", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(JSONValue::parse(c.text).asInt(), c.expected) << c.text;
}

TEST(JSONValue, SubscriptDistinguishesNullMembersFromMissingOnes) {
  auto value = JSONValue::parse(R"({"a": null})");
  // A null member gives a pointer to a null value; a missing key, or a value that isn't an object,
  // gives a null pointer.
  ASSERT_NE(value.get("a"), nullptr);
  EXPECT_TRUE(value.get("a")->isNull());
  EXPECT_EQ(value.get("b"), nullptr);
  auto array = JSONValue::parse("[1]");
  auto text = JSONValue("a");
  EXPECT_EQ(array.get("a"), nullptr);
  EXPECT_EQ(text.get("a"), nullptr);
}

TEST(JSONValue, EqualityIsByValueWithCanonicalStrings) {
  EXPECT_EQ(JSONValue::parse(R"({"a": 1})"), JSONValue::parse(R"({"a": 1.0})"));
  EXPECT_NE(JSONValue::parse("[1, 2]"), JSONValue::parse("[2, 1]"));
  // The left side is one code point, the right an e followed by a combining accent. Canonically
  // they are the same text, so they compare equal although their bytes differ.
  EXPECT_EQ(JSONValue("\xC3\xA9"), JSONValue("e\xCC\x81"));
  EXPECT_NE(JSONValue("e"), JSONValue("E"));
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  double nan = std::nan("");
  EXPECT_NE(JSONValue(nan), JSONValue(nan));
  EXPECT_NE(JSONValue(1), JSONValue(true));
  EXPECT_EQ(JSONValue(), JSONValue(nullptr));
}

TEST(JSONValue, WritingFailsWholeOnNaNOrInfinityAnywhere) {
  // The NaN sits inside an array inside an object, so the check must reach nested values.
  auto nested = JSONValue::object({{"a", JSONValue::array({1, std::nan("")})}});
  EXPECT_THROW(nested.dump(), JSONError);
  EXPECT_THROW(JSONValue(std::numeric_limits<double>::infinity()).dump(true), JSONError);
}

TEST(JSONValue, ObjectLiteralKeepsTheLaterValueOfARepeatedKey) {
  auto value = JSONValue::object({{"a", 1}, {"a", 2}});
  EXPECT_EQ(*value.get("a")->asNumber(), 2.0);
  auto parsed = JSONValue::parse(R"({"a": 1, "a": 2})");
  EXPECT_EQ(*parsed.get("a")->asNumber(), 2.0);
}

TEST(JSONValue, PrettyFormSortsKeysAndEscapesText) {
  // The members are given out of order and come back sorted. Empty containers stay on one line,
  // and the control character is escaped.
  auto value = JSONValue::object({{"b", JSONValue::array({})}, {"a", "x\"\n\x01"}, {"c", JSONValue::Object{}}});
  EXPECT_EQ(value.dump(true), "{\n  \"a\": \"x\\\"\\n\\u0001\",\n  \"b\": [],\n  \"c\": {}\n}");
  EXPECT_EQ(JSONValue::parse(value.dump(true)), value);
}

TEST(JSONValue, InvalidUtf8InBuiltStringsIsReplacedOnWriting) {
  // The literal is split because `\xFFb` would be read as one hex escape. Writing puts U+FFFD in
  // place of the bad byte, whereas parsing refuses such text.
  EXPECT_EQ(JSONValue(std::string("a\xFF" "b")).dump(), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JSONValue, RefusesMalformedAndHostileText) {
  for (const char* text : {"", "{", "[1,]", "nul", "1 2", "{\"a\" 1}", "\"\xFF\"", "NaN"}) {
    EXPECT_THROW(JSONValue::parse(text), JSONError) << text;
  }
  // Deep nesting must end in an error rather than exhaust the stack. Exactly `kMaxDepth` levels
  // are still accepted.
  std::string deep(100000, '[');
  EXPECT_THROW(JSONValue::parse(deep + std::string(100000, ']')), JSONError);
  std::string fine(JSONValue::kMaxDepth, '[');
  EXPECT_NO_THROW(JSONValue::parse(fine + std::string(JSONValue::kMaxDepth, ']')));
}
