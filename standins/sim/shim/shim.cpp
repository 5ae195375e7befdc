// Preloaded into a program, this library stands in for a ZOA device file and its kernel driver.
// Opening the simulated device path (ZOA_SIM_DEVICE, default /dev/zoa0) gives a memory file that
// stands for the register window; the driver's requests go to the simulated device; every sleep
// of the program while the device is open is one poll of the device, taken at once on a virtual
// monotonic clock, so a 10 s deadline passes without waiting.
//
// The device sees the window as the program left it at each request and each poll (register
// writes that repeat a value, and the autoloader's individual data words, are not seen; the
// in-process simulator sees those).
//
// Environment:
//   ZOA_SIM_DEVICE   path that opens the simulated device (default /dev/zoa0)
//   ZOA_SIM_STATE    state file: read when the device is first opened (when it exists), written
//                    when the device is closed and at exit
//   ZOA_SIM_FAULTS   fault list (see zoa/sim/device.h)
//   ZOA_SIM_LATENCY  polls before the device answers a handshake (default 1)
//
// Violations of the device's checks are printed to standard error as "zoa-sim: violation: ..." when
// the device is closed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "zoa/sim/device.h"

namespace {

using zoa::sim::SimDevice;

struct Shim {
  bool configured = false;
  std::string path = "/dev/zoa0";
  std::string state_path;
  zoa::sim::Config config;
  std::unique_ptr<SimDevice> device;
  int fd = -1;                         // the memory file that stands for the device file
  std::uint32_t* view = nullptr;       // the shim's own mapping of it
  void* program_window = nullptr;      // the program's mapping
  long long skipped_ns = 0;            // sleeps not slept
};

Shim& shim() {
  // Never destroyed: the program may still call in while static objects are torn down.
  static Shim* instance = new Shim;
  return *instance;
}

void say(const std::string& text) {
  std::string line = "zoa-sim: " + text + "\n";
  [[maybe_unused]] auto n = ::syscall(SYS_write, 2, line.data(), line.size());
}

// The device lives inside the program: when it cannot go on (its memories cannot be allocated),
// an exception must not cross the C functions it stands behind, where it would abort the program
// with a message that blames the program. It says so itself, without allocating, and ends the run
// as the shim's other failures do.
template <typename F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& error) {
    const char* parts[] = {"zoa-sim: the simulated device failed: ", error.what(), "\n"};
    for (const char* part : parts) {
      [[maybe_unused]] auto n = ::syscall(SYS_write, 2, part, std::strlen(part));
    }
    ::_exit(125);
  }
}

void configure(Shim& s) {
  if (s.configured) return;
  s.configured = true;
  if (const char* p = std::getenv("ZOA_SIM_DEVICE"); p && *p) s.path = p;
  if (const char* p = std::getenv("ZOA_SIM_STATE"); p && *p) s.state_path = p;
  if (const char* p = std::getenv("ZOA_SIM_LATENCY"); p && *p) {
    // Whole decimal digits only: strtoul would take "-1" as the largest number, and a device that
    // answers after billions of polls makes every close spin for hours.
    std::uint64_t latency = 0;
    bool valid = true;
    for (const char* c = p; *c != '\0' && valid; ++c) {
      valid = *c >= '0' && *c <= '9';
      latency = latency * 10 + static_cast<std::uint64_t>(*c - '0');
      valid = valid && latency <= zoa::sim::kMaxLatency;
    }
    if (!valid) {
      say(std::string("ZOA_SIM_LATENCY: bad latency '") + p + "' (polls, 0 to " +
          std::to_string(zoa::sim::kMaxLatency) + ")");
      ::_exit(125);
    }
    s.config.latency = static_cast<std::uint32_t>(latency);
  }
  if (const char* p = std::getenv("ZOA_SIM_FAULTS"); p && *p) {
    auto parsed = zoa::sim::parse_faults(p);
    if (!parsed.error.empty()) {
      say("ZOA_SIM_FAULTS: " + parsed.error);
      ::_exit(125);
    }
    s.config.faults = parsed.faults;
  }
  s.config.exact = false;
  s.device = std::make_unique<SimDevice>(s.config);
  if (!s.state_path.empty() && ::access(s.state_path.c_str(), F_OK) == 0) {
    std::string error;
    if (!s.device->load(s.state_path, error)) {
      say(error);
      ::_exit(125);
    }
  }
}

