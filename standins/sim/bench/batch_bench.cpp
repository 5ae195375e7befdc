// The simulated device's own share of a load: taking one full batch (64 tiles of 644 frames, the
// largest images a batch holds) out of the transport buffer, against one memcpy of the same image
// bytes. The device checks every frame; keeping the tile memories adds one copy of the payload, and
// checking that the buffer is clear after the last frame adds a scan of the rest of it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "zoa/driver/registers.h"
#include "zoa/sim/platform.h"

namespace {

namespace ld = zoa::driver::loader;
namespace reg = zoa::driver::reg;
namespace req = zoa::driver::request;

// The timed batch carries kTiles * kFrames * frame_payload image bytes, the same count
// memcpy_images copies, so the two rates compare directly.
constexpr std::size_t kFrames = 644;
constexpr std::size_t kTiles = 64;

void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

struct Bench {
  // Brings the device up in the driver's order: attach, identify, stop monitoring, a mailbox
  // reset, restarted monitoring, then the pinned transport buffer enabled and attached. The
  // results are not checked here, so a wrong step shows up only in take_batch's violation check.
  explicit Bench(zoa::sim::Config config) : platform(config) {
    fd = *platform.open_device("/dev/zoa0");
    window = *platform.map_registers(fd, zoa::sim::kWindowBytes);
    for (auto r : {req::attach_zoa, req::set_zoa_id, req::stop_monitoring}) platform.ioctl(fd, r, 0);
    zoa::driver::MailboxMessage sent{{zoa::driver::mailbox::reset_request, 0, 0, 0, 0}}, reply;
    zoa::driver::MailboxArgument arg{reinterpret_cast<std::uint64_t>(&sent),
                                     reinterpret_cast<std::uint64_t>(&reply)};
    platform.ioctl(fd, req::mailbox, reinterpret_cast<std::uint64_t>(&arg));
    for (auto r : {req::start_monitoring, req::accumulate_errors, req::notify_reset}) platform.ioctl(fd, r, 0);
    std::uint64_t id = 0;
    platform.ioctl(fd, req::set_secondary_zoa_id, reinterpret_cast<std::uint64_t>(&id));
    transport = *platform.map_pinned(ld::transport_bytes);
    write(reg::host_buffer_control, reg::host_buffer_enable);
    zoa::driver::AttachBufferData data{0, static_cast<std::uint32_t>(ld::transport_bytes),
                                       reinterpret_cast<std::uint64_t>(transport)};
    platform.ioctl(fd, req::attach_host_buffer, reinterpret_cast<std::uint64_t>(&data));
    for (std::size_t i = 8; i < 16; ++i) write(zoa::driver::xb::address(i), zoa::driver::xb::control(63));
    for (std::size_t i = 0; i < 8; ++i) write(zoa::driver::xb::address(i), zoa::driver::xb::control(0));
    // One batch of the largest tiles.
    std::size_t cursor = ld::first_frame_offset;
    // Header j, at byte 8*j, holds tile j's first frame offset and its frame count. The tiles lie
    // back to back, starting at first_frame_offset.
    for (std::size_t j = 0; j < kTiles; ++j) {
      put32(transport + 8 * j, static_cast<std::uint32_t>(cursor));
      put32(transport + 8 * j + 4, kFrames);
      for (std::size_t k = 0; k < kFrames; ++k) {
        // Each frame holds its index, its tile and the last-frame flag (set on the final frame
        // only), then a payload filled with the index's low byte (frame 300 gives 44), then a
        // trailer of 0xFF bytes.
        std::uint8_t* f = transport + cursor + k * ld::frame_bytes;
        put32(f, static_cast<std::uint32_t>(k));
        put32(f + 4, static_cast<std::uint32_t>(j));
        put32(f + 8, k + 1 == kFrames ? ld::last_frame_flag : 0);
        std::memset(f + 16, static_cast<int>(k), ld::frame_payload);
        std::memset(f + ld::frame_trailer_offset, 0xFF, ld::frame_trailer_bytes);
      }
      cursor += kFrames * ld::frame_bytes;
    }
  }

  void write(std::uint32_t offset, std::uint32_t value) { platform.write_register(window, offset, value); }

  // Puts the device back to a freshly started bootloader expecting one batch.
  void install() {
    write(reg::autoloader_status, 0);
    // Reads the status after every 32nd data word, eight reads for 256 words, because the device
    // counts the words written since the last status read.
    for (std::uint32_t k = 0; k < 256; ++k) {
      write(reg::autoloader_data, k);
      if (k % 32 == 31) platform.read_register(window, reg::autoloader_status);
    }
    write(reg::autoloader_descriptor, ld::autoloader_descriptor_load | 1024);
    write(reg::autoloader_status, ld::autoloader_status_load | 63);
    // Latency is 0, so this poll lets the device act on the status just written before the next
    // operation.
    platform.device().poll();
    write(reg::autoloader_descriptor, ld::autoloader_descriptor_run | 1);
    // The status 63 | 63 << 9 | 0x100 works out to 0x7F3F.
    write(reg::autoloader_status, 63 | 63 << 9 | 0x100);
    platform.device().poll();
  }

  zoa::sim::SimPlatform platform;
  int fd = -1;
  std::uint8_t* window = nullptr;
  std::uint8_t* transport = nullptr;
};

// The platform is built once. install and mark 1 run outside the timed region, so only the poll in
// which the device takes the batch is measured.
void take_batch(benchmark::State& state, bool keep_tiles, bool check_tail) {
  zoa::sim::Config config;
  config.latency = 0;
  config.keep_tiles = keep_tiles;
  config.check_clear_tail = check_tail;
  config.record_trace = false;
  Bench bench(config);
  for (auto _ : state) {
    state.PauseTiming();
    bench.install();
    bench.write(reg::first_mark, 1);
    state.ResumeTiming();
    bench.platform.device().poll();
    state.PauseTiming();
    // Anything other than one batch with no violations stops the run with an error, rather than
    // timing a batch the device refused.
    if (bench.platform.device().batches() != 1 || !bench.platform.device().violations().empty()) {
      state.SkipWithError("batch not taken");
      break;
    }
    state.ResumeTiming();
  }
  // Counts payload bytes only, leaving out headers and trailers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTiles * kFrames * ld::frame_payload));
}

void memcpy_images(benchmark::State& state) {
  // The copy uses the same image size. DoNotOptimize and ClobberMemory keep the copy from being
  // optimized away.
  std::vector<std::uint8_t> from(kTiles * kFrames * ld::frame_payload, 1), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}

BENCHMARK(memcpy_images)->Unit(benchmark::kMillisecond);
// Each variant adds one cost over the previous one: first tile keeping, then the clear-tail scan.
BENCHMARK_CAPTURE(take_batch, checks_only, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(take_batch, keep_tiles, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(take_batch, keep_tiles_and_tail, true, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
