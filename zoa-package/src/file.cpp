// The package file: one Cap'n Proto message in the standard unpacked stream framing.
#include <algorithm>
#include <cstring>
#include <memory>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>
#include <zstd.h>

#include "blob_limit.h"
#include "package.capnp.h"
#include "utf8.h"
#include "zoa/package.h"
#include "zoa/support/log.h"

namespace zoa::package {
namespace {

namespace wire = schema;
constexpr std::string_view kLog = "zoa_package";
constexpr int kZstdLevel = 3;

std::unexpected<PackageError> fail(PackageError error) { return std::unexpected(std::move(error)); }

capnp::Text::Reader text_of(const std::string& text) {
  return capnp::Text::Reader(text.data(), text.size());
}

// The writer refuses what the reader would, in the same words.
PackageError message_too_large(std::uint64_t words, std::uint64_t limit) {
  return PackageError::capnp(fmt::format(
      "message of {} words is larger than the reader's limit of {} words", words, limit));
}

// ----- format limits -------------------------------------------------------------------------

// The format counts list elements and text or data bytes in 29 bits; a text needs one byte more
// for its NUL.
struct LimitCheck {
  std::optional<PackageError> error;

  void list(std::string_view what, std::size_t count) {
    if (!error && count >= kFormatElementLimit) {
      error = PackageError::capnp(
          fmt::format("{} has {} elements, beyond the format's limit", what, count));
    }
  }
  void text(std::string_view what, const std::string& value) {
    if (!error && value.size() + 1 >= kFormatElementLimit) {
      error = PackageError::capnp(
          fmt::format("{} has {} bytes, beyond the format's limit", what, value.size()));
    }
  }
  void bindings(std::string_view what, const std::vector<Binding>& list) {
    this->list(what, list.size());
    for (const Binding& binding : list) {
      text("binding name", binding.name);
      text("binding dtype", binding.dtype);
      this->list("binding shape", binding.shape.size());
      this->list("binding slices", binding.slices.size());
    }
  }
};

Result<> check_format_limits(const Application& app, std::uint64_t max_blob_bytes) {
  LimitCheck check;
  check.text("compiler_version", app.compiler_version);
  check.list("blobs", app.blobs.size());
  std::uint64_t blob_bytes = 0;  // below 2^29 blobs of below 2^29 bytes: no overflow
  for (const Blob& blob : app.blobs) {
    // The codec rule may store any blob raw, so its bytes must fit a data field.
    if (!check.error && blob.bytes.size() > kMaxBlobBytes) {
      check.error = PackageError::capnp(
          fmt::format("blob has {} bytes, beyond the format's limit", blob.bytes.size()));
    }
    blob_bytes += blob.bytes.size();
  }
  // What the reader would refuse is not written.
  if (!check.error && blob_bytes > max_blob_bytes) {
    check.error = PackageError::invalid(fmt::format(
        "blobs of {} bytes are beyond the package limit of {} bytes", blob_bytes, max_blob_bytes));
  }
  check.list("tiles", app.tiles.size());
  for (const TileImage& tile : app.tiles) check.list("segments", tile.segments.size());
  check.bindings("inputs", app.inputs);
  check.bindings("outputs", app.outputs);
  check.bindings("weights", app.weights);
  const HostExchange& exchange = app.host_exchange;
  check.list("host pages", exchange.pages.size());
  check.list("attach order", exchange.attach_order.size());
  check.list("host calls", exchange.calls.size());
  for (const HostCall& call : exchange.calls) {
    check.text("host call name", call.name);
    check.list("host call inputs", call.inputs.size());
    check.list("host call outputs", call.outputs.size());
  }
  check.list("entry points", app.entry_points.size());
  for (const EntryPoint& entry : app.entry_points) check.text("entry point name", entry.name);
  if (check.error) return fail(*check.error);
  return {};
}

// ----- writer --------------------------------------------------------------------------------

struct CompressContext {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context{ZSTD_createCCtx(), &ZSTD_freeCCtx};
  std::unique_ptr<std::uint8_t[]> scratch;
  std::size_t capacity = 0;
};

Result<> write_blobs(const std::vector<Blob>& blobs, capnp::List<wire::Blob>::Builder out) {
  CompressContext zstd;
  if (!zstd.context) return fail(PackageError::io("Allocation error"));
  const bool debug = log::enabled(kLog, log::Level::Debug);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const Blob& blob = blobs[i];
    auto record = out[static_cast<unsigned>(i)];
    record.setSha256(capnp::Data::Reader(blob.digest.data(), blob.digest.size()));
    record.setUncompressedSize(blob.bytes.size());

    // One-shot compression: the context is reused only to spare an allocation per blob, and
    // produces the same frame as a fresh one at the same level.
    const std::size_t bound = ZSTD_compressBound(blob.bytes.size());
    if (bound > zstd.capacity) {
      zstd.scratch.reset(new std::uint8_t[bound]);
      zstd.capacity = bound;
    }
    const std::size_t compressed =
        ZSTD_compressCCtx(zstd.context.get(), zstd.scratch.get(), zstd.capacity,
                          blob.bytes.data(), blob.bytes.size(), kZstdLevel);
    if (ZSTD_isError(compressed)) return fail(PackageError::io(ZSTD_getErrorName(compressed)));
    if (debug) {
      log::debug_event(kLog, "encoded package blob",
                       {log::integer("blob", i), log::integer("raw_bytes", blob.bytes.size()),
                        log::integer("compressed_bytes", compressed)});
    }
    if (compressed < blob.bytes.size()) {
      record.setCodec(wire::BlobCodec::ZSTD);
      record.setData(capnp::Data::Reader(zstd.scratch.get(), compressed));
    } else {
      record.setCodec(wire::BlobCodec::RAW);
      record.setData(capnp::Data::Reader(blob.bytes.data(), blob.bytes.size()));
    }
  }
  return {};
}

void write_tiles(const std::vector<TileImage>& tiles, capnp::List<wire::TileImage>::Builder out) {
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto record = out[static_cast<unsigned>(i)];
    record.setPhysicalTile(tile.physical_tile);
    record.setEntryPoint(tile.entry_point);
    record.setCommandAddress(tile.command_address);
    record.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = record.initSegments(static_cast<unsigned>(tile.segments.size()));
    for (std::size_t k = 0; k < tile.segments.size(); ++k) {
      const Segment& segment = tile.segments[k];
      auto s = segments[static_cast<unsigned>(k)];
      s.setAddress(segment.address);
      s.setMemorySize(segment.memory_size);
      // A valid application has fewer than 2^29 blobs: the low 32 bits are the whole index.
      s.setBlobIndex(static_cast<std::uint32_t>(segment.blob));
      s.setBlobOffset(segment.blob_offset);
      s.setFileSize(segment.file_size);
      s.setFlags(segment.flags);
    }
  }
}

