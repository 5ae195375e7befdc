// Writing and reading a package of 1,472 distinct 40 KiB tile images, each timed against its floor
// measured in the same iteration: one-shot zstd level 3 plus SHA-256 of the same bytes (write),
// zstd decompression plus SHA-256 (read). The counter "ratio" is the package operation's time over
// the floor's; "peak_over_raw" is the operation's peak resident memory over the images' raw bytes.
// The read floor decodes into one reused buffer; "ratio_kept" compares with the same floor when
// every decoded blob is kept in memory of its own, which a reader's result needs: the difference
// between the two floors is the cost of fresh pages for the decoded bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <zstd.h>

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zoa/package.h"
#include "zoa/support/digest.h"

namespace {

using zoa::package::Application;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTiles = 1472;
constexpr std::size_t kImageBytes = 40 * 1024;

// Code-like bytes: instruction words drawn from a small, skewed vocabulary of opcodes and
// registers, with immediates now and then and repeated runs, as compiled kernels look (loops,
// unrolled bodies, shared prologues).
std::vector<std::uint8_t> tile_code(std::uint32_t tile) {
  std::vector<std::uint32_t> words;
  words.reserve(kImageBytes / 4);
  std::uint64_t state = 0x9E3779B97F4A7C15ull * (tile + 1);
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  while (words.size() < kImageBytes / 4) {
    const std::uint64_t r = next();
    if (words.size() > 64 && (r & 7) == 0) {
      // Repeat an earlier run of 4 to 19 words.
      const std::size_t length = 4 + (r >> 3) % 16;
      const std::size_t from = (r >> 8) % (words.size() - length);
      for (std::size_t i = 0; i < length && words.size() < kImageBytes / 4; ++i) {
        words.push_back(words[from + i]);
      }
      continue;
    }
    const std::uint32_t opcode = static_cast<std::uint32_t>(__builtin_ctzll(r | (1ull << 15)));
    const std::uint32_t dst = (r >> 16) & 7;
    const std::uint32_t src = (r >> 19) & 7;
    std::uint32_t word = 0x40000000u | opcode << 20 | dst << 16 | src << 12;
    if (((r >> 22) & 3) == 0) word |= (r >> 24) & 0xFFF;  // an immediate
    words.push_back(word);
  }
  std::vector<std::uint8_t> bytes(kImageBytes);
  std::memcpy(bytes.data(), words.data(), kImageBytes);
  return bytes;
}

const std::vector<std::vector<std::uint8_t>>& images() {
  static const auto all = [] {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::uint32_t t = 0; t < kTiles; ++t) out.push_back(tile_code(t));
    return out;
  }();
  return all;
}

