/*
 * Simulates the device behind the driver: a word array mirrors the register window, and driver
 * requests are answered in a fixed order (attach, identify, then the initialisation steps, then
 * host-buffer attach and detach). Host changes arrive through observe, which turns differences
 * between the window and the array into host_write calls. Changes the device makes go through
 * set_reg, which queues their offsets for take_device_writes so the window can be updated. Each
 * poll advances three handshakes in turn: the autoloader, the first mark and the second mark.
 * Together these move the load state from Reset through Bootloader, Batches, InitialSync and
 * Loaded to Running. Rule breaks are collected as violation texts and are never thrown.
 */
#include "zoa/sim/device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "zoa/driver/registers.h"

namespace zoa::sim {

namespace reg = zoa::driver::reg;
namespace xb = zoa::driver::xb;
namespace req = zoa::driver::request;
namespace ld = zoa::driver::loader;

namespace {

// Assembles the value from single bytes, so the result does not depend on host byte order or
// alignment: bytes 78 56 34 12 give 0x12345678.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The first byte in [begin, end) that differs from `fill`, or `end`.
const std::uint8_t* first_not(const std::uint8_t* begin, const std::uint8_t* end,
                              std::uint8_t fill) {
  // Repeats `fill` in each of the eight bytes: fill 0xFF gives all ones, fill 0 gives zero.
  std::uint64_t pattern = 0x0101010101010101ull * fill;
  const std::uint8_t* p = begin;
  // Goes byte by byte until p is 8-aligned, so the loop below reads aligned words.
  while (p < end && reinterpret_cast<std::uintptr_t>(p) % 8 != 0) {
    if (*p != fill) return p;
    ++p;
  }
  // Compares eight bytes at a time. A word that differs ends the loop without returning, so the
  // byte loop below finds the exact byte inside it.
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word != pattern) break;
  }
  // Covers the tail of fewer than eight bytes and the word that differed. An empty range returns
  // `end`.
  for (; p < end; ++p) {
    if (*p != fill) return p;
  }
  return end;
}

// The exchange-buffer register values the checks expect. Entry 0 is what primary instances hold
// while streaming and at release. Entry 1 is what the other instances hold at release. kParked is
// what those others hold while streaming.
constexpr std::uint32_t kOperational[2] = {xb::control(0), xb::control(1)};
constexpr std::uint32_t kParked = xb::control(xb::parked_request);

}  // namespace

// A value outside the enumerators, for example from a cast, gives "unknown".
std::string_view load_state_name(LoadState state) {
  switch (state) {
    case LoadState::Reset: return "reset";
    case LoadState::Bootloader: return "bootloader";
    case LoadState::Batches: return "batches";
    case LoadState::InitialSync: return "initial-sync";
    case LoadState::Loaded: return "loaded";
    case LoadState::Running: return "running";
  }
  return "unknown";
}

// For attach_host_buffer, request() has already replaced `value` with the buffer index and `extra`
// with its size, so both are shown.
std::string TraceEntry::text() const {
  switch (kind) {
    case Kind::Open: return "open";
    case Kind::Close: return "close";
    case Kind::Read: return fmt::format("read 0x{:x} -> 0x{:x}", key, value);
    case Kind::Write: return fmt::format("write 0x{:x} <- 0x{:x}", key, value);
    case Kind::Unmap: return fmt::format("unmap 0x{:x} +0x{:x}", key, value);
    case Kind::Request:
      if (key == req::attach_host_buffer) {
        return fmt::format("request {} index={} size=0x{:x} -> {}", request_name(key), value, extra,
                           result);
      }
      return fmt::format("request {} 0x{:x} -> {}", request_name(key), value, result);
  }
  return "?";
}

// One zeroed word per register. Every register access below indexes by offset / 4.
SimDevice::SimDevice(Config config) : config_(std::move(config)), regs_(kWindowWords, 0) {}

void SimDevice::violation(std::string text) { violations_.push_back(std::move(text)); }

// Entries are dropped unless the configuration asks for a trace.
void SimDevice::record(TraceEntry entry) {
  if (config_.record_trace) trace_.push_back(entry);
}

// Clears the trace, violations and request counts, so each open-to-close session reports only its
// own. The load state, tiles and the fault counters for pinned mappings, autoloader operations and
// handshakes are kept, so their occurrences count across sessions.
void SimDevice::open() {
  trace_.clear();
  violations_.clear();
  request_counts_.clear();
  open_ = true;
  open_step_ = 0;
  init_step_ = 0;
  host_buffer_armed_ = false;
  record({.kind = TraceEntry::Kind::Open});
}

// Reports each buffer that is still attached, then forgets every buffer. The load state survives.
void SimDevice::close() {
  for (auto& [index, buffer] : buffers_) {
    if (buffer.attachments > 0) {
      violation(fmt::format("host buffer {} still attached when the device was closed", index));
    }
  }
  buffers_.clear();
  open_ = false;
  record({.kind = TraceEntry::Kind::Close});
}

