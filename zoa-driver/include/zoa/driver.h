// The device runtime: an open ZOA device and its registers, pinned host buffers, the exchange-buffer
// guard, the application loader and host exchange sessions. Every owner here is move-only and
// releases what it holds in its destructor, which never throws; every borrower of a `Device` must
// be released before the device.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zoa/driver/platform.h"
#include "zoa/driver/registers.h"
#include "zoa/package.h"
#include "zoa/support/elf.h"
#include "zoa/support/error.h"
#include "zoa/support/hash.h"

namespace zoa::driver {

using package::Application;
using package::HostExchange;
using package::PackageError;

enum class DriverErrorKind { Io, Invalid, Timeout, Package, Elf };

struct DriverError {
  DriverErrorKind kind = DriverErrorKind::Invalid;
  // Io: the failed system operation, and what the system said. `source` is empty when an ioctl
  // reported failure by a positive result, which has no system error behind it; `detail` is the
  // text shown after the operation either way.
  std::string operation;
  std::optional<SystemError> source;
  std::string detail;
  // Invalid and Timeout: the message after the variant's prefix.
  std::string text;
  std::optional<PackageError> package_error;
  std::optional<elf::ReaderError> elf_error;

  DriverError() = default;
  // The loader passes validation, tile image and bootloader parsing failures on through these.
  DriverError(PackageError error);  // NOLINT(google-explicit-constructor)
  DriverError(elf::ReaderError error);  // NOLINT(google-explicit-constructor)

  static DriverError io(std::string operation, SystemError source);
  // An ioctl whose result was positive: a failure that no errno describes.
  static DriverError io_result(std::string operation, int result);
  static DriverError invalid(std::string message);
  static DriverError timeout(std::string message);

  std::string message() const;
  std::vector<std::string> causes() const;
};

template <typename T = void>
using Result = std::expected<T, DriverError>;

// Builds the Io variant from the operation text and the calling thread's last system error; call
// it right after the failed system call, before anything else can change errno.
DriverError io_error(std::string operation);

// Blocks every blockable signal on the calling thread for the rest of the run.
Result<> block_device_interrupt_signals(Platform& platform = linux_platform());

// The four bytes at `offset` as a little-endian word, or "truncated data".
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

class Device {
 public:
  static Result<Device> open(std::string_view path, Platform& platform = linux_platform());

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  Result<> initialize() const;
  Result<> replay_configuration(std::span<const std::uint8_t> image) const;

  Result<std::uint32_t> read_config(std::uint32_t offset) const;
  Result<> write_config(std::uint32_t offset, std::uint32_t value) const;
  Result<> check_offset(std::uint32_t offset) const;

  Result<> set_mark(std::uint32_t mark) const;
  Result<> wait_mark(std::uint32_t offset, std::uint32_t expected,
                     std::chrono::nanoseconds timeout) const;
  Result<> wait_autoloader(std::chrono::nanoseconds timeout) const;

  Result<> attach_buffer(std::uint32_t index, const std::uint8_t* address, std::size_t length) const;
  void detach_buffer(std::uint32_t index) const noexcept;

  Result<MailboxMessage> mailbox(const MailboxMessage& message) const;
  Result<> ioctl_value(std::uint64_t number, std::uint64_t value, std::string_view operation) const;
  Result<> ioctl_pointer(std::uint64_t number, const void* address,
                         std::string_view operation) const;

  Platform& platform() const { return *platform_; }

 private:
  Device(Platform& platform, int fd, std::uint8_t* config)
      : platform_(&platform), fd_(fd), config_(config) {}
  void release() noexcept;

  Platform* platform_;
  int fd_ = -1;
  std::uint8_t* config_ = nullptr;
};

// A pinned host buffer: private, anonymous, populated and zero-filled when made, unmapped when
// released.
class MappedBuffer {
 public:
  static Result<MappedBuffer> create(std::size_t size, Platform& platform = linux_platform());

  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer();

  std::span<std::uint8_t> bytes_mut() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  MappedBuffer(Platform& platform, std::uint8_t* data, std::size_t size)
      : platform_(&platform), data_(data), size_(size) {}
  void release() noexcept;

  Platform* platform_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One host buffer attached to the device under an index; detached when released. The buffer's
// owner keeps it mapped until the attachment is gone.
class BufferAttachment {
 public:
  static Result<BufferAttachment> create(const Device& device, std::uint32_t index,
                                         const std::uint8_t* address, std::size_t size);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&&) = delete;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

 private:
  BufferAttachment(const Device& device, std::uint32_t index) : device_(&device), index_(index) {}

  const Device* device_;
  std::uint32_t index_;
};

// Parks the exchange-buffer control registers and clears the ccsr streaming bits while tile images
// are streamed; gives them back on request and, silently, when released.
class ExchangeBufferGuard {
 public:
  static Result<ExchangeBufferGuard> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();

  Result<> restore_primary() const;
  Result<> restore_all() const;

  std::uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  ExchangeBufferGuard(const Device& device, std::array<std::uint32_t, xb::instances> operational,
                      std::uint32_t saved_ccsr)
      : device_(&device), operational_(operational), saved_ccsr_(saved_ccsr) {}

  const Device* device_;
  std::array<std::uint32_t, xb::instances> operational_;
  std::uint32_t saved_ccsr_;
};

// Cuts a tile image into 1024-byte tile frames.
Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                             std::span<const std::uint8_t> image);

// Installs the secondary bootloader and streams an application's tile images to it.
class Loader {
 public:
  static Result<Loader> create(const Device& device, std::span<const std::uint8_t> bootloader_elf);

  Loader(Loader&&) noexcept = default;
  Loader& operator=(Loader&&) noexcept = default;
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  Result<> load(const Application& app, std::uint32_t final_mark) const;
  Result<> install_bootloader(std::size_t tile_count) const;

  // The bootloader segment's bytes, padded with zeros to a multiple of 1024.
  std::span<const std::uint8_t> bootloader() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

// Runs a package's host exchange protocol on a device where the application has just been loaded.
class HostSession {
 public:
  // The session's mapped pages by the package's page numbers, which a package may choose so that
  // an unkeyed hash would put them all in one bucket chain.
  using Pages = std::unordered_map<std::uint32_t, MappedBuffer, SeededHash>;

  static Result<HostSession> create(const Device& device, HostExchange protocol);

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  Result<> start();
  Result<std::vector<std::uint8_t>> invoke(std::string_view name,
                                           std::span<const std::uint8_t> input);

  bool attached() const { return attached_; }

 private:
  HostSession(const Device& device, HostExchange protocol, Pages pages)
      : device_(&device), protocol_(std::move(protocol)), pages_(std::move(pages)) {}

  Result<> attach();
  void detach_all() noexcept;

  const Device* device_;
  HostExchange protocol_;
  Pages pages_;
  bool attached_ = false;
};

}  // namespace zoa::driver
