// Shared helpers of the package tests: a valid application that uses every field, a field-by-field
// comparison (the records have no comparison of their own), and log capture.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zoa/package.h"
#include "zoa/support/log.h"

namespace zoa::package::testing {

// Copies each character of text as one byte, with no terminator, so "tile data" becomes 9 bytes.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Deterministic, compressible bytes that look like tile code: repeated instruction words with a
// few varying fields.
inline std::vector<std::uint8_t> code_like(std::size_t size, std::uint32_t seed) {
  // The buffer starts zeroed and the loop writes only whole 4-byte words, so when size is not a
  // multiple of 4 the last 1 to 3 bytes stay zero.
  std::vector<std::uint8_t> out(size);
  // The +1 means seed 0 starts from state 1 rather than 0, and equal seeds always give equal
  // bytes.
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    // Advances a 32-bit linear congruential step; unsigned arithmetic wraps modulo 2^32.
    state = state * 1103515245u + 12345u;
    const std::uint32_t opcode = (state >> 28) & 0x7;
    // Only 3 opcode bits and 6 field bits vary and the upper bits are fixed, which keeps the words
    // repetitive and compressible. For example, opcode 5 and field 0x3F give 0x41800000 | 0x500000
    // | 0x3F0 = 0x41D003F0.
    const std::uint32_t word = 0x41800000u | opcode << 20 | ((state >> 16) & 0x3F) << 4;
    // Stores the word low byte first, so 0x41D003F0 becomes F0 03 D0 41.
    for (int b = 0; b < 4; ++b) out[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return out;
}

// Two tiles over two blobs, a binding in each list, a host exchange with a call, two entry points.
inline Application valid_application() {
  Application app;
  app.compiler_version = "test-compiler 1.2";
  // The values returned by add_blob are what the segments below name in their blob field.
  const auto code = app.add_blob(code_like(0x800, 1));
  const auto data = app.add_blob(bytes_of("tile data"));
  // Tile 7's second segment reads 5 bytes from offset 2 of "tile data" into a 0x100-byte region,
  // so its file_size is smaller than its memory_size.
  app.tiles.push_back(TileImage{7, 0x4c010, 0x50000, 0x50100,
                                {Segment{0x4c010, 0x800, code, 0, 0x800, 7},
                                 Segment{0x50000, 0x100, data, 2, 5, 3}}});
  // Tile 9 reuses the code blob with memory_size 0x1000 over file_size 0x800 and has zero command
  // and diagnostic addresses, so two tiles share one blob.
  app.tiles.push_back(TileImage{9, 0x4c010, 0, 0, {Segment{0x4c010, 0x1000, code, 0, 0x800, 7}}});
  // Slice sizes match the shapes. Six f32 values take 24 bytes, and below four f16 values take 8.
  // The weight has an empty shape.
  app.inputs.push_back(Binding{"x", "f32", {2, 3}, {RegionSlice{7, 0x60000, 0, 24}}});
  app.outputs.push_back(Binding{"y", "f16", {4}, {RegionSlice{9, 0x60000, 8, 8}}});
  app.weights.push_back(Binding{"w", "i8", {}, {RegionSlice{7, 0x61000, 16, 0x100}}});
  app.host_exchange.startup_mark = 3;
  app.host_exchange.command_page = 1;
  app.host_exchange.command_offset = 8;
  app.host_exchange.pages = {HostPage{1, 0x1000}, HostPage{2, 0x2000}};
  // The attach order is the reverse of the page order; it is compared element by element as
  // written.
  app.host_exchange.attach_order = {2, 1};
  // The call's command 0x11 and its 2 phases match the "run" entry point's command and
  // external_syncs. "idle" has no call.
  app.host_exchange.calls.push_back(
      HostCall{"run", 0x11, 2, {HostSlice{2, 0, 0, 0x100}}, {HostSlice{2, 0x100, 0, 0x40}}});
  app.entry_points.push_back(EntryPoint{"run", 0x11, 2});
  app.entry_points.push_back(EntryPoint{"idle", 0x12, 0});
  return app;
}

inline void expect_host_slices_equal(const std::vector<HostSlice>& a,
                                     const std::vector<HostSlice>& b) {
  // A failed ASSERT returns from this helper only. The loop therefore never indexes past the
  // shorter vector, and the caller goes on with its remaining checks.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].page, b[i].page);
    EXPECT_EQ(a[i].page_offset, b[i].page_offset);
    EXPECT_EQ(a[i].file_offset, b[i].file_offset);
    EXPECT_EQ(a[i].size, b[i].size);
  }
}

inline void expect_bindings_equal(const std::vector<Binding>& a, const std::vector<Binding>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].dtype, b[i].dtype);
    EXPECT_EQ(a[i].shape, b[i].shape);
    // A slice-count mismatch returns from the whole helper, so any later bindings in the list go
    // unchecked.
    ASSERT_EQ(a[i].slices.size(), b[i].slices.size());
    for (std::size_t k = 0; k < a[i].slices.size(); ++k) {
      EXPECT_EQ(a[i].slices[k].tile, b[i].slices[k].tile);
      EXPECT_EQ(a[i].slices[k].tile_address, b[i].slices[k].tile_address);
      EXPECT_EQ(a[i].slices[k].file_offset, b[i].slices[k].file_offset);
      EXPECT_EQ(a[i].slices[k].size, b[i].slices[k].size);
    }
  }
}

