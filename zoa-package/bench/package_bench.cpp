// Writing and reading a package of 1,472 distinct 40 KiB tile images, each timed against its floor
// measured in the same iteration: one-shot zstd level 3 plus SHA-256 of the same bytes (write),
// zstd decompression plus SHA-256 (read). The counter "ratio" is the package operation's time over
// the floor's; "peak_over_raw" is the operation's peak resident memory over the images' raw bytes.
// The read floor decodes into one reused buffer; "ratio_kept" compares with the same floor when
// every decoded blob is kept in memory of its own, which a reader's result needs: the difference
// between the two floors is the cost of fresh pages for the decoded bytes.
#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <zlib.h>
#include <zstd.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "package.capnp.h"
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

// Zero bytes in one zstd frame that does not declare its content size, as a streaming compressor
// writes it, and their SHA-256 digest; made piece by piece, so that the bytes are never held.
struct UnsizedZeros {
  std::vector<std::uint8_t> frame;
  zoa::Sha256Digest digest{};

  explicit UnsizedZeros(std::uint64_t size) {
    const std::vector<std::uint8_t> piece(1 << 20, 0);
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                 &ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3);
    zoa::Sha256 hash;
    std::vector<std::uint8_t> out(ZSTD_CStreamOutSize());
    for (std::uint64_t done = 0; done < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
      done += n;
      hash.update(std::span(piece.data(), n));
      ZSTD_inBuffer in{piece.data(), n, 0};
      const ZSTD_EndDirective mode = done == size ? ZSTD_e_end : ZSTD_e_continue;
      std::size_t pending = 0;
      do {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        pending = ZSTD_compressStream2(context.get(), &o, &in, mode);
        frame.insert(frame.end(), out.data(), out.data() + o.pos);
      } while (mode == ZSTD_e_end ? pending != 0 : in.pos < in.size);
    }
    digest = hash.finish();
  }
};

