/*
 * Tests the float encoder reference and its helpers (matmul, layer_norm, softmax_rows, gelu) with
 * small fixed cases, with refusals of mis-sized inputs, dimensions and weights, and by comparing
 * the default layer against an independent double-precision encoder built here from the same
 * steps. generated_input and weights_of give every reference test the same deterministic data, and
 * double_encoder consumes that same data so any difference comes from the arithmetic alone. One
 * test also pins exact output bit patterns and checks that a second run repeats them bit for bit.
 */
#include "zoa/compiler/reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "zoa/compiler.h"

namespace zoa::compiler {
namespace {

// Comparing bit patterns tells +0.0 from -0.0 and lets NaN results be compared at all, which plain
// float equality cannot do.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The input the front end feeds the encoder: (float((13 i) mod 257) - 128) / 128.
std::vector<float> generated_input(const EncoderConfig& config) {
  // One value per sequence position and hidden feature, in row-major order.
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // (13 i) mod 257 lies in 0 to 256, so values span -1 to 1: i = 0 gives -1 and i = 1 gives (13
    // - 128) / 128 = -0.8984375.
    input[i] = (static_cast<float>((13 * i) % 257) - 128.0f) / 128.0f;
  }
  return input;
}

// Every configuration these tests use is small enough for its weights to be made.
EncoderWeights weights_of(const EncoderConfig& config) {
  return EncoderWeights::deterministic(config).value();
}

// ---- An independent double-precision encoder, written from the layer's definition.

using Matrix = std::vector<double>;

Matrix widen(const std::vector<float>& values) { return Matrix(values.begin(), values.end()); }

// Row-major n×k times k×m into n×m, each sum started at 0.0 and taken over t in increasing order.
Matrix product(const Matrix& a, const Matrix& b, std::size_t n, std::size_t k, std::size_t m) {
  Matrix out(n * m, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t t = 0; t < k; ++t) out[i * m + j] += a[i * k + t] * b[t * m + j];
    }
  }
  return out;
}

// Population variance (divided by columns) with 1e-5 inside the square root and no scale or shift,
// so a constant row such as {2, 2, 2, 2} maps to all zeros.
Matrix normalised(const Matrix& x, std::size_t rows, std::size_t columns) {
  Matrix out(x.size());
  for (std::size_t r = 0; r < rows; ++r) {
    double mean = 0;
    for (std::size_t c = 0; c < columns; ++c) mean += x[r * columns + c];
    mean /= static_cast<double>(columns);
    double variance = 0;
    for (std::size_t c = 0; c < columns; ++c) variance += std::pow(x[r * columns + c] - mean, 2);
    variance /= static_cast<double>(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      out[r * columns + c] = (x[r * columns + c] - mean) / std::sqrt(variance + 1e-5);
    }
  }
  return out;
}

