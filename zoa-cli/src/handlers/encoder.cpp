/*
 * Runs the two encoder subcommands on the default encoder configuration. The plan command builds
 * the encoder graph, compiles it for the requested tile count, lowers its exchanges onto the k410
 * topology, writes the plan document and prints its counts. The reference command runs the
 * reference encoder on a fixed input and prints a one-line summary. Each stops at its first
 * failing step with that step's error.
 */
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/plan_document.h"
#include "encoder/reference_report.h"
#include "zoa/cli/handlers.h"
#include "zoa/compiler.h"
#include "zoa/compiler/lowering.h"
#include "zoa/compiler/reference.h"
#include "zoa/exchange.h"
#include "zoa/support/file.h"

namespace zoa::cli {

Result<> run_encoder_plan(EncoderPlan command) {
  const compiler::EncoderConfig config;
  auto graph = compiler::encoder_graph(config);
  if (!graph) return fail(graph.error());
  compiler::CompilerOptions options;
  options.tile_count = command.tiles;
  auto schedule = compiler::compile(*graph, options);
  if (!schedule) return fail(schedule.error());
  const exchange::Topology topology = exchange::Topology::k410();
  auto lowered = schedule->lower_exchanges(topology);
  if (!lowered) return fail(lowered.error());

  // Everything that can fail is done before the file is touched.
  const std::string document = encoder::plan_document(*schedule, *lowered);
  auto totals = encoder::exchange_totals(*lowered);
  if (!totals) return fail(totals.error());
  if (auto written = write_output(command.output, document); !written) return fail(written.error());

  // exchangeLaunches and exchangeCycles are the overflow-checked sums over every lowered phase.
  fmt::print(
      "ops={} tensors={} phases={} allocations={} tiles={} exchangeLaunches={} exchangeCycles={} "
      "output={}\n",
      graph->ops.size(), graph->tensors.size(), schedule->phases.size(),
      schedule->allocations.size(), schedule->tile_count, totals->launches, totals->cycles,
      display_path(command.output));
  return {};
}

Result<> run_encoder_reference(EncoderReference) {
  const compiler::EncoderConfig config;
  const auto weights = compiler::EncoderWeights::deterministic(config);
  if (!weights) return fail(weights.error());
  // The input is the fixed pattern from reference_input, sequence times hidden values long.
  const std::vector<float> input = encoder::reference_input(config);
  auto output = compiler::encoder_reference(config, input, *weights);
  if (!output) return fail(output.error());
  fmt::print("{}\n", encoder::summary_line(encoder::summarize(*output)));
  return {};
}

}  // namespace zoa::cli
