// The compilation driver: layouts, exchange and compute phases with kernel commands, then the SRAM
// plan and each tile's peak use.
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "zoa/compiler.h"
#include "zoa/support/checked.h"
#include "zoa/support/log.h"

namespace zoa::compiler {
namespace {

// Turns a graph into a schedule in a fixed order: the graph and options are checked, every tensor
// gets a layout on tiles 0..n-1, and sizes are checked against those layouts. Then, for each op in
// graph order, an Exchange phase is emitted when an input's layout differs from the output's,
// always followed by that op's Compute phase. Finally plan_memory places the regions and each
// tile's peak is derived from them. Layouts are pushed in tensor order and looked up by tensor id
// value throughout.
constexpr std::string_view log_target = "zoa_compiler";

// Layouts split tensors into pieces of this many bytes, one piece per tile.
constexpr std::uint64_t piece_bytes = 1024;
constexpr std::uint32_t layout_alignment = 16;
// Outputs of at least this many elements are worth spreading over several workers.
constexpr std::uint64_t multi_worker_elements = 96;
// worker_count gives this to outputs of at least multi_worker_elements elements and 1 to every
// other tensor.
constexpr std::uint8_t multi_worker_count = 6;

// The tensor's bytes, or nothing when the element count or its byte size passes 64 bits.
std::optional<std::uint64_t> checked_tensor_bytes(const Tensor& tensor) {
  // Any overflow, of the element product or of the final multiply by the element size, yields
  // nothing rather than a wrapped count.
  std::uint64_t elements = 1;
  for (auto dimension : tensor.shape) {
    auto product = checked_mul(elements, dimension);
    if (!product) return std::nullopt;
    elements = *product;
  }
  return checked_mul(elements, dtype_size(tensor.dtype));
}

// Beyond 64 bits a tensor is refused once its layout is chosen, before any phase is built;
// saturating here keeps the helper total.
std::uint64_t tensor_bytes(const Tensor& tensor) {
  // An overflowing tensor reads as the maximum 64-bit count, so choose_layout gives it the most
  // tiles allowed instead of a wrapped small size.
  return checked_tensor_bytes(tensor).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t divide_rounding_up(std::uint64_t value, std::uint64_t divisor) {
  // For example 1025 bytes over 1024 gives 2. Callers pass piece_bytes or a tile count of at least
  // 1, so the divisor is never zero.
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

Result<> check_options(const CompilerOptions& options) {
  // Requires at least one tile and a non-empty exchange window inside [0x50000, 0x58000) lying
  // wholly below a non-empty data window.
  bool valid = options.tile_count != 0 && options.exchange_base >= 0x50000 &&
               options.exchange_limit <= 0x58000 && options.exchange_base < options.exchange_limit &&
               options.exchange_limit <= options.data_base && options.data_base < options.data_limit;
  if (!valid) return std::unexpected(CompileError::graph("invalid compiler options"));
  return {};
}

// Every tensor must fit the 64-bit byte count and the 32-bit per-tile piece the records hold.
Result<> check_tensor_sizes(const Graph& graph, const std::vector<Layout>& layouts) {
  for (const auto& tensor : graph.tensors) {
    if (!checked_tensor_bytes(tensor)) {
      return std::unexpected(
          CompileError::graph(fmt::format("{}: tensor size overflows 64 bits", tensor.name)));
    }
    // The per-tile share must fit 32 bits because collect_transfers narrows it into
    // Transfer::bytes.
    if (local_bytes(tensor, layouts[tensor.id.value]) > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(
          CompileError::graph(fmt::format("{}: tile piece exceeds 32 bits", tensor.name)));
    }
  }
  return {};
}

std::vector<Transfer> collect_transfers(const Graph& graph, const Op& op,
                                        const std::vector<Layout>& layouts) {
  std::vector<Transfer> transfers;
  const auto& out = layouts[op.output.value];
  for (auto input : op.inputs) {
    const auto& in = layouts[input.value];
    // Tiles are always 0..n-1, so equal tile lists mean equal piece counts. A sharding label that
    // differs still forces transfers.
    if (in.tiles == out.tiles && in.sharding == out.sharding) continue;
    // The narrowing keeps the value because check_tensor_sizes has refused any larger piece before
    // any phase is built.
    auto bytes = static_cast<std::uint32_t>(local_bytes(graph.tensors[input.value], in));
    for (std::size_t i = 0; i < out.tiles.size(); ++i) {
      // Input tiles are reused cyclically. An input on 2 tiles feeding an output on 5 gives
      // sources 0,1,0,1,0 for destinations 0..4; the first two are skipped, leaving 0->2, 1->3,
      // 0->4, each carrying the input's whole per-tile piece.
      auto source = in.tiles[i % in.tiles.size()];
      auto destination = out.tiles[i];
      // A same-tile pair moves nothing, and validate_transfers would reject it.
      if (source == destination) continue;
      transfers.push_back(Transfer{
          .source_tile = source,
          .destination_tile = destination,
          .tensor = input,
          .bytes = bytes,
      });
    }
  }
  return transfers;
}

Phase::Compute compute_phase(const Graph& graph, const Op& op, const Layout& out) {
  const auto& output = graph.tensors[op.output.value];
  Phase::Compute compute{.op = op.id, .commands = {}};
  compute.commands.reserve(out.tiles.size());
  auto name = std::string(operation_name(op.kind));
  auto workers = worker_count(output);
  // One command per output tile. Each command carries the full output shape and every input, not
  // the tile's own piece.
  for (std::size_t i = 0; i < out.tiles.size(); ++i) {
    compute.commands.push_back(KernelCommand{
        .tile = out.tiles[i],
        .output = op.output,
        .inputs = op.inputs,
        .specialization =
            SpecializationKey{
                .operation = name,
                .shape = output.shape,
                .worker_count = workers,
                .role = i + 1 == out.tiles.size() ? "tail" : "body",
                .alignment = out.alignment,
            },
    });
  }
  return compute;
}

}  // namespace

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  auto pieces = divide_rounding_up(tensor_bytes(tensor), piece_bytes);
  // The piece count is kept between 1 and the tile count. A 1,472 KiB tensor takes all 1,472 tiles
  // at 1472 but only 92 at 92, and a zero-byte tensor still gets one tile.
  auto count = std::clamp<std::uint64_t>(pieces, 1, std::max<std::uint16_t>(tile_count, 1));
  Layout layout{.tensor = tensor.id, .tiles = {}, .sharding = Sharding::Replicated,
                .alignment = layout_alignment};
  layout.tiles.reserve(count);
  for (std::uint64_t tile = 0; tile < count; ++tile) {
    layout.tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  auto rank = tensor.shape.size();
  // Checked in this order, so a 2-D weight is Columns rather than Rows. The label never changes
  // the tile list.
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank > 2) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  } else {
    layout.sharding = Sharding::Replicated;
  }
  return layout;
}

std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) {
  // Rounded up per tile: 4100 bytes over 5 tiles gives 820.
  return divide_rounding_up(tensor_bytes(tensor), std::max<std::size_t>(layout.tiles.size(), 1));
}

