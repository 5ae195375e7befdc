#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "zoa/driver.h"
#include "zoa/support/log.h"

namespace zoa::driver {
namespace {

constexpr std::string_view kTarget = "zoa_driver";

void put_u32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

std::size_t frame_count(std::size_t image_bytes) {
  return (image_bytes + loader::frame_payload - 1) / loader::frame_payload;
}

// Writes the header and trailer of each of `frames` frames at `out`; the caller fills the payloads.
void frame_headers(std::uint8_t* out, std::uint32_t physical_tile, std::size_t frames) {
  for (std::size_t k = 0; k < frames; ++k) {
    std::uint8_t* frame = out + k * loader::frame_bytes;
    put_u32(frame, static_cast<std::uint32_t>(k));
    put_u32(frame + 4, physical_tile);
    put_u32(frame + 8, k + 1 == frames ? loader::last_frame_flag : 0);
    put_u32(frame + 12, 0);
    std::memset(frame + loader::frame_trailer_offset, 0xFF, loader::frame_trailer_bytes);
  }
}

// A call of the library's copy: inlined, a copy bounded by the frame payload becomes a string
// instruction that moves these frames at about two thirds of the library's speed.
[[gnu::noinline]] void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
  std::memcpy(to, from, length);
}

// Copies `bytes` (or zeros, when `bytes` is null) to payload bytes `image_offset` onwards of the
// frames at `out`.
void fill_frames(std::uint8_t* out, std::size_t image_offset, const std::uint8_t* bytes,
                 std::size_t length) {
  while (length > 0) {
    std::size_t frame = image_offset / loader::frame_payload;
    std::size_t within = image_offset % loader::frame_payload;
    std::size_t take = std::min(length, loader::frame_payload - within);
    std::uint8_t* at = out + frame * loader::frame_bytes + loader::frame_header_bytes + within;
    if (bytes != nullptr) {
      copy_bytes(at, bytes, take);
      bytes += take;
    } else {
      std::memset(at, 0, take);
    }
    length -= take;
    image_offset += take;
  }
}

// How far from the image's start the segments' file bytes reach without a gap.
std::uint64_t covered_prefix(const package::TileImage& tile, std::uint32_t base) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(tile.segments.size());
  for (const auto& segment : tile.segments) {
    if (segment.file_size == 0) continue;
    std::uint64_t start = segment.address - base;
    ranges.emplace_back(start, start + segment.file_size);
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t reach = 0;
  for (auto [start, end] : ranges) {
    if (start > reach) break;
    reach = std::max(reach, end);
  }
  return reach;
}

// The tile's memory image, as the package model rebuilds it, framed straight into the transport
// at `out`: each segment's file bytes are copied once, in list order so that a later segment wins
// where two overlap, and everything else in the frames is written too (gaps and padding as zeros),
// so the region needs no clearing beforehand. The application has been validated, so every range
// lies inside its blob and the window; the checks only keep a broken one in bounds.
Result<> frame_tile_segments(std::uint8_t* out, std::size_t framed_bytes,
                             const package::Application& app, const package::TileImage& tile,
                             std::uint32_t base) {
  std::size_t frames = framed_bytes / loader::frame_bytes;
  std::size_t capacity = frames * loader::frame_payload;
  frame_headers(out, tile.physical_tile, frames);
  std::uint64_t covered = std::min<std::uint64_t>(covered_prefix(tile, base), capacity);
  fill_frames(out, covered, nullptr, capacity - covered);
  for (const auto& segment : tile.segments) {
    if (segment.file_size == 0) continue;
    std::uint64_t offset = segment.address - base;
    bool inside = segment.blob < app.blobs.size() &&
                  segment.blob_offset <= app.blobs[segment.blob].bytes.size() &&
                  segment.file_size <= app.blobs[segment.blob].bytes.size() - segment.blob_offset &&
                  offset + segment.file_size <= capacity;
    if (!inside) {
      return std::unexpected(DriverError(package::PackageError::invalid(
          fmt::format("invalid segment on tile {}", tile.physical_tile))));
    }
    const auto& blob = app.blobs[segment.blob].bytes;
    fill_frames(out, offset, blob.data() + segment.blob_offset, segment.file_size);
  }
  return {};
}

// The length of the tile's image: the furthest segment end from the base.
std::size_t image_length(const package::TileImage& tile, std::uint32_t base) {
  std::uint64_t length = 0;
  for (const auto& segment : tile.segments) {
    length = std::max<std::uint64_t>(length, std::uint64_t{segment.address} - base + segment.memory_size);
  }
  return length;
}

DriverError wrap_wait(std::string_view what, const DriverError& error) {
  return DriverError::timeout(fmt::format("{}: {}", what, error.message()));
}

std::string tile_count_message() { return "tile count is not complete loader batches"; }

}  // namespace

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                             std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> frames(frame_count(image.size()) * loader::frame_bytes);
  frame_headers(frames.data(), physical_tile, frame_count(image.size()));
  fill_frames(frames.data(), 0, image.data(), image.size());
  return frames;
}