// Reading a package whose blobs are frames that do not declare their size: N MiB of zero bytes in
// blobs of at most 512 MiB - 1 each (the last case is the most a package may decode to, 1,248
// MiB, in a file of about 40 KiB). Such a frame's length is known only once it is decoded.
// "peak_over_decoded" is the read's peak resident memory over the decoded bytes, which should
// stay near 1 however large the blobs, and "bytes_per_second" (decoded bytes) should stay flat
// as N grows.
void BM_ReadUnsizedFrames(benchmark::State& state) {
  const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) << 20;
  std::vector<std::uint8_t> file;
  {
    Application model;  // the blobs' digests only, for the build digest
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<zoa::package::schema::Application>();
    root.setSchemaVersion(zoa::package::kSchemaVersion);
    root.setCompilerVersion(model.compiler_version);
    root.setTarget(zoa::package::kTarget);
    root.setTileMemoryBase(zoa::package::kTileMemoryBase);
    root.setTileMemorySize(zoa::package::kTileMemorySize);
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t left = total; left > 0; left -= sizes.back()) {
      sizes.push_back(std::min(left, zoa::package::kMaxBlobBytes));
    }
    auto blobs = root.initBlobs(static_cast<unsigned>(sizes.size()));
    for (unsigned i = 0; i < sizes.size(); ++i) {
      const UnsizedZeros zeros(sizes[i]);
      blobs[i].setSha256(capnp::Data::Reader(zeros.digest.data(), zeros.digest.size()));
      blobs[i].setUncompressedSize(sizes[i]);
      blobs[i].setCodec(zoa::package::schema::BlobCodec::ZSTD);
      blobs[i].setData(capnp::Data::Reader(zeros.frame.data(), zeros.frame.size()));
      model.blobs.push_back(zoa::package::Blob{zeros.digest, {}});
    }
    model.tiles.push_back(zoa::package::TileImage{
        0, 0x4c010, 0, 0, {zoa::package::Segment{0x4c010, 16, 0, 0, 16, 7}}});
    auto tiles = root.initTiles(1);
    tiles[0].setPhysicalTile(0);
    tiles[0].setEntryPoint(0x4c010);
    auto segment = tiles[0].initSegments(1)[0];
    segment.setAddress(0x4c010);
    segment.setMemorySize(16);
    segment.setFileSize(16);
    segment.setFlags(7);
    const auto digest = model.build_digest();
    root.setBuildDigest(capnp::Data::Reader(digest.data(), digest.size()));
    const auto words = capnp::messageToFlatArray(message);
    file.assign(words.asBytes().begin(), words.asBytes().end());
  }

  malloc_trim(0);
  const std::uint64_t before = status_bytes("VmRSS");
  reset_peak();
  {
    auto app = Application::read(file);
    if (!app) {
      state.SkipWithError(app.error().message().c_str());
      return;
    }
  }
  const double peak_over_decoded =
      static_cast<double>(status_bytes("VmHWM") - before) / static_cast<double>(total);
  malloc_trim(0);

  for (auto _ : state) benchmark::DoNotOptimize(Application::read(file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["peak_over_decoded"] = peak_over_decoded;
  state.counters["file_KiB"] = static_cast<double>(file.size()) / 1024;
}

// A legacy image file as the import benchmarks build it: little-endian words appended in file
// order, over a template of `image_size` bytes of 0x5a.
struct LegacyFile {
  static constexpr std::uint64_t kPatchBytes = 9;  // a one-byte patch: its head and its byte

  std::vector<std::uint8_t> bytes;

  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void header(std::uint32_t tiles, std::uint32_t image_size, std::uint32_t template_crc) {
    for (char c : std::string_view("ZOAIMG1\0", 8)) bytes.push_back(static_cast<std::uint8_t>(c));
    for (std::uint32_t v : {1u, tiles, 0x4c010u, image_size, 0x4c010u, template_crc, 0u, 0u}) {
      u32(v);
    }
  }
  void record(std::uint64_t patch_offset, std::uint32_t patch_size, std::uint32_t image_crc) {
    u32(static_cast<std::uint32_t>(patch_offset));
    u32(static_cast<std::uint32_t>(patch_offset >> 32));
    u32(patch_size);
    u32(image_crc);
  }
  void one_byte_patch(std::uint32_t offset, std::uint8_t byte) {
    u32(offset);
    u32(1);
    bytes.push_back(byte);
  }
};

// The template of the import benchmarks, its checksum, and the checksum of the image that writes
// 0xa5 at offset 100 of it, which every patch of these files does.
struct LegacyTemplate {
  std::vector<std::uint8_t> image;
  std::uint32_t crc = 0;
  std::uint32_t patched_crc = 0;

  explicit LegacyTemplate(std::uint32_t image_size) : image(image_size, 0x5a) {
    crc = static_cast<std::uint32_t>(::crc32(0, image.data(), image_size));
    image[100] = 0xa5;
    patched_crc = static_cast<std::uint32_t>(::crc32(0, image.data(), image_size));
    image[100] = 0x5a;
  }
};

// Runs the import of `file` and reports its tiles per second.
void run_import(benchmark::State& state, const LegacyFile& file, std::uint32_t tiles) {
  for (auto _ : state) {
    auto app = Application::import_zoaimg(file.bytes);
    if (!app) {
      state.SkipWithError(app.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(app);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * tiles);
}

// Legacy import of N tiles that all leave one template of the tile window's size unchanged: the
// records take 16 bytes each, so the file grows by 16 bytes a tile, and so should the time: the
// tiles per second ("items_per_second") stay flat as N grows when a tile costs its record and
// not a copy and a hash of its 624 KiB image.
void BM_ImportSharedTemplate(benchmark::State& state) {
  const auto tiles = static_cast<std::uint32_t>(state.range(0));
  const LegacyTemplate image(0x9c000 - 0x10);
  LegacyFile file;
  file.header(tiles, static_cast<std::uint32_t>(image.image.size()), image.crc);
  for (std::uint32_t t = 0; t < tiles; ++t) file.record(0, 0, image.crc);  // empty list at 0
  file.bytes.insert(file.bytes.end(), image.image.begin(), image.image.end());
  run_import(state, file, tiles);
}

// Legacy import of N tiles over the same template whose patch lists all differ but overlap: a run
// of N + 1 one-byte patches that all write the same byte, and tile t reads patches t and t + 1.
// Every list is new, yet all give one image: the file grows by 25 bytes a tile, and a tile should
// cost its patch bytes, not a copy, checksum and hash of its 624 KiB image, so the tiles per
// second stay flat as N grows.
void BM_ImportOverlappingPatchLists(benchmark::State& state) {
  const auto tiles = static_cast<std::uint32_t>(state.range(0));
  const LegacyTemplate image(0x9c000 - 0x10);
  const auto image_size = static_cast<std::uint32_t>(image.image.size());
  LegacyFile file;
  file.header(tiles, image_size, image.crc);
  const std::uint64_t run = 40 + 16 * std::uint64_t{tiles} + image_size;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    file.record(run + LegacyFile::kPatchBytes * t, 2 * LegacyFile::kPatchBytes, image.patched_crc);
  }
  file.bytes.insert(file.bytes.end(), image.image.begin(), image.image.end());
  for (std::uint32_t p = 0; p <= tiles; ++p) file.one_byte_patch(100, 0xa5);
  run_import(state, file, tiles);
}

// Legacy import of N tiles over a 624 KiB template whose lists all differ, overlap and each make
// 4,096 separate differences: a cyclic run of N + 4,095 one-byte patches at 4,096 places 128
// bytes apart, tile t reading 4,096 patches from patch t. Every image is equal; each list takes
// 36 KiB, and "bytes_per_second" counts the lists' bytes, which should stay flat as N grows: a
// tile costs its patches, however far apart their differences lie.
void BM_ImportScatteredPatchWindows(benchmark::State& state) {
  constexpr std::uint32_t kPlaces = 4096;
  constexpr std::uint32_t kSpacing = 128;
  const auto tiles = static_cast<std::uint32_t>(state.range(0));
  LegacyTemplate image(0x9c000 - 0x10);
  const auto image_size = static_cast<std::uint32_t>(image.image.size());
  for (std::uint32_t p = 0; p < kPlaces; ++p) image.image[kSpacing * p] = 0xa5;
  const auto patched_crc = static_cast<std::uint32_t>(::crc32(0, image.image.data(), image_size));
  for (std::uint32_t p = 0; p < kPlaces; ++p) image.image[kSpacing * p] = 0x5a;
  LegacyFile file;
  file.header(tiles, image_size, image.crc);
  const std::uint64_t run = 40 + 16 * std::uint64_t{tiles} + image_size;
  const auto list_bytes = static_cast<std::uint32_t>(LegacyFile::kPatchBytes * kPlaces);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    file.record(run + LegacyFile::kPatchBytes * t, list_bytes, patched_crc);
  }
  file.bytes.insert(file.bytes.end(), image.image.begin(), image.image.end());
  for (std::uint32_t p = 0; p < tiles + kPlaces - 1; ++p) {
    file.one_byte_patch(kSpacing * (p % kPlaces), 0xa5);
  }
  run_import(state, file, tiles);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * tiles * list_bytes);
}

