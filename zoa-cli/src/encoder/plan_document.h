// The encoder plan document: the compiled schedule and its lowered exchange phases as one JSON
// value, whose objects keep their keys in ascending byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zoa/compiler.h"
#include "zoa/compiler/lowering.h"

namespace zoa::cli::encoder {

nlohmann::json to_json(const compiler::Schedule& schedule);
nlohmann::json to_json(const compiler::LoweredExchangePhase& phase);

// {"exchange": [...], "schedule": {...}}
nlohmann::json plan_value(const compiler::Schedule& schedule,
                          const std::vector<compiler::LoweredExchangePhase>& exchange);

// Two blanks of indentation per level and no final line feed.
std::string plan_document(const compiler::Schedule& schedule,
                          const std::vector<compiler::LoweredExchangePhase>& exchange);

// The launches and estimated cycles of every lowered phase, added up; a sum that does not fit its
// width is refused with a message instead of wrapping.
struct ExchangeTotals {
  std::uint32_t launches = 0;
  std::uint64_t cycles = 0;
};
std::expected<ExchangeTotals, std::string> exchange_totals(
    const std::vector<compiler::LoweredExchangePhase>& phases);

}  // namespace zoa::cli::encoder
