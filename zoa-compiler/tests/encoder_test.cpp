/*
 * Checks encoder_graph and EncoderWeights::deterministic against hand-written expectations. The
 * default configuration must give a fixed table of 22 tensors and 15 operations, and each
 * operation produces the tensor seven places after it. Invalid dimensions are refused with one
 * shared message. A zero feed-forward width passes graph building but is refused by compile.
 * Weights follow a salted modular sequence scaled by a square root of the row count, and element
 * counts that wrap or cannot be held are refused as errors.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zoa/compiler.h"

namespace zoa::compiler {
namespace {

using Shape = std::vector<std::uint64_t>;

TEST(EncoderGraph, DefaultLayer) {
  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  struct Row {
    const char* name;
    TensorKind kind;
    std::vector<std::uint64_t> operands;  // empty for inputs and weights
    Shape shape;
    OpKind op;
  };
  // LayerNorm kinds are compared exactly, so epsilon is built from a fixed bit pattern and must
  // match the builder's value bit for bit.
  const float epsilon = std::bit_cast<float>(std::uint32_t{0x3727C5AC});
  // Rows are in tensor-id order, and the seven leaves come first with ids 0 to 6. Each later row's
  // operands are earlier ids: q is matmul(norm1 = 7, wq = 1), and the last row, ffn_residual (21),
  // adds attention_residual (16) to ffn_down (20).
  const std::vector<Row> table = {
      {"input", TensorKind::Input, {}, {32, 64}, {}},
      {"wq", TensorKind::Weight, {}, {64, 64}, {}},
      {"wk", TensorKind::Weight, {}, {64, 64}, {}},
      {"wv", TensorKind::Weight, {}, {64, 64}, {}},
      {"wo", TensorKind::Weight, {}, {64, 64}, {}},
      {"w1", TensorKind::Weight, {}, {64, 256}, {}},
      {"w2", TensorKind::Weight, {}, {256, 64}, {}},
      {"norm1", TensorKind::Intermediate, {0}, {32, 64}, OpKind::LayerNorm{epsilon}},
      {"q", TensorKind::Intermediate, {7, 1}, {32, 64}, OpKind::MatMul{}},
      {"k", TensorKind::Intermediate, {7, 2}, {32, 64}, OpKind::MatMul{}},
      {"v", TensorKind::Intermediate, {7, 3}, {32, 64}, OpKind::MatMul{}},
      {"k_transpose", TensorKind::Intermediate, {9}, {64, 32}, OpKind::Transpose{{1, 0}}},
      {"attention_scores", TensorKind::Intermediate, {8, 11}, {32, 32}, OpKind::MatMul{}},
      {"attention_softmax", TensorKind::Intermediate, {12}, {32, 32}, OpKind::Softmax{1}},
      {"attention_context", TensorKind::Intermediate, {13, 10}, {32, 64}, OpKind::MatMul{}},
      {"attention_projection", TensorKind::Intermediate, {14, 4}, {32, 64}, OpKind::MatMul{}},
      {"attention_residual", TensorKind::Intermediate, {0, 15}, {32, 64}, OpKind::Add{}},
      {"norm2", TensorKind::Intermediate, {16}, {32, 64}, OpKind::LayerNorm{epsilon}},
      {"ffn_up", TensorKind::Intermediate, {17, 5}, {32, 256}, OpKind::MatMul{}},
      {"ffn_gelu", TensorKind::Intermediate, {18}, {32, 256}, OpKind::Gelu{}},
      {"ffn_down", TensorKind::Intermediate, {19, 6}, {32, 64}, OpKind::MatMul{}},
      {"ffn_residual", TensorKind::Output, {16, 20}, {32, 64}, OpKind::Add{}},
  };
  ASSERT_EQ(graph->tensors.size(), table.size());
  ASSERT_EQ(graph->ops.size(), 15u);
  for (std::size_t t = 0; t < table.size(); ++t) {
    const auto& row = table[t];
    SCOPED_TRACE(row.name);
    const auto& tensor = graph->tensors[t];
    EXPECT_EQ(tensor.id.value, t);
    EXPECT_EQ(tensor.name, row.name);
    EXPECT_EQ(tensor.kind, row.kind);
    EXPECT_EQ(tensor.shape, row.shape);
    // Leaves have neither a producer nor an op. Tensor t >= 7 comes from op t - 7, so op order
    // mirrors tensor order.
    if (t < 7) {
      EXPECT_FALSE(tensor.producer.has_value());
      continue;
    }
    const auto& op = graph->ops[t - 7];
    EXPECT_EQ(tensor.producer, std::optional<OpId>(OpId{t - 7}));
    EXPECT_EQ(op.name, row.name);
    EXPECT_EQ(op.output.value, t);
    EXPECT_EQ(op.kind, row.op);
    std::vector<std::uint64_t> operands;
    for (auto input : op.inputs) operands.push_back(input.value);
    EXPECT_EQ(operands, row.operands);
  }
  EXPECT_EQ(graph->outputs, std::vector<TensorId>{TensorId{21}});
  EXPECT_TRUE(graph->validate().has_value());
}

TEST(EncoderGraph, Dimensions) {
  struct Case {
    std::string label;
    EncoderConfig config;
    bool valid;
  };
  // The fields in order are the sequence length, hidden, heads and feed_forward. Zero heads are
  // refused, and so are heads that leave a remainder of hidden (64 % 3 = 1). A zero feed-forward
  // width is accepted at this stage.
  const std::vector<Case> cases = {
      {"one head of width one", {1, 1, 1, 1}, true},
      {"no sequence", {0, 64, 4, 256}, false},
      {"no width", {32, 0, 4, 256}, false},
      {"no heads", {32, 64, 0, 256}, false},
      {"heads do not divide the width", {32, 64, 3, 256}, false},
      {"no feed-forward width", {32, 64, 4, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto graph = encoder_graph(c.config);
    if (c.valid) {
      EXPECT_TRUE(graph.has_value()) << graph.error().message();
    } else {
      ASSERT_FALSE(graph.has_value());
      EXPECT_EQ(graph.error().message(), "invalid graph: invalid encoder dimensions");
    }
  }
}

TEST(EncoderGraph, ZeroFeedForwardFailsAtCompilation) {
  // With feed_forward 0, w1 has shape [64, 0]. Compile refuses it as the first tensor with a zero
  // dimension, because w1 (id 5) comes before w2 (id 6).
  auto graph = encoder_graph(EncoderConfig{.feed_forward = 0});
  ASSERT_TRUE(graph.has_value());
  auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_FALSE(schedule.has_value());
  EXPECT_EQ(schedule.error().message(), "invalid graph: invalid tensor w1");
}

TEST(EncoderWeightsDeterministic, ShapesAndValues) {
  // value() has no error to fall back on, so the default configuration must succeed. The four
  // attention matrices are hidden x hidden, and w1 and w2 hold hidden x feed_forward elements.
  auto w = EncoderWeights::deterministic(EncoderConfig{}).value();
  EXPECT_EQ(w.wq.size(), 64u * 64);
  EXPECT_EQ(w.wk.size(), 64u * 64);
  EXPECT_EQ(w.wv.size(), 64u * 64);
  EXPECT_EQ(w.wo.size(), 64u * 64);
  EXPECT_EQ(w.w1.size(), 64u * 256);
  EXPECT_EQ(w.w2.size(), 256u * 64);

  // Computes the expected bits with the same float division, so these cases do not rely on a
  // hand-copied constant.
  auto over_sqrt_3200 = [](float n) { return std::bit_cast<std::uint32_t>(n / std::sqrt(3200.0F)); };
  struct Case {
    const char* label;
    const std::vector<float>* matrix;
    std::size_t index;
    std::uint32_t bits;
  };
  // Each element is (n - 50) / sqrt(rows x 50) with n = (17 i + 31 s) mod 101. The labels fit
  // salts 1 to 6 for wq, wk, wv, wo, w1 and w2. For example, wq[0] is 31 - 50 = -19, and w2 (salt
  // 6, 256 rows) has 186 mod 101 = 85, so 35 over sqrt(12800).
  const std::vector<Case> cases = {
      {"wq[0] = -19 / sqrt(3200)", &w.wq, 0, 0xBEABF7E7},
      {"wq[1] = -2 / sqrt(3200)", &w.wq, 1, 0xBD10D0C3},
      {"wq[2] = 15 / sqrt(3200)", &w.wq, 2, 0x3E87C3B6},
      // Each matrix has its own salt: (31 s mod 101) - 50 is 12 for wk, 43 for wv, -27 for wo.
      {"wk[0] = 12 / sqrt(3200)", &w.wk, 0, over_sqrt_3200(12.0F)},
      {"wv[0] = 43 / sqrt(3200)", &w.wv, 0, over_sqrt_3200(43.0F)},
      {"wo[0] = -27 / sqrt(3200)", &w.wo, 0, over_sqrt_3200(-27.0F)},
      {"w1[0] = 4 / sqrt(3200)", &w.w1, 0, 0x3D90D0C3},
      // w2 divides by the square root of its own row count: 35 / sqrt(12800).
      {"w2[0]", &w.w2, 0, 0x3E9E6455},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*c.matrix)[c.index]), c.bits);
  }

  // Salt s shifts the sequence by 31 s mod 101: wk[i] is wq at the index whose n matches.
  auto n = [](std::uint64_t i, std::uint64_t salt) { return (i * 17 + salt * 31) % 101; };
  for (std::size_t i = 0; i < 200; ++i) {
    // 56.568542 is sqrt(3200), so undoing the scale must give n(i, 2) - 50. For i = 0 that is 62 -
    // 50 = 12.
    EXPECT_FLOAT_EQ(w.wk[i] * 56.568542F, static_cast<float>(n(i, 2)) - 50.0F) << i;
  }
  // A second call must give identical values, because the weights depend only on the
  // configuration.
  auto again = EncoderWeights::deterministic(EncoderConfig{}).value();
  EXPECT_EQ(again.w2, w.w2);
}

TEST(EncoderWeightsDeterministic, SizesThatCannotBeHeldAreRefused) {
  constexpr std::uint64_t one = 1;
  struct Case {
    const char* label;
    EncoderConfig config;
    bool held;
    std::size_t square;        // elements of wq, wk, wv and wo
    std::size_t feed_forward;  // elements of w1 and w2
  };
  // square is hidden squared and feed_forward is hidden x feed_forward. Hidden 3 with feed_forward
  // 0 gives 9 and 0, and this call accepts empty w1 and w2.
  const std::vector<Case> cases = {
      {"default", EncoderConfig{}, true, 64 * 64, 64 * 256},
      {"no feed-forward block", EncoderConfig{.hidden = 3, .heads = 1, .feed_forward = 0}, true, 9,
       0},
      // H x H = 2^62 floats: more than a vector can hold (about 2^61), so reserving them would throw.
      {"hidden 2^31", EncoderConfig{.hidden = one << 31}, false, 0, 0},
      // H x H = 2^64 wraps to 0 in 64 bits.
      {"hidden 2^32", EncoderConfig{.hidden = one << 32}, false, 0, 0},
      // H x F = 2^6 x 2^56 = 2^62 floats, past a vector's capacity; wq to wo alone would fit.
      {"feed-forward 2^56", EncoderConfig{.feed_forward = one << 56}, false, 0, 0},
      // H x F = 2^6 x 2^58 = 2^64 wraps to 0.
      {"feed-forward 2^58", EncoderConfig{.feed_forward = one << 58}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto made = EncoderWeights::deterministic(c.config);
    // Sizes that cannot be held come back as an error value, not as an exception from allocation.
    if (!c.held) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().message(), "invalid graph: invalid encoder dimensions");
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().message();
    for (const auto* matrix : {&made->wq, &made->wk, &made->wv, &made->wo})
      EXPECT_EQ(matrix->size(), c.square);
    EXPECT_EQ(made->w1.size(), c.feed_forward);
    EXPECT_EQ(made->w2.size(), c.feed_forward);
  }
}

}  // namespace
}  // namespace zoa::compiler
