#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "zoa/cli/handlers.h"
#include "zoa/exchange.h"
#include "zoa/support/file.h"

namespace zoa::cli {
namespace {

// One blank, "0x" and eight lower-case digits per word: 99 characters for a row.
std::string format_plan_row(const exchange::Row& row) {
  std::string text;
  text.reserve(row.size() * 11);
  for (const std::uint32_t word : row) fmt::format_to(std::back_inserter(text), " 0x{:08x}", word);
  return text;
}

std::string format_plan(const ExchangePlan& command, const exchange::Plan& plan) {
  return fmt::format("sender {}:{}\nreceiver {}:{}\n", command.sender, format_plan_row(plan.sender),
                     command.receiver, format_plan_row(plan.receiver));
}

}  // namespace

Result<> run_exchange_plan(ExchangePlan command) {
  const exchange::Topology topology = exchange::Topology::k410();
  const auto plan = topology.point_to_point(command.sender, command.receiver, command.count);
  if (!plan) return fail(plan.error());
  const std::string text = format_plan(command, *plan);

  if (!command.output) {
    std::fputs(text.c_str(), stdout);
    return {};
  }
  // The plan is complete before the file is touched, so a planning failure leaves no file.
  if (auto written = write_output(*command.output, text); !written) return fail(written.error());
  fmt::print("sender={} receiver={} count={} output={}\n", command.sender, command.receiver,
             command.count, display_path(*command.output));
  return {};
}

}  // namespace zoa::cli
