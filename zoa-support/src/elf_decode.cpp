
/*
 * Decoders for two kinds of section the ELF reader meets: compact relocation sections, read
 * through a bounds-checked byte cursor with LEB128 varints, and compressed payloads inflated with
 * zlib or zstd. The relocation count is checked against the limit and the bytes present before any
 * table is reserved. Inflated output grows in steps no larger than what has already been produced,
 * so a small input cannot make it allocate far beyond what it really holds. The vector-returning
 * decoder reserves from the checked count and then calls the appending one, which reads the header
 * again itself.
 */
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "zoa/support/elf.h"

namespace zoa::elf {
namespace {

// A forward-only reader over a span: each read fails instead of passing the end.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool at_end() const { return position_ >= bytes_.size(); }
  // u8 checks at_end before advancing, so position_ never exceeds the size and this cannot wrap.
  std::size_t remaining() const { return bytes_.size() - position_; }

  bool u8(std::uint8_t& out) {
    if (at_end()) return false;
    out = bytes_[position_++];
    return true;
  }

  // Bits beyond 64 are refused rather than dropped, so a corrupt section cannot alias a valid one.
  bool uleb128(std::uint64_t& out) {
    // Seven bits per byte, least significant first: 0xE5 0x8E 0x26 gives 101 + (14 << 7) + (38 <<
    // 14) = 624485.
    out = 0;
    for (unsigned shift = 0;; shift += 7) {
      std::uint8_t byte;
      if (!u8(byte)) return false;
      std::uint64_t low = byte & 0x7f;
      // The tenth byte sits at shift 63, where only the value 0 or 1 fits; an eleventh byte is
      // refused.
      if (shift >= 64 || (shift == 63 && low > 1)) return false;
      out |= low << shift;
      if ((byte & 0x80) == 0) return true;
    }
  }

