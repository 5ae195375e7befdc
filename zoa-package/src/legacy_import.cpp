// Import of legacy ZOAIMG1 tile images: one template image, per-tile patch lists and CRC-32 checks.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "blob_limit.h"
#include "legacy.h"
#include "zoa/package.h"
#include "zoa/support/checked.h"
#include "zoa/support/hash.h"
#include "zoa/support/log.h"

namespace zoa::package {
namespace {

constexpr std::uint8_t kMagic[8] = {'Z', 'O', 'A', 'I', 'M', 'G', '1', 0};
constexpr std::uint64_t kHeaderBytes = 40;
constexpr std::uint64_t kRecordBytes = 16;
constexpr std::uint32_t kSegmentFlags = 7;
// Message words that one imported tile takes in the package: its struct (2 data words and a
// pointer) and its one-segment list (a tag word and the segment's 4 data words).
constexpr std::uint64_t kPackageWordsPerTile = 8;

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// A tile's image is decided by its patch list alone: the file range it is read from.
struct PatchListKey {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  auto operator<=>(const PatchListKey&) const = default;
};

// Keyed per run: the file chooses the offsets and sizes, and must not be able to choose ones that
// share a bucket chain.
struct PatchListHash {
  std::size_t operator()(const PatchListKey& key) const {
    return SeededHash{}(std::pair(key.offset, key.size));
  }
};

// An image already built: its checksum and the blob that holds it.
struct PatchedImage {
  std::uint32_t crc = 0;
  std::uint64_t blob = 0;
};

// One patch of a tile's list, checked against the file and the image.
struct Patch {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  const std::uint8_t* data = nullptr;
};

// A tile's image held as the template and the bytes where it differs. One working copy of the
// template is patched in place and put back after each tile, so that a tile costs its patch
// bytes; the whole image is read (checksum, hash and copy) only when it has not been seen before,
// and an image seen before has that image's checksum.
class PatchedTemplate {
 public:
  explicit PatchedTemplate(std::span<const std::uint8_t> original)
      : original_(original), work_(original.begin(), original.end()) {}

  // Applies the patches in list order and describes the result by a key that is equal for two
  // images exactly when their bytes are equal.
  void apply(const std::vector<Patch>& patches) {
    ranges_.clear();
    for (const Patch& patch : patches) {
      if (patch.size == 0) continue;
      std::memcpy(work_.data() + patch.offset, patch.data, patch.size);
      ranges_.push_back({patch.offset, std::uint64_t{patch.offset} + patch.size});
    }
    std::ranges::sort(ranges_);
    // Runs of differing bytes, with gaps of fewer than kJoinGap equal bytes joined into the run,
    // where they take less of the key than a run's head would. The runs depend on the image
    // alone (not on how its patches overlapped), which makes the key canonical.
    runs_.clear();
    std::uint64_t covered = 0;
    for (const auto& [start, end] : ranges_) {
      for (std::uint64_t at = std::max(start, covered); at < end; ++at) {
        if (work_[at] == original_[at]) continue;
        if (!runs_.empty() && at - runs_.back().second < kJoinGap) {
          runs_.back().second = at + 1;
        } else {
          runs_.push_back({at, at + 1});
        }
      }
      covered = std::max(covered, end);
    }
    key_.clear();
    for (const auto& [start, end] : runs_) {
      append_u32(static_cast<std::uint32_t>(start));
      append_u32(static_cast<std::uint32_t>(end - start));
      key_.append(reinterpret_cast<const char*>(work_.data() + start), end - start);
    }
  }

  const std::string& key() const { return key_; }
  std::span<const std::uint8_t> image() const { return work_; }

  // Puts the template back where the last image differed from it.
  void restore() {
    for (const auto& [start, end] : runs_) {
      std::memcpy(work_.data() + start, original_.data() + start, end - start);
    }
  }

 private:
  static constexpr std::uint64_t kJoinGap = 8;  // a run's head in the key: start and length

  void append_u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) key_.push_back(static_cast<char>(value >> (8 * i)));
  }

  std::span<const std::uint8_t> original_;
  std::vector<std::uint8_t> work_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_;
  std::string key_;
};

// A tile record; records lie before the template, inside the file, so reading one cannot fail.
struct TileRecord {
  std::uint64_t patch_offset = 0;
  std::uint32_t patch_size = 0;
  std::uint32_t image_crc = 0;
};

TileRecord tile_record(std::span<const std::uint8_t> file, std::uint32_t index) {
  const std::uint64_t record = kHeaderBytes + kRecordBytes * index;
  return {*legacy_u64(file, record), *legacy_u32(file, record + 8), *legacy_u32(file, record + 12)};
}

// The end of a record's patch list, when the list lies inside the file.
std::optional<std::uint64_t> patch_list_end(std::span<const std::uint8_t> file,
                                            const TileRecord& record) {
  const auto end = checked_add<std::uint64_t>(record.patch_offset, record.patch_size);
  if (!end || *end > file.size()) return std::nullopt;
  return end;
}

