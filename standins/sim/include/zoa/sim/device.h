// The simulated ZOA device: its register window, the kernel driver's requests, the mailbox, the
// hardware autoloader, both synchronisation marks with the secondary bootloader's batch, sentinel
// and initial-sync states, the tile memories filled from tile frames, attached host buffers, and a
// small application that answers host exchange handshakes.
//
// The model is level-triggered: the device looks at its registers once per poll (`poll`) and acts on
// what it finds there, `Config::latency` polls after it first saw it. That is what lets the same
// model serve a caller that reports every register access (`host_read`, `host_write`) and one that
// only shows the window's content as it is at each poll (`observe`).
//
// What the device checks (request order, frame layout, batch headers, the exchange-buffer and
// host-buffer registers) it records as violations; a handshake with a violation is never
// acknowledged, so the host sees the time-out a real device would give it.
//
// The simulated application, once released by the first mark 1 after the initial synchronisation:
// its first handshake on the second mark register (0x3030) is the host's start acknowledgement and
// changes nothing; every later handshake is one phase, which adds 1 (modulo 256) to every byte of
// every attached host buffer before the device clears the register. A host call of P phases whose
// output slice covers its input slice therefore returns the input with P added to each byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zoa::sim {

inline constexpr std::size_t kWindowBytes = 0x80000;
inline constexpr std::size_t kWindowWords = kWindowBytes / 4;
// Image bytes that fit a tile's memory from the secondary-loader address to the window's end.
inline constexpr std::size_t kTileImageCapacity = 0xE8000 - 0x4C010;

// Faults the device can be told to show.
struct Faults {
  // The `occurrence`-th request (1-based) with this number fails: with -1 and `error` as errno, or
  // with the positive `result` when it is not 0.
  struct Request {
    std::uint64_t number = 0;
    std::uint32_t occurrence = 1;
    int error = 5;  // EIO
    int result = 0;
  };
  std::vector<Request> requests;
  // The mailbox reply's first word, in place of the device's own.
  std::optional<std::uint32_t> mailbox_reply;
  // The autoloader's busy bit never clears on its n-th operation (1-based).
  std::optional<std::uint32_t> stuck_autoloader;
  // A mark register that is never cleared at its n-th handshake (1-based, counted per register).
  struct StuckMark {
    std::uint32_t offset = 0;
    std::uint32_t handshake = 1;
  };
  std::vector<StuckMark> stuck_marks;
  // Mapping the register window fails with this errno.
  std::optional<int> map_window;
  // The n-th pinned host buffer mapping (1-based) fails with `error`.
  struct Pinned {
    std::uint32_t occurrence = 1;
    int error = 12;  // ENOMEM
  };
  std::optional<Pinned> pinned;
  // After taking each tile batch, before acknowledging it, the device writes this byte over the
  // whole transport buffer, as a bootloader that uses the buffer for its own work between batches
  // may; the host must not count on finding it as it left it.
  std::optional<std::uint8_t> scribble_transport;

  bool empty() const;
};

// Parses a fault list: items separated by ',', each one of
//   request=NAME|NUMBER[@N][:errno=E|:result=R]   (NAME: attach-zoa, set-zoa-id, stop-monitoring,
//                                                  mailbox, start-monitoring, accumulate-errors,
//                                                  notify-reset, set-secondary-zoa-id,
//                                                  attach-host-buffer, detach-host-buffer)
//   mailbox=WORD
//   autoloader[@N]
//   first-mark[@N] | second-mark[@N]
//   map[=E]
//   pinned[@N][=E]
//   scribble-transport[=BYTE]                     (BYTE 0 to 255, 0xA5 when absent)
// Numbers are decimal or 0x-prefixed hexadecimal. Returns the message of the first bad item.
struct FaultParse {
  Faults faults;
  std::string error;  // empty on success
};
FaultParse parse_faults(std::string_view text);

// The request's name as the fault list spells it, or the number in hexadecimal.
std::string request_name(std::uint64_t number);

