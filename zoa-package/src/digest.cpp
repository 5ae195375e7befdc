/*
 * Computes an application's build digest by streaming a fixed-order binary encoding of its records
 * into SHA-256. The fields go in this order: the header constants and compiler version, each
 * blob's recorded digest, the tiles with their segments, the input, output and weight bindings,
 * the host exchange, and the entry points. Every list is preceded by its element count and every
 * text by its byte length, both as eight little-endian bytes. hex_digest renders a digest as
 * lowercase hexadecimal.
 */
#include <array>
#include <cstring>

#include "zoa/package.h"

namespace zoa::package {
namespace {

// Feeds the digest item by item. Small items are staged in a short buffer so that the hash sees
// few calls; the byte sequence as a whole is never built.
class Feed {
 public:
  void u32(std::uint32_t value) { little_endian(value, 4); }
  void u64(std::uint64_t value) { little_endian(value, 8); }
  // Counts are always eight bytes, whatever the width of std::size_t, so every platform hashes the
  // same bytes.
  void count(std::size_t n) { u64(n); }  // hash_len
  // The length prefix separates adjacent texts: "ab" then "c" and "a" then "bc" hash differently.
  void text(std::string_view value) {    // hash_string
    count(value.size());
    bytes(value.data(), value.size());
  }
  void bytes(const void* data, std::size_t size) {
    // When the item does not fit in what is left of the buffer, the staged bytes are hashed first
    // so that order is kept. For example, with 510 bytes used an eight-byte item flushes before it
    // is copied.
    if (size > buffer_.size() - used_) flush();
    // Items larger than the whole 512-byte buffer skip it and go straight to the hash, after the
    // flush above.
    if (size > buffer_.size()) {
      sha_.update(std::span(static_cast<const std::uint8_t*>(data), size));
      return;
    }
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
  }
  Sha256Digest finish() {
    // Staged bytes must reach the hash before it finishes, or the last items would be lost.
    flush();
    return sha_.finish();
  }

 private:
  void little_endian(std::uint64_t value, std::size_t width) {
    std::array<std::uint8_t, 8> out{};
    // Only the low `width` bytes are kept, least significant first: 0x01020304 at width 4 gives 04
    // 03 02 01.
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    bytes(out.data(), width);
  }
  void flush() {
    if (used_ == 0) return;
    sha_.update(std::span(buffer_.data(), used_));
    used_ = 0;
  }

  Sha256 sha_;
  std::array<std::uint8_t, 512> buffer_{};
  std::size_t used_ = 0;
};

// Each binding's shape and slice lists carry their own counts, so bindings of different lengths
// cannot run together.
void feed_bindings(Feed& feed, const std::vector<Binding>& bindings) {
  feed.count(bindings.size());
  for (const Binding& binding : bindings) {
    feed.text(binding.name);
    feed.text(binding.dtype);
    feed.count(binding.shape.size());
    for (std::uint32_t dimension : binding.shape) feed.u32(dimension);
    feed.count(binding.slices.size());
    for (const RegionSlice& slice : binding.slices) {
      feed.u32(slice.tile);
      feed.u32(slice.tile_address);
      feed.u64(slice.file_offset);
      feed.u64(slice.size);
    }
  }
}

void feed_host_slices(Feed& feed, const std::vector<HostSlice>& slices) {
  feed.count(slices.size());
  for (const HostSlice& slice : slices) {
    feed.u32(slice.page);
    feed.u64(slice.page_offset);
    feed.u64(slice.file_offset);
    feed.u64(slice.size);
  }
}

}  // namespace

Sha256Digest Application::build_digest() const {
  Feed feed;
  feed.u32(kSchemaVersion);
  feed.text(kTarget);
  feed.u32(kTileMemoryBase);
  feed.u32(kTileMemorySize);
  feed.text(compiler_version);

  // Blobs count by their recorded digests: their contents were hashed when they were stored.
  feed.count(blobs.size());
  for (const Blob& blob : blobs) feed.bytes(blob.digest.data(), blob.digest.size());

  feed.count(tiles.size());
  for (const TileImage& tile : tiles) {
    feed.u32(tile.physical_tile);
    feed.u32(tile.entry_point);
    feed.u32(tile.command_address);
    feed.u32(tile.diagnostic_address);
    feed.count(tile.segments.size());
    for (const Segment& segment : tile.segments) {
      feed.u32(segment.address);
      feed.u32(segment.memory_size);
      // The blob index and offset are fed as eight bytes each.
      feed.u64(segment.blob);
      feed.u64(segment.blob_offset);
      feed.u32(segment.file_size);
      feed.u32(segment.flags);
    }
  }

  feed_bindings(feed, inputs);
  feed_bindings(feed, outputs);
  feed_bindings(feed, weights);

  feed.u32(host_exchange.startup_mark);
  feed.u32(host_exchange.command_page);
  feed.u64(host_exchange.command_offset);
  feed.count(host_exchange.pages.size());
  for (const HostPage& page : host_exchange.pages) {
    feed.u32(page.index);
    feed.u64(page.size);
  }
  feed.count(host_exchange.attach_order.size());
  for (std::uint32_t index : host_exchange.attach_order) feed.u32(index);
  feed.count(host_exchange.calls.size());
  for (const HostCall& call : host_exchange.calls) {
    feed.text(call.name);
    feed.u32(call.command);
    feed.u32(call.phases);
    feed_host_slices(feed, call.inputs);
    feed_host_slices(feed, call.outputs);
  }

  feed.count(entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    feed.text(entry.name);
    feed.u32(entry.command);
    // Only a non-zero count is marked, so packages made before the field existed keep their digest.
    if (entry.external_syncs != 0) {
      // The 14 bytes are the marker's characters without their terminating NUL, with no length
      // prefix.
      feed.bytes("external-syncs", 14);
      feed.u32(entry.external_syncs);
    }
  }
  return feed.finish();
}

// Each byte becomes two digits, high nibble first, so 0xA5 gives "a5"; the reserved 64 characters
// fit a 32-byte digest.
std::string hex_digest(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

}  // namespace zoa::package
