/*
 * Device owns the open device file and its mapped configuration window, and every other method
 * reaches the hardware through these and the Platform. Register accesses are checked against the
 * window, and each ioctl goes through ioctl_value, which counts any non-zero result as failure.
 * open attaches the ZOA and sets its ID before returning the Device; initialize then runs the
 * reset exchange over the mailbox. The wait methods poll a register on the platform's monotonic
 * clock until a value appears or a deadline passes. read_u32 decodes the little-endian words of a
 * configuration image.
 */
#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "zoa/driver.h"
#include "zoa/support/log.h"

namespace zoa::driver {
namespace {

constexpr std::string_view kTarget = "zoa_driver";

// For example, offset 0x3030 becomes "0x3030" in trace fields.
std::string hex_register(std::uint32_t offset) { return fmt::format("0x{:x}", offset); }

}  // namespace

Result<> block_device_interrupt_signals(Platform& platform) {
  auto blocked = platform.block_all_signals();
  if (!blocked) return std::unexpected(DriverError::io("block device interrupt signals", blocked.error()));
  return {};
}

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // `offset > size` is tested first so that `size - offset` cannot wrap. With 10 bytes, offset 6
  // reads bytes 6-9, while offset 8 leaves 2 bytes and is refused.
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return std::unexpected(DriverError::invalid("truncated data"));
  }
  const std::uint8_t* p = bytes.data() + offset;
  // Little-endian: bytes 01 02 03 04 give 0x04030201.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

Result<Device> Device::open(std::string_view path, Platform& platform) {
  log::info(kTarget, "opening ZOA device", {log::text("path", path)});
  // c_str() would end the path at an embedded NUL, so another file than the one named could be
  // opened.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DriverError::invalid("NUL in path"));
  }
  std::string terminated(path);
  auto fd = platform.open_device(terminated.c_str());
  if (!fd) return std::unexpected(DriverError::io("open ZOA device", fd.error()));
  auto window = platform.map_registers(*fd, window::size);
  if (!window) {
    // The mapping's error is already captured, so closing cannot disturb it.
    platform.close_device(*fd);
    return std::unexpected(DriverError::io("map configuration BAR", window.error()));
  }
  // From here the Device owns descriptor and window, so an ioctl failure below releases both when
  // `device` is destroyed.
  Device device(platform, *fd, *window);
  if (auto r = device.ioctl_value(request::attach_zoa, 0, "attach ZOA"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = device.ioctl_value(request::set_zoa_id, 0, "set ZOA ID"); !r) {
    return std::unexpected(r.error());
  }
  log::info(kTarget, "ZOA device attached", {log::text("path", path)});
  return device;
}

Device::Device(Device&& other) noexcept
    : platform_(other.platform_), fd_(other.fd_), config_(other.config_) {
  // A descriptor of -1 and a null window make the moved-from object's release() do nothing.
  other.fd_ = -1;
  other.config_ = nullptr;
}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    release();
    platform_ = other.platform_;
    fd_ = other.fd_;
    config_ = other.config_;
    other.fd_ = -1;
    other.config_ = nullptr;
  }
  return *this;
}

Device::~Device() { release(); }

void Device::release() noexcept {
  // The window is unmapped before the descriptor is closed, and both fields are reset so a second
  // call does nothing.
  if (config_ != nullptr) platform_->unmap(config_, window::size);
  if (fd_ >= 0) platform_->close_device(fd_);
  config_ = nullptr;
  fd_ = -1;
}

Result<> Device::initialize() const {
  log::info(kTarget, "initializing ZOA device");
  // Monitoring stays stopped during the reset exchange and is restarted only after the reply
  // passes the check below. If the exchange fails, this method returns with monitoring still
  // stopped.
  if (auto r = ioctl_value(request::stop_monitoring, 0, "stop monitoring"); !r) return r;

  MailboxMessage reset;
  reset.words[0] = mailbox::reset_request;
  auto reply = mailbox(reset);
  if (!reply) return std::unexpected(reply.error());
  // Only the upper 16 bits are compared, so any reply whose first word starts with 0x4078 is
  // accepted, whatever its low half.
  if ((reply->words[0] & mailbox::kind_mask) != (mailbox::reset_request & mailbox::kind_mask)) {
    return std::unexpected(DriverError::invalid("unexpected ZCU reset response"));
  }

  if (auto r = ioctl_value(request::start_monitoring, 0, "start monitoring"); !r) return r;
  if (auto r = ioctl_value(request::accumulate_errors, 0, "accumulate errors"); !r) return r;
  if (auto r = ioctl_value(request::notify_reset, 0, "notify reset"); !r) return r;
  // The identifier is a 32-bit zero but the request is sized for 8 bytes: zero both readings.
  std::array<std::uint8_t, secondary_id_bytes> identifier{};
  if (auto r = ioctl_pointer(request::set_secondary_zoa_id, identifier.data(), "set secondary ZOA ID");
      !r) {
    return r;
  }
  log::info(kTarget, "ZOA device initialized");
  return {};
}

