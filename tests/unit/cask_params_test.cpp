// Strict reading of Cask's query values and ranges: junk is the caller's 400 (or 416), never a
// crash or a silently different request.
#include "nimbra_local/cask_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbra_local/object_store.hpp"

namespace nimbra_local {
namespace {

// Runs the call and returns the status of the CaskError it throws, or 200 when it returns
// normally; any other exception type escapes and fails the test.
template <typename Call>
int status_of(Call&& call) {
  try {
    call();
  } catch (const CaskError& error) {
    return error.status;
  }
  return 200;
}

// parse_integer accepts only an optional leading minus and decimal digits that fit in int64, so a
// plus sign, blanks, hex, exponents, decimals, a doubled sign and 2^63 all give no value.
TEST(cask_params, integers_are_digits_with_an_optional_sign) {
  EXPECT_EQ(parse_integer("0"), 0);
  EXPECT_EQ(parse_integer("-12"), -12);
  EXPECT_EQ(parse_integer("9223372036854775807"), INT64_MAX);
  for (const char* junk :
       {"", "-", "+5", " 5", "5 ", "5x", "0x10", "1e3", "9223372036854775808", "--5", "1.0"})
    EXPECT_FALSE(parse_integer(junk)) << junk;
  // Listings clamp to the documented range; junk is 400.
  EXPECT_EQ(integer_parameter("max-keys", "0", 1, 1000), 1);
  // integer_parameter clamps out-of-range numbers to the bounds: -7 becomes 1 and 5000 becomes
  // 1000, while text that is not an integer is 400.
  EXPECT_EQ(integer_parameter("max-keys", "-7", 1, 1000), 1);
  EXPECT_EQ(integer_parameter("max-keys", "5000", 1, 1000), 1000);
  EXPECT_EQ(status_of([] { integer_parameter("max-keys", "ten", 1, 1000); }), 400);
  // Part numbers are not clamped: 1 to 10000 is accepted, and 0, 10001, a negative value or junk
  // is 400.
  EXPECT_EQ(part_number_parameter("10000"), 10000);
  for (const char* bad : {"0", "10001", "-1", "1a", ""})
    EXPECT_EQ(status_of([&] { part_number_parameter(bad); }), 400) << bad;
}

// Tokens are read as hex with two digits per byte, upper or lower case, so "612f62" gives "a/b";
// an odd length, a non-hex digit or a blank is 400.
TEST(cask_params, continuation_tokens_are_hex_of_a_key) {
  EXPECT_EQ(decode_continuation_token("612f62"), "a/b");
  EXPECT_EQ(decode_continuation_token("C3A9"), "\xC3\xA9");
  for (const char* bad : {"6", "zz", "61 2", "6g"})
    EXPECT_EQ(status_of([&] { decode_continuation_token(bad); }), 400) << bad;
}

// On a 10-byte object a range resolves to inclusive first and last offsets: an open end runs to 9,
// a suffix -N takes the last N bytes (-4 gives 6..9, -40 is capped to 0..9), and an end past the
// object is cut back to 9.
TEST(cask_params, ranges_name_bytes_of_the_object_or_are_invalid) {
  struct Case {
    const char* header;
    std::uint64_t first, last;
  } good[] = {
      {"bytes=0-0", 0, 0}, {"bytes=3-", 3, 9},    {"bytes=-4", 6, 9},
      {"bytes=-40", 0, 9}, {"bytes=2-200", 2, 9}, {"bytes=9-9", 9, 9},
  };
  for (const auto& c : good)
    EXPECT_EQ(parse_range(c.header, 10), std::make_pair(c.first, c.last)) << c.header;
  // A start at or past the size, a reversed or multiple range, a zero suffix, another unit or any
  // stray character is 416, as is any range on an empty object.
  for (const char* bad : {"bytes=--5", "bytes=3-3junk", "bytes=10-", "bytes=5-4", "bytes=-0",
                          "bytes=0-1,3-4", "items=0-1", "bytes=", "bytes=a-b", "bytes= 1-2"})
    EXPECT_EQ(status_of([&] { parse_range(bad, 10); }), 416) << bad;
  EXPECT_EQ(status_of([] { parse_range("bytes=-1", 0); }), 416);

  // Copy ranges are stricter: both ends are required and the end must lie inside the object, so
  // bytes=2-10 on 10 bytes is 416 instead of being cut back.
  EXPECT_EQ(parse_copy_range("bytes=2-5", 10), (std::pair<std::uint64_t, std::uint64_t>{2, 5}));
  for (const char* bad : {"bytes=2-10", "bytes=5-2", "bytes=2-", "bytes=-3", "bytes=1-2x"})
    EXPECT_EQ(status_of([&] { parse_copy_range(bad, 10); }), 416) << bad;
}

// Only a key whose last folder is exactly Data and whose file is the 32-character lower-case hash
// with the .xxh128 extension yields the hash. Upper case, wrong length, an extra prefix, another
// folder or extension, or no extension all give an empty string.
TEST(cask_params, content_addressed_keys_name_their_hash_as_clients_write_them) {
  const std::string hash = "551651223096942ab6d0dfcf3892cfb2";
  EXPECT_EQ(content_hash_of_key("root/Data/" + hash + ".xxh128"), hash);
  EXPECT_EQ(content_hash_of_key("a/b/Data/" + hash + ".xxh128"), hash);
  EXPECT_EQ(content_hash_of_key("Data/" + hash + ".xxh128"), hash);
  for (const std::string& other : std::vector<std::string>{
           "root/Data/551651223096942AB6D0DFCF3892CFB2.xxh128",
           "root/Data/" + hash.substr(1) + ".xxh128", "root/Data/x" + hash + ".xxh128",
           "root/MyData/" + hash + ".xxh128", "root/Data/" + hash + ".xxh64", "root/Data/" + hash,
           "root/Manifests/" + hash + ".xxh128", ".xxh128"})
    EXPECT_EQ(content_hash_of_key(other), "") << other;
}

}  // namespace
}  // namespace nimbra_local