  bool sleb128(std::int64_t& out) {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t byte;
    do {
      if (!u8(byte)) return false;
      // More than ten bytes fail.
      if (shift >= 64) return false;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      shift += 7;
    } while (byte & 0x80);
    // A set bit 6 in the last byte fills the bits above with ones: the single byte 0x7F gives -1.
    if (shift < 64 && (byte & 0x40)) value |= ~std::uint64_t{0} << shift;
    out = static_cast<std::int64_t>(value);
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Entries are numbered from 0 in the message.
ReaderError crel_error(std::size_t entry) {
  return ReaderError{fmt::format("malformed compact relocation entry {}", entry)};
}

// Header: count << 3 | addend flag (4) | offset shift (0 to 3).
constexpr std::uint64_t kAddendFlag = 4;

// The header, checked: the count within the limit and within the bytes that follow it.
ReadResult<std::uint64_t> compact_header(ByteCursor& cursor, std::size_t section_bytes) {
  std::uint64_t header;
  if (!cursor.uleb128(header)) return std::unexpected(ReaderError{"malformed compact relocation header"});
  // Example: a header of 44 gives count 5, the addend flag set and offset shift 0.
  const std::uint64_t count = header >> 3;
  if (count > kMaxRelocations) {
    return std::unexpected(ReaderError{
        fmt::format("compact relocation count {} exceeds the limit of {}", count, kMaxRelocations)});
  }
  // Every entry takes at least one byte, so a count beyond the bytes present is corrupt; checking it
  // first keeps a tiny section from reserving a huge table.
  if (count > cursor.remaining()) {
    // remaining() counts only the bytes after the header, while the message reports the whole
    // section.
    return std::unexpected(ReaderError{
        fmt::format("compact relocation count {} exceeds the section's {} bytes", count, section_bytes)});
  }
  // The whole header is returned so that the decoder can take the addend flag and shift from its
  // low 3 bits.
  return header;
}

}  // namespace

ReadResult<std::uint64_t> compact_relocation_count(std::span<const std::uint8_t> bytes) {
  ByteCursor cursor(bytes);
  auto header = compact_header(cursor, bytes.size());
  if (!header) return std::unexpected(header.error());
  return *header >> 3;
}

ReadResult<std::vector<Relocation>> decode_compact_relocations(std::span<const std::uint8_t> bytes, bool elf32) {
  std::vector<Relocation> out;
  // When the header is bad, nothing is reserved, and the call below reports the same error.
  if (auto count = compact_relocation_count(bytes)) out.reserve(static_cast<std::size_t>(*count));
  if (auto decoded = decode_compact_relocations(bytes, elf32, out); !decoded) return std::unexpected(decoded.error());
  return out;
}

ReadResult<void> decode_compact_relocations(std::span<const std::uint8_t> bytes, bool elf32,
                                            std::vector<Relocation>& out) {
  // Each entry starts with a byte whose low 2 or 3 bits say which deltas follow and whose other bits
  // begin the offset delta.
  ByteCursor cursor(bytes);
  auto checked = compact_header(cursor, bytes.size());
  if (!checked) return std::unexpected(checked.error());
  const std::uint64_t header = *checked;
  const std::uint64_t count = header >> 3;
  const bool has_addend = (header & kAddendFlag) != 0;
  // With addends, the low three bits flag symbol, type and addend deltas; without them, the low
  // two bits flag symbol and type. The bits above start the offset delta.
  const unsigned flag_bits = has_addend ? 3 : 2;
  const unsigned shift = static_cast<unsigned>(header & 3);
  // Deltas accumulate modulo 2^64 (and 2^32 for symbol and type), as the encoder produced them.
  std::uint64_t offset = 0;
  std::uint64_t addend = 0;
  std::uint32_t symbol = 0;
  std::uint32_t type = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto entry = static_cast<std::size_t>(i);
    std::uint8_t first;
    if (!cursor.u8(first)) return std::unexpected(crel_error(entry));
    // This also adds bit 7, the continuation bit, shifted down with the rest.
    offset += first >> flag_bits;
    if (first & 0x80) {
      std::uint64_t more;
      if (!cursor.uleb128(more)) return std::unexpected(crel_error(entry));
      // This removes the continuation bit added above and places the LEB128 bits above the first
      // byte's offset bits. For example, with two flag bits, first 0x84 and more 1 give 33 + 32 -
      // 32 = 33, that is 1 from the first byte plus 1 << 5.
      offset += (more << (7 - flag_bits)) - (std::uint64_t{0x80} >> flag_bits);
    }
    std::int64_t delta;
    if (first & 1) {
      if (!cursor.sleb128(delta)) return std::unexpected(crel_error(entry));
      // The SLEB128 delta is cut to 32 bits, so a negative delta lowers the running symbol by
      // wrapping.
      symbol += static_cast<std::uint32_t>(delta);
    }
    if (first & 2) {
      if (!cursor.sleb128(delta)) return std::unexpected(crel_error(entry));
      type += static_cast<std::uint32_t>(delta);
    }
    if (has_addend && (first & 4)) {
      if (!cursor.sleb128(delta)) return std::unexpected(crel_error(entry));
      addend += static_cast<std::uint64_t>(delta);
    }
    Relocation r;
    // Offsets accumulate in units of 1 << shift: a running offset of 3 with shift 2 gives 12.
    r.offset = offset << shift;
    r.format = RelocationFormat::Crel;
    if (elf32) {
      // The offset is cut to 32 bits as well.
      r.offset &= 0xffffffffu;
      r.type = type & 0xff;
      r.symbol = symbol & 0xffffff;
      r.addend = static_cast<std::int32_t>(static_cast<std::uint32_t>(addend));
    } else {
      r.type = type;
      r.symbol = symbol;
      r.addend = static_cast<std::int64_t>(addend);
    }
    // A failure in a later entry returns early and leaves the entries already appended in `out`.
    out.push_back(r);
  }
  return {};
}

namespace {

// Output grows as data arrives, never beyond the size the header claims, so a lying header costs
// only what the payload really inflates to.
constexpr std::size_t kInflateChunk = 64 * 1024;

ReaderError more_than(std::size_t size) {
  return ReaderError{fmt::format("compressed section inflates to more than its declared {} bytes", size)};
}

ReaderError fewer_than(std::size_t got, std::size_t size) {
  return ReaderError{fmt::format("compressed section inflates to {} bytes, not its declared {}", got, size)};
}

ReadResult<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> payload,
                                                   std::size_t size) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::unexpected(ReaderError{"cannot start zlib decompression"});
  // From here on, inflateEnd runs on every return path.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, &inflateEnd);
  // avail_in is a 32-bit uInt, so a larger payload is refused before the narrowing.
  if (payload.size() > UINT32_MAX) return std::unexpected(ReaderError{"compressed section is too large"});
  stream.next_in = const_cast<Bytef*>(payload.data());
  stream.avail_in = static_cast<uInt>(payload.size());
  auto failed = [&stream]() {
    return ReaderError{fmt::format("zlib decompression failed: {}",
                                   stream.msg != nullptr ? stream.msg : "truncated or corrupt data")};
  };
  std::vector<std::uint8_t> out;
  bool ended = false;
  while (!ended && out.size() < size) {
    const std::size_t produced = out.size();
    // Each round adds max(64 KiB, produced), capped at size: for 200 KiB the buffer goes 64, 128,
    // then 200 KiB when every round fills.
    out.resize(std::min(size, produced + std::max(kInflateChunk, produced)));
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(out.size() - produced);
    const uInt before_in = stream.avail_in;
    const int rc = inflate(&stream, Z_NO_FLUSH);
    // This trims the unused tail, so out.size() always counts the bytes inflated so far.
    out.resize(out.size() - stream.avail_out);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(failed());
    } else if (out.size() == produced && stream.avail_in == before_in) {
      return std::unexpected(failed());
    }
  }
  if (ended) {
    // A stream that ends must end at exactly the declared size.
    if (out.size() != size) return std::unexpected(fewer_than(out.size(), size));
    return out;
  }
  // Exactly the declared size so far: one byte of room tells a stream that ends here from one that
  // goes on.
  std::uint8_t probe;
  stream.next_out = &probe;
  stream.avail_out = 1;
  const int rc = inflate(&stream, Z_FINISH);
  // A byte written into the probe means the data goes on past the declared size.
  if (stream.avail_out == 0) return std::unexpected(more_than(size));
  if (rc != Z_STREAM_END) return std::unexpected(failed());
  return out;
}