// Compares each field in turn because the records have no equality of their own. A count mismatch
// at any level stops the rest of this function.
inline void expect_same(const Application& a, const Application& b) {
  EXPECT_EQ(a.compiler_version, b.compiler_version);
  ASSERT_EQ(a.blobs.size(), b.blobs.size());
  for (std::size_t i = 0; i < a.blobs.size(); ++i) {
    // Both the digest and the bytes are compared, so a digest that no longer matches its bytes is
    // caught here only if the other side differs too.
    EXPECT_EQ(a.blobs[i].digest, b.blobs[i].digest);
    EXPECT_EQ(a.blobs[i].bytes, b.blobs[i].bytes);
  }
  ASSERT_EQ(a.tiles.size(), b.tiles.size());
  for (std::size_t i = 0; i < a.tiles.size(); ++i) {
    const TileImage& x = a.tiles[i];
    const TileImage& y = b.tiles[i];
    EXPECT_EQ(x.physical_tile, y.physical_tile);
    EXPECT_EQ(x.entry_point, y.entry_point);
    EXPECT_EQ(x.command_address, y.command_address);
    EXPECT_EQ(x.diagnostic_address, y.diagnostic_address);
    ASSERT_EQ(x.segments.size(), y.segments.size());
    for (std::size_t k = 0; k < x.segments.size(); ++k) {
      EXPECT_EQ(x.segments[k].address, y.segments[k].address);
      EXPECT_EQ(x.segments[k].memory_size, y.segments[k].memory_size);
      EXPECT_EQ(x.segments[k].blob, y.segments[k].blob);
      EXPECT_EQ(x.segments[k].blob_offset, y.segments[k].blob_offset);
      EXPECT_EQ(x.segments[k].file_size, y.segments[k].file_size);
      EXPECT_EQ(x.segments[k].flags, y.segments[k].flags);
    }
  }
  expect_bindings_equal(a.inputs, b.inputs);
  expect_bindings_equal(a.outputs, b.outputs);
  expect_bindings_equal(a.weights, b.weights);
  const HostExchange& x = a.host_exchange;
  const HostExchange& y = b.host_exchange;
  EXPECT_EQ(x.startup_mark, y.startup_mark);
  EXPECT_EQ(x.command_page, y.command_page);
  EXPECT_EQ(x.command_offset, y.command_offset);
  ASSERT_EQ(x.pages.size(), y.pages.size());
  for (std::size_t i = 0; i < x.pages.size(); ++i) {
    EXPECT_EQ(x.pages[i].index, y.pages[i].index);
    EXPECT_EQ(x.pages[i].size, y.pages[i].size);
  }
  EXPECT_EQ(x.attach_order, y.attach_order);
  ASSERT_EQ(x.calls.size(), y.calls.size());
  for (std::size_t i = 0; i < x.calls.size(); ++i) {
    EXPECT_EQ(x.calls[i].name, y.calls[i].name);
    EXPECT_EQ(x.calls[i].command, y.calls[i].command);
    EXPECT_EQ(x.calls[i].phases, y.calls[i].phases);
    expect_host_slices_equal(x.calls[i].inputs, y.calls[i].inputs);
    expect_host_slices_equal(x.calls[i].outputs, y.calls[i].outputs);
  }
  ASSERT_EQ(a.entry_points.size(), b.entry_points.size());
  for (std::size_t i = 0; i < a.entry_points.size(); ++i) {
    EXPECT_EQ(a.entry_points[i].name, b.entry_points[i].name);
    EXPECT_EQ(a.entry_points[i].command, b.entry_points[i].command);
    EXPECT_EQ(a.entry_points[i].external_syncs, b.entry_points[i].external_syncs);
  }
}

// Records the log events of its lifetime as JSON lines, at every level.
class LogCapture : public log::CaptureForTests {
 public:
  // Passes the JSON config and a fixed time string to the base capture.
  LogCapture() : CaptureForTests(json_config(), "2026-01-01T00:00:00Z") {}

  // The "fields" object of each event, message included.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::size_t start = 0;
    const std::string& text = lines();
    // Each event is one newline-terminated line, and each line is parsed on its own.
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      // Only the "fields" object is kept; nlohmann's parse throws on a line that is not JSON.
      out.push_back(nlohmann::json::parse(text.substr(start, end - start))["fields"]);
      start = end + 1;
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // Converting the message to std::string throws if an event's "message" is missing or is not a
    // string.
    for (const auto& event : events()) out.push_back(event["message"]);
    return out;
  }

 private:
  static log::Config json_config() {
    log::Config config;
    config.format = log::Format::Json;
    // The "trace" filter is parsed into config.filter so that events at every level are recorded.
    log::Filter::parse("trace", config.filter);
    config.colour = false;
    return config;
  }
};

}  // namespace zoa::package::testing
