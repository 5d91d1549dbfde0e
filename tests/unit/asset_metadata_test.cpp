/*
 * Checks the asset metadata document model by round-tripping JSON text through decode_metadata and
 * encode, by building a first version with AssetMetadata::create_initial, and by constructing
 * single attributes. The expected texts fix the exact bytes written, with members in key order, so
 * any change to member order, null handling or number formatting fails here. Attribute and
 * source/type tests pin which values are coerced and which are refused, along with the exact error
 * texts. Later tests cover 64-bit integer limits, nesting depth and decode failures.
 */
#include "job_attachments/asset_metadata/asset_metadata.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace veldra::job_attachments {
namespace {

using veldra::testing::read_text;

// Set by the build through VELDRA_TEST_DATA_DIR; the golden input and canonical files are read
// relative to it.
const std::string DATA_DIR = VELDRA_TEST_DATA_DIR;

// Adds members after the one required metadataVersion member, and adds the comma only when members
// is non-empty: minimal("") is the version member alone, and minimal(R"("a":1)") is the version
// member followed by ,"a":1.
std::string minimal(const std::string& members) {
  return R"({"metadataVersion":"2024-06-18")" + (members.empty() ? "" : "," + members) + "}";
}

// Returns what() of any std::exception the action throws, or an empty string if it returns
// normally, so a test can compare exact messages; an empty result means nothing was thrown.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// Three checks on the golden files: the decoded input must encode to the canonical file byte for
// byte, the canonical text must hash to a fixed value, and the canonical text must decode and
// encode back to itself.
TEST(asset_metadata, golden_document_bytes_and_hash) {
  const std::string canonical = read_text(DATA_DIR + "/metadata_canonical.json");
  auto metadata = decode_metadata(read_text(DATA_DIR + "/metadata_input.json"));
  EXPECT_EQ(metadata.encode(), canonical);
  EXPECT_EQ(hash_data(canonical), "e1f4c1697c8d6947438f57eaa381d10c");  // xxhsum -H2
  EXPECT_EQ(decode_metadata(canonical).encode(), canonical);
}

// The version id is the asset id with -version-1 appended, each listed file gets addedAt equal to
// the creation time, the default description is filled in, and the history's added list holds the
// given files followed by the metadata document's own name.
TEST(asset_metadata, create_initial_first_version) {
  auto metadata = AssetMetadata::create_initial("scan", "asset-1", "project-1", {"a", "b"},
                                                "user-1", 1700000000);
  EXPECT_EQ(
      metadata.encode(),
      R"({"assetId":"asset-1","assetName":"scan","createdAt":1700000000,"createdBy":"user-1",)"
      R"("description":"A new asset","fileMetadata":{"a":{"addedAt":1700000000,"metadataAttributes":[]},)"
      R"("b":{"addedAt":1700000000,"metadataAttributes":[]}},"history":[{"attributeChanges":)"
      R"({"added":[],"modified":[],"removed":[]},"comment":"","fileChanges":{"added":["a","b",)"
      R"(".veldra_mgmt_asset_metadata.json"],"modified":[],"removed":[]},"versionId":"asset-1-version-1"}],)"
      R"("metadataAttributes":[],"metadataVersion":"2024-06-18","projectId":"project-1"})");
  // A file absent from that version's event and an unknown version id both give nullopt rather
  // than an error.
  EXPECT_EQ(metadata.get_file_status("a", "asset-1-version-1"), "added");
  EXPECT_EQ(metadata.get_file_status("zz", "asset-1-version-1"), std::nullopt);
  EXPECT_EQ(metadata.get_file_status("a", "asset-1-version-9"), std::nullopt);

  // An empty description in the options leaves the member out entirely instead of writing an empty
  // string, while a template id is written as templateId.
  auto described = AssetMetadata::create_initial("scan", "asset-1", "p", {}, "u", 1,
                                                 {.description = "", .template_id = "tmpl-1"});
  auto text = described.encode();
  EXPECT_EQ(text.find("description"), std::string::npos);
  EXPECT_NE(text.find(R"("templateId":"tmpl-1")"), std::string::npos);
}

TEST(asset_metadata, attribute_value_rules) {
  using J = OrderedJson;
  // Returns the value as asdict writes it, so each case checks the value stored after coercion
  // rather than the value passed in.
  auto value_of = [](const char* type, const J& value) {
    return Attribute("n", AttributeSource::USER, AttributeType::from(type), value)
        .asdict()["value"];
  };
  // NUMBER always stores a double: the integer 5 comes back as 5.0, and a numeric string is parsed
  // even with spaces around it (" 2.5 " becomes 2.5).
  EXPECT_EQ(value_of("number", 5), J(5.0));
  EXPECT_TRUE(value_of("number", 5).is_number_float());
  EXPECT_EQ(value_of("number", " 2.5 "), J(2.5));
  // STRING turns a non-string into its text, so 5 becomes "5"; DATE, LIST, BOOLEAN and GEOMETRY
  // keep a value of the right shape unchanged, nested members included.
  EXPECT_EQ(value_of("string", 5), J("5"));
  EXPECT_EQ(value_of("date", "2024-06-18"), J("2024-06-18"));
  EXPECT_EQ(value_of("list", J::array({1, "a"})), J::array({1, "a"}));
  EXPECT_EQ(value_of("boolean", false), J(false));
  J shape = {{"type", "Point"}, {"coordinates", {1, 2}}};
  EXPECT_EQ(value_of("geometry", shape), shape);

  // The messages name the received JSON kind with words such as bool, str and int, and quote
  // string values, so both the wording and the quoting are fixed by these cases.
  struct Case {
    const char* type;
    J value;
    const char* message;
  } failures[] = {
      {"number", true, "NUMBER attribute 'n' requires a numeric value, got bool: True"},
      {"number", "abc", "could not convert string to float: 'abc'"},
      {"list", "a,b", "LIST attribute 'n' requires a list value, got str"},
      {"boolean", "yes", "BOOLEAN attribute 'n' requires a bool value, got str: 'yes'"},
      {"boolean", 1, "BOOLEAN attribute 'n' requires a bool value, got int: 1"},
  };
  // There is no truthiness coercion in either direction: true is refused as a number, and both
  // "yes" and 1 are refused as a boolean.
  for (const auto& c : failures) EXPECT_EQ(error_of([&] { value_of(c.type, c.value); }), c.message);
}

// Sources are open-ended: any non-empty string, such as a connector id, is kept as given, while
// "user" maps to the USER constant.
TEST(asset_metadata, open_ended_sources_and_types) {
  const std::string connector = "connector-0123456789abcdef0123456789abcdef";
  EXPECT_EQ(AttributeSource::from(connector).value(), connector);
  EXPECT_EQ(AttributeSource::from("user"), AttributeSource::USER);
  // An empty string is refused with the value quoted, while a non-string is refused with the
  // number shown unquoted.
  EXPECT_EQ(error_of([] { AttributeSource::from(""); }), "'' is not a valid AttributeSource");
  EXPECT_EQ(error_of([] { AttributeSource::from(3); }), "3 is not a valid AttributeSource");
  EXPECT_EQ(AttributeType::from("geometry").value(), "geometry");
  // Types must be lower-case letters only: a capital, a digit, the empty name and a 33-letter name
  // are refused, while the 32-letter name is accepted, so the length limit is 32 inclusive.
  for (const char* bad : {"Number", "geo2", "", "abcdefghijklmnopqrstuvwxyzabcdefg"})
    EXPECT_EQ(error_of([&] { AttributeType::from(bad); }),
              "'" + std::string(bad) + "' is not a valid AttributeType");
  EXPECT_EQ(AttributeType::from("abcdefghijklmnopqrstuvwxyzabcdef").value().size(), 32u);
}

TEST(asset_metadata, decode_fallbacks) {
  // Custom members become string attributes when the document has none.
  auto custom = decode_metadata(minimal(R"("color":"red","size":3)"));
  // Custom members become attributes in document order, color then size, with the source user and
  // the type string.
  ASSERT_EQ(custom.metadataAttributes.size(), 2u);
  EXPECT_EQ(
      custom.metadataAttributes[0].asdict(),
      (OrderedJson{{"name", "color"}, {"source", "user"}, {"type", "string"}, {"value", "red"}}));
  // The integer 3 is stored as its text.
  EXPECT_EQ(custom.metadataAttributes[1].strValue, "3");
  // Once converted, the custom member itself is not written back by encode.
  EXPECT_EQ(custom.encode().find("\"color\":"), std::string::npos);

  // When metadataAttributes is present, unknown members are ignored instead of added, so only the
  // declared attribute remains.
  auto with_attributes = decode_metadata(minimal(
      R"("color":"red","metadataAttributes":[{"name":"a","source":"user","type":"string","value":"x"}])"));
  ASSERT_EQ(with_attributes.metadataAttributes.size(), 1u);
  EXPECT_EQ(with_attributes.metadataAttributes[0].name, "a");

  // No history decodes as an empty one; missing identifiers are not written back.
  auto bare = decode_metadata(minimal(""));
  // Even a bare document writes fileMetadata, history and metadataAttributes as empty containers.
  EXPECT_EQ(
      bare.encode(),
      R"({"fileMetadata":{},"history":[],"metadataAttributes":[],"metadataVersion":"2024-06-18"})");

  // The removed list is empty here, but names found under deleted are still reported as removed,
  // both by removed_files and by get_file_status; an unknown version gives an empty list, not an
  // error.
  auto removals = decode_metadata(
      minimal(R"("history":[{"versionId":"v1","fileChanges":{"removed":[],"deleted":["x"]}}])"));
  EXPECT_EQ(removals.removed_files("v1"), std::vector<std::string>{"x"});
  EXPECT_EQ(removals.get_file_status("x", "v1"), "removed");
  EXPECT_EQ(removals.removed_files("v2"), std::vector<std::string>{});
}

// The file f has an explicit location plus GeoJSON and empty Aabb attributes, g has only an Aabb
// attribute, and h has nothing.
TEST(asset_metadata, file_geolocation) {
  auto metadata = decode_metadata(minimal(
      R"("fileMetadata":{"f":{"location":{"longitude":10,"latitude":59.5,"place":"Oslo"},)"
      R"("metadataAttributes":[{"name":"GeoJSON","value":"{\"type\":\"Point\"}"},{"name":"Aabb","value":""}]},)"
      R"("g":{"metadataAttributes":[{"name":"Aabb","value":"0,0,1,1"}]},"h":{}})"));
  // The explicit location is copied with longitude written as a float (10 becomes 10.0), and the
  // GeoJSON attribute is added as geoJson; the empty Aabb value is left out.
  EXPECT_EQ(metadata.get_file_geolocation("f", "any"),
            OrderedJson::parse(R"({"location":{"latitude":59.5,"longitude":10.0,"place":"Oslo",)"
                               R"("geoJson":"{\"type\":\"Point\"}"}})"));
  // A non-empty Aabb attribute alone is enough to produce a location, written as aabb.
  EXPECT_EQ(metadata.get_file_geolocation("g", "any"),
            OrderedJson::parse(R"({"location":{"aabb":"0,0,1,1"}})"));
  // A file with no location data, and a file not in the document at all, both give an empty
  // object.
  EXPECT_EQ(metadata.get_file_geolocation("h", "any"), OrderedJson::object());
  EXPECT_EQ(metadata.get_file_geolocation("missing", "any"), OrderedJson::object());
}