Matrix double_encoder(const EncoderConfig& config, const std::vector<float>& input_f,
                      const EncoderWeights& w) {
  const std::size_t S = config.sequence, H = config.hidden, F = config.feed_forward;
  // Integer division: with H = 8 and 3 heads, d = 2, so heads cover features 0 to 5 and context
  // features 6 and 7 keep their initial 0.0.
  const std::size_t d = H / config.heads;
  const Matrix input = widen(input_f);
  const Matrix n1 = normalised(input, S, H);
  const Matrix q = product(n1, widen(w.wq), S, H, H);
  const Matrix k = product(n1, widen(w.wk), S, H, H);
  const Matrix v = product(n1, widen(w.wv), S, H, H);
  Matrix context(S * H, 0.0);
  for (std::size_t h = 0; h < config.heads; ++h) {
    for (std::size_t r = 0; r < S; ++r) {
      std::vector<double> p(S);
      for (std::size_t c = 0; c < S; ++c) {
        double s = 0;
        for (std::size_t i = 0; i < d; ++i) s += q[r * H + h * d + i] * k[c * H + h * d + i];
        p[c] = s / std::sqrt(static_cast<double>(d));
      }
      // Subtracting the row maximum makes the largest exponent exp(0) = 1, so exp cannot overflow
      // and the total is at least 1.
      const double top = *std::ranges::max_element(p);
      double total = 0;
      // Each score is replaced by its exponential while the total accumulates.
      for (double& x : p) total += (x = std::exp(x - top));
      for (std::size_t i = 0; i < d; ++i) {
        double s = 0;
        // Dividing by total here turns the exponentials into softmax weights without a separate
        // pass.
        for (std::size_t c = 0; c < S; ++c) s += p[c] / total * v[c * H + h * d + i];
        context[r * H + h * d + i] = s;
      }
    }
  }
  const Matrix projected = product(context, widen(w.wo), S, H, H);
  Matrix residual(S * H);
  // The first residual adds the projection to the raw input, not to the normalised n1.
  for (std::size_t j = 0; j < residual.size(); ++j) residual[j] = input[j] + projected[j];
  Matrix up = product(normalised(residual, S, H), widen(w.w1), S, H, F);
  for (double& x : up) {
    // Tanh approximation of GELU applied in place to the feed-forward up-projection.
    x = 0.5 * x * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (x + 0.044715 * x * x * x)));
  }
  const Matrix down = product(up, widen(w.w2), S, F, H);
  // The layer output is the first residual plus the feed-forward result.
  for (std::size_t j = 0; j < residual.size(); ++j) residual[j] += down[j];
  return residual;
}

TEST(EncoderHelpers, MatmulSumsInOrder) {
  // [1 2 3; 4 5 6] x [7 8; 9 10; 11 12]
  const std::vector<float> left = {1, 2, 3, 4, 5, 6};
  const std::vector<float> right = {7, 8, 9, 10, 11, 12};
  // First element: 1·7 + 2·9 + 3·11 = 58.
  EXPECT_EQ(matmul(left, right, 2, 3, 2), (std::vector<float>{58, 64, 139, 154}));
  // Summed as (a b) + sum from +0.0, so 1e8 + 1 - 1e8 loses the 1 when the large terms come first.
  EXPECT_EQ(matmul(std::vector<float>{1e8f, 1, -1e8f}, std::vector<float>{1, 1, 1}, 1, 3, 1),
            (std::vector<float>{0.0f}));
}

TEST(EncoderHelpers, LayerNorm) {
  // Equal elements: the mean is exact and the variance 0, so every output is 0.
  for (float x : layer_norm(std::vector<float>{2, 2, 2, 2}, 1, 4, encoder_layer_norm_epsilon)) {
    // Zero bits means +0.0 exactly, so a -0.0 result would fail.
    EXPECT_EQ(bits(x), 0u);
  }
  // Each row is normalised on its own to mean 0 and variance 1.
  const std::vector<float> input = {1, 2, 3, 4, -10, 0, 10, 20};
  const std::vector<float> out = layer_norm(input, 2, 4, encoder_layer_norm_epsilon);
  for (std::size_t row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    double mean = 0, square = 0;
    for (std::size_t c = 0; c < 4; ++c) mean += out[row * 4 + c];
    for (std::size_t c = 0; c < 4; ++c) square += double{out[row * 4 + c]} * out[row * 4 + c];
    EXPECT_NEAR(mean / 4, 0.0, 1e-6);
    EXPECT_NEAR(square / 4, 1.0, 1e-4);
  }
  // Normalising subtracts a mean and divides by a positive value, so the order within a row is
  // kept.
  EXPECT_LT(out[0], out[1]);
}