// Legacy import of a crafted file: N tiles over a 4 KiB template and one run of N one-byte
// patches that all write the same byte, tile t reading the run from patch t to its end. The file
// grows by 25 bytes a tile (26 MB for the most tiles a package holds, 1,048,576), but its lists
// differ and overlap, so reading each of them costs N x (N + 1) / 2 patches. The time should grow
// with the lists' bytes only up to a fixed bound, and past it stay at the cost of reading the
// records, which tell the import to refuse the file. The counter "refused" is 1 for a refused file.
void BM_ImportPatchListSuffixes(benchmark::State& state) {
  const auto tiles = static_cast<std::uint32_t>(state.range(0));
  const LegacyTemplate image(0x1000);
  const auto image_size = static_cast<std::uint32_t>(image.image.size());
  LegacyFile file;
  file.header(tiles, image_size, image.crc);
  const std::uint64_t run = 40 + 16 * std::uint64_t{tiles} + image_size;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    const auto patches = static_cast<std::uint32_t>(tiles - t);
    file.record(run + LegacyFile::kPatchBytes * t,
                static_cast<std::uint32_t>(LegacyFile::kPatchBytes * patches), image.patched_crc);
  }
  file.bytes.insert(file.bytes.end(), image.image.begin(), image.image.end());
  for (std::uint32_t p = 0; p < tiles; ++p) file.one_byte_patch(100, 0xa5);
  bool refused = false;
  for (auto _ : state) {
    auto app = Application::import_zoaimg(file.bytes);
    refused = !app;
    benchmark::DoNotOptimize(app);
  }
  const double tiles_f = tiles;
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["file_MiB"] = static_cast<double>(file.bytes.size()) / (1 << 20);
  state.counters["list_GiB"] =
      static_cast<double>(LegacyFile::kPatchBytes) * tiles_f * (tiles_f + 1) / 2 / (1 << 30);
}