// The package's own records: one tile per image, one segment over its blob.
Application build(std::vector<std::vector<std::uint8_t>> owned) {
  Application app;
  app.blobs.reserve(owned.size());
  app.tiles.reserve(owned.size());
  for (std::uint32_t t = 0; t < owned.size(); ++t) {
    const auto blob = app.add_blob(std::move(owned[t]));
    app.tiles.push_back(zoa::package::TileImage{
        t, 0x4c010, 0, 0, {zoa::package::Segment{0x4c010, kImageBytes, blob, 0, kImageBytes, 7}}});
  }
  return app;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident memory in bytes from /proc/self/status ("VmRSS" or "VmHWM").
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct ZstdContexts {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c{ZSTD_createCCtx(), &ZSTD_freeCCtx};
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d{ZSTD_createDCtx(), &ZSTD_freeDCtx};
};

void BM_WritePackage(benchmark::State& state) {
  const auto& raw = images();
  // Peak memory of one write from the raw images on: the model, the message and the file's bytes.
  const std::uint64_t raw_bytes = std::uint64_t{kTiles} * kImageBytes;
  malloc_trim(0);
  auto owned = raw;
  const std::uint64_t before = status_bytes("VmRSS") - raw_bytes;
  reset_peak();
  {
    const Application app = build(std::move(owned));
    benchmark::DoNotOptimize(app.write());
  }
  const double peak_over_raw =
      static_cast<double>(status_bytes("VmHWM") - before) / static_cast<double>(raw_bytes);
  malloc_trim(0);

  ZstdContexts zstd;
  std::vector<std::uint8_t> scratch(ZSTD_compressBound(kImageBytes));
  double floor = 0, package = 0;
  std::size_t package_bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (const auto& image : raw) {
      benchmark::DoNotOptimize(ZSTD_compressCCtx(zstd.c.get(), scratch.data(), scratch.size(),
                                                 image.data(), image.size(), 3));
      benchmark::DoNotOptimize(zoa::sha256(image));
    }
    floor += seconds(Clock::now() - start);

    auto owned = raw;  // the images that the producer hands over, not timed
    start = Clock::now();
    const Application app = build(std::move(owned));
    auto bytes = app.write();
    package += seconds(Clock::now() - start);
    if (!bytes) {
      state.SkipWithError(bytes.error().message().c_str());
      return;
    }
    package_bytes = bytes->size();
    state.SetIterationTime(seconds(Clock::now() - start));
  }
  state.counters["ratio"] = package / floor;
  state.counters["floor_ms"] = 1000 * floor / static_cast<double>(state.iterations());
  state.counters["package_MiB"] = static_cast<double>(package_bytes) / (1 << 20);
  state.counters["peak_over_raw"] = peak_over_raw;
}

void BM_ReadPackage(benchmark::State& state) {
  const auto file = [] {
    auto bytes = build(images()).write();
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }();
  // Peak memory of one read: the file's bytes and the decoded model.
  const std::uint64_t raw_bytes = std::uint64_t{kTiles} * kImageBytes;
  malloc_trim(0);
  const std::uint64_t before = status_bytes("VmRSS") - file.size();
  reset_peak();
  benchmark::DoNotOptimize(Application::read(file));
  const double peak_over_raw =
      static_cast<double>(status_bytes("VmHWM") - before) / static_cast<double>(raw_bytes);

  // The floor decodes the same frames that the package holds.
  std::vector<std::vector<std::uint8_t>> frames;
  {
    ZstdContexts zstd;
    for (const auto& image : images()) {
      std::vector<std::uint8_t> frame(ZSTD_compressBound(image.size()));
      frame.resize(ZSTD_compressCCtx(zstd.c.get(), frame.data(), frame.size(), image.data(),
                                     image.size(), 3));
      frames.push_back(std::move(frame));
    }
  }
  ZstdContexts zstd;
  std::vector<std::uint8_t> decoded(kImageBytes);
  double floor = 0, kept_floor = 0, package = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (const auto& frame : frames) {
      benchmark::DoNotOptimize(ZSTD_decompressDCtx(zstd.d.get(), decoded.data(), decoded.size(),
                                                   frame.data(), frame.size()));
      benchmark::DoNotOptimize(zoa::sha256(decoded));
    }
    floor += seconds(Clock::now() - start);

    // The same work when every decoded blob is kept, as a reader's result must be: each frame
    // is decoded into memory of its own (left uninitialised, so that only decoding touches it).
    {
      std::vector<std::unique_ptr<std::uint8_t[]>> kept;
      kept.reserve(frames.size());
      start = Clock::now();
      for (const auto& frame : frames) {
        kept.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kImageBytes));
        benchmark::DoNotOptimize(ZSTD_decompressDCtx(zstd.d.get(), kept.back().get(), kImageBytes,
                                                     frame.data(), frame.size()));
        benchmark::DoNotOptimize(zoa::sha256(std::span(kept.back().get(), kImageBytes)));
      }
      kept_floor += seconds(Clock::now() - start);
    }

    start = Clock::now();
    auto app = Application::read(file);
    package += seconds(Clock::now() - start);
    if (!app) {
      state.SkipWithError(app.error().message().c_str());
      return;
    }
    state.SetIterationTime(seconds(Clock::now() - start));
  }
  state.counters["ratio"] = package / floor;
  state.counters["floor_ms"] = 1000 * floor / static_cast<double>(state.iterations());
  state.counters["ratio_kept"] = package / kept_floor;
  state.counters["kept_floor_ms"] = 1000 * kept_floor / static_cast<double>(state.iterations());
  state.counters["peak_over_raw"] = peak_over_raw;
}

