/*
 * Turns a compiled schedule and its lowered exchange phases into one nlohmann JSON value. Small
 * converters in the anonymous namespace each handle one type and call the converters of the types
 * they contain. plan_value puts the exchange list and the schedule side by side, plan_document
 * prints that value, and exchange_totals adds up costs on its own with overflow checks. Tensor and
 * op ids are written as their bare value, and tile-keyed maps become objects keyed by decimal
 * text. Phases become single-key objects named after their case, and an allocation kind is either
 * such an object or the plain string "Home".
 */
#include "encoder/plan_document.h"

#include <string_view>
#include <variant>

#include "zoa/support/checked.h"

namespace zoa::cli::encoder {
namespace {

using nlohmann::json;
using namespace zoa::compiler;

// Objects of the default json value type are ordered maps of std::string, so their keys come out
// in ascending byte order whatever order they are set in here.

json row_json(const exchange::Row& row) { return json(row); }

// Writes only each id's numeric value, in the given order; starting from json::array() makes an
// empty list print as [] rather than null.
json ids_json(const std::vector<TensorId>& ids) {
  json array = json::array();
  for (TensorId id : ids) array.push_back(id.value);
  return array;
}

// The switch covers each listed enumerator, so the final return is reached only by a value outside
// them, such as one cast from an integer, which then prints as Replicated.
std::string_view sharding_name(Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated:
      return "Replicated";
    case Sharding::Rows:
      return "Rows";
    case Sharding::Columns:
      return "Columns";
    case Sharding::Heads:
      return "Heads";
  }
  return "Replicated";
}

// The order of keys set here does not matter, because the object stores them sorted: the output
// reads alignment, sharding, tensor, tiles.
json layout_json(const Layout& layout) {
  return json{{"tensor", layout.tensor.value},
              {"tiles", layout.tiles},
              {"sharding", sharding_name(layout.sharding)},
              {"alignment", layout.alignment}};
}

json transfer_json(const Transfer& transfer) {
  return json{{"source_tile", transfer.source_tile},
              {"destination_tile", transfer.destination_tile},
              {"tensor", transfer.tensor.value},
              {"bytes", transfer.bytes}};
}

// The specialization key is nested as its own object rather than flattened into the command.
json command_json(const KernelCommand& command) {
  const SpecializationKey& key = command.specialization;
  return json{{"tile", command.tile},
              {"output", command.output.value},
              {"inputs", ids_json(command.inputs)},
              {"specialization", json{{"operation", key.operation},
                                      {"shape", key.shape},
                                      {"worker_count", key.worker_count},
                                      {"role", key.role},
                                      {"alignment", key.alignment}}}};
}

// Only two cases are handled: a phase whose exchange() is null is read as Compute through
// std::get, which throws std::bad_variant_access if value holds any other alternative.
json phase_json(const Phase& phase) {
  if (const Phase::Exchange* exchange = phase.exchange()) {
    json transfers = json::array();
    for (const Transfer& transfer : exchange->transfers)
      transfers.push_back(transfer_json(transfer));
    return json{{"Exchange", json{{"transfers", std::move(transfers)}}}};
  }
  const Phase::Compute& compute = std::get<Phase::Compute>(phase.value);
  json commands = json::array();
  for (const KernelCommand& command : compute.commands) commands.push_back(command_json(command));
  return json{{"Compute", json{{"op", compute.op.value}, {"commands", std::move(commands)}}}};
}

// A staging allocation becomes {"ExchangeStaging": {"phase": n}}; any kind without a staging phase
// is written as the bare string "Home".
json kind_json(const AllocationKind& kind) {
  if (auto phase = kind.staging_phase()) return json{{"ExchangeStaging", json{{"phase", *phase}}}};
  return "Home";
}

json allocation_json(const Allocation& allocation) {
  return json{{"tensor", allocation.tensor.value}, {"tile", allocation.tile},
              {"address", allocation.address},     {"size", allocation.size},
              {"live_from", allocation.live_from}, {"live_until", allocation.live_until},
              {"kind", kind_json(allocation.kind)}};
}

// A map keyed by tile becomes an object keyed by the tile's decimal text.
template <typename Value, typename Convert>
json tile_map_json(const std::map<std::uint16_t, Value>& map, Convert convert) {
  // Starting from json::object() keeps an empty map as {} instead of null. Because keys are text,
  // output order is by text, not number: tiles 2, 10 and 100 come out as "10", "100", "2".
  json object = json::object();
  for (const auto& [tile, value] : map) object[std::to_string(tile)] = convert(value);
  return object;
}

json cost_json(const ExchangeCost& cost) {
  return json{{"launches", cost.launches},
              {"estimated_cycles", cost.estimated_cycles},
              {"payload_words", cost.payload_words}};
}

// The sender and each receiver go through the same row conversion used for an epoch's tile_rows.
json group_json(const LoweredExchangeGroup& group) {
  json receivers = json::array();
  for (const exchange::Row& row : group.receivers) receivers.push_back(row_json(row));
  return json{{"source_tile", group.source_tile}, {"destination_tiles", group.destination_tiles},
              {"tensor", group.tensor.value},     {"bytes", group.bytes},
              {"sender", row_json(group.sender)}, {"receivers", std::move(receivers)}};
}

json epoch_json(const LoweredExchangeEpoch& epoch) {
  json groups = json::array();
  for (const LoweredExchangeGroup& group : epoch.groups) groups.push_back(group_json(group));
  return json{{"groups", std::move(groups)},
              {"tile_rows", tile_map_json(epoch.tile_rows, row_json)},
              {"cost", cost_json(epoch.cost)}};
}

}  // namespace