// Hashed lookups keyed by numbers from a package or a legacy image, each timed on a crafted shape
// against a shifted one of the same size. The crafted numbers are the ones that the standard
// library's identity hash puts in one bucket chain: multiples of the container's bucket count (or,
// for patch lists, keys that the import once hashed into bucket 0). The shifted numbers differ by
// one step. The counter "ratio" is the crafted shape's time over the shifted one's, measured in the
// same iteration: near 1 when no file can choose keys that collide.

// The bucket count of an identity-hashed table that holds `count` keys after growing one insert at
// a time, as validation's tables do.
template <typename Table>
std::uint64_t grown_bucket_count(std::uint32_t count) {
  Table table;
  for (std::uint32_t key = 0; key < count; ++key) table.emplace(key, typename Table::mapped_type{});
  return table.bucket_count();
}

// Times `run(crafted)` against `run(shifted)` in each iteration; `run` returns the operation's
// error text, empty when it succeeded.
template <typename Input, typename Run>
void compare(benchmark::State& state, const Input& crafted, const Input& shifted, Run run) {
  double crafted_s = 0, shifted_s = 0;
  for (auto _ : state) {
    for (auto [input, total] : {std::pair{&crafted, &crafted_s}, std::pair{&shifted, &shifted_s}}) {
      const auto start = Clock::now();
      const std::string error = run(*input);
      *total += seconds(Clock::now() - start);
      if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
  }
  state.counters["ratio"] = crafted_s / shifted_s;
  state.counters["crafted_ms"] = 1000 * crafted_s / static_cast<double>(state.iterations());
}

std::string validate(const Application& app) {
  const auto result = app.validate();
  return result ? std::string() : result.error().message();
}

std::string import(const LegacyFile& file) {
  const auto app = Application::import_zoaimg(file.bytes);
  return app ? std::string() : app.error().message();
}

// N tiles without segments, numbered i x stride: validation's set of physical tiles.
Application tiles_numbered(std::uint32_t tiles, std::uint64_t stride) {
  Application app;
  app.tiles.reserve(tiles);
  for (std::uint32_t i = 0; i < tiles; ++i) {
    const auto number = static_cast<std::uint32_t>(i * stride);
    app.tiles.push_back(zoa::package::TileImage{number, 0x4c010, 0, 0, {}});
  }
  return app;
}

void BM_ValidateTileNumbers(benchmark::State& state) {
  const auto tiles = static_cast<std::uint32_t>(state.range(0));
  std::unordered_set<std::uint32_t> reserved;
  reserved.reserve(tiles);  // validation reserves its set for every tile
  const std::uint64_t stride = reserved.bucket_count();
  compare(state, tiles_numbered(tiles, stride), tiles_numbered(tiles, stride - 1), validate);
}

// N host pages numbered i x stride, an attach list of 8 entries a page and one call whose input
// and output name every page: validation's page table.
Application pages_numbered(std::uint32_t pages, std::uint64_t stride) {
  Application app = tiles_numbered(1, 1);
  auto& exchange = app.host_exchange;
  exchange.startup_mark = 1;
  for (std::uint32_t i = 0; i < pages; ++i) {
    exchange.pages.push_back({static_cast<std::uint32_t>(i * stride), 4096});
  }
  for (std::uint32_t round = 0; round < 8; ++round) {
    for (const auto& page : exchange.pages) exchange.attach_order.push_back(page.index);
  }
  zoa::package::HostCall call{"infer", 1, 1, {}, {}};
  for (const auto& page : exchange.pages) {
    call.inputs.push_back({page.index, 0, 0, 16});
    call.outputs.push_back({page.index, 16, 0, 16});
  }
  exchange.calls.push_back(std::move(call));
  return app;
}

void BM_ValidateHostPageNumbers(benchmark::State& state) {
  const auto pages = static_cast<std::uint32_t>(state.range(0));
  using PageSizes = std::unordered_map<std::uint32_t, std::uint64_t>;
  const std::uint64_t stride = grown_bucket_count<PageSizes>(pages);
  compare(state, pages_numbered(pages, stride), pages_numbered(pages, stride - 1), validate);
}

// A legacy image of N tiles over a 4 KiB template whose patch lists are all distinct and all
// leave the template as it is: each list is a stretch of a run of zero bytes, which reads as
// patches of no bytes from any offset. The crafted lists are the (offset, size) pairs that the
// import's earlier hash put in bucket 0 of its table of N lists, as a file of about 1 MB can hold
// 42,043 of them; the shifted lists start one byte later.
struct ZeroRunList {
  std::uint64_t offset;  // from the start of the zero run
  std::uint32_t size;
};

constexpr std::uint32_t kZeroRunTemplate = 0x1000;

std::uint64_t zero_run_offset(std::uint32_t tiles) {
  return 40 + 16 * std::uint64_t{tiles} + kZeroRunTemplate;
}

LegacyFile zero_run_image(const std::vector<ZeroRunList>& lists) {
  const LegacyTemplate image(kZeroRunTemplate);
  const auto tiles = static_cast<std::uint32_t>(lists.size());
  LegacyFile file;
  file.header(tiles, kZeroRunTemplate, image.crc);
  std::uint64_t run_end = 0;
  for (const ZeroRunList& list : lists) {
    file.record(zero_run_offset(tiles) + list.offset, list.size, image.crc);  // the template kept
    run_end = std::max(run_end, list.offset + list.size);
  }
  file.bytes.insert(file.bytes.end(), image.image.begin(), image.image.end());
  file.bytes.resize(file.bytes.size() + run_end, 0);
  return file;
}

// Lists of whole zero patches whose key hashed to bucket 0 under `(offset * K) ^ size`. The size
// (below 2^14) changes only the low 14 bits of the product, so each offset needs one remainder.
std::vector<ZeroRunList> colliding_lists(std::uint32_t tiles) {
  constexpr std::uint64_t kLowBits = 0x3fff;
  const std::uint64_t buckets = grown_bucket_count<std::unordered_map<std::uint64_t, int>>(tiles);
  const std::uint64_t run = zero_run_offset(tiles);
  std::vector<ZeroRunList> lists;
  for (std::uint64_t at = 0; lists.size() < tiles; ++at) {
    const std::uint64_t product = (run + at) * 0x9e3779b97f4a7c15ull;
    const std::uint64_t high = product & ~kLowBits;
    const std::uint64_t first_low = (buckets - high % buckets) % buckets;
    for (std::uint64_t low = first_low; low <= kLowBits && lists.size() < tiles; low += buckets) {
      const std::uint64_t size = (product & kLowBits) ^ low;
      if (size != 0 && size % 8 == 0) lists.push_back({at, static_cast<std::uint32_t>(size)});
    }
  }
  return lists;
}

void BM_ImportPatchListKeys(benchmark::State& state) {
  const auto tiles = static_cast<std::uint32_t>(state.range(0));
  auto lists = colliding_lists(tiles);
  const LegacyFile crafted = zero_run_image(lists);
  for (auto& list : lists) ++list.offset;
  compare(state, crafted, zero_run_image(lists), import);
  state.counters["file_KiB"] = static_cast<double>(crafted.bytes.size()) / 1024;
}

BENCHMARK(BM_WritePackage)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadPackage)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadUnsizedFrames)->Arg(64)->Arg(256)->Arg(1248)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportSharedTemplate)->Arg(64)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportOverlappingPatchLists)
    ->Arg(64)
    ->Arg(2048)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportScatteredPatchWindows)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportPatchListSuffixes)
    ->RangeMultiplier(4)
    ->Range(1024, 1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateTileNumbers)->Arg(16384)->Arg(63811)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateHostPageNumbers)->Arg(16384)->Arg(42043)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportPatchListKeys)->Arg(16384)->Arg(42043)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