// Queues the offset so that the window is updated too. Without this the window would keep the
// host's old value, and the next observe would take it as a host write that undoes the device's
// change.
void SimDevice::set_reg(std::uint32_t offset, std::uint32_t value) {
  regs_[offset / 4] = value;
  device_writes_.push_back(offset);
}

// Swapping hands out the queue and empties it. After a full copy of the registers into the window,
// calling this drops writes that were already copied.
std::vector<std::uint32_t> SimDevice::take_device_writes() {
  std::vector<std::uint32_t> out;
  out.swap(device_writes_);
  return out;
}

// Reading the autoloader status is how the host drains the data queue, so it restarts the overrun
// count.
std::uint32_t SimDevice::host_read(std::uint32_t offset) {
  std::uint32_t value = regs_[offset / 4];
  if (offset == reg::autoloader_status) words_since_status_read_ = 0;
  record({.kind = TraceEntry::Kind::Read, .key = offset, .value = value});
  return value;
}

void SimDevice::host_write(std::uint32_t offset, std::uint32_t value) {
  record({.kind = TraceEntry::Kind::Write, .key = offset, .value = value});
  note_write(offset, value);
  regs_[offset / 4] = value;
}

// Arming is tracked in every mode, but the data queue only in exact mode, because the individual
// data words cannot be seen through a window.
void SimDevice::note_write(std::uint32_t offset, std::uint32_t value) {
  if (offset == reg::host_buffer_control && value == reg::host_buffer_enable) {
    host_buffer_armed_ = true;
  }
  if (!config_.exact) return;
  if (offset == reg::autoloader_data) {
    fifo_.push_back(value);
    // The data register is a 32-word queue that the host drains by reading the status.
    if (++words_since_status_read_ == ld::words_per_status_read + 1) {
      violation(fmt::format("autoloader data queue overrun at word {}", fifo_.size() - 1));
    }
  } else if (offset == reg::autoloader_status && value == 0) {
    fifo_.clear();
    words_since_status_read_ = 0;
  }
}

// Diffs the window against the array in 1024-word chunks. memcmp skips unchanged chunks, and each
// differing word becomes a host_write in rising offset order. A write that stores the value
// already held is invisible here. Words past the end of the array are ignored.
void SimDevice::observe(std::span<const std::uint32_t> window) {
  constexpr std::size_t kChunk = 1024;  // words
  std::size_t words = std::min(window.size(), regs_.size());
  for (std::size_t base = 0; base < words; base += kChunk) {
    std::size_t n = std::min(kChunk, words - base);
    if (std::memcmp(window.data() + base, regs_.data() + base, n * 4) == 0) continue;
    for (std::size_t i = base; i < base + n; ++i) {
      if (window[i] != regs_[i]) host_write(static_cast<std::uint32_t>(i * 4), window[i]);
    }
  }
}

// Counts every call per request number, starting at 1, including calls that hit a fault. A
// matching fault returns its nonzero result, or else the negated error: a fault with error EIO on
// occurrence 2 makes the second call return -EIO, and handle_request never runs for it.
bool SimDevice::injected_failure(std::uint64_t number, std::int64_t& result) {
  std::uint32_t count = ++request_counts_[number];
  for (const auto& fault : config_.faults.requests) {
    if (fault.number == number && fault.occurrence == count) {
      result = fault.result != 0 ? fault.result : -fault.error;
      return true;
    }
  }
  return false;
}

// The argument's memory is read for the trace even when a fault replaced the handling. The mailbox
// entry records the first word of the sent message. The secondary-ID entry copies the identifier
// bytes into `value`.
std::int64_t SimDevice::request(std::uint64_t number, std::uint64_t argument) {
  TraceEntry entry{.kind = TraceEntry::Kind::Request, .key = number, .value = argument};
  std::int64_t result = 0;
  if (!injected_failure(number, result)) {
    result = handle_request(number, argument);
  }
  if (number == req::attach_host_buffer && argument != 0) {
    driver::AttachBufferData data;
    std::memcpy(&data, reinterpret_cast<const void*>(argument), sizeof data);
    entry.value = data.index;
    entry.extra = data.size;
  } else if (number == req::mailbox && argument != 0) {
    driver::MailboxArgument record_arg;
    std::memcpy(&record_arg, reinterpret_cast<const void*>(argument), sizeof record_arg);
    if (record_arg.sent != 0) {
      entry.value = *reinterpret_cast<const std::uint32_t*>(record_arg.sent);
    }
  } else if (number == req::set_secondary_zoa_id && argument != 0) {
    std::memcpy(&entry.value, reinterpret_cast<const void*>(argument),
                driver::secondary_id_bytes);
  }
  entry.result = result;
  record(entry);
  return result;
}

