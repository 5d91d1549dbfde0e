/*
 * Checks manifest decoding and canonical encoding against golden files and hand-built documents.
 * Decoding rejects, each with its own message: a missing or unknown version, an unsupported hash
 * algorithm, schema violations, non-alphanumeric hashes, repeated paths, nesting past a fixed
 * bound and integers outside the signed 64-bit range. Encoding sorts the paths in place by UTF-16
 * code units with a stable sort, and writes compact output with sorted keys, matching the golden
 * bytes and their xxh128 hash. The last tests cover validate_manifest's non-throwing report, the
 * model registry and the constructor's checks.
 */
#include "job_attachments/asset_manifests/asset_manifest.hpp"

#include <gtest/gtest.h>

#include "job_attachments/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace veldra::job_attachments {
namespace {

using veldra::testing::read_text;

// The directory holding the golden manifest files, supplied by the build as a macro.
const std::string DATA_DIR = VELDRA_TEST_DATA_DIR;

// Builds an entry with a 32-character hex hash, size 1 and mtime 1 unless told otherwise.
ManifestPath entry(std::string path, std::string hash = "0123456789abcdef0123456789abcdef",
                   std::int64_t size = 1, std::int64_t mtime = 1) {
  return ManifestPath{std::move(path), std::move(hash), size, mtime};
}

// Returns the validation message, or "" when decoding succeeds. Other exception types, such as
// JSON parse errors, propagate, so a test can tell them apart.
std::string decode_error(const std::string& text) {
  try {
    decode_manifest(text);
  } catch (const ManifestDecodeValidationError& error) {
    return error.what();
  }
  return "";
}

TEST(asset_manifest, golden_document_bytes_and_hash) {
  const std::string canonical = read_text(DATA_DIR + "/manifest_canonical.json");
  auto manifest = decode_manifest(read_text(DATA_DIR + "/manifest_input.json"));
  EXPECT_EQ(manifest.paths.front().path, "b\xc3\xa9/\xc3\xbf.bin");  // document order kept
  // Encoding produces exactly the golden canonical text, and sorts the paths as a side effect.
  EXPECT_EQ(manifest.encode(), canonical);
  EXPECT_EQ(manifest.paths.front().path, ".veldra_mgmt_asset_metadata.json");  // sorted in place
  EXPECT_EQ(hash_data(canonical), "458dfd85ae55050b005ad40ed4e0fdea");         // xxhsum -H2

  // Decoding the canonical text and encoding it again, twice, gives the same bytes, so encoding is
  // repeatable and round-trips.
  auto again = decode_manifest(canonical);
  EXPECT_EQ(again.encode(), canonical);
  EXPECT_EQ(again.encode(), canonical);
}

TEST(asset_manifest, paths_sort_by_utf16_code_units_and_stably) {
  AssetManifest manifest(
      HashAlgorithm::XXH128,
      {entry("a.txt"), entry("x\xef\xbd\x9e"), entry("B.txt"), entry("x\xf0\x9f\x98\x80"),
       entry("dup", "1"), entry("dup", "2"), entry("B.tx")},
      7);
  // encode sorts manifest.paths in place; the order is read only after this call.
  manifest.encode();
  std::vector<std::string> order;
  for (const auto& path : manifest.paths) order.push_back(path.path + ":" + path.hash.substr(0, 1));
  // Uppercase "B" sorts before lowercase, and "B.tx" before "B.txt" as its prefix. The two "dup"
  // entries keep their given order (hashes 1 then 2), so the sort is stable. The four-byte
  // sequence sorts before the three-byte one, the reverse of byte order, because in UTF-16 it is a
  // surrogate pair whose leading unit is lower.
  EXPECT_EQ(order, (std::vector<std::string>{"B.tx:0", "B.txt:0", "a.txt:0", "dup:1", "dup:2",
                                             "x\xf0\x9f\x98\x80:0", "x\xef\xbd\x9e:0"}));
}

TEST(asset_manifest, empty_manifest_and_from_entries) {
  AssetManifest empty(HashAlgorithm::XXH128, {}, 0);
  // Even an empty manifest writes all four keys, in alphabetical order with no spaces.
  EXPECT_EQ(empty.encode(),
            R"({"hashAlg":"xxh128","manifestVersion":"2023-03-03","paths":[],"totalSize":0})");

  // The given entries keep their order and the metadata entry is appended last with hash "mm" and
  // size 5. Every entry gets mtime 77, and totalSize is 10 + 20 + 5 = 35.
  auto built = AssetManifest::from_entries({{"b", "bb", 10}, {"a", "aa", 20}}, "mm", 5, 77);
  ASSERT_EQ(built.paths.size(), 3u);
  EXPECT_EQ(built.paths.back(), (ManifestPath{".veldra_mgmt_asset_metadata.json", "mm", 5, 77}));
  EXPECT_EQ(built.paths.front(), (ManifestPath{"b", "bb", 10, 77}));
  EXPECT_EQ(built.totalSize, 35);
  EXPECT_EQ(built.manifestVersion, ManifestVersion::v2023_03_03);
}

TEST(asset_manifest, decode_failures_name_the_fault) {
  const std::string good_path = R"({"hash":"abc","mtime":1,"path":"a","size":1})";
  auto document = [&](const std::string& version, const std::string& paths,
                      const std::string& algorithm = "\"xxh128\"") {
    return R"({"hashAlg":)" + algorithm + R"(,"manifestVersion":)" + version + R"(,"paths":[)" +
           paths + R"(],"totalSize":1})";
  };
  // The version check comes first, so a missing version is reported even though the document is
  // otherwise short.
  EXPECT_EQ(decode_error(R"({"hashAlg":"xxh128","paths":[],"totalSize":0})"),
            "Manifest is missing the required \"manifestVersion\" field");
  EXPECT_EQ(
      decode_error(document("\"2099-01-01\"", "")),
      "Unknown manifest version: 2099-01-01 (Currently supported Manifest versions: 2023-03-03)");
  EXPECT_EQ(
      decode_error(document("\"UNDEFINED\"", "")),
      "Unknown manifest version: UNDEFINED (Currently supported Manifest versions: 2023-03-03)");
  // The algorithm is checked only after the version is known.
  EXPECT_EQ(decode_error(document("\"2023-03-03\"", good_path, "\"sha1\"")),
            "Unsupported hashing algorithm: sha1. Must be one of: ['xxh128']");
  // The first bad hash in document order is reported ("ab-cd" at p1), even though p2's empty hash
  // follows it.
  EXPECT_EQ(decode_error(
                document("\"2023-03-03\"", good_path + "," +
                                               R"({"hash":"ab-cd","mtime":1,"path":"p1","size":1},)"
                                               R"({"hash":"","mtime":1,"path":"p2","size":1})")),
            "The hash ab-cd for path p1 is not alphanumeric");
  // An empty hash also fails, and the message then has two spaces where the hash would be.
  EXPECT_EQ(
      decode_error(document("\"2023-03-03\"", R"({"hash":"","mtime":1,"path":"p2","size":1})")),
      "The hash  for path p2 is not alphanumeric");

  // Schema violations: the validator's description with where it applies.
  for (const auto& bad :
       {document("\"2023-03-03\"", R"({"hash":"a","mtime":1,"path":"a"})"),
        document("\"2023-03-03\"", R"({"hash":"a","mtime":"1","path":"a","size":1})"),
        document("\"2023-03-03\"", R"({"hash":"a","mtime":1.5,"path":"a","size":1})"),
        document("\"2023-03-03\"", good_path + R"(,"extra")"),
        std::string(R"({"manifestVersion":"2023-03-03"})")}) {
    // The cases are a missing size, a string mtime, a fractional mtime, a non-object path entry
    // and missing top-level members. Each one must give a non-empty message with a location.
    auto message = decode_error(bad);
    EXPECT_NE(message, "") << bad;
    EXPECT_NE(message.find("(at <root>"), std::string::npos) << message;
  }
  // Text that is not JSON raises the library's parse error, not the manifest validation error.
  EXPECT_THROW(decode_manifest("not json"), nlohmann::json::parse_error);
  // A number no double can hold is a parse error too (found by fuzzing).
  EXPECT_THROW(decode_manifest(
                   document("\"2023-03-03\"", R"({"hash":"a","mtime":1e999,"path":"a","size":1})")),
               nlohmann::json::parse_error);
  // Valid JSON that is not an object is a validation error.
  EXPECT_THROW(decode_manifest("[1, 2]"), ManifestDecodeValidationError);
}

// A path listed twice names that path (the first repeated one in document order); paths that
// differ only in case or by a trailing character are different files.
TEST(asset_manifest, a_path_listed_twice_is_a_decode_error) {
  // Each entry gets its own hash ("a0", "a1", ...) by bumping the second character, so a repeat is
  // caught by its path alone and not by a matching hash.
  auto document = [](std::initializer_list<std::string> paths) {
    std::string out = R"({"hashAlg":"xxh128","manifestVersion":"2023-03-03","paths":[)";
    std::string hash = "a0";
    for (const auto& path : paths) {
      out += (out.back() == '[' ? "" : ",") + std::string(R"({"hash":")") + hash +
             R"(","mtime":1,"path":")" + path + R"(","size":1})";
      ++hash[1];
    }
    return out + R"(],"totalSize":1})";
  };
  EXPECT_EQ(decode_error(document({"d1/a.txt", "b", "d1/a.txt"})),
            "The path d1/a.txt is listed more than once in the manifest");
  // "c" is named because its second occurrence (fourth entry) comes before the second "x" (fifth
  // entry).
  EXPECT_EQ(decode_error(document({"x", "c", "y", "c", "x"})),
            "The path c is listed more than once in the manifest");
  // The C++ literal gives a JSON string holding one backslash, so "d1\a" and "d1/a" are kept as
  // separate paths, with no separator normalising.
  EXPECT_EQ(decode_manifest(document({"a", "A", "a.", "d1/a", "d1\\\\a"})).paths.size(), 5u);
}