TEST(EncoderHelpers, SoftmaxRows) {
  struct Case {
    const char* name;
    std::vector<float> row;
    std::vector<float> expected;
  };
  // Each expected row is compared with exact float equality.
  const std::vector<Case> cases = {
      {"equal values", {3, 3, 3, 3}, {0.25f, 0.25f, 0.25f, 0.25f}},
      // expf(-110) is below the smallest float: the maximum takes everything.
      {"gap of 110", {-5, 105, -20}, {0, 1, 0}},
      {"infinitely small values", {-std::numeric_limits<float>::infinity(), 0}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> values = c.row;
    // One row whose width is the row length.
    softmax_rows(values, 1, values.size());
    EXPECT_EQ(values, c.expected);
  }
  // Rows are independent; the maximum of each row passes over NaN, which then spreads through the
  // row's total.
  std::vector<float> two_rows = {0, 0, std::nanf(""), 1};
  softmax_rows(two_rows, 2, 2);
  EXPECT_EQ(two_rows[0], 0.5f);
  EXPECT_EQ(two_rows[1], 0.5f);
  EXPECT_TRUE(std::isnan(two_rows[2]));
  EXPECT_TRUE(std::isnan(two_rows[3]));
}

TEST(EncoderHelpers, Gelu) {
  EXPECT_EQ(bits(gelu(0.0f)), 0u);
  const float far_negative = gelu(-20.0f);
  // The sign survives even though the magnitude is tiny, so the result is a negative number or
  // -0.0, not +0.0.
  EXPECT_TRUE(std::signbit(far_negative));
  EXPECT_LT(std::fabs(far_negative), 1e-30f);
  // At 20 the tanh term rounds to 1 in float, so the output equals the input exactly.
  EXPECT_EQ(gelu(20.0f), 20.0f);
  // 0.5 (1 + tanh(sqrt(2 / pi) (1 + 0.044715)))
  EXPECT_NEAR(gelu(1.0f), 0.8411920, 1e-6);
  EXPECT_NEAR(gelu(-1.0f), -0.1588080, 1e-6);
}

TEST(EncoderReference, Refusals) {
  const EncoderConfig config;
  const EncoderWeights weights = weights_of(config);
  const std::vector<float> input = generated_input(config);
  EncoderConfig no_heads = config;
  no_heads.heads = 0;
  EncoderWeights short_wo = weights;
  short_wo.wo.pop_back();
  // Fields are sequence, hidden, heads and feed_forward; with feed_forward 128 instead of the
  // default 256, w1 has 64·128 = 8192 elements where the default needs 64·256 = 16384, and the
  // expected message names w1.
  EncoderWeights narrow_w2 = weights_of(EncoderConfig{32, 64, 4, 128});

  struct Case {
    const char* name;
    EncoderConfig config;
    std::vector<float> input;
    EncoderWeights weights;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"input one short", config, std::vector<float>(input.begin(), input.end() - 1), weights,
       "invalid graph: encoder input size mismatch"},
      {"input one long", config,
       [&] {
         auto v = input;
         v.push_back(0);
         return v;
       }(),
       weights, "invalid graph: encoder input size mismatch"},
      {"no heads", no_heads, input, weights, "invalid graph: invalid encoder dimensions"},
      {"short output projection", config, input, short_wo,
       "invalid graph: encoder weight wo has 4095 elements, expected 4096"},
      {"feed-forward weights of another width", config, input, narrow_w2,
       "invalid graph: encoder weight w1 has 8192 elements, expected 16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = encoder_reference(c.config, c.input, c.weights);
    // The result converts to false when it holds an error instead of an output.
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), c.message);
  }
}