Result<Loader> Loader::create(const Device& device, std::span<const std::uint8_t> bootloader_elf) {
  auto reader = elf::Reader::open(bootloader_elf);
  if (!reader) return std::unexpected(DriverError(reader.error()));
  const elf::Segment* selected = nullptr;
  for (const auto& segment : reader->segments()) {
    if (segment.type != elf::kSegmentLoad || segment.virtual_address != loader::bootloader_address ||
        segment.memory_size == 0) {
      continue;
    }
    if (selected != nullptr) {
      return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    }
    selected = &segment;
  }
  if (selected == nullptr) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  auto data = reader->contents(*selected);
  if (!data) return std::unexpected(DriverError(data.error()));
  if (data->size() > loader::bootloader_max_bytes) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  // A segment without file data would install nothing, and the autoloader's words are only
  // defined for at least one block.
  if (data->empty()) {
    return std::unexpected(DriverError::invalid("bootloader segment holds no data"));
  }
  std::vector<std::uint8_t> bootloader(data->begin(), data->end());
  std::size_t padded = (bootloader.size() + loader::bootloader_block - 1) / loader::bootloader_block *
                       loader::bootloader_block;
  bootloader.resize(padded, 0);
  return Loader(device, std::move(bootloader));
}

Result<> Loader::install_bootloader(std::size_t tile_count) const {
  if (tile_count == 0 || tile_count > loader::max_tiles) {
    return std::unexpected(DriverError::invalid(tile_count_message()));
  }
  const Device& device = *device_;
  std::size_t length = bootloader_.size();
  log::debug_event(kTarget, "installing secondary bootloader",
                   {log::integer("tile_count", static_cast<std::uint64_t>(tile_count)),
                    log::integer("bootloader_bytes", static_cast<std::uint64_t>(length))});
  if (auto r = device.write_config(reg::autoloader_status, 0); !r) return r;
  std::span<const std::uint8_t> bytes(bootloader_);
  for (std::size_t k = 0; k * 4 < length; ++k) {
    auto word = read_u32(bytes, k * 4);
    if (!word) return std::unexpected(word.error());
    if (auto r = device.write_config(reg::autoloader_data, *word); !r) return r;
    if (k % loader::words_per_status_read == loader::words_per_status_read - 1) {
      if (auto r = device.read_config(reg::autoloader_status); !r) return std::unexpected(r.error());
    }
  }
  auto blocks = static_cast<std::uint32_t>(length / loader::bootloader_block);
  auto last_word = static_cast<std::uint32_t>(length / 4 - 1) & loader::autoloader_word_mask;
  auto tiles = static_cast<std::uint32_t>(tile_count);
  if (auto r = device.write_config(reg::autoloader_descriptor,
                                   blocks * static_cast<std::uint32_t>(loader::bootloader_block) |
                                       loader::autoloader_descriptor_load);
      !r) {
    return r;
  }
  if (auto r = device.write_config(reg::autoloader_status, last_word | loader::autoloader_status_load);
      !r) {
    return r;
  }
  if (auto r = device.wait_autoloader(timing::autoloader_timeout); !r) return r;
  if (auto r = device.write_config(reg::autoloader_descriptor,
                                   blocks | loader::autoloader_descriptor_run);
      !r) {
    return r;
  }
  if (auto r = device.write_config(reg::autoloader_status,
                                   last_word | (tiles - 1) << loader::autoloader_tile_shift |
                                       loader::autoloader_status_run);
      !r) {
    return r;
  }
  return device.wait_autoloader(timing::autoloader_timeout);
}

