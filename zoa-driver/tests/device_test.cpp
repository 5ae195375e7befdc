/*
 * Exercises Device against the recording FakeDevice: opening and its unwinding on failure, the
 * initialization request sequence, checked register access, mark and autoloader polling,
 * configuration image replay, host buffer attachment and the text of driver errors. Most tests
 * compare the fake's trace line by line, so both which platform calls happen and their order are
 * checked. Time advances only through the fake's sleeps, so timeouts of seconds run instantly and
 * sleep counts are exact. LogCapture checks which log events were emitted and with which fields.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fake_device.h"
#include "log_capture.h"
#include "zoa/driver.h"

namespace zoa::driver {
namespace {

using testing::FakeDevice;
using testing::LogCapture;
using Lines = std::vector<std::string>;

// The platform's text for EIO, the error a RequestFault reports by default.
std::string eio() { return SystemError{EIO}.text(); }

// Clears the trace after a successful open so each test sees only its own calls.
Device open_ok(FakeDevice& fake) {
  auto device = Device::open("/dev/zoa0", fake);
  EXPECT_TRUE(device.has_value()) << device.error().message();
  fake.trace.clear();
  return std::move(*device);
}

// In the Linux ioctl encoding the top two bits give the direction, the next fourteen the argument
// size, then the type byte and the number: 0xC008ED0A is read-write, 8 bytes, type 0xED, number
// 0x0A, while 0x0000ED22 carries no argument and 0x4004ED2D is a 4-byte write.
TEST(RequestNumbers, FollowTheLinuxEncoding) {
  struct Row {
    std::uint64_t number;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {request::attach_zoa, 0xC008ED0A},        {request::set_zoa_id, 0xC008ED0E},
      {request::stop_monitoring, 0x0000ED22},   {request::mailbox, 0xC008ED1F},
      {request::start_monitoring, 0x0000ED23},  {request::accumulate_errors, 0x0000ED24},
      {request::notify_reset, 0x4004ED2D},      {request::set_secondary_zoa_id, 0x4008ED2F},
      {request::attach_host_buffer, 0xC008ED0B}, {request::detach_host_buffer, 0xC008ED0C},
  };
  for (const auto& row : rows) EXPECT_EQ(row.number, row.expected) << std::hex << row.expected;
}

// Opening maps a 0x80000-byte register window after the descriptor and issues attach then set ID;
// release undoes in reverse, unmapping the window before closing the descriptor.
TEST(DeviceOpen, AttachesThenReleasesWindowBeforeDescriptor) {
  FakeDevice fake;
  {
    auto device = Device::open("/dev/zoa0", fake);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(fake.trace, (Lines{"open /dev/zoa0", "map window 0x80000", "ioctl attach ZOA 0",
                                 "ioctl set ZOA ID 0"}));
    fake.trace.clear();
  }
  EXPECT_EQ(fake.trace, (Lines{"unmap window", "close"}));
  EXPECT_TRUE(fake.open_fds.empty());
}

TEST(DeviceOpen, MovedFromDeviceReleasesNothing) {
  FakeDevice fake;
  {
    Device a = open_ok(fake);
    // Moving transfers the descriptor and window without any platform call, and only one release
    // sequence appears afterwards.
    Device b = std::move(a);
    EXPECT_TRUE(fake.trace.empty());
  }
  EXPECT_EQ(fake.trace, (Lines{"unmap window", "close"}));
}

TEST(DeviceOpen, FailuresLeaveNothingOpen) {
  struct Row {
    const char* name;
    std::function<void(FakeDevice&)> setup;
    std::string message;
    Lines trace;
    Lines causes;
  };
  // Each row fails one step of open; the trace shows every earlier step undone in reverse order
  // and open_fds ends empty.
  const std::vector<Row> rows = {
      {"open", [](FakeDevice& f) { f.open_error = ENOENT; },
       "open ZOA device: " + SystemError{ENOENT}.text(), {"open /dev/zoa0"},
       {SystemError{ENOENT}.text()}},
      // The mapping's error is reported, not what closing the descriptor left in errno.
      {"map", [](FakeDevice& f) { f.map_registers_error = ENODEV; },
       "map configuration BAR: " + SystemError{ENODEV}.text(),
       {"open /dev/zoa0", "map window 0x80000", "close"},
       {SystemError{ENODEV}.text()}},
      {"attach", [](FakeDevice& f) { f.request_faults.push_back({request::attach_zoa}); },
       "attach ZOA: " + eio(),
       {"open /dev/zoa0", "map window 0x80000", "ioctl attach ZOA 0 -> fail", "unmap window",
        "close"},
       {eio()}},
      {"set id", [](FakeDevice& f) { f.request_faults.push_back({request::set_zoa_id}); },
       "set ZOA ID: " + eio(),
       {"open /dev/zoa0", "map window 0x80000", "ioctl attach ZOA 0", "ioctl set ZOA ID 0 -> fail",
        "unmap window", "close"},
       {eio()}},
      // A positive result is a failure too, and says so instead of quoting a stale errno; no
      // system error lies behind it, so the message stands alone without a repeated cause.
      {"positive", [](FakeDevice& f) { f.request_faults.push_back({request::attach_zoa, 1, 0, 3}); },
       "attach ZOA: driver returned 3 instead of 0",
       {"open /dev/zoa0", "map window 0x80000", "ioctl attach ZOA 0 -> 3", "unmap window", "close"},
       {}},
  };
  // A fresh fake per row keeps request counts and faults from leaking between rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDevice fake;
    row.setup(fake);
    auto device = Device::open("/dev/zoa0", fake);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().kind, DriverErrorKind::Io);
    EXPECT_EQ(device.error().message(), row.message);
    EXPECT_EQ(device.error().causes(), row.causes);
    EXPECT_EQ(fake.trace, row.trace);
    EXPECT_TRUE(fake.open_fds.empty());
  }
}

TEST(DeviceOpen, IoErrorNamesTheSystemErrorAsCause) {
  FakeDevice fake;
  fake.open_error = ENOENT;
  // open fails here, so error() is valid; source keeps the numeric code as well as its text.
  auto error = Device::open("/nowhere", fake).error();
  EXPECT_EQ(error.causes(), (Lines{SystemError{ENOENT}.text()}));
  ASSERT_TRUE(error.source.has_value());
  EXPECT_EQ(error.source->code, ENOENT);
}

TEST(DeviceOpen, PathWithNulFailsAfterTheEventBeforeAnySystemCall) {
  LogCapture log;
  FakeDevice fake;
  // The view is ten characters long and holds a NUL at index 8; open must reject it before any
  // platform call, yet after logging that it is opening.
  auto device = Device::open(std::string_view("/dev/zoa\0x", 10), fake);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().message(), "invalid device data: NUL in path");
  EXPECT_TRUE(fake.trace.empty());
  EXPECT_TRUE(log.contains("opening ZOA device")) << log.lines();
  EXPECT_FALSE(log.contains("ZOA device attached"));
}

TEST(DeviceInitialize, IssuesTheRequestsInOrder) {
  FakeDevice fake;
  Device device = open_ok(fake);
  // The mailbox reply buffer must be zero when the request is issued, which the fake records as
  // reply=zero.
  ASSERT_TRUE(device.initialize().has_value());
  EXPECT_EQ(fake.trace, (Lines{
                            "ioctl stop monitoring 0",
                            "ioctl mailbox 0x4078020e 0 0 0 0 reply=zero",
                            "ioctl start monitoring 0",
                            "ioctl accumulate errors 0",
                            "ioctl notify reset 0",
                            // Eight zero bytes: enough for either reading of the request's size.
                            "ioctl set secondary ZOA ID 0000000000000000",
                        }));
}

// Replies sharing the high half 0x4078 pass whatever their low half; 0x40790000 differs in the
// high half and 0x0000020E matches only the low half, so both are refused.
TEST(DeviceInitialize, MailboxReplyKindDecides) {
  struct Row {
    std::uint32_t reply;
    bool accepted;
  };
  for (const Row row : {Row{0x4078FFFF, true}, Row{0x40780000, true}, Row{0x40790000, false},
                        Row{0x0000020E, false}}) {
    SCOPED_TRACE(row.reply);
    FakeDevice fake;
    fake.mailbox_reply = row.reply;
    Device device = open_ok(fake);
    auto r = device.initialize();
    EXPECT_EQ(r.has_value(), row.accepted);
    if (!row.accepted) {
      EXPECT_EQ(r.error().message(), "invalid device data: unexpected ZCU reset response");
      // Two requests: stop monitoring and the mailbox; initialization stops before start
      // monitoring.
      EXPECT_EQ(fake.trace.size(), 2u);  // nothing after the mailbox
    }
  }
}

TEST(DeviceInitialize, StopsAtTheFirstFailingRequest) {
  struct Row {
    std::uint64_t number;
    std::string operation;
    std::size_t requests;
  };
  // The requests column is the failing request's position: the trace holds it and every request
  // before it, and none after.
  const Row rows[] = {
      {request::stop_monitoring, "stop monitoring", 1},
      {request::mailbox, "ZCU mailbox transaction", 2},
      {request::start_monitoring, "start monitoring", 3},
      {request::accumulate_errors, "accumulate errors", 4},
      {request::notify_reset, "notify reset", 5},
      {request::set_secondary_zoa_id, "set secondary ZOA ID", 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operation);
    FakeDevice fake;
    fake.request_faults.push_back({row.number});
    Device device = open_ok(fake);
    auto r = device.initialize();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.operation + ": " + eio());
    EXPECT_EQ(fake.trace.size(), row.requests);
  }
}

TEST(DeviceRegisters, OffsetsAreCheckedBeforeAnyAccess) {
  struct Row {
    std::uint32_t offset;
    const char* error;  // nullptr: accepted
  };
  // 0x7FFFC is the last aligned word inside the 0x80000 window; 0x80000 is just past it, 0x2002 is
  // misaligned, and the top aligned 32-bit offset is refused as well.
  const Row rows[] = {
      {0, nullptr},
      {0x7FFFC, nullptr},
      {0x80000, "invalid device data: configuration offset 0x80000"},
      {0x2002, "invalid device data: configuration offset 0x2002"},
      {0xFFFFFFFC, "invalid device data: configuration offset 0xfffffffc"},
  };
  FakeDevice fake;
  Device device = open_ok(fake);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.offset);
    fake.trace.clear();
    // The write comes first so an accepted offset reads back 5.
    auto w = device.write_config(row.offset, 5);
    auto r = device.read_config(row.offset);
    if (row.error == nullptr) {
      ASSERT_TRUE(w.has_value());
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, 5u);
      EXPECT_EQ(fake.trace.size(), 2u);
    } else {
      EXPECT_EQ(w.error().message(), row.error);
      EXPECT_EQ(r.error().message(), row.error);
      // A rejected offset produces an error for both calls without touching a register.
      EXPECT_TRUE(fake.trace.empty());
    }
  }
}

TEST(DeviceMarks, SetMarkWritesOnlyTheFirstMarkRegister) {
  FakeDevice fake;
  Device device = open_ok(fake);
  // 0xFFFF is the largest mark accepted; 0x10000 is refused before any write.
  ASSERT_TRUE(device.set_mark(0xFFFF).has_value());
  EXPECT_EQ(fake.trace, (Lines{"write 0x302c = 0xffff"}));
  fake.trace.clear();
  auto r = device.set_mark(0x10000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid device data: HSP mark out of range");
  EXPECT_TRUE(fake.trace.empty());
}

TEST(DeviceMarks, WaitComparesTheLowSixteenBits) {
  FakeDevice fake;
  Device device = open_ok(fake);
  // 0xABCD0007 matches 7 because only its low 16 bits are compared, and the first read matches, so
  // there is no sleep.
  fake.registers[reg::second_mark] = 0xABCD0007;
  ASSERT_TRUE(device.wait_mark(reg::second_mark, 7, std::chrono::seconds(10)).has_value());
  EXPECT_EQ(fake.sleeps, 0u);
}

TEST(DeviceMarks, ZeroTimeoutReadsOnceWithoutSleeping) {
  FakeDevice fake;
  Device device = open_ok(fake);
  fake.registers[reg::second_mark] = 1;
  // With a zero timeout the register is read once and the timeout reports expected and observed in
  // decimal.
  auto r = device.wait_mark(reg::second_mark, 0, std::chrono::nanoseconds(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  EXPECT_EQ(fake.trace, (Lines{"read 0x3030 -> 0x1"}));
  EXPECT_EQ(fake.sleeps, 0u);
}

TEST(DeviceMarks, TimesOutAtTheDeadlinePollingEveryHundredMicroseconds) {
  FakeDevice fake;
  Device device = open_ok(fake);
  // The fake clears a mark only on write, so 0x10005 stays and shows as 5 after masking to 16
  // bits.
  fake.registers[reg::first_mark] = 0x10005;
  auto r = device.wait_mark(reg::first_mark, 3, std::chrono::seconds(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DriverErrorKind::Timeout);
  EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x302c: expected 3, observed 5");
  // 10 s of 100 µs sleeps, and one read after each sleep plus the first.
  EXPECT_EQ(fake.sleeps, 100000u);
  // 10 s / 100 µs = 100000 sleeps, each followed by one read, plus the read before the first
  // sleep.
  EXPECT_EQ(fake.lines_starting("read").size(), 100001u);
}

TEST(DeviceMarks, SucceedsWhenTheMarkArrivesBeforeTheDeadline) {
  FakeDevice fake;
  Device device = open_ok(fake);
  fake.registers[reg::second_mark] = 1;
  int reads = 0;
  // The mark clears just before the fourth read, so three reads see 1 and three sleeps come
  // between them.
  fake.before_read = [&](FakeDevice& f, std::uint32_t) {
    if (++reads == 4) f.registers[reg::second_mark] = 0;
  };
  ASSERT_TRUE(device.wait_mark(reg::second_mark, 0, std::chrono::seconds(10)).has_value());
  EXPECT_EQ(fake.sleeps, 3u);
}

TEST(DeviceMarks, MarkAboveSixteenBitsIsNeverObserved) {
  FakeDevice fake;
  Device device = open_ok(fake);
  fake.registers[reg::second_mark] = 0x10000;
  auto r = device.wait_mark(reg::second_mark, 0x10000, std::chrono::milliseconds(1));
  ASSERT_FALSE(r.has_value());
  // Observed values are masked to 16 bits, so 0x10000 reads as 0 and an expected value of 0x10000
  // can never match.
  EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x3030: expected 65536, observed 0");
}

TEST(DeviceMarks, InvalidRegisterFailsAtTheFirstRead) {
  FakeDevice fake;
  Device device = open_ok(fake);
  // 0x3031 is misaligned, so the wait fails on the offset check instead of timing out.
  auto r = device.wait_mark(0x3031, 0, std::chrono::seconds(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid device data: configuration offset 0x3031");
}

TEST(DeviceMarks, WaitEventsCarryRegisterExpectedAndTimeout) {
  FakeDevice fake;
  Device device = open_ok(fake);
  LogCapture log;
  ASSERT_TRUE(device.wait_mark(reg::second_mark, 0, std::chrono::seconds(10)).has_value());
  // The timeout is logged in milliseconds: 10 s appears as timeout_ms=10000.
  EXPECT_TRUE(log.contains("waiting for HSP mark register=0x3030 expected=0 timeout_ms=10000"))
      << log.lines();
  EXPECT_TRUE(log.contains("observed HSP mark register=0x3030 observed=0")) << log.lines();
}

TEST(DeviceAutoloader, WaitsForTheBusyBitOnly) {
  FakeDevice fake;
  Device device = open_ok(fake);
  // 0xFFFFFEFF has every bit set except the busy bit 0x100, so the first wait returns at once.
  fake.registers[reg::autoloader_status] = 0xFFFFFEFF;
  ASSERT_TRUE(device.wait_autoloader(std::chrono::seconds(2)).has_value());
  fake.registers[reg::autoloader_status] = 0x100;
  auto r = device.wait_autoloader(std::chrono::seconds(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "device timeout: hardware autoloader");
  // All 20000 sleeps come from the second wait: 2 s / 100 µs, while the busy bit stays set because
  // reads never clear it.
  EXPECT_EQ(fake.sleeps, 20000u);
}

// Builds an image as an 8-byte header, a little-endian 32-bit record count, then an offset and a
// value per record, each little-endian, so the total is 12 + 8 * records bytes.
std::vector<std::uint8_t> config_image(std::uint32_t count,
                                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
  std::vector<std::uint8_t> out{'Z', 'O', 'A', 'C', 'F', 'G', '1', 0};
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(count);
  for (auto [offset, value] : records) {
    put(offset);
    put(value);
  }
  return out;
}

TEST(DeviceConfiguration, ReplaysRecordsInFileOrder) {
  FakeDevice fake;
  Device device = open_ok(fake);
  // The same offset appears twice; both writes happen in file order, the later one last.
  auto image = config_image(3, {{0x2000, 1}, {0x10, 0xDEADBEEF}, {0x2000, 2}});
  ASSERT_TRUE(device.replay_configuration(image).has_value());
  EXPECT_EQ(fake.trace,
            (Lines{"write 0x2000 = 0x1", "write 0x10 = 0xdeadbeef", "write 0x2000 = 0x2"}));
}

TEST(DeviceConfiguration, RefusesMalformedImages) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> image;
    std::string error;  // empty: accepted
    std::size_t writes;
  };
  // Eleven bytes is one short of the 12-byte header with the count.
  auto eleven = config_image(0, {});
  eleven.pop_back();
  auto bad_magic = config_image(0, {});
  // Changing one header byte makes the magic check fail.
  bad_magic[6] = '2';
  // A count of 2 needs 28 bytes; 27 and, for the next case, 21 for a count of 1 (which needs 20)
  // are refused because the size must match exactly.
  auto twenty_seven = config_image(2, {{0x10, 1}, {0x14, 2}});
  twenty_seven.pop_back();
  auto trailing = config_image(1, {{0x10, 1}});
  trailing.push_back(0);
  const std::vector<Row> rows = {
      {"empty count", config_image(0, {}), "", 0},
      {"eleven bytes", eleven, "invalid device data: bad configuration image", 0},
      {"wrong magic", bad_magic, "invalid device data: bad configuration image", 0},
      {"short by one", twenty_seven, "invalid device data: bad configuration image size", 0},
      {"trailing byte", trailing, "invalid device data: bad configuration image size", 0},
      // 12 + 8 * 0xFFFFFFFF needs more than 32 bits and must not wrap to a small length.
      {"huge count", config_image(0xFFFFFFFF, {}), "invalid device data: bad configuration image size",
       0},
      {"bad offset midway", config_image(3, {{0x10, 1}, {0x80000, 2}, {0x14, 3}}),
       "invalid device data: configuration offset 0x80000", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDevice fake;
    Device device = open_ok(fake);
    auto r = device.replay_configuration(row.image);
    if (row.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), row.error);
    }
    EXPECT_EQ(fake.lines_starting("write").size(), row.writes);
  }
}

TEST(DeviceConfiguration, ReportsTheCountBeforeCheckingTheSize) {
  FakeDevice fake;
  Device device = open_ok(fake);
  LogCapture log;
  // The count says 2 but only one record follows; the count is logged before the size check
  // refuses the image.
  auto image = config_image(2, {{0x10, 1}});
  EXPECT_FALSE(device.replay_configuration(image).has_value());
  EXPECT_TRUE(log.contains("replaying device configuration register_writes=2")) << log.lines();
}

TEST(ReadU32, ReadsLittleEndianInsideTheData) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  EXPECT_EQ(*read_u32(bytes, 0), 0x04030201u);
  EXPECT_EQ(*read_u32(bytes, 1), 0x05040302u);
  // Offset 2 would need bytes 2 to 5 of a five-byte array, 5 and 6 lie beyond it, and ~0 must not
  // wrap to a small index.
  for (std::size_t offset : {2ul, 5ul, 6ul, ~0ul}) {
    SCOPED_TRACE(offset);
    auto r = read_u32(bytes, offset);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid device data: truncated data");
  }
}

TEST(DeviceBuffers, AttachChecksTheLengthThenIssuesTheRecord) {
  FakeDevice fake;
  Device device = open_ok(fake);
  std::uint8_t page[16];
  // A zero length and 2^32 are both refused before any request reaches the fake.
  auto zero = device.attach_buffer(4, page, 0);
  EXPECT_EQ(zero.error().message(), "invalid device data: empty host buffer");
  auto big = device.attach_buffer(4, page, std::size_t{1} << 32);
  EXPECT_EQ(big.error().message(), "invalid device data: host buffer too large");
  EXPECT_TRUE(fake.trace.empty());
  // 0xFFFFFFFF is the largest length accepted, and it reaches the attach record unchanged along
  // with the index and address.
  ASSERT_TRUE(device.attach_buffer(4, page, 0xFFFFFFFF).has_value());
  ASSERT_EQ(fake.attached.size(), 1u);
  EXPECT_EQ(fake.attached[0].index, 4u);
  EXPECT_EQ(fake.attached[0].size, 0xFFFFFFFFu);
  EXPECT_EQ(fake.attached[0].address, page);
}

TEST(DeviceBuffers, DetachIgnoresFailure) {
  FakeDevice fake;
  fake.request_faults.push_back({request::detach_host_buffer});
  Device device = open_ok(fake);
  // detach_buffer reports nothing; the failure shows only in the trace.
  device.detach_buffer(9);
  EXPECT_EQ(fake.trace, (Lines{"ioctl detach 9 -> fail"}));
}

TEST(Signals, FailureIsReportedWithTheSystemError) {
  FakeDevice fake;
  ASSERT_TRUE(block_device_interrupt_signals(fake).has_value());
  fake.fail_signals = true;
  // The fake's block_all_signals fails with EINVAL once fail_signals is set, and the error carries
  // that system error's text.
  auto r = block_device_interrupt_signals(fake);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "block device interrupt signals: " + SystemError{EINVAL}.text());
}

TEST(DriverErrorText, VariantsShowTheirPrefixesAndCauses) {
  // Wrapped package and ELF errors add a prefix and list the inner message as their only cause;
  // invalid and timeout errors have no cause.
  auto package = DriverError(package::PackageError::invalid("application has no tiles"));
  EXPECT_EQ(package.message(), "package error: invalid package: application has no tiles");
  EXPECT_EQ(package.causes(), (Lines{"invalid package: application has no tiles"}));
  auto elf = DriverError(elf::ReaderError{"not an ELF file"});
  EXPECT_EQ(elf.message(), "ELF error: not an ELF file");
  EXPECT_EQ(elf.causes(), (Lines{"not an ELF file"}));
  EXPECT_TRUE(DriverError::invalid("x").causes().empty());
  EXPECT_TRUE(DriverError::timeout("x").causes().empty());
  EXPECT_EQ(DriverError::timeout("x").message(), "device timeout: x");
}

}  // namespace
}  // namespace zoa::driver