TEST(asset_metadata, null_members_are_absent_and_written_as_the_model_says) {
  // Each case: one member as found in a file object or event, and the canonical bytes of the
  // document written back (a null optional member is absent: left out of a file object, null
  // inside an event; a missing suggestion map is an empty one).
  const std::string tail = R"("metadataAttributes":[],"metadataVersion":"2024-06-18"})";
  struct Case {
    const char* members;
    std::string expected;
  } cases[] = {
      {R"("fileMetadata":{"f":{"suggestedMetadataAttributes":null}})",
       R"({"fileMetadata":{"f":{"metadataAttributes":[]}},"history":[],)" + tail},
      {R"("fileMetadata":{"f":{}})",
       R"({"fileMetadata":{"f":{"metadataAttributes":[],"suggestedMetadataAttributes":{}}},)"
       R"("history":[],)" +
           tail},
      {R"("fileMetadata":{"f":{"addedAt":null,"previews":null,"location":null,)"
       R"("suggestedMetadataAttributes":{"a":{"b":"c"}}}})",
       R"({"fileMetadata":{"f":{"metadataAttributes":[],"suggestedMetadataAttributes":{"a":{"b":"c"}}}},)"
       R"("history":[],)" +
           tail},
      {R"("description":null,"assetId":null,"createdAt":null)",
       R"({"fileMetadata":{},"history":[],)" + tail},
      {R"("history":[{"versionId":null,"comment":null,"fileChanges":{"added":null}}])",
       R"({"fileMetadata":{},"history":[{"attributeChanges":{"added":[],"modified":[],"removed":[]},)"
       R"("comment":null,"fileChanges":{"added":null,"modified":[],"removed":[]},"versionId":null}],)" +
           tail},
  };
  // First pass: one decode and encode per case, compared with the expected bytes; the member text
  // is streamed on failure so the failing case is named.
  for (const auto& c : cases) {
    auto encoded = decode_metadata(minimal(c.members)).encode();
    EXPECT_EQ(encoded, c.expected) << c.members;
  }
  // Written once, a document reads back to the same bytes (a null member that was left out now
  // reads as missing: an empty suggestion map).
  for (const auto& c : cases) {
    // Second pass: each case is decoded and encoded twice before the final check, so the round
    // trip must be stable starting from text that encode has already normalised.
    auto encoded = decode_metadata(decode_metadata(minimal(c.members)).encode()).encode();
    EXPECT_EQ(decode_metadata(encoded).encode(), encoded) << c.members;
  }
}

