// A device that accepts every request and register access and remembers nothing, for fuzzing the
// readers that sit in front of it.
#pragma once

#include <array>

#include "zoa/driver/platform.h"

namespace zoa::driver::fuzzing {

// Stands in for the platform under fuzzers: opening always yields descriptor 3, every ioctl and
// register read returns 0, the clock stays at zero and sleeping returns at once. The only state
// kept is a count of register writes, which the configuration fuzzer compares with the records it
// expects to be replayed.
class NullDevice final : public Platform {
 public:
  std::expected<int, SystemError> open_device(const char*) noexcept override { return 3; }
  void close_device(int) noexcept override {}
  std::expected<std::uint8_t*, SystemError> map_registers(int, std::size_t) noexcept override {
    return window_.data();
  }
  std::expected<std::uint8_t*, SystemError> map_pinned(std::size_t) noexcept override {
    // Every pinned mapping fails, so no code path that needs a host buffer gets past this device.
    return std::unexpected(SystemError{12});
  }
  std::uint64_t available_memory() noexcept override { return std::uint64_t{1} << 34; }
  std::uint64_t page_size() noexcept override { return 4096; }
  void unmap(std::uint8_t*, std::size_t) noexcept override {}
  std::expected<int, SystemError> ioctl(int, std::uint64_t, std::uint64_t) noexcept override { return 0; }
  std::uint32_t read_register(std::uint8_t*, std::uint32_t) noexcept override { return 0; }
  void write_register(std::uint8_t*, std::uint32_t, std::uint32_t) noexcept override { ++writes; }
  std::chrono::nanoseconds monotonic_now() noexcept override { return {}; }
  void sleep_for(std::chrono::microseconds) noexcept override {}
  std::expected<void, SystemError> block_all_signals() noexcept override { return {}; }

  // Starts at zero for each fresh instance and is never reset.
  std::uint64_t writes = 0;

 private:
  // The same 16 zeroed bytes are returned for every register mapping, whatever length is asked
  // for.
  alignas(8) std::array<std::uint8_t, 16> window_{};
};

}  // namespace zoa::driver::fuzzing
