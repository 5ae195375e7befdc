// The built-in encoder workload as a tensor graph, and its deterministic weights.
#include <cmath>

#include "zoa/compiler.h"
#include "zoa/compiler/reference.h"

#include "matrix_size.h"

namespace zoa::compiler {
namespace {

// Element i of a rows x columns matrix of `count` elements with salt s:
// ((i * 17 + s * 31) mod 101 - 50) / sqrt(50 * rows), each step in single precision.
std::vector<float> deterministic_matrix(std::uint64_t rows, std::size_t count, std::uint64_t salt) {
  std::vector<float> matrix;
  matrix.reserve(count);
  const float denominator = std::sqrt(50.0F * static_cast<float>(rows));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto n = (i * 17 + salt * 31) % 101;
    float numerator = static_cast<float>(n) + -50.0F;
    matrix.push_back(numerator / denominator);
  }
  return matrix;
}

}  // namespace

Result<EncoderWeights> EncoderWeights::deterministic(const EncoderConfig& config) {
  const auto h = config.hidden;
  const auto f = config.feed_forward;
  const auto square = matrix_size(h, h);
  if (!square) return std::unexpected(square.error());
  // w1 (H x F) and w2 (F x H) have the same number of elements.
  const auto feed_forward = matrix_size(h, f);
  if (!feed_forward) return std::unexpected(feed_forward.error());
  return EncoderWeights{
      .wq = deterministic_matrix(h, *square, 1),
      .wk = deterministic_matrix(h, *square, 2),
      .wv = deterministic_matrix(h, *square, 3),
      .wo = deterministic_matrix(h, *square, 4),
      .w1 = deterministic_matrix(h, *feed_forward, 5),
      .w2 = deterministic_matrix(f, *feed_forward, 6),
  };
}

Result<Graph> encoder_graph(const EncoderConfig& config) {
  const auto s = config.sequence;
  const auto h = config.hidden;
  const auto f = config.feed_forward;
  if (h == 0 || s == 0 || config.heads == 0 || h % config.heads != 0) {
    return std::unexpected(CompileError::graph("invalid encoder dimensions"));
  }

  Graph graph;
  auto input = graph.input("input", {s, h});
  auto wq = graph.weight("wq", {h, h});
  auto wk = graph.weight("wk", {h, h});
  auto wv = graph.weight("wv", {h, h});
  auto wo = graph.weight("wo", {h, h});
  auto w1 = graph.weight("w1", {h, f});
  auto w2 = graph.weight("w2", {f, h});

  // With a valid configuration no builder fails; any failure is passed on as it is.
  auto built = [&]() -> Result<TensorId> {
    auto norm1 = graph.layer_norm("norm1", input, encoder_layer_norm_epsilon);
    if (!norm1) return norm1;
    auto q = graph.matmul("q", *norm1, wq);
    if (!q) return q;
    auto k = graph.matmul("k", *norm1, wk);
    if (!k) return k;
    auto v = graph.matmul("v", *norm1, wv);
    if (!v) return v;
    auto k_transpose = graph.transpose("k_transpose", *k, {1, 0});
    if (!k_transpose) return k_transpose;
    auto scores = graph.matmul("attention_scores", *q, *k_transpose);
    if (!scores) return scores;
    auto softmax = graph.softmax("attention_softmax", *scores, 1);
    if (!softmax) return softmax;
    auto context = graph.matmul("attention_context", *softmax, *v);
    if (!context) return context;
    auto projection = graph.matmul("attention_projection", *context, wo);
    if (!projection) return projection;
    auto residual = graph.add("attention_residual", input, *projection);
    if (!residual) return residual;
    auto norm2 = graph.layer_norm("norm2", *residual, encoder_layer_norm_epsilon);
    if (!norm2) return norm2;
    auto up = graph.matmul("ffn_up", *norm2, w1);
    if (!up) return up;
    auto gelu = graph.gelu("ffn_gelu", *up);
    if (!gelu) return gelu;
    auto down = graph.matmul("ffn_down", *gelu, w2);
    if (!down) return down;
    return graph.add("ffn_residual", *residual, *down);
  }();
  if (!built) return std::unexpected(built.error());
  if (auto marked = graph.mark_output(*built); !marked) return std::unexpected(marked.error());
  return graph;
}

}  // namespace zoa::compiler