// Any request on a closed device gets -EBADF. attach_zoa moves open_step_ from 0 to 1 and
// set_zoa_id moves it from 1 to 2. Every other request is refused with -ENODEV until step 2.
std::int64_t SimDevice::handle_request(std::uint64_t number, std::uint64_t argument) {
  auto name = request_name(number);
  if (!open_) return -EBADF;
  if (number == req::attach_zoa) {
    if (open_step_ != 0) {
      violation("attach ZOA requested twice");
      return -EBUSY;
    }
    if (argument != 0) violation(fmt::format("attach ZOA with argument 0x{:x}", argument));
    open_step_ = 1;
    return 0;
  }
  if (number == req::set_zoa_id) {
    if (open_step_ != 1) {
      violation("set ZOA ID before attach ZOA");
      return -EINVAL;
    }
    if (argument != 0) violation(fmt::format("set ZOA ID with argument 0x{:x}", argument));
    open_step_ = 2;
    return 0;
  }
  if (open_step_ != 2) {
    violation(fmt::format("request {} before the device was attached and identified", name));
    return -ENODEV;
  }

  // The initialisation sequence: each request must follow the one before it.
  struct Step {
    std::uint64_t number;
    int after;
  };
  // `after` is the init_step_ that must hold when the request arrives: start_monitoring needs 2,
  // which holds just after the mailbox. stop_monitoring has -1 and is accepted at any point.
  static constexpr Step kInit[] = {
      {req::stop_monitoring, -1},  {req::mailbox, 1},      {req::start_monitoring, 2},
      {req::accumulate_errors, 3}, {req::notify_reset, 4}, {req::set_secondary_zoa_id, 5},
  };
  for (int i = 0; i < 6; ++i) {
    if (kInit[i].number != number) continue;
    if (kInit[i].after >= 0 && init_step_ != kInit[i].after) {
      violation(fmt::format("request {} out of order in the initialisation", name));
      return -EINVAL;
    }
    if (number == req::mailbox) {
      if (argument == 0) return -EFAULT;
      driver::MailboxArgument arg;
      std::memcpy(&arg, reinterpret_cast<const void*>(argument), sizeof arg);
      if (arg.sent == 0 || arg.received == 0) return -EFAULT;
      driver::MailboxMessage sent;
      std::memcpy(&sent, reinterpret_cast<const void*>(arg.sent), sizeof sent);
      driver::MailboxMessage reply;
      // An unknown message is answered with all ones, and the device is not reset.
      if (sent.words[0] != driver::mailbox::reset_request) {
        violation(fmt::format("unknown mailbox message 0x{:08x}", sent.words[0]));
        reply.words[0] = 0xFFFFFFFF;
      } else {
        // The low half is a status the host does not look at; it is not the request's.
        reply.words[0] = (driver::mailbox::reset_request & driver::mailbox::kind_mask) | 0x0001;
        reset_after_mailbox();
      }
      // The reply override is applied after the reset has already run, so only the host's view of
      // the answer changes.
      if (config_.faults.mailbox_reply) reply.words[0] = *config_.faults.mailbox_reply;
      std::memcpy(reinterpret_cast<void*>(arg.received), &reply, sizeof reply);
    } else if (number == req::set_secondary_zoa_id) {
      if (argument == 0) return -EFAULT;
      std::uint8_t id[driver::secondary_id_bytes];
      std::memcpy(id, reinterpret_cast<const void*>(argument), sizeof id);
      // The identifier must be all zero bytes.
      if (first_not(id, id + sizeof id, 0) != id + sizeof id) {
        violation("set secondary ZOA ID with an identifier that is not zero");
      }
    } else if (argument != 0) {
      violation(fmt::format("request {} with argument 0x{:x}", name, argument));
    }
    // Records how far the sequence got. A later stop_monitoring sets this back to 1, so the steps
    // after it must be repeated.
    init_step_ = i + 1;
    return 0;
  }

  // Needs a finished initialisation, a readable argument and a nonzero size and address. The
  // arming is checked both in the register and in the flag, because the register alone may hold a
  // value left from earlier.
  if (number == req::attach_host_buffer) {
    if (init_step_ != kInitDone) {
      violation("attach host buffer before the device was initialised");
      return -EINVAL;
    }
    if (argument == 0) return -EFAULT;
    driver::AttachBufferData data;
    std::memcpy(&data, reinterpret_cast<const void*>(argument), sizeof data);
    if (data.size == 0 || data.address == 0) {
      violation(fmt::format("attach host buffer {} with size {} at 0x{:x}", data.index, data.size,
                            data.address));
      return -EINVAL;
    }
    if (regs_[reg::host_buffer_control / 4] != reg::host_buffer_enable || !host_buffer_armed_) {
      violation(fmt::format("host buffer {} attached without 0x800 written to 0x3044 before it",
                            data.index));
    }
    // In exact mode every attach needs its own write; a window observer cannot see a repeated one.
    host_buffer_armed_ = !config_.exact;
    // operator[] creates the entry on first use. A second attach with the same range only raises
    // the count. A second attach with another range is reported, but the new range still replaces
    // the old one.
    HostBuffer& buffer = buffers_[data.index];
    if (buffer.attachments > 0 && (buffer.address != data.address || buffer.size != data.size)) {
      violation(fmt::format("host buffer {} attached again with another memory range", data.index));
    }
    buffer.address = data.address;
    buffer.size = data.size;
    buffer.revoked = false;
    ++buffer.attachments;
    return 0;
  }
  // The argument is the index. Values above 32 bits, unknown indices and indices with no
  // attachments are refused. The entry is erased when its last attachment ends.
  if (number == req::detach_host_buffer) {
    auto it = buffers_.find(static_cast<std::uint32_t>(argument));
    if (argument > 0xFFFFFFFF || it == buffers_.end() || it->second.attachments == 0) {
      violation(fmt::format("detach of host buffer {} that is not attached", argument));
      return -EINVAL;
    }
    if (--it->second.attachments == 0) buffers_.erase(it);
    return 0;
  }
  // Every request not handled above ends here.
  violation(fmt::format("unknown request 0x{:x}", number));
  return -ENOTTY;
}