// The program's register writes since the last look, then the device's own changes back into the
// window.
void publish(Shim& s) {
  for (std::uint32_t offset : s.device->take_device_writes()) s.view[offset / 4] = s.device->reg(offset);
}
void sync(Shim& s) {
  s.device->observe(std::span<const std::uint32_t>(s.view, zoa::sim::kWindowWords));
  publish(s);
}

void poll(Shim& s) {
  sync(s);
  s.device->poll();
  publish(s);
}

void save(Shim& s) {
  if (s.state_path.empty()) return;
  std::string error;
  if (!s.device->save(s.state_path, error)) say(error);
}

int real_open(int dirfd, const char* path, int flags, mode_t mode) {
  return static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
}

bool is_device(const char* path) {
  Shim& s = shim();
  configure(s);
  return path != nullptr && s.path == path;
}

int open_device_unguarded(int flags) {
  Shim& s = shim();
  if (s.fd >= 0) {
    errno = EBUSY;
    return -1;
  }
  int fd = static_cast<int>(::syscall(SYS_memfd_create, "zoa-sim-window",
                                      (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0u));
  if (fd < 0) return -1;
  if (::ftruncate(fd, static_cast<off_t>(zoa::sim::kWindowBytes)) != 0) {
    int error = errno;
    ::syscall(SYS_close, fd);
    errno = error;
    return -1;
  }
  void* view = reinterpret_cast<void*>(::syscall(SYS_mmap, nullptr, zoa::sim::kWindowBytes,
                                                 PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (view == MAP_FAILED) {
    int error = errno;
    ::syscall(SYS_close, fd);
    errno = error;
    return -1;
  }
  s.fd = fd;
  s.view = static_cast<std::uint32_t*>(view);
  for (std::uint32_t offset = 0; offset < zoa::sim::kWindowBytes; offset += 4) {
    s.view[offset / 4] = s.device->reg(offset);
  }
  s.device->take_device_writes();
  s.device->open();
  if ((flags & O_ACCMODE) != O_RDWR) s.device->violation_from_platform("device opened without read-write access");
  if (!(flags & O_CLOEXEC)) s.device->violation_from_platform("device opened without close-on-exec");
  return fd;
}

int close_device_unguarded() {
  Shim& s = shim();
  sync(s);
  s.device->settle();
  publish(s);
  if (s.program_window != nullptr) {
    s.device->violation_from_platform("device closed while its window is mapped");
  }
  s.device->close();
  ::syscall(SYS_munmap, s.view, zoa::sim::kWindowBytes);
  ::syscall(SYS_close, s.fd);
  s.view = nullptr;
  s.fd = -1;
  save(s);
  for (const auto& text : s.device->violations()) say("violation: " + text);
  return 0;
}

int open_device(int flags) {
  return guarded([flags] { return open_device_unguarded(flags); });
}

int close_device() {
  return guarded([] { return close_device_unguarded(); });
}

mode_t mode_of(int flags, va_list ap) {
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(ap, mode_t);
  return 0;
}

bool sleeping_on_device() { return shim().fd >= 0; }

void skip_sleep(long long ns) {
  guarded([ns] {
    Shim& s = shim();
    s.skipped_ns += ns < 0 ? 0 : ns;
    poll(s);
  });
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (is_device(path)) return open_device(flags);
  return real_open(AT_FDCWD, path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (is_device(path)) return open_device(flags);
  return real_open(AT_FDCWD, path, flags, mode);
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  if (is_device(path)) return open_device(flags);
  return real_open(AT_FDCWD, path, flags, 0);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  if (is_device(path)) return open_device(flags);
  return real_open(AT_FDCWD, path, flags, 0);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (is_device(path)) return open_device(flags);
  return real_open(dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (is_device(path)) return open_device(flags);
  return real_open(dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int close(int fd) {
  Shim& s = shim();
  if (fd >= 0 && fd == s.fd) return close_device();
  return static_cast<int>(::syscall(SYS_close, fd));
}

__attribute__((visibility("default"))) void* mmap(void* address, size_t length, int prot,
                                                  int flags, int fd, off_t offset) {
  Shim& s = shim();
  if (fd >= 0 && fd == s.fd) {
    if (auto error = s.device->window_mapping_fault()) {
      errno = *error;
      return MAP_FAILED;
    }
    if (length != zoa::sim::kWindowBytes || offset != 0 || (flags & MAP_SHARED) == 0 ||
        prot != (PROT_READ | PROT_WRITE) || s.program_window != nullptr) {
      s.device->violation_from_platform("register window mapped with other than its length, "
                                        "offset 0, shared, read-write, once");
      errno = EINVAL;
      return MAP_FAILED;
    }
    void* p = reinterpret_cast<void*>(
        ::syscall(SYS_mmap, address, length, prot, flags, fd, offset));
    if (p != MAP_FAILED) s.program_window = p;
    return p;
  }
  if (s.fd >= 0 && fd < 0 && (flags & MAP_ANONYMOUS) && (flags & MAP_POPULATE)) {
    if (auto error = s.device->pinned_mapping_fault()) {
      errno = *error;
      return MAP_FAILED;
    }
  }
  return reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, prot, flags, fd, offset));
}

__attribute__((visibility("default"))) void* mmap64(void* address, size_t length, int prot,
                                                    int flags, int fd, off_t offset) {
  return mmap(address, length, prot, flags, fd, offset);
}

__attribute__((visibility("default"))) int munmap(void* address, size_t length) {
  Shim& s = shim();
  if (s.fd >= 0 || s.program_window != nullptr) {
    guarded([&] {
      if (address == s.program_window && s.program_window != nullptr) {
        if (s.fd >= 0) sync(s);
        s.program_window = nullptr;
      } else if (s.fd >= 0) {
        s.device->unmapped(reinterpret_cast<std::uint64_t>(address), length);
      }
    });
  }
  return static_cast<int>(::syscall(SYS_munmap, address, length));
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  unsigned long argument = va_arg(ap, unsigned long);
  va_end(ap);
  Shim& s = shim();
  if (fd < 0 || fd != s.fd) return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
  std::int64_t result = guarded([&] {
    sync(s);
    std::int64_t answer = s.device->request(request, argument);
    publish(s);
    return answer;
  });
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<int>(result);
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec* time) {
  int rc = static_cast<int>(::syscall(SYS_clock_gettime, clock, time));
  if (rc == 0 && clock == CLOCK_MONOTONIC) {
    long long ns = time->tv_nsec + shim().skipped_ns;
    time->tv_sec += ns / 1000000000;
    time->tv_nsec = ns % 1000000000;
  }
  return rc;
}

__attribute__((visibility("default"))) int nanosleep(const struct timespec* request,
                                                     struct timespec* remaining) {
  if (!sleeping_on_device() || request == nullptr) {
    return static_cast<int>(::syscall(SYS_nanosleep, request, remaining));
  }
  skip_sleep(request->tv_sec * 1000000000LL + request->tv_nsec);
  return 0;
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags,
                                                           const struct timespec* request,
                                                           struct timespec* remaining) {
  if (!sleeping_on_device() || clock != CLOCK_MONOTONIC || (flags & TIMER_ABSTIME) ||
      request == nullptr) {
    long rc = ::syscall(SYS_clock_nanosleep, clock, flags, request, remaining);
    return rc < 0 ? errno : 0;
  }
  skip_sleep(request->tv_sec * 1000000000LL + request->tv_nsec);
  return 0;
}

__attribute__((visibility("default"))) int usleep(useconds_t microseconds) {
  if (!sleeping_on_device()) {
    struct timespec request{static_cast<time_t>(microseconds / 1000000),
                            static_cast<long>(microseconds % 1000000) * 1000};
    return static_cast<int>(::syscall(SYS_nanosleep, &request, nullptr));
  }
  skip_sleep(static_cast<long long>(microseconds) * 1000);
  return 0;
}

}  // extern "C"

__attribute__((destructor)) static void zoa_sim_at_exit() {
  Shim& s = shim();
  if (s.fd >= 0) {
    s.device->violation_from_platform("device still open at exit");
    s.device->close();
    save(s);
    for (const auto& text : s.device->violations()) say("violation: " + text);
  }
}