TEST(asset_metadata, integers_are_kept_exactly_or_refused) {
  // Values a 64-bit integer holds come back digit for digit, 2^64 - 1 included.
  const std::string exact =
      R"({"fileMetadata":{},"history":[],"metadataAttributes":[{"name":"ids","source":"user",)"
      R"("type":"list","value":[18446744073709551615,-9223372036854775808]},)"
      R"({"name":"g","source":"user","type":"geometry","value":{"n":9223372036854775807}}],)"
      R"("metadataVersion":"2024-06-18","updatedAt":9223372036854775807})";
  // The unsigned maximum and the signed minimum survive inside a list, and the signed maximum
  // survives inside geometry and as updatedAt.
  EXPECT_EQ(decode_metadata(exact).encode(), exact);

  // Beyond that range, or beyond the signed range for a time, the document is refused rather
  // than read as another number.
  for (
      const char* members :
      {R"("metadataAttributes":[{"name":"a","source":"user","type":"list","value":[100000000000000000000]}])",
       R"("color":-9223372036854775809)"}) {
    // Each document must throw the JSON library's parse_error; ADD_FAILURE flags one that decodes,
    // and any other exception type escapes and fails the test.
    try {
      decode_metadata(minimal(members));
      ADD_FAILURE() << members;
    } catch (const OrderedJson::parse_error& error) {
      EXPECT_NE(std::string(error.what()).find("is outside the range of 64-bit integers"),
                std::string::npos)
          << error.what();
    }
  }
  // Time members are held as signed 64-bit: 2^64-1 as createdAt and 2^63 as a file's addedAt are
  // valid JSON integers but are refused with a message naming the member and the value.
  EXPECT_EQ(error_of([] { decode_metadata(minimal(R"("createdAt":18446744073709551615)")); }),
            "The value 18446744073709551615 of \"createdAt\" is not an integer in the 64-bit "
            "signed range");
  EXPECT_EQ(error_of([] {
              decode_metadata(minimal(R"("fileMetadata":{"f":{"addedAt":9223372036854775808}})"));
            }),
            "The value 9223372036854775808 of \"addedAt\" is not an integer in the 64-bit signed "
            "range");
}