// Returns the loader to Reset and zeroes both marks. Attached buffers are reported but kept. The
// handshake and operation counters used by faults are not reset.
void SimDevice::reset_after_mailbox() {
  for (auto& [index, buffer] : buffers_) {
    if (buffer.attachments > 0) {
      violation(fmt::format("device reset while host buffer {} is attached", index));
    }
  }
  state_ = LoadState::Reset;
  expected_tiles_ = 0;
  batches_ = 0;
  bootloader_.clear();
  bootloader_blocks_ = 0;
  fifo_.clear();
  words_since_status_read_ = 0;
  tiles_.clear();
  initial_sync_mark_.reset();
  ccsr_before_load_.reset();
  app_handshakes_ = 0;
  phases_ = 0;
  autoloader_wait_ = first_wait_ = second_wait_ = -1;
  autoloader_stuck_ = first_stuck_ = second_stuck_ = false;
  set_reg(reg::first_mark, 0);
  set_reg(reg::second_mark, 0);
  // Cleared too, so that the host's arming write after a reset always shows as a change: a window
  // observer cannot see 0x800 written over a 0x800 left by an earlier run of the same state file.
  set_reg(reg::host_buffer_control, 0);
  host_buffer_armed_ = false;
}

// Overlap test on half-open ranges: for a buffer at 0x1000 of size 0x1000, unmapping 0x1fff+1
// overlaps but unmapping 0x2000+1 does not. A buffer is revoked and reported only once; later use
// reports it, and run_phase skips it.
void SimDevice::unmapped(std::uint64_t address, std::uint64_t length) {
  record({.kind = TraceEntry::Kind::Unmap, .key = address, .value = length});
  for (auto& [index, buffer] : buffers_) {
    if (buffer.attachments == 0 || buffer.revoked) continue;
    if (buffer.address < address + length && address < buffer.address + buffer.size) {
      violation(fmt::format("host buffer {} unmapped while attached", index));
      buffer.revoked = true;
    }
  }
}

// The occurrence in the fault is 1-based and counts every pinned mapping the device has seen.
std::optional<int> SimDevice::pinned_mapping_fault() {
  ++pinned_mappings_;
  const auto& fault = config_.faults.pinned;
  if (fault && fault->occurrence == pinned_mappings_) return fault->error;
  return std::nullopt;
}

// A handshake with latency L is answered on its (L+1)th poll: with L = 1, the first poll sets the
// wait to 1 and counts it down to 0, and the second poll runs the operation. So latency + 1 polls
// answer a request left pending at close.
void SimDevice::settle() {
  // A host that never initialised the device (a probe) has shown it nothing to answer.
  if (init_step_ != kInitDone) return;
  for (std::uint64_t i = 0; i <= config_.latency; ++i) poll();
}

// The hook runs before the handshakes, so changes it makes are acted on in the same poll.
void SimDevice::poll() {
  if (on_poll) on_poll(*this);
  poll_autoloader();
  poll_first_mark();
  poll_second_mark();
}

// --- Autoloader ---------------------------------------------------------------------------------