ReadResult<std::vector<std::uint8_t>> inflate_zstd(std::span<const std::uint8_t> payload,
                                                   std::size_t size) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!context) return std::unexpected(ReaderError{"cannot start zstd decompression"});
  auto failed = [](std::size_t rc) {
    return ReaderError{fmt::format("zstd decompression failed: {}", ZSTD_getErrorName(rc))};
  };
  const ReaderError truncated{"zstd decompression failed: truncated data"};
  ZSTD_inBuffer input{payload.data(), payload.size(), 0};
  std::vector<std::uint8_t> out;
  // ZSTD_decompressStream returns 0 only when a frame is complete and fully flushed.
  std::size_t hint = 1;  // zero once a whole frame is decoded and flushed
  while (hint != 0 && out.size() < size) {
    const std::size_t produced = out.size();
    out.resize(std::min(size, produced + std::max(kInflateChunk, produced)));
    ZSTD_outBuffer output{out.data() + produced, out.size() - produced, 0};
    const std::size_t before_in = input.pos;
    hint = ZSTD_decompressStream(context.get(), &output, &input);
    out.resize(produced + output.pos);
    if (ZSTD_isError(hint)) return std::unexpected(failed(hint));
    // No progress in either buffer while the frame is unfinished means the input ran out
    // mid-frame.
    if (hint != 0 && output.pos == 0 && input.pos == before_in) return std::unexpected(truncated);
  }
  // The frame may still owe its epilogue (or more data) once the declared size is reached.
  while (hint != 0) {
    std::uint8_t probe;
    ZSTD_outBuffer output{&probe, 1, 0};
    const std::size_t before_in = input.pos;
    hint = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(hint)) return std::unexpected(failed(hint));
    if (output.pos != 0) return std::unexpected(more_than(size));
    if (hint != 0 && input.pos == before_in) return std::unexpected(truncated);
  }
  // The frame ended before reaching the declared size.
  if (out.size() != size) return std::unexpected(fewer_than(out.size(), size));
  // The section holds one frame; anything after it would inflate beyond the declared size.
  if (input.pos != input.size) return std::unexpected(more_than(size));
  return out;
}

}  // namespace

ReadResult<std::vector<std::uint8_t>> inflate_section(std::uint32_t compression,
                                                      std::span<const std::uint8_t> payload,
                                                      std::uint64_t size) {
  const auto bounded = static_cast<std::size_t>(size);
  switch (compression) {
    case kCompressZlib:
      return inflate_zlib(payload, bounded);
    case kCompressZstd:
      return inflate_zstd(payload, bounded);
    default:
      // Any compression type other than zlib or zstd is rejected.
      return std::unexpected(ReaderError{fmt::format("unsupported section compression type {}", compression)});
  }
}

}  // namespace zoa::elf
