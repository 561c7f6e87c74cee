// How the trace and the log write a call's values: a line begun on memory that held anything
// says nothing of it, and each float reads back as exactly the float passed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "entry/trace.h"

namespace {

TEST(CallText, BegunOnUsedMemoryIsEmpty) {
  alignas(CallText) unsigned char storage[sizeof(CallText)];
  std::memset(storage, 0xAB, sizeof storage);
  // Default-initialised, as a line on the stack is: nothing zeroes it first.
  const CallText* t = new (storage) CallText;
  EXPECT_EQ(t->size(), 0u);
  EXPECT_STREQ(t->data(), "");
  t->~CallText();
}

struct RealCase {
  float value;
  const char* text;
};

class Reals : public ::testing::TestWithParam<RealCase> {};

TEST_P(Reals, ShortestTextThatReadsBackTheSame) {
  CallText t;
  t.real(GetParam().value);
  EXPECT_STREQ(t.data(), GetParam().text);
  if (std::isfinite(GetParam().value)) {
    EXPECT_EQ(std::strtof(t.data(), nullptr), GetParam().value) << t.data();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, Reals,
    ::testing::Values(RealCase{0.0f, "0"}, RealCase{-0.0f, "-0"}, RealCase{1.5f, "1.5"},
                      RealCase{0.1f, "0.1"}, RealCase{-2.0f, "-2"}, RealCase{0.04326f, "0.04326"},
                      RealCase{std::numeric_limits<float>::denorm_min(), "1e-45"},
                      RealCase{std::numeric_limits<float>::max(), "3.4028235e+38"},
                      RealCase{16777217.0f, "16777216"}, RealCase{NAN, "\"nan\""},
                      RealCase{INFINITY, "\"inf\""}, RealCase{-INFINITY, "\"-inf\""}));

TEST(CallText, NumbersPointersAndTheCut) {
  CallText t;
  t.number(-2147483648LL);
  t.raw(",");
  t.natural(18446744073709551615ULL);
  t.raw(",");
  t.pointer(reinterpret_cast<const void*>(std::uintptr_t{0xdeadbeef}));
  t.raw(",");
  t.pointer(nullptr);
  EXPECT_STREQ(t.data(), "-2147483648,18446744073709551615,\"0xdeadbeef\",null");
  EXPECT_FALSE(t.cut());
  const std::string big(3000, 'x');
  t.raw(big.c_str());
  EXPECT_TRUE(t.cut());
  EXPECT_EQ(t.size(), 2047u);
}

}  // namespace