void SimDevice::poll_autoloader() {
  // An idle autoloader clears the wait and the stuck flag, so the next busy status starts a new
  // operation.
  std::uint32_t status = regs_[reg::autoloader_status / 4];
  if ((status & reg::autoloader_busy) == 0) {
    autoloader_wait_ = -1;
    autoloader_stuck_ = false;
    return;
  }
  if (autoloader_stuck_) return;
  // A new operation is counted. The fault for that count leaves it stuck: busy is never cleared
  // for it.
  if (autoloader_wait_ < 0) {
    ++autoloader_operations_;
    if (config_.faults.stuck_autoloader == autoloader_operations_) {
      autoloader_stuck_ = true;
      return;
    }
    autoloader_wait_ = config_.latency;
  }
  // Counts the latency down, one poll at a time.
  if (autoloader_wait_-- > 0) return;
  autoloader_wait_ = -1;
  // A rejected operation also stays busy, so the host sees no completion and must time out.
  if (!autoloader_operation(status)) {
    autoloader_stuck_ = true;
    return;
  }
  // Completion clears only the busy bit; the rest of the status is kept.
  set_reg(reg::autoloader_status, status & ~reg::autoloader_busy);
}

bool SimDevice::autoloader_operation(std::uint32_t status) {
  std::uint32_t descriptor = regs_[reg::autoloader_descriptor / 4];
  std::uint32_t words_field = status & 0x3F;
  // The load bit, apart from busy, separates copying the bootloader from starting it.
  if (status & (ld::autoloader_status_load & ~reg::autoloader_busy)) {
    // Copy the bootloader to the tiles: the descriptor gives its size in 1024-byte blocks.
    std::uint32_t blocks = (descriptor >> 10) & 0x7;
    if ((descriptor & ~0x1C00u) != ld::autoloader_descriptor_load || blocks == 0 || blocks > 4) {
      violation(fmt::format("autoloader load descriptor 0x{:08x}", descriptor));
      return false;
    }
    std::uint32_t words = blocks * 256;
    if (status != (ld::autoloader_status_load | ((words - 1) & 0x3F))) {
      violation(fmt::format("autoloader load status 0x{:08x}", status));
      return false;
    }
    // Outside exact mode the queue is never filled, so the kept bootloader is empty and its size
    // is not checked.
    if (config_.exact && fifo_.size() != words) {
      violation(fmt::format("autoloader received {} data words for a {}-byte bootloader",
                            fifo_.size(), blocks * 1024));
      return false;
    }
    // Each queued word is unpacked into four bytes, least significant byte first.
    bootloader_.clear();
    for (std::uint32_t word : fifo_) {
      for (int shift = 0; shift < 32; shift += 8) {
        bootloader_.push_back(static_cast<std::uint8_t>(word >> shift));
      }
    }
    fifo_.clear();
    // A new copy discards everything loaded after the previous one.
    bootloader_blocks_ = blocks;
    state_ = LoadState::Bootloader;
    expected_tiles_ = 0;
    batches_ = 0;
    tiles_.clear();
    initial_sync_mark_.reset();
    app_handshakes_ = 0;
    phases_ = 0;
    return true;
  }
  // Start the bootloader on the tiles.
  if (state_ != LoadState::Bootloader) {
    violation("autoloader asked to start a bootloader that was not copied");
    return false;
  }
  if (descriptor != (ld::autoloader_descriptor_run | bootloader_blocks_)) {
    violation(fmt::format("autoloader start descriptor 0x{:08x}", descriptor));
    return false;
  }
  // Besides busy, the start status may carry only the word field, which must match the copied
  // size, and the tile field.
  if (words_field != ((bootloader_blocks_ * 256 - 1) & 0x3F) ||
      (status & ~(0x3Fu | 0x7FFu << ld::autoloader_tile_shift | reg::autoloader_busy)) != 0) {
    violation(fmt::format("autoloader start status 0x{:08x}", status));
    return false;
  }
  // The field holds the tile count minus one: 0 means 1 tile, and 0x7FF means 2048.
  expected_tiles_ = ((status >> ld::autoloader_tile_shift) & 0x7FF) + 1;
  // Saved so that the streaming and release checks can compare the register against its value from
  // before the load.
  ccsr_before_load_ = regs_[reg::ccsr / 4];
  state_ = LoadState::Batches;
  return true;
}

// --- First mark: the secondary bootloader and the startup release -------------------------------

