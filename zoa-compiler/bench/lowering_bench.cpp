// Exchange lowering on schedules far larger than the encoder's: a ring and a wide fan-out over up
// to the whole K410, to show how grouping, the conflict graph and the colouring grow with the
// number of groups; and the encoder itself at 1,472 tiles.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "zoa/compiler.h"
#include "zoa/compiler/lowering.h"
#include "zoa/exchange.h"

namespace {

using namespace zoa::compiler;

// Every tile t of `tiles` sends its own tensor (t) to the next `reach` tiles, 64 bytes each, with
// the home and staging regions that lowering looks up.
Schedule synthetic(std::uint16_t tiles, std::uint16_t reach) {
  Schedule schedule;
  schedule.tile_count = tiles;
  Phase::Exchange exchange;
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    schedule.allocations.push_back(
        Allocation{TensorId{tile}, tile, 0x58000, 64, 0, 1, AllocationKind::Home{}});
    for (std::uint16_t step = 1; step <= reach; ++step) {
      const auto destination = static_cast<std::uint16_t>((tile + step) % tiles);
      exchange.transfers.push_back(Transfer{tile, destination, TensorId{tile}, 64});
      schedule.allocations.push_back(Allocation{TensorId{tile}, destination,
                                                static_cast<std::uint32_t>(0x50000 + step * 64), 64,
                                                0, 1, AllocationKind::ExchangeStaging{0}});
    }
  }
  schedule.phases.push_back(std::move(exchange));
  return schedule;
}

void lower_synthetic(benchmark::State& state, std::uint16_t reach) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const Schedule schedule = synthetic(tiles, reach);
  const zoa::exchange::Topology topology = zoa::exchange::Topology::k410();
  std::size_t epochs = 0;
  for (auto _ : state) {
    auto lowered = schedule.lower_exchanges(topology);
    if (!lowered) {
      state.SkipWithError(lowered.error().message().c_str());
      return;
    }
    epochs = lowered->front().epochs.size();
    benchmark::DoNotOptimize(lowered);
  }
  state.counters["groups"] = tiles;
  state.counters["transfers"] = static_cast<double>(tiles) * reach;
  state.counters["epochs"] = static_cast<double>(epochs);
  // Time per group: flat across sizes when lowering grows linearly with the group count.
  state.counters["per_group"] = benchmark::Counter(
      tiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetComplexityN(tiles);
}

void BM_LowerRing(benchmark::State& state) { lower_synthetic(state, 1); }
void BM_LowerFanOut64(benchmark::State& state) { lower_synthetic(state, 64); }

BENCHMARK(BM_LowerRing)
    ->Arg(92)
    ->Arg(184)
    ->Arg(368)
    ->Arg(736)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_LowerFanOut64)
    ->Arg(92)
    ->Arg(184)
    ->Arg(368)
    ->Arg(736)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_LowerEncoder1472(benchmark::State& state) {
  auto graph = encoder_graph(EncoderConfig{});
  CompilerOptions options;
  options.tile_count = 1472;
  auto schedule = graph ? compile(*graph, options) : std::unexpected(graph.error());
  if (!schedule) {
    state.SkipWithError(schedule.error().message().c_str());
    return;
  }
  const zoa::exchange::Topology topology = zoa::exchange::Topology::k410();
  for (auto _ : state) {
    auto lowered = schedule->lower_exchanges(topology);
    benchmark::DoNotOptimize(lowered);
  }
}
BENCHMARK(BM_LowerEncoder1472)->Unit(benchmark::kMicrosecond);

// The whole "encoder-plan --tiles 1472" command as a process, start-up and file writing included.
// The executable is looked up beside this benchmark's build directory.
void BM_EncoderPlanProcess1472(benchmark::State& state) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto program = self.parent_path().parent_path() / "bin" / "zoa-cli";
  if (error || !std::filesystem::exists(program)) {
    state.SkipWithError("zoa-cli is not built beside this benchmark");
    return;
  }
  const auto output = std::filesystem::temp_directory_path() /
                      ("lowering-bench-plan-" + std::to_string(getpid()) + ".json");
  const std::string program_text = program.string();
  const std::string output_text = output.string();
  std::vector<std::string> arguments = {program_text, "encoder-plan", "--tiles",
                                        "1472",       "--output",     output_text};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  setenv("ZOA_LOG", "off", 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t child = 0;
    int status = 0;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("encoder-plan failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  std::filesystem::remove(output, error);
}
BENCHMARK(BM_EncoderPlanProcess1472)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
