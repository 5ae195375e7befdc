// The simulated device on its own, driven by hand through the platform seam the way the device
// runtime drives it, so that each of its checks and faults is seen to fire.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "zoa/driver/registers.h"
#include "zoa/sim/platform.h"

namespace zoa::sim {
namespace {

namespace reg = driver::reg;
namespace req = driver::request;
namespace ld = driver::loader;
using Bytes = std::vector<std::uint8_t>;

// Writes v in the host's byte order through memcpy, so p needs no alignment; every header, table
// and frame word in these tests goes through it.
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Builds a distinct, repeatable image for each tile, so a byte that lands in the wrong tile or
// place shows up in compare_tiles. Tile 0 starts 1, 8, 15 and tile 1 starts 14, 21, 28, each value
// wrapping at 256.
Bytes image_of(std::uint32_t tile, std::size_t length) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + tile * 13 + 1);
  return out;
}

// Tile frames as the device expects them.
Bytes frames_of(std::uint32_t tile, Bytes image) {
  // Images shorter than ld::min_image_bytes are padded with zeros, because the device refuses a
  // tile with fewer bytes (the "less than the smallest image" case below).
  if (image.size() < ld::min_image_bytes) image.resize(ld::min_image_bytes);
  // Rounds up, so an image one byte past 17 full payloads needs 18 frames, the last holding a
  // single byte followed by zeros.
  std::size_t count = (image.size() + ld::frame_payload - 1) / ld::frame_payload;
  Bytes out(count * ld::frame_bytes, 0);
  for (std::size_t k = 0; k < count; ++k) {
    std::uint8_t* f = out.data() + k * ld::frame_bytes;
    // Each frame header holds the frame index k, the tile number, the last-frame flag on the final
    // frame only, and a reserved word at offset 12 left zero. The device checks each of these
    // separately, as the spoiled-batch cases show.
    put32(f, static_cast<std::uint32_t>(k));
    put32(f + 4, tile);
    put32(f + 8, k + 1 == count ? ld::last_frame_flag : 0);
    // The last frame copies only the remainder of the image; the rest of its payload stays zero
    // from the zero-filled buffer.
    std::size_t n = std::min(ld::frame_payload, image.size() - k * ld::frame_payload);
    std::memcpy(f + 16, image.data() + k * ld::frame_payload, n);
    // Trailer bytes must all be 0xFF, or the device refuses the batch.
    std::memset(f + ld::frame_trailer_offset, 0xFF, ld::frame_trailer_bytes);
  }
  return out;
}

// A host that speaks the device's protocol by hand.
class Host {
 public:
  // platform owns the simulated device, and every method below reaches the device only through the
  // platform's open, map, ioctl and register calls.
  explicit Host(Config config = {}) : platform(std::move(config)) {}

  SimDevice& device() { return platform.device(); }

  // Opening needs attach_zoa and then set_zoa_id, in that order; any other request before attach
  // is refused, as RequestsBeforeAttachAreRefused shows. The value() results are taken without a
  // check.
  void open() {
    fd = platform.open_device("/dev/zoa0").value();
    window = platform.map_registers(fd, kWindowBytes).value();
    ASSERT_EQ(request(req::attach_zoa, 0), 0);
    ASSERT_EQ(request(req::set_zoa_id, 0), 0);
  }
  // This is the order the device insists on: stop monitoring, reset through the mailbox, start,
  // accumulate, notify, and then a secondary identifier of all-zero bytes. The out-of-order tests
  // show the device refusing these steps when they are taken early.
  void initialize() {
    ASSERT_EQ(request(req::stop_monitoring, 0), 0);
    ASSERT_EQ(mailbox(driver::mailbox::reset_request), 0);
    ASSERT_EQ(request(req::start_monitoring, 0), 0);
    ASSERT_EQ(request(req::accumulate_errors, 0), 0);
    ASSERT_EQ(request(req::notify_reset, 0), 0);
    std::uint8_t id[8] = {};
    ASSERT_EQ(request(req::set_secondary_zoa_id, reinterpret_cast<std::uint64_t>(id)), 0);
  }
  // Folds the platform result into the ioctl convention: the request's value on success and the
  // negated error code on failure. Tests can therefore compare results with -EBUSY and the like.
  std::int64_t request(std::uint64_t number, std::uint64_t argument) {
    auto r = platform.ioctl(fd, number, argument);
    return r ? *r : -r.error().code;
  }
  // Sends a one-word message. The device writes its answer into the member reply, which outlives
  // the call and is what the tests inspect.
  std::int64_t mailbox(std::uint32_t word) {
    driver::MailboxMessage sent{{word, 0, 0, 0, 0}};
    driver::MailboxArgument arg{reinterpret_cast<std::uint64_t>(&sent),
                                reinterpret_cast<std::uint64_t>(&reply)};
    return request(req::mailbox, reinterpret_cast<std::uint64_t>(&arg));
  }
  // Every attach is preceded by a host_buffer_enable write, because one such write covers only one
  // attach (AttachNeedsRegister0x3044).
  std::int64_t attach(std::uint32_t index, const std::uint8_t* data, std::uint32_t size) {
    write(reg::host_buffer_control, reg::host_buffer_enable);
    driver::AttachBufferData record{index, size, reinterpret_cast<std::uint64_t>(data)};
    return request(req::attach_host_buffer, reinterpret_cast<std::uint64_t>(&record));
  }
  void write(std::uint32_t offset, std::uint32_t value) { platform.write_register(window, offset, value); }
  std::uint32_t read(std::uint32_t offset) { return platform.read_register(window, offset); }

