/*
 * Runs tables of texts through ParseInt, ParseDigits and ParseFloat and compares the error codes,
 * and the values where a parse succeeds. An integer row goes through three targets in turn, so it
 * shows how the verdict on one text changes with the type and with the sign rule.
 */
#include "lib/record/numbers.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Text, Numbers) {
  using record::NumError;
  // signedValue is compared only when signedErr is kNone; in the other rows its 0 has no meaning.
  struct Case {
    const char* text;
    NumError signedErr;
    int64_t signedValue;
    NumError unsignedErr;  // ParseInt into uint64_t
    NumError digitsErr;    // ParseDigits into int32_t
  };
  // The long rows sit on the limits. 9223372036854775808 is one above the int64_t maximum:
  // accepted after a minus, out of range without one, and fine for uint64_t. The row of twenty
  // nines ending in x overflows first and is still a syntax error, because the scan goes on to the
  // x.
  const Case cases[] = {
      {"42", NumError::kNone, 42, NumError::kNone, NumError::kNone},
      {"+42", NumError::kNone, 42, NumError::kNone, NumError::kSyntax},
      {"-42", NumError::kNone, -42, NumError::kSyntax, NumError::kSyntax},
      {"-0", NumError::kNone, 0, NumError::kSyntax, NumError::kSyntax},
      {"+-5", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
      {"", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
      {"-", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
      {" 1", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
      {"1x", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
      {"2147483648", NumError::kNone, 2147483648, NumError::kNone, NumError::kRange},
      {"-9223372036854775808", NumError::kNone, INT64_MIN, NumError::kSyntax, NumError::kSyntax},
      {"9223372036854775808", NumError::kRange, 0, NumError::kNone, NumError::kRange},
      {"18446744073709551616", NumError::kRange, 0, NumError::kRange, NumError::kRange},
      {"99999999999999999999x", NumError::kSyntax, 0, NumError::kSyntax, NumError::kSyntax},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    int64_t s = 0;
    EXPECT_EQ(record::ParseInt(tc.text, s), tc.signedErr);
    if (tc.signedErr == NumError::kNone) {
      EXPECT_EQ(s, tc.signedValue);
    }
    uint64_t u = 0;
    EXPECT_EQ(record::ParseInt(tc.text, u), tc.unsignedErr);
    int32_t d = 0;
    EXPECT_EQ(record::ParseDigits(tc.text, d), tc.digitsErr);
  }
  int64_t minusOnly = 0;
  EXPECT_EQ(record::ParseInt("-7", minusOnly, record::Sign::kMinusOnly), NumError::kNone);
  EXPECT_EQ(minusOnly, -7);
  // With kMinusOnly the plus is not stripped, so it reaches the digit scan and fails there.
  EXPECT_EQ(record::ParseInt("+7", minusOnly, record::Sign::kMinusOnly), NumError::kSyntax);

  uint64_t hex = 0;
  // Both letter cases count as 15: 15 * 16 + 15 = 255.
  EXPECT_EQ(record::ParseDigits("fF", hex, 16), NumError::kNone);
  EXPECT_EQ(hex, 255u);
  EXPECT_EQ(record::ParseDigits("8", hex, 8), NumError::kSyntax);

  struct FloatCase {
    const char* text;
    NumError err;
    double value;
  };
  // "+-1" checks that a stripped plus does not let a second sign through.
  const FloatCase floats[] = {
      {"1.5", NumError::kNone, 1.5},    {"+1.5", NumError::kNone, 1.5},
      {"-2e3", NumError::kNone, -2000}, {"+-1", NumError::kSyntax, 0},
      {"1e999", NumError::kRange, 0},   {"1.5x", NumError::kSyntax, 0},
      {"", NumError::kSyntax, 0},
  };
  for (const auto& tc : floats) {
    SCOPED_TRACE(tc.text);
    double v = 0;
    EXPECT_EQ(record::ParseFloat(tc.text, v), tc.err);
    if (tc.err == NumError::kNone) {
      EXPECT_EQ(v, tc.value);
    }
  }
}

}  // namespace
