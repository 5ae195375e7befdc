/*
 * Builds a host-side float reference for one encoder layer: layer norm, per-head attention and an
 * output projection added back to the input, then a second layer norm, a GELU feed-forward and a
 * second residual add. encoder_reference checks every size before it reads any data, then chains
 * the exported helpers. Each helper takes flat row-major buffers with dimensions supplied by the
 * caller. Every accumulation is spelled out with a fixed operand order, so each float sum is
 * formed in the same sequence on every run.
 */
#include "zoa/compiler/reference.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "matrix_size.h"

namespace zoa::compiler {
namespace {

// The GELU constants are given by their bit patterns so that no decimal literal can round them
// differently from the device.
constexpr float gelu_half = std::bit_cast<float>(std::uint32_t{0x3F000000});
constexpr float gelu_cubic = std::bit_cast<float>(std::uint32_t{0x3D372713});
constexpr float gelu_sqrt_two_over_pi = std::bit_cast<float>(std::uint32_t{0x3F4C422A});
constexpr float gelu_one = std::bit_cast<float>(std::uint32_t{0x3F800000});

// Returning a bare std::unexpected lets callers hand the error back from functions whose expected
// carries any value type.
std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// A matrix_size failure is passed on unchanged; otherwise the element count must match exactly.
// For example, wq with hidden 4 needs 16 elements, and a 15-element vector yields "encoder weight
// wq has 15 elements, expected 16".
std::expected<void, CompileError> check_weight(const char* name, const std::vector<float>& weight,
                                               std::uint64_t rows, std::uint64_t columns) {
  auto size = matrix_size(rows, columns);
  if (!size) return std::unexpected(size.error());
  if (weight.size() != *size) {
    return graph_error(
        fmt::format("encoder weight {} has {} elements, expected {}", name, weight.size(), *size));
  }
  return {};
}

}  // namespace

// Multiplies a rows×inner matrix by an inner×columns matrix, both row-major. Nothing is
// bounds-checked, so the spans must hold rows*inner and inner*columns elements. With inner 0,
// every output is 0.
std::vector<float> matmul(std::span<const float> left, std::span<const float> right,
                          std::size_t rows, std::size_t inner, std::size_t columns) {
  std::vector<float> output(rows * columns);
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t column = 0; column < columns; ++column) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < inner; ++k) {
        // k runs upward from 0, and each product is added on the left of the running sum, which
        // fixes the rounding sequence.
        sum = (left[row * inner + k] * right[k * columns + column]) + sum;
      }
      output[row * columns + column] = sum;
    }
  }
  return output;
}

// Normalises each row with its mean and population variance (dividing by columns, not columns-1),
// with no gain or bias. For example, row [1, 3] with epsilon 0 gives mean 2, variance (1+1)/2 = 1,
// scale 1 and output [-1, 1].
std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns,
                              float epsilon) {
  std::vector<float> output(rows * columns);
  const float count = static_cast<float>(columns);
  for (std::size_t row = 0; row < rows; ++row) {
    std::span<const float> values = input.subspan(row * columns, columns);
    // -0.0 is the additive identity that keeps a row of negative zeros at -0.0.
    float total = -0.0f;
    for (float value : values) total = total + value;
    const float mean = total / count;
    float squares = -0.0f;
    for (float value : values) squares = squares + (value - mean) * (value - mean);
    const float variance = squares / count;
    // The reciprocal is taken once per row and then multiplied into each element.
    const float scale = 1.0f / sqrtf(variance + epsilon);
    for (std::size_t column = 0; column < columns; ++column) {
      output[row * columns + column] = (values[column] - mean) * scale;
    }
  }
  return output;
}

// Works in place, row by row. Subtracting the row maximum keeps expf from overflowing and gives
// the largest entry exp(0) = 1. For example, row [1, 1] becomes [1, 1] after expf, total 2, output
// [0.5, 0.5].
void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns) {
  for (std::size_t row = 0; row < rows; ++row) {
    std::span<float> line = values.subspan(row * columns, columns);
    // Starting from negative infinity means any finite entry replaces it.
    float maximum = -std::numeric_limits<float>::infinity();
    for (float value : line) maximum = std::fmax(maximum, value);
    float total = 0.0f;
    for (float& value : line) {
      value = expf(value - maximum);
      total = value + total;
    }
    for (float& value : line) value = value / total;
  }
}

// Tanh form of GELU: half·x·(one + tanh(c·(x + k·x³))). The cube is built as x·(x·x), and each
// step is a separate float operation in this order.
float gelu(float x) {
  const float a = gelu_half * x;
  const float square = x * x;
  const float cube = x * square;
  const float inner = x + (gelu_cubic * cube);
  const float t = tanhf(gelu_sqrt_two_over_pi * inner);
  return a * (gelu_one + t);
}

