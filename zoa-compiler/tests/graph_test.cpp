/*
 * Exercises Graph's builders, mark_output and validate, and the text of CompileError. Each builder
 * checks its inputs, then appends one output tensor and one operation and returns the new tensor's
 * id. A refusal returns a Graph error and leaves tensors and ops untouched, so ids stay dense.
 * Inputs are not checked when added; validate finds bad shapes and ids later, checks tensors
 * before ops, and reports only the first fault.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zoa/compiler.h"

namespace zoa::compiler {
namespace {

using Shape = std::vector<std::uint64_t>;

// A graph with an input "x" of the given shape and a second input "y".
struct TwoInputs {
  // Declared before x and y, so it is constructed first and the member initialisers can add to it.
  // x gets id 0 and y id 1, so any builder's output is id 2.
  Graph graph;
  TensorId x;
  TensorId y;
  TwoInputs(Shape x_shape, Shape y_shape)
      : x(graph.input("x", std::move(x_shape))), y(graph.input("y", std::move(y_shape))) {}
};

// One builder call on a fresh TwoInputs. A set shape means success is expected; nullopt means the
// call must fail with error.
struct BuilderCase {
  std::string label;
  Shape x;
  Shape y;
  std::function<Result<TensorId>(TwoInputs&)> build;
  std::optional<Shape> shape;  // success: the output's shape
  std::string error;           // failure: the message
};

TEST(GraphBuilders, ShapesAndRefusals) {
  // The cases set these rules. Matmul takes two rank-2 shapes with matching inner dimensions, [m,
  // k] x [k, n] -> [m, n]. Transpose takes a full permutation and puts input axis perm[i] at
  // position i, so [2, 3, 4] with {2, 0, 1} gives [4, 2, 3]. Softmax needs an axis below the rank,
  // and add and binary need identical shapes. Cases that use only x give y the shape [1].
  std::vector<BuilderCase> cases = {
      {"matmul", {32, 64}, {64, 64}, [](auto& g) { return g.graph.matmul("m", g.x, g.y); },
       Shape{32, 64}, ""},
      {"matmul inner mismatch", {2, 3}, {4, 5}, [](auto& g) { return g.graph.matmul("m", g.x, g.y); },
       std::nullopt, "invalid graph: m: incompatible matmul [2, 3] x [4, 5]"},
      {"matmul rank 1", {3}, {3, 5}, [](auto& g) { return g.graph.matmul("m", g.x, g.y); },
       std::nullopt, "invalid graph: m: incompatible matmul [3] x [3, 5]"},
      {"matmul rank 3", {2, 3, 3}, {3, 5}, [](auto& g) { return g.graph.matmul("m", g.x, g.y); },
       std::nullopt, "invalid graph: m: incompatible matmul [2, 3, 3] x [3, 5]"},
      {"transpose", {32, 64}, {1}, [](auto& g) { return g.graph.transpose("t", g.x, {1, 0}); },
       Shape{64, 32}, ""},
      {"transpose identity", {2, 3, 4}, {1},
       [](auto& g) { return g.graph.transpose("t", g.x, {0, 1, 2}); }, Shape{2, 3, 4}, ""},
      {"transpose rank 3", {2, 3, 4}, {1},
       [](auto& g) { return g.graph.transpose("t", g.x, {2, 0, 1}); }, Shape{4, 2, 3}, ""},
      {"transpose repeated axis", {32, 64}, {1},
       [](auto& g) { return g.graph.transpose("t", g.x, {0, 0}); }, std::nullopt,
       "invalid graph: t: invalid transpose permutation"},
      {"transpose too short", {32, 64}, {1}, [](auto& g) { return g.graph.transpose("t", g.x, {0}); },
       std::nullopt, "invalid graph: t: invalid transpose permutation"},
      {"transpose axis past rank", {32, 64}, {1},
       [](auto& g) { return g.graph.transpose("t", g.x, {0, 2}); }, std::nullopt,
       "invalid graph: t: invalid transpose permutation"},
      {"softmax last axis", {4, 5}, {1}, [](auto& g) { return g.graph.softmax("s", g.x, 1); },
       Shape{4, 5}, ""},
      {"softmax axis = rank", {4, 5}, {1}, [](auto& g) { return g.graph.softmax("s", g.x, 2); },
       std::nullopt, "invalid graph: s: softmax axis out of range"},
      {"add", {4, 5}, {4, 5}, [](auto& g) { return g.graph.add("a", g.x, g.y); }, Shape{4, 5}, ""},
      {"add shapes differ", {4, 5}, {5, 4}, [](auto& g) { return g.graph.add("a", g.x, g.y); },
       std::nullopt, "invalid graph: a: binary shapes differ"},
      {"add ranks differ", {4, 5}, {4, 5, 1}, [](auto& g) { return g.graph.add("a", g.x, g.y); },
       std::nullopt, "invalid graph: a: binary shapes differ"},
      {"mul through binary", {7}, {7},
       [](auto& g) { return g.graph.binary("m", OpKind::Mul{}, g.x, g.y); }, Shape{7}, ""},
      {"layer norm keeps shape", {4, 5}, {1}, [](auto& g) { return g.graph.layer_norm("n", g.x, 1e-5F); },
       Shape{4, 5}, ""},
      {"gelu keeps shape", {4, 5}, {1}, [](auto& g) { return g.graph.gelu("g", g.x); }, Shape{4, 5},
       ""},
      // The generic builder takes the caller's shape as it is.
      {"reshape through op", {4, 5}, {1},
       [](auto& g) { return g.graph.op("r", OpKind::Reshape{{20}}, {g.x}, {20}); }, Shape{20}, ""},
      // Ids that name no tensor are refused by every builder, not read.
      {"op unknown input", {4}, {4},
       [](auto& g) { return g.graph.op("o", OpKind::Gelu{}, {g.x, TensorId{2}}, {4}); }, std::nullopt,
       "invalid graph: o: unknown input"},
      {"matmul unknown input", {4, 4}, {4}, [](auto& g) { return g.graph.matmul("m", g.x, TensorId{9}); },
       std::nullopt, "invalid graph: m: unknown input"},
      {"add unknown input", {4}, {4}, [](auto& g) { return g.graph.add("a", TensorId{5}, g.y); },
       std::nullopt, "invalid graph: a: unknown input"},
      {"transpose unknown input", {4}, {4},
       [](auto& g) { return g.graph.transpose("t", TensorId{2}, {0}); }, std::nullopt,
       "invalid graph: t: unknown input"},
      {"softmax unknown input", {4}, {4}, [](auto& g) { return g.graph.softmax("s", TensorId{2}, 0); },
       std::nullopt, "invalid graph: s: unknown input"},
      {"layer norm unknown input", {4}, {4},
       [](auto& g) { return g.graph.layer_norm("n", TensorId{2}, 1.0F); }, std::nullopt,
       "invalid graph: n: unknown input"},
      {"gelu unknown input", {4}, {4}, [](auto& g) { return g.graph.gelu("g", TensorId{2}); },
       std::nullopt, "invalid graph: g: unknown input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TwoInputs g(c.x, c.y);
    auto result = c.build(g);
    // Success must append exactly one Intermediate tensor, named after and produced by the single
    // new op 0.
    if (c.shape) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->value, 2u);
      ASSERT_EQ(g.graph.tensors.size(), 3u);
      ASSERT_EQ(g.graph.ops.size(), 1u);
      const auto& out = g.graph.tensors[2];
      EXPECT_EQ(out.shape, *c.shape);
      EXPECT_EQ(out.kind, TensorKind::Intermediate);
      EXPECT_EQ(out.producer, std::optional<OpId>(OpId{0}));
      EXPECT_EQ(out.name, g.graph.ops[0].name);
      EXPECT_EQ(g.graph.ops[0].output, *result);
    } else {
      ASSERT_FALSE(result.has_value());
      // Refusals are Graph errors with no nested causes.
      EXPECT_EQ(result.error().kind, CompileErrorKind::Graph);
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_TRUE(result.error().causes().empty());
      // A failed builder leaves the graph exactly as it was.
      EXPECT_EQ(g.graph.tensors.size(), 2u);
      EXPECT_TRUE(g.graph.ops.empty());
    }
  }
}

TEST(GraphBuilders, IdsAreDenseAndFailuresDoNotConsumeThem) {
  Graph g;
  auto a = g.input("a", {4, 4});
  auto b = g.weight("b", {4, 4});
  // g.input("c") runs as an argument and takes id 2. The add then fails on [4, 4] against [2] and
  // takes no id, so the matmul output is id 3 and its op is id 0.
  ASSERT_FALSE(g.add("bad", a, g.input("c", {2})).has_value());
  auto m = g.matmul("m", a, b);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(a.value, 0u);
  EXPECT_EQ(b.value, 1u);
  EXPECT_EQ(m->value, 3u);
  ASSERT_EQ(g.ops.size(), 1u);
  EXPECT_EQ(g.ops[0].id.value, 0u);
  EXPECT_EQ(g.ops[0].inputs, (std::vector<TensorId>{a, b}));
  EXPECT_EQ(g.ops[0].kind, OpKind(OpKind::MatMul{}));
  // weight adds a Weight tensor with no producer and dtype F32.
  EXPECT_EQ(g.tensors[1].kind, TensorKind::Weight);
  EXPECT_EQ(g.tensors[1].producer, std::nullopt);
  EXPECT_EQ(g.tensors[1].dtype, DType::F32);
}

// A caller may name an operation after an existing tensor by passing a view of that tensor's name;
// appending the output tensor must not leave the operation reading a moved string.
TEST(GraphBuilders, NameMayViewATensorOfTheSameGraph) {
  Graph g;
  auto x = g.input("x", {4});
  g.tensors.shrink_to_fit();  // the next tensor moves every existing one
  // The name is a view into tensors[0], whose storage the append reallocates. Both the op and its
  // output must still be named x.
  auto y = g.gelu(g.tensors[x.value].name, x);
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(g.ops[0].name, "x");
  EXPECT_EQ(g.tensors[y->value].name, "x");
}

TEST(GraphBuilders, OperationKindsCarryTheirParameters) {
  Graph g;
  auto x = g.input("x", {2, 3});
  ASSERT_TRUE(g.transpose("t", x, {1, 0}).has_value());
  ASSERT_TRUE(g.softmax("s", x, 1).has_value());
  ASSERT_TRUE(g.layer_norm("n", x, 0.25F).has_value());
  // Each kind compares equal only with the same parameters, so the permutation, axis and epsilon
  // are stored exactly as given.
  EXPECT_EQ(g.ops[0].kind, OpKind(OpKind::Transpose{{1, 0}}));
  EXPECT_EQ(g.ops[1].kind, OpKind(OpKind::Softmax{1}));
  EXPECT_EQ(g.ops[2].kind, OpKind(OpKind::LayerNorm{0.25F}));
}

TEST(GraphMarkOutput, MarksAnyTensorAndKeepsDuplicates) {
  Graph g;
  auto x = g.input("x", {4});
  // Marking twice appends twice, because the outputs list is not deduplicated. Marking also turns
  // an Input tensor's kind into Output.
  ASSERT_TRUE(g.mark_output(x).has_value());
  ASSERT_TRUE(g.mark_output(x).has_value());
  EXPECT_EQ(g.tensors[0].kind, TensorKind::Output);
  EXPECT_EQ(g.outputs, (std::vector<TensorId>{x, x}));

  // Only id 0 exists here. The error names the tensor number, and outputs keeps its two entries.
  auto unknown = g.mark_output(TensorId{1});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "invalid graph: tensor 1: unknown input");
  EXPECT_EQ(g.outputs.size(), 2u);
}

TEST(GraphValidate, ReportsTheFirstFault) {
  struct Case {
    std::string label;
    std::function<void(Graph&)> spoil;
    std::string error;  // empty: valid
  };
  // Base graph: inputs "x" [4, 4] and "w" [4, 4], op "m" = matmul(x, w), output m.
  std::vector<Case> cases = {
      {"sound", [](Graph&) {}, ""},
      {"empty shape", [](Graph& g) { g.input("e", {}); }, "invalid graph: invalid tensor e"},
      {"zero dimension", [](Graph& g) { g.input("z", {4, 0}); }, "invalid graph: invalid tensor z"},
      {"tensor id off its index", [](Graph& g) { g.tensors[1].id = TensorId{7}; },
       "invalid graph: invalid tensor w"},
      {"tensor fault before op fault",
       [](Graph& g) {
         // The op fault is set first, yet the fault on tensor x is the one reported, because
         // tensors are checked before ops.
         g.ops[0].id = OpId{3};
         g.tensors[0].shape = {};
       },
       "invalid graph: invalid tensor x"},
      {"op id off its index", [](Graph& g) { g.ops[0].id = OpId{1}; }, "invalid graph: invalid op m"},
      {"op input unknown", [](Graph& g) { g.ops[0].inputs.push_back(TensorId{3}); },
       "invalid graph: invalid op m"},
      {"op output unknown", [](Graph& g) { g.ops[0].output = TensorId{3}; },
       "invalid graph: invalid op m"},
      {"output without producer", [](Graph& g) { g.tensors[2].producer.reset(); },
       "invalid graph: invalid op m"},
      {"no outputs", [](Graph& g) { g.outputs.clear(); }, "invalid graph: graph has no outputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Graph g;
    auto x = g.input("x", {4, 4});
    auto w = g.input("w", {4, 4});
    auto m = g.matmul("m", x, w);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(g.mark_output(*m).has_value());
    // Spoilers either add tensors through input(), which accepts empty and zero shapes, or
    // overwrite fields directly, bypassing the builders' checks. The faults show what validate
    // requires: a non-empty shape with no zero dimension, ids equal to their index, known op
    // inputs and output, a producer on each op's output, and at least one output.
    c.spoil(g);
    auto valid = g.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().message();
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().message(), c.error);
    }
  }
}

TEST(GraphValidate, InputsAreNotCheckedWhenBuilt) {
  Graph g;
  // input accepts an empty shape. elements() then gives 1, the product of no dimensions, and only
  // validate refuses the tensor.
  g.input("empty", {});
  EXPECT_EQ(g.tensors[0].elements(), 1u);
  EXPECT_FALSE(g.validate().has_value());
}

TEST(CompileErrorText, VariantsAndCauses) {
  // Graph and memory errors prefix their text with a phrase chosen by kind and carry no causes.
  // debug shows the variant name with the quoted text.
  auto graph = CompileError::graph("graph has no outputs");
  EXPECT_EQ(graph.message(), "invalid graph: graph has no outputs");
  EXPECT_EQ(graph.debug(), "Graph(\"graph has no outputs\")");
  auto memory = CompileError::memory("address overflow");
  EXPECT_EQ(memory.message(), "SRAM allocation failed: address overflow");
  EXPECT_TRUE(memory.causes().empty());

  // Converting an ExchangeError gives kind Exchange and prefixes its text. The inner message
  // becomes the one cause, and the inner error is kept for comparison; the count limit shown is
  // 4148.
  CompileError wrapped = exchange::ExchangeError::count(4149);
  EXPECT_EQ(wrapped.kind, CompileErrorKind::Exchange);
  EXPECT_EQ(wrapped.message(), "exchange lowering failed: exchange count 4149 is outside 1..=4148");
  EXPECT_EQ(wrapped.causes(), std::vector<std::string>{"exchange count 4149 is outside 1..=4148"});
  EXPECT_EQ(wrapped.exchange, exchange::ExchangeError::count(4149));
}

}  // namespace
}  // namespace zoa::compiler
