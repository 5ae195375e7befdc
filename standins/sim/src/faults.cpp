/*
 * Turns a comma-separated fault specification into a Faults set, and turns request numbers back
 * into names for messages. parse_faults walks the items in order and splits each at its first '='
 * into a key and a value, then acts on the key. Request, autoloader, mark and pinned items may
 * carry an '@N' occurrence, which split_occurrence parses, and every number goes through
 * parse_number. The first bad item stops the parse, and the result holds an error naming that item
 * along with the faults parsed before it. kRequests serves both directions: name to number when
 * parsing, and number to name in request_name.
 */
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "zoa/driver/registers.h"
#include "zoa/sim/device.h"

namespace zoa::sim {

namespace req = zoa::driver::request;
namespace reg = zoa::driver::reg;

namespace {

struct NamedRequest {
  std::string_view name;
  std::uint64_t number;
};

// Names accepted after "request="; a name not listed here can still be given as a plain number.
constexpr NamedRequest kRequests[] = {
    {"attach-zoa", req::attach_zoa},
    {"set-zoa-id", req::set_zoa_id},
    {"stop-monitoring", req::stop_monitoring},
    {"mailbox", req::mailbox},
    {"start-monitoring", req::start_monitoring},
    {"accumulate-errors", req::accumulate_errors},
    {"notify-reset", req::notify_reset},
    {"set-secondary-zoa-id", req::set_secondary_zoa_id},
    {"attach-host-buffer", req::attach_host_buffer},
    {"detach-host-buffer", req::detach_host_buffer},
};

// Accepts decimal or 0x/0X hexadecimal with no sign, no spaces and nothing trailing: "0x1f" gives
// 31, while "12k" and a bare "0x" give nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits "head@N" into head and N (1 when absent).
bool split_occurrence(std::string_view& head, std::uint32_t& occurrence) {
  occurrence = 1;
  auto at = head.find('@');
  if (at == std::string_view::npos) return true;
  auto n = parse_number(head.substr(at + 1));
  // Occurrences count from 1, so "@0" is refused, as is anything above 32 bits; on failure head
  // keeps its '@' part.
  if (!n || *n == 0 || *n > 0xFFFFFFFF) return false;
  occurrence = static_cast<std::uint32_t>(*n);
  head = head.substr(0, at);
  return true;
}

}  // namespace

// True only when no kind of fault has been requested.
bool Faults::empty() const {
  return requests.empty() && !mailbox_reply && !stuck_autoloader && stuck_marks.empty() &&
         !map_window && !pinned && !scribble_transport;
}

// A number missing from the table, say 255, comes back as "0xff".
std::string request_name(std::uint64_t number) {
  for (const auto& r : kRequests) {
    if (r.number == number) return std::string(r.name);
  }
  return fmt::format("0x{:x}", number);
}

FaultParse parse_faults(std::string_view text) {
  FaultParse out;
  // Returns a copy of out with the error set, so the caller also sees the faults parsed before the
  // bad item.
  auto bad = [&](std::string_view item) {
    out.error = fmt::format("bad fault '{}'", item);
    return out;
  };
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty items, as in "a,,b" or after a trailing comma, are skipped.
    if (item.empty()) continue;

    std::string_view key = item;
    std::string_view value;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      key = item.substr(0, eq);
      value = item.substr(eq + 1);
    }
    std::uint32_t occurrence = 1;
    if (key == "request") {
      Faults::Request fault;
      // The value splits at its first ':' into the request part and its options;
      // "mailbox@2:errno=5" fails the second mailbox request with error 5.
      std::string_view name = value.substr(0, value.find(':'));
      std::string_view options =
          value.find(':') == std::string_view::npos ? std::string_view{} : value.substr(value.find(':') + 1);
      if (!split_occurrence(name, occurrence)) return bad(item);
      fault.occurrence = occurrence;
      bool found = false;
      for (const auto& r : kRequests) {
        if (r.name == name) {
          fault.number = r.number;
          found = true;
        }
      }
      // Unlisted names fall back to a raw request number, so "0x10@3" targets the third request
      // numbered 16.
      if (!found) {
        auto n = parse_number(name);
        if (!n) return bad(item);
        fault.number = *n;
      }
      // At most one option is allowed: errno=N (1 to 4095) or result=N (1 to 0x7FFFFFFF). Anything
      // else after ':' is refused.
      if (options.starts_with("errno=")) {
        auto n = parse_number(options.substr(6));
        if (!n || *n == 0 || *n > 4095) return bad(item);
        fault.error = static_cast<int>(*n);
      } else if (options.starts_with("result=")) {
        auto n = parse_number(options.substr(7));
        if (!n || *n == 0 || *n > 0x7FFFFFFF) return bad(item);
        fault.result = static_cast<int>(*n);
      } else if (!options.empty()) {
        return bad(item);
      }
      out.faults.requests.push_back(fault);
    } else if (key == "mailbox") {
      auto n = parse_number(value);
      // Zero is allowed here, unlike most values; anything above 32 bits is refused.
      if (!n || *n > 0xFFFFFFFF) return bad(item);
      out.faults.mailbox_reply = static_cast<std::uint32_t>(*n);
    } else if (key.starts_with("autoloader")) {
      // Takes no value, and the key left after removing '@N' must be exactly "autoloader", so
      // "autoloaders" is refused.
      if (!value.empty() || !split_occurrence(key, occurrence) || key != "autoloader") return bad(item);
      out.faults.stuck_autoloader = occurrence;
    } else if (key.starts_with("first-mark") || key.starts_with("second-mark")) {
      if (!value.empty() || !split_occurrence(key, occurrence)) return bad(item);
      if (key != "first-mark" && key != "second-mark") return bad(item);
      // Each mark item adds an entry, so both marks and several occurrences can be stuck by one
      // specification.
      out.faults.stuck_marks.push_back(
          {key == "first-mark" ? reg::first_mark : reg::second_mark, occurrence});
    } else if (key == "map") {
      // A bare "map" fails window mapping with EIO; "map=N" picks another error from 1 to 4095.
      int error = EIO;
      if (!value.empty()) {
        auto n = parse_number(value);
        if (!n || *n == 0 || *n > 4095) return bad(item);
        error = static_cast<int>(*n);
      }
      out.faults.map_window = error;
    } else if (key.starts_with("pinned")) {
      if (!split_occurrence(key, occurrence) || key != "pinned") return bad(item);
      // "pinned@2=12" fails the second pinned mapping with error 12; without a value the error
      // keeps the field's default.
      Faults::Pinned fault{.occurrence = occurrence};
      if (!value.empty()) {
        auto n = parse_number(value);
        if (!n || *n == 0 || *n > 4095) return bad(item);
        fault.error = static_cast<int>(*n);
      }
      out.faults.pinned = fault;
    } else if (key == "scribble-transport") {
      // Without a value the scribble byte is 0xA5; an explicit value may be any byte, zero
      // included.
      std::uint8_t byte = 0xA5;
      if (!value.empty()) {
        auto n = parse_number(value);
        if (!n || *n > 0xFF) return bad(item);
        byte = static_cast<std::uint8_t>(*n);
      }
      out.faults.scribble_transport = byte;
    } else {
      return bad(item);
    }
  }
  return out;
}

}  // namespace zoa::sim
