// A recording stand-in for the operating system and the device behind it: every call through the
// platform seam becomes one line of a trace, time is virtual, and the device answers the way the
// runtime relies on (marks and the autoloader's busy bit clear when next read, the mailbox answers
// the reset request) unless a test tells it to misbehave.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zoa/driver/platform.h"
#include "zoa/driver/registers.h"

namespace zoa::driver::testing {

class FakeDevice final : public Platform {
 public:
  struct Attached {
    std::uint32_t index = 0;
    std::uint8_t* address = nullptr;
    std::uint32_t size = 0;
  };

  // --- what a test configures ---
  // A failing request: by number, on its n-th occurrence (1-based); errno, or a positive result.
  struct RequestFault {
    std::uint64_t number = 0;
    int occurrence = 1;
    int error = EIO;
    int result = 0;
  };
  std::vector<RequestFault> request_faults;
  std::optional<int> open_error;
  std::optional<int> map_registers_error;
  // The n-th pinned mapping (1-based) fails with ENOMEM.
  std::optional<int> failing_pinned;
  std::uint32_t mailbox_reply = mailbox::reset_request;
  // Registers that the device leaves as written: a mark that is never cleared, the autoloader that
  // stays busy. Keyed by offset, value: the write (1-based, per register) from which it sticks.
  std::map<std::uint32_t, int> stuck_from_write;
  // The device's reaction to a host write, after the fake's own (a test's simulated application).
  std::function<void(FakeDevice&, std::uint32_t offset, std::uint32_t value)> on_write;
  // Called before each register read, to change what the host will see.
  std::function<void(FakeDevice&, std::uint32_t offset)> before_read;
  // Called when a mark write hands the device a batch (0x302C = 1 while buffer 0 is attached).
  std::function<void(FakeDevice&)> on_batch;
  bool fail_signals = false;
  // The host's available memory, the most that pinned buffers may take together.
  std::uint64_t available_memory_bytes = std::uint64_t{16} << 30;
  // The system's page size, which every pinned mapping is rounded up to.
  std::uint64_t page_size_bytes = 4096;
  // Record register accesses and requests only; no sleeps.
  bool trace_sleeps = false;

  // --- what a test inspects ---
  std::vector<std::string> trace;
  std::map<std::uint32_t, std::uint32_t> registers;
  std::vector<Attached> attached;  // attachments in force
  std::chrono::nanoseconds now{0};
  std::uint64_t sleeps = 0;
  std::uint8_t secondary_id[secondary_id_bytes] = {1, 1, 1, 1, 1, 1, 1, 1};
  std::set<int> open_fds;

  std::uint32_t reg(std::uint32_t offset) const {
    auto it = registers.find(offset);
    return it == registers.end() ? 0 : it->second;
  }

  // Trace lines of one kind only, e.g. "write 0x3030" or "ioctl".
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& line : trace) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  std::uint8_t* buffer(std::uint32_t index) const {
    for (const auto& a : attached) {
      if (a.index == index) return a.address;
    }
    return nullptr;
  }

  // --- the seam ---
  std::expected<int, SystemError> open_device(const char* path) noexcept override {
    trace.push_back(fmt::format("open {}", path));
    if (open_error) return std::unexpected(SystemError{*open_error});
    int fd = next_fd_++;
    open_fds.insert(fd);
    return fd;
  }

  void close_device(int fd) noexcept override {
    trace.push_back("close");
    open_fds.erase(fd);
    errno = EBADF;  // whatever close leaves behind must not reach an earlier failure's report
  }

  std::expected<std::uint8_t*, SystemError> map_registers(int, std::size_t length) noexcept override {
    trace.push_back(fmt::format("map window 0x{:x}", length));
    if (map_registers_error) return std::unexpected(SystemError{*map_registers_error});
    return window_.data();
  }

  std::expected<std::uint8_t*, SystemError> map_pinned(std::size_t length) noexcept override {
    trace.push_back(fmt::format("map pinned 0x{:x}", length));
    ++pinned_count_;
    if (failing_pinned && *failing_pinned == pinned_count_) {
      return std::unexpected(SystemError{ENOMEM});
    }
    if (length == 0) return std::unexpected(SystemError{EINVAL});
    // Filled with garbage: the runtime promises zeros whatever the platform gives.
    auto memory = std::make_unique<std::uint8_t[]>(length);
    std::memset(memory.get(), 0xA5, length);
    std::uint8_t* p = memory.get();
    pinned_[p] = std::move(memory);
    return p;
  }

  std::uint64_t available_memory() noexcept override { return available_memory_bytes; }
  std::uint64_t page_size() noexcept override { return page_size_bytes; }

  void unmap(std::uint8_t* address, std::size_t length) noexcept override {
    if (address == window_.data()) {
      trace.push_back("unmap window");
      return;
    }
    trace.push_back(fmt::format("unmap pinned 0x{:x}", length));
    for (const auto& a : attached) {
      if (a.address == address) trace.push_back("VIOLATION unmapped while attached");
    }
    pinned_.erase(address);
  }

