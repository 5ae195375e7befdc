// The device's state file: what survives from one process to the next (registers, load state, tile
// memories) and what a test reads afterwards (the last opening's trace and violations).
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "zoa/sim/device.h"

namespace zoa::sim {

namespace {

// The eight bytes every state file starts with; load refuses any file that starts otherwise.
constexpr char kMagic[8] = {'Z', 'O', 'A', 'S', 'I', 'M', 'S', '1'};

// Builds the file in memory, copying integers in the host's native byte order with no conversion.
class Out {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { raw(&v, 4); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void raw(const void* p, std::size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  // A length-prefixed run: a 64-bit byte count followed by the bytes.
  void blob(const void* p, std::size_t n) {
    u64(n);
    raw(p, n);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Reads back what Out wrote, from a string that must outlive it. The first short read clears ok_
// for good, and every read after that returns zero and moves nothing, so a caller can read a whole
// record and check ok() once.
class In {
 public:
  explicit In(const std::string& bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool raw(void* p, std::size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap.
    if (!ok_ || bytes_.size() - pos_ < n) return ok_ = false;
    std::memcpy(p, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  std::uint8_t u8() {
    std::uint8_t v = 0;
    raw(&v, 1);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    raw(&v, 4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    raw(&v, 8);
    return v;
  }
  template <typename Bytes>
  void blob(Bytes& out) {
    std::uint64_t n = u64();
    // The length is checked against the bytes left before anything is allocated, so a damaged
    // count cannot ask for a huge buffer.
    if (!ok_ || bytes_.size() - pos_ < n) {
      ok_ = false;
      return;
    }
    out.assign(bytes_.data() + pos_, bytes_.data() + pos_ + n);
    pos_ += n;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Lets unique_ptr close the file on every return path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Writes the fields in exactly the order load reads them; changing one side alone makes every
// saved file read as damaged.
bool SimDevice::save(const std::string& path, std::string& error) const {
  Out out;
  out.raw(kMagic, sizeof kMagic);
  out.raw(regs_.data(), regs_.size() * 4);
  out.u8(static_cast<std::uint8_t>(state_));
  out.u32(expected_tiles_);
  out.u32(batches_);
  out.u32(bootloader_blocks_);
  out.blob(bootloader_.data(), bootloader_.size());
  // Each optional is stored as a presence byte and a value (zero when absent), so the record has a
  // fixed size.
  out.u8(initial_sync_mark_.has_value());
  out.u32(initial_sync_mark_.value_or(0));
  out.u8(ccsr_before_load_.has_value());
  out.u32(ccsr_before_load_.value_or(0));
  out.u32(app_handshakes_);
  out.u32(phases_);
  out.u32(static_cast<std::uint32_t>(tiles_.size()));
  for (const auto& [physical, tile] : tiles_) {
    out.u32(physical);
    out.u32(tile.frames);
    out.blob(tile.bytes.data(), tile.bytes.size());
  }
  out.u32(static_cast<std::uint32_t>(violations_.size()));
  for (const auto& text : violations_) out.blob(text.data(), text.size());
  out.u64(trace_.size());
  for (const auto& entry : trace_) {
    out.u8(static_cast<std::uint8_t>(entry.kind));
    out.u64(entry.key);
    out.u64(entry.value);
    out.u64(entry.extra);
    // The signed result is stored as its 64-bit pattern and load casts it back, so negative
    // results survive the round trip.
    out.u64(static_cast<std::uint64_t>(entry.result));
  }

  // Writes a sibling temporary file and renames it over path, so an existing state file is
  // replaced only by a fully written one.
  std::string temporary = path + ".tmp";
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.c_str(), "wb"));
  if (!file) {
    error = fmt::format("cannot create {}: {}", temporary, std::strerror(errno));
    return false;
  }
  const std::string& bytes = out.bytes();
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
      std::fflush(file.get()) != 0) {
    error = fmt::format("cannot write {}: {}", temporary, std::strerror(errno));
    return false;
  }
  // Closes the file before the rename.
  file.reset();
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = fmt::format("cannot rename {} to {}: {}", temporary, path, std::strerror(errno));
    return false;
  }
  return true;
}

bool SimDevice::load(const std::string& path, std::string& error) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = fmt::format("cannot open {}: {}", path, std::strerror(errno));
    return false;
  }
  std::string bytes;
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.append(chunk, n);

  // Everything is parsed into locals first and committed only after every check passes, so a
  // failed load leaves the device as it was.
  In in(bytes);
  char magic[8] = {};
  in.raw(magic, sizeof magic);
  if (!in.ok() || std::memcmp(magic, kMagic, sizeof magic) != 0) {
    error = fmt::format("{} is not a simulated device state", path);
    return false;
  }
  // Exactly kWindowWords register words are expected.
  std::vector<std::uint32_t> regs(kWindowWords);
  in.raw(regs.data(), regs.size() * 4);
  auto state = in.u8();
  std::uint32_t expected_tiles = in.u32();
  std::uint32_t batches = in.u32();
  std::uint32_t blocks = in.u32();
  std::vector<std::uint8_t> bootloader;
  in.blob(bootloader);
  bool has_sync = in.u8() != 0;
  std::uint32_t sync = in.u32();
  bool has_ccsr = in.u8() != 0;
  std::uint32_t ccsr = in.u32();
  std::uint32_t handshakes = in.u32();
  std::uint32_t phases = in.u32();
  std::map<std::uint32_t, Tile> tiles;
  // Each count loop stops as soon as a read fails, so a damaged count cannot keep it running.
  for (std::uint32_t count = in.u32(); in.ok() && count > 0; --count) {
    std::uint32_t physical = in.u32();
    Tile tile;
    tile.frames = in.u32();
    in.blob(tile.bytes);
    tiles.emplace(physical, std::move(tile));
  }
  std::vector<std::string> violations;
  for (std::uint32_t count = in.u32(); in.ok() && count > 0; --count) {
    std::string text;
    in.blob(text);
    violations.push_back(std::move(text));
  }
  std::vector<TraceEntry> trace;
  for (std::uint64_t count = in.u64(); in.ok() && count > 0; --count) {
    TraceEntry entry;
    entry.kind = static_cast<TraceEntry::Kind>(in.u8());
    entry.key = in.u64();
    entry.value = in.u64();
    entry.extra = in.u64();
    entry.result = static_cast<std::int64_t>(in.u64());
    trace.push_back(entry);
  }
  // Refused when data ran short, when bytes are left over, or when the load state is past Running,
  // the last value accepted.
  if (!in.ok() || !in.at_end() || state > static_cast<std::uint8_t>(LoadState::Running)) {
    error = fmt::format("{} is a damaged simulated device state", path);
    return false;
  }

  regs_ = std::move(regs);
  state_ = static_cast<LoadState>(state);
  expected_tiles_ = expected_tiles;
  batches_ = batches;
  bootloader_blocks_ = blocks;
  bootloader_ = std::move(bootloader);
  initial_sync_mark_ = has_sync ? std::optional(sync) : std::nullopt;
  ccsr_before_load_ = has_ccsr ? std::optional(ccsr) : std::nullopt;
  app_handshakes_ = handshakes;
  phases_ = phases;
  tiles_ = std::move(tiles);
  violations_ = std::move(violations);
  trace_ = std::move(trace);
  // Host buffers, waits and stuck flags are not stored in the file; after a load they start fresh,
  // with the waits reset to -1.
  buffers_.clear();
  autoloader_wait_ = first_wait_ = second_wait_ = -1;
  autoloader_stuck_ = first_stuck_ = second_stuck_ = false;
  return true;
}

}  // namespace zoa::sim