  // Polls until the register's masked value is `want`; false after `limit` polls.
  bool wait(std::uint32_t offset, std::uint32_t mask, std::uint32_t want, int limit = 20) {
    // Each failed poll sleeps one poll_interval of virtual time, and those sleeps are what let the
    // device finish a pending operation.
    for (int i = 0; i < limit; ++i) {
      if ((read(offset) & mask) == want) return true;
      platform.sleep_for(driver::timing::poll_interval);
    }
    return false;
  }

  // Streams bootloader_words words into the autoloader, then issues a load command and a run
  // command, waiting after each for the busy bit to clear. Reading the status after every 32nd
  // word drains the queue; without it, the queue overruns at word 32.
  void install(std::size_t tiles, std::size_t bootloader_words = 256) {
    write(reg::autoloader_status, 0);
    for (std::size_t k = 0; k < bootloader_words; ++k) {
      write(reg::autoloader_data, 0xB0070000u + static_cast<std::uint32_t>(k));
      if (k % 32 == 31) read(reg::autoloader_status);
    }
    // Counts 256 words per block: the default of 256 words gives one block, and install(2048,
    // 1024) gives four, which the test reads back from bootloader_blocks().
    std::uint32_t blocks = static_cast<std::uint32_t>(bootloader_words / 256);
    // The load descriptor carries the size as blocks * 1024.
    write(reg::autoloader_descriptor, ld::autoloader_descriptor_load | blocks * 1024);
    write(reg::autoloader_status, ld::autoloader_status_load | 63);
    ASSERT_TRUE(wait(reg::autoloader_status, reg::autoloader_busy, 0));
    write(reg::autoloader_descriptor, ld::autoloader_descriptor_run | blocks);
    // Shifts bind tighter than |, so this is 63 | ((tiles - 1) << 9) | 0x100. For install(2048),
    // 2047 is encoded, and the device reports expected_tiles() as 2048.
    write(reg::autoloader_status, 63 | static_cast<std::uint32_t>(tiles - 1) << 9 | 0x100);
    ASSERT_TRUE(wait(reg::autoloader_status, reg::autoloader_busy, 0));
  }

  // Transport buffer attached as buffer 0, exchange-buffer registers parked but the primary ones.
  void prepare_transport() {
    // The buffer is attached as host buffer 0 with size ld::transport_bytes; batch() and
    // finish_load() write into it directly.
    transport = platform.map_pinned(ld::transport_bytes).value();
    write(reg::host_buffer_control, reg::host_buffer_enable);
    ASSERT_EQ(attach(0, transport, ld::transport_bytes), 0);
    // Keeps the original ccsr so that finish_load can give it back; the device checks at startup
    // that it was restored.
    saved_ccsr = read(reg::ccsr);
    // Parks all sixteen exchange-buffer registers, clears the ccsr streaming bits, and only then
    // resets the first eight to control(0). A batch is refused if a parked register or a primary
    // one holds anything else (the "parked register" and "primary register" cases).
    for (std::size_t i = 0; i < 16; ++i) write(driver::xb::address(i), driver::xb::control(63));
    write(reg::ccsr, saved_ccsr & ~driver::xb::ccsr_streaming_bits);
    for (std::size_t i = 0; i < 8; ++i) write(driver::xb::address(i), driver::xb::control(0));
  }

  // Fills one batch; returns false when the device did not acknowledge it.
  bool batch(const std::vector<std::pair<std::uint32_t, Bytes>>& tiles) {
    // Clears the whole buffer, so bytes left by an earlier batch or by the scribble fault can't
    // sit in the header gap or after the last frame; the device checks both areas.
    std::memset(transport, 0, ld::transport_bytes);
    std::size_t cursor = ld::first_frame_offset;
    for (std::size_t j = 0; j < tiles.size(); ++j) {
      Bytes frames = frames_of(tiles[j].first, tiles[j].second);
      // Table entry j is eight bytes: the offset of tile j's first frame, then its frame count.
      // Frames follow back to back from ld::first_frame_offset.
      put32(transport + 8 * j, static_cast<std::uint32_t>(cursor));
      put32(transport + 8 * j + 4, static_cast<std::uint32_t>(frames.size() / ld::frame_bytes));
      std::memcpy(transport + cursor, frames.data(), frames.size());
      cursor += frames.size();
    }
    // Writing 1 to first_mark hands the batch over. The device clears the masked bits to
    // acknowledge it, and leaves them set when it rejects the batch.
    write(reg::first_mark, 1);
    return wait(reg::first_mark, reg::mark_mask, 0);
  }

  // Ends the load. A transport full of 0xFF is the execute sentinel, accepted only once every
  // expected tile has arrived. Then final_mark is written, and the device records it as
  // initial_sync_mark(). On a failure the method returns at once, leaving the transport mapped and
  // attached.
  bool finish_load(std::uint32_t final_mark) {
    std::memset(transport, 0xFF, ld::transport_bytes);
    write(reg::first_mark, 1);
    if (!wait(reg::first_mark, reg::mark_mask, 0)) return false;
    write(reg::first_mark, final_mark);
    if (!wait(reg::first_mark, reg::mark_mask, 0)) return false;
    // Restores the exchange-buffer registers, the first eight to control(0) and the last eight to
    // control(1), then puts back the ccsr that prepare_transport saved.
    for (std::size_t i = 0; i < 16; ++i) write(driver::xb::address(i), driver::xb::control(i / 8));
    write(reg::ccsr, saved_ccsr);
    request(req::detach_host_buffer, 0);
    platform.unmap(transport, ld::transport_bytes);
    transport = nullptr;
    return true;
  }

