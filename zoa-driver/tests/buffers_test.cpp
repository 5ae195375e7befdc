/*
 * Checks the exchange-buffer register layout and the RAII wrappers for exchange buffers, pinned
 * host memory and buffer attachments against a FakeDevice whose trace records each register
 * access, mapping and ioctl. The helpers parking and restoring build the exact trace the guard
 * must produce, so tests compare whole call sequences in order rather than only final register
 * values.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_device.h"
#include "zoa/driver.h"

namespace zoa::driver {
namespace {

using testing::FakeDevice;
using Lines = std::vector<std::string>;

// Clears the trace after opening so each test's expectations see only the calls it makes itself,
// not the open sequence.
Device open_ok(FakeDevice& fake) {
  auto device = Device::open("/dev/zoa0", fake);
  EXPECT_TRUE(device.has_value());
  fake.trace.clear();
  return std::move(*device);
}

// Instances 0 to 7 and 8 to 15 form two banks, each stepping by 0x400 from its base: 0x5404 + 7 *
// 0x400 = 0x7004, and 0x1B804 + 7 * 0x400 = 0x1D404.
TEST(ExchangeBufferRegisters, AddressesAndControlWords) {
  const std::pair<std::size_t, std::uint32_t> addresses[] = {
      {0, 0x5404}, {1, 0x5804}, {7, 0x7004}, {8, 0x1B804}, {9, 0x1BC04}, {15, 0x1D404}};
  for (auto [instance, offset] : addresses) EXPECT_EQ(xb::address(instance), offset) << instance;
  const std::pair<std::uint32_t, std::uint32_t> words[] = {
      {0, 0x00000002}, {1, 0x0020820A}, {63, 0x07FFFFFA}, {64, 0x00000002}, {65, 0x0020820A},
      // Only the low six bits count: 0xFFFFFFFF is 63.
      {0xFFFFFFFF, 0x07FFFFFA}};
  for (auto [request_id, word] : words) EXPECT_EQ(xb::control(request_id), word) << request_id;
}

// What the guard writes when it parks, and when it restores everything.
Lines parking(std::uint32_t ccsr) {
  // Parking first reads CCSR so the guard can later restore the exact value it found.
  Lines out{fmt::format("read 0x2000 -> 0x{:x}", ccsr)};
  for (std::size_t i = 0; i < 16; ++i) out.push_back(fmt::format("write 0x{:x} = 0x7fffffa", xb::address(i)));
  // Bits 0x402 are cleared and the rest kept: 0xFFFFFFFF becomes 0xFFFFFBFD, as the next tests
  // also check.
  std::uint32_t cleared = ccsr & ~0x402u;
  out.push_back(fmt::format("write 0x2000 = 0x{:x}", cleared));
  out.push_back(fmt::format("read 0x2000 -> 0x{:x}", cleared));
  return out;
}

// The first eight instances get control(0) and the other eight control(1), then the saved CCSR is
// written back and read to confirm it.
Lines restoring(std::uint32_t ccsr) {
  Lines out;
  for (std::size_t i = 0; i < 16; ++i) {
    out.push_back(fmt::format("write 0x{:x} = 0x{:x}", xb::address(i), i < 8 ? 0x2 : 0x20820A));
  }
  out.push_back(fmt::format("write 0x2000 = 0x{:x}", ccsr));
  out.push_back(fmt::format("read 0x2000 -> 0x{:x}", ccsr));
  return out;
}

TEST(ExchangeBufferGuard, ParksThenRestoresOnRelease) {
  // The four CCSR values cover the 0x402 bits clear, exactly set, set among all ones, and mixed
  // with unrelated bits.
  for (std::uint32_t ccsr : {0x00000000u, 0x00000402u, 0xFFFFFFFFu, 0x12345678u}) {
    SCOPED_TRACE(ccsr);
    FakeDevice fake;
    Device device = open_ok(fake);
    // Whatever the registers held before, restoring gives the computed operational words.
    for (std::size_t i = 0; i < 16; ++i) fake.registers[xb::address(i)] = 0x55;
    fake.registers[reg::ccsr] = ccsr;
    {
      auto guard = ExchangeBufferGuard::create(device);
      ASSERT_TRUE(guard.has_value());
      EXPECT_EQ(guard->saved_ccsr(), ccsr);
      EXPECT_EQ(fake.trace, parking(ccsr));
      fake.trace.clear();
    }
    EXPECT_EQ(fake.trace, restoring(ccsr));
    EXPECT_EQ(fake.reg(reg::ccsr), ccsr);
  }
}

TEST(ExchangeBufferGuard, RestorePrimaryLeavesSecondaryParked) {
  FakeDevice fake;
  Device device = open_ok(fake);
  fake.registers[reg::ccsr] = 0xFFFFFFFF;
  auto guard = ExchangeBufferGuard::create(device);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(fake.reg(reg::ccsr), 0xFFFFFBFDu);
  fake.trace.clear();
  ASSERT_TRUE(guard->restore_primary().has_value());
  // Eight lines means only the eight primary control words are written; CCSR is neither read nor
  // written.
  EXPECT_EQ(fake.trace.size(), 8u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(fake.reg(xb::address(i)), i < 8 ? 0x2u : 0x07FFFFFAu) << i;
  }
  EXPECT_EQ(fake.reg(reg::ccsr), 0xFFFFFBFDu);
  ASSERT_TRUE(guard->restore_all().has_value());
  EXPECT_EQ(fake.reg(reg::ccsr), 0xFFFFFFFFu);
}

TEST(ExchangeBufferGuard, ExplicitRestoreIsRepeatedOnRelease) {
  FakeDevice fake;
  Device device = open_ok(fake);
  {
    auto guard = ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard.has_value());
    fake.trace.clear();
    ASSERT_TRUE(guard->restore_all().has_value());
  }
  // The explicit restore_all and the guard's release each produce one full restore sequence, so
  // the expected trace is the sequence twice.
  Lines twice = restoring(0);
  Lines once = restoring(0);
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(fake.trace, twice);
}

TEST(ExchangeBufferGuard, MovedGuardRestoresOnce) {
  FakeDevice fake;
  Device device = open_ok(fake);
  {
    auto guard = ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard.has_value());
    ExchangeBufferGuard moved = std::move(*guard);
    fake.trace.clear();
  }
  // Only one restore sequence appears, so the moved-from guard releases nothing.
  EXPECT_EQ(fake.trace, restoring(0));
}

TEST(MappedBuffer, IsZeroWhateverThePlatformGaveAndUnmapsOnRelease) {
  FakeDevice fake;
  {
    auto buffer = MappedBuffer::create(100, fake);
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(buffer->size(), 100u);
    auto bytes = buffer->bytes_mut();
    // The fake fills new pinned memory with 0xA5, so all zeros here shows the buffer clears what
    // the platform returned.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    MappedBuffer moved = std::move(*buffer);
    EXPECT_EQ(moved.size(), 100u);
  }
  // Exactly one map and one unmap of 0x64 (100 bytes): the moved-from buffer does not unmap again.
  EXPECT_EQ(fake.trace, (Lines{"map pinned 0x64", "unmap pinned 0x64"}));
  EXPECT_EQ(fake.pinned_mappings(), 0u);
}

TEST(MappedBuffer, RealMappingsAreZeroAndEmptyOnesFail) {
  // Uses the real platform; 3 * 4096 + 5 = 12293 bytes spans a partial fourth page, and the last
  // byte must still be writable.
  auto buffer = MappedBuffer::create(3 * 4096 + 5);
  ASSERT_TRUE(buffer.has_value());
  auto bytes = buffer->bytes_mut();
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
  bytes.back() = 1;  // writable to its last byte

  auto empty = MappedBuffer::create(0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "allocate pinned host buffer: " + SystemError{EINVAL}.text());
}

TEST(BufferAttachment, DetachesItsIndexOnRelease) {
  FakeDevice fake;
  Device device = open_ok(fake);
  std::uint8_t page[32];
  {
    auto attachment = BufferAttachment::create(device, 3, page, sizeof page);
    ASSERT_TRUE(attachment.has_value());
    BufferAttachment moved = std::move(*attachment);
  }
  // The moved-from attachment issues no detach; only the moved-to one detaches index 3 on release.
  EXPECT_EQ(fake.trace, (Lines{"ioctl attach host buffer 3 size=0x20", "ioctl detach 3"}));
}

TEST(BufferAttachment, FailureAttachesNothing) {
  FakeDevice fake;
  fake.request_faults.push_back({request::attach_host_buffer});
  Device device = open_ok(fake);
  std::uint8_t page[32];
  auto attachment = BufferAttachment::create(device, 3, page, sizeof page);
  ASSERT_FALSE(attachment.has_value());
  EXPECT_EQ(attachment.error().message(), "attach host buffer: " + SystemError{EIO}.text());
  // After a failed attach no detach follows, so nothing is undone that was never attached.
  EXPECT_EQ(fake.trace, (Lines{"ioctl attach host buffer 3 size=0x20 -> fail"}));
}

}  // namespace
}  // namespace zoa::driver
