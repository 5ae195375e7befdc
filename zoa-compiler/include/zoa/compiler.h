// The graph compiler: tensor graphs and their builders, compilation into a tile schedule (layouts,
// exchange and compute phases, kernel command descriptors), the per-tile SRAM planner, and the
// built-in encoder workload.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zoa/exchange.h"

namespace zoa::compiler {

// ---------------------------------------------------------------------------------------------
// Errors

enum class CompileErrorKind : std::uint8_t {
  Graph,     // "invalid graph: {}"
  Memory,    // "SRAM allocation failed: {}"
  Exchange,  // "exchange lowering failed: {}", caused by the ExchangeError
};

struct CompileError {
  CompileErrorKind kind = CompileErrorKind::Graph;
  std::string text;                  // Graph and Memory: the carried message
  exchange::ExchangeError exchange;  // Exchange only

  CompileError() = default;
  // An exchange failure passes through unchanged, wrapped.
  CompileError(exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : kind(CompileErrorKind::Exchange), exchange(error) {}

  static CompileError graph(std::string text);
  static CompileError memory(std::string text);

  std::string message() const;
  std::vector<std::string> causes() const;
  // Names the variant and its carried value, e.g. `Graph("graph has no outputs")`.
  std::string debug() const;
};

template <typename T = void>
using Result = std::expected<T, CompileError>;

// ---------------------------------------------------------------------------------------------
// Tensor graph

struct TensorId {
  std::uint64_t value = 0;
  friend auto operator<=>(const TensorId&, const TensorId&) = default;
};

struct OpId {
  std::uint64_t value = 0;
  friend auto operator<=>(const OpId&, const OpId&) = default;
};

enum class DType : std::uint8_t { F32 };

// Bytes per element.
constexpr std::uint64_t dtype_size(DType) { return 4; }

enum class TensorKind : std::uint8_t { Input = 0, Weight = 1, Intermediate = 2, Output = 3 };

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::uint64_t> shape;  // outermost first
  TensorKind kind = TensorKind::Intermediate;
  std::optional<OpId> producer;      // absent for inputs and weights

  // Product of the dimensions (1 for an empty shape); wraps past 64 bits, which compile refuses.
  std::uint64_t elements() const;
};

// What an operation computes; the variants with parameters carry them.
struct OpKind {
  struct MatMul {
    friend bool operator==(const MatMul&, const MatMul&) = default;
  };
  struct Add {
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Mul {
    friend bool operator==(const Mul&, const Mul&) = default;
  };
  struct Reshape {
    std::vector<std::uint64_t> shape;
    friend bool operator==(const Reshape&, const Reshape&) = default;
  };
  struct Transpose {
    std::vector<std::uint64_t> permutation;
    friend bool operator==(const Transpose&, const Transpose&) = default;
  };
  struct LayerNorm {
    float epsilon = 0.0F;
    friend bool operator==(const LayerNorm&, const LayerNorm&) = default;
  };
  struct Softmax {
    std::uint64_t axis = 0;
    friend bool operator==(const Softmax&, const Softmax&) = default;
  };
  struct Gelu {
    friend bool operator==(const Gelu&, const Gelu&) = default;
  };

  using Variant = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu>;
  Variant value;

  OpKind() = default;
  template <typename T>
    requires std::constructible_from<Variant, T>
  OpKind(T kind) : value(std::move(kind)) {}  // NOLINT(google-explicit-constructor)

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const OpKind&, const OpKind&) = default;
};

struct Op {
  OpId id;
  std::string name;
  OpKind kind;
  std::vector<TensorId> inputs;  // operand order
  TensorId output;
};

// A dataflow graph. Builders only append, so the order of `ops` is always an execution order.
// A builder that fails leaves the graph exactly as it was.
struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;  // marking order, duplicates possible

  TensorId tensor(std::string_view name, std::vector<std::uint64_t> shape, TensorKind kind,
                  std::optional<OpId> producer = std::nullopt);
  TensorId input(std::string_view name, std::vector<std::uint64_t> shape);
  TensorId weight(std::string_view name, std::vector<std::uint64_t> shape);

  // The generic operation builder: checks only that the inputs exist.
  Result<TensorId> op(std::string_view name, OpKind kind, std::vector<TensorId> inputs,
                      std::vector<std::uint64_t> shape);
  Result<TensorId> binary(std::string_view name, OpKind kind, TensorId left, TensorId right);
  Result<TensorId> add(std::string_view name, TensorId left, TensorId right);
  Result<TensorId> matmul(std::string_view name, TensorId left, TensorId right);
  Result<TensorId> transpose(std::string_view name, TensorId input,
                             std::vector<std::uint64_t> permutation);
  Result<TensorId> layer_norm(std::string_view name, TensorId input, float epsilon);
  Result<TensorId> softmax(std::string_view name, TensorId input, std::uint64_t axis);
  Result<TensorId> gelu(std::string_view name, TensorId input);

  // Makes the tensor an output (also an input or weight) and lists it, even a second time.
  Result<> mark_output(TensorId tensor);

  // The first structural fault, or success.
  Result<> validate() const;
};

// ---------------------------------------------------------------------------------------------
// Compilation

