/*
 * Stores and reads back an application's content. add_blob keeps each distinct byte content once
 * and returns its index in blobs. tile_image rebuilds a tile's memory image from its segments:
 * each segment copies file_size bytes of a blob to an offset measured from the tile's lowest
 * segment address. Bytes that no segment fills stay zero, because the image vector starts
 * zero-filled.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zoa/package.h"
#include "zoa/support/checked.h"
#include "zoa/support/log.h"

namespace zoa::package {

// Searches every stored blob in turn, so adding n distinct blobs takes on the order of n² digest
// comparisons. A repeat returns the earlier index: adding the same bytes twice to an empty
// application yields 0 both times.
std::uint64_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  const Sha256Digest digest = sha256(bytes);
  // Equal digests stand for equal content: the bytes themselves are never compared.
  for (std::size_t position = 0; position < blobs.size(); ++position) {
    if (blobs[position].digest == digest) return position;
  }
  blobs.push_back(Blob{digest, std::move(bytes)});
  return blobs.size() - 1;
}

Result<std::vector<std::uint8_t>> Application::tile_image(std::uint32_t physical_tile) const {
  const auto tile = std::ranges::find(tiles, physical_tile, &TileImage::physical_tile);
  if (tile == tiles.end()) {
    return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  }
  if (tile->segments.empty()) {
    return std::unexpected(PackageError::invalid("tile has no loadable segments"));
  }
  // Offsets are taken from the lowest segment address. For example, segments of 0x100 bytes at
  // 0x1000 and 0x1800 end at 0x100 and 0x900, which gives an image of 0x900 bytes.
  const std::uint32_t load_base =
      std::ranges::min(tile->segments, {}, &Segment::address).address;

  // A validated application never fails the checks below; they keep an invalid one from reading
  // or writing outside a blob or the image.
  std::uint32_t image_size = 0;
  for (const Segment& segment : tile->segments) {
    // load_base is the minimum address, so the subtraction cannot wrap; only the sum can overflow.
    const auto end = checked_add(segment.address - load_base, segment.memory_size);
    if (!end) return std::unexpected(PackageError::invalid("segment address overflow"));
    image_size = std::max(image_size, *end);
  }

  std::vector<std::uint8_t> image(image_size);
  if (log::enabled("zoa_package", log::Level::Trace)) {
    log::trace("zoa_package", "reconstructing tile image",
               {log::integer("physical_tile", physical_tile),
                log::display("load_base", fmt::format("{:#x}", load_base)),
                log::integer("image_bytes", image_size)});
  }

  for (const Segment& segment : tile->segments) {
    const auto invalid = [&] {
      return std::unexpected(
          PackageError::invalid(fmt::format("invalid segment on tile {}", physical_tile)));
    };
    if (segment.file_size > segment.memory_size || segment.blob >= blobs.size()) return invalid();
    const std::vector<std::uint8_t>& bytes = blobs[segment.blob].bytes;
    const auto blob_end = checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
    if (!blob_end || *blob_end > bytes.size()) return invalid();
    // Skipping a zero-sized copy means memcpy is never called with the data pointer of an empty
    // blob, which may be null.
    if (segment.file_size != 0) {
      std::memcpy(image.data() + (segment.address - load_base), bytes.data() + segment.blob_offset,
                  segment.file_size);
    }
  }
  return image;
}

}  // namespace zoa::package