// Nesting is bounded before anything is built: millions of levels are a decode error naming the
// bound, not a stack overflow; brackets inside strings do not count.
TEST(asset_manifest, deep_nesting_is_a_decode_error) {
  const std::size_t levels = 3'000'000;
  const std::string deep = R"({"manifestVersion":"2023-03-03","paths":)" +
                           std::string(levels, '[') + std::string(levels, ']') + "}";
  // Three million nested arrays are refused with the bound message before parsing starts.
  EXPECT_EQ(decode_error(deep), "Manifest nests deeper than 128 levels");
  // Unclosed braces count toward the bound too, even with no closing brackets at all.
  EXPECT_EQ(decode_error(std::string(levels, '{')), "Manifest nests deeper than 128 levels");
  // 128 levels parse (and fail the schema); brackets in strings are text.
  const std::string at_bound = R"({"manifestVersion":"2023-03-03","paths":)" +
                               std::string(127, '[') + std::string(127, ']') + "}";
  // 127 brackets inside the outer object make 128 levels. That passes the depth check, so the
  // failure comes from the schema.
  EXPECT_NE(decode_error(at_bound).find("(at <root>"), std::string::npos);
  // The escaped quote keeps the string open across all 200 brackets, so they do not count as
  // nesting; the trailing comma then gives a parse error.
  EXPECT_THROW(decode_manifest(R"({"a":"\")" + std::string(200, '[') + R"(",})"),
               nlohmann::json::parse_error);
  const std::string path(200, '{');
  // A path made of 200 braces decodes and comes back unchanged.
  EXPECT_EQ(decode_manifest(R"({"hashAlg":"xxh128","manifestVersion":"2023-03-03","paths":[)"
                            R"({"hash":"ab","mtime":1,"path":")" +
                            path + R"(","size":1}],"totalSize":1})")
                .paths.front()
                .path,
            path);
}