Result<> Loader::load(const Application& app, std::uint32_t final_mark) const {
  const Device& device = *device_;
  if (auto valid = app.validate(); !valid) return std::unexpected(DriverError(valid.error()));
  std::size_t tile_count = app.tiles.size();
  log::info(kTarget, "loading application",
            {log::integer("tile_count", static_cast<std::uint64_t>(tile_count)),
             log::integer("final_mark", final_mark)});
  if (tile_count == 0 || tile_count % loader::tiles_per_batch != 0 || tile_count > loader::max_tiles) {
    return std::unexpected(DriverError::invalid(tile_count_message()));
  }
  if (auto r = install_bootloader(tile_count); !r) return r;
  if (auto r = device.write_config(reg::host_buffer_control, reg::host_buffer_enable); !r) return r;

  // Declared in the order of acquisition, so that every exit releases them in reverse: the guard
  // (restoring all registers), then the attachment (detach), then the buffer (unmap).
  auto transport = MappedBuffer::create(loader::transport_bytes, device.platform());
  if (!transport) return std::unexpected(transport.error());
  auto attachment = BufferAttachment::create(device, loader::transport_index, transport->data(),
                                             transport->size());
  if (!attachment) return std::unexpected(attachment.error());
  auto guard = ExchangeBufferGuard::create(device);
  if (!guard) return std::unexpected(guard.error());
  if (auto r = guard->restore_primary(); !r) return r;

  std::span<std::uint8_t> buffer = transport->bytes_mut();
  // The device may write into the attached buffer between batches, so nothing that an earlier
  // batch or the device left there can be relied on. A batch writes every byte of its 64 header
  // entries and of its frames itself; the rest of the buffer, the header region after the entries
  // and everything past the last frame, is cleared for every batch.
  constexpr std::size_t entries_end = loader::batch_header_entry * loader::tiles_per_batch;
  for (std::size_t batch = 0, first = 0; first < tile_count; ++batch, first += loader::tiles_per_batch) {
    std::size_t cursor = loader::first_frame_offset;
    for (std::size_t j = 0; j < loader::tiles_per_batch; ++j) {
      const auto& tile = app.tiles[first + j];
      std::uint32_t physical = tile.physical_tile;
      std::optional<std::uint32_t> lowest;
      for (const auto& segment : tile.segments) {
        if (!lowest || segment.address < *lowest) lowest = segment.address;
      }
      if (!lowest || *lowest != loader::secondary_loader_address) {
        return std::unexpected(DriverError::invalid(
            fmt::format("tile {} does not begin at secondary-loader address 0x{:x}", physical,
                        loader::secondary_loader_address)));
      }
      // The image is framed straight from the segments rather than rebuilt first, so each image
      // byte is copied once; shorter images are framed as if padded with zeros. Only when the
      // package component's trace events are wanted is the image also rebuilt the model's way,
      // so that a traced load still reports each tile's reconstruction.
      if (log::enabled("zoa_package", log::Level::Trace)) {
        if (auto image = app.tile_image(physical); !image) {
          return std::unexpected(DriverError(image.error()));
        }
      }
      std::size_t framed_image = std::max(image_length(tile, *lowest), loader::min_image_bytes);
      std::size_t framed_bytes = frame_count(framed_image) * loader::frame_bytes;
      if (framed_bytes > buffer.size() - cursor) {
        return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
      }
      std::uint8_t* header = buffer.data() + loader::batch_header_entry * j;
      put_u32(header, static_cast<std::uint32_t>(cursor));
      put_u32(header + 4, static_cast<std::uint32_t>(framed_bytes / loader::frame_bytes));
      if (auto r = frame_tile_segments(buffer.data() + cursor, framed_bytes, app, tile, *lowest); !r) {
        return r;
      }
      cursor += framed_bytes;
    }
    std::memset(buffer.data() + entries_end, 0, loader::first_frame_offset - entries_end);
    std::memset(buffer.data() + cursor, 0, buffer.size() - cursor);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    log::debug_event(kTarget, "submitting application tile batch",
                     {log::integer("batch", static_cast<std::uint64_t>(batch)),
                      log::integer("first_tile", static_cast<std::uint64_t>(first)),
                      log::integer("transport_bytes", static_cast<std::uint64_t>(cursor))});
    if (auto r = device.set_mark(1); !r) return r;
    if (auto r = device.wait_mark(reg::first_mark, 0, timing::mark_timeout); !r) {
      return std::unexpected(wrap_wait(fmt::format("bootloader batch {}", batch), r.error()));
    }
  }

  std::memset(buffer.data(), 0xFF, buffer.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto r = device.wait_mark(reg::first_mark, 0, timing::mark_timeout); !r) {
    return std::unexpected(wrap_wait("before execute sentinel", r.error()));
  }
  if (auto r = device.set_mark(1); !r) return r;
  if (auto r = device.wait_mark(reg::first_mark, 0, timing::mark_timeout); !r) {
    return std::unexpected(wrap_wait("execute sentinel", r.error()));
  }
  auto mark = final_mark != 0 ? final_mark
                              : static_cast<std::uint32_t>(tile_count / loader::tiles_per_batch);
  if (auto r = device.set_mark(mark); !r) return r;
  if (auto r = device.wait_mark(reg::first_mark, 0, timing::mark_timeout); !r) {
    return std::unexpected(wrap_wait("application initial sync", r.error()));
  }
  if (auto r = guard->restore_all(); !r) return r;
  log::info(kTarget, "application loaded and initial synchronization completed",
            {log::integer("tile_count", static_cast<std::uint64_t>(tile_count))});
  return {};
}

}  // namespace zoa::driver