std::uint8_t worker_count(const Tensor& tensor) {
  return tensor.elements() >= multi_worker_elements ? multi_worker_count : 1;
}

std::string_view operation_name(const OpKind& kind) {
  struct Names {
    std::string_view operator()(const OpKind::MatMul&) const { return "matmul"; }
    std::string_view operator()(const OpKind::Add&) const { return "add"; }
    std::string_view operator()(const OpKind::Mul&) const { return "mul"; }
    std::string_view operator()(const OpKind::Reshape&) const { return "reshape"; }
    std::string_view operator()(const OpKind::Transpose&) const { return "transpose"; }
    std::string_view operator()(const OpKind::LayerNorm&) const { return "layer_norm"; }
    std::string_view operator()(const OpKind::Softmax&) const { return "softmax"; }
    std::string_view operator()(const OpKind::Gelu&) const { return "gelu"; }
  };
  return std::visit(Names{}, kind.value);
}

Result<> validate_transfers(const std::vector<Transfer>& transfers) {
  // Keyed by (destination tile, tensor id), so the same input listed twice in one op is refused
  // here.
  std::set<std::pair<std::uint16_t, std::uint64_t>> seen;
  for (const auto& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!seen.emplace(transfer.destination_tile, transfer.tensor.value).second) {
      return std::unexpected(
          CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  log::info(log_target, "compiling graph",
            {log::integer("operations", graph.ops.size()), log::integer("tensors", graph.tensors.size()),
             log::integer("tiles", options.tile_count)});

  // Graph faults are reported before option faults.
  if (auto valid = graph.validate(); !valid) return std::unexpected(valid.error());
  if (auto valid = check_options(options); !valid) return std::unexpected(valid.error());

  Schedule schedule;
  schedule.tile_count = options.tile_count;
  schedule.layouts.reserve(graph.tensors.size());
  for (const auto& tensor : graph.tensors) {
    schedule.layouts.push_back(choose_layout(tensor, options.tile_count));
  }
  // Must run before the transfer loop, whose 32-bit narrowing relies on it.
  if (auto sizes = check_tensor_sizes(graph, schedule.layouts); !sizes) {
    return std::unexpected(sizes.error());
  }

  for (const auto& op : graph.ops) {
    auto transfers = collect_transfers(graph, op, schedule.layouts);
    // An op whose inputs all share its layout gets no Exchange phase, only its Compute phase.
    if (!transfers.empty()) {
      if (auto valid = validate_transfers(transfers); !valid) return std::unexpected(valid.error());
      schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
    }
    schedule.phases.emplace_back(compute_phase(graph, op, schedule.layouts[op.output.value]));
  }

  auto allocations = plan_memory(graph, schedule.layouts, schedule.phases, options);
  if (!allocations) return std::unexpected(allocations.error());
  schedule.allocations = std::move(*allocations);

  // The options check keeps both windows above the base, and the planner keeps every end within
  // 32 bits, so this never wraps.
  auto memory_base = std::min(options.exchange_base, options.data_base);
  std::uint32_t overall_peak = 0;
  for (const auto& allocation : schedule.allocations) {
    // The end of the region is measured from the lower window base. A 64-byte home at 0x58000 with
    // base 0x50000 gives 0x8040.
    auto use = allocation.address + allocation.size - memory_base;
    auto [entry, inserted] = schedule.peak_sram.try_emplace(allocation.tile, use);
    if (!inserted) entry->second = std::max(entry->second, use);
    // Only the largest per-tile peak feeds the log below; the map keeps each tile's own value.
    overall_peak = std::max(overall_peak, entry->second);
  }

  log::debug_event(log_target, "planned tile SRAM", {log::integer("peak_bytes", overall_peak)});
  log::info(log_target, "graph compilation completed",
            {log::integer("phases", schedule.phases.size()),
             log::integer("allocations", schedule.allocations.size()),
             log::integer("peak_bytes", overall_peak)});
  return schedule;
}

}  // namespace zoa::compiler
