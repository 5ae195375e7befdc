#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_set>

#include <fmt/format.h>

#include "zoa/driver.h"
#include "zoa/support/checked.h"
#include "zoa/support/log.h"

namespace zoa::driver {
namespace {

constexpr std::string_view kTarget = "zoa_driver";

using Pages = HostSession::Pages;
using package::HostCall;
using package::HostSlice;

// The length of a call's data: the largest slice end, checked so that no end wraps around.
Result<std::uint64_t> data_length(const HostCall& call, const std::vector<HostSlice>& slices) {
  std::uint64_t length = 0;
  for (const auto& slice : slices) {
    auto end = checked_add(slice.file_offset, slice.size);
    if (!end) {
      return std::unexpected(
          DriverError::invalid(fmt::format("host call {} slice out of range", call.name)));
    }
    length = std::max(length, *end);
  }
  return length;
}

// Where a slice lies in its page, refused when any of it would fall outside the page.
Result<std::uint8_t*> slice_in_page(const HostCall& call, MappedBuffer& page, const HostSlice& slice) {
  auto end = checked_add(slice.page_offset, slice.size);
  if (!end || *end > page.size()) {
    return std::unexpected(
        DriverError::invalid(fmt::format("host call {} exceeds page bounds", call.name)));
  }
  return page.data() + slice.page_offset;
}

Result<> copy_input(Pages& pages, const HostCall& call, std::span<const std::uint8_t> input) {
  auto expected = data_length(call, call.inputs);
  if (!expected) return std::unexpected(expected.error());
  if (input.size() != *expected) {
    return std::unexpected(
        DriverError::invalid(fmt::format("{} expects {} bytes", call.name, *expected)));
  }
  for (const auto& slice : call.inputs) {
    auto page = pages.find(slice.page);
    if (page == pages.end()) return std::unexpected(DriverError::invalid("missing input page"));
    auto target = slice_in_page(call, page->second, slice);
    if (!target) return std::unexpected(target.error());
    // Inside the input: file_offset + size is at most the input's length, checked above.
    std::memcpy(*target, input.data() + slice.file_offset, slice.size);
  }
  return {};
}

// All the bytes the session's pages hold (saturating, though mapped pages cannot add up past it).
std::uint64_t page_bytes(const Pages& pages) {
  std::uint64_t total = 0;
  for (const auto& [index, page] : pages) {
    total = checked_add<std::uint64_t>(total, page.size()).value_or(UINT64_MAX);
  }
  return total;
}

// The length of a call's output. It comes from the package's `file_offset`s, not from the device:
// unchecked, a package could make the host allocate and zero any amount of memory and write it
// out as a file. Every byte of an output is gathered from a page, so an output longer than all the
// session's pages together is refused; what a package can make the host allocate for an output
// stays within what it has already pinned.
Result<std::uint64_t> output_length(const Pages& pages, const HostCall& call) {
  auto length = data_length(call, call.outputs);
  if (!length) return std::unexpected(length.error());
  if (std::uint64_t limit = page_bytes(pages); *length > limit) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "host call {} output of {} bytes exceeds the {} bytes of its host pages", call.name,
        *length, limit)));
  }
  return *length;
}

Result<std::vector<std::uint8_t>> copy_output(Pages& pages, const HostCall& call,
                                              std::uint64_t length) {
  std::vector<std::uint8_t> output;
  try {
    output.resize(length);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host call {} output of {} bytes cannot be allocated", call.name, length)));
  } catch (const std::length_error&) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host call {} output of {} bytes cannot be allocated", call.name, length)));
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const auto& slice : call.outputs) {
    auto page = pages.find(slice.page);
    if (page == pages.end()) return std::unexpected(DriverError::invalid("missing output page"));
    auto source = slice_in_page(call, page->second, slice);
    if (!source) return std::unexpected(source.error());
    std::memcpy(output.data() + slice.file_offset, *source, slice.size);
  }
  return output;
}

}  // namespace

Result<HostSession> HostSession::create(const Device& device, HostExchange protocol) {
  // A page that will be attached must fit the attach request's 32-bit size; refusing it here
  // keeps a page of many gigabytes from being allocated only to be turned away.
  std::unordered_set<std::uint32_t, SeededHash> attached(protocol.attach_order.begin(),
                                                         protocol.attach_order.end());
  for (const auto& page : protocol.pages) {
    if (page.size > 0xFFFFFFFFu && attached.contains(page.index)) {
      return std::unexpected(DriverError::invalid("host buffer too large"));
    }
  }
  // Pinned pages are resident: a protocol that asks for more than the host has free to give cannot
  // run, and populating that much would push the host out of memory before any mapping failed.
  // Every mapping takes whole pages of the system, so each page is charged for what it pins, not
  // for what it declares: many one-byte pages would otherwise pin thousands of times their sum.
  std::uint64_t system_page = device.platform().page_size();
  std::uint64_t total = 0;
  for (const auto& page : protocol.pages) {
    std::uint64_t pinned = checked_align_up(page.size, system_page).value_or(UINT64_MAX);
    total = checked_add<std::uint64_t>(total, pinned).value_or(UINT64_MAX);
  }
  if (std::uint64_t memory = device.platform().available_memory(); total > memory) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host pages of {} bytes exceed the host's {} bytes of available memory", total,
                    memory)));
  }
  Pages pages;
  for (const auto& page : protocol.pages) {
    auto buffer = MappedBuffer::create(page.size, device.platform());
    if (!buffer) return std::unexpected(buffer.error());
    pages.insert_or_assign(page.index, std::move(*buffer));
  }
  return HostSession(device, std::move(protocol), std::move(pages));
}

