/*
 * Plays the operating system for the driver, with a SimDevice in place of hardware. One descriptor
 * can be open at a time. The register window is an inaccessible anonymous mapping used only as a
 * handle, and register accesses, requests and unmaps are forwarded to the device, which records
 * misuse as violations. Pinned buffers are real process mappings kept by address and length, so
 * unmap can check them and the destructor can free any left over. sleep_for only advances a
 * simulated clock and lets the device poll, so timeouts pass without real waiting.
 */
#include "zoa/sim/platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace zoa::sim {

SimPlatform::SimPlatform(Config config, std::string device_path)
    : device_(std::move(config)), path_(std::move(device_path)) {}

SimPlatform::~SimPlatform() {
  // Whatever the runtime left mapped goes with the platform.
  if (window_ != nullptr) ::munmap(window_, kWindowBytes);
  for (auto& [address, length] : pinned_) ::munmap(address, length);
}

std::expected<int, SystemError> SimPlatform::open_device(const char* path) noexcept {
  // The path must match the configured one exactly, and a second open before close gets EBUSY;
  // every successful open returns the same kFd.
  if (path_ != path) return std::unexpected(SystemError{ENOENT});
  if (open_) return std::unexpected(SystemError{EBUSY});
  open_ = true;
  device_.open();
  return kFd;
}

void SimPlatform::close_device(int fd) noexcept {
  // A stray close is recorded as a violation and leaves the device open.
  if (fd != kFd || !open_) {
    device_.violation_from_platform(fmt::format("close of descriptor {}", fd));
    return;
  }
  // Closing with the window still mapped is recorded as a violation, but the close still happens;
  // settle runs before close.
  if (window_ != nullptr) device_.violation_from_platform("device closed while its window is mapped");
  open_ = false;
  device_.settle();
  device_.close();
}

std::expected<std::uint8_t*, SystemError> SimPlatform::map_registers(int fd,
                                                                     std::size_t length) noexcept {
  if (fd != kFd || !open_) return std::unexpected(SystemError{EBADF});
  // An injected mapping fault takes priority over the EINVAL checks below, but not over a bad
  // descriptor.
  if (auto error = device_.window_mapping_fault()) return std::unexpected(SystemError{*error});
  // Only one window, of exactly kWindowBytes, may be mapped at a time.
  if (length != kWindowBytes || window_ != nullptr) return std::unexpected(SystemError{EINVAL});
  // Registers are reached only through the seam; the window itself may not be touched.
  void* p = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(SystemError::last());
  window_ = static_cast<std::uint8_t*>(p);
  return window_;
}

std::expected<std::uint8_t*, SystemError> SimPlatform::map_pinned(std::size_t length) noexcept {
  // No descriptor is needed here, and an injected fault is reported before any memory is mapped.
  if (auto error = device_.pinned_mapping_fault()) return std::unexpected(SystemError{*error});
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(SystemError::last());
  auto* bytes = static_cast<std::uint8_t*>(p);
  // The length is kept so that unmap can insist on the same length.
  pinned_[bytes] = length;
  return bytes;
}

void SimPlatform::unmap(std::uint8_t* address, std::size_t length) noexcept {
  // The device hears of every unmap, even of an address that turns out not to be mapped.
  device_.unmapped(reinterpret_cast<std::uint64_t>(address), length);
  if (address == window_ && length == kWindowBytes) {
    ::munmap(window_, kWindowBytes);
    window_ = nullptr;
    return;
  }
  auto it = pinned_.find(address);
  // Address and length must both match a pinned mapping; otherwise nothing is unmapped.
  if (it == pinned_.end() || it->second != length) {
    device_.violation_from_platform(
        fmt::format("unmap of 0x{:x} bytes at an address that was not mapped so", length));
    return;
  }
  ::munmap(address, length);
  pinned_.erase(it);
}

std::expected<int, SystemError> SimPlatform::ioctl(int fd, std::uint64_t request,
                                                   std::uint64_t argument) noexcept {
  if (fd != kFd || !open_) return std::unexpected(SystemError{EBADF});
  std::int64_t result = device_.request(request, argument);
  // The device reports failure as a negated error number, so -5 becomes SystemError{5}.
  if (result < 0) return std::unexpected(SystemError{static_cast<int>(-result)});
  return static_cast<int>(result);
}

std::uint32_t SimPlatform::read_register(std::uint8_t* window, std::uint32_t offset) noexcept {
  // The pointer must be the mapped window and the offset 4-byte aligned and inside it; an offset
  // of 6, for example, is refused.
  if (window != window_ || window == nullptr || offset % 4 != 0 || offset >= kWindowBytes) {
    device_.violation_from_platform(fmt::format("register read at 0x{:x} outside the window", offset));
    // A refused read records a violation and returns all ones.
    return 0xFFFFFFFF;
  }
  return device_.host_read(offset);
}

void SimPlatform::write_register(std::uint8_t* window, std::uint32_t offset,
                                 std::uint32_t value) noexcept {
  if (window != window_ || window == nullptr || offset % 4 != 0 || offset >= kWindowBytes) {
    device_.violation_from_platform(fmt::format("register write at 0x{:x} outside the window", offset));
    return;
  }
  device_.host_write(offset, value);
}

void SimPlatform::sleep_for(std::chrono::microseconds duration) noexcept {
  // No real sleep: the simulated clock moves forward and the device gets a chance to advance.
  now_ += duration;
  ++sleeps_;
  device_.poll();
}

std::uint64_t SimPlatform::available_memory() noexcept {
  // The host's memory, not the device's: the pinned buffers live in this process. Physical memory
  // is enough for the tests, which pin little.
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  // When sysconf cannot tell, memory is reported as unlimited.
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint64_t SimPlatform::page_size() noexcept {
  // The operating system's own, as the real platform gives it: the pinned buffers are real
  // mappings of this process.
  long size = ::sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf fails.
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

std::expected<void, SystemError> SimPlatform::block_all_signals() noexcept {
  // The test runner keeps its signals; the request is only noted.
  signals_blocked_ = true;
  return {};
}

}  // namespace zoa::sim