Result<> Device::replay_configuration(std::span<const std::uint8_t> image) const {
  if (image.size() < configuration::header_bytes ||
      std::memcmp(image.data(), configuration::magic.data(), configuration::magic.size()) != 0) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  // The header is the 8-byte magic, then the record count as a little-endian word at offset 8.
  auto count = read_u32(image, configuration::magic.size());
  if (!count) return std::unexpected(count.error());
  log::info(kTarget, "replaying device configuration",
            {log::integer("register_writes", static_cast<std::uint64_t>(*count))});
  // Computed in 64 bits, so a count near 2^32 cannot wrap. The size must match exactly: a count of
  // 3 needs 12 + 8 * 3 = 36 bytes.
  std::uint64_t expected_size =
      configuration::header_bytes + configuration::record_bytes * static_cast<std::uint64_t>(*count);
  if (image.size() != expected_size) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  for (std::size_t k = 0; k < *count; ++k) {
    std::size_t at = configuration::header_bytes + configuration::record_bytes * k;
    auto offset = read_u32(image, at);
    if (!offset) return std::unexpected(offset.error());
    auto value = read_u32(image, at + 4);
    if (!value) return std::unexpected(value.error());
    // Each record passes through write_config's offset check. A bad record stops the replay with
    // the earlier writes already on the device.
    if (auto r = write_config(*offset, *value); !r) return r;
  }
  return {};
}

Result<> Device::check_offset(std::uint32_t offset) const {
  // Accepts 4-aligned offsets from 0 up to 0x7FFFC, the last whole word of the 0x80000-byte
  // window.
  if (offset % 4 != 0 || offset > window::last_offset) {
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

Result<std::uint32_t> Device::read_config(std::uint32_t offset) const {
  if (auto r = check_offset(offset); !r) return std::unexpected(r.error());
  return platform_->read_register(config_, offset);
}

Result<> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  if (auto r = check_offset(offset); !r) return r;
  platform_->write_register(config_, offset, value);
  return {};
}

Result<> Device::set_mark(std::uint32_t mark) const {
  // A mark must fit the 16 bits that wait_mark compares; 0xFFFF is the largest.
  if (mark > reg::largest_mark) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  return write_config(reg::first_mark, mark);
}

Result<> Device::wait_mark(std::uint32_t offset, std::uint32_t expected,
                           std::chrono::nanoseconds timeout) const {
  // The trace fields are built only when trace is enabled, so polling costs no formatting
  // otherwise.
  if (log::enabled(kTarget, log::Level::Trace)) {
    auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    log::trace(kTarget, "waiting for HSP mark",
               {log::display("register", hex_register(offset)), log::integer("expected", expected),
                log::integer("timeout_ms", static_cast<std::uint64_t>(timeout_ms))});
  }
  auto deadline = platform_->monotonic_now() + timeout;
  // The register is read before the clock is checked, so a zero time-out still succeeds when the
  // mark is already there. On a time-out, the message gives the last value seen.
  for (;;) {
    auto value = read_config(offset);
    if (!value) return std::unexpected(value.error());
    std::uint32_t observed = *value & reg::mark_mask;
    if (observed == expected) {
      if (log::enabled(kTarget, log::Level::Trace)) {
        log::trace(kTarget, "observed HSP mark",
                   {log::display("register", hex_register(offset)), log::integer("observed", observed)});
      }
      return {};
    }
    if (platform_->monotonic_now() >= deadline) {
      return std::unexpected(DriverError::timeout(
          fmt::format("HSP register 0x{:x}: expected {}, observed {}", offset, expected, observed)));
    }
    platform_->sleep_for(timing::poll_interval);
  }
}

Result<> Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
  auto deadline = platform_->monotonic_now() + timeout;
  for (;;) {
    auto status = read_config(reg::autoloader_status);
    if (!status) return std::unexpected(status.error());
    // Done once the busy bit 0x100 reads clear; the other status bits are ignored.
    if ((*status & reg::autoloader_busy) == 0) return {};
    if (platform_->monotonic_now() >= deadline) {
      return std::unexpected(DriverError::timeout("hardware autoloader"));
    }
    platform_->sleep_for(timing::poll_interval);
  }
}

Result<> Device::attach_buffer(std::uint32_t index, const std::uint8_t* address,
                               std::size_t length) const {
  // The 32-bit size field of AttachBufferData cannot hold more, so larger lengths are refused
  // before the narrowing cast.
  if (length > 0xFFFFFFFFu) return std::unexpected(DriverError::invalid("host buffer too large"));
  if (length == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  AttachBufferData data;
  data.index = index;
  data.size = static_cast<std::uint32_t>(length);
  data.address = reinterpret_cast<std::uintptr_t>(address);
  return ioctl_pointer(request::attach_host_buffer, &data, "attach host buffer");
}

// The index goes by value, not as a record address; errors are ignored so that destructors and
// unwinding can call this.
void Device::detach_buffer(std::uint32_t index) const noexcept {
  (void)platform_->ioctl(fd_, request::detach_host_buffer, index);
}

Result<MailboxMessage> Device::mailbox(const MailboxMessage& message) const {
  // The driver receives the addresses of the two local records, which stay alive until the ioctl
  // returns.
  MailboxMessage sent = message;
  MailboxMessage received;
  MailboxArgument argument;
  argument.sent = reinterpret_cast<std::uintptr_t>(&sent);
  argument.received = reinterpret_cast<std::uintptr_t>(&received);
  if (auto r = ioctl_pointer(request::mailbox, &argument, "ZCU mailbox transaction"); !r) {
    return std::unexpected(r.error());
  }
  return received;
}

Result<> Device::ioctl_value(std::uint64_t number, std::uint64_t value,
                             std::string_view operation) const {
  // A negative result becomes a system error; a positive one becomes io_result's "returned N
  // instead of 0".
  auto result = platform_->ioctl(fd_, number, value);
  if (!result) return std::unexpected(DriverError::io(std::string(operation), result.error()));
  if (*result != 0) return std::unexpected(DriverError::io_result(std::string(operation), *result));
  return {};
}

Result<> Device::ioctl_pointer(std::uint64_t number, const void* address,
                               std::string_view operation) const {
  // The record's address is passed as the ioctl's integer argument.
  return ioctl_value(number, reinterpret_cast<std::uintptr_t>(address), operation);
}

}  // namespace zoa::driver