TEST(asset_manifest, sizes_and_times_are_exact_64_bit_integers) {
  auto document = [](const std::string& mtime, const std::string& total) {
    return R"({"hashAlg":"xxh128","manifestVersion":"2023-03-03","paths":[{"hash":"0123456789abcdef0123456789abcdef","mtime":)" +
           mtime + R"(,"path":"a","size":3}],"totalSize":)" + total + "}";
  };
  // The extremes of the signed range come back digit for digit.
  const std::string extremes = document("-9223372036854775808", "9223372036854775807");
  // The lowest and highest signed 64-bit values come back digit for digit through decode and
  // encode.
  EXPECT_EQ(decode_manifest(extremes).encode(), extremes);

  struct Case {
    std::string text;
    std::string message;
  } refused[] = {
      {document("18446744073709551615", "3"),
       "The value 18446744073709551615 of \"mtime\" is not an integer in the 64-bit signed "
       "range"},
      {document("9223372036854775808", "3"),
       "The value 9223372036854775808 of \"mtime\" is not an integer in the 64-bit signed "
       "range"},
  };
  // 2^64-1 and 2^63 fit an unsigned parse but not the signed range, and each is refused by a
  // message naming the field and the value.
  for (const auto& c : refused) EXPECT_EQ(decode_error(c.text), c.message);
  // A size or total past the signed range is refused too (by the schema's lower bound).
  EXPECT_THROW(decode_manifest(document("1", "9223372036854775808")),
               ManifestDecodeValidationError);
  try {
    // 10^20 is beyond even unsigned 64-bit, so the parser itself raises the error.
    decode_manifest(document("100000000000000000000", "3"));
    ADD_FAILURE();
  } catch (const nlohmann::json::parse_error& error) {
    EXPECT_NE(
        std::string(error.what())
            .find("the integer 100000000000000000000 is outside the range of 64-bit integers"),
        std::string::npos)
        << error.what();
  }
}

