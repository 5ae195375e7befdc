// Edge coverage for the fuzzer from g++'s -fsanitize-coverage=trace-pc: every instrumented edge
// calls __sanitizer_cov_trace_pc, which bumps a counter chosen by hashing the caller's address.
// Collisions only merge a few edges; the engine still sees new behaviour as new counters.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

namespace {

constexpr std::size_t kCounters = 1 << 17;
alignas(64) std::uint8_t counters[kCounters];
std::uintptr_t table[2 * kCounters];  // (pseudo-pc, flags) per counter

struct Register {
  Register() {
    for (std::size_t i = 0; i < kCounters; ++i) table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(table, table + 2 * kCounters);
  }
} registered;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  pc *= 0x9E3779B97F4A7C15ull;
  counters[(pc >> 40) & (kCounters - 1)]++;
}
