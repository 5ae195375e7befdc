/*
 * Three move-only owners of device-facing resources. MappedBuffer holds a zeroed host mapping and
 * unmaps it through the Platform that made it. BufferAttachment stands for one host buffer index
 * attached to a Device and detaches it when destroyed. ExchangeBufferGuard parks all sixteen
 * exchange-buffer control registers and clears the ccsr streaming bits; it writes the operational
 * words and the saved ccsr back when destroyed. A moved-from object is left with a null data
 * pointer or device, so only one owner releases. Each create returns the first failing step's
 * error instead of a half-built object.
 */
#include <cstring>

#include "zoa/driver.h"

namespace zoa::driver {

Result<MappedBuffer> MappedBuffer::create(std::size_t size, Platform& platform) {
  auto mapped = platform.map_pinned(size);
  if (!mapped) return std::unexpected(DriverError::io("allocate pinned host buffer", mapped.error()));
  // A fresh anonymous mapping is zero already, but the device is promised zeros whatever the
  // platform handed back.
  std::memset(*mapped, 0, size);
  return MappedBuffer(platform, *mapped, size);
}

// Emptying `other` turns its later release() into a no-op, so the mapping is unmapped once.
MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : platform_(other.platform_), data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  // Without this check, release() would unmap the very mapping this object goes on to keep.
  if (this != &other) {
    release();
    platform_ = other.platform_;
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

MappedBuffer::~MappedBuffer() { release(); }

// Can be called again: after the first call data_ is null and nothing is unmapped.
void MappedBuffer::release() noexcept {
  if (data_ != nullptr) platform_->unmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Result<BufferAttachment> BufferAttachment::create(const Device& device, std::uint32_t index,
                                                  const std::uint8_t* address, std::size_t size) {
  // attach_buffer refuses empty lengths and lengths over 32 bits before any ioctl. On failure no
  // object exists, so nothing gets detached.
  if (auto r = device.attach_buffer(index, address, size); !r) return std::unexpected(r.error());
  return BufferAttachment(device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(other.device_), index_(other.index_) {
  // Only device_ is cleared: a null device alone stops the destructor from detaching.
  other.device_ = nullptr;
}

BufferAttachment::~BufferAttachment() {
  // detach_buffer is noexcept and ignores the ioctl result, so a failed detach is silent.
  if (device_ != nullptr) device_->detach_buffer(index_);
}

Result<ExchangeBufferGuard> ExchangeBufferGuard::create(const Device& device) {
  auto saved = device.read_config(reg::ccsr);
  if (!saved) return std::unexpected(saved.error());
  std::array<std::uint32_t, xb::instances> operational{};
  // A failed write returns at once without a guard, so registers parked before it stay parked.
  for (std::size_t i = 0; i < xb::instances; ++i) {
    // i / 8 gives request id 0 to instances 0-7 and 1 to 8-15. For example, instance 9 gets
    // control(1) = 0x2 | 0x8 | 0x200 | 0x8000 | 0x200000 = 0x20820A.
    operational[i] = xb::control(static_cast<std::uint32_t>(i / xb::primary_instances));
    if (auto r = device.write_config(xb::address(i), xb::control(xb::parked_request)); !r) {
      return std::unexpected(r.error());
    }
  }
  // The unmodified value is kept in `saved`, so restore_all can write back bits 1 and 10 exactly
  // as they were.
  if (auto r = device.write_config(reg::ccsr, *saved & ~xb::ccsr_streaming_bits); !r) {
    return std::unexpected(r.error());
  }
  // The value read back is discarded; only a failed read is reported.
  if (auto r = device.read_config(reg::ccsr); !r) return std::unexpected(r.error());
  return ExchangeBufferGuard(device, operational, *saved);
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(other.device_), operational_(other.operational_), saved_ccsr_(other.saved_ccsr_) {
  other.device_ = nullptr;
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  // Errors are dropped here; call restore_all directly to learn whether the restore worked.
  if (device_ != nullptr) (void)restore_all();
}

// Rewrites instances 0-7 only, leaving 8-15 parked and the streaming bits still cleared.
Result<> ExchangeBufferGuard::restore_primary() const {
  for (std::size_t i = 0; i < xb::primary_instances; ++i) {
    if (auto r = device_->write_config(xb::address(i), operational_[i]); !r) return r;
  }
  return {};
}

Result<> ExchangeBufferGuard::restore_all() const {
  // Stops at the first failed write, so later registers and ccsr keep their parked values.
  for (std::size_t i = 0; i < xb::instances; ++i) {
    if (auto r = device_->write_config(xb::address(i), operational_[i]); !r) return r;
  }
  if (auto r = device_->write_config(reg::ccsr, saved_ccsr_); !r) return r;
  if (auto r = device_->read_config(reg::ccsr); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace zoa::driver
