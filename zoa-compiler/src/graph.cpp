// Graph builders and structural validation. Builders check everything before they append, so a
// failed builder leaves the graph as it was.
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zoa/compiler.h"

namespace zoa::compiler {
namespace {

// Every builder reports an unknown operand id with this message, prefixed by the builder's own
// name.
CompileError unknown_input(std::string_view name) {
  return CompileError::graph(fmt::format("{}: unknown input", name));
}

// A shape as the builders' messages show it: "[2, 3]".
std::string shape_text(const std::vector<std::uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

// An empty shape gives 1, and any zero dimension gives 0.
std::uint64_t Tensor::elements() const {
  std::uint64_t product = 1;
  for (auto dimension : shape) product *= dimension;
  return product;
}

// The new id is the tensor's position in tensors, so ids stay dense and equal to indices, which
// validate checks. Every tensor is F32, and producer is set only for op outputs.
TensorId Graph::tensor(std::string_view name, std::vector<std::uint64_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  TensorId id{tensors.size()};
  tensors.push_back(Tensor{
      .id = id,
      .name = std::string(name),
      .dtype = DType::F32,
      .shape = std::move(shape),
      .kind = kind,
      .producer = producer,
  });
  return id;
}

TensorId Graph::input(std::string_view name, std::vector<std::uint64_t> shape) {
  return tensor(name, std::move(shape), TensorKind::Input);
}

TensorId Graph::weight(std::string_view name, std::vector<std::uint64_t> shape) {
  return tensor(name, std::move(shape), TensorKind::Weight);
}

// This is the shared tail of every op builder. It checks only that the input ids exist and takes
// the shape as given. The op id is taken before the output tensor is appended, so op i records the
// tensor naming it as producer, which is what validate checks.
Result<TensorId> Graph::op(std::string_view name, OpKind kind, std::vector<TensorId> inputs,
                           std::vector<std::uint64_t> shape) {
  for (auto input : inputs) {
    if (input.value >= tensors.size()) return std::unexpected(unknown_input(name));
  }
  // The name may be a view of a tensor's own name, which appending the output tensor can move.
  std::string owned_name(name);
  OpId id{ops.size()};
  TensorId output = tensor(owned_name, std::move(shape), TensorKind::Intermediate, id);
  ops.push_back(Op{
      .id = id,
      .name = std::move(owned_name),
      .kind = std::move(kind),
      .inputs = std::move(inputs),
      .output = output,
  });
  return output;
}

// The builders below read their operands' shapes, so they refuse unknown ids before Graph::op
// would.
Result<TensorId> Graph::binary(std::string_view name, OpKind kind, TensorId left, TensorId right) {
  if (left.value >= tensors.size() || right.value >= tensors.size()) {
    return std::unexpected(unknown_input(name));
  }
  const auto& left_shape = tensors[left.value].shape;
  if (left_shape != tensors[right.value].shape) {
    return std::unexpected(CompileError::graph(fmt::format("{}: binary shapes differ", name)));
  }
  // This copies the shape rather than keeping a reference, because left_shape points into tensors
  // and op's push_back can reallocate it.
  auto shape = left_shape;
  return op(name, std::move(kind), {left, right}, std::move(shape));
}

Result<TensorId> Graph::add(std::string_view name, TensorId left, TensorId right) {
  return binary(name, OpKind::Add{}, left, right);
}

Result<TensorId> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
  if (left.value >= tensors.size() || right.value >= tensors.size()) {
    return std::unexpected(unknown_input(name));
  }
  const auto& a = tensors[left.value].shape;
  const auto& b = tensors[right.value].shape;
  // Only rank-2 operands are accepted. For example, [4, 8] x [8, 3] gives [4, 3], and [4, 8] x [3,
  // 8] is refused with both shapes in the message.
  if (a.size() != 2 || b.size() != 2 || a[1] != b[0]) {
    return std::unexpected(CompileError::graph(fmt::format(
        "{}: incompatible matmul {} x {}", name, shape_text(a), shape_text(b))));
  }
  return op(name, OpKind::MatMul{}, {left, right}, {a[0], b[1]});
}

Result<TensorId> Graph::transpose(std::string_view name, TensorId input,
                                  std::vector<std::uint64_t> permutation) {
  if (input.value >= tensors.size()) return std::unexpected(unknown_input(name));
  const auto& shape = tensors[input.value].shape;
  const auto rank = shape.size();
  // Duplicates shrink the set, so {0, 0} on a rank-2 tensor fails the distinct count even though
  // its length matches.
  std::unordered_set<std::uint64_t> distinct(permutation.begin(), permutation.end());
  bool valid = permutation.size() == rank && distinct.size() == rank;
  std::vector<std::uint64_t> permuted;
  // The loop stops at the first out-of-range axis. Otherwise it gathers the permuted dimensions;
  // for example, shape [2, 3] with {1, 0} gives [3, 2].
  for (auto axis : permutation) {
    if (axis >= rank) {
      valid = false;
      break;
    }
    permuted.push_back(shape[axis]);
  }
  if (!valid) {
    return std::unexpected(
        CompileError::graph(fmt::format("{}: invalid transpose permutation", name)));
  }
  return op(name, OpKind::Transpose{std::move(permutation)}, {input}, std::move(permuted));
}

Result<TensorId> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
  if (input.value >= tensors.size()) return std::unexpected(unknown_input(name));
  // The shape is a copy, because op appends to tensors. Only epsilon is recorded, and no axis is
  // checked.
  auto shape = tensors[input.value].shape;
  return op(name, OpKind::LayerNorm{epsilon}, {input}, std::move(shape));
}

Result<TensorId> Graph::softmax(std::string_view name, TensorId input, std::uint64_t axis) {
  if (input.value >= tensors.size()) return std::unexpected(unknown_input(name));
  auto shape = tensors[input.value].shape;
  // Softmax keeps the input shape and checks only the axis. On a [s, s] tensor, axis 1 is accepted
  // and axis 2 is refused.
  if (axis >= shape.size()) {
    return std::unexpected(CompileError::graph(fmt::format("{}: softmax axis out of range", name)));
  }
  return op(name, OpKind::Softmax{axis}, {input}, std::move(shape));
}

Result<TensorId> Graph::gelu(std::string_view name, TensorId input) {
  if (input.value >= tensors.size()) return std::unexpected(unknown_input(name));
  auto shape = tensors[input.value].shape;
  return op(name, OpKind::Gelu{}, {input}, std::move(shape));
}

Result<> Graph::mark_output(TensorId tensor) {
  if (tensor.value >= tensors.size()) {
    // mark_output has no name of its own; the id stands in for it.
    return std::unexpected(CompileError::graph(fmt::format("tensor {}: unknown input", tensor.value)));
  }
  // Marking turns the tensor's kind into Output even for an input or weight. Marking the same id
  // twice lists it twice in outputs.
  tensors[tensor.value].kind = TensorKind::Output;
  outputs.push_back(tensor);
  return {};
}

// This stops at the first failure. It checks that each tensor's id equals its position, that its
// rank is at least one and that it has no zero dimension. For each op, it checks that the id
// matches its position, that every referenced tensor exists and that the output names the op as
// producer. Finally, it requires at least one marked output.
Result<> Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    bool sound = t.id.value == i && !t.shape.empty();
    for (auto dimension : t.shape) sound = sound && dimension != 0;
    if (!sound) return std::unexpected(CompileError::graph(fmt::format("invalid tensor {}", t.name)));
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& o = ops[i];
    bool sound = o.id.value == i && o.output.value < tensors.size();
    for (auto input : o.inputs) sound = sound && input.value < tensors.size();
    // && short-circuits, so the output is indexed only after its bound check above has passed.
    sound = sound && tensors[o.output.value].producer == std::optional<OpId>(o.id);
    if (!sound) return std::unexpected(CompileError::graph(fmt::format("invalid op {}", o.name)));
  }
  if (outputs.empty()) return std::unexpected(CompileError::graph("graph has no outputs"));
  return {};
}

}  // namespace zoa::compiler