  std::expected<int, SystemError> ioctl(int fd, std::uint64_t number,
                                        std::uint64_t argument) noexcept override {
    if (!open_fds.contains(fd)) trace.push_back("VIOLATION ioctl on a closed descriptor");
    int& seen = request_counts_[number];
    ++seen;
    std::string line = describe(number, argument);
    for (const auto& fault : request_faults) {
      if (fault.number == number && fault.occurrence == seen) {
        trace.push_back(line + (fault.result != 0 ? fmt::format(" -> {}", fault.result) : " -> fail"));
        if (fault.result != 0) return fault.result;
        return std::unexpected(SystemError{fault.error});
      }
    }
    trace.push_back(line);
    if (number == request::mailbox) {
      auto* arg = reinterpret_cast<const MailboxArgument*>(argument);
      auto* reply = reinterpret_cast<MailboxMessage*>(arg->received);
      reply->words = {mailbox_reply, 0, 0, 0, 0};
    } else if (number == request::set_secondary_zoa_id) {
      std::memcpy(secondary_id, reinterpret_cast<const void*>(argument), secondary_id_bytes);
    } else if (number == request::attach_host_buffer) {
      auto* data = reinterpret_cast<const AttachBufferData*>(argument);
      attached.push_back({data->index, reinterpret_cast<std::uint8_t*>(data->address), data->size});
    } else if (number == request::detach_host_buffer) {
      for (auto it = attached.begin(); it != attached.end(); ++it) {
        if (it->index == argument) {
          attached.erase(it);
          break;
        }
      }
    }
    return 0;
  }

  std::uint32_t read_register(std::uint8_t* window, std::uint32_t offset) noexcept override {
    if (window != window_.data()) trace.push_back("VIOLATION read outside the window");
    if (before_read) before_read(*this, offset);
    std::uint32_t value = reg(offset);
    trace.push_back(fmt::format("read 0x{:x} -> 0x{:x}", offset, value));
    return value;
  }

  void write_register(std::uint8_t* window, std::uint32_t offset,
                      std::uint32_t value) noexcept override {
    if (window != window_.data()) trace.push_back("VIOLATION write outside the window");
    trace.push_back(fmt::format("write 0x{:x} = 0x{:x}", offset, value));
    registers[offset] = value;
    int n = ++write_counts_[offset];
    if (auto it = stuck_from_write.find(offset); it != stuck_from_write.end() && n >= it->second) {
      stuck_.insert(offset);
    }
    // The device acts on a handshake before the host looks again, unless it is told to hang.
    if (!stuck_.contains(offset)) {
      if (offset == reg::first_mark || offset == reg::second_mark) registers[offset] = 0;
      if (offset == reg::autoloader_status) registers[offset] = value & ~reg::autoloader_busy;
    }
    if (offset == reg::first_mark && value == 1 && buffer(loader::transport_index) != nullptr &&
        on_batch) {
      on_batch(*this);
    }
    if (on_write) on_write(*this, offset, value);
  }

  std::chrono::nanoseconds monotonic_now() noexcept override { return now; }

  void sleep_for(std::chrono::microseconds duration) noexcept override {
    ++sleeps;
    now += duration;
    if (trace_sleeps) trace.push_back("sleep");
  }

  std::expected<void, SystemError> block_all_signals() noexcept override {
    trace.push_back("block signals");
    if (fail_signals) return std::unexpected(SystemError{EINVAL});
    return {};
  }

  std::size_t pinned_mappings() const { return pinned_.size(); }

 private:
  static std::string describe(std::uint64_t number, std::uint64_t argument) {
    if (number == request::attach_zoa) return fmt::format("ioctl attach ZOA {}", argument);
    if (number == request::set_zoa_id) return fmt::format("ioctl set ZOA ID {}", argument);
    if (number == request::stop_monitoring) return fmt::format("ioctl stop monitoring {}", argument);
    if (number == request::start_monitoring) return fmt::format("ioctl start monitoring {}", argument);
    if (number == request::accumulate_errors) {
      return fmt::format("ioctl accumulate errors {}", argument);
    }
    if (number == request::notify_reset) return fmt::format("ioctl notify reset {}", argument);
    if (number == request::mailbox) {
      auto* arg = reinterpret_cast<const MailboxArgument*>(argument);
      auto* sent = reinterpret_cast<const MailboxMessage*>(arg->sent);
      auto* received = reinterpret_cast<const MailboxMessage*>(arg->received);
      bool zero = received->words == std::array<std::uint32_t, 5>{};
      return fmt::format("ioctl mailbox 0x{:x} {} {} {} {} reply={}", sent->words[0], sent->words[1],
                         sent->words[2], sent->words[3], sent->words[4], zero ? "zero" : "dirty");
    }
    if (number == request::set_secondary_zoa_id) {
      auto* id = reinterpret_cast<const std::uint8_t*>(argument);
      std::string bytes;
      for (std::size_t i = 0; i < secondary_id_bytes; ++i) bytes += fmt::format("{:02x}", id[i]);
      return "ioctl set secondary ZOA ID " + bytes;
    }
    if (number == request::attach_host_buffer) {
      auto* data = reinterpret_cast<const AttachBufferData*>(argument);
      return fmt::format("ioctl attach host buffer {} size=0x{:x}", data->index, data->size);
    }
    if (number == request::detach_host_buffer) return fmt::format("ioctl detach {}", argument);
    return fmt::format("ioctl 0x{:x} {}", number, argument);
  }

  alignas(8) std::array<std::uint8_t, 64> window_{};
  int next_fd_ = 3;
  int pinned_count_ = 0;
  std::map<std::uint64_t, int> request_counts_;
  std::map<std::uint32_t, int> write_counts_;
  std::set<std::uint32_t> stuck_;
  std::map<std::uint8_t*, std::unique_ptr<std::uint8_t[]>> pinned_;
};

}  // namespace zoa::driver::testing