// Legacy import of N tiles that all leave one template of the tile window's size unchanged: the
// records take 16 bytes each, so the file grows by 16 bytes a tile, and so should the time: the
// tiles per second ("items_per_second") stay flat as N grows when a tile costs its record and
// not a copy and a hash of its 624 KiB image.
void BM_ImportSharedTemplate(benchmark::State& state) {
  const auto tiles = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t image_size = 0x9c000 - 0x10;
  const std::vector<std::uint8_t> image(image_size, 0x5a);
  const auto crc = static_cast<std::uint32_t>(::crc32(0, image.data(), image_size));
  std::vector<std::uint8_t> file;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (char c : std::string_view("ZOAIMG1\0", 8)) file.push_back(static_cast<std::uint8_t>(c));
  for (std::uint32_t v : {1u, tiles, 0x4c010u, image_size, 0x4c010u, crc, 0u, 0u}) u32(v);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    for (std::uint32_t v : {0u, 0u, 0u, crc}) u32(v);  // empty patch list at offset 0
  }
  file.insert(file.end(), image.begin(), image.end());
  for (auto _ : state) {
    auto app = Application::import_zoaimg(file);
    if (!app) {
      state.SkipWithError(app.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(app);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * tiles);
}

// Legacy import of N tiles over the same template whose patch lists all differ but overlap: a run
// of N + 1 one-byte patches that all write the same byte, and tile t reads patches t and t + 1.
// Every list is new, yet all give one image: the file grows by 25 bytes a tile, and a tile should
// cost its patch bytes, not a copy, checksum and hash of its 624 KiB image, so the tiles per
// second stay flat as N grows.
void BM_ImportOverlappingPatchLists(benchmark::State& state) {
  const auto tiles = static_cast<std::uint32_t>(state.range(0));
  constexpr std::uint32_t kPatchBytes = 9;
  const std::uint32_t image_size = 0x9c000 - 0x10;
  std::vector<std::uint8_t> image(image_size, 0x5a);
  const auto crc = static_cast<std::uint32_t>(::crc32(0, image.data(), image_size));
  image[100] = 0xa5;
  const auto patched_crc = static_cast<std::uint32_t>(::crc32(0, image.data(), image_size));
  image[100] = 0x5a;
  std::vector<std::uint8_t> file;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::uint64_t list = 40 + 16 * std::uint64_t{tiles} + image_size;
  for (char c : std::string_view("ZOAIMG1\0", 8)) file.push_back(static_cast<std::uint8_t>(c));
  for (std::uint32_t v : {1u, tiles, 0x4c010u, image_size, 0x4c010u, crc, 0u, 0u}) u32(v);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    const std::uint64_t start = list + std::uint64_t{kPatchBytes} * t;
    u32(static_cast<std::uint32_t>(start));
    u32(static_cast<std::uint32_t>(start >> 32));
    u32(2 * kPatchBytes);
    u32(patched_crc);
  }
  file.insert(file.end(), image.begin(), image.end());
  for (std::uint32_t p = 0; p <= tiles; ++p) {
    u32(100);
    u32(1);
    file.push_back(0xa5);
  }
  for (auto _ : state) {
    auto app = Application::import_zoaimg(file);
    if (!app) {
      state.SkipWithError(app.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(app);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * tiles);
}

BENCHMARK(BM_WritePackage)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadPackage)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ImportSharedTemplate)->Arg(64)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportOverlappingPatchLists)
    ->Arg(64)
    ->Arg(2048)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