void SimDevice::poll_first_mark() {
  // Same wait-and-stuck scheme as the autoloader. A handshake is counted once each time the mark
  // becomes nonzero.
  std::uint32_t mark = regs_[reg::first_mark / 4] & reg::mark_mask;
  if (mark == 0) {
    first_wait_ = -1;
    first_stuck_ = false;
    return;
  }
  if (first_stuck_) return;
  if (first_wait_ < 0) {
    ++first_handshakes_;
    for (const auto& stuck : config_.faults.stuck_marks) {
      if (stuck.offset == reg::first_mark && stuck.handshake == first_handshakes_) {
        first_stuck_ = true;
        return;
      }
    }
    first_wait_ = config_.latency;
  }
  if (first_wait_-- > 0) return;
  first_wait_ = -1;

  // An unanswered mark stays set and stuck until the host writes it back to zero.
  bool ok = false;
  switch (state_) {
    case LoadState::Reset:
    case LoadState::Bootloader:
      violation(fmt::format("first mark {} before the secondary bootloader ran", mark));
      break;
    case LoadState::Batches: {
      if (mark != 1) {
        violation(fmt::format("first mark {} while the bootloader takes batches", mark));
        break;
      }
      std::uint8_t* transport = buffer_memory(ld::transport_index, ld::transport_bytes,
                                              "tile batch");
      if (transport == nullptr || !check_streaming_registers("tile batch")) break;
      // A first word of all ones ends the batches. Any other value is a batch header entry.
      if (le32(transport) == 0xFFFFFFFF) {
        ok = take_sentinel(transport);
      } else {
        ok = take_batch(transport);
        // The scribble fault overwrites the transport buffer only after the batch was accepted.
        if (ok && config_.faults.scribble_transport) {
          std::memset(transport, *config_.faults.scribble_transport, ld::transport_bytes);
        }
      }
      break;
    }
    // Any nonzero mark is accepted here and remembered.
    case LoadState::InitialSync:
      initial_sync_mark_ = mark;
      state_ = LoadState::Loaded;
      ok = true;
      break;
    case LoadState::Loaded:
      if (mark != 1) {
        violation(fmt::format("startup release with mark {}", mark));
        break;
      }
      if (!check_restored_registers()) break;
      state_ = LoadState::Running;
      app_handshakes_ = 0;
      ok = true;
      break;
    case LoadState::Running:
      violation(fmt::format("first mark {} while the application runs", mark));
      break;
  }
  if (!ok) {
    first_stuck_ = true;
    return;
  }
  // The host sees the answer as the mark going back to zero.
  set_reg(reg::first_mark, 0);
}

// The attached address is used as a pointer in this process, so the host buffer must be memory of
// this process.
std::uint8_t* SimDevice::buffer_memory(std::uint32_t index, std::uint64_t need,
                                       std::string_view what) {
  auto it = buffers_.find(index);
  if (it == buffers_.end() || it->second.attachments == 0) {
    violation(fmt::format("{}: host buffer {} is not attached", what, index));
    return nullptr;
  }
  if (it->second.revoked) {
    violation(fmt::format("{}: host buffer {} was unmapped", what, index));
    return nullptr;
  }
  if (it->second.size < need) {
    violation(fmt::format("{}: host buffer {} holds {} bytes, {} needed", what, index,
                          it->second.size, need));
    return nullptr;
  }
  return reinterpret_cast<std::uint8_t*>(it->second.address);
}

bool SimDevice::check_streaming_registers(std::string_view when) {
  bool ok = true;
  for (std::size_t i = 0; i < xb::instances; ++i) {
    std::uint32_t want = i < xb::primary_instances ? kOperational[0] : kParked;
    std::uint32_t have = regs_[xb::address(i) / 4];
    if (have != want) {
      violation(fmt::format("{}: exchange-buffer register 0x{:x} holds 0x{:08x}, not 0x{:08x}",
                            when, xb::address(i), have, want));
      ok = false;
    }
  }
  std::uint32_t ccsr = regs_[reg::ccsr / 4];
  if (ccsr & xb::ccsr_streaming_bits) {
    violation(fmt::format("{}: ccsr 0x{:08x} has bits 0x402 set", when, ccsr));
    ok = false;
  }
  // OR-ing the streaming bits into both sides compares every other bit and ignores those.
  if (ccsr_before_load_ && (ccsr | xb::ccsr_streaming_bits) !=
                               (*ccsr_before_load_ | xb::ccsr_streaming_bits)) {
    violation(fmt::format("{}: ccsr 0x{:08x} changed beyond bits 0x402 from 0x{:08x}", when, ccsr,
                          *ccsr_before_load_));
    ok = false;
  }
  return ok;
}

bool SimDevice::check_restored_registers() {
  bool ok = true;
  for (std::size_t i = 0; i < xb::instances; ++i) {
    std::uint32_t want = kOperational[i < xb::primary_instances ? 0 : 1];
    std::uint32_t have = regs_[xb::address(i) / 4];
    if (have != want) {
      violation(fmt::format("startup: exchange-buffer register 0x{:x} holds 0x{:08x}, not 0x{:08x}",
                            xb::address(i), have, want));
      ok = false;
    }
  }
  if (ccsr_before_load_ && regs_[reg::ccsr / 4] != *ccsr_before_load_) {
    violation(fmt::format("startup: ccsr 0x{:08x} not restored to 0x{:08x}", regs_[reg::ccsr / 4],
                          *ccsr_before_load_));
    ok = false;
  }
  // Host pages may already be attached by the time the device gets to the release; the
  // transport buffer may not.
  auto transport = buffers_.find(ld::transport_index);
  if (transport != buffers_.end() && transport->second.attachments > 0 &&
      transport->second.size == ld::transport_bytes) {
    violation("startup: the transport buffer is still attached");
    ok = false;
  }
  return ok;
}