// JSON has no form for NaN or infinity, so NUMBER refuses any string that would parse to one,
// including "1e400", which overflows a double, and refuses a real infinity too.
TEST(asset_metadata, number_attributes_refuse_values_without_a_json_form) {
  using J = OrderedJson;
  struct Case {
    J value;
    const char* message;
  } cases[] = {
      {"nan", "NUMBER attribute 'n' requires a numeric value, got str: 'nan'"},
      {"infinity", "NUMBER attribute 'n' requires a numeric value, got str: 'infinity'"},
      {"-Inf", "NUMBER attribute 'n' requires a numeric value, got str: '-Inf'"},
      {"1e400", "NUMBER attribute 'n' requires a numeric value, got str: '1e400'"},
      {std::numeric_limits<double>::infinity(),
       "NUMBER attribute 'n' requires a numeric value, got float: inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        error_of([&] { Attribute("n", AttributeSource::USER, AttributeType::NUMBER, c.value); }),
        c.message);
  }
  // The same rule applies on decode, where the error is std::invalid_argument rather than a
  // validation error.
  EXPECT_THROW(
      decode_metadata(minimal(
          R"("metadataAttributes":[{"name":"n","source":"user","type":"number","value":"NaN"}])")),
      std::invalid_argument);
  // 1e300 is within double range, so it is parsed and kept.
  EXPECT_EQ(Attribute("n", AttributeSource::USER, AttributeType::NUMBER, "1e300").numberValue,
            1e300);
}

