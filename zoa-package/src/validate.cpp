/*
 * Checks an Application before it is used. Each tile's segments must lie in tile memory, read
 * within their blobs and not overlap. Binding names must be unique across inputs, outputs and
 * weights, and must point at existing tiles' memory. Host calls must read and write within the
 * pages of a page table whose indices are unique. validate returns the first fault as an invalid
 * PackageError and checks tiles before bindings, since bindings rely on the set of tile numbers it
 * builds.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "zoa/package.h"
#include "zoa/support/checked.h"
#include "zoa/support/hash.h"

namespace zoa::package {
namespace {

// Tile and page numbers and binding names come from the file: a keyed hash, so that no file can
// choose numbers that share one bucket chain.
using TileSet = std::unordered_set<std::uint32_t, SeededHash>;
using NameSet = std::unordered_set<std::string_view, SeededHash>;

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// Segments of zero memory_size are left out of the overlap test, but must still lie in tile memory
// and within their blob. With exclusive ends, [a, a+0x100) and [a+0x80, a+0x180) overlap, while
// [a, a+0x100) and [a+0x100, a+0x200) do not.
Result<> validate_tile(const Application& app, const TileImage& tile) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(tile.segments.size());
  for (const Segment& segment : tile.segments) {
    const auto end = checked_add(segment.address, segment.memory_size);
    if (!end) return invalid("segment address overflow");
    // A blob range past 2^64 lies outside every blob.
    const auto blob_end = checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
    // The tests are ordered so the blob index is checked before app.blobs is indexed, and blob_end
    // is checked before it is dereferenced.
    if (segment.address < kTileMemoryBase || *end > kTileMemoryEnd ||
        segment.file_size > segment.memory_size || segment.blob >= app.blobs.size() ||
        !blob_end || *blob_end > app.blobs[segment.blob].bytes.size()) {
      return invalid(fmt::format("invalid segment on tile {}", tile.physical_tile));
    }
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, *end);
  }
  // After sorting, an overlap anywhere shows between neighbours.
  std::ranges::sort(ranges);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      return invalid(fmt::format("overlapping segments on tile {}", tile.physical_tile));
    }
  }
  return {};
}

Result<> validate_binding(const Binding& binding,
                          const TileSet& physical_tiles, NameSet& names) {
  // names is shared by all three binding lists, so an input and a weight with the same name are
  // refused.
  if (binding.name.empty() || !names.insert(binding.name).second) {
    return invalid(fmt::format("empty or duplicate binding {}", binding.name));
  }
  for (const RegionSlice& slice : binding.slices) {
    // The cast below keeps only the low 32 bits, so this test must come first; otherwise a size of
    // 2^32 would wrap to 0.
    if (slice.size > 0xFFFFFFFF) {
      return invalid(fmt::format("binding {} slice is too large", binding.name));
    }
    const auto end = checked_add(slice.tile_address, static_cast<std::uint32_t>(slice.size));
    if (!end) return invalid("binding address overflow");
    if (!physical_tiles.contains(slice.tile) || slice.tile_address < kTileMemoryBase ||
        *end > kTileMemoryEnd) {
      return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
    }
  }
  return {};
}

// True when [offset, offset + size) lies within a page of `page_size` bytes; a range past 2^64
// lies within none.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) {
  const auto end = checked_add(offset, size);
  return end && *end <= page_size;
}

}  // namespace

Result<> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");

  TileSet seen_tiles;
  seen_tiles.reserve(tiles.size());
  for (const TileImage& tile : tiles) {
    if (!seen_tiles.insert(tile.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    if (auto result = validate_tile(*this, tile); !result) return result;
  }
  // Every tile has been seen once the loop completes, so the same set serves the bindings.
  const TileSet& physical_tiles = seen_tiles;

  NameSet names;
  for (const auto* list : {&inputs, &outputs, &weights}) {
    for (const Binding& binding : *list) {
      if (auto result = validate_binding(binding, physical_tiles, names); !result) return result;
    }
  }

  const HostExchange& exchange = host_exchange;
  std::unordered_map<std::uint32_t, std::uint64_t, SeededHash> page_sizes;
  for (const HostPage& page : exchange.pages) {
    // A page index listed twice makes the table invalid, as does an attach_order entry that names
    // no page.
    if (!page_sizes.emplace(page.index, page.size).second) return invalid("invalid host page table");
  }
  for (std::uint32_t index : exchange.attach_order) {
    if (!page_sizes.contains(index)) return invalid("invalid host page table");
  }

  // The startup protocol is required only when there are calls. It then needs a nonzero
  // startup_mark and a 4-byte command word inside the command page.
  if (!exchange.calls.empty()) {
    const auto command_page = page_sizes.find(exchange.command_page);
    if (exchange.startup_mark == 0 || command_page == page_sizes.end() ||
        !within(exchange.command_offset, 4, command_page->second)) {
      return invalid("invalid host startup protocol");
    }
  }

  for (const HostCall& call : exchange.calls) {
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        const auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end()) {
          return invalid(fmt::format("host call {} references missing page", call.name));
        }
        // A slice at offset 12 of size 8 ends at 20, so it fits a 20-byte page but not a 16-byte
        // one.
        if (!within(slice.page_offset, slice.size, page->second)) {
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
        }
      }
    }
  }
  return {};
}

}  // namespace zoa::package
