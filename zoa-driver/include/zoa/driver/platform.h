// The one seam between the device runtime and the operating system. Every system call and every
// register access of the runtime goes through a `Platform`; the program links only the Linux one,
// tests and the simulated device supply their own. Time is part of the seam so that a test of a
// 10 s deadline costs nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "zoa/support/error.h"

namespace zoa::driver {

class Platform {
 public:
  virtual ~Platform() = default;

  // open(path, O_RDWR | O_CLOEXEC) on the device file: the descriptor, or the system error.
  virtual std::expected<int, SystemError> open_device(const char* path) noexcept = 0;
  // close(fd); the result is ignored.
  virtual void close_device(int fd) noexcept = 0;

  // mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0): the register window.
  virtual std::expected<std::uint8_t*, SystemError> map_registers(int fd,
                                                                  std::size_t length) noexcept = 0;
  // mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0):
  // a pinned host buffer.
  virtual std::expected<std::uint8_t*, SystemError> map_pinned(std::size_t length) noexcept = 0;
  // The memory in bytes that can still be made resident (the kernel's estimate of available memory,
  // at most the physical memory), or the largest value when the system does not say: pinned host
  // buffers are resident, so no more can be pinned without pushing other programs out.
  virtual std::uint64_t available_memory() noexcept = 0;
  // The system's page size (sysconf(_SC_PAGESIZE)), at least 1: a mapping takes whole pages, so a
  // pinned host buffer keeps its size rounded up to a multiple of it resident.
  virtual std::uint64_t page_size() noexcept = 0;
  // munmap(address, length); the result is ignored.
  virtual void unmap(std::uint8_t* address, std::size_t length) noexcept = 0;

  // ioctl(fd, request, argument), the argument being a plain value or a record's address. A
  // negative result gives the system error captured right after the call; otherwise the call's
  // result (0, or the positive value a driver may return).
  virtual std::expected<int, SystemError> ioctl(int fd, std::uint64_t request,
                                                std::uint64_t argument) noexcept = 0;

  // One volatile 32-bit access at `window + offset`; the offset has been checked by the caller.
  virtual std::uint32_t read_register(std::uint8_t* window, std::uint32_t offset) noexcept = 0;
  virtual void write_register(std::uint8_t* window, std::uint32_t offset,
                              std::uint32_t value) noexcept = 0;

  // The monotonic clock (CLOCK_MONOTONIC) since an arbitrary start, and a sleep of the thread.
  virtual std::chrono::nanoseconds monotonic_now() noexcept = 0;
  virtual void sleep_for(std::chrono::microseconds duration) noexcept = 0;

  // sigfillset, then pthread_sigmask(SIG_BLOCK); the error of whichever call failed.
  virtual std::expected<void, SystemError> block_all_signals() noexcept = 0;
};

// The operating system itself: the real calls of libc (open, mmap, ioctl, munmap, close,
// clock_gettime(CLOCK_MONOTONIC), nanosleep, sigfillset, pthread_sigmask) and plain volatile
// accesses to the mapped window.
Platform& linux_platform();

}  // namespace zoa::driver
