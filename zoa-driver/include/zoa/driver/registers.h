// The device's numbers, each written once: register offsets, ioctl requests and their argument
// records, time-outs, magics and the loader's geometry. The simulated device reads them from here.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zoa::driver {

// The configuration register window mapped from the device file.
namespace window {
inline constexpr std::size_t size = 0x80000;
inline constexpr std::uint32_t last_offset = 0x7FFFC;
}  // namespace window

// Configuration registers, by byte offset in the window.
namespace reg {
inline constexpr std::uint32_t ccsr = 0x2000;
inline constexpr std::uint32_t autoloader_status = 0x2068;
inline constexpr std::uint32_t autoloader_descriptor = 0x206C;
inline constexpr std::uint32_t autoloader_data = 0x2070;
inline constexpr std::uint32_t first_mark = 0x302C;
inline constexpr std::uint32_t second_mark = 0x3030;
// Written with `host_buffer_enable` before each host buffer is attached and before "load" releases
// the application; what it means to the device is the device's.
inline constexpr std::uint32_t host_buffer_control = 0x3044;
inline constexpr std::uint32_t host_buffer_enable = 0x800;

inline constexpr std::uint32_t autoloader_busy = 0x100;
// A mark is the low 16 bits of a mark register.
inline constexpr std::uint32_t mark_mask = 0xFFFF;
inline constexpr std::uint32_t largest_mark = 0xFFFF;
}  // namespace reg

// The sixteen exchange-buffer control registers and their control words.
namespace xb {
inline constexpr std::size_t instances = 16;
inline constexpr std::size_t primary_instances = 8;
inline constexpr std::uint32_t primary_base = 0x5404;
inline constexpr std::uint32_t secondary_base = 0x1B804;
inline constexpr std::uint32_t stride = 0x400;
inline constexpr std::uint32_t parked_request = 63;
// ccsr bits 1 and 10, cleared while tile images are streamed.
inline constexpr std::uint32_t ccsr_streaming_bits = 0x402;

// Offset of exchange-buffer control register `instance` (0 to 15).
constexpr std::uint32_t address(std::size_t instance) {
  auto i = static_cast<std::uint32_t>(instance);
  return i < primary_instances ? primary_base + stride * i
                               : secondary_base + stride * (i - static_cast<std::uint32_t>(primary_instances));
}

// 0x2 with the low six bits of `request_id` at bit offsets 3, 9, 15 and 21.
constexpr std::uint32_t control(std::uint32_t request_id) {
  std::uint32_t x = request_id & 0x3F;
  return 0x2u | x << 3 | x << 9 | x << 15 | x << 21;
}
}  // namespace xb

// Ioctl requests of the kernel driver (type 0xED), in the Linux encoding: direction in bits 30-31,
// argument size in bits 16-29, type in bits 8-15, number in bits 0-7.
namespace request {
inline constexpr std::uint64_t dir_none = 0;
inline constexpr std::uint64_t dir_write = 1;
inline constexpr std::uint64_t dir_read_write = 3;
inline constexpr std::uint64_t type = 0xED;

constexpr std::uint64_t encode(std::uint64_t direction, std::uint64_t number, std::uint64_t size) {
  return direction << 30 | size << 16 | type << 8 | number;
}

inline constexpr std::uint64_t attach_zoa = encode(dir_read_write, 0x0A, 8);
inline constexpr std::uint64_t attach_host_buffer = encode(dir_read_write, 0x0B, 8);
inline constexpr std::uint64_t detach_host_buffer = encode(dir_read_write, 0x0C, 8);
inline constexpr std::uint64_t set_zoa_id = encode(dir_read_write, 0x0E, 8);
inline constexpr std::uint64_t mailbox = encode(dir_read_write, 0x1F, 8);
inline constexpr std::uint64_t stop_monitoring = encode(dir_none, 0x22, 0);
inline constexpr std::uint64_t start_monitoring = encode(dir_none, 0x23, 0);
inline constexpr std::uint64_t accumulate_errors = encode(dir_none, 0x24, 0);
inline constexpr std::uint64_t notify_reset = encode(dir_write, 0x2D, 4);
inline constexpr std::uint64_t set_secondary_zoa_id = encode(dir_write, 0x2F, 8);
}  // namespace request

