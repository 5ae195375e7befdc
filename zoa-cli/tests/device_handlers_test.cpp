// The device commands against a recording stand-in for the device: what each command asks of the
// device, in which order, what it prints and how it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "bootloader_elf.h"
#include "fake_device.h"
#include "log_capture.h"
#include "zoa/cli/handlers.h"
#include "zoa/driver.h"
#include "zoa/package.h"

namespace zoa::cli {
namespace device_commands {
// Defined beside the subcommands, with the platform as a parameter.
Result<> probe(const DeviceProbe& command, driver::Platform& platform);
Result<> load(const Load& command, driver::Platform& platform);
Result<> host_run(const HostRun& command, driver::Platform& platform);
}  // namespace device_commands

namespace {

using driver::testing::FakeDevice;
using driver::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

namespace reg = driver::reg;

// Each test gets a scratch directory named after it, holding a bootloader ELF and a one-write
// configuration. Helpers write a package there and build Load and HostRun commands that point at
// those three files.
class DeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path keeps tests from sharing files. Removing the directory before
    // creating it means every test starts with only the files SetUp writes.
    dir_ = fs::path(::testing::TempDir()) /
           ("device_commands_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("boot.elf", driver::testing::simple_bootloader());
    // One register write: 0x10 = 0x1234.
    write("config.bin", Bytes{'Z', 'O', 'A', 'C', 'F', 'G', '1', 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 0x34,
                              0x12, 0, 0});
  }
  // Removing the whole directory keeps one test's package and output files from being seen by the
  // next test.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Binary mode writes the bytes unchanged. An existing file of the same name is replaced, which
  // is how a test swaps in its own package.
  void write(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Reads the whole file as bytes, so an output file can be compared with an expected vector.
  Bytes read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // 64 tiles at the secondary-loader address, the given entry points and host exchange.
  void write_package(std::vector<package::EntryPoint> entries, package::HostExchange host = {}) const {
    package::Application app;
    // Every tile refers to this same 64-byte blob, so the package holds its data once.
    auto blob = app.add_blob(Bytes(64, 0x5A));
    for (std::uint32_t i = 0; i < 64; ++i) {
      package::TileImage tile;
      tile.physical_tile = i;
      // Each tile gets a single segment, and all 64 segments are identical apart from the tile
      // they belong to.
      tile.segments.push_back({0x4C010, 64, blob, 0, 64, 7});
      app.tiles.push_back(std::move(tile));
    }
    app.entry_points = std::move(entries);
    app.host_exchange = std::move(host);
    // ASSERT_TRUE in a void helper returns only from the helper. The calling test carries on, but
    // the failure is still recorded.
    auto bytes = app.write();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    write("app.zoapkg", *bytes);
  }

  // Only the three file paths are set; entry and final_mark keep their defaults, and the tests
  // that need them override them.
  Load load_command() const {
    Load c;
    c.package = path("app.zoapkg");
    c.bootloader = path("boot.elf");
    c.configuration = path("config.bin");
    return c;
  }

  HostRun host_run_command(std::vector<std::string> calls) const {
    HostRun c;
    c.package = path("app.zoapkg");
    c.bootloader = path("boot.elf");
    c.configuration = path("config.bin");
    c.calls = std::move(calls);
    return c;
  }

  fs::path dir_;
};

// Probe does none of the set-up that load does: no monitoring, mailbox or configuration ioctls and
// no writes. The two marks print as their low 16 bits, so 0x10005 shows as gs1=5 and 0xFFFF0003 as
// gs2=3.
TEST_F(DeviceCommands, ProbeReadsFourRegistersWithoutInitialising) {
  FakeDevice fake;
  fake.registers[reg::ccsr] = 0;
  fake.registers[reg::autoloader_status] = 0x100;
  fake.registers[reg::first_mark] = 0x10005;
  fake.registers[reg::second_mark] = 0xFFFF0003;
  ::testing::internal::CaptureStdout();
  auto r = device_commands::probe(DeviceProbe{"/dev/zoa7"}, fake);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(out, "ccsr=0x00000000 autoloader=0x00000100 gs1=5 gs2=3 attach=PASS\n");
  // The four registers are read in a fixed order between attach and unmap, and the device is
  // always unmapped and closed before returning.
  EXPECT_EQ(fake.trace, (Lines{"open /dev/zoa7", "map window 0x80000", "ioctl attach ZOA 0",
                               "ioctl set ZOA ID 0", "read 0x2000 -> 0x0", "read 0x2068 -> 0x100",
                               "read 0x302c -> 0x10005", "read 0x3030 -> 0xffff0003", "unmap window",
                               "close"}));
}

// When open fails with ENOENT, the error message is "open ZOA device: " plus the system text, and
// that text is also the only cause. Nothing is printed.
TEST_F(DeviceCommands, ProbeOfAMissingDevicePrintsNothing) {
  FakeDevice fake;
  fake.open_error = ENOENT;
  ::testing::internal::CaptureStdout();
  auto r = device_commands::probe(DeviceProbe{}, fake);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open ZOA device: " + SystemError{ENOENT}.text());
  EXPECT_EQ(r.error().causes(), (Lines{SystemError{ENOENT}.text()}));
}

// The entry {"main", 0, 3} gives releases=4: one startup release plus three external syncs.
TEST_F(DeviceCommands, LoadPreparesTheDeviceThenReleasesTheEntryPoint) {
  write_package({{"main", 0, 3}});
  FakeDevice fake;
  LogCapture log("info");
  ::testing::internal::CaptureStdout();
  auto r = device_commands::load(load_command(), fake);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(out, "tiles=64 entry=main releases=4 directLoad=PASS\n");
  const auto& t = fake.trace;
  ASSERT_GE(t.size(), 12u);
  // Signals are blocked before the device is opened. The configuration's single register write
  // (0x10 = 0x1234, from config.bin) comes last, after every initialising ioctl.
  EXPECT_EQ(Lines(t.begin(), t.begin() + 12),
            (Lines{"block signals", "open /dev/zoa0", "map window 0x80000", "ioctl attach ZOA 0",
                   "ioctl set ZOA ID 0", "ioctl stop monitoring 0",
                   "ioctl mailbox 0x4078020e 0 0 0 0 reply=zero", "ioctl start monitoring 0",
                   "ioctl accumulate errors 0", "ioctl notify reset 0",
                   "ioctl set secondary ZOA ID 0000000000000000", "write 0x10 = 0x1234"}));
  // After the load (buffer 0 detached and unmapped): the startup release and three rounds.
  auto unmapped = std::find(t.begin(), t.end(), "unmap pinned 0x2842000");
  // Unmapping the pinned buffer is the point that splits the load from the entry-point work
  // checked below.
  ASSERT_NE(unmapped, t.end());
  Lines after(unmapped + 1, t.end());
  // Two writes end the load. Then each round reads the second mark expecting 0, writes 1, and
  // reads it back as 0 once the device acknowledges.
  Lines expected{"write 0x3044 = 0x800", "write 0x302c = 0x1"};
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), {"read 0x3030 -> 0x0", "write 0x3030 = 0x1", "read 0x3030 -> 0x0"});
  }
  expected.insert(expected.end(), {"unmap window", "close"});
  EXPECT_EQ(after, expected);
  // The startup release is logged once without a number; the external releases are numbered from
  // 0.
  EXPECT_TRUE(log.contains("application startup released entry=\"main\"")) << log.lines();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(log.contains(fmt::format("application external sync released release={} entry=\"main\"", i)));
  }
}