  // After the application is released, the first second_mark handshake starts the session and each
  // later one runs one phase.
  bool handshake() {
    write(reg::second_mark, 1);
    return wait(reg::second_mark, reg::mark_mask, 0);
  }

  // Builds count tiles numbered from first, each with an image of the given size; for example,
  // tiles(63, 64, n) covers tiles 63 through 126.
  static std::vector<std::pair<std::uint32_t, Bytes>> tiles(std::uint32_t first, std::size_t count,
                                                            std::size_t bytes) {
    std::vector<std::pair<std::uint32_t, Bytes>> out;
    for (std::size_t j = 0; j < count; ++j) {
      auto t = static_cast<std::uint32_t>(first + j);
      out.emplace_back(t, image_of(t, bytes));
    }
    return out;
  }

  SimPlatform platform;
  int fd = -1;
  std::uint8_t* window = nullptr;
  // Non-null only between prepare_transport and a successful finish_load.
  std::uint8_t* transport = nullptr;
  std::uint32_t saved_ccsr = 0;
  // Holds the last mailbox reply; each mailbox() call overwrites it.
  driver::MailboxMessage reply;
};

// Loads 64 tiles and releases the application.
void load_and_start(Host& host, std::size_t image_bytes = 20000) {
  host.open();
  host.initialize();
  host.install(64);
  host.prepare_transport();
  ASSERT_TRUE(host.batch(Host::tiles(0, 64, image_bytes)));
  ASSERT_TRUE(host.finish_load(1));
  // This first_mark handshake after finish_load releases the application. The device checks here
  // that ccsr was restored, as StartupChecksTheRestoredRegisters shows.
  host.write(reg::first_mark, 1);
  ASSERT_TRUE(host.wait(reg::first_mark, reg::mark_mask, 0));
  ASSERT_EQ(host.device().state(), LoadState::Running);
}

