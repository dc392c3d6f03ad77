/*
 * Checks the conversions between typed values and JSON: plain output through to_json, the typed
 * wire form through to_wire and from_wire, and argument objects through to_args. The last test
 * holds parse_json and from_wire to one nesting limit, so text and already built JSON are refused
 * alike.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error.hpp"
#include "values.hpp"

using namespace agent::values;

TEST(Values, ToJsonTurnsWholeFloatsUpToTwoToThe53IntoIntegers) {
  struct Case {
    double in;
    json out;
  };
  // 2^53 - 1 is the largest double here that becomes an integer; 2^53 itself stays a float. NaN
  // and the infinities have no JSON number and become null.
  const Case cases[] = {
      {3.0, 3}, {9007199254740991.0, int64_t(9007199254740991)}, {9007199254740992.0, 9007199254740992.0},
      {2.5, 2.5}, {-0.0, 0}, {std::nan(""), nullptr}, {std::numeric_limits<double>::infinity(), nullptr},
      {-std::numeric_limits<double>::infinity(), nullptr},
  };
  for (auto& c : cases) {
    auto j = to_json(Value(c.in));
    EXPECT_EQ(j, c.out) << c.in;
    // JSON equality treats 3 and 3.0 as equal, so the number's kind needs its own check.
    EXPECT_EQ(j.is_number_integer(), c.out.is_number_integer()) << c.in;
  }
  EXPECT_EQ(to_json(Value(Bytes{{1, 255}})), json::array({1, 255}));
  EXPECT_EQ(to_json(Value(int64_t(-7))), -7);
}

TEST(Values, WireFormatRoundTripsTypedEncodings) {
  Object o{{"i", Value(int64_t(1))}, {"f", Value(-0.0)}, {"b", Value(Bytes{{0, 1, 2}})}, {"n", Value(1.5)},
           {"a", Value(Array{Value(true), Value(std::string("x"))})}};
  json wire = to_wire(Value(o));
  EXPECT_EQ(wire["i"], json({{"$integer", "AQAAAAAAAAA="}}));
  EXPECT_EQ(wire["f"], json({{"$float", "AAAAAAAAAIA="}}));
  EXPECT_EQ(wire["b"], json({{"$bytes", "AAEC"}}));
  // Of the two doubles only -0.0 takes a typed form; 1.5 stays a plain number.
  EXPECT_EQ(wire["n"], 1.5);
  EXPECT_EQ(from_wire(wire), Value(o));
}

TEST(Values, StandardConversionReadsNumbersAsFloatsAndRefusesRetiredEncodings) {
  EXPECT_EQ(from_wire(json(3)), Value(3.0));
  EXPECT_THROW(from_wire(json({{"$set", json::array()}})), std::exception);
  EXPECT_THROW(from_wire(json({{"$map", json::array()}})), std::exception);
  EXPECT_EQ(to_args(json({{"a", 1}})).at("a"), Value(1.0));
  try {
    to_args(json::array({1}));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("convex arguments must be an object, got ", 0), 0u);
  }
}

TEST(Values, OneDepthLimitForJsonTextAndBackendValues) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(parse_json(nested(kMaxDepth)).size(), 1u);
  for (int depth : {kMaxDepth + 1, 200000}) {
    try {
      parse_json(nested(depth));
      ADD_FAILURE() << depth;
    } catch (const agent::Error& e) {
      EXPECT_STREQ(e.what(), "JSON nested deeper than 512 levels");
    }
  }
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_EQ(parse_json("[\"\\\"" + std::string(1000, '[') + "\"]").size(), 1u);
  EXPECT_THROW(parse_json("[\"" + std::string(10, '[')), std::exception);

  json deep = json::array();
  // The empty array is level one and each pass adds one, so kMaxDepth - 1 passes land exactly on
  // the limit.
  for (int i = 1; i < kMaxDepth; ++i) deep = json::array({std::move(deep)});
  EXPECT_NO_THROW(from_wire(deep));
  EXPECT_THROW(from_wire(json::array({deep})), agent::Error);
  EXPECT_THROW(from_wire(json{{"a", json::array({deep})}}), agent::Error);
}