// Releases is the entry's third field plus one: {"a", 0, 0} gives 1, {"b", 0, 2} gives 3, and with
// two entries named "b" the first, {"b", 0, 1}, is chosen and gives 2. Failures are a missing name
// or an empty list.
TEST_F(DeviceCommands, LoadChoosesTheEntryPointAfterTheLoad) {
  struct Row {
    const char* name;
    std::vector<package::EntryPoint> entries;
    std::optional<std::string> entry;
    std::string outcome;  // the report line, or the error
  };
  const std::vector<Row> rows = {
      {"first by default", {{"a", 0, 0}, {"b", 0, 2}}, std::nullopt,
       "tiles=64 entry=a releases=1 directLoad=PASS\n"},
      {"named", {{"a", 0, 0}, {"b", 0, 2}}, "b", "tiles=64 entry=b releases=3 directLoad=PASS\n"},
      {"first of two with the name", {{"b", 0, 1}, {"b", 0, 5}}, "b",
       "tiles=64 entry=b releases=2 directLoad=PASS\n"},
      {"unknown", {{"a", 0, 0}}, "zz", "unknown entry point zz"},
      {"none in the package", {}, std::nullopt, "package has no entry point"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_package(row.entries);
    FakeDevice fake;
    Load command = load_command();
    command.entry = row.entry;
    command.final_mark = 9;
    ::testing::internal::CaptureStdout();
    auto r = device_commands::load(command, fake);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The whole load happened either way, with the final mark given.
    EXPECT_NE(std::find(fake.trace.begin(), fake.trace.end(), "write 0x302c = 0x9"), fake.trace.end());
    // Rows whose outcome ends in the PASS report take the success branch; every other outcome is
    // an expected error message.
    if (row.outcome.ends_with("PASS\n")) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(out, row.outcome);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), row.outcome);
      EXPECT_TRUE(r.error().causes().empty());
      EXPECT_EQ(out, "");
      EXPECT_TRUE(fake.lines_starting("write 0x3044").size() == 1);  // only the loader's
      // Even when the entry cannot be chosen, the device is closed on the way out.
      EXPECT_EQ(fake.trace.back(), "close");
    }
  }
}