// Matches by substring, so tests name only the distinctive part of a violation message.
bool has_violation(const SimDevice& device, std::string_view text) {
  for (const auto& v : device.violations()) {
    if (v.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(SimFaults, ParsesEachKind) {
  // Gives one item of each kind. A request may be named or given as a raw number, "@n" picks the
  // occurrence or handshake, and an item without "@" means the first.
  auto parsed = parse_faults(
      "request=attach-host-buffer@2:errno=16,request=0xc008ed0a:result=3,mailbox=0x40790000,"
      "autoloader@2,first-mark@3,second-mark,map=19,pinned@2=12,scribble-transport=0x3c");
  ASSERT_EQ(parsed.error, "");
  const Faults& f = parsed.faults;
  ASSERT_EQ(f.requests.size(), 2u);
  EXPECT_EQ(f.requests[0].number, req::attach_host_buffer);
  EXPECT_EQ(f.requests[0].occurrence, 2u);
  EXPECT_EQ(f.requests[0].error, 16);
  EXPECT_EQ(f.requests[1].number, req::attach_zoa);
  EXPECT_EQ(f.requests[1].result, 3);
  EXPECT_EQ(f.mailbox_reply, 0x40790000u);
  EXPECT_EQ(f.stuck_autoloader, 2u);
  ASSERT_EQ(f.stuck_marks.size(), 2u);
  EXPECT_EQ(f.stuck_marks[0].offset, reg::first_mark);
  EXPECT_EQ(f.stuck_marks[0].handshake, 3u);
  EXPECT_EQ(f.stuck_marks[1].offset, reg::second_mark);
  EXPECT_EQ(f.stuck_marks[1].handshake, 1u);
  EXPECT_EQ(f.map_window, 19);
  ASSERT_TRUE(f.pinned);
  EXPECT_EQ(f.pinned->occurrence, 2u);
  EXPECT_EQ(f.scribble_transport, 0x3Cu);
  // A bare scribble-transport falls back to the byte 0xA5.
  EXPECT_EQ(parse_faults("scribble-transport").faults.scribble_transport, 0xA5u);
  EXPECT_TRUE(parse_faults("").faults.empty());
}

TEST(SimFaults, RefusesBadItems) {
  // Each item is wrong in one way: an unknown request, occurrence 0, errno 0, an unknown action,
  // an empty or 33-bit mailbox word, a value on autoloader, a non-numeric occurrence, an unknown
  // mark, map errno 0, pinned errno 5000, a byte over 255, an occurrence on scribble-transport,
  // and an unknown key.
  for (const char* text : {"request=nothing", "request=mailbox@0", "request=mailbox:errno=0",
                           "request=mailbox:later", "mailbox=", "mailbox=0x100000000", "autoloader=1",
                           "first-mark@x", "third-mark", "map=0", "pinned@1=5000", "scribble-transport=256",
                           "scribble-transport@2", "bogus"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(parse_faults(text).error, "");
  }
}

TEST(SimRequests, OpenAndInitialiseInOrder) {
  Host host;
  host.open();
  host.initialize();
  EXPECT_TRUE(host.device().initialized());
  EXPECT_TRUE(host.device().violations().empty());
  // The reply keeps the request's kind in its upper half but not its low half.
  EXPECT_EQ(host.reply.words[0], 0x40780001u);
}

TEST(SimRequests, OutOfOrderRequestsFail) {
  // Each case runs on a fresh host, so violations don't carry over from one case to the next.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> before;  // issued with argument 0 after the device is opened
    std::uint64_t number;
    std::int64_t result;
    const char* violation;
  };
  const std::vector<Case> cases = {
      {"attach twice", {}, req::attach_zoa, -EBUSY, "attach ZOA requested twice"},
      {"start before stop", {}, req::start_monitoring, -EINVAL, "out of order"},
      {"notify before accumulate", {req::stop_monitoring}, req::notify_reset, -EINVAL, "out of order"},
      {"unknown request", {}, 0xC008ED99, -ENOTTY, "unknown request"},
      {"detach of nothing", {}, req::detach_host_buffer, -EINVAL, "not attached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.open();
    // The results of the preparatory requests are not checked.
    for (auto number : c.before) host.request(number, 0);
    EXPECT_EQ(host.request(c.number, 0), c.result);
    EXPECT_TRUE(has_violation(host.device(), c.violation));
  }
}

TEST(SimRequests, RequestsBeforeAttachAreRefused) {
  Host host;
  // Sets fd straight from open_device, skipping open(), so no attach_zoa has been sent.
  host.fd = host.platform.open_device("/dev/zoa0").value();
  // The two requests fail with different codes, and each adds one violation.
  EXPECT_EQ(host.request(req::set_zoa_id, 0), -EINVAL);
  EXPECT_EQ(host.request(req::stop_monitoring, 0), -ENODEV);
  EXPECT_EQ(host.device().violations().size(), 2u);
}

TEST(SimRequests, ArgumentsAreChecked) {
  Host host;
  host.open();
  host.request(req::stop_monitoring, 0);
  // An unknown message still succeeds as a request; the refusal shows only in the all-ones reply
  // word and in the violation list.
  EXPECT_EQ(host.mailbox(0x12345678), 0);
  EXPECT_EQ(host.reply.words[0], 0xFFFFFFFFu);
  EXPECT_TRUE(has_violation(host.device(), "unknown mailbox message 0x12345678"));

  // This host walks through initialize() by hand, so that its last step can pass a bad identifier.
  Host second;
  second.open();
  second.request(req::stop_monitoring, 0);
  second.mailbox(driver::mailbox::reset_request);
  second.request(req::start_monitoring, 0);
  second.request(req::accumulate_errors, 0);
  second.request(req::notify_reset, 0);
  // Only four bytes of the identifier are zero.
  std::uint8_t id[8] = {0, 0, 0, 0, 1, 0, 0, 0};
  second.request(req::set_secondary_zoa_id, reinterpret_cast<std::uint64_t>(id));
  EXPECT_TRUE(has_violation(second.device(), "identifier that is not zero"));
}

TEST(SimRequests, InjectedFailures) {
  Config config;
  // The first attach-zoa returns 7 without being carried out. set-zoa-id fails only on its second
  // call, so the single call below succeeds. The mailbox reply word is replaced.
  config.faults = parse_faults("request=attach-zoa:result=7,request=set-zoa-id@2:errno=16,"
                               "mailbox=0x40790000").faults;
  Host host(config);
  host.fd = host.platform.open_device("/dev/zoa0").value();
  EXPECT_EQ(host.request(req::attach_zoa, 0), 7);
  // After the injected result, the retry reaches the device and attaches.
  EXPECT_EQ(host.request(req::attach_zoa, 0), 0);
  EXPECT_EQ(host.request(req::set_zoa_id, 0), 0);
  host.request(req::stop_monitoring, 0);
  host.mailbox(driver::mailbox::reset_request);
  EXPECT_EQ(host.reply.words[0], 0x40790000u);
  // The failed request had no effect, so the device saw no fault of the host's.
  EXPECT_TRUE(host.device().violations().empty());
  // The trace keeps the injected result of the first attach.
  EXPECT_EQ(host.device().trace()[1].result, 7);
}

TEST(SimPlatform, WindowMappingAndDevicePath) {
  Config config;
  // Only the register mapping is made to fail, with ENOMEM.
  config.faults.map_window = ENOMEM;
  SimPlatform platform(config);
  // Only /dev/zoa0 exists, and it can be open only once at a time.
  EXPECT_EQ(platform.open_device("/dev/zoa1").error().code, ENOENT);
  int fd = platform.open_device("/dev/zoa0").value();
  EXPECT_EQ(platform.open_device("/dev/zoa0").error().code, EBUSY);
  EXPECT_EQ(platform.map_registers(fd, kWindowBytes).error().code, ENOMEM);
  platform.close_device(fd);
  EXPECT_TRUE(platform.device().violations().empty());
}

// Pinned buffers are real mappings of this process, so the page size they are rounded up to is
// the operating system's.
TEST(SimPlatform, PageSizeIsTheSystems) {
  SimPlatform platform;
  EXPECT_EQ(platform.page_size(), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}

TEST(SimPlatform, SleepsAdvanceVirtualTime) {
  SimPlatform platform;
  auto before = platform.monotonic_now();
  // 100,000 sleeps add up to ten seconds, so poll_interval is 100 µs of virtual time; no real time
  // passes.
  for (int i = 0; i < 100000; ++i) platform.sleep_for(driver::timing::poll_interval);
  EXPECT_EQ(platform.monotonic_now() - before, std::chrono::seconds(10));
  EXPECT_EQ(platform.sleeps(), 100000u);
}

TEST(SimAutoloader, InstallsTheBootloader) {
  Host host;
  host.open();
  host.initialize();
  // 1024 words make four blocks of 256 words, or 4096 bytes.
  host.install(2048, 1024);
  const SimDevice& device = host.device();
  EXPECT_TRUE(device.violations().empty());
  EXPECT_EQ(device.state(), LoadState::Batches);
  EXPECT_EQ(device.expected_tiles(), 2048u);
  EXPECT_EQ(device.bootloader_blocks(), 4u);
  ASSERT_EQ(device.bootloader().size(), 4096u);
  EXPECT_EQ(device.bootloader()[4], 0x01);  // word 1 = 0xb0070001, little-endian
  EXPECT_EQ(device.bootloader()[7], 0xB0);
}

TEST(SimAutoloader, BusyBitClearsAfterTheLatency) {
  // latency is how many poll intervals the busy status lasts after a command.
  for (std::uint32_t latency : {0u, 1u, 5u}) {
    SCOPED_TRACE(latency);
    Config config;
    config.latency = latency;
    Host host(config);
    host.open();
    host.initialize();
    host.write(reg::autoloader_status, 0);
    for (std::uint32_t k = 0; k < 256; ++k) {
      host.write(reg::autoloader_data, k);
      if (k % 32 == 31) host.read(reg::autoloader_status);
    }
    // Writes a one-block load descriptor and status command directly instead of through install().
    host.write(reg::autoloader_descriptor, 0x02000400);
    host.write(reg::autoloader_status, 0x0010013F);
    // For each of the first latency intervals, the status reads back exactly as written, busy bit
    // included.
    for (std::uint32_t poll = 0; poll < latency; ++poll) {
      host.platform.sleep_for(driver::timing::poll_interval);
      EXPECT_EQ(host.read(reg::autoloader_status), 0x0010013Fu);
    }
    host.platform.sleep_for(driver::timing::poll_interval);
    // One more interval clears only 0x100 from the status word.
    EXPECT_EQ(host.read(reg::autoloader_status), 0x0010003Fu);
  }
}

TEST(SimAutoloader, RefusesWhatItCannotRun) {
  struct Case {
    const char* name;
    std::size_t words;
    bool drain;  // read the status after every 32nd word
    std::uint32_t descriptor;
    bool completes;
    const char* violation;
  };
  const std::vector<Case> cases = {
      {"queue overrun", 256, false, 0x02000400, true, "queue overrun at word 32"},
      {"words short of the descriptor", 255, true, 0x02000400, false, "received 255 data words"},
      {"five blocks", 1280, true, 0x02001400, false, "load descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.open();
    host.initialize();
    host.write(reg::autoloader_status, 0);
    for (std::size_t k = 0; k < c.words; ++k) {
      host.write(reg::autoloader_data, 0);
      if (c.drain && k % 32 == 31) host.read(reg::autoloader_status);
    }
    host.write(reg::autoloader_descriptor, c.descriptor);
    host.write(reg::autoloader_status, 0x0010013F);
    EXPECT_EQ(host.wait(reg::autoloader_status, reg::autoloader_busy, 0), c.completes);
    EXPECT_TRUE(has_violation(host.device(), c.violation));
  }
}

TEST(SimAutoloader, StuckFaultKeepsTheBusyBit) {
  Config config;
  // The second autoloader command, the run, is never finished.
  config.faults.stuck_autoloader = 2;
  Host host(config);
  host.open();
  host.initialize();
  host.write(reg::autoloader_status, 0);
  for (std::uint32_t k = 0; k < 256; ++k) {
    host.write(reg::autoloader_data, k);
    if (k % 32 == 31) host.read(reg::autoloader_status);
  }
  host.write(reg::autoloader_descriptor, 0x02000400);
  host.write(reg::autoloader_status, 0x0010013F);
  EXPECT_TRUE(host.wait(reg::autoloader_status, reg::autoloader_busy, 0));
  host.write(reg::autoloader_descriptor, 0x0209C001);
  host.write(reg::autoloader_status, 0x7F3F);
  // Even 1000 polls find it busy. A stuck device is the device's fault, not the host's, so no
  // violation is recorded.
  EXPECT_FALSE(host.wait(reg::autoloader_status, reg::autoloader_busy, 0, 1000));
  EXPECT_TRUE(host.device().violations().empty());
}

TEST(SimLoad, BatchesFillTheTileMemories) {
  Host host;
  host.open();
  host.initialize();
  host.install(128);
  host.prepare_transport();
  // Batch 0: images of 16,692 bytes (17 frames); batch 1: one byte past 17 full frames.
  auto first = Host::tiles(100, 64, 16692);
  auto second = Host::tiles(300, 64, 992 * 17 + 1);
  ASSERT_TRUE(host.batch(first));
  ASSERT_TRUE(host.batch(second));
  ASSERT_TRUE(host.finish_load(0x1234));
  const SimDevice& device = host.device();
  EXPECT_TRUE(device.violations().empty());
  EXPECT_EQ(device.batches(), 2u);
  EXPECT_EQ(device.initial_sync_mark(), 0x1234u);
  EXPECT_EQ(device.state(), LoadState::Loaded);
  // 16,692 bytes fill 17 frames, and one byte past 17 full payloads needs an 18th.
  EXPECT_EQ(device.tiles().at(100).frames, 17u);
  EXPECT_EQ(device.tiles().at(300).frames, 18u);

  auto expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  // An empty list means every expected tile matches what the device loaded.
  EXPECT_EQ(device.compare_tiles(expected), std::vector<std::string>{});

  // One differing byte, a tile too many and a tile too few are each reported.
  std::uint8_t received = expected[5].second[16691];
  expected[5].second[16691] ^= 1;
  // pop_back drops tile 363 (300 + 63), which then shows as loaded but not expected; tile 999 was
  // never loaded.
  expected.pop_back();
  expected.emplace_back(999, Bytes(10, 0));
  auto differences = device.compare_tiles(expected);
  // Differences come in this order: byte mismatches, then missing tiles, then unexpected ones.
  EXPECT_EQ(differences,
            (std::vector<std::string>{
                fmt::format("tile 105: byte 0x4133 is 0x{:02x}, image has 0x{:02x}", received,
                            received ^ 1),
                "tile 999: not loaded", "tile 363: loaded but not expected"}));
}

TEST(SimLoad, BadBatchesAreNotAcknowledged) {
  struct Case {
    const char* name;
    std::function<void(Host&)> spoil;  // applied to a correctly filled batch before the mark
    const char* violation;
  };
  // With 20,000-byte images every tile has 21 frames, so frame k of tile t lies (t * 21 + k)
  // frames past the first frame.
  auto frame = [](Host& h, std::size_t tile, std::size_t k) {
    return h.transport + ld::first_frame_offset + (tile * 21 + k) * ld::frame_bytes;
  };
  const std::vector<Case> cases = {
      {"frame index", [&](Host& h) { put32(frame(h, 0, 3), 4); }, "tile 0 frame 3: header"},
      {"tile number", [&](Host& h) { put32(frame(h, 1, 2) + 4, 7); }, "tile 1 frame 2: header"},
      {"last-frame flag", [&](Host& h) { put32(frame(h, 2, 20) + 8, 0); }, "tile 2 frame 20: header"},
      {"flag too early", [&](Host& h) { put32(frame(h, 2, 0) + 8, ld::last_frame_flag); }, "tile 2 frame 0"},
      {"reserved word", [&](Host& h) { put32(frame(h, 3, 0) + 12, 1); }, "tile 3 frame 0"},
      {"trailer", [&](Host& h) { frame(h, 4, 9)[1023] = 0xFE; }, "trailer is not 0xFF"},
      {"header offset", [&](Host& h) { put32(h.transport + 8, 4096 + 20 * 1024); }, "tile 1 starts at"},
      {"header gap", [&](Host& h) { h.transport[600] = 1; }, "header region"},
      {"dirty tail", [&](Host& h) { h.transport[ld::transport_bytes - 1] = 1; }, "after the last frame"},
      {"parked register", [&](Host& h) { h.write(driver::xb::address(9), 2); }, "register 0x1bc04"},
      {"primary register", [&](Host& h) { h.write(driver::xb::address(0), driver::xb::control(63)); },
       "register 0x5404"},
      {"ccsr bits", [&](Host& h) { h.write(reg::ccsr, 0x400); }, "has bits 0x402 set"},
      {"transport detached", [&](Host& h) { h.request(req::detach_host_buffer, 0); }, "not attached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.open();
    host.initialize();
    host.install(64);
    host.prepare_transport();
    // 21 frames a tile: 20,000-byte images.
    auto tiles = Host::tiles(0, 64, 20000);
    // Fills the transport as batch() would, but stops before the mark, so the spoil is in place
    // before the device looks.
    std::memset(host.transport, 0, ld::transport_bytes);
    std::size_t cursor = ld::first_frame_offset;
    for (std::size_t j = 0; j < 64; ++j) {
      Bytes frames = frames_of(tiles[j].first, tiles[j].second);
      put32(host.transport + 8 * j, static_cast<std::uint32_t>(cursor));
      put32(host.transport + 8 * j + 4, static_cast<std::uint32_t>(frames.size() / 1024));
      std::memcpy(host.transport + cursor, frames.data(), frames.size());
      cursor += frames.size();
    }
    c.spoil(host);
    host.write(reg::first_mark, 1);
    // Fifty polls leave room for an acknowledgment, and none comes.
    EXPECT_FALSE(host.wait(reg::first_mark, reg::mark_mask, 0, 50));
    EXPECT_TRUE(has_violation(host.device(), c.violation)) << ::testing::PrintToString(host.device().violations());
    // A rejected batch stores nothing: no batch is counted and no tile is kept.
    EXPECT_EQ(host.device().batches(), 0u);
    EXPECT_TRUE(host.device().tiles().empty());
  }
}

TEST(SimLoad, SequenceErrors) {
  {
    SCOPED_TRACE("sentinel before the last batch");
    Host host;
    host.open();
    host.initialize();
    host.install(128);
    host.prepare_transport();
    ASSERT_TRUE(host.batch(Host::tiles(0, 64, 20000)));
    // Only 64 of the 128 tiles have arrived, so the sentinel is refused.
    EXPECT_FALSE(host.finish_load(2));
    EXPECT_TRUE(has_violation(host.device(), "execute sentinel after 64 of the 128 tiles"));
  }
  {
    SCOPED_TRACE("a tile twice");
    Host host;
    host.open();
    host.initialize();
    host.install(128);
    host.prepare_transport();
    ASSERT_TRUE(host.batch(Host::tiles(0, 64, 20000)));
    // The second batch starts at tile 63, which the first batch already loaded.
    EXPECT_FALSE(host.batch(Host::tiles(63, 64, 20000)));
    EXPECT_TRUE(has_violation(host.device(), "tile 63 loaded twice"));
  }
  {
    SCOPED_TRACE("image short of the padding");
    Host host;
    host.open();
    host.initialize();
    host.install(64);
    host.prepare_transport();
    auto tiles = Host::tiles(0, 64, 20000);
    std::memset(host.transport, 0, ld::transport_bytes);
    std::size_t cursor = ld::first_frame_offset;
    for (std::size_t j = 0; j < 64; ++j) {
      // Framed without the padding to 16,692 bytes: 2 frames.
      Bytes frames = frames_of(tiles[j].first, Bytes(ld::min_image_bytes, 1));
      // Keeps two frames and moves the last-frame flag to the second, giving a well-formed tile
      // that is still too short.
      frames.resize(2 * ld::frame_bytes);
      put32(frames.data() + ld::frame_bytes + 8, ld::last_frame_flag);
      put32(host.transport + 8 * j, static_cast<std::uint32_t>(cursor));
      put32(host.transport + 8 * j + 4, 2);
      std::memcpy(host.transport + cursor, frames.data(), frames.size());
      cursor += frames.size();
    }
    host.write(reg::first_mark, 1);
    EXPECT_FALSE(host.wait(reg::first_mark, reg::mark_mask, 0));
    EXPECT_TRUE(has_violation(host.device(), "less than the smallest image"));
  }
  {
    SCOPED_TRACE("mark before the bootloader");
    Host host;
    host.open();
    host.initialize();
    // No install() has run, so there is no bootloader yet.
    host.write(reg::first_mark, 1);
    EXPECT_FALSE(host.wait(reg::first_mark, reg::mark_mask, 0));
    EXPECT_TRUE(has_violation(host.device(), "before the secondary bootloader ran"));
  }
}

TEST(SimLoad, StartupChecksTheRestoredRegisters) {
  Host host;
  host.open();
  host.initialize();
  // Sets ccsr to all ones before the load, so the restored value is easy to tell apart.
  host.write(reg::ccsr, 0xFFFFFFFF);
  host.install(64);
  host.prepare_transport();
  ASSERT_TRUE(host.batch(Host::tiles(0, 64, 20000)));
  ASSERT_TRUE(host.finish_load(1));
  // Clears two bits after finish_load restored ccsr; the release handshake then checks it and
  // refuses.
  host.write(reg::ccsr, 0xFFFFFBFD);  // not given back
  host.write(reg::first_mark, 1);
  EXPECT_FALSE(host.wait(reg::first_mark, reg::mark_mask, 0));
  EXPECT_TRUE(has_violation(host.device(), "ccsr 0xfffffbfd not restored to 0xffffffff"));
}

TEST(SimLoad, StuckMarkAtAChosenHandshake) {
  Config config;
  // first_mark stops answering at its second handshake, which is the second batch.
  config.faults.stuck_marks.push_back({reg::first_mark, 2});
  Host host(config);
  host.open();
  host.initialize();
  host.install(128);
  host.prepare_transport();
  ASSERT_TRUE(host.batch(Host::tiles(0, 64, 20000)));
  EXPECT_FALSE(host.batch(Host::tiles(64, 64, 20000)));
  // A stuck mark is the device's fault, so no violation is recorded.
  EXPECT_TRUE(host.device().violations().empty());
  EXPECT_EQ(host.device().batches(), 1u);
}

TEST(SimLoad, ScribbleFaultWritesTheTransportAfterEachBatch) {
  Config config;
  config.faults = parse_faults("scribble-transport=0x3c").faults;
  Host host(config);
  host.open();
  host.initialize();
  host.install(128);
  host.prepare_transport();
  // The scribble fault overwrites the whole transport with 0x3C once a batch is taken.
  const Bytes written(ld::transport_bytes, 0x3C);
  auto scribbled = [&] { return std::memcmp(host.transport, written.data(), written.size()) == 0; };
  ASSERT_TRUE(host.batch(Host::tiles(0, 64, 20000)));
  EXPECT_TRUE(scribbled());
  // A host that clears the buffer again gets its next batch taken.
  ASSERT_TRUE(host.batch(Host::tiles(64, 64, 20000)));
  EXPECT_TRUE(scribbled());
  ASSERT_TRUE(host.finish_load(2));
  EXPECT_TRUE(host.device().violations().empty());
  EXPECT_EQ(host.device().batches(), 2u);
}

TEST(SimApplication, PhasesAddOneToEveryAttachedByte) {
  Host host;
  load_and_start(host);
  std::uint8_t* a = host.platform.map_pinned(4096).value();
  std::uint8_t* b = host.platform.map_pinned(100).value();
  ASSERT_EQ(host.attach(2, a, 4096), 0);
  ASSERT_EQ(host.attach(0, b, 100), 0);
  // 0xFF wraps, so after two phases it reads 0x01.
  a[0] = 0xFF;
  a[1] = 'A';
  ASSERT_TRUE(host.handshake());  // the session's start: nothing changes
  EXPECT_EQ(a[1], 'A');
  // These two handshakes run two phases, each adding one to every byte of both buffers.
  ASSERT_TRUE(host.handshake());
  ASSERT_TRUE(host.handshake());
  EXPECT_EQ(a[0], 0x01);
  EXPECT_EQ(a[1], 'C');
  EXPECT_EQ(a[4095], 2);
  EXPECT_EQ(b[99], 2);
  EXPECT_EQ(host.device().phases(), 2u);
  EXPECT_EQ(host.device().second_mark_handshakes(), 3u);
  // Detach takes the buffer index as its argument.
  host.request(req::detach_host_buffer, 0);
  host.request(req::detach_host_buffer, 2);
  host.platform.unmap(a, 4096);
  host.platform.unmap(b, 100);
  EXPECT_TRUE(host.device().violations().empty());
}

TEST(SimApplication, SecondMarkNeedsARunningApplication) {
  Host host;
  host.open();
  host.initialize();
  EXPECT_FALSE(host.handshake());
  EXPECT_TRUE(has_violation(host.device(), "before the application was released"));
}

TEST(SimApplication, StuckSecondMark) {
  Config config;
  config.faults = parse_faults("second-mark@2").faults;
  Host host(config);
  load_and_start(host);
  EXPECT_TRUE(host.handshake());
  EXPECT_FALSE(host.handshake());
  EXPECT_EQ(host.device().phases(), 0u);
}

TEST(SimHostBuffers, AttachNeedsRegister0x3044) {
  Host host;
  host.open();
  host.initialize();
  std::uint8_t page[16] = {};
  driver::AttachBufferData record{3, 16, reinterpret_cast<std::uint64_t>(page)};
  // 0x800 was never written.
  EXPECT_EQ(host.request(req::attach_host_buffer, reinterpret_cast<std::uint64_t>(&record)), 0);
  EXPECT_TRUE(has_violation(host.device(), "without 0x800"));
  // Written once, it covers one attach only.
  host.write(reg::host_buffer_control, reg::host_buffer_enable);
  record.index = 4;
  host.request(req::attach_host_buffer, reinterpret_cast<std::uint64_t>(&record));
  record.index = 5;
  host.request(req::attach_host_buffer, reinterpret_cast<std::uint64_t>(&record));
  EXPECT_EQ(host.device().violations().size(), 2u);
  // Detaches all three, so none is left attached at teardown.
  host.request(req::detach_host_buffer, 3);
  host.request(req::detach_host_buffer, 4);
  host.request(req::detach_host_buffer, 5);
}

TEST(SimHostBuffers, AttachBeforeInitialisationOrEmpty) {
  Host host;
  host.open();
  std::uint8_t page[16] = {};
  // Refused because the device is not yet initialised, even though attach() wrote the enable bit.
  EXPECT_EQ(host.attach(1, page, 16), -EINVAL);
  host.initialize();
  // A zero size is refused.
  EXPECT_EQ(host.attach(1, page, 0), -EINVAL);
  EXPECT_EQ(host.device().violations().size(), 2u);
}

TEST(SimHostBuffers, UnmappedOrLeftAttached) {
  Host host;
  host.open();
  host.initialize();
  std::uint8_t* page = host.platform.map_pinned(8192).value();
  ASSERT_EQ(host.attach(7, page, 8192), 0);
  ASSERT_EQ(host.attach(7, page, 8192), 0);  // an attach order may list a page twice
  // One detach after two attaches still leaves buffer 7 attached, as the unmap violation shows.
  host.request(req::detach_host_buffer, 7);
  host.platform.unmap(page, 8192);
  EXPECT_TRUE(has_violation(host.device(), "host buffer 7 unmapped while attached"));
  // Unmapping while attached marks the buffer revoked.
  EXPECT_TRUE(host.device().host_buffers().at(7).revoked);
  // Closing the device with buffer 7 still attached records a second violation.
  host.platform.unmap(host.window, kWindowBytes);
  host.platform.close_device(host.fd);
  EXPECT_TRUE(has_violation(host.device(), "host buffer 7 still attached when the device was closed"));
}

TEST(SimWindow, ObservedWritesDriveTheSameModel) {
  Config config;
  config.exact = false;
  // Uses the device directly, without a platform, and feeds it whole window snapshots through
  // observe().
  SimDevice device(config);
  device.open();
  std::vector<std::uint32_t> window(kWindowWords, 0);
  window[reg::autoloader_descriptor / 4] = 0x02000400;
  window[reg::autoloader_status / 4] = 0x0010013F;
  // A snapshot holds only the last value written to each register, so only one data word is seen.
  window[reg::autoloader_data / 4] = 0x1234;  // only the last word shows
  device.observe(window);
  // Two polls let the load complete; afterwards take_device_writes reports that the device changed
  // only the status word.
  device.poll();
  device.poll();
  auto changed = device.take_device_writes();
  ASSERT_EQ(changed, std::vector<std::uint32_t>{reg::autoloader_status});
  EXPECT_EQ(device.reg(reg::autoloader_status), 0x0010003Fu);
  EXPECT_EQ(device.state(), LoadState::Bootloader);
  EXPECT_TRUE(device.violations().empty());
  // Each changed word is one observed write, in offset order.
  ASSERT_EQ(device.trace().size(), 4u);
  EXPECT_EQ(device.trace()[1].text(), "write 0x2068 <- 0x10013f");
  EXPECT_EQ(device.trace()[3].text(), "write 0x2070 <- 0x1234");
}

TEST(SimState, SavesAndLoadsTheDevice) {
  Host host;
  load_and_start(host, 17000);
  // Writes an arbitrary value to a plain register, to show that register contents survive the
  // round trip.
  host.write(0x7FFFC, 0xABCDEF01);
  // The process id keeps concurrent runs from sharing one file.
  auto path = (std::filesystem::temp_directory_path() /
               ("zoa-sim-state-" + std::to_string(::getpid()))).string();
  std::string error;
  ASSERT_TRUE(host.device().save(path, error)) << error;

  SimDevice restored;
  ASSERT_TRUE(restored.load(path, error)) << error;
  EXPECT_EQ(restored.state(), LoadState::Running);
  EXPECT_EQ(restored.reg(0x7FFFC), 0xABCDEF01u);
  EXPECT_EQ(restored.initial_sync_mark(), 1u);
  EXPECT_EQ(restored.tiles().size(), 64u);
  EXPECT_EQ(restored.compare_tiles(Host::tiles(0, 64, 17000)), std::vector<std::string>{});
  // The trace and the bootloader are compared whole.
  EXPECT_EQ(restored.trace(), host.device().trace());
  EXPECT_EQ(restored.bootloader(), host.device().bootloader());

  // A cut file is refused and leaves the device as it was.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
  SimDevice other;
  EXPECT_FALSE(other.load(path, error));
  EXPECT_NE(error.find("damaged"), std::string::npos);
  // A failed load leaves the device in Reset.
  EXPECT_EQ(other.state(), LoadState::Reset);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zoa::sim
