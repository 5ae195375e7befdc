#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "encoder/reference_report.h"

namespace zoa::cli::encoder {
namespace {

TEST(EncoderReferenceReport, NinePlaces) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.0f, "0.000000000"},
      {-0.0f, "-0.000000000"},
      {-1e-12f, "-0.000000000"},  // negative, rounds to zero, keeps its sign
      {1e-12f, "0.000000000"},
      {1.5f, "1.500000000"},
      {-508.963409424f, "-508.963409424"},
      // 2^-10 = 0.0009765625 and 3 x 2^-10 = 0.0029296875: exact ties, rounded to the even digit.
      {0.0009765625f, "0.000976562"},
      {0.0029296875f, "0.002929688"},
      // 0.1f is 0.100000001490116...: the exact binary value, not the decimal literal.
      {0.1f, "0.100000001"},
      {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nine_places(c.value), c.text);
  }
}

TEST(EncoderReferenceReport, Summary) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> output;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"in order",
       {1.0f, -2.5f, 4.0f},
       "elements=3 checksum=2.500000000 min=-2.500000000 max=4.000000000"},
      // The sum starts from -0.0, so negative zeros alone stay negative.
      {"negative zeros",
       {-0.0f, -0.0f},
       "elements=2 checksum=-0.000000000 min=-0.000000000 max=-0.000000000"},
      {"nothing", {}, "elements=0 checksum=-0.000000000 min=inf max=-inf"},
      // A NaN spoils the checksum but is passed over by both extremes.
      {"a NaN", {nan, 2.0f, -1.0f}, "elements=3 checksum=NaN min=-1.000000000 max=2.000000000"},
      // Float addition in element order: 2^24 + 1 is lost, and so is the second 1.
      {"float sum",
       {16777216.0f, 1.0f, 1.0f},
       "elements=3 checksum=16777216.000000000 min=1.000000000 max=16777216.000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary_line(summarize(c.output)), c.line);
  }
}

TEST(EncoderReferenceReport, GeneratedInput) {
  const std::vector<float> input = reference_input(compiler::EncoderConfig{});
  ASSERT_EQ(input.size(), 2048u);
  EXPECT_EQ(input[0], -1.0f);
  EXPECT_EQ(input[1], -0.8984375f);
  // Every value is a step of 1/128 from -1.0 to 1.0, and 1.0 itself appears where 13 i mod 257 is
  // 256 (i = 79).
  for (std::size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(input[i], -1.0f);
    EXPECT_LE(input[i], 1.0f);
    EXPECT_EQ(input[i] * 128.0f, std::round(input[i] * 128.0f));
  }
  EXPECT_EQ(input[79], 1.0f);
}

}  // namespace
}  // namespace zoa::cli::encoder