TEST(asset_manifest, validate_reports_without_raising) {
  auto ok =
      validate_manifest(nlohmann::json::parse(read_text(DATA_DIR + "/manifest_canonical.json")),
                        ManifestVersion::v2023_03_03);
  EXPECT_TRUE(ok.first);
  EXPECT_FALSE(ok.second);
  // A bad document gives false plus an error description instead of an exception.
  auto bad = validate_manifest(nlohmann::json::object(), ManifestVersion::v2023_03_03);
  EXPECT_FALSE(bad.first);
  ASSERT_TRUE(bad.second);
  // An unknown version does throw, here as std::system_error.
  EXPECT_THROW(validate_manifest(nlohmann::json::object(), ManifestVersion::UNDEFINED),
               std::system_error);
}

TEST(asset_manifest, registry_and_constructor_rules) {
  EXPECT_EQ(
      ManifestModelRegistry::get_manifest_model(ManifestVersion::v2023_03_03).manifest_version,
      ManifestVersion::v2023_03_03);
  try {
    ManifestModelRegistry::get_manifest_model(ManifestVersion::UNDEFINED);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No model for asset manifest version: UNDEFINED");
  }
  // Building from an algorithm string that is not supported is refused with the same error type
  // that decoding uses.
  EXPECT_THROW(AssetManifest("md5", {}, 0), ManifestDecodeValidationError);
  EXPECT_EQ(AssetManifest::get_default_hash_alg(), HashAlgorithm::XXH128);
}

}  // namespace
}  // namespace veldra::job_attachments
