#include <gtest/gtest.h>

#include "Support/NumberText.hpp"

using namespace support;

TEST(NumberText, ShortestDoubleForms) {
  struct Case { double value; const char* text; };
  const Case cases[] = {
      {1.0, "1.0"},       {0.75, "0.75"},   {24.0, "24.0"},        {-2.5, "-2.5"},
      {0.1, "0.1"},       {1e-4, "0.0001"}, {1e-5, "1e-05"},       {29.97, "29.97"},
      {0.0, "0.0"},       {123456.0, "123456.0"}, {0.8333333333333334, "0.8333333333333334"},
      {1e100, "1e+100"},  {1.5e-7, "1.5e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDouble(c.value), c.text) << c.value;
}

TEST(NumberText, ShortestFloatFormsUseFloatPrecision) {
  EXPECT_EQ(formatFloat(0.9f), "0.9");
  EXPECT_EQ(formatFloat(1e-5f), "1e-05");
  EXPECT_EQ(formatFloat(2.5f), "2.5");
  EXPECT_EQ(formatFloat(16777216.0f), "16777216.0");
  EXPECT_EQ(formatFloat(1e8f), "1e+08");
  EXPECT_EQ(formatFloat(std::numeric_limits<float>::infinity()), "inf");
}

TEST(NumberText, PrintfFormsAndWholeValues) {
  EXPECT_EQ(formatFixed(2.0, 1), "2.0");
  EXPECT_EQ(formatExponent(0.001234, 3), "1.234e-03");
  EXPECT_EQ(formatWholeOrShortest(48.0), "48");
  EXPECT_EQ(formatWholeOrShortest(29.97), "29.97");
}

TEST(NumberText, StrictParsesRejectTrailingText) {
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("-7"), -7);
  EXPECT_FALSE(parseInt("4x"));
  EXPECT_FALSE(parseInt(""));
  EXPECT_FALSE(parseInt("99999999999999999999"));
  EXPECT_EQ(parseDouble("2.5"), 2.5);
  EXPECT_FALSE(parseDouble(" 2.5"));
  EXPECT_FALSE(parseDouble("2.5 "));
}

TEST(NumberText, DecimalParseTakesOnlyDecimalText) {
  for (auto [text, value] : std::vector<std::pair<const char*, double>>{
           {"8", 8}, {"-1.5e3", -1500}, {"+.5", 0.5}, {"8.", 8}, {"1E-2", 0.01}}) {
    EXPECT_EQ(parseDecimal(text), value) << text;
  }
  for (const char* text : {"0x10", "inf", "nan", "", ".", "-", "1e", "1e+", "1.5.2", " 8", "8 ", "1_0", "1e999", "-1e400"}) {
    EXPECT_FALSE(parseDecimal(text)) << text;
  }
  for (const char* text : {"inf", "-Infinity", "nan", "1e999"}) EXPECT_TRUE(isNonFiniteNumber(text)) << text;
  for (const char* text : {"1e300", "x", "0x10", ""}) EXPECT_FALSE(isNonFiniteNumber(text)) << text;
}

TEST(NumberText, WholeNumbersAreDecimalWithOneSign) {
  EXPECT_EQ(parseInt("+7"), 7);
  for (const char* text : {"+-5", "0x10", "1e3", "++1", " 1"}) EXPECT_FALSE(parseInt(text)) << text;
  EXPECT_EQ(parseUnsigned("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseUnsigned("+7"), 7u);
  for (const char* text : {"-1", "-0", "18446744073709551616", "1.5", "+", "", "0x1"}) {
    EXPECT_FALSE(parseUnsigned(text)) << text;
  }
}