void write_bindings(const std::vector<Binding>& bindings, capnp::List<wire::Binding>::Builder out) {
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto record = out[static_cast<unsigned>(i)];
    record.setName(text_of(binding.name));
    record.setDtype(text_of(binding.dtype));
    auto shape = record.initShape(static_cast<unsigned>(binding.shape.size()));
    for (std::size_t k = 0; k < binding.shape.size(); ++k) {
      shape.set(static_cast<unsigned>(k), binding.shape[k]);
    }
    auto slices = record.initSlices(static_cast<unsigned>(binding.slices.size()));
    for (std::size_t k = 0; k < binding.slices.size(); ++k) {
      const RegionSlice& slice = binding.slices[k];
      auto s = slices[static_cast<unsigned>(k)];
      s.setTile(slice.tile);
      s.setTileAddress(slice.tile_address);
      s.setFileOffset(slice.file_offset);
      s.setSize(slice.size);
    }
  }
}

void write_host_slices(const std::vector<HostSlice>& slices,
                       capnp::List<wire::HostSlice>::Builder out) {
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const HostSlice& slice = slices[i];
    auto s = out[static_cast<unsigned>(i)];
    s.setPage(slice.page);
    s.setPageOffset(slice.page_offset);
    s.setFileOffset(slice.file_offset);
    s.setSize(slice.size);
  }
}