// The mailbox exchange of device initialisation: a reply is accepted when its first word's upper
// 16 bits equal the request's.
namespace mailbox {
inline constexpr std::uint32_t reset_request = 0x4078020E;
inline constexpr std::uint32_t kind_mask = 0xFFFF0000;
}  // namespace mailbox

struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};
};
static_assert(sizeof(MailboxMessage) == 20);

// Argument record of the mailbox request.
struct MailboxArgument {
  std::uint64_t sent = 0;      // address of the request MailboxMessage
  std::uint64_t received = 0;  // address of the reply MailboxMessage, filled by the driver
};
static_assert(sizeof(MailboxArgument) == 16);

// Argument record of the host buffer attach request.
struct AttachBufferData {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::uint64_t address = 0;
};
static_assert(sizeof(AttachBufferData) == 16);

// The identifier of "set secondary ZOA ID": a 32-bit zero, but the request's size field says 8
// bytes, so an 8-byte zeroed buffer meets either reading.
inline constexpr std::size_t secondary_id_bytes = 8;

// Polling.
namespace timing {
inline constexpr std::chrono::microseconds poll_interval{100};
inline constexpr std::chrono::seconds mark_timeout{10};
inline constexpr std::chrono::seconds autoloader_timeout{2};
}  // namespace timing

// Configuration image: magic, count, then (offset, value) pairs.
namespace configuration {
inline constexpr std::string_view magic{"ZOACFG1\0", 8};
inline constexpr std::size_t header_bytes = 12;
inline constexpr std::size_t record_bytes = 8;
}  // namespace configuration

// The secondary bootloader, the autoloader words that install it, and the tile stream.
namespace loader {
inline constexpr std::uint64_t bootloader_address = 0x4C000;
inline constexpr std::size_t bootloader_max_bytes = 4096;
inline constexpr std::size_t bootloader_block = 1024;
// Every tile image must begin here.
inline constexpr std::uint32_t secondary_loader_address = 0x4C010;

inline constexpr std::uint32_t autoloader_descriptor_load = 0x02000000;
inline constexpr std::uint32_t autoloader_descriptor_run = 0x0209C000;
inline constexpr std::uint32_t autoloader_status_load = 0x00100100;
inline constexpr std::uint32_t autoloader_status_run = 0x100;
inline constexpr std::uint32_t autoloader_tile_shift = 9;
// The status word carries the index of the bootloader's last word in its low six bits.
inline constexpr std::uint32_t autoloader_word_mask = 0x3F;
// The autoloader's status is read after every this-many bootloader words.
inline constexpr std::size_t words_per_status_read = 32;

inline constexpr std::size_t frame_bytes = 1024;
inline constexpr std::size_t frame_header_bytes = 16;
inline constexpr std::size_t frame_payload = 992;
inline constexpr std::size_t frame_trailer_offset = 1008;
inline constexpr std::size_t frame_trailer_bytes = 16;
inline constexpr std::uint32_t last_frame_flag = 0x08000000;
// Shorter images are padded with zeros to this length.
inline constexpr std::size_t min_image_bytes = 16692;

inline constexpr std::size_t tiles_per_batch = 64;
inline constexpr std::size_t max_tiles = 2048;
inline constexpr std::size_t transport_bytes = 0x2842000;
inline constexpr std::size_t batch_header_entry = 8;
inline constexpr std::size_t first_frame_offset = 4096;
inline constexpr std::uint32_t transport_index = 0;
}  // namespace loader

}  // namespace zoa::driver
