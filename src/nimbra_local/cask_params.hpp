#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nimbra_local {

// Values of Cask requests, read strictly: anything malformed is the caller's error, reported as
// a CaskError (400 InvalidArgument, or 416 InvalidRange for ranges), never an exception from
// the standard library.

// A decimal integer with an optional minus sign and nothing else; nullopt on junk or overflow.
std::optional<long long> parse_integer(std::string_view text);

// The query parameter `name` as an integer clamped to [low, high]; 400 on junk.
long long integer_parameter(std::string_view name, std::string_view text, long long low,
                            long long high);

// A part number: an integer from 1 to 10,000, else 400.
int part_number_parameter(std::string_view text);

// The key a continuation token names (the token is the key's hex); 400 on junk.
std::string decode_continuation_token(std::string_view token);

// The first and last byte of `Range: bytes=a-b | a- | -n` over an object of `size` bytes
// (clamped to its end); 416 InvalidRange for anything else or a range past the end.
std::pair<std::uint64_t, std::uint64_t> parse_range(std::string_view header, std::uint64_t size);

// `X-Nimbra-Copy-Source-Range: bytes=a-b`, which must name existing bytes exactly; 416 else.
std::pair<std::uint64_t, std::uint64_t> parse_copy_range(std::string_view header,
                                                         std::uint64_t size);

// The hash a content-addressed key names, as clients write such keys
// ("<root>/Data/<XXH128 in lower-case hex>.xxh128"); empty for any other key.
std::string_view content_hash_of_key(std::string_view key);

// Why the store refuses to hold anything at `key`, or nothing. A name directly in a folder named
// "Data" of the shape "<hex digits>.<algorithm>" names content by its hash: an algorithm other
// than xxh128 is one the store cannot check, and is refused. (A name content_hash_of_key reads is
// checked against the bytes; any other name, "notes.txt" or a short "ab12.xxh128", is a plain
// object whose bytes are not checked: no client reads content there.)
std::optional<std::string> content_name_problem(std::string_view key);

}  // namespace nimbra_local
