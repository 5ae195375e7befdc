// The application package: the in-memory model of a compiled application (tile images as segments
// over shared blobs, host tensor bindings, the host exchange protocol and entry points), its package
// file, build digest and validation, and the import of legacy ZOAIMG1 tile images.
//
// The records are plain data: producers fill the public fields directly, and the only way to add a
// blob besides the reader and the legacy import is `Application::add_blob`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zoa/support/digest.h"

namespace zoa::package {

// Header constants: every package carries them and the reader refuses any other.
inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr char kTarget[] = "zoa21";
inline constexpr std::uint32_t kTileMemoryBase = 0x4c000;
inline constexpr std::uint32_t kTileMemorySize = 0x9c000;
inline constexpr std::uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;  // 0xe8000

// The format stores list lengths and text/data sizes in 29 bits.
inline constexpr std::uint64_t kFormatElementLimit = std::uint64_t{1} << 29;

// Largest `uncompressed_size` the reader accepts for a compressed blob. The writer refuses any blob
// of kFormatElementLimit bytes or more (the codec rule may have to store it raw, in a data field),
// so every blob it writes is below this bound; the reader refuses a larger recorded size before it
// allocates anything.
inline constexpr std::uint64_t kMaxBlobBytes = kFormatElementLimit - 1;

// Most blob bytes, decoded, that one package may hold: a distinct image filling the tile memory
// window for each of 2048 tiles, the largest application the loader accepts. A zstd frame of a
// few bytes can decode to hundreds of MiB, so the 64 MiB message limit bounds nothing here. The
// writer refuses more; the reader refuses a package whose blobs would decode to more, before it
// allocates them; the legacy import refuses to store more distinct images, since its package
// could never be read back. So no crafted file makes the reader or the import allocate beyond it.
inline constexpr std::uint64_t kMaxPackageBlobBytes = std::uint64_t{2048} * kTileMemorySize;

// Reader limits of the message. The writer refuses a larger message, which could not be read back.
inline constexpr std::uint64_t kTraversalLimitWords = 8'388'608;  // 64 MiB
inline constexpr int kNestingLimit = 64;
inline constexpr std::uint32_t kMaxSegments = 512;  // exclusive

enum class PackageErrorKind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

struct PackageError {
  PackageErrorKind kind = PackageErrorKind::Invalid;
  // The carried error's text (Capnp, Io, Utf8, SchemaEnum), or the message (Invalid).
  std::string detail;
  // SchemaEnum only: the enumerant value that the schema does not define.
  std::uint16_t enum_value = 0;

  static PackageError capnp(std::string text);
  static PackageError io(std::string text);
  static PackageError utf8(std::string text);
  static PackageError schema_enum(std::uint16_t value);
  static PackageError invalid(std::string message);

  // Display text: "Cap'n Proto error: ...", "I/O error: ...", "invalid UTF-8 text: ...",
  // "unknown schema enum value: ...", "invalid package: ...".
  std::string message() const;
  // The wrapped error's text; empty for Invalid, which wraps nothing.
  std::vector<std::string> causes() const;
  // The variant's name and the carried value's debug form, e.g. Invalid("unknown tile 3").
  std::string debug() const;
};

template <typename T = void>
using Result = std::expected<T, PackageError>;

struct Blob {
  Sha256Digest digest{};  // SHA-256 of `bytes`
  std::vector<std::uint8_t> bytes;
};

struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint64_t blob = 0;  // position in Application::blobs
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;
};

struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;
};

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<Blob> blobs;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;

  // Stores `bytes` once: returns the position of the first blob with the same SHA-256 digest, or
  // appends a new blob. Never fails.
  std::uint64_t add_blob(std::vector<std::uint8_t> bytes);

  // The memory image of the first tile with this physical tile number, starting at the lowest
  // segment address (the caller takes the base from the segments). Expects a valid application;
  // on one that is not, it fails rather than reading or writing out of bounds.
  Result<std::vector<std::uint8_t>> tile_image(std::uint32_t physical_tile) const;

  // The first rule the application breaks, as PackageError::Invalid; nothing when it is valid.
  Result<> validate() const;

  // SHA-256 over the header constants and the whole model, blobs by their stored digests.
  Sha256Digest build_digest() const;

  // The complete package file (one Cap'n Proto message) of a valid application whose message the
  // reader accepts (at most kTraversalLimitWords words). Nothing is written anywhere: the caller
  // hands the bytes to the output writer, and once they are in place, calls `log_written`.
  Result<std::vector<std::uint8_t>> write() const;

  // Emits "application package written" with the build digest.
  void log_written() const;

  // Reads one package from the bytes of a file (bytes after the message are ignored), with every
  // header, blob digest, validation and build digest check.
  static Result<Application> read(std::span<const std::uint8_t> file);

  // Converts the bytes of a legacy ZOAIMG1 tile image file.
  static Result<Application> import_zoaimg(std::span<const std::uint8_t> file);
};

// 64 lower-case hexadecimal characters.
std::string hex_digest(const Sha256Digest& digest);

}  // namespace zoa::package
