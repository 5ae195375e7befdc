// The tile SRAM planner: first-fit placement of home and staging regions, where regions of one tile
// may share bytes only when their lifetimes (closed phase intervals) are disjoint.
//
// First fit moves a candidate address past the end of a conflicting region until no region of the
// tile conflicts. The address that loop settles on is the lowest conflict-free position among the
// window base and the aligned ends of lifetime-overlapping regions, whatever order the regions are
// examined in; so each placement gathers only the regions whose lifetimes overlap, sorts them by
// address and sweeps them once, instead of rescanning the tile's whole list after every conflict.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "zoa/compiler.h"

namespace zoa::compiler {
namespace {

constexpr std::uint64_t staging_alignment = 16;
constexpr std::uint64_t address_space_end = std::numeric_limits<std::uint32_t>::max();

struct Region {
  std::uint64_t address;
  std::uint64_t end;
  std::uint64_t live_from;
  std::uint64_t live_until;
};

// The regions of one tile, indexed so that a placement visits few regions besides those whose
// lifetimes overlap its own. A region with lifetime [f, u] meets exactly the regions with
// live_until >= f and live_from <= u.
//
// Homes are placed in tensor id order, which is production order for operation outputs: keyed by
// live_until, the tail from f holds the tensors still live at f and little else.
//
// Staging regions are placed after every home, in phase order, each live [p, p + 1]. Keyed by
// live_until alone, their tail would also hold every home produced after p; so once staging starts
// the map holds only the regions with live_from <= p + 1 and live_until >= p, admitting regions
// from `pending_` by live_from and retiring them by live_until as p grows.
class TileRegions {
 public:
  void add(const Region& region) { by_until_.emplace(region.live_until, region); }

  // Appends to `out` every region whose lifetime may overlap [from, until] (a superset; the
  // caller's byte sweep needs only that none is missing).
  void collect(std::uint64_t from, std::uint64_t until, std::vector<Region>& out) {
    if (sweeping_) {
      while (!pending_.empty() && pending_.back().live_from <= until) {
        by_until_.emplace(pending_.back().live_until, pending_.back());
        pending_.pop_back();
      }
      by_until_.erase(by_until_.begin(), by_until_.lower_bound(from));
    }
    for (auto it = by_until_.lower_bound(from); it != by_until_.end(); ++it) {
      if (it->second.live_from <= until) out.push_back(it->second);
    }
  }

  // From here on, lifetimes asked about only move forward: both ends never decrease.
  bool sweeping() const { return sweeping_; }
  void start_sweep() {
    pending_.clear();
    for (const auto& [until, region] : by_until_) pending_.push_back(region);
    std::sort(pending_.begin(), pending_.end(),
              [](const Region& a, const Region& b) { return a.live_from > b.live_from; });
    by_until_.clear();
    sweeping_ = true;
  }

 private:
  std::multimap<std::uint64_t, Region> by_until_;
  std::vector<Region> pending_;  // by live_from, latest first
  bool sweeping_ = false;
};

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

struct Request {
  TensorId tensor;
  std::uint16_t tile;
  std::uint64_t size;  // may exceed 32 bits after alignment; such a region overflows the address space
  std::uint64_t live_from;
  std::uint64_t live_until;
  std::uint64_t alignment;
  AllocationKind kind;
  std::uint64_t base;
  std::uint64_t limit;
};

class Planner {
 public:
  template <typename Label>
  Result<> allocate(const Request& request, Label&& label) {
    // A size past 32 bits cannot end inside the address space, wherever it starts.
    if (request.size > address_space_end) {
      return std::unexpected(CompileError::memory("address overflow"));
    }
    auto& regions = by_tile_[request.tile];
    if (sweeping_ && !regions.sweeping()) regions.start_sweep();

    scratch_.clear();
    regions.collect(request.live_from, request.live_until, scratch_);
    std::sort(scratch_.begin(), scratch_.end(),
              [](const Region& a, const Region& b) { return a.address < b.address; });

    // Regions are visited by address; each one either lies wholly below the candidate, starts at or
    // above the candidate's end (and so does every later one), or conflicts and pushes the
    // candidate past its end.
    std::uint64_t candidate = request.base;
    for (const auto& region : scratch_) {
      if (region.end <= candidate) continue;
      if (region.address >= candidate + request.size) break;
      candidate = align_up(region.end, request.alignment);
    }
    auto end = candidate + request.size;
    if (end > address_space_end) return std::unexpected(CompileError::memory("address overflow"));
    if (end > request.limit) {
      return std::unexpected(CompileError::memory(
          fmt::format("tile {} exceeds data limit allocating {}", request.tile, label())));
    }

    regions.add(Region{candidate, end, request.live_from, request.live_until});
    allocations_.push_back(Allocation{
        .tensor = request.tensor,
        .tile = request.tile,
        .address = static_cast<std::uint32_t>(candidate),
        .size = static_cast<std::uint32_t>(request.size),
        .live_from = request.live_from,
        .live_until = request.live_until,
        .kind = request.kind,
    });
    return {};
  }