void write_host_exchange(const HostExchange& exchange, wire::HostExchange::Builder out) {
  out.setStartupMark(exchange.startup_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  auto pages = out.initPages(static_cast<unsigned>(exchange.pages.size()));
  for (std::size_t i = 0; i < exchange.pages.size(); ++i) {
    pages[static_cast<unsigned>(i)].setIndex(exchange.pages[i].index);
    pages[static_cast<unsigned>(i)].setSize(exchange.pages[i].size);
  }
  auto order = out.initAttachOrder(static_cast<unsigned>(exchange.attach_order.size()));
  for (std::size_t i = 0; i < exchange.attach_order.size(); ++i) {
    order.set(static_cast<unsigned>(i), exchange.attach_order[i]);
  }
  auto calls = out.initCalls(static_cast<unsigned>(exchange.calls.size()));
  for (std::size_t i = 0; i < exchange.calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    auto c = calls[static_cast<unsigned>(i)];
    c.setName(text_of(call.name));
    c.setCommand(call.command);
    c.setPhases(call.phases);
    write_host_slices(call.inputs, c.initInputs(static_cast<unsigned>(call.inputs.size())));
    write_host_slices(call.outputs, c.initOutputs(static_cast<unsigned>(call.outputs.size())));
  }
}

Result<std::vector<std::uint8_t>> build_message(const Application& app,
                                                std::uint64_t max_message_words) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<wire::Application>();
  root.setSchemaVersion(kSchemaVersion);
  root.setCompilerVersion(text_of(app.compiler_version));
  root.setTarget(kTarget);
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(kTileMemorySize);

  if (auto written = write_blobs(app.blobs, root.initBlobs(static_cast<unsigned>(app.blobs.size())));
      !written) {
    return fail(written.error());
  }
  write_tiles(app.tiles, root.initTiles(static_cast<unsigned>(app.tiles.size())));
  write_bindings(app.inputs, root.initInputs(static_cast<unsigned>(app.inputs.size())));
  write_bindings(app.outputs, root.initOutputs(static_cast<unsigned>(app.outputs.size())));
  write_bindings(app.weights, root.initWeights(static_cast<unsigned>(app.weights.size())));
  write_host_exchange(app.host_exchange, root.initHostExchange());
  auto entries = root.initEntryPoints(static_cast<unsigned>(app.entry_points.size()));
  for (std::size_t i = 0; i < app.entry_points.size(); ++i) {
    const EntryPoint& entry = app.entry_points[i];
    auto e = entries[static_cast<unsigned>(i)];
    e.setName(text_of(entry.name));
    e.setCommand(entry.command);
    e.setExternalSyncs(entry.external_syncs);
  }

  const Sha256Digest digest = app.build_digest();
  root.setBuildDigest(capnp::Data::Reader(digest.data(), digest.size()));

  // Only the finished message knows its size: a tile costs more words once the records no longer
  // fit one segment and pointers between segments need landing pads. A package that the reader
  // would refuse is a failure here, not a file that cannot be read back.
  const auto segments = message.getSegmentsForOutput();
  std::uint64_t words = 0;
  for (const auto& segment : segments) words += segment.size();
  if (words > max_message_words) return fail(message_too_large(words, max_message_words));

  // The standard stream framing, assembled in one pass over the segments.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(capnp::computeSerializedSizeInWords(message) * sizeof(capnp::word));
  const auto put32 = [&](std::size_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put32(segments.size() - 1);
  for (const auto& segment : segments) put32(segment.size());
  if (segments.size() % 2 == 0) put32(0);
  for (const auto& segment : segments) {
    const auto words = segment.asBytes();
    bytes.insert(bytes.end(), words.begin(), words.end());
  }
  return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>> Application::write() const {
  return write_package(*this, kMaxPackageBlobBytes, kTraversalLimitWords);
}

// The package is written once the output writer has put the bytes in place, which may still fail
// after they are made. The digest costs a pass over the records, not over the blobs' bytes.
void Application::log_written() const {
  log::info(kLog, "application package written",
            {log::display("digest", hex_digest(build_digest()))});
}

Result<std::vector<std::uint8_t>> write_package(const Application& app,
                                                std::uint64_t max_blob_bytes,
                                                std::uint64_t max_message_words) {
  if (auto valid = app.validate(); !valid) return fail(valid.error());
  if (auto fits = check_format_limits(app, max_blob_bytes); !fits) return fail(fits.error());
  log::info(kLog, "writing application package",
            {log::integer("tiles", app.tiles.size()), log::integer("blobs", app.blobs.size())});
  try {
    return build_message(app, max_message_words);
  } catch (const kj::Exception& exception) {
    return fail(PackageError::capnp(exception.getDescription().cStr()));
  }
}

// ----- reader --------------------------------------------------------------------------------

namespace {

// Checks the stream framing against the reader limits and returns the message's length in words.
Result<std::size_t> message_words(std::span<const std::uint8_t> file,
                                  std::uint64_t max_message_words) {
  const auto u32_at = [&](std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | file[offset + static_cast<std::size_t>(i)];
    return value;
  };
  if (file.size() < 8) {
    return fail(PackageError::capnp("message ends prematurely in its segment table"));
  }
  const std::uint64_t segments = std::uint64_t{u32_at(0)} + 1;
  // A stored count of 0xFFFFFFFF means 2^32 segments, which wraps to 0 in 32 bits.
  if (segments >= kMaxSegments) {
    return fail(PackageError::capnp(fmt::format("message has too many segments ({})", segments)));
  }
  const std::size_t table_words = static_cast<std::size_t>(segments / 2 + 1);
  if (file.size() < table_words * 8) {
    return fail(PackageError::capnp("message ends prematurely in its segment table"));
  }
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < segments; ++i) total += u32_at(4 + 4 * i);
  if (total > max_message_words) return fail(message_too_large(total, max_message_words));
  if ((file.size() / 8) - table_words < total) {
    return fail(PackageError::capnp("message ends prematurely"));
  }
  return table_words + static_cast<std::size_t>(total);
}

// A struct list's elements may be shorter than the schema's record (fields past an element's end
// read as their defaults), so a valid message can hold a record in fewer words than the schema
// gives it, down to none: a list of a million records can take a single word. The model is
// therefore bounded by what it holds, not by what the message spends on it: before any element
// is read, each list is charged at the schema's record size plus its tag word, as a full-size
// message would spend them, against the reader's limit. A package thus decodes into no more
// records than a full-size message within that limit could hold, and a compact package is never
// refused for records that its full-size form could hold. Texts, data and lists of numbers take
// no fewer words in the message than in the model, so the message's own limit bounds them.
class RecordBudget {
 public:
  explicit RecordBudget(std::uint64_t words) : remaining_(words) {}

  template <typename Record>
  Result<> charge(std::string_view what, std::uint64_t count) {
    if (count == 0) return {};  // a full-size message holds no list at all
    constexpr std::uint64_t words =
        Record::_capnpPrivate::dataWordSize + Record::_capnpPrivate::pointerCount;
    static_assert(words > 0);
    // count is below 2^29 and words below 2^17: the sum cannot overflow.
    const std::uint64_t cost = 1 + count * words;
    if (cost > remaining_) {
      return fail(PackageError::capnp(fmt::format(
          "message claims {} {} records, more than its remaining {} words can hold", count,
          what, remaining_)));
    }
    remaining_ -= cost;
    return {};
  }

 private:
  std::uint64_t remaining_;  // of the reader's limit, once the records before are charged
};

Result<std::string> read_text(capnp::Text::Reader text) {
  const std::string_view view(text.begin(), text.size());
  if (auto error = utf8_error(view)) return fail(PackageError::utf8(std::move(*error)));
  return std::string(view);
}

// Decodes blobs one at a time. A frame that declares the recorded size (as every frame the writer
// makes does) decodes straight into the blob's bytes: it yields exactly that many bytes or fails.
// Any other frame (a streaming compressor writes frames that declare no size) has a length known
// only once it is decoded, and the blob's bytes cannot be allocated before that without touching
// the whole recorded size. A small one decodes into a reused scratch buffer and is copied out.
// A larger one is decoded twice, first into memory that is given back at once, only to learn its
// length, then straight into the blob's bytes: copying it out of a scratch buffer would hold it
// twice, and a blob may take 512 MiB.
class Decompressor {
 public:
  Result<std::vector<std::uint8_t>> decode(capnp::Data::Reader data, std::uint64_t recorded) {
    if (!context_) return fail(PackageError::io("Allocation error"));
    if (recorded > kMaxBlobBytes) {
      return fail(PackageError::invalid(
          fmt::format("blob uncompressed size {} is beyond the limit of {} bytes", recorded,
                      kMaxBlobBytes)));
    }
    const auto capacity = static_cast<std::size_t>(recorded);
    if (ZSTD_getFrameContentSize(data.begin(), data.size()) == recorded) {
      return decode_into(data, capacity);
    }
    if (capacity <= kScratchBytes) {
      if (!scratch_) scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(kScratchBytes);
      auto decoded = decode_to(data, scratch_.get(), capacity);
      if (!decoded) return fail(decoded.error());
      return std::vector<std::uint8_t>(scratch_.get(), scratch_.get() + *decoded);
    }
    std::size_t length = 0;
    {
      // Uninitialised: pages that the frame does not fill are never touched.
      const auto trial = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      auto decoded = decode_to(data, trial.get(), capacity);
      if (!decoded) return fail(decoded.error());
      length = *decoded;
    }
    return decode_into(data, length);
  }

 private:
  static constexpr std::size_t kScratchBytes = std::size_t{1} << 20;

  // All frames of `data` into `capacity` bytes at `out`; decoded bytes beyond it are a failure.
  Result<std::size_t> decode_to(capnp::Data::Reader data, std::uint8_t* out, std::size_t capacity) {
    const std::size_t decoded =
        ZSTD_decompressDCtx(context_.get(), out, capacity, data.begin(), data.size());
    if (ZSTD_isError(decoded)) return fail(PackageError::io(ZSTD_getErrorName(decoded)));
    return decoded;
  }

  Result<std::vector<std::uint8_t>> decode_into(capnp::Data::Reader data, std::size_t capacity) {
    std::vector<std::uint8_t> bytes(capacity);
    auto decoded = decode_to(data, bytes.data(), capacity);
    if (!decoded) return fail(decoded.error());
    bytes.resize(*decoded);
    return bytes;
  }

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context_{ZSTD_createDCtx(), &ZSTD_freeDCtx};
  std::unique_ptr<std::uint8_t[]> scratch_;
};

Result<> read_blobs(capnp::List<wire::Blob>::Reader list, std::vector<Blob>& blobs,
                   std::uint64_t max_blob_bytes, RecordBudget& budget) {
  if (auto room = budget.charge<wire::Blob>("blob", list.size()); !room) return room;
  Decompressor zstd;
  blobs.reserve(list.size());
  // The decoded bytes so far plus what the next blob may decode to, counted before it is
  // allocated: a frame of a few bytes can claim hundreds of MiB.
  std::uint64_t blob_bytes = 0;
  const auto claim = [&](std::uint64_t size) -> Result<> {
    if (size > max_blob_bytes - blob_bytes) {
      return fail(PackageError::invalid(fmt::format(
          "blobs decode to more than the package limit of {} bytes", max_blob_bytes)));
    }
    blob_bytes += size;
    return {};
  };
  for (auto record : list) {
    const capnp::Data::Reader data = record.getData();
    const auto codec = static_cast<std::uint16_t>(record.getCodec());
    if (codec == static_cast<std::uint16_t>(wire::BlobCodec::RAW)) {
      if (auto room = claim(data.size()); !room) return room;
    } else if (codec == static_cast<std::uint16_t>(wire::BlobCodec::ZSTD)) {
      // A size beyond the per-blob bound gets its own message below.
      const std::uint64_t recorded = record.getUncompressedSize();
      if (recorded <= kMaxBlobBytes) {
        if (auto room = claim(recorded); !room) return room;
      }
    }
    Blob blob;
    switch (codec) {
      case static_cast<std::uint16_t>(wire::BlobCodec::RAW):
        blob.bytes.assign(data.begin(), data.end());
        break;
      case static_cast<std::uint16_t>(wire::BlobCodec::ZSTD): {
        auto decoded = zstd.decode(data, record.getUncompressedSize());
        if (!decoded) return fail(decoded.error());
        blob.bytes = std::move(*decoded);
        break;
      }
      default:
        return fail(PackageError::schema_enum(codec));
    }
    blob.digest = sha256(blob.bytes);
    const capnp::Data::Reader stored = record.getSha256();
    if (stored.size() != blob.digest.size() ||
        std::memcmp(stored.begin(), blob.digest.data(), blob.digest.size()) != 0) {
      return fail(PackageError::invalid("blob digest mismatch"));
    }
    blobs.push_back(std::move(blob));
  }
  return {};
}

Result<> read_tiles(capnp::List<wire::TileImage>::Reader list, std::vector<TileImage>& tiles,
                    RecordBudget& budget) {
  if (auto room = budget.charge<wire::TileImage>("tile", list.size()); !room) return room;
  tiles.reserve(list.size());
  for (auto record : list) {
    TileImage tile;
    tile.physical_tile = record.getPhysicalTile();
    tile.entry_point = record.getEntryPoint();
    tile.command_address = record.getCommandAddress();
    tile.diagnostic_address = record.getDiagnosticAddress();
    auto segments = record.getSegments();
    if (auto room = budget.charge<wire::Segment>("segment", segments.size()); !room) return room;
    tile.segments.reserve(segments.size());
    for (auto s : segments) {
      tile.segments.push_back(Segment{s.getAddress(), s.getMemorySize(), s.getBlobIndex(),
                                      s.getBlobOffset(), s.getFileSize(), s.getFlags()});
    }
    tiles.push_back(std::move(tile));
  }
  return {};
}

Result<> read_bindings(capnp::List<wire::Binding>::Reader list, std::vector<Binding>& bindings,
                       RecordBudget& budget) {
  if (auto room = budget.charge<wire::Binding>("binding", list.size()); !room) return room;
  bindings.reserve(list.size());
  for (auto record : list) {
    Binding binding;
    auto name = read_text(record.getName());
    if (!name) return fail(name.error());
    binding.name = std::move(*name);
    auto dtype = read_text(record.getDtype());
    if (!dtype) return fail(dtype.error());
    binding.dtype = std::move(*dtype);
    auto shape = record.getShape();
    for (std::uint32_t dimension : shape) binding.shape.push_back(dimension);
    auto slices = record.getSlices();
    if (auto room = budget.charge<wire::RegionSlice>("region slice", slices.size()); !room) {
      return room;
    }
    for (auto s : slices) {
      binding.slices.push_back(RegionSlice{s.getTile(), s.getTileAddress(), s.getFileOffset(),
                                           s.getSize()});
    }
    bindings.push_back(std::move(binding));
  }
  return {};
}

Result<std::vector<HostSlice>> read_host_slices(capnp::List<wire::HostSlice>::Reader list,
                                               RecordBudget& budget) {
  if (auto room = budget.charge<wire::HostSlice>("host slice", list.size()); !room) {
    return fail(room.error());
  }
  std::vector<HostSlice> slices;
  slices.reserve(list.size());
  for (auto s : list) {
    slices.push_back(HostSlice{s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()});
  }
  return slices;
}

Result<HostExchange> read_host_exchange(wire::HostExchange::Reader record, RecordBudget& budget) {
  HostExchange exchange;
  exchange.startup_mark = record.getStartupMark();
  exchange.command_page = record.getCommandPage();
  exchange.command_offset = record.getCommandOffset();
  auto pages = record.getPages();
  if (auto room = budget.charge<wire::HostPage>("host page", pages.size()); !room) {
    return fail(room.error());
  }
  for (auto page : pages) {
    exchange.pages.push_back(HostPage{page.getIndex(), page.getSize()});
  }
  auto order = record.getAttachOrder();
  for (std::uint32_t index : order) exchange.attach_order.push_back(index);
  auto calls = record.getCalls();
  if (auto room = budget.charge<wire::HostCall>("host call", calls.size()); !room) {
    return fail(room.error());
  }
  for (auto c : calls) {
    HostCall call;
    auto name = read_text(c.getName());
    if (!name) return fail(name.error());
    call.name = std::move(*name);
    call.command = c.getCommand();
    call.phases = c.getPhases();
    auto inputs = read_host_slices(c.getInputs(), budget);
    if (!inputs) return fail(inputs.error());
    call.inputs = std::move(*inputs);
    auto outputs = read_host_slices(c.getOutputs(), budget);
    if (!outputs) return fail(outputs.error());
    call.outputs = std::move(*outputs);
    exchange.calls.push_back(std::move(call));
  }
  return exchange;
}

Result<Application> read_message(std::span<const std::uint8_t> file, std::uint64_t max_blob_bytes,
                                 std::uint64_t max_message_words) {
  auto words = message_words(file, max_message_words);
  if (!words) return fail(words.error());

  // The reader works on whole words in place; only a misaligned buffer is copied.
  kj::Array<capnp::word> aligned;
  const capnp::word* start = reinterpret_cast<const capnp::word*>(file.data());
  if (reinterpret_cast<std::uintptr_t>(file.data()) % alignof(capnp::word) != 0) {
    aligned = kj::heapArray<capnp::word>(*words);
    std::memcpy(aligned.begin(), file.data(), *words * sizeof(capnp::word));
    start = aligned.begin();
  }
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kTraversalLimitWords;
  options.nestingLimit = kNestingLimit;
  capnp::FlatArrayMessageReader message(kj::arrayPtr(start, *words), options);
  auto root = message.getRoot<wire::Application>();

  const auto header = [] { return fail(PackageError::invalid("incompatible package header")); };
  if (root.getSchemaVersion() != kSchemaVersion) return header();
  auto target = read_text(root.getTarget());
  if (!target) return fail(target.error());
  if (*target != kTarget) return header();
  if (root.getTileMemoryBase() != kTileMemoryBase) return header();
  if (root.getTileMemorySize() != kTileMemorySize) return header();

  auto compiler = read_text(root.getCompilerVersion());
  if (!compiler) return fail(compiler.error());
  Application app;
  app.compiler_version = std::move(*compiler);
  RecordBudget budget(max_message_words);

  if (auto blobs = read_blobs(root.getBlobs(), app.blobs, max_blob_bytes, budget); !blobs) {
    return fail(blobs.error());
  }
  if (auto r = read_tiles(root.getTiles(), app.tiles, budget); !r) return fail(r.error());
  if (auto r = read_bindings(root.getInputs(), app.inputs, budget); !r) return fail(r.error());
  if (auto r = read_bindings(root.getOutputs(), app.outputs, budget); !r) return fail(r.error());
  if (auto r = read_bindings(root.getWeights(), app.weights, budget); !r) return fail(r.error());
  auto exchange = read_host_exchange(root.getHostExchange(), budget);
  if (!exchange) return fail(exchange.error());
  app.host_exchange = std::move(*exchange);
  auto entries = root.getEntryPoints();
  if (auto room = budget.charge<wire::EntryPoint>("entry point", entries.size()); !room) {
    return fail(room.error());
  }
  for (auto e : entries) {
    auto name = read_text(e.getName());
    if (!name) return fail(name.error());
    app.entry_points.push_back(EntryPoint{std::move(*name), e.getCommand(), e.getExternalSyncs()});
  }

  if (auto valid = app.validate(); !valid) return fail(valid.error());
  const capnp::Data::Reader stored = root.getBuildDigest();
  const Sha256Digest digest = app.build_digest();
  if (stored.size() != digest.size() ||
      std::memcmp(stored.begin(), digest.data(), digest.size()) != 0) {
    return fail(PackageError::invalid("build digest mismatch"));
  }
  return app;
}

}  // namespace

Result<Application> Application::read(std::span<const std::uint8_t> file) {
  return read_package(file, kMaxPackageBlobBytes, kTraversalLimitWords);
}

Result<Application> read_package(std::span<const std::uint8_t> file, std::uint64_t max_blob_bytes,
                                 std::uint64_t max_message_words) {
  log::info(kLog, "reading application package");
  Result<Application> app;
  try {
    app = read_message(file, max_blob_bytes, max_message_words);
  } catch (const kj::Exception& exception) {
    return fail(PackageError::capnp(exception.getDescription().cStr()));
  }
  if (!app) return app;
  log::info(kLog, "application package read",
            {log::integer("tiles", app->tiles.size()), log::integer("blobs", app->blobs.size()),
             log::display("compiler", app->compiler_version)});
  return app;
}

}  // namespace zoa::package
