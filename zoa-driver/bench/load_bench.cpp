// Loading 2,048 tiles of the largest images that fit a batch (638,848 bytes, 644 frames each) into
// the in-process simulated device, against one memcpy of the same image bytes. The simulator's own
// time (every call through the platform seam) is measured apart, so the runtime's share can be
// compared with the copy it cannot avoid.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "zoa/driver.h"
#include "zoa/sim/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using zoa::driver::Platform;
using zoa::SystemError;

constexpr std::size_t kTiles = 2048;
constexpr std::size_t kImageBytes = 638848;
constexpr std::size_t kDistinctImages = 64;

// Forwards every call to the simulated device and adds up the time spent there.
class TimedPlatform final : public Platform {
 public:
  explicit TimedPlatform(Platform& inner) : inner_(inner) {}
  std::chrono::nanoseconds spent{0};

  template <typename F>
  auto timed(F&& f) noexcept {
    auto start = Clock::now();
    auto result = f();
    spent += Clock::now() - start;
    return result;
  }

  std::expected<int, SystemError> open_device(const char* path) noexcept override {
    return timed([&] { return inner_.open_device(path); });
  }
  void close_device(int fd) noexcept override {
    timed([&] { inner_.close_device(fd); return 0; });
  }
  std::expected<std::uint8_t*, SystemError> map_registers(int fd, std::size_t length) noexcept override {
    return timed([&] { return inner_.map_registers(fd, length); });
  }
  // Mapping and unmapping are the runtime's cost, not the device's: not counted as simulator time.
  std::expected<std::uint8_t*, SystemError> map_pinned(std::size_t length) noexcept override {
    return inner_.map_pinned(length);
  }
  std::uint64_t available_memory() noexcept override { return inner_.available_memory(); }
  std::uint64_t page_size() noexcept override { return inner_.page_size(); }
  void unmap(std::uint8_t* address, std::size_t length) noexcept override {
    inner_.unmap(address, length);
  }
  std::expected<int, SystemError> ioctl(int fd, std::uint64_t request,
                                        std::uint64_t argument) noexcept override {
    return timed([&] { return inner_.ioctl(fd, request, argument); });
  }
  std::uint32_t read_register(std::uint8_t* window, std::uint32_t offset) noexcept override {
    return timed([&] { return inner_.read_register(window, offset); });
  }
  void write_register(std::uint8_t* window, std::uint32_t offset, std::uint32_t value) noexcept override {
    timed([&] { inner_.write_register(window, offset, value); return 0; });
  }
  std::chrono::nanoseconds monotonic_now() noexcept override { return inner_.monotonic_now(); }
  void sleep_for(std::chrono::microseconds duration) noexcept override {
    timed([&] { inner_.sleep_for(duration); return 0; });
  }
  std::expected<void, SystemError> block_all_signals() noexcept override { return {}; }

 private:
  Platform& inner_;
};

zoa::package::Application make_app() {
  zoa::package::Application app;
  std::vector<std::uint64_t> blobs;
  for (std::size_t b = 0; b < kDistinctImages; ++b) {
    std::vector<std::uint8_t> bytes(kImageBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + b);
    blobs.push_back(app.add_blob(std::move(bytes)));
  }
  for (std::size_t t = 0; t < kTiles; ++t) {
    zoa::package::TileImage tile;
    tile.physical_tile = static_cast<std::uint32_t>(t);
    tile.segments.push_back({0x4C010, static_cast<std::uint32_t>(kImageBytes), blobs[t % kDistinctImages], 0,
                             static_cast<std::uint32_t>(kImageBytes), 7});
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

std::vector<std::uint8_t> bootloader_elf() {
  // One PT_LOAD segment of 1024 bytes at 0x4C000 in a minimal 32-bit ELF file.
  std::vector<std::uint8_t> out(52 + 32 + 1024, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&out[at], &v, 2); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&out[at], &v, 4); };
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::memcpy(out.data(), ident, sizeof ident);
  put16(16, 2);
  put16(18, 0xF8);
  put32(20, 1);
  put32(28, 52);
  put16(40, 52);
  put16(42, 32);
  put16(44, 1);
  put32(52, 1);
  put32(56, 84);
  put32(60, 0x4C000);
  put32(64, 0x4C000);
  put32(68, 1024);
  put32(72, 1024);
  return out;
}

// The floor: every image byte copied once into a batch-sized buffer.
double memcpy_seconds(const zoa::package::Application& app) {
  std::vector<std::uint8_t> target(kDistinctImages * kImageBytes);
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    for (std::size_t t = 0; t < kTiles; ++t) {
      const auto& blob = app.blobs[app.tiles[t].segments[0].blob].bytes;
      std::memcpy(target.data() + (t % kDistinctImages) * kImageBytes, blob.data(), kImageBytes);
    }
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  benchmark::DoNotOptimize(target.data());
  return best;
}

void BM_Load2048LargestTiles(benchmark::State& state) {
  auto app = make_app();
  auto boot = bootloader_elf();
  double copy = memcpy_seconds(app);
  // The fastest load of the run against the fastest copy: the machine is shared, and the minimum
  // is the figure that other work disturbs least.
  double best = 1e30;
  double best_simulator = 0;
  std::int64_t loads = 0;
  for (auto _ : state) {
    zoa::sim::Config config;
    config.keep_tiles = false;  // 1.3 GB of tile memories is not what is measured
    config.record_trace = false;
    zoa::sim::SimPlatform sim(config);
    TimedPlatform platform(sim);
    auto device = zoa::driver::Device::open("/dev/zoa0", platform);
    if (!device || !device->initialize()) {
      state.SkipWithError("device did not open");
      return;
    }
    auto loader = zoa::driver::Loader::create(*device, boot);
    if (!loader) {
      state.SkipWithError(loader.error().message().c_str());
      return;
    }
    platform.spent = {};
    auto start = Clock::now();
    auto loaded = loader->load(app, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!loaded) {
      state.SkipWithError(loaded.error().message().c_str());
      return;
    }
    double simulator = std::chrono::duration<double>(platform.spent).count();
    if (seconds < best) {
      best = seconds;
      best_simulator = simulator;
    }
    ++loads;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["memcpy_ms"] = copy * 1e3;
  state.counters["load_ms"] = best * 1e3;
  state.counters["simulator_ms"] = best_simulator * 1e3;
  state.counters["ratio_runtime"] = (best - best_simulator) / copy;
  state.counters["ratio_with_simulator"] = best / copy;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(loads * static_cast<std::int64_t>(kTiles * kImageBytes));
}
BENCHMARK(BM_Load2048LargestTiles)->Unit(benchmark::kMillisecond)->Iterations(5);

// One batch framed into the transport layout, without any device: the framing's own cost.
void BM_FrameLargestTile(benchmark::State& state) {
  std::vector<std::uint8_t> image(kImageBytes, 0x5A);
  for (auto _ : state) {
    auto frames = zoa::driver::frame_tile(7, image);
    benchmark::DoNotOptimize(frames->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kImageBytes));
}
BENCHMARK(BM_FrameLargestTile);

}  // namespace

BENCHMARK_MAIN();