  // The remaining placements come in order of non-decreasing lifetimes.
  void start_sweep() { sweeping_ = true; }

  std::vector<Allocation> take() && { return std::move(allocations_); }

 private:
  std::vector<Allocation> allocations_;
  std::unordered_map<std::uint16_t, TileRegions> by_tile_;  // lookups only
  std::vector<Region> scratch_;
  bool sweeping_ = false;
};

// plan_memory is reachable with schedules that compile did not build; refuse ids that name nothing.
Result<> check_indexes(const Graph& graph, const std::vector<Layout>& layouts,
                       const std::vector<Phase>& phases) {
  auto inconsistent = [] {
    return std::unexpected(CompileError::graph("schedule does not match its graph"));
  };
  auto tensors = graph.tensors.size();
  if (layouts.size() != tensors) return inconsistent();
  for (const auto& phase : phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const auto& transfer : exchange->transfers) {
        if (transfer.tensor.value >= tensors) return inconsistent();
      }
    } else if (const auto* compute = phase.compute()) {
      if (compute->op.value >= graph.ops.size()) return inconsistent();
      const auto& op = graph.ops[compute->op.value];
      if (op.output.value >= tensors) return inconsistent();
      for (auto input : op.inputs) {
        if (input.value >= tensors) return inconsistent();
      }
    }
  }
  for (auto output : graph.outputs) {
    if (output.value >= tensors) return inconsistent();
  }
  return {};
}

}  // namespace

Result<std::vector<Allocation>> plan_memory(const Graph& graph, const std::vector<Layout>& layouts,
                                            const std::vector<Phase>& phases,
                                            const CompilerOptions& options) {
  if (auto valid = check_indexes(graph, layouts, phases); !valid) {
    return std::unexpected(valid.error());
  }

  // Lifetimes.
  std::vector<std::uint64_t> produced(graph.tensors.size(), 0);
  std::vector<std::uint64_t> consumed(graph.tensors.size(), 0);
  std::vector<bool> has_producer_phase(graph.tensors.size(), false);
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    if (const auto* exchange = phases[p].exchange()) {
      for (const auto& transfer : exchange->transfers) {
        consumed[transfer.tensor.value] = std::max(consumed[transfer.tensor.value], p);
      }
    } else if (const auto* compute = phases[p].compute()) {
      const auto& op = graph.ops[compute->op.value];
      produced[op.output.value] = p;
      has_producer_phase[op.output.value] = true;
      for (auto input : op.inputs) consumed[input.value] = std::max(consumed[input.value], p);
    }
  }
  for (auto output : graph.outputs) consumed[output.value] = phases.size();
  // An operation's output that nothing reads and that is no graph output would otherwise be live
  // from its phase "until 0", an empty lifetime that lets live data share its bytes while the
  // device writes it. It lives through its phase.
  for (std::size_t t = 0; t < graph.tensors.size(); ++t) {
    if (has_producer_phase[t]) consumed[t] = std::max(consumed[t], produced[t]);
  }

  Planner planner;

  // Home regions: tensor id order, then tile order.
  for (const auto& tensor : graph.tensors) {
    const auto& layout = layouts[tensor.id.value];
    auto alignment = std::max<std::uint64_t>(layout.alignment, 1);
    auto piece = local_bytes(tensor, layout);
    auto size = piece <= address_space_end ? align_up(piece, alignment) : piece;
    for (auto tile : layout.tiles) {
      Request request{
          .tensor = tensor.id,
          .tile = tile,
          .size = size,
          .live_from = produced[tensor.id.value],
          .live_until = consumed[tensor.id.value],
          .alignment = alignment,
          .kind = AllocationKind::Home{},
          .base = options.data_base,
          .limit = options.data_limit,
      };
      if (auto placed = planner.allocate(request, [&] { return tensor.name; }); !placed) {
        return std::unexpected(placed.error());
      }
    }
  }

  planner.start_sweep();
  // Staging regions: phase order, then transfer order; one region serves every transfer of the
  // phase to the same (tensor, destination tile).
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    std::set<std::pair<std::uint64_t, std::uint16_t>> staged;  // membership only
    for (const auto& transfer : exchange->transfers) {
      if (!staged.emplace(transfer.tensor.value, transfer.destination_tile).second) continue;
      Request request{
          .tensor = transfer.tensor,
          .tile = transfer.destination_tile,
          .size = align_up(transfer.bytes, staging_alignment),
          .live_from = p,
          .live_until = p + 1,
          .alignment = staging_alignment,
          .kind = AllocationKind::ExchangeStaging{p},
          .base = options.exchange_base,
          .limit = options.exchange_limit,
      };
      auto label = [&] { return fmt::format("tensor {} exchange staging", transfer.tensor.value); };
      if (auto placed = planner.allocate(request, label); !placed) {
        return std::unexpected(placed.error());
      }
    }
  }

  return std::move(planner).take();
}

}  // namespace zoa::compiler
