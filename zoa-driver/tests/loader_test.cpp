/*
 * Tests Loader against a simulated device. create picks and pads the bootloader segment from an
 * ELF file. install_bootloader writes that bootloader word by word to the autoloader and starts
 * it. load checks the application, installs the bootloader, then maps and attaches a transport
 * buffer and parks a bank of registers. It then sends tiles 64 at a time as a header region
 * followed by 1024-byte frames, with a handshake on 0x302c for each batch, an execute sentinel and
 * a final mark, and then restores the registers and releases the buffer. The expected traces and
 * transport bytes are built by separate helpers, not by the loader's own code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "bootloader_elf.h"
#include "fake_device.h"
#include "log_capture.h"
#include "zoa/driver.h"

namespace zoa::driver {
namespace {

using testing::FakeDevice;
using testing::LogCapture;
using testing::ProgramSegment;
using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Empties the trace after the open, so expectations cover only the loader's own device traffic.
Device open_ok(FakeDevice& fake) {
  auto device = Device::open("/dev/zoa0", fake);
  EXPECT_TRUE(device.has_value());
  fake.trace.clear();
  return std::move(*device);
}

// An application of `count` tiles, each one segment at the secondary-loader address whose bytes
// tell the tile apart; physical tiles are numbered backwards so that list order and number order
// differ. `image_bytes(i)` gives tile i's image length.
package::Application make_app(std::size_t count, const std::function<std::size_t(std::size_t)>& image_bytes) {
  package::Application app;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t length = image_bytes(i);
    std::vector<std::uint8_t> bytes(length);
    // Bytes depend on both the tile index and the position, so two tiles never share an image and
    // a misplaced frame shows.
    for (std::size_t k = 0; k < length; ++k) bytes[k] = static_cast<std::uint8_t>(i * 31 + k * 7 + 1);
    package::TileImage tile;
    // Tile 0 is 5000 and tile 3 is 4997; error messages name tiles by these numbers.
    tile.physical_tile = static_cast<std::uint32_t>(5000 - i);
    package::Segment segment;
    // Each tile's only segment starts at the secondary-loader address (0x4C010 in the messages
    // below), as load requires of every tile's lowest segment.
    segment.address = loader::secondary_loader_address;
    segment.memory_size = static_cast<std::uint32_t>(length);
    segment.file_size = static_cast<std::uint32_t>(length);
    // The blob is stored in the application and the segment keeps what add_blob returns.
    segment.blob = app.add_blob(std::move(bytes));
    tile.segments.push_back(segment);
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

package::Application small_app(std::size_t count) {
  return make_app(count, [](std::size_t) { return 64; });
}

TEST(LoaderCreate, SelectsTheOneNonEmptySegmentAtTheLoaderAddress) {
  struct Row {
    const char* name;
    std::vector<ProgramSegment> segments;
    std::string error;        // empty: accepted
    // Padding rounds the file data up to whole 1024-byte blocks: 1 byte and 1024 bytes give 1024,
    // 1025 gives 2048, and the limit is 4096.
    std::size_t padded = 0;    // the bootloader's length when accepted
    std::size_t selected = 0;  // and the segment it came from
  };
  auto bytes = testing::counting_bytes;
  const std::vector<Row> rows = {
      // The empty segment at the address is skipped, the one elsewhere ignored.
      {"empty first",
       {{1, 0x4C000, 0, bytes(8)}, {1, 0x4C000, 1, bytes(1)}, {1, 0x50000, 64, bytes(64)}},
       "",
       1024,
       1},
      {"exactly 4096", {{1, 0x4C000, 4096, bytes(4096)}}, "", 4096},
      {"exactly 1024", {{1, 0x4C000, 1024, bytes(1024)}}, "", 1024},
      {"1025 bytes", {{1, 0x4C000, 1025, bytes(1025)}}, "", 2048},
      {"memory larger than file", {{1, 0x4C000, 0x8000, bytes(100)}}, "", 1024},
      {"not a load segment", {{2, 0x4C000, 16, bytes(16)}},
       "invalid device data: missing bootloader segment"},
      {"elsewhere only", {{1, 0x4C004, 16, bytes(16)}},
       "invalid device data: missing bootloader segment"},
      {"none", {}, "invalid device data: missing bootloader segment"},
      {"two", {{1, 0x4C000, 16, bytes(16)}, {1, 0x4C000, 16, bytes(16)}},
       "invalid device data: multiple bootloader load segments"},
      {"4097 bytes", {{1, 0x4C000, 4097, bytes(4097)}},
       "invalid device data: bootloader exceeds descriptor area"},
      // Selected, but there is nothing to install.
      {"no file data", {{1, 0x4C000, 64, {}}}, "invalid device data: bootloader segment holds no data"},
  };
  // One device serves every row; its trace must stay empty, since create never touches the device.
  FakeDevice fake;
  Device device = open_ok(fake);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto loader = Loader::create(device, testing::bootloader_elf(row.segments));
    if (row.error.empty()) {
      ASSERT_TRUE(loader.has_value()) << loader.error().message();
      auto boot = loader->bootloader();
      ASSERT_EQ(boot.size(), row.padded);
      // The selected segment's bytes, then zeros.
      const auto& data = row.segments[row.selected].data;
      // The padded bootloader begins with the selected segment's file bytes and is zero after
      // them.
      EXPECT_TRUE(std::equal(data.begin(), data.end(), boot.begin()));
      EXPECT_TRUE(std::all_of(boot.begin() + static_cast<std::ptrdiff_t>(data.size()), boot.end(),
                              [](std::uint8_t b) { return b == 0; }));
    } else {
      ASSERT_FALSE(loader.has_value());
      EXPECT_EQ(loader.error().message(), row.error);
    }
  }
  EXPECT_TRUE(fake.trace.empty());
}

TEST(LoaderCreate, UnreadableFileIsAnElfError) {
  FakeDevice fake;
  Device device = open_ok(fake);
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'E', 'L', 'F'};
  auto loader = Loader::create(device, junk);
  ASSERT_FALSE(loader.has_value());
  EXPECT_EQ(loader.error().kind, DriverErrorKind::Elf);
  EXPECT_TRUE(loader.error().message().starts_with("ELF error: "));
  // The ELF reader's reason is kept as the single cause under the Elf kind.
  EXPECT_EQ(loader.error().causes().size(), 1u);
}

// Segments the loader ignores may hold anything, their file data beyond the end of the file
// included; only the bootloader segment's data must lie in the file.
TEST(LoaderCreate, IgnoredSegmentsMayPointOutsideTheFile) {
  FakeDevice fake;
  Device device = open_ok(fake);
  auto file = testing::bootloader_elf({{1, 0x50000, 16, {1, 2, 3, 4}}, {1, 0x4C000, 8, {5, 6, 7, 8}}});
  // Move the first segment's data far past the end of the file.
  testing::put32(file, 52 + 4, 0x7FFFFFF0);
  EXPECT_TRUE(Loader::create(device, file).has_value());

  auto cut = testing::bootloader_elf({{1, 0x4C000, 8, {5, 6, 7, 8}}});
  // The same move on the only segment, which is the bootloader's, is refused with the reader's
  // cause.
  testing::put32(cut, 52 + 4, 0x7FFFFFF0);
  auto refused = Loader::create(device, cut);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, DriverErrorKind::Elf);
  EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"program header 0 lies outside the file"});
}

// The installation sequence the autoloader expects for a bootloader of `bytes` (padded) bytes.
Lines installation(const std::vector<std::uint8_t>& bootloader, std::uint32_t tiles) {
  // Builds the expected installation trace: a clear of 0x2068, each little-endian word to 0x2070,
  // a status read after every 32 words, two writes to 0x206c and two status writes each followed
  // by a read. For 1024 bytes and 64 tiles the descriptor is 1024 | 0x02000000 = 0x02000400 and
  // the run word 0x3F | 63 * 512 | 0x100 = 0x7F3F.
  Lines out{"write 0x2068 = 0x0"};
  // The padded length is a multiple of 1024, so every word is whole.
  for (std::size_t k = 0; k * 4 < bootloader.size(); ++k) {
    std::uint32_t word = bootloader[4 * k] | bootloader[4 * k + 1] << 8 | bootloader[4 * k + 2] << 16 |
                         static_cast<std::uint32_t>(bootloader[4 * k + 3]) << 24;
    out.push_back(fmt::format("write 0x2070 = 0x{:x}", word));
    // After every 32nd word, that is every 128 bytes: 1024 bytes give 8 reads and 4096 give 32.
    if (k % 32 == 31) out.push_back("read 0x2068 -> 0x0");
  }
  auto blocks = static_cast<std::uint32_t>(bootloader.size() / 1024);
  out.push_back(fmt::format("write 0x206c = 0x{:x}", blocks * 1024 | 0x02000000));
  out.push_back("write 0x2068 = 0x10013f");
  out.push_back("read 0x2068 -> 0x10003f");  // busy bit cleared by the device
  out.push_back(fmt::format("write 0x206c = 0x{:x}", blocks | 0x0209C000));
  // The 0x100 bit is written with the run word and is gone in the read that follows.
  out.push_back(fmt::format("write 0x2068 = 0x{:x}", 0x3F | (tiles - 1) * 512 | 0x100));
  out.push_back(fmt::format("read 0x2068 -> 0x{:x}", 0x3F | (tiles - 1) * 512));
  return out;
}

TEST(LoaderInstall, WritesTheBootloaderWordByWordThenStartsTheAutoloader) {
  struct Row {
    std::size_t bytes;
    std::uint32_t tiles;
    std::uint32_t descriptor_load;
    std::uint32_t status_run;
    std::size_t status_reads;
  };
  const Row rows[] = {
      {1024, 64, 0x02000400, 0x7F3F, 8},
      {1, 64, 0x02000400, 0x7F3F, 8},
      {4096, 2048, 0x02001000, 0xFFF3F, 32},
      {3000, 1, 0x02000C00, 0x13F, 24},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    FakeDevice fake;
    Device device = open_ok(fake);
    auto loader = Loader::create(device, testing::simple_bootloader(row.bytes));
    ASSERT_TRUE(loader.has_value());
    ASSERT_TRUE(loader->install_bootloader(row.tiles).has_value());
    std::vector<std::uint8_t> padded(loader->bootloader().begin(), loader->bootloader().end());
    EXPECT_EQ(fake.trace, installation(padded, row.tiles));
    EXPECT_EQ(fake.lines_starting("write 0x2070").size(), padded.size() / 4);
    // Two reads besides the per-128-byte ones: one after the copy starts and one after the tiles
    // start.
    EXPECT_EQ(fake.lines_starting("read 0x2068").size(), row.status_reads + 2);
    EXPECT_EQ(fake.lines_starting(fmt::format("write 0x206c = 0x{:x}", row.descriptor_load)).size(), 1u);
    EXPECT_EQ(fake.lines_starting(fmt::format("write 0x2068 = 0x{:x}", row.status_run)).size(), 1u);
  }
}

TEST(LoaderInstall, EachAutoloaderWaitTimesOut) {
  // Writes to the status register: 1 clears it, 2 starts the copy, 3 starts the tiles.
  for (int stuck_write : {2, 3}) {
    SCOPED_TRACE(stuck_write);
    FakeDevice fake;
    // From the host's second or third write to 0x2068 onward the fake keeps the value set, so that
    // wait never sees its bit clear.
    fake.stuck_from_write[reg::autoloader_status] = stuck_write;
    Device device = open_ok(fake);
    auto loader = Loader::create(device, testing::simple_bootloader());
    ASSERT_TRUE(loader.has_value());
    auto r = loader->install_bootloader(64);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "device timeout: hardware autoloader");
    // The fake clock stands at exactly 2 seconds when the wait gives up.
    EXPECT_EQ(fake.now, std::chrono::seconds(2));
    // A stuck copy stops before the second 0x206c write; a stuck run comes after it.
    EXPECT_EQ(fake.lines_starting("write 0x206c").size(), stuck_write == 2 ? 1u : 2u);
  }
}

TEST(FrameTile, CutsImagesIntoFramesOf992Bytes) {
  struct Row {
    std::size_t bytes;
    std::size_t frames;
  };
  // 16,692 is the padded minimum; 16,864 = 992 * 17 fills 17 frames exactly.
  for (const Row row : {Row{1, 1}, Row{992, 1}, Row{993, 2}, Row{16692, 17}, Row{16864, 17},
                        Row{16865, 18}}) {
    SCOPED_TRACE(row.bytes);
    std::vector<std::uint8_t> image(row.bytes);
    // Values 1 to 251, never zero, so the zero fill after the data stays distinguishable.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i % 251 + 1);
    auto framed = frame_tile(0x1234, image);
    ASSERT_TRUE(framed.has_value());
    ASSERT_EQ(framed->size(), row.frames * 1024);
    std::vector<std::uint8_t> rebuilt;
    for (std::size_t k = 0; k < row.frames; ++k) {
      const std::uint8_t* f = framed->data() + k * 1024;
      auto word = [&](std::size_t at) { return *read_u32({f, 1024}, at); };
      // Frame header words: frame index, tile number, 0x08000000 on the last frame only, then
      // zero.
      EXPECT_EQ(word(0), k);
      EXPECT_EQ(word(4), 0x1234u);
      EXPECT_EQ(word(8), k + 1 == row.frames ? 0x08000000u : 0u);
      EXPECT_EQ(word(12), 0u);
      // Each frame carries up to 992 bytes; the last takes what remains, e.g. 993 bytes leave 1
      // for frame 1.
      std::size_t take = std::min<std::size_t>(992, row.bytes - k * 992);
      rebuilt.insert(rebuilt.end(), f + 16, f + 16 + take);
      EXPECT_TRUE(std::all_of(f + 16 + take, f + 1008, [](std::uint8_t b) { return b == 0; }));
      // The last 16 bytes of every frame are 0xFF; data plus zero fill occupy bytes 16 to 1007.
      EXPECT_TRUE(std::all_of(f + 1008, f + 1024, [](std::uint8_t b) { return b == 0xFF; }));
    }
    EXPECT_EQ(rebuilt, image);
  }
  auto empty = frame_tile(1, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid device data: cannot frame empty tile image");
}

// The frames and headers a batch must carry, built independently of the loader's own path.
std::vector<std::uint8_t> expected_transport(const package::Application& app, std::size_t first) {
  // A 4096-byte header region comes first; entry j, at 8 * j, gives the byte offset of tile j's
  // frames in the buffer and their count.
  std::vector<std::uint8_t> out(4096, 0);
  for (std::size_t j = 0; j < 64; ++j) {
    const auto& tile = app.tiles[first + j];
    auto image = *app.tile_image(tile.physical_tile);
    // Images are padded with zeros to 16,692 bytes, so every tile takes at least 17 frames.
    if (image.size() < 16692) image.resize(16692, 0);
    auto frames = *frame_tile(tile.physical_tile, image);
    testing::put32(out, 8 * j, static_cast<std::uint32_t>(out.size()));
    testing::put32(out, 8 * j + 4, static_cast<std::uint32_t>(frames.size() / 1024));
    out.insert(out.end(), frames.begin(), frames.end());
  }
  return out;
}

TEST(LoaderLoad, EachBatchCarriesHeadersAndFramesAndNothingElse) {
  // The first batch's images are longer than the second's, so stale frames would show.
  auto app = make_app(128, [](std::size_t i) { return i < 64 ? 20000 + i * 100 : 100 + i; });
  FakeDevice fake;
  Device device = open_ok(fake);
  std::vector<std::vector<std::uint8_t>> seen;
  fake.on_batch = [&](FakeDevice& f) {
    const std::uint8_t* transport = f.buffer(0);
    // The mark written after the last batch hands over no batch: the buffer is all 0xFF by then.
    if (transport[0] == 0xFF) return;
    // Each batch is copied in full, as loader::transport_bytes bytes, while the fake holds it.
    seen.emplace_back(transport, transport + loader::transport_bytes);
  };
  auto loader = Loader::create(device, testing::simple_bootloader());
  ASSERT_TRUE(loader.has_value());
  ASSERT_TRUE(loader->load(app, 0).has_value());
  ASSERT_EQ(seen.size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    auto expected = expected_transport(app, 64 * b);
    const auto& got = seen[b];
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
    // Past the expected headers and frames the buffer must be zero, not what an earlier batch left
    // there.
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(expected.size()), got.end(),
                            [](std::uint8_t x) { return x == 0; }));
  }
}

TEST(LoaderLoad, SegmentGapsAndShortFileDataAreZeroEvenOverAnEarlierBatch) {
  // Batch 0: long images of non-zero bytes. Batch 1: images made of several segments, listed out
  // of address order, with gaps, file data shorter than the memory, and an empty segment, framed
  // over the same transport bytes; the gaps must read as zero, as in the rebuilt image.
  auto app = make_app(128, [](std::size_t i) { return i < 64 ? 40000 : 64; });
  for (std::size_t i = 64; i < 128; ++i) {
    auto& segments = app.tiles[i].segments;
    package::Segment base = segments[0];
    package::Segment far = base;
    // 1500 bytes of file data in 2000 bytes of memory: the last 500 must read as zero.
    far.address = static_cast<std::uint32_t>(0x4C010 + 3000 + i);
    far.memory_size = 2000;
    far.file_size = 1500;
    far.blob = app.add_blob(Bytes(1500, static_cast<std::uint8_t>(i)));
    package::Segment empty = base;
    // An empty segment inside the image adds no bytes and no error.
    empty.address = 0x4C010 + 1000;
    empty.memory_size = 0;
    empty.file_size = 0;
    package::Segment middle = base;
    middle.address = 0x4C010 + 992 * 2 + 5;  // straddles a frame boundary
    middle.memory_size = 900;
    middle.file_size = 900;
    middle.blob = app.add_blob(Bytes(900, 0xC3));
    // Listed far, empty, base, middle: out of address order, and the image is rebuilt by address
    // anyway.
    segments = {far, empty, base, middle};
  }
  ASSERT_TRUE(app.validate().has_value()) << app.validate().error().message();
  FakeDevice fake;
  Device device = open_ok(fake);
  std::vector<std::vector<std::uint8_t>> seen;
  fake.on_batch = [&](FakeDevice& f) {
    const std::uint8_t* transport = f.buffer(0);
    if (transport[0] == 0xFF) return;
    seen.emplace_back(transport, transport + loader::transport_bytes);
  };
  auto loader = Loader::create(device, testing::simple_bootloader());
  ASSERT_TRUE(loader->load(app, 0).has_value());
  ASSERT_EQ(seen.size(), 2u);
  auto expected = expected_transport(app, 64);
  const auto& got = seen[1];
  // Byte-by-byte so a failure names the first differing byte.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(got[i], expected[i]) << "byte " << i;
  }
  EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(expected.size()), got.end(),
                          [](std::uint8_t x) { return x == 0; }));
}

// The first byte at which the transport differs from `expected` followed by zeros to its end, or
// the transport's length. Compared in blocks, as the whole buffer is checked for every batch.
std::size_t first_unexpected_byte(const std::uint8_t* transport, const Bytes& expected) {
  // 64 KiB of zeros, compared block by block against the tail.
  static const Bytes zeros(1 << 16, 0);
  auto differs = [&](std::size_t at, const std::uint8_t* want, std::size_t length) {
    return std::memcmp(transport + at, want, length) != 0;
  };
  auto locate = [&](std::size_t at, const std::uint8_t* want, std::size_t length) {
    // Runs only on a block already known to differ, to find the exact byte within it.
    return at + static_cast<std::size_t>(std::mismatch(want, want + length, transport + at).first - want);
  };
  if (differs(0, expected.data(), expected.size())) return locate(0, expected.data(), expected.size());
  // The tail from the end of the expected bytes to the buffer's end must be zero.
  for (std::size_t at = expected.size(); at < loader::transport_bytes; at += zeros.size()) {
    std::size_t length = std::min(zeros.size(), loader::transport_bytes - at);
    if (differs(at, zeros.data(), length)) return locate(at, zeros.data(), length);
  }
  // Nothing differs: returns the full length, which the test expects per batch.
  return loader::transport_bytes;
}

// The device may write into the attached transport buffer whenever it holds it; every batch must
// still arrive as headers and frames with nothing but zeros around them.
TEST(LoaderLoad, DeviceWritesIntoTheTransportNeverReachTheNextBatch) {
  // whole overwrites the entire buffer; last_byte touches only the final byte, past every batch's
  // frames.
  auto whole = [](std::uint8_t* t) { std::memset(t, 0x5A, loader::transport_bytes); };
  auto last_byte = [](std::uint8_t* t) { t[loader::transport_bytes - 1] = 0x5A; };
  struct Row {
    const char* name;
    std::function<std::size_t(std::size_t)> image_bytes;
    std::function<void(std::uint8_t*)> scribble;
    bool after_attach;  // the device writes once before the first batch, not after each batch
  };
  const std::vector<Row> rows = {
      // The second batch ends later than the first: only the header region shows the writes.
      {"next batch longer", [](std::size_t i) { return i < 64 ? 100 : 30000; }, whole, false},
      // The second batch ends earlier: the writes lie past its last frame too.
      {"next batch shorter", [](std::size_t i) { return i < 64 ? 30000 : 100; }, whole, false},
      // Past the end of every batch, where no batch ever wrote.
      {"last byte only", [](std::size_t) { return 100; }, last_byte, false},
      {"before the first batch", [](std::size_t) { return 100; }, whole, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto app = make_app(128, row.image_bytes);
    FakeDevice fake;
    if (row.after_attach) {
      // The guard's first register write comes right after the attachment.
      fake.on_write = [&, done = false](FakeDevice& f, std::uint32_t offset, std::uint32_t) mutable {
        // The buffer must already be mapped, and the first write to xb::address(0) comes during
        // parking, after the attach and before any batch.
        if (!done && offset == xb::address(0) && f.buffer(0) != nullptr) {
          row.scribble(f.buffer(0));
          done = true;
        }
      };
    }
    std::vector<std::size_t> unexpected;  // per batch
    fake.on_batch = [&](FakeDevice& f) {
      std::uint8_t* transport = f.buffer(0);
      if (transport[0] == 0xFF) return;  // the execute sentinel, not a batch
      // The number of batches already recorded gives the index of this batch's first tile.
      unexpected.push_back(first_unexpected_byte(transport, expected_transport(app, 64 * unexpected.size())));
      // Scribbled after recording, while the device still holds the buffer and before the loader
      // refills it for the next batch.
      if (!row.after_attach) row.scribble(transport);
    };
    Device device = open_ok(fake);
    auto loader = Loader::create(device, testing::simple_bootloader());
    ASSERT_TRUE(loader->load(app, 0).has_value());
    // Every byte of both batches as expected.
    EXPECT_EQ(unexpected, (std::vector<std::size_t>{loader::transport_bytes, loader::transport_bytes}));
  }
}

TEST(LoaderLoad, FillsTheTransportWithOnesBeforeTheSentinels) {
  auto app = small_app(64);
  FakeDevice fake;
  Device device = open_ok(fake);
  int first_mark_reads = 0;
  bool all_ones = false;
  fake.before_read = [&](FakeDevice& f, std::uint32_t offset) {
    // Read 1 is the batch's handshake, read 2 the wait before the execute sentinel.
    if (offset == reg::first_mark && ++first_mark_reads == 2) {
      const std::uint8_t* t = f.buffer(0);
      all_ones = std::all_of(t, t + loader::transport_bytes, [](std::uint8_t x) { return x == 0xFF; });
    }
  };
  auto loader = Loader::create(device, testing::simple_bootloader());
  ASSERT_TRUE(loader->load(app, 0).has_value());
  EXPECT_TRUE(all_ones);
}

// Everything a load does after the bootloader installation, for `batches` batches.
Lines load_sequence(std::size_t batches, std::uint32_t final_mark) {
  // The transport, 0x2842000 bytes, is mapped and attached as buffer 0 after a write of 0x800 to
  // 0x3044.
  Lines out{"write 0x3044 = 0x800", "map pinned 0x2842000", "ioctl attach host buffer 0 size=0x2842000"};
  // Parking reads 0x2000, writes 0x7fffffa to all 16 xb registers, then writes 0x2000 and reads
  // it.
  auto park = [&] {
    out.push_back("read 0x2000 -> 0x0");
    for (std::size_t i = 0; i < 16; ++i) out.push_back(fmt::format("write 0x{:x} = 0x7fffffa", xb::address(i)));
    out.push_back("write 0x2000 = 0x0");
    out.push_back("read 0x2000 -> 0x0");
  };
  auto restore = [&] {
    for (std::size_t i = 0; i < 16; ++i) {
      // The first 8 are restored to 0x2 and the other 8 to 0x20820a.
      out.push_back(fmt::format("write 0x{:x} = 0x{:x}", xb::address(i), i < 8 ? 0x2 : 0x20820A));
    }
    out.push_back("write 0x2000 = 0x0");
    out.push_back("read 0x2000 -> 0x0");
  };
  park();
  // After parking, the first 8 xb registers are set to 0x2 before any batch.
  for (std::size_t i = 0; i < 8; ++i) out.push_back(fmt::format("write 0x{:x} = 0x2", xb::address(i)));
  for (std::size_t b = 0; b < batches; ++b) {
    out.push_back("write 0x302c = 0x1");
    out.push_back("read 0x302c -> 0x0");
  }
  out.push_back("read 0x302c -> 0x0");  // before the execute sentinel
  out.push_back("write 0x302c = 0x1");  // execute sentinel
  out.push_back("read 0x302c -> 0x0");
  // The final mark: the batch count when the caller passes 0, otherwise the caller's value.
  out.push_back(fmt::format("write 0x302c = 0x{:x}", final_mark));  // initial synchronisation
  out.push_back("read 0x302c -> 0x0");
  restore();
  // The restore runs once in order and once more when the guard is released, before the detach and
  // unmap.
  restore();  // the guard's release
  out.push_back("ioctl detach 0");
  out.push_back("unmap pinned 0x2842000");
  return out;
}

TEST(LoaderLoad, FollowsTheLoadSequence) {
  struct Row {
    std::size_t tiles;
    std::uint32_t final_mark;
    std::uint32_t mark_sent;
  };
  // With no final mark the batch count is sent.
  for (const Row row : {Row{64, 0, 1}, Row{128, 0, 2}, Row{128, 7, 7}, Row{2048, 0, 32},
                        Row{64, 0xFFFF, 0xFFFF}}) {
    SCOPED_TRACE(fmt::format("{} tiles, final mark {}", row.tiles, row.final_mark));
    auto app = small_app(row.tiles);
    FakeDevice fake;
    Device device = open_ok(fake);
    auto loader = Loader::create(device, testing::simple_bootloader());
    ASSERT_TRUE(loader.has_value());
    ASSERT_TRUE(loader->load(app, row.final_mark).has_value());
    // The installation sees the full tile count, so its run word changes with each row.
    Lines expected = installation({loader->bootloader().begin(), loader->bootloader().end()},
                                  static_cast<std::uint32_t>(row.tiles));
    Lines rest = load_sequence(row.tiles / 64, row.mark_sent);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(fake.trace, expected);
    EXPECT_TRUE(fake.attached.empty());
    EXPECT_EQ(fake.pinned_mappings(), 0u);
  }
}

TEST(LoaderLoad, LogsTheLoadAndEachBatch) {
  auto app = small_app(128);
  FakeDevice fake;
  Device device = open_ok(fake);
  auto loader = Loader::create(device, testing::simple_bootloader());
  // Debug level, so each batch's line is captured.
  LogCapture log("debug");
  ASSERT_TRUE(loader->load(app, 9).has_value());
  EXPECT_TRUE(log.contains("loading application tile_count=128 final_mark=9")) << log.lines();
  EXPECT_TRUE(log.contains("installing secondary bootloader tile_count=128 bootloader_bytes=1024"));
  // 64 tiles of 17 frames each after the 4096-byte header region.
  EXPECT_TRUE(log.contains("submitting application tile batch batch=0 first_tile=0 transport_bytes=1118208"));
  EXPECT_TRUE(log.contains("submitting application tile batch batch=1 first_tile=64 transport_bytes=1118208"));
  EXPECT_TRUE(log.contains("application loaded and initial synchronization completed tile_count=128"));
}

TEST(LoaderLoad, TracedLoadReportsEachTileReconstruction) {
  auto app = small_app(64);
  FakeDevice fake;
  Device device = open_ok(fake);
  auto loader = Loader::create(device, testing::simple_bootloader());
  std::size_t events = 0;
  {
    // Trace level for the package target only, so one line appears per rebuilt tile image.
    LogCapture log("zoa_package=trace");
    ASSERT_TRUE(loader->load(app, 0).has_value());
    for (std::size_t at = 0; (at = log.lines().find("reconstructing tile image", at)) != std::string::npos;
         ++at) {
      ++events;
    }
  }
  EXPECT_EQ(events, 64u);
}

TEST(LoaderLoad, RefusesTileCountsThatAreNotWholeBatches) {
  struct Row {
    std::size_t tiles;
    std::string error;
  };
  const Row rows[] = {
      {0, "package error: invalid package: application has no tiles"},
      {65, "invalid device data: tile count is not complete loader batches"},
      {96, "invalid device data: tile count is not complete loader batches"},
      {2112, "invalid device data: tile count is not complete loader batches"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tiles);
    auto app = small_app(row.tiles);
    FakeDevice fake;
    Device device = open_ok(fake);
    auto loader = Loader::create(device, testing::simple_bootloader());
    auto r = loader->load(app, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.error);
    EXPECT_TRUE(fake.trace.empty());  // refused before any device work
  }
}

TEST(LoaderLoad, ValidationFailureKeepsThePackageErrorAsCause) {
  auto app = small_app(64);
  // Tiles 4 and 5 now both claim 4996.
  app.tiles[5].physical_tile = app.tiles[4].physical_tile;
  FakeDevice fake;
  Device device = open_ok(fake);
  auto loader = Loader::create(device, testing::simple_bootloader());
  auto r = loader->load(app, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DriverErrorKind::Package);
  EXPECT_EQ(r.error().causes(), (Lines{"invalid package: duplicate physical tile 4996"}));
  EXPECT_TRUE(fake.trace.empty());
}

// What every failure after the transport buffer is attached must end with: the guard's silent
// restore, then the detach, then the unmap.
void expect_released_in_order(const FakeDevice& fake) {
  const auto& t = fake.trace;
  // Checked first so the indices from the end below stay within the trace; the ASSERT returns from
  // this helper only.
  ASSERT_GE(t.size(), 20u);
  EXPECT_EQ(t[t.size() - 2], "ioctl detach 0");
  EXPECT_EQ(t[t.size() - 1], "unmap pinned 0x2842000");
  EXPECT_EQ(t[t.size() - 3], "read 0x2000 -> 0x0");
  EXPECT_EQ(t[t.size() - 4], "write 0x2000 = 0x0");
  // The last of the restore's register writes, to xb::address(15).
  EXPECT_EQ(t[t.size() - 5], fmt::format("write 0x{:x} = 0x20820a", xb::address(15)));
  EXPECT_TRUE(fake.attached.empty());
  EXPECT_EQ(fake.pinned_mappings(), 0u);
}

TEST(LoaderLoad, TileThatDoesNotBeginAtTheLoaderAddressIsNamed) {
  auto app = small_app(64);
  // 0x4C000 is below the loader address, so the tile's lowest segment starts at the wrong place.
  app.tiles[3].segments[0].address = 0x4C000;
  FakeDevice fake;
  Device device = open_ok(fake);
  auto loader = Loader::create(device, testing::simple_bootloader());
  auto r = loader->load(app, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid device data: tile 4997 does not begin at secondary-loader address 0x4c010");
  expect_released_in_order(fake);
  // Found after the transport is attached but before any batch handshake.
  EXPECT_TRUE(fake.lines_starting("write 0x302c").empty());
}

TEST(LoaderLoad, LowestSegmentDecidesEvenWhenEmpty) {
  auto app = small_app(64);
  package::Segment below = app.tiles[0].segments[0];
  // Below the loader address and empty: the lowest address still decides, and tile 5000 is
  // refused.
  below.address = 0x4C008;
  below.memory_size = 0;
  below.file_size = 0;
  app.tiles[0].segments.push_back(below);
  FakeDevice fake;
  Device device = open_ok(fake);
  auto loader = Loader::create(device, testing::simple_bootloader());
  auto r = loader->load(app, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid device data: tile 5000 does not begin at secondary-loader address 0x4c010");
}

TEST(LoaderLoad, BatchLargerThanTheTransportIsRefused) {
  // 638,848 bytes are 644 frames: 64 of them fill the buffer but for 4,096 bytes. One more frame
  // (638,849 bytes) in every tile does not fit.
  for (std::size_t bytes : {std::size_t{638848}, std::size_t{638849}}) {
    SCOPED_TRACE(bytes);
    // 64 * 644 * 1024 + 4096 = 42,209,280 bytes, exactly 4,096 under the 0x2842000-byte buffer;
    // one more frame per tile overruns it.
    auto app = make_app(64, [&](std::size_t) { return bytes; });
    FakeDevice fake;
    Device device = open_ok(fake);
    auto loader = Loader::create(device, testing::simple_bootloader());
    auto r = loader->load(app, 0);
    if (bytes == 638848) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "invalid device data: tile batch exceeds transport");
      expect_released_in_order(fake);
    }
  }
}

TEST(LoaderLoad, EachMarkWaitTimesOutWithItsOwnText) {
  const std::string observed = "device timeout: HSP register 0x302c: expected 0, observed ";
  struct Row {
    const char* name;
    std::function<void(FakeDevice&)> fault;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"second batch", [](FakeDevice& f) { f.stuck_from_write[reg::first_mark] = 2; },
       "device timeout: bootloader batch 1: " + observed + "1"},
      {"before sentinel",
       [](FakeDevice& f) {
         f.before_read = [n = 0](FakeDevice& d, std::uint32_t offset) mutable {
           // From the third read on, 0x302c reads 4: with 128 tiles, reads 1 and 2 are the
           // batches' and read 3 precedes the sentinel.
           if (offset == reg::first_mark && ++n >= 3) d.registers[reg::first_mark] = 4;
         };
       },
       "device timeout: before execute sentinel: " + observed + "4"},
      {"execute sentinel", [](FakeDevice& f) { f.stuck_from_write[reg::first_mark] = 3; },
       "device timeout: execute sentinel: " + observed + "1"},
      {"initial sync", [](FakeDevice& f) { f.stuck_from_write[reg::first_mark] = 4; },
       "device timeout: application initial sync: " + observed + "2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto app = small_app(128);
    FakeDevice fake;
    row.fault(fake);
    Device device = open_ok(fake);
    auto loader = Loader::create(device, testing::simple_bootloader());
    auto r = loader->load(app, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DriverErrorKind::Timeout);
    EXPECT_EQ(r.error().message(), row.error);
    // Each mark wait gives up when the fake clock reaches 10 seconds.
    EXPECT_EQ(fake.now, std::chrono::seconds(10));
    expect_released_in_order(fake);
  }
}

TEST(LoaderLoad, FinalMarkOutOfRangeFailsAfterBothSentinels) {
  auto app = small_app(64);
  FakeDevice fake;
  Device device = open_ok(fake);
  auto loader = Loader::create(device, testing::simple_bootloader());
  auto r = loader->load(app, 0x10000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid device data: HSP mark out of range");
  // One batch handshake and the execute sentinel: two writes of 1, nothing after.
  EXPECT_EQ(fake.lines_starting("write 0x302c"), (Lines{"write 0x302c = 0x1", "write 0x302c = 0x1"}));
  expect_released_in_order(fake);
}

TEST(LoaderLoad, ResourceFailuresReleaseWhatWasMade) {
  struct Row {
    const char* name;
    std::function<void(FakeDevice&)> fault;
    std::string error;
    Lines tail;
  };
  const std::vector<Row> rows = {
      {"buffer", [](FakeDevice& f) { f.failing_pinned = 1; },
       "allocate pinned host buffer: " + SystemError{ENOMEM}.text(),
       {"write 0x3044 = 0x800", "map pinned 0x2842000"}},
      {"attach", [](FakeDevice& f) { f.request_faults.push_back({request::attach_host_buffer}); },
       "attach host buffer: " + SystemError{EIO}.text(),
       {"map pinned 0x2842000", "ioctl attach host buffer 0 size=0x2842000 -> fail",
        "unmap pinned 0x2842000"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto app = small_app(64);
    FakeDevice fake;
    row.fault(fake);
    Device device = open_ok(fake);
    auto loader = Loader::create(device, testing::simple_bootloader());
    auto r = loader->load(app, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.error);
    ASSERT_GE(fake.trace.size(), row.tail.size());
    Lines tail(fake.trace.end() - static_cast<std::ptrdiff_t>(row.tail.size()), fake.trace.end());
    EXPECT_EQ(tail, row.tail);
    // In both rows every pinned mapping made is undone.
    EXPECT_EQ(fake.pinned_mappings(), 0u);
  }
}

}  // namespace
}  // namespace zoa::driver
