#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "zoa/support/hash.h"

namespace zoa {
namespace {

// The reference vectors of SipHash-2-4: key 00 01 .. 0f, message 00 01 .. (length - 1).
TEST(SipHash, ReferenceVectors) {
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  const std::array<Case, 4> cases = {{
      {0, 0x726fdb47dd0e0e31ull},
      {1, 0x74f839c593dc67fdull},
      {8, 0x93f5f5799a932462ull},   // one whole word, then the length word alone
      {15, 0xa129ca6149be45e5ull},  // one whole word and seven bytes
  }};
  std::array<std::byte, 16> message{};
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::byte>(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull,
                      std::span(message).first(c.length)),
              c.hash);
  }
}

TEST(SeededHash, StringsAndViewsAgreeAndEqualKeysHashEqual) {
  const SeededHash hash;
  EXPECT_EQ(hash(std::string("name")), hash(std::string_view("name")));
  EXPECT_EQ(hash(std::uint32_t{7}), hash(std::uint64_t{7}));
  EXPECT_EQ(hash(std::pair<std::uint64_t, std::uint32_t>(1, 2)), hash(std::pair<int, int>(1, 2)));
  EXPECT_NE(hash(std::pair<int, int>(1, 2)), hash(std::pair<int, int>(2, 1)));
  std::unordered_set<std::string, SeededHash, std::equal_to<>> names{"a", "b"};
  EXPECT_TRUE(names.contains(std::string_view("a")));
}

// Keys that the identity hash puts in one bucket chain spread over the buckets.
TEST(SeededHash, MultiplesOfTheBucketCountSpread) {
  std::unordered_set<std::uint64_t, SeededHash> keys;
  keys.reserve(4096);
  const std::uint64_t stride = keys.bucket_count();
  for (std::uint64_t i = 0; i < 4096; ++i) keys.insert(i * stride);
  std::size_t longest = 0;
  for (std::size_t b = 0; b < keys.bucket_count(); ++b) {
    longest = std::max(longest, keys.bucket_size(b));
  }
  EXPECT_LT(longest, 32u);
}

}  // namespace
}  // namespace zoa
