// The encoder layer computed on the host in single precision, as the numbers the device should
// produce. Every operation is rounded to float on its own and performed in a fixed order, so the
// output is reproducible bit for bit on any IEEE 754 host built without floating-point contraction.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zoa/compiler.h"

namespace zoa::compiler {

// The float nearest 1e-5, the epsilon of both layer norms of the encoder.
inline constexpr float encoder_layer_norm_epsilon = std::bit_cast<float>(std::uint32_t{0x3727C5AC});

// The encoder layer's output (sequence x hidden, row-major) for a row-major input of the same
// shape. Refuses an input of the wrong length, a configuration without heads, and weight matrices
// whose lengths do not match the configuration.
std::expected<std::vector<float>, CompileError> encoder_reference(const EncoderConfig& config,
                                                                  std::span<const float> input,
                                                                  const EncoderWeights& weights);

// Row-major matrix product: left is rows x inner, right inner x columns.
std::vector<float> matmul(std::span<const float> left, std::span<const float> right,
                          std::size_t rows, std::size_t inner, std::size_t columns);

// Normalises each row to mean 0 and variance 1 (no gain, no bias).
std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns,
                              float epsilon);

// Softmax of each row, in place.
void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns);

// The tanh approximation of GELU.
float gelu(float x);

}  // namespace zoa::compiler