TEST(EncoderReference, DefaultLayerAgreesWithDoublePrecision) {
  const EncoderConfig config;
  const EncoderWeights weights = weights_of(config);
  const std::vector<float> input = generated_input(config);
  auto output = encoder_reference(config, input, weights);
  ASSERT_TRUE(output) << output.error().message();
  // Default output is sequence × hidden floats, the same count as the input.
  ASSERT_EQ(output->size(), 2048u);
  const Matrix expected = double_encoder(config, input, weights);

  double checksum = 0, expected_checksum = 0;
  for (std::size_t j = 0; j < output->size(); ++j) {
    // Mixed bound: an expected 24 allows 1e-4 + 2.4e-4 = 3.4e-4, while values near zero still get
    // 1e-4.
    const double tolerance = 1e-5 * std::fabs(expected[j]) + 1e-4;
    EXPECT_NEAR((*output)[j], expected[j], tolerance) << "element " << j;
    checksum += (*output)[j];
    expected_checksum += expected[j];
  }
  auto near_relative = [](double actual, double wanted) {
    // Purely relative, used for sums and extremes where the magnitudes are large.
    return std::fabs(actual - wanted) <= 1e-5 * std::fabs(wanted);
  };
  EXPECT_TRUE(near_relative(checksum, expected_checksum))
      << checksum << " vs " << expected_checksum;
  EXPECT_TRUE(
      near_relative(*std::ranges::min_element(*output), *std::ranges::min_element(expected)));
  EXPECT_TRUE(
      near_relative(*std::ranges::max_element(*output), *std::ranges::max_element(expected)));
}

TEST(EncoderReference, PinnedOnThisPlatform) {
  // The float sum from -0.0, in element order, of the default layer's output (-508.963409424), and
  // its extremes (-24.064968109 and 24.023117065).
  const EncoderConfig config;
  auto output =
      encoder_reference(config, generated_input(config), weights_of(config));
  ASSERT_TRUE(output);
  // -0.0 is the identity of float addition, so the first step yields the first element exactly.
  float checksum = -0.0f;
  // Float addition is not associative, so the pinned bits depend on summing in element order.
  for (float x : *output) checksum = checksum + x;
  EXPECT_EQ(bits(checksum), 0xC3FE7B51u) << checksum;
  EXPECT_EQ(bits(*std::ranges::min_element(*output)), 0xC1C0850Eu);
  EXPECT_EQ(bits(*std::ranges::max_element(*output)), 0x41C02F58u);
  // And bit for bit again on a second run.
  auto again =
      encoder_reference(config, generated_input(config), weights_of(config));
  ASSERT_TRUE(again);
  EXPECT_TRUE(
      std::ranges::equal(*output, *again, [](float a, float b) { return bits(a) == bits(b); }));
}

TEST(EncoderReference, FeaturesBeyondTheLastHeadGetNoContext) {
  // 3 heads of 2 features cover features 0 to 5 of 8; an output projection that reads only features
  // 6 and 7 of the context then adds nothing, exactly as an all-zero projection.
  const EncoderConfig uneven{3, 8, 3, 4};
  EncoderWeights weights = weights_of(uneven);
  std::vector<float> input(3 * 8);
  // Inputs cycle through -2, -1, 0, 1, 2.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 5) - 2.0f;
  EncoderWeights silent = weights;
  std::ranges::fill(silent.wo, 0.0f);
  EncoderWeights reads_tail = silent;
  // wo is hidden × hidden row-major with rows indexed by context feature, so indices 48 to 63 are
  // exactly rows 6 and 7 set to 1.
  for (std::size_t i = 6 * 8; i < 8 * 8; ++i) reads_tail.wo[i] = 1.0f;

  auto zero = encoder_reference(uneven, input, silent);
  auto tail = encoder_reference(uneven, input, reads_tail);
  ASSERT_TRUE(zero && tail);
  // Identical outputs show that context features 6 and 7 were zero.
  EXPECT_EQ(*tail, *zero);

  // With 4 heads the same features do get context, and the projection changes the output.
  EncoderConfig even = uneven;
  // 4 heads of 2 features cover all 8, so rows 6 and 7 of wo now see nonzero context.
  even.heads = 4;
  auto covered = encoder_reference(even, input, reads_tail);
  ASSERT_TRUE(covered);
  EXPECT_NE(*covered, *zero);
}

}  // namespace
}  // namespace zoa::compiler
