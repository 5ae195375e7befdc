/*
 * Turns host manifest text into a package::HostExchange, one line at a time. Each line is cut at
 * the first '#', trimmed of blanks and split into blank-separated fields. The first remaining line
 * must be the header; each later line must be a known keyword with exactly its number of fields.
 * Numeric fields go through Numbers, which chains parse_number calls and keeps the first error. A
 * name-to-index map lets input and output lines attach slices to the first call of that name. The
 * first bad line ends the parse with an error, and no partial exchange is returned.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zoa::cli {
namespace {

// '\n' is left out because the parser has already split lines at '\n'. '\r' counts as blank, so a
// line ending in "\r\n" trims to the same text as one ending in "\n".
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Returns the runs of non-blank characters, so repeated or mixed blanks never produce empty
// fields. All-blank text yields an empty vector, but the parser only calls this on a trimmed,
// non-empty line, so fields[0] always exists there.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// Unsigned decimal with one optional leading "+". Digits are taken left to right, so a value that
// grows too large is reported as such even when a bad character follows.
template <std::unsigned_integral T>
std::expected<T, std::string> parse_number(std::string_view text) {
  // Only one '+' is removed: "++1" leaves "+1", which fails on its '+' as an invalid digit. A lone
  // "+" leaves nothing and gets the same invalid-digit message.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    // The checked multiply and add catch overflow at the digit that causes it. For uint32_t
    // "4294967296", the value 429496729 times 10 gives 4294967290, and adding 6 overflows, so the
    // result is the too-large error.
    if (__builtin_mul_overflow(value, T{10}, &value) ||
        __builtin_add_overflow(value, static_cast<T>(c - '0'), &value)) {
      return std::unexpected("number too large to fit in target type");
    }
  }
  return value;
}

// Converts fields in order into the given targets, stopping at the first that does not convert.
class Numbers {
 public:
  // Once an error is held, later calls return at once and leave their targets unchanged. In "page
  // x 5", the failing first field means page.size is never written.
  template <std::unsigned_integral T>
  Numbers& operator()(std::string_view field, T& target) {
    if (error_) return *this;
    auto value = parse_number<T>(field);
    if (value) {
      target = *value;
    } else {
      error_ = std::move(value.error());
    }
    return *this;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::optional<std::string> error_;
};

}  // namespace

// Only the first call of a given name receives slices, and several calls may share a name. A
// "command" line may appear more than once; the last one sets the values.
Result<package::HostExchange> parse_host_manifest(std::string_view text) {
  package::HostExchange exchange;
  bool header_seen = false;
  // Slices name their call; the first call of each name takes them. Looked up, not scanned, so
  // that a manifest of many calls and slices reads in linear time.
  std::map<std::string, std::size_t, std::less<>> first_call;
  std::size_t line_number = 0;
  // The second condition makes the loop run at least once, so empty text still reaches the "empty
  // host manifest" check below. A final '\n' leaves the text empty and ends the loop without
  // counting an extra line.
  while (!text.empty() || line_number == 0) {
    // find returns npos when there is no newline, and min turns that into the text's size, so the
    // last line is taken whole.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    ++line_number;

    // A '#' starts a comment wherever it stands, so no field, call names included, can contain
    // '#'.
    line = trim(line.substr(0, std::min(line.find('#'), line.size())));
    if (line.empty()) continue;
    const auto fields = split_fields(line);
    // The error quotes the line number and the line as trimmed, with its comment already removed.
    const auto line_error = [&] {
      return fail(fmt::format("host manifest line {}: {}", line_number, line));
    };

    if (!header_seen) {
      // The header must be the first line that has any content after comments are removed, and it
      // must have exactly these two fields.
      if (fields.size() != 2 || fields[0] != "ZOA-HOST-EXCHANGE" || fields[1] != "1") {
        return line_error();
      }
      header_seen = true;
      continue;
    }

    const std::string_view keyword = fields[0];
    Numbers numbers;
    if (keyword == "startup-mark" && fields.size() == 2) {
      numbers(fields[1], exchange.startup_mark);
    } else if (keyword == "attach" && fields.size() == 2) {
      std::uint32_t page = 0;
      // The error is checked before the push, so a page number that fails to parse never enters
      // attach_order as its default 0.
      if (numbers(fields[1], page).error()) return fail(*numbers.error());
      exchange.attach_order.push_back(page);
    } else if (keyword == "page" && fields.size() == 3) {
      package::HostPage page;
      if (numbers(fields[1], page.index)(fields[2], page.size).error()) {
        return fail(*numbers.error());
      }
      exchange.pages.push_back(page);
    } else if (keyword == "command" && fields.size() == 3) {
      std::uint32_t page = 0;
      std::uint64_t offset = 0;
      if (numbers(fields[1], page)(fields[2], offset).error()) return fail(*numbers.error());
      exchange.command_page = page;
      exchange.command_offset = offset;
    } else if (keyword == "call" && fields.size() == 4) {
      package::HostCall call;
      call.name = std::string(fields[1]);
      if (numbers(fields[2], call.command)(fields[3], call.phases).error()) {
        return fail(*numbers.error());
      }
      // An index is stored rather than a pointer, because later push_backs can reallocate calls.
      // try_emplace leaves an existing entry alone, so a repeated name keeps pointing at its first
      // call.
      first_call.try_emplace(call.name, exchange.calls.size());
      exchange.calls.push_back(std::move(call));
    } else if ((keyword == "input" || keyword == "output") && fields.size() == 6) {
      // Slices go to the first call of that name, which must already be declared.
      const auto found = first_call.find(fields[1]);
      // A slice line that comes before any call of its name is refused here, with the line quoted.
      if (found == first_call.end()) return line_error();
      package::HostCall* call = &exchange.calls[found->second];
      package::HostSlice slice;
      // The four fields are parsed in order; the first one that fails stops the rest and leaves
      // the slice unpushed.
      if (numbers(fields[2], slice.page)(fields[3], slice.page_offset)(fields[4], slice.file_offset)(
                 fields[5], slice.size)
              .error()) {
        return fail(*numbers.error());
      }
      (keyword == "input" ? call->inputs : call->outputs).push_back(slice);
    } else {
      // Reached for an unknown keyword and for a known keyword with the wrong field count. Both
      // report the quoted line.
      return line_error();
    }
    // Every branch except startup-mark checks its numbers before storing anything. This check
    // covers the startup-mark branch, whose parse error would otherwise go unreported.
    if (numbers.error()) return fail(*numbers.error());
  }
  // Reached when the text is empty or holds only blank and comment lines.
  if (!header_seen) return fail("empty host manifest");
  return exchange;
}

}  // namespace zoa::cli