bool SimDevice::take_batch(std::uint8_t* transport) {
  // The batch number is the count of batches accepted so far. Only the last batch may be short:
  // were tiles_per_batch 64 with 100 tiles, batch 1 would carry 36 tiles.
  std::uint32_t batch = batches_;
  std::uint64_t first = std::uint64_t{batch} * ld::tiles_per_batch;
  if (first >= expected_tiles_) {
    violation(fmt::format("tile batch {} beyond the {} tiles of the bootloader", batch,
                          expected_tiles_));
    return false;
  }
  std::uint64_t in_batch = std::min<std::uint64_t>(ld::tiles_per_batch, expected_tiles_ - first);
  // Everything below detects failure by comparing the violation count against this baseline, so
  // the loop stops at the first failure.
  std::size_t errors = violations_.size();
  auto fail = [&](std::string text) { violation(fmt::format("tile batch {}: {}", batch, text)); };

  std::map<std::uint32_t, Tile> received;
  std::uint64_t cursor = ld::first_frame_offset;
  // Each header entry holds a frame offset and a frame count. Entries past the batch's tiles must
  // be zero.
  for (std::uint64_t j = 0; j < ld::tiles_per_batch && violations_.size() == errors; ++j) {
    std::uint32_t offset = le32(transport + ld::batch_header_entry * j);
    std::uint32_t frames = le32(transport + ld::batch_header_entry * j + 4);
    if (j >= in_batch) {
      if (offset != 0 || frames != 0) fail(fmt::format("header entry {} beyond the batch", j));
      continue;
    }
    // A tile's frames must start exactly where the previous tile's ended, beginning at
    // first_frame_offset.
    if (offset != cursor) {
      fail(fmt::format("tile {} starts at 0x{:x}, expected 0x{:x}", j, offset, cursor));
      break;
    }
    if (frames == 0 || cursor + std::uint64_t{frames} * ld::frame_bytes > ld::transport_bytes) {
      fail(fmt::format("tile {} has {} frames", j, frames));
      break;
    }
    const std::uint8_t* tile_frames = transport + cursor;
    // The physical tile number is taken from the second header word of the tile's first frame.
    std::uint32_t physical = le32(tile_frames + 4);
    if (std::uint64_t{frames} * ld::frame_payload > kTileImageCapacity) {
      fail(fmt::format("tile {}: {} frames exceed the tile memory", physical, frames));
      break;
    }
    if (std::uint64_t{frames} * ld::frame_payload < ld::min_image_bytes) {
      fail(fmt::format("tile {}: {} frames hold less than the smallest image", physical, frames));
      break;
    }
    // Duplicates are checked against earlier batches and against this batch.
    if (tiles_.contains(physical) || received.contains(physical)) {
      fail(fmt::format("tile {} loaded twice", physical));
      break;
    }
    Tile tile;
    tile.frames = frames;
    if (config_.keep_tiles) tile.bytes.reserve(std::size_t{frames} * ld::frame_payload);
    for (std::uint32_t k = 0; k < frames; ++k) {
      const std::uint8_t* frame = tile_frames + std::size_t{k} * ld::frame_bytes;
      // Each frame header must hold the frame index, the physical number, the last-frame flag on
      // the final frame only, and a zero word.
      std::uint32_t flags = k + 1 == frames ? ld::last_frame_flag : 0;
      if (le32(frame) != k || le32(frame + 4) != physical || le32(frame + 8) != flags ||
          le32(frame + 12) != 0) {
        fail(fmt::format("tile {} frame {}: header {:08x} {:08x} {:08x} {:08x}", physical, k,
                         le32(frame), le32(frame + 4), le32(frame + 8), le32(frame + 12)));
        break;
      }
      const std::uint8_t* trailer = frame + ld::frame_trailer_offset;
      if (first_not(trailer, trailer + ld::frame_trailer_bytes, 0xFF) !=
          trailer + ld::frame_trailer_bytes) {
        fail(fmt::format("tile {} frame {}: trailer is not 0xFF", physical, k));
        break;
      }
      if (config_.keep_tiles) {
        const std::uint8_t* payload = frame + ld::frame_header_bytes;
        tile.bytes.insert(tile.bytes.end(), payload, payload + ld::frame_payload);
      }
    }
    // Tiles are collected apart from tiles_ so that a failing batch leaves the loaded tiles
    // unchanged.
    received.emplace(physical, std::move(tile));
    cursor += std::uint64_t{frames} * ld::frame_bytes;
  }
  if (violations_.size() != errors) return false;

  // The bytes between the last possible header entry and the first frame must be zero.
  const std::uint8_t* header_end = transport + ld::first_frame_offset;
  const std::uint8_t* gap = transport + ld::batch_header_entry * ld::tiles_per_batch;
  if (first_not(gap, header_end, 0) != header_end) fail("header region is not zero after the entries");
  if (config_.check_clear_tail) {
    const std::uint8_t* end = transport + ld::transport_bytes;
    const std::uint8_t* dirty = first_not(transport + cursor, end, 0);
    if (dirty != end) {
      fail(fmt::format("byte 0x{:x} after the last frame is not zero", dirty - transport));
    }
  }
  if (violations_.size() != errors) return false;
  // tiles_ changes and the batch counts only after the whole batch passed.
  tiles_.merge(received);
  ++batches_;
  return true;
}