// The largest latency the shim takes: ten times the polls of a 10 s wait, so every wait of the
// host already times out long before it.
inline constexpr std::uint32_t kMaxLatency = 1000000;

struct Config {
  // Polls between the device first seeing a handshake and answering it.
  std::uint32_t latency = 1;
  // Every host register access is reported through host_read/host_write (in-process); when false
  // the device only sees the window as it is at each poll, and skips the checks that need each
  // access (the autoloader's data words and status reads, writes that repeat a value).
  bool exact = true;
  // Keep the bytes each tile received (a test compares them with the package); when false only
  // the frame counts are kept.
  bool keep_tiles = true;
  // Check that the transport buffer is zero after a batch's last frame.
  bool check_clear_tail = true;
  bool record_trace = true;
  Faults faults;
};

// One entry of the trace of requests and register accesses.
struct TraceEntry {
  enum class Kind : std::uint8_t { Open, Close, Read, Write, Request, Unmap };
  Kind kind = Kind::Read;
  std::uint64_t key = 0;    // register offset, or request number
  std::uint64_t value = 0;  // value read or written; a request's plain argument or record field
  std::uint64_t extra = 0;  // attach: the buffer size
  std::int64_t result = 0;  // request: its result (-errno on failure)

  bool operator==(const TraceEntry&) const = default;
  std::string text() const;
};

// Where the secondary bootloader and the application stand.
enum class LoadState : std::uint8_t {
  Reset,        // nothing installed since the last reset
  Bootloader,   // bootloader copied to the tiles, not started
  Batches,      // bootloader running, taking tile batches
  InitialSync,  // execute sentinel seen, waiting for the initial synchronisation
  Loaded,       // initial synchronisation done, waiting for the startup release
  Running,      // application released
};
std::string_view load_state_name(LoadState state);

struct HostBuffer {
  std::uint64_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t attachments = 0;  // attach requests not yet undone by a detach
  bool revoked = false;           // unmapped while attached: the device no longer touches it
};

class SimDevice {
 public:
  explicit SimDevice(Config config = {});

  const Config& config() const { return config_; }
  Config& config() { return config_; }

  // The device file was opened / closed: the trace and violations start anew for each opening.
  void open();
  void close();
  bool is_open() const { return open_; }

  // One host access to a configuration register (offsets are checked by the caller).
  std::uint32_t host_read(std::uint32_t offset);
  void host_write(std::uint32_t offset, std::uint32_t value);

  // The window as the host left it since the last poll: every word that differs from the device's
  // registers is taken as a host write, in offset order.
  void observe(std::span<const std::uint32_t> window);
  // Registers the device itself changed since the last call, for a caller that keeps its own copy
  // of the window.
  std::vector<std::uint32_t> take_device_writes();

  // A driver request: the result (0 on success, a positive value for an injected one) or -errno.
  // `argument` is the plain value or the address of the request's record in this process.
  std::int64_t request(std::uint64_t number, std::uint64_t argument);

  // One step of device time.
  void poll();
  // Enough polls for the device to answer what it has already been shown (a caller that closes the
  // device right after a release does not wait for it).
  void settle();

  // The platform asks before it maps: an injected errno for the register window, or for the next
  // pinned host buffer.
  std::optional<int> window_mapping_fault() const { return config_.faults.map_window; }
  std::optional<int> pinned_mapping_fault();

  // A host mapping went away; attached buffers inside it are revoked and recorded as violations.
  void unmapped(std::uint64_t address, std::uint64_t length);

  // Register file.
  std::uint32_t reg(std::uint32_t offset) const { return regs_[offset / 4]; }
  // A device-side change of a register (the device's own write, or a test's).
  void set_reg(std::uint32_t offset, std::uint32_t value);

  // A misuse that the platform in front of the device saw (a bad descriptor, a stray unmap).
  void violation_from_platform(std::string text) { violation(std::move(text)); }

