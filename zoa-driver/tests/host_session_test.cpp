/*
 * Tests HostSession against a simulated device whose trace records every register access, ioctl
 * and pinned mapping. create maps the protocol's pages and checks their whole-page cost against
 * the platform's page size and available memory. start does a mark handshake, attaches pages in
 * attach_order and ends with a second-mark handshake. invoke scatters input slices into pages,
 * writes the command word, runs one handshake per phase and gathers output slices; releasing a
 * started session detaches in reverse and unmaps. The helpers clear the trace after opening and
 * starting, so each expectation covers only the step under test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "fake_device.h"
#include "log_capture.h"
#include "zoa/driver.h"

namespace zoa::driver {
namespace {

using package::HostCall;
using package::HostExchange;
using package::HostSlice;
using testing::FakeDevice;
using testing::LogCapture;
using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Opens through the fake and empties its trace, so the open's own register traffic never shows up
// in a test's expected lines.
Device open_ok(FakeDevice& fake) {
  auto device = Device::open("/dev/zoa0", fake);
  EXPECT_TRUE(device.has_value());
  fake.trace.clear();
  return std::move(*device);
}

// Pages 0 (64 bytes), 1 (32) and 2 (16), attached as 2, 0, 1; the command word at byte 60 of page 0.
HostExchange protocol() {
  HostExchange p;
  // The startup mark only appears in start's log line below; the traced handshake writes 1, not 5.
  p.startup_mark = 5;
  p.command_page = 0;
  p.command_offset = 60;
  p.pages = {{0, 64}, {1, 32}, {2, 16}};
  p.attach_order = {2, 0, 1};
  // One phase and one 8-byte slice at offset 0 of page 1 each way, so echo expects exactly 8 input
  // bytes and returns 8; the command is logged in decimal as 2712847316.
  HostCall echo{"echo", 0xA1B2C3D4, 1, {{1, 0, 0, 8}}, {{1, 0, 0, 8}}};
  // Two 4-byte slices at call-data offsets 0 and 8 on page 2: the call expects 8 + 4 = 12 bytes,
  // bytes 4 to 7 go to no page, and with no phases invoke makes no handshake.
  HostCall gaps{"gaps", 2, 0, {{2, 0, 0, 4}, {2, 8, 8, 4}}, {{2, 0, 0, 4}, {2, 8, 8, 4}}};
  // Three phases and no slices: three handshakes, and any non-empty input is refused.
  HostCall three{"three", 3, 3, {}, {}};
  // Two calls share a name; the first in the list, with command 10, is the one run.
  HostCall first{"twice", 10, 0, {}, {}};
  HostCall second{"twice", 20, 0, {}, {}};
  p.calls = {echo, gaps, three, first, second};
  return p;
}

// A simulated application: each phase adds 1 to every byte of page 1.
void add_one_per_phase(FakeDevice& f, std::uint32_t offset, std::uint32_t value) {
  // Reacts only to a host write of 1 to the second mark. start's closing write also matches, but
  // invoke scatters its input afterwards, so only the call's own phases show in the output.
  if (offset != reg::second_mark || value != 1) return;
  for (const auto& a : f.attached) {
    // Only page index 1 changes, at the address and size the fake recorded when it was attached.
    if (a.index == 1) std::for_each(a.address, a.address + a.size, [](std::uint8_t& b) { ++b; });
  }
}

// The protocol is taken by value so table tests can pass an altered copy; the trace is cleared
// after start, so only the invoke's traffic is compared.
HostSession started(FakeDevice& fake, const Device& device, HostExchange p = protocol()) {
  auto session = HostSession::create(device, std::move(p));
  EXPECT_TRUE(session.has_value()) << session.error().message();
  auto r = session->start();
  EXPECT_TRUE(r.has_value()) << r.error().message();
  fake.trace.clear();
  return std::move(*session);
}

TEST(HostSession, StartsAttachesInOrderAndDetachesInReverse) {
  FakeDevice fake;
  Device device = open_ok(fake);
  {
    auto session = HostSession::create(device, protocol());
    ASSERT_TRUE(session.has_value());
    // Pages are made in list order and nothing touches the device.
    EXPECT_EQ(fake.trace, (Lines{"map pinned 0x40", "map pinned 0x20", "map pinned 0x10"}));
    EXPECT_FALSE(session->attached());
    fake.trace.clear();
    ASSERT_TRUE(session->start().has_value());
    EXPECT_TRUE(session->attached());
    // start writes 1 to 0x302c and waits for 0x3030 to read 0. Each attach request, taken in
    // attach_order 2, 0, 1, is preceded by a write of 0x800 to 0x3044. It ends by writing 1 to
    // 0x3030 and waiting for it to clear.
    EXPECT_EQ(fake.trace, (Lines{
                              "write 0x302c = 0x1",
                              "read 0x3030 -> 0x0",
                              "write 0x3044 = 0x800",
                              "ioctl attach host buffer 2 size=0x10",
                              "write 0x3044 = 0x800",
                              "ioctl attach host buffer 0 size=0x40",
                              "write 0x3044 = 0x800",
                              "ioctl attach host buffer 1 size=0x20",
                              "write 0x3030 = 0x1",
                              "read 0x3030 -> 0x0",
                          }));
    fake.trace.clear();
  }
  // Three detaches in the reverse of attach order (1, 0, 2), then one unmap per page; only the
  // unmaps' prefix is checked, not their order.
  ASSERT_EQ(fake.trace.size(), 6u);
  EXPECT_EQ(Lines(fake.trace.begin(), fake.trace.begin() + 3),
            (Lines{"ioctl detach 1", "ioctl detach 0", "ioctl detach 2"}));
  for (std::size_t i = 3; i < 6; ++i) EXPECT_TRUE(fake.trace[i].starts_with("unmap pinned"));
}

TEST(HostSession, StartLogsItsSteps) {
  FakeDevice fake;
  Device device = open_ok(fake);
  auto session = HostSession::create(device, protocol());
  // Captured after create, so only start's log lines are examined.
  LogCapture log;
  ASSERT_TRUE(session->start().has_value());
  EXPECT_TRUE(log.contains("starting host exchange session startup_mark=5")) << log.lines();
  EXPECT_TRUE(log.contains("attaching host exchange pages pages=3"));
  EXPECT_TRUE(log.contains("host exchange session started"));
}

TEST(HostSession, RepeatedAttachIndexIsAttachedAndDetachedTwice) {
  FakeDevice fake;
  Device device = open_ok(fake);
  auto p = protocol();
  // Page 1 is attached twice; detaches follow the attach list, not the page list, so it is
  // detached twice.
  p.attach_order = {1, 1};
  {
    HostSession session = started(fake, device, p);
  }
  EXPECT_EQ(fake.lines_starting("ioctl"), (Lines{"ioctl detach 1", "ioctl detach 1"}));
}

TEST(HostSession, UnstartedSessionDetachesNothing) {
  FakeDevice fake;
  Device device = open_ok(fake);
  {
    auto session = HostSession::create(device, protocol());
    ASSERT_TRUE(session.has_value());
    // invoke on a session that was never started fails before touching any page or register.
    auto r = session->invoke("echo", Bytes(8));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid device data: host session not attached");
  }
  // Nothing was attached, so releasing the session sends no ioctl, yet every pinned mapping is
  // still undone.
  EXPECT_TRUE(fake.lines_starting("ioctl").empty());
  EXPECT_EQ(fake.pinned_mappings(), 0u);
}

TEST(HostSession, FailedAttachWithdrawsThePagesAlreadyAttached) {
  struct Row {
    const char* name;
    std::function<void(FakeDevice&, HostExchange&)> setup;
    std::string error;
    Lines requests;
  };
  const std::vector<Row> rows = {
      {"missing page",
       [](FakeDevice&, HostExchange& p) { p.attach_order = {2, 0, 7, 1}; },
       "invalid device data: missing host page 7",
       {"ioctl attach host buffer 2 size=0x10", "ioctl attach host buffer 0 size=0x40",
        "ioctl detach 0", "ioctl detach 2"}},
      {"request fails",
       [](FakeDevice& f, HostExchange&) {
         // As the expected trace shows, the third attach request fails, after two have succeeded.
         f.request_faults.push_back({request::attach_host_buffer, 3});
       },
       "attach host buffer: " + SystemError{EIO}.text(),
       {"ioctl attach host buffer 2 size=0x10", "ioctl attach host buffer 0 size=0x40",
        "ioctl attach host buffer 1 size=0x20 -> fail", "ioctl detach 0", "ioctl detach 2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDevice fake;
    Device device = open_ok(fake);
    auto p = protocol();
    row.setup(fake, p);
    {
      auto session = HostSession::create(device, p);
      ASSERT_TRUE(session.has_value());
      auto r = session->start();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), row.error);
      EXPECT_FALSE(session->attached());
      // Withdrawn before the session goes: its release detaches nothing more.
      EXPECT_TRUE(fake.attached.empty());
    }
    // Read after the session is gone: the withdrawals inside start are the only detaches, so
    // release adds none.
    EXPECT_EQ(fake.lines_starting("ioctl"), row.requests);
    EXPECT_TRUE(fake.lines_starting("VIOLATION").empty());
  }
}

TEST(HostSession, StartTimeoutNamesTheSecondMarkRegister) {
  for (int stuck : {0, 1}) {
    SCOPED_TRACE(stuck);
    FakeDevice fake;
    Device device = open_ok(fake);
    // Preset to 1, the first wait on 0x3030, before any attach, times out, so the session ends
    // unattached.
    if (stuck == 0) {
      fake.registers[reg::second_mark] = 1;  // the device never gets ready
    } else {
      // Here the wait that times out is the final one after every page is attached: the pages stay
      // attached and attached() reports true, so release must still detach them.
      fake.stuck_from_write[reg::second_mark] = 1;  // the host's own write of 1 is never cleared
    }
    auto session = HostSession::create(device, protocol());
    auto r = session->start();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
    EXPECT_EQ(session->attached(), stuck == 1);
  }
}

TEST(HostSession, CreateRefusesBeforeAllocatingAndReleasesOnFailure) {
  struct Row {
    const char* name;
    std::function<void(HostExchange&)> change;
    std::string error;
    Lines trace;
  };
  const std::vector<Row> rows = {
      // Attached pages must fit the attach request's 32 bits; refused before anything is mapped.
      {"huge attached page", [](HostExchange& p) { p.pages[1].size = std::uint64_t{1} << 32; },
       "invalid device data: host buffer too large", {}},
      // Pages are pinned and resident: together they may not ask for more than the host's memory
      // (16 GiB here), whether or not the device ever sees them. Each is counted in whole pages of
      // 4096 bytes: 2^40 + 2 * 4096.
      {"unattached page beyond memory",
       [](HostExchange& p) {
         // Page 1 is left out of attach_order but is still charged against memory.
         p.attach_order = {2, 0};
         p.pages[1].size = std::uint64_t{1} << 40;
       },
       "invalid device data: host pages of 1099511635968 bytes exceed the host's 17179869184 bytes "
       "of available memory",
       {}},
      // 4 * 2^32 + 3 * 4096.
      {"attached pages beyond memory",
       [](HostExchange& p) {
         for (std::uint32_t i = 3; i < 7; ++i) {
           // Each 0xFFFFFFFF-byte page is charged 2^32 after rounding up to whole 4096-byte pages.
           p.pages.push_back({i, 0xFFFFFFFF});
           p.attach_order.push_back(i);
         }
       },
       "invalid device data: host pages of 17179881472 bytes exceed the host's 17179869184 bytes "
       "of available memory",
       {}},
      {"page sizes that wrap",
       [](HostExchange& p) {
         p.attach_order = {2, 0};
         // The reported total is the largest 64-bit value rather than a small wrapped sum, so the
         // request is still refused.
         p.pages[1].size = ~std::uint64_t{0};
       },
       "invalid device data: host pages of 18446744073709551615 bytes exceed the host's "
       "17179869184 bytes of available memory",
       {}},
      {"empty page", [](HostExchange& p) { p.pages[1].size = 0; },
       "allocate pinned host buffer: " + SystemError{EINVAL}.text(),
       {"map pinned 0x40", "map pinned 0x0", "unmap pinned 0x40"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDevice fake;
    Device device = open_ok(fake);
    auto p = protocol();
    row.change(p);
    auto session = HostSession::create(device, p);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(), row.error);
    // An empty trace proves the refusals happen before any mapping.
    EXPECT_EQ(fake.trace, row.trace);
    EXPECT_EQ(fake.pinned_mappings(), 0u);
  }
}

// Every mapping takes whole pages of the system, so each host page is charged for the pages it
// pins, whatever its declared size.
TEST(HostSession, PagesMayPinAllOfTheHostsMemoryButNoMore) {
  // 256,000 pages of one byte each and an empty attach order: only the memory charge can refuse
  // them.
  auto one_byte_pages = [](HostExchange& p) {
    p.pages.clear();
    p.attach_order.clear();
    for (std::uint32_t i = 0; i < 256000; ++i) p.pages.push_back({i, 1});
  };
  struct Row {
    const char* name;
    std::uint64_t page_size;
    std::uint64_t memory;
    std::function<void(HostExchange&)> change;
    std::string error;  // empty: the session is made
  };
  const std::vector<Row> rows = {
      // Pages of 64, 32 and 16 bytes pin one system page each.
      {"three small pages", 4096, 3 * 4096, {}, ""},
      {"three small pages, a byte short", 4096, 3 * 4096 - 1, {},
       "invalid device data: host pages of 12288 bytes exceed the host's 12287 bytes of available "
       "memory"},
      {"larger system pages", 16384, 3 * 16384, {}, ""},
      {"larger system pages, a byte short", 16384, 3 * 16384 - 1, {},
       "invalid device data: host pages of 49152 bytes exceed the host's 49151 bytes of available "
       "memory"},
      // Sizes that are whole system pages already cost just their sum, 112 bytes.
      {"whole pages", 16, 112, {}, ""},
      {"whole pages, a byte short", 16, 111, {},
       "invalid device data: host pages of 112 bytes exceed the host's 111 bytes of available memory"},
      // 256,000 bytes declared, 256,000 * 4096 pinned.
      {"many one-byte pages", 4096, 1000000000, one_byte_pages,
       "invalid device data: host pages of 1048576000 bytes exceed the host's 1000000000 bytes of "
       "available memory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDevice fake;
    // create reads the page size and the memory limit from these fake fields, so each row sets its
    // own machine.
    fake.page_size_bytes = row.page_size;
    fake.available_memory_bytes = row.memory;
    Device device = open_ok(fake);
    auto p = protocol();
    if (row.change) row.change(p);
    auto session = HostSession::create(device, p);
    if (row.error.empty()) {
      EXPECT_TRUE(session.has_value()) << session.error().message();
      // Accepted: one mapping per listed page and none extra.
      EXPECT_EQ(fake.lines_starting("map pinned").size(), p.pages.size());
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().message(), row.error);
      EXPECT_EQ(fake.lines_starting("map pinned").size(), 0u);  // refused before any mapping
    }
  }
}

TEST(HostSession, OperatingSystemReportsItsPageSize) {
  // The platform's figure must equal what sysconf reports for this process.
  EXPECT_EQ(linux_platform().page_size(), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}

// The operating system's figure: what the kernel says it can still make resident, never zero on
// a running machine and never more than the machine has.
TEST(HostSession, OperatingSystemReportsAvailableMemoryWithinPhysicalMemory) {
  std::uint64_t available = linux_platform().available_memory();
  auto physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                  static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, physical);
}

TEST(HostSession, LaterPageWithTheSameIndexReplacesTheEarlier) {
  FakeDevice fake;
  Device device = open_ok(fake);
  auto p = protocol();
  // A second page with index 1 and 48 bytes: all four are mapped in list order, and then the
  // earlier 32-byte mapping is unmapped.
  p.pages.push_back({1, 48});
  auto session = HostSession::create(device, p);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(fake.trace, (Lines{"map pinned 0x40", "map pinned 0x20", "map pinned 0x10",
                               "map pinned 0x30", "unmap pinned 0x20"}));
  fake.trace.clear();
  ASSERT_TRUE(session->start().has_value());
  // start attaches the replacement, 0x30 bytes, not the original 0x20.
  EXPECT_EQ(fake.lines_starting("ioctl attach host buffer 1"), (Lines{"ioctl attach host buffer 1 size=0x30"}));
}

TEST(HostSession, InvokeScattersWritesTheCommandHandshakesAndGathers) {
  FakeDevice fake;
  fake.on_write = add_one_per_phase;
  Device device = open_ok(fake);
  HostSession session = started(fake, device);
  Bytes input = {10, 20, 30, 40, 50, 60, 70, 80};
  auto output = session.invoke("echo", input);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  // Each byte went into page 1 and gained 1 in the single phase before being gathered back.
  EXPECT_EQ(*output, (Bytes{11, 21, 31, 41, 51, 61, 71, 81}));
  // One phase is a read that finds 0x3030 at 0, a write of 1, and a read that finds it cleared;
  // the command word goes to host memory, so it leaves no trace line.
  EXPECT_EQ(fake.trace, (Lines{"read 0x3030 -> 0x0", "write 0x3030 = 0x1", "read 0x3030 -> 0x0"}));
  const std::uint8_t* page0 = fake.buffer(0);
  // The command word lands at bytes 60 to 63 of page 0, the last four bytes of that 64-byte page.
  EXPECT_EQ(*read_u32({page0, 64}, 60), 0xA1B2C3D4u);
}

TEST(HostSession, PhasesDecideTheNumberOfHandshakes) {
  FakeDevice fake;
  Device device = open_ok(fake);
  HostSession session = started(fake, device);
  ASSERT_TRUE(session.invoke("three", {}).has_value());
  // Three phases at two reads and one write each: 6 reads and 3 writes.
  EXPECT_EQ(fake.lines_starting("read 0x3030").size(), 6u);
  EXPECT_EQ(fake.lines_starting("write 0x3030 = 0x1").size(), 3u);
  fake.trace.clear();
  ASSERT_TRUE(session.invoke("gaps", Bytes(12)).has_value());
  EXPECT_TRUE(fake.trace.empty());  // no phase: no handshake
}

TEST(HostSession, SlicesLeaveUncoveredBytesAlone) {
  FakeDevice fake;
  Device device = open_ok(fake);
  HostSession session = started(fake, device);
  std::uint8_t* page2 = fake.buffer(2);
  // Pre-filled so any page byte the call leaves alone still reads 0xEE.
  std::fill(page2, page2 + 16, 0xEE);  // what the device left there
  Bytes input = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto output = session.invoke("gaps", input);
  ASSERT_TRUE(output.has_value());
  // Input bytes 4 to 7 go nowhere; page bytes 4 to 7 keep what they held.
  EXPECT_EQ(Bytes(page2, page2 + 16),
            (Bytes{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 9, 10, 11, 12, 0xEE, 0xEE, 0xEE, 0xEE}));
  // Output bytes between the slices are zero, not page bytes.
  EXPECT_EQ(*output, (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 9, 10, 11, 12}));
}

TEST(HostSession, InvokeErrors) {
  struct Row {
    const char* name;
    std::function<void(HostExchange&)> change;
    std::string call;
    Bytes input;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"unknown call", {}, "nope", {}, "invalid device data: unknown host call nope"},
      {"call names compare exactly", {}, "Echo", Bytes(8), "invalid device data: unknown host call Echo"},
      {"no inputs, one byte", {}, "three", Bytes(1), "invalid device data: three expects 0 bytes"},
      {"short input", {}, "gaps", Bytes(11), "invalid device data: gaps expects 12 bytes"},
      {"long input", {}, "gaps", Bytes(13), "invalid device data: gaps expects 12 bytes"},
      {"missing input page", [](HostExchange& p) { p.calls[0].inputs[0].page = 9; }, "echo", Bytes(8),
       "invalid device data: missing input page"},
      {"missing output page", [](HostExchange& p) { p.calls[0].outputs[0].page = 9; }, "echo",
       Bytes(8), "invalid device data: missing output page"},
      {"missing command page", [](HostExchange& p) { p.command_page = 9; }, "echo", Bytes(8),
       "invalid device data: missing command page"},
      // Protocols that validation would refuse: nothing is read or written outside a page or the
      // call's data, and no sum wraps around.
      {"input past the page", [](HostExchange& p) { p.calls[0].inputs[0].page_offset = 25; }, "echo",
       Bytes(8), "invalid device data: host call echo exceeds page bounds"},
      {"output past the page", [](HostExchange& p) { p.calls[0].outputs[0].page_offset = 25; }, "echo",
       Bytes(8), "invalid device data: host call echo exceeds page bounds"},
      {"page offset wraps",
       [](HostExchange& p) { p.calls[0].inputs[0].page_offset = ~std::uint64_t{0} - 3; }, "echo",
       Bytes(8), "invalid device data: host call echo exceeds page bounds"},
      {"file offset wraps",
       [](HostExchange& p) { p.calls[0].inputs[0].file_offset = ~std::uint64_t{0} - 3; }, "echo",
       Bytes(8), "invalid device data: host call echo slice out of range"},
      {"output file offset wraps",
       [](HostExchange& p) { p.calls[0].outputs[0].file_offset = ~std::uint64_t{0}; }, "echo",
       Bytes(8), "invalid device data: host call echo slice out of range"},
      {"command word past the page", [](HostExchange& p) { p.command_offset = 61; }, "echo", Bytes(8),
       "invalid device data: command word outside command page"},
      {"command offset wraps", [](HostExchange& p) { p.command_offset = ~std::uint64_t{0} - 1; }, "echo",
       Bytes(8), "invalid device data: command word outside command page"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDevice fake;
    Device device = open_ok(fake);
    auto p = protocol();
    if (row.change) row.change(p);
    // Started with the faulty protocol, so each error below comes from invoke itself.
    HostSession session = started(fake, device, p);
    auto r = session.invoke(row.call, row.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.error);
    // A failed call leaves the session started.
    EXPECT_TRUE(session.attached());
  }
}

// The output's length comes from the package, so a hostile `file_offset` could make the host
// allocate and zero any amount of memory: an output may be at most as long as the session's pages
// hold together (112 bytes here), and one byte more is refused before the call runs.
TEST(HostSession, OutputLengthIsBoundedByThePages) {
  struct Row {
    std::uint64_t file_offset;
    const char* error;  // nullptr: accepted
  };
  // 104 + 8 = 112, exactly the 64 + 32 + 16 bytes of all pages; 105 makes 113.
  const Row rows[] = {
      {104, nullptr},
      {105, "invalid device data: host call echo output of 113 bytes exceeds the 112 bytes of its "
            "host pages"},
      {std::uint64_t{1} << 40,
       "invalid device data: host call echo output of 1099511627784 bytes exceeds the 112 bytes of "
       "its host pages"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file_offset);
    FakeDevice fake;
    Device device = open_ok(fake);
    auto p = protocol();
    p.calls[0].outputs[0].file_offset = row.file_offset;
    HostSession session = started(fake, device, p);
    auto r = session.invoke("echo", Bytes(8, 7));
    if (row.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->size(), 112u);
      // Without on_write the page is unchanged, so the last 8 bytes echo the input and the 104
      // before them are zero.
      EXPECT_EQ(Bytes(r->begin() + 104, r->end()), Bytes(8, 7));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), row.error);
      EXPECT_TRUE(session.attached());
      // No register traffic: the length check precedes the handshake.
      EXPECT_EQ(fake.trace, Lines{});
    }
  }
}

TEST(HostSession, FirstCallOfANameIsRun) {
  FakeDevice fake;
  Device device = open_ok(fake);
  HostSession session = started(fake, device);
  ASSERT_TRUE(session.invoke("twice", {}).has_value());
  // The command word shows 10, not 20: the earlier of the two same-named calls was run.
  EXPECT_EQ(*read_u32({fake.buffer(0), 64}, 60), 10u);
}

TEST(HostSession, PhaseTimeoutIsNotWrappedAndTheSessionGoesOn) {
  FakeDevice fake;
  fake.on_write = add_one_per_phase;
  Device device = open_ok(fake);
  HostSession session = started(fake, device);
  // The register is stuck at 1 after start, so the phase's first wait times out before the host
  // writes anything.
  fake.registers[reg::second_mark] = 1;
  auto r = session.invoke("echo", Bytes(8, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DriverErrorKind::Timeout);
  // The timeout keeps its own kind and text, with no call name added around it.
  EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  fake.registers[reg::second_mark] = 0;
  auto again = session.invoke("echo", Bytes(8, 1));
  ASSERT_TRUE(again.has_value());
  // Once the register reads 0 again the session works: each byte 1 gains 1 in the phase, giving 2.
  EXPECT_EQ(*again, Bytes(8, 2));
}

TEST(HostSession, InvokeLogsTheCall) {
  FakeDevice fake;
  Device device = open_ok(fake);
  HostSession session = started(fake, device);
  LogCapture log;
  // Captured after start, so only the invoke's log lines are examined.
  ASSERT_TRUE(session.invoke("echo", Bytes(8)).has_value());
  EXPECT_TRUE(log.contains(
      "invoking host exchange call call=\"echo\" command=2712847316 phases=1 input_bytes=8"))
      << log.lines();
  EXPECT_TRUE(log.contains("host exchange call completed call=\"echo\" output_bytes=8"));
}

TEST(HostSession, MovedSessionDetachesOnce) {
  FakeDevice fake;
  Device device = open_ok(fake);
  {
    HostSession session = started(fake, device);
    HostSession moved = std::move(session);
    EXPECT_TRUE(moved.attached());
  }
  // The moved-from session releases nothing; the one in moved detaches each page once, in reverse.
  EXPECT_EQ(fake.lines_starting("ioctl"), (Lines{"ioctl detach 1", "ioctl detach 0", "ioctl detach 2"}));
}

}  // namespace
}  // namespace zoa::driver