// Arrays keep the order of the schedule's own vectors; only object keys are reordered. peak_sram
// maps tiles to byte counts and comes out as, for example, {"0": 4096, "1": 2048}.
json to_json(const Schedule& schedule) {
  json layouts = json::array();
  for (const Layout& layout : schedule.layouts) layouts.push_back(layout_json(layout));
  json phases = json::array();
  for (const Phase& phase : schedule.phases) phases.push_back(phase_json(phase));
  json allocations = json::array();
  for (const Allocation& allocation : schedule.allocations) {
    allocations.push_back(allocation_json(allocation));
  }
  return json{{"layouts", std::move(layouts)},
              {"phases", std::move(phases)},
              {"allocations", std::move(allocations)},
              {"tile_count", schedule.tile_count},
              {"peak_sram",
               tile_map_json(schedule.peak_sram, [](std::uint32_t bytes) { return json(bytes); })}};
}

json to_json(const LoweredExchangePhase& phase) {
  json epochs = json::array();
  for (const LoweredExchangeEpoch& epoch : phase.epochs) epochs.push_back(epoch_json(epoch));
  return json{
      {"phase", phase.phase}, {"epochs", std::move(epochs)}, {"cost", cost_json(phase.cost)}};
}

// The exchange list is written as given and is not checked against the schedule's phases.
json plan_value(const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchange) {
  json phases = json::array();
  for (const LoweredExchangePhase& phase : exchange) phases.push_back(to_json(phase));
  return json{{"exchange", std::move(phases)}, {"schedule", to_json(schedule)}};
}

std::string plan_document(const Schedule& schedule,
                          const std::vector<LoweredExchangePhase>& exchange) {
  // With the default error handler, dump throws if any string in the value is not valid UTF-8.
  return plan_value(schedule, exchange).dump(2);
}

std::expected<ExchangeTotals, std::string> exchange_totals(
    const std::vector<LoweredExchangePhase>& phases) {
  // Starts from zero, so an empty list gives zero launches and zero cycles. Each sum is checked
  // before the totals are replaced. The first overflow ends the loop with its message, and
  // launches are checked before cycles.
  ExchangeTotals totals;
  for (const LoweredExchangePhase& phase : phases) {
    auto launches = checked_add(totals.launches, phase.cost.launches);
    if (!launches) return std::unexpected("encoder plan exchange launch count overflows");
    auto cycles = checked_add(totals.cycles, phase.cost.estimated_cycles);
    if (!cycles) return std::unexpected("encoder plan exchange cycle count overflows");
    totals = {*launches, *cycles};
  }
  return totals;
}

}  // namespace zoa::cli::encoder