// The bytes that building the tiles reads from patch lists: each list once however many records
// name it, and none of a list outside the file, whose tile is refused when it is reached. Lists
// that share no bytes take at most the file's length together; only lists that differ but
// overlap read bytes again, and it takes a sort to tell them apart from repeats of one list.
std::uint64_t patch_list_bytes(std::span<const std::uint8_t> file, std::uint32_t tile_count,
                               std::uint64_t limit) {
  std::uint64_t total = 0;  // at most 2^20 records of below 2^32 bytes each
  for (std::uint32_t index = 0; index < tile_count; ++index) {
    const TileRecord record = tile_record(file, index);
    if (patch_list_end(file, record)) total += record.patch_size;
  }
  if (total <= limit) return total;
  std::vector<PatchListKey> lists;
  for (std::uint32_t index = 0; index < tile_count; ++index) {
    const TileRecord record = tile_record(file, index);
    if (record.patch_size != 0 && patch_list_end(file, record)) {
      lists.push_back({record.patch_offset, record.patch_size});
    }
  }
  std::ranges::sort(lists);
  const auto repeats = std::ranges::unique(lists);
  lists.erase(repeats.begin(), repeats.end());
  total = 0;
  for (const PatchListKey& list : lists) total += list.size;
  return total;
}

TileImage imported_tile(std::uint32_t index, std::uint32_t entry_point, std::uint32_t base,
                        std::uint32_t image_size, std::uint64_t blob) {
  TileImage tile;
  tile.physical_tile = index;
  tile.entry_point = entry_point;
  tile.segments.push_back(Segment{base, image_size, blob, 0, image_size, kSegmentFlags});
  return tile;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes lengths as 32-bit values: feed large inputs in pieces.
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = ::crc32(crc, bytes.data(), static_cast<uInt>(piece));
    bytes = bytes.subspan(piece);
  }
  return static_cast<std::uint32_t>(crc);
}

