// The operating system behind the seam. Every call here is the plain libc call, so that a preloaded
// library can stand in for the device file and its driver.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "zoa/driver/platform.h"
#include "zoa/support/checked.h"

namespace zoa::driver {
namespace {

class LinuxPlatform final : public Platform {
 public:
  std::expected<int, SystemError> open_device(const char* path) noexcept override {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SystemError::last());
    return fd;
  }

  void close_device(int fd) noexcept override { ::close(fd); }

  std::expected<std::uint8_t*, SystemError> map_registers(int fd,
                                                          std::size_t length) noexcept override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return std::unexpected(SystemError::last());
    return static_cast<std::uint8_t*>(p);
  }

  std::expected<std::uint8_t*, SystemError> map_pinned(std::size_t length) noexcept override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return std::unexpected(SystemError::last());
    return static_cast<std::uint8_t*>(p);
  }

  std::uint64_t available_memory() noexcept override {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    std::uint64_t physical = UINT64_MAX;
    if (pages > 0 && page_size > 0) {
      physical = checked_mul<std::uint64_t>(static_cast<std::uint64_t>(pages),
                                            static_cast<std::uint64_t>(page_size))
                     .value_or(UINT64_MAX);
    }
    // What can be made resident without pushing other programs out: the kernel's own estimate,
    // which counts free memory and the caches it can drop. Physical memory alone would let a
    // package pin nearly all of it and have the kernel kill processes to make room.
    std::FILE* meminfo = std::fopen("/proc/meminfo", "re");
    if (meminfo == nullptr) return physical;
    std::uint64_t available = physical;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, meminfo) != nullptr) {
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        available = std::min(physical, checked_mul<std::uint64_t>(kib, 1024).value_or(UINT64_MAX));
        break;
      }
    }
    std::fclose(meminfo);
    return available;
  }

  std::uint64_t page_size() noexcept override {
    long size = ::sysconf(_SC_PAGESIZE);
    // Linux always answers; the smallest page of the machine stands in should it not.
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
  }

  void unmap(std::uint8_t* address, std::size_t length) noexcept override {
    ::munmap(address, length);
  }

  std::expected<int, SystemError> ioctl(int fd, std::uint64_t request,
                                        std::uint64_t argument) noexcept override {
    int result = ::ioctl(fd, static_cast<unsigned long>(request), static_cast<unsigned long>(argument));
    if (result < 0) return std::unexpected(SystemError::last());
    return result;
  }

  std::uint32_t read_register(std::uint8_t* window, std::uint32_t offset) noexcept override {
    return *reinterpret_cast<volatile std::uint32_t*>(window + offset);
  }

  void write_register(std::uint8_t* window, std::uint32_t offset,
                      std::uint32_t value) noexcept override {
    *reinterpret_cast<volatile std::uint32_t*>(window + offset) = value;
  }

  std::chrono::nanoseconds monotonic_now() noexcept override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  void sleep_for(std::chrono::microseconds duration) noexcept override {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec request{static_cast<time_t>(seconds.count()),
                     static_cast<long>(std::chrono::nanoseconds(duration - seconds).count())};
    timespec remaining{};
    // An interrupted sleep is resumed; the caller's deadline, not the sleep, decides when to stop.
    while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
  }

  std::expected<void, SystemError> block_all_signals() noexcept override {
    sigset_t set;
    if (::sigfillset(&set) != 0) return std::unexpected(SystemError::last());
    // pthread_sigmask reports its error as the result, not through errno.
    int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) return std::unexpected(SystemError{rc});
    return {};
  }
};

}  // namespace

Platform& linux_platform() {
  static LinuxPlatform platform;
  return platform;
}

}  // namespace zoa::driver