struct CompilerOptions {
  std::uint16_t tile_count = 64;
  std::uint32_t exchange_base = 0x50000;   // receive buffers
  std::uint32_t exchange_limit = 0x58000;  // exclusive
  std::uint32_t data_base = 0x58000;       // tensor homes
  std::uint32_t data_limit = 0xE0000;      // exclusive
};

// Labels a layout; it does not change which tiles the layout uses.
enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;  // always 0, 1, ... n - 1
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 16;
};

struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;  // the piece sent
};

struct SpecializationKey {
  std::string operation;             // operation_name of the kind
  std::vector<std::uint64_t> shape;  // full shape of the output tensor
  std::uint8_t worker_count = 1;
  std::string role;                  // "body" or "tail"
  std::uint32_t alignment = 16;
};

struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  std::vector<TensorId> inputs;  // all inputs of the operation, operand order
  SpecializationKey specialization;
};

struct Phase {
  struct Exchange {
    std::vector<Transfer> transfers;
  };
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
  };

  using Variant = std::variant<Exchange, Compute>;
  Variant value;

  Phase() = default;
  Phase(Exchange exchange) : value(std::move(exchange)) {}  // NOLINT(google-explicit-constructor)
  Phase(Compute compute) : value(std::move(compute)) {}     // NOLINT(google-explicit-constructor)

  const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* compute() const { return std::get_if<Compute>(&value); }
};

struct AllocationKind {
  struct Home {
    friend bool operator==(const Home&, const Home&) = default;
  };
  struct ExchangeStaging {
    std::uint64_t phase = 0;  // the Exchange phase whose data lands here
    friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
  };

  using Variant = std::variant<Home, ExchangeStaging>;
  Variant value;

  AllocationKind() = default;
  AllocationKind(Home home) : value(home) {}  // NOLINT(google-explicit-constructor)
  AllocationKind(ExchangeStaging staging) : value(staging) {}  // NOLINT(google-explicit-constructor)

  bool is_home() const { return std::holds_alternative<Home>(value); }
  // The Exchange phase of a staging region; nothing for a home region.
  std::optional<std::uint64_t> staging_phase() const {
    if (const auto* staging = std::get_if<ExchangeStaging>(&value)) return staging->phase;
    return std::nullopt;
  }
  friend bool operator==(const AllocationKind&, const AllocationKind&) = default;
};

struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;  // first byte
  std::uint32_t size = 0;     // bytes
  std::uint64_t live_from = 0;   // phase index, inclusive
  std::uint64_t live_until = 0;  // phase index, inclusive
  AllocationKind kind;
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

// Declared with the exchange lowering (zoa/compiler/lowering.h).
struct LoweredExchangePhase;

struct Schedule {
  std::vector<Layout> layouts;  // one per tensor, tensor id order
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;  // planning order
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;  // only tiles that hold an allocation

  // Lowers every Exchange phase into instruction rows (defined with the exchange lowering).
  std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
      const exchange::Topology& topology) const;
};

// Compiles a graph for `options.tile_count` tiles. The graph and options are only read; the same
// inputs always give the same schedule.
Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// Helpers of compile and the planner.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);
std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout);  // per tile, rounded up
std::uint8_t worker_count(const Tensor& tensor);
std::string_view operation_name(const OpKind& kind);

// Each transfer moves a non-empty piece between two different tiles, and no two transfers land in
// the same (destination tile, tensor) region.
Result<> validate_transfers(const std::vector<Transfer>& transfers);

// ---------------------------------------------------------------------------------------------
// Tile SRAM planner

// Places every tensor's home on each tile of its layout and a staging region for each piece an
// Exchange phase delivers. Regions of one tile whose lifetimes overlap never share bytes.
Result<std::vector<Allocation>> plan_memory(const Graph& graph, const std::vector<Layout>& layouts,
                                            const std::vector<Phase>& phases,
                                            const CompilerOptions& options);

// Closed intervals of phase indexes.
constexpr bool lifetimes_overlap(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
                                 std::uint64_t b_end) {
  return a_start <= b_end && b_start <= a_end;
}

// ---------------------------------------------------------------------------------------------
// The encoder workload

struct EncoderConfig {
  std::uint64_t sequence = 32;      // S: rows of the input
  std::uint64_t hidden = 64;        // H: model width
  std::uint64_t heads = 4;          // attention heads of the host reference
  std::uint64_t feed_forward = 256;  // F: width of the feed-forward block
};

// Row-major matrices made by a fixed formula.
struct EncoderWeights {
  std::vector<float> wq;  // H x H
  std::vector<float> wk;  // H x H
  std::vector<float> wv;  // H x H
  std::vector<float> wo;  // H x H
  std::vector<float> w1;  // H x F
  std::vector<float> w2;  // F x H

  // The six matrices of `config`, or CompileError::Graph "invalid encoder dimensions" when one of
  // them has more elements than 64 bits count or a vector can hold. Nothing is made before every
  // size has been checked.
  static Result<EncoderWeights> deterministic(const EncoderConfig& config);
};

// One pre-norm transformer encoder layer as a tensor graph, its output `ffn_residual` marked. The
// graph is not validated here.
Result<Graph> encoder_graph(const EncoderConfig& config);

}  // namespace zoa::compiler

template <>
struct std::hash<zoa::compiler::TensorId> {
  std::size_t operator()(const zoa::compiler::TensorId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};

template <>
struct std::hash<zoa::compiler::OpId> {
  std::size_t operator()(const zoa::compiler::OpId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