Result<std::uint32_t> legacy_u32(std::span<const std::uint8_t> file, std::uint64_t offset) {
  if (offset > file.size() || file.size() - offset < 4) return invalid("truncated legacy ZOAIMG");
  const std::uint8_t* p = file.data() + offset;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

Result<std::uint64_t> legacy_u64(std::span<const std::uint8_t> file, std::uint64_t offset) {
  auto low = legacy_u32(file, offset);
  if (!low) return std::unexpected(low.error());
  const auto high_offset = checked_add<std::uint64_t>(offset, 4);
  if (!high_offset) return invalid("truncated legacy ZOAIMG");
  auto high = legacy_u32(file, *high_offset);
  if (!high) return std::unexpected(high.error());
  return std::uint64_t{*high} << 32 | *low;
}

Result<Application> Application::import_zoaimg(std::span<const std::uint8_t> file) {
  return import_legacy(file, kMaxPackageBlobBytes);
}

Result<Application> import_legacy(std::span<const std::uint8_t> file,
                                  std::uint64_t max_blob_bytes) {
  // The header lies inside the file once this test passes, so its reads below cannot fail.
  if (file.size() < kHeaderBytes || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0 ||
      *legacy_u32(file, 8) != 1) {
    return invalid("invalid legacy ZOAIMG header");
  }
  const std::uint32_t tile_count = *legacy_u32(file, 12);
  const std::uint32_t linked_base_address = *legacy_u32(file, 16);
  const std::uint32_t image_size = *legacy_u32(file, 20);
  const std::uint32_t entry_point = *legacy_u32(file, 24);
  const std::uint32_t template_crc = *legacy_u32(file, 28);
  const std::uint32_t template_tile = *legacy_u32(file, 32);
  const std::uint32_t reserved = *legacy_u32(file, 36);
  if (tile_count == 0 || image_size == 0 || template_tile >= tile_count || reserved != 0) {
    return invalid("invalid legacy ZOAIMG dimensions");
  }

  const auto record_bytes = checked_mul<std::uint64_t>(kRecordBytes, tile_count);
  const auto records_end =
      record_bytes ? checked_add<std::uint64_t>(kHeaderBytes, *record_bytes) : std::nullopt;
  if (!records_end) return invalid("legacy ZOAIMG record overflow");
  const auto template_end = checked_add<std::uint64_t>(*records_end, image_size);
  if (!template_end) return invalid("legacy ZOAIMG template overflow");
  if (*template_end > file.size()) return invalid("truncated legacy ZOAIMG template");
  const auto template_bytes = file.subspan(*records_end, image_size);
  if (crc32(template_bytes) != template_crc) return invalid("legacy ZOAIMG template checksum");
  // The records lie in the file, but a file of a few hundred MiB can still describe more tiles
  // than the reader's message limit lets any package hold: such an import could never be read
  // back, and is refused before its tiles are built.
  if (std::uint64_t{tile_count} * kPackageWordsPerTile > kTraversalLimitWords) {
    return invalid(fmt::format("legacy ZOAIMG tile count {} is beyond the package limit of {}",
                               tile_count, kTraversalLimitWords / kPackageWordsPerTile));
  }

  // Lists that share no bytes read at most the file's length together; lists that differ but
  // overlap read their shared bytes again for each list, so a file of a few MB can describe
  // terabytes of patch work. No package needs that: overlapping lists only save file bytes, and
  // what they make is either a repeated image, which one shared list describes, or a distinct
  // one, of which a package holds at most `max_blob_bytes`. So the lists may read the file's
  // length plus that many bytes, and a file beyond it is refused before its tiles are built.
  const std::uint64_t patch_limit =
      checked_add<std::uint64_t>(file.size(), max_blob_bytes).value_or(UINT64_MAX);
  if (const auto bytes = patch_list_bytes(file, tile_count, patch_limit); bytes > patch_limit) {
    return invalid(fmt::format(
        "legacy ZOAIMG overlapping patch lists total {} bytes, beyond the limit of {} bytes",
        bytes, patch_limit));
  }

  Application app;
  app.tiles.reserve(tile_count);  // the records lie in the file: at most one per 16 bytes
  // Tiles with equal images share one blob, as Application::add_blob stores them, but looked up
  // by what differs from the template, since a file describes a tile in 16 bytes; a tile whose
  // image was built before takes that image's checksum, so only a new image is read whole.
  // Distinct images are counted before they are kept: with shared patch bytes, each 16-byte
  // record can make a new one.
  std::unordered_map<std::string, PatchedImage, SeededHash> built;
  std::uint64_t blob_bytes = 0;
  // Tiles that read the same patch list (every empty list among them) have the same image, so
  // its patches are read and applied once.
  std::unordered_map<PatchListKey, PatchedImage, PatchListHash> patched;
  PatchedTemplate image(template_bytes);
  std::vector<Patch> patches;
  for (std::uint32_t index = 0; index < tile_count; ++index) {
    const TileRecord record = tile_record(file, index);
    const auto patch_end = patch_list_end(file, record);
    if (!patch_end) return invalid("legacy ZOAIMG patch extent");

    const PatchListKey key = record.patch_size == 0
                                 ? PatchListKey{}
                                 : PatchListKey{record.patch_offset, record.patch_size};
    if (const auto known = patched.find(key); known != patched.end()) {
      if (known->second.crc != record.image_crc) {
        return invalid(fmt::format("legacy ZOAIMG tile {} checksum", index));
      }
      app.tiles.push_back(imported_tile(index, entry_point, linked_base_address, image_size,
                                        known->second.blob));
      continue;
    }

    // The whole list is checked before any of it is applied; nothing is observable in between.
    patches.clear();
    std::uint64_t cursor = record.patch_offset;
    while (cursor < *patch_end) {
      auto offset = legacy_u32(file, cursor);
      if (!offset) return std::unexpected(offset.error());
      auto size = legacy_u32(file, cursor + 4);
      if (!size) return std::unexpected(size.error());
      cursor += 8;  // within the file, which is far below 2^64 bytes
      const std::uint64_t source_end = cursor + *size;
      if (source_end > *patch_end) return invalid("legacy ZOAIMG patch data");
      const std::uint64_t destination_end = std::uint64_t{*offset} + *size;
      if (destination_end > image_size) return invalid("legacy ZOAIMG patch range");
      patches.push_back(Patch{*offset, *size, file.data() + cursor});
      cursor = source_end;
    }
    image.apply(patches);
    auto stored = built.find(image.key());
    const std::uint32_t crc = stored != built.end() ? stored->second.crc : crc32(image.image());
    if (crc != record.image_crc) {
      return invalid(fmt::format("legacy ZOAIMG tile {} checksum", index));
    }
    if (stored == built.end()) {
      if (image_size > max_blob_bytes - blob_bytes) {
        return invalid(fmt::format(
            "legacy ZOAIMG tile images are beyond the package limit of {} bytes", max_blob_bytes));
      }
      blob_bytes += image_size;
      const auto bytes = image.image();
      app.blobs.push_back(
          Blob{sha256(bytes), std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
      stored = built.emplace(image.key(), PatchedImage{crc, app.blobs.size() - 1}).first;
    }
    image.restore();
    const std::uint64_t blob = stored->second.blob;
    patched.emplace(key, stored->second);
    app.tiles.push_back(imported_tile(index, entry_point, linked_base_address, image_size, blob));
  }

  if (auto valid = app.validate(); !valid) return std::unexpected(valid.error());
  log::info("zoa_package", "imported legacy ZOAIMG",
            {log::integer("tile_count", tile_count), log::integer("blobs", app.blobs.size())});
  return app;
}

}  // namespace zoa::package