TEST(asset_metadata, decode_failures) {
  // A missing version and an unknown version fail with separate messages; the unknown-version
  // message lists the supported versions.
  EXPECT_EQ(error_of([] { decode_metadata("{}"); }),
            "Metadata is missing the required \"metadataVersion\" field");
  EXPECT_EQ(
      error_of([] { decode_metadata(R"({"metadataVersion":"2099-01-01"})"); }),
      "Unknown metadata version: 2099-01-01 (Currently supported Metadata versions: 2024-06-18)");
  // Structural problems are all ManifestDecodeValidationError: an attribute without a source,
  // history given as an object, a location without coordinates, and a non-integer time.
  for (const auto& bad : {minimal(R"("metadataAttributes":[{"name":"a","type":"string"}])"),
                          minimal(R"("history":{"versionId":"v1"})"),
                          minimal(R"("fileMetadata":{"f":{"location":{"place":"x"}}})"),
                          minimal(R"("createdAt":"yesterday")")}) {
    EXPECT_THROW(decode_metadata(bad), ManifestDecodeValidationError) << bad;
  }
  // A well-formed attribute with a value of the wrong kind fails during attribute construction, as
  // std::invalid_argument.
  EXPECT_THROW(
      decode_metadata(minimal(
          R"("metadataAttributes":[{"name":"n","source":"user","type":"number","value":true}])")),
      std::invalid_argument);
  // Malformed JSON text reaches the caller as the library's parse_error.
  EXPECT_THROW(decode_metadata("{"), OrderedJson::parse_error);
  // Three million nested brackets: decoding must report the nesting limit of 128 as a validation
  // error carrying its own message.
  const std::string deep = std::string(3'000'000, '[') + std::string(3'000'000, ']');
  EXPECT_EQ(error_of([&] { decode_metadata(deep); }), "Metadata nests deeper than 128 levels");
  EXPECT_THROW(decode_metadata(deep), ManifestDecodeValidationError);
  // Asking the registry for the UNDEFINED version throws runtime_error.
  EXPECT_THROW(MetadataModelRegistry::get_metadata_model(MetadataVersion::UNDEFINED),
               std::runtime_error);
}

}  // namespace
}  // namespace veldra::job_attachments