bool SimDevice::take_sentinel(const std::uint8_t* transport) {
  // Every expected tile must have been covered by the batches taken, and the whole transport
  // buffer must be 0xFF.
  if (std::uint64_t{batches_} * ld::tiles_per_batch < expected_tiles_) {
    violation(fmt::format("execute sentinel after {} of the {} tiles", batches_ * 64,
                          expected_tiles_));
    return false;
  }
  const std::uint8_t* end = transport + ld::transport_bytes;
  const std::uint8_t* dirty = first_not(transport, end, 0xFF);
  if (dirty != end) {
    violation(fmt::format("execute sentinel: transport byte 0x{:x} is not 0xFF", dirty - transport));
    return false;
  }
  state_ = LoadState::InitialSync;
  return true;
}

// --- Second mark: the application's handshakes -----------------------------------------------------

void SimDevice::poll_second_mark() {
  // Same wait-and-stuck scheme as the first mark, answered only while the application runs and
  // only for mark 1.
  std::uint32_t mark = regs_[reg::second_mark / 4] & reg::mark_mask;
  if (mark == 0) {
    second_wait_ = -1;
    second_stuck_ = false;
    return;
  }
  if (second_stuck_) return;
  if (second_wait_ < 0) {
    ++second_handshakes_;
    for (const auto& stuck : config_.faults.stuck_marks) {
      if (stuck.offset == reg::second_mark && stuck.handshake == second_handshakes_) {
        second_stuck_ = true;
        return;
      }
    }
    second_wait_ = config_.latency;
  }
  if (second_wait_-- > 0) return;
  second_wait_ = -1;
  if (state_ != LoadState::Running) {
    violation(fmt::format("second mark {} before the application was released", mark));
    second_stuck_ = true;
    return;
  }
  if (mark != 1) {
    violation(fmt::format("second mark {} while the application runs", mark));
    second_stuck_ = true;
    return;
  }
  // The count is reset at release, so the first handshake after it is answered without a phase,
  // and each later one runs one.
  if (++app_handshakes_ > 1) run_phase();
  set_reg(reg::second_mark, 0);
}

// Adds one to every byte of each attached, unrevoked buffer, wrapping 0xFF to 0x00.
void SimDevice::run_phase() {
  ++phases_;
  for (auto& [index, buffer] : buffers_) {
    if (buffer.attachments == 0 || buffer.revoked) continue;
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer.address);
    for (std::uint32_t i = 0; i < buffer.size; ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i] + 1);
  }
}

// --- Tile memories ------------------------------------------------------------------------------

std::vector<std::string> SimDevice::compare_tiles(
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& expected) const {
  // Tile bytes exist only when the configuration keeps them; without them any nonempty image
  // reports 0 bytes received. The received bytes fill whole frames, so they may be longer than the
  // image, and that extra must be zero. `listed` finds loaded tiles that no image names.
  std::vector<std::string> out;
  std::map<std::uint32_t, bool> listed;
  for (const auto& [physical, image] : expected) {
    listed[physical] = true;
    auto it = tiles_.find(physical);
    if (it == tiles_.end()) {
      out.push_back(fmt::format("tile {}: not loaded", physical));
      continue;
    }
    const auto& bytes = it->second.bytes;
    if (bytes.size() < image.size()) {
      out.push_back(fmt::format("tile {}: received {} bytes, image has {}", physical, bytes.size(),
                                image.size()));
      continue;
    }
    auto mismatch = std::mismatch(image.begin(), image.end(), bytes.begin());
    if (mismatch.first != image.end()) {
      out.push_back(fmt::format("tile {}: byte 0x{:x} is 0x{:02x}, image has 0x{:02x}", physical,
                                mismatch.first - image.begin(), *mismatch.second, *mismatch.first));
      continue;
    }
    const std::uint8_t* tail = bytes.data() + image.size();
    const std::uint8_t* end = bytes.data() + bytes.size();
    const std::uint8_t* dirty = first_not(tail, end, 0);
    if (dirty != end) {
      out.push_back(fmt::format("tile {}: padding byte 0x{:x} is not zero", physical,
                                dirty - bytes.data()));
    }
  }
  for (const auto& [physical, tile] : tiles_) {
    if (!listed.contains(physical)) out.push_back(fmt::format("tile {}: loaded but not expected", physical));
  }
  return out;
}

}  // namespace zoa::sim