// A third field of 0 means no external syncs, so the second mark at 0x3030 is neither read nor
// written.
TEST_F(DeviceCommands, EntryPointWithoutExternalSyncsNeverTouchesTheSecondMark) {
  write_package({{"main", 0, 0}});
  FakeDevice fake;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(device_commands::load(load_command(), fake).has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fake.lines_starting("read 0x3030").empty());
  EXPECT_TRUE(fake.lines_starting("write 0x3030").empty());
}

TEST_F(DeviceCommands, ExternalSyncTimeoutStopsWithoutReport) {
  write_package({{"main", 0, 3}});
  FakeDevice fake;
  int second_mark_writes = 0;
  // The hook counts only writes of 1 to the second mark. On the second such write it leaves the
  // register at 1, so the poll after release 1 sees 1 instead of 0 and times out.
  fake.on_write = [&](FakeDevice& f, std::uint32_t offset, std::uint32_t value) {
    // The second release is never acknowledged.
    if (offset == reg::second_mark && value == 1 && ++second_mark_writes == 2) {
      f.registers[reg::second_mark] = 1;
    }
  };
  LogCapture log("info");
  ::testing::internal::CaptureStdout();
  auto r = device_commands::load(load_command(), fake);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  // The timeout error names the register and both values. It is not wrapped, and no report line is
  // printed.
  EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(log.contains("release=0"));
  EXPECT_FALSE(log.contains("release=1"));
}

