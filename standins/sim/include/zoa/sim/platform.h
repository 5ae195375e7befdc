// The simulated device behind the device runtime's platform seam, in the test's own process, with
// virtual time: a sleep moves the clock on and lets the device take one poll, so a 10 s deadline
// costs a hundred thousand polls and no waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "zoa/driver/platform.h"
#include "zoa/sim/device.h"

namespace zoa::sim {

class SimPlatform final : public driver::Platform {
 public:
  explicit SimPlatform(Config config = {}, std::string device_path = "/dev/zoa0");
  ~SimPlatform() override;
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  SimDevice& device() { return device_; }
  const SimDevice& device() const { return device_; }

  // Virtual time since the platform was made, and the sleeps and polls so far.
  std::chrono::nanoseconds elapsed() const { return now_ - start_; }
  std::uint64_t sleeps() const { return sleeps_; }
  bool signals_blocked() const { return signals_blocked_; }
  // Pinned host buffers still mapped.
  std::size_t pinned_buffers() const { return pinned_.size(); }

  std::expected<int, SystemError> open_device(const char* path) noexcept override;
  void close_device(int fd) noexcept override;
  std::expected<std::uint8_t*, SystemError> map_registers(int fd,
                                                          std::size_t length) noexcept override;
  std::expected<std::uint8_t*, SystemError> map_pinned(std::size_t length) noexcept override;
  std::uint64_t available_memory() noexcept override;
  std::uint64_t page_size() noexcept override;
  void unmap(std::uint8_t* address, std::size_t length) noexcept override;
  std::expected<int, SystemError> ioctl(int fd, std::uint64_t request,
                                        std::uint64_t argument) noexcept override;
  std::uint32_t read_register(std::uint8_t* window, std::uint32_t offset) noexcept override;
  void write_register(std::uint8_t* window, std::uint32_t offset,
                      std::uint32_t value) noexcept override;
  std::chrono::nanoseconds monotonic_now() noexcept override { return now_; }
  void sleep_for(std::chrono::microseconds duration) noexcept override;
  std::expected<void, SystemError> block_all_signals() noexcept override;

 private:
  static constexpr int kFd = 1000;

  SimDevice device_;
  std::string path_;
  bool open_ = false;
  std::uint8_t* window_ = nullptr;
  std::map<std::uint8_t*, std::size_t> pinned_;
  std::chrono::nanoseconds start_{std::chrono::seconds(1000)};
  std::chrono::nanoseconds now_ = start_;
  std::uint64_t sleeps_ = 0;
  bool signals_blocked_ = false;
};

}  // namespace zoa::sim
