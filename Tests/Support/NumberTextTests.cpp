/*
 * Pins down how numbers become text and how text becomes numbers. The formatting tests fix the
 * exact spelling of doubles and floats. The parsing tests require the whole text to be a decimal
 * number that fits the type, and otherwise expect an empty result. The option readers apply the
 * same strictness but return either a value or a refusal that says what was wrong.
 */
#include <gtest/gtest.h>

#include "Support/NumberText.hpp"

using namespace support;

// A double is written with the fewest digits that read back to it, and a whole value keeps ".0".
// Small values turn to exponent form between 1e-4 and 1e-5, with at least two exponent digits.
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
  // Widened to double, 0.9f is about 0.89999998, so formatting it as a double would print many
  // more digits.
  EXPECT_EQ(formatFloat(0.9f), "0.9");
  EXPECT_EQ(formatFloat(1e-5f), "1e-05");
  EXPECT_EQ(formatFloat(2.5f), "2.5");
  // Eight digits before the point still print in full; 1e8f, with nine, switches to an exponent.
  EXPECT_EQ(formatFloat(16777216.0f), "16777216.0");
  EXPECT_EQ(formatFloat(1e8f), "1e+08");
  EXPECT_EQ(formatFloat(std::numeric_limits<float>::infinity()), "inf");
}

TEST(NumberText, PrintfFormsAndWholeValues) {
  EXPECT_EQ(formatFixed(2.0, 1), "2.0");
  EXPECT_EQ(formatExponent(0.001234, 3), "1.234e-03");
  // Whole values lose the ".0" that formatDouble would keep, while others print in the shortest
  // form.
  EXPECT_EQ(formatWholeOrShortest(48.0), "48");
  EXPECT_EQ(formatWholeOrShortest(29.97), "29.97");
}

TEST(NumberText, StrictParsesRejectTrailingText) {
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("-7"), -7);
  EXPECT_FALSE(parseInt("4x"));
  EXPECT_FALSE(parseInt(""));
  // Too large for the integer type, so it is refused, not clamped or wrapped.
  EXPECT_FALSE(parseInt("99999999999999999999"));
  EXPECT_EQ(parseFloat("2.5"), 2.5f);
  EXPECT_FALSE(parseFloat(" 2.5"));
  EXPECT_FALSE(parseFloat("2.5 "));
}

// A sign, a bare leading or trailing point and either case of the exponent letter are accepted,
// but at least one digit is needed, and an exponent mark needs digits after it.
TEST(NumberText, DecimalParseTakesOnlyDecimalText) {
  for (auto [text, value] : std::vector<std::pair<const char*, double>>{
           {"8", 8}, {"-1.5e3", -1500}, {"+.5", 0.5}, {"8.", 8}, {"1E-2", 0.01}}) {
    EXPECT_EQ(parseDecimal(text), value) << text;
  }
  // The last two are well-formed but overflow a double, so they are refused instead of becoming
  // infinity.
  for (const char* text : {"0x10", "inf", "nan", "", ".", "-", "1e", "1e+", "1.5.2", " 8", "8 ", "1_0", "1e999", "-1e400"}) {
    EXPECT_FALSE(parseDecimal(text)) << text;
  }
  // Covers both spelled-out non-finite values and decimals that overflow. 1e300 still fits a
  // double, and text that is no number at all does not count.
  for (const char* text : {"inf", "-Infinity", "nan", "1e999"}) EXPECT_TRUE(isNonFiniteNumber(text)) << text;
  for (const char* text : {"1e300", "x", "0x10", ""}) EXPECT_FALSE(isNonFiniteNumber(text)) << text;
  // Floats by the same rule, rounded once from the text; past the float range is refused.
  EXPECT_EQ(parseFloat("0.1"), 0.1f);
  // Just under the largest float, about 3.403e38, whereas 1e39 below is past it though it would
  // fit a double.
  EXPECT_EQ(parseFloat("3.4e38"), 3.4e38f);
  for (const char* text : {"0x10", "inf", "nan", "1e39", "-1e39"}) EXPECT_FALSE(parseFloat(text)) << text;
}

// Every number option of every command reads its value through these: the refusal names the
// option and the value, and hexadecimal is refused alike by integers and reals.
TEST(NumberText, NumberOptionsNameTheOptionAndTheValue) {
  // A reader that accepts a bad value yields "no refusal", which then fails the comparison with
  // the expected message.
  const auto refusal = [](const auto& read) { return read.value ? std::string("no refusal") : read.refusal; };
  const std::pair<std::string, std::string> cases[] = {
      {refusal(readInteger("--width", "7abc")), "--width: not a number: 7abc"},
      {refusal(readInteger("--width", "0x10")), "--width: not a number: 0x10"},
      {refusal(readInteger("--width", "")), "--width: not a number: "},
      {refusal(readInteger("--width", "+-5")), "--width: not a number: +-5"},
      {refusal(readInteger("--width", "1.5")), "--width: not a whole number: 1.5"},
      {refusal(readInteger("--steps", "1e3")), "--steps: not a whole number: 1e3"},
      {refusal(readInteger("--length", "99999999999999999999")), "--length: out of range: 99999999999999999999"},
      {refusal(readSeed("--seed", "-1")),
       "--seed: not a seed: -1 (seeds are whole numbers from 0 to 18446744073709551615)"},
      {refusal(readSeed("--seed", "18446744073709551616")),
       "--seed: not a seed: 18446744073709551616 (seeds are whole numbers from 0 to 18446744073709551615)"},
      {refusal(readNumber("--shift-video", "0x10")), "--shift-video: not a number: 0x10"},
      {refusal(readNumber("--vsa-keep", "inf")), "--vsa-keep: not a finite number: inf"},
      {refusal(readNumber("--vsa-keep", "nan")), "--vsa-keep: not a finite number: nan"},
      {refusal(readNumber("--cfg", "1e999")), "--cfg: out of range: 1e999"},
      {refusal(readFloat("--shift-audio", "1e39")), "--shift-audio: out of range: 1e39"},
      {refusal(readFloat("--shift-audio", "3 ")), "--shift-audio: not a number: 3 "},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(readInteger("--width", "+640").value, 640);
  // Negative integers pass here, so any lower limit on an option is up to the caller.
  EXPECT_EQ(readInteger("--refine-width", "-1").value, -1);
  EXPECT_EQ(readSeed("--seed", "18446744073709551615").value, UINT64_MAX);
  // Equals -0.5 * 0.1, with no digit needed before the point.
  EXPECT_EQ(readNumber("--vsa-start", "-.5e-1").value, -0.05);
  EXPECT_EQ(readFloat("--shift-video", "0.1").value, 0.1f);
}

TEST(NumberText, WholeNumbersAreDecimalWithOneSign) {
  EXPECT_EQ(parseInt("+7"), 7);
  for (const char* text : {"+-5", "0x10", "1e3", "++1", " 1"}) EXPECT_FALSE(parseInt(text)) << text;
  EXPECT_EQ(parseUnsigned("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseUnsigned("+7"), 7u);
  // A minus sign is refused even on zero, and the third text is one past the largest 64-bit value.
  for (const char* text : {"-1", "-0", "18446744073709551616", "1.5", "+", "", "0x1"}) {
    EXPECT_FALSE(parseUnsigned(text)) << text;
  }
}