HostSession::HostSession(HostSession&& other) noexcept
    : device_(other.device_),
      protocol_(std::move(other.protocol_)),
      pages_(std::move(other.pages_)),
      attached_(other.attached_) {
  other.attached_ = false;
  other.pages_.clear();
}

HostSession::~HostSession() {
  detach_all();
  // The pages are unmapped after this, as members, once nothing on the device refers to them.
}

void HostSession::detach_all() noexcept {
  if (!attached_) return;
  const auto& order = protocol_.attach_order;
  for (auto it = order.rbegin(); it != order.rend(); ++it) device_->detach_buffer(*it);
  attached_ = false;
}

Result<> HostSession::start() {
  const Device& device = *device_;
  log::info(kTarget, "starting host exchange session",
            {log::integer("startup_mark", protocol_.startup_mark)});
  if (auto r = device.set_mark(1); !r) return r;
  if (auto r = device.wait_mark(reg::second_mark, 0, timing::mark_timeout); !r) return r;
  if (auto r = attach(); !r) return r;
  if (auto r = device.write_config(reg::second_mark, 1); !r) return r;
  if (auto r = device.wait_mark(reg::second_mark, 0, timing::mark_timeout); !r) return r;
  log::info(kTarget, "host exchange session started");
  return {};
}

Result<> HostSession::attach() {
  const Device& device = *device_;
  const auto& order = protocol_.attach_order;
  log::info(kTarget, "attaching host exchange pages",
            {log::integer("pages", static_cast<std::uint64_t>(order.size()))});
  std::size_t done = 0;
  // Pages attached before a failure are withdrawn from the device at once, in reverse order, so
  // the device never keeps access to memory that the session will unmap.
  auto unwind = [&](DriverError error) -> Result<> {
    while (done > 0) device.detach_buffer(order[--done]);
    return std::unexpected(std::move(error));
  };
  for (; done < order.size();) {
    std::uint32_t index = order[done];
    auto page = pages_.find(index);
    if (page == pages_.end()) {
      return unwind(DriverError::invalid(fmt::format("missing host page {}", index)));
    }
    if (auto r = device.write_config(reg::host_buffer_control, reg::host_buffer_enable); !r) {
      return unwind(r.error());
    }
    if (auto r = device.attach_buffer(index, page->second.data(), page->second.size()); !r) {
      return unwind(r.error());
    }
    ++done;
  }
  attached_ = true;
  return {};
}

Result<std::vector<std::uint8_t>> HostSession::invoke(std::string_view name,
                                                      std::span<const std::uint8_t> input) {
  const Device& device = *device_;
  if (!attached_) return std::unexpected(DriverError::invalid("host session not attached"));
  const HostCall* found = nullptr;
  for (const auto& call : protocol_.calls) {
    if (call.name == name) {
      found = &call;
      break;
    }
  }
  if (found == nullptr) {
    return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  }
  HostCall call = *found;
  log::info(kTarget, "invoking host exchange call",
            {log::text("call", name), log::integer("command", call.command),
             log::integer("phases", call.phases),
             log::integer("input_bytes", static_cast<std::uint64_t>(input.size()))});

  // Refused before the call runs, so that a protocol whose output cannot be gathered costs the
  // device nothing.
  auto length = output_length(pages_, call);
  if (!length) return std::unexpected(length.error());
  if (auto r = copy_input(pages_, call, input); !r) return std::unexpected(r.error());

  auto command_page = pages_.find(protocol_.command_page);
  if (command_page == pages_.end()) {
    return std::unexpected(DriverError::invalid("missing command page"));
  }
  auto command_end = checked_add<std::uint64_t>(protocol_.command_offset, 4);
  if (!command_end || *command_end > command_page->second.size()) {
    return std::unexpected(DriverError::invalid("command word outside command page"));
  }
  std::uint8_t* word = command_page->second.data() + protocol_.command_offset;
  for (int i = 0; i < 4; ++i) word[i] = static_cast<std::uint8_t>(call.command >> (8 * i));
  std::atomic_thread_fence(std::memory_order_seq_cst);

  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto r = device.wait_mark(reg::second_mark, 0, timing::mark_timeout); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = device.write_config(reg::second_mark, 1); !r) return std::unexpected(r.error());
    if (auto r = device.wait_mark(reg::second_mark, 0, timing::mark_timeout); !r) {
      return std::unexpected(r.error());
    }
  }

  auto output = copy_output(pages_, call, *length);
  if (!output) return std::unexpected(output.error());
  log::info(kTarget, "host exchange call completed",
            {log::text("call", name),
             log::integer("output_bytes", static_cast<std::uint64_t>(output->size()))});
  return output;
}

}  // namespace zoa::driver