// Each row removes one input file. The error is the bare system text with no causes, and the trace
// is empty, so all three files are read before signals are blocked or the device is opened.
TEST_F(DeviceCommands, MissingInputsFailBeforeAnyDeviceWork) {
  write_package({{"main", 0, 0}});
  struct Row {
    const char* name;
    std::function<void(Load&)> change;
  };
  const std::vector<Row> rows = {
      {"package", [&](Load& c) { c.package = path("absent.zoapkg"); }},
      {"bootloader", [&](Load& c) { c.bootloader = path("absent.elf"); }},
      {"configuration", [&](Load& c) { c.configuration = path("absent.bin"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDevice fake;
    Load command = load_command();
    row.change(command);
    auto r = device_commands::load(command, fake);
    ASSERT_FALSE(r.has_value());
    // The system's text alone: no file name, no causes.
    EXPECT_EQ(r.error().message(), SystemError{ENOENT}.text());
    EXPECT_TRUE(r.error().causes().empty());
    EXPECT_TRUE(fake.trace.empty());
  }
}

// Sixty-five tiles are written to the package without complaint but are refused by the loader.
TEST_F(DeviceCommands, LoadFailureIsTheDriverErrorWithItsCauses) {
  // 65 tiles: read fine, refused by the loader.
  package::Application app;
  auto blob = app.add_blob(Bytes(64, 1));
  for (std::uint32_t i = 0; i < 65; ++i) {
    package::TileImage tile;
    tile.physical_tile = i;
    tile.segments.push_back({0x4C010, 64, blob, 0, 64, 7});
    app.tiles.push_back(std::move(tile));
  }
  // The result of write is dereferenced without a check, because the package format itself accepts
  // 65 tiles.
  write("app.zoapkg", *app.write());
  FakeDevice fake;
  auto r = device_commands::load(load_command(), fake);
  ASSERT_FALSE(r.has_value());
  // The driver's message is returned as is, with no prefix from the command.
  EXPECT_EQ(r.error().message(), "invalid device data: tile count is not complete loader batches");
  EXPECT_EQ(fake.trace.back(), "close");  // the device is released on the way out
}

// Page 1 (16 bytes) carries call "add" in and out; "quiet" has no output, "empty" an empty one
// written to a file.
package::HostExchange host_protocol() {
  package::HostExchange p;
  // Startup mark 6 shows up as the "write 0x302c = 0x6" that the host-run test looks for.
  p.startup_mark = 6;
  p.command_page = 0;
  p.command_offset = 0;
  // Two pages of 16 bytes each, attached as 0 then 1. This order is why the session detaches 1
  // before 0.
  p.pages = {{0, 16}, {1, 16}};
  p.attach_order = {0, 1};
  // The input of "add" is 4 bytes ("add expects 4 bytes") and so is its output; "quiet" has no
  // input or output; the output of "loud" is 2 bytes ("produced 2 bytes").
  p.calls = {{"add", 1, 2, {{1, 0, 0, 4}}, {{1, 0, 0, 4}}},
             {"quiet", 2, 1, {}, {}},
             {"loud", 3, 1, {}, {{1, 0, 0, 2}}}};
  return p;
}

// Runs on every register write. Each write of 1 to the second mark adds one to every byte of the
// attached buffer with index 1, so the number of phases can be read from the output.
void add_one_per_phase(FakeDevice& f, std::uint32_t offset, std::uint32_t value) {
  if (offset != reg::second_mark || value != 1) return;
  for (const auto& a : f.attached) {
    if (a.index == 1) std::for_each(a.address, a.address + a.size, [](std::uint8_t& b) { ++b; });
  }
}

TEST_F(DeviceCommands, HostRunInvokesCallsInOrderWithFiles) {
  // Three entry points with no external syncs. The report counts entry points, as the test with no
  // entry points shows by printing hostCalls=0 for two calls.
  write_package({{"e1", 0, 0}, {"e2", 0, 0}, {"e3", 0, 0}}, host_protocol());
  write("in-old.bin", Bytes{9, 9, 9, 9});
  write("in.bin", Bytes{1, 2, 3, 4});
  HostRun command = host_run_command({"add", "quiet", "add"});
  // The later pair of a name wins.
  command.input = {{"add", path("in-old.bin")}, {"add", path("in.bin")}};
  // Both "add" calls write out.bin, and both produce 3 4 5 6, because each reads in.bin again.
  command.output = {{"add", path("out.bin")}, {"quiet", path("quiet.bin")}};
  FakeDevice fake;
  fake.on_write = add_one_per_phase;
  ::testing::internal::CaptureStdout();
  auto r = device_commands::host_run(command, fake);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Three entry points, whatever was called.
  EXPECT_EQ(out, "hostCalls=3 directHostRun=PASS\n");
  // The input file is read anew for the second "add", so it gets 1 2 3 4 again, plus two phases.
  EXPECT_EQ(read("out.bin"), (Bytes{3, 4, 5, 6}));
  // An empty output with --output still writes the (empty) file.
  ASSERT_TRUE(fs::exists(path("quiet.bin")));
  EXPECT_TRUE(read("quiet.bin").empty());
  // The startup mark is the initial synchronisation's mark; the session goes before the device.
  EXPECT_NE(std::find(fake.trace.begin(), fake.trace.end(), "write 0x302c = 0x6"), fake.trace.end());
  const auto& t = fake.trace;
  ASSERT_GE(t.size(), 6u);
  // Teardown reverses the attach order (detach 1, then 0), unmaps both 16-byte pinned buffers
  // (0x10), and only then releases the window and the device.
  EXPECT_EQ(Lines(t.end() - 6, t.end()),
            (Lines{"ioctl detach 1", "ioctl detach 0", "unmap pinned 0x10", "unmap pinned 0x10",
                   "unmap window", "close"}));
  // Blocking signals is the first action of host_run, as it is of load.
  EXPECT_EQ(t.front(), "block signals");
}

TEST_F(DeviceCommands, HostRunFailures) {
  struct Row {
    const char* name;
    std::vector<std::string> calls;
    bool loud_output;
    std::string error;
  };
  // Only "unknown call" has loud.bin at the end: there, loud runs with --output before "nope"
  // fails. In the first row loud has no output path, and in the third loud is never called.
  const std::vector<Row> rows = {
      {"output without a file", {"quiet", "loud"}, false, "call loud produced 2 bytes without --output"},
      {"unknown call", {"quiet", "loud", "nope"}, true, "invalid device data: unknown host call nope"},
      {"missing input", {"add"}, true, "invalid device data: add expects 4 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_package({}, host_protocol());
    // Removing loud.bin keeps a file left by an earlier row from counting for a later one.
    fs::remove(path("loud.bin"));
    HostRun command = host_run_command(row.calls);
    if (row.loud_output) command.output = {{"loud", path("loud.bin")}};
    FakeDevice fake;
    ::testing::internal::CaptureStdout();
    auto r = device_commands::host_run(command, fake);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.error);
    EXPECT_EQ(out, "");
    // Outputs of the calls before the failure stay written.
    EXPECT_EQ(fs::exists(path("loud.bin")), row.loud_output && row.calls.size() > 2);
    EXPECT_EQ(fake.trace.back(), "close");
    // Every buffer is detached on failure too, not only after a successful session.
    EXPECT_TRUE(fake.attached.empty());
  }
}

// With no entry points the calls are still checked, and the report shows zero.
TEST_F(DeviceCommands, HostRunWithoutEntryPointsReportsZero) {
  write_package({}, host_protocol());
  FakeDevice fake;
  ::testing::internal::CaptureStdout();
  auto r = device_commands::host_run(host_run_command({"quiet", "quiet"}), fake);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(out, "hostCalls=0 directHostRun=PASS\n");
}

}  // namespace
}  // namespace zoa::cli
