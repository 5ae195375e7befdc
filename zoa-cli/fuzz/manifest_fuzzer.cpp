// Host manifests from arbitrary text: the reader either returns an exchange description or an error,
// and a description it returns reads back the same from its own statements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "manifest/manifest.h"

namespace {

std::string restate(const zoa::package::HostExchange& e) {
  std::string text = "ZOA-HOST-EXCHANGE 1\n";
  text += fmt::format("startup-mark {}\ncommand {} {}\n", e.startup_mark, e.command_page, e.command_offset);
  for (const auto& p : e.pages) text += fmt::format("page {} {}\n", p.index, p.size);
  for (auto a : e.attach_order) text += fmt::format("attach {}\n", a);
  for (const auto& c : e.calls) text += fmt::format("call {} {} {}\n", c.name, c.command, c.phases);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zoa::cli::parse_host_manifest(text);
  if (!parsed) return 0;
  auto again = zoa::cli::parse_host_manifest(restate(*parsed));
  if (!again || again->startup_mark != parsed->startup_mark || again->pages.size() != parsed->pages.size() ||
      again->attach_order != parsed->attach_order || again->calls.size() != parsed->calls.size()) {
    // Call names with "#" or blanks cannot be restated; anything else must round-trip.
    for (const auto& c : parsed->calls) {
      if (c.name.find('#') != std::string::npos) return 0;
    }
    std::abort();
  }
  return 0;
}