  // Inspection.
  LoadState state() const { return state_; }
  const std::vector<std::string>& violations() const { return violations_; }
  const std::vector<TraceEntry>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }
  std::uint32_t bootloader_blocks() const { return bootloader_blocks_; }
  std::uint32_t expected_tiles() const { return expected_tiles_; }
  std::uint32_t batches() const { return batches_; }
  std::optional<std::uint32_t> initial_sync_mark() const { return initial_sync_mark_; }
  std::uint32_t second_mark_handshakes() const { return app_handshakes_; }
  std::uint32_t phases() const { return phases_; }
  const std::map<std::uint32_t, HostBuffer>& host_buffers() const { return buffers_; }
  bool initialized() const { return init_step_ == kInitDone; }

  // Tile memories: the image bytes each physical tile received, from the secondary-loader address
  // on, whole frames' worth (padding included).
  struct Tile {
    std::uint32_t frames = 0;
    std::vector<std::uint8_t> bytes;
  };
  const std::map<std::uint32_t, Tile>& tiles() const { return tiles_; }

  // Compares the tile memories with the expected images, in order: each listed tile must have
  // received exactly the image followed by zero padding, and no other tile may have been loaded.
  // Returns one line per difference; empty when they are equal.
  std::vector<std::string> compare_tiles(
      const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& expected) const;

  // Called at every poll before the device looks at its registers; lets a test change registers
  // at a chosen moment.
  std::function<void(SimDevice&)> on_poll;

  // The persistent state (registers, load state, tile memories, the last opening's trace and
  // violations) in a file. Host buffers are not kept: they belong to the process that attached them.
  bool save(const std::string& path, std::string& error) const;
  bool load(const std::string& path, std::string& error);

 private:
  static constexpr int kInitDone = 6;

  void violation(std::string text);
  void record(TraceEntry entry);
  bool injected_failure(std::uint64_t number, std::int64_t& result);
  std::int64_t handle_request(std::uint64_t number, std::uint64_t argument);
  void reset_after_mailbox();
  void note_write(std::uint32_t offset, std::uint32_t value);

  void poll_autoloader();
  void poll_first_mark();
  void poll_second_mark();
  bool autoloader_operation(std::uint32_t status);
  bool take_batch(std::uint8_t* transport);
  bool take_sentinel(const std::uint8_t* transport);
  bool check_streaming_registers(std::string_view when);
  bool check_restored_registers();
  std::uint8_t* buffer_memory(std::uint32_t index, std::uint64_t need, std::string_view what);
  void run_phase();

  Config config_;
  bool open_ = false;
  std::vector<std::uint32_t> regs_;
  std::vector<std::uint32_t> device_writes_;
  std::vector<std::string> violations_;
  std::vector<TraceEntry> trace_;
  std::map<std::uint64_t, std::uint32_t> request_counts_;
  std::uint32_t pinned_mappings_ = 0;

  // Request order.
  int open_step_ = 0;  // 0 opened, 1 attached, 2 identified
  int init_step_ = 0;  // requests of the initialisation sequence done so far
  bool host_buffer_armed_ = false;

  // Autoloader.
  std::vector<std::uint32_t> fifo_;
  std::uint32_t words_since_status_read_ = 0;
  std::int64_t autoloader_wait_ = -1;
  std::uint32_t autoloader_operations_ = 0;
  bool autoloader_stuck_ = false;
  std::vector<std::uint8_t> bootloader_;
  std::uint32_t bootloader_blocks_ = 0;

  // Marks.
  std::int64_t first_wait_ = -1;
  std::uint32_t first_handshakes_ = 0;
  bool first_stuck_ = false;
  std::int64_t second_wait_ = -1;
  std::uint32_t second_handshakes_ = 0;
  bool second_stuck_ = false;

  LoadState state_ = LoadState::Reset;
  std::uint32_t expected_tiles_ = 0;
  std::uint32_t batches_ = 0;
  std::optional<std::uint32_t> ccsr_before_load_;
  std::optional<std::uint32_t> initial_sync_mark_;
  std::uint32_t app_handshakes_ = 0;
  std::uint32_t phases_ = 0;
  std::map<std::uint32_t, HostBuffer> buffers_;
  std::map<std::uint32_t, Tile> tiles_;
};

}  // namespace zoa::sim