// Checks run in a fixed order: input size, zero heads, the six weights, then the score matrix
// size. After that, no check remains to fail. Dimensions come from config alone: wq, wk, wv and wo
// are hidden×hidden, w1 is hidden×feed_forward, and w2 is feed_forward×hidden.
std::expected<std::vector<float>, CompileError> encoder_reference(const EncoderConfig& config,
                                                                  std::span<const float> input,
                                                                  const EncoderWeights& weights) {
  auto input_size = matrix_size(config.sequence, config.hidden);
  if (!input_size || input.size() != *input_size) return graph_error("encoder input size mismatch");
  // The head size divides by the head count; the graph builder refuses 0 heads with this text.
  if (config.heads == 0) return graph_error("invalid encoder dimensions");
  const std::uint64_t H = config.hidden;
  const std::uint64_t F = config.feed_forward;
  // All six checks are evaluated while the initializer list is built; the loop then reports the
  // first failure in the order wq, wk, wv, wo, w1, w2.
  for (auto check : {check_weight("wq", weights.wq, H, H), check_weight("wk", weights.wk, H, H),
                     check_weight("wv", weights.wv, H, H), check_weight("wo", weights.wo, H, H),
                     check_weight("w1", weights.w1, H, F), check_weight("w2", weights.w2, F, H)}) {
    if (!check) return std::unexpected(check.error());
  }
  // S×S is checked on its own because it can overflow even when S×hidden does not.
  auto score_size = matrix_size(config.sequence, config.sequence);
  if (!score_size) return std::unexpected(score_size.error());

  const std::size_t S = static_cast<std::size_t>(config.sequence);
  const std::size_t hidden = static_cast<std::size_t>(H);
  const std::size_t feed_forward = static_cast<std::size_t>(F);

  const std::vector<float> norm1 = layer_norm(input, S, hidden, encoder_layer_norm_epsilon);
  const std::vector<float> q = matmul(norm1, weights.wq, S, hidden, hidden);
  const std::vector<float> k = matmul(norm1, weights.wk, S, hidden, hidden);
  const std::vector<float> v = matmul(norm1, weights.wv, S, hidden, hidden);

  // Zero-filled, so columns at or past heads*head_size, which no head writes when hidden is not a
  // multiple of heads, stay 0.
  std::vector<float> context(*input_size, 0.0f);
  const std::size_t heads = static_cast<std::size_t>(config.heads);
  // For example, hidden 8 and 2 heads give head_size 4: head 1 reads features 4 to 7, and scores
  // are divided by sqrt(4) = 2.
  const std::size_t head_size = hidden / heads;
  const float score_divisor = sqrtf(static_cast<float>(head_size));
  // One buffer serves every head; each head overwrites all S×S entries before its softmax.
  std::vector<float> scores(*score_size);
  for (std::size_t h = 0; h < heads; ++h) {
    const std::size_t first = h * head_size;
    for (std::size_t r = 0; r < S; ++r) {
      for (std::size_t c = 0; c < S; ++c) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < head_size; ++i) {
          const std::size_t f = first + i;
          sum = (q[r * hidden + f] * k[c * hidden + f]) + sum;
        }
        scores[r * S + c] = sum / score_divisor;
      }
    }
    // Normalises over keys c for each query row r.
    softmax_rows(scores, S, S);
    for (std::size_t r = 0; r < S; ++r) {
      for (std::size_t i = 0; i < head_size; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < S; ++c) {
          sum = (scores[r * S + c] * v[c * hidden + first + i]) + sum;
        }
        context[r * hidden + first + i] = sum;
      }
    }
  }

  const std::vector<float> projected = matmul(context, weights.wo, S, hidden, hidden);
  std::vector<float> residual(*input_size);
  // residual is kept because the second residual add at the end reuses it.
  for (std::size_t j = 0; j < residual.size(); ++j) residual[j] = input[j] + projected[j];
  const std::vector<float> norm2 = layer_norm(residual, S, hidden, encoder_layer_norm_epsilon);
  // Left non-const so that GELU can be applied in place.
  std::vector<float> up = matmul(norm2, weights.w1, S, hidden, feed_forward);
  for (float& x : up) x = gelu(x);
  const std::vector<float> down = matmul(up, weights.w2, S, feed_forward, hidden);
  std::vector<float> output(*input_size);
  for (std::size_t j = 0; j < output.size(); ++j) output[j] = residual[j] + down[j];
  return output;
}

}  // namespace zoa::compiler
