#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldra::job_attachments {

using OrderedJson = nlohmann::ordered_json;

enum class MetadataVersion { UNDEFINED, v2024_06_18 };

std::string_view to_string(MetadataVersion version);
std::optional<MetadataVersion> metadata_version_from_string(std::string_view text);

// Where an attribute came from: "user", "suggestion", or any other non-empty text (a connector's
// identifier, say). Values compare by their text.
class AttributeSource {
 public:
  static const AttributeSource USER;
  static const AttributeSource SUGGESTION;
  // Any non-empty text; anything else raises std::invalid_argument
  // "<value> is not a valid AttributeSource".
  static AttributeSource from(const OrderedJson& value);
  const std::string& value() const { return value_; }
  bool operator==(const AttributeSource&) const = default;

 private:
  explicit AttributeSource(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// An attribute's type: the seven known ones, or 1 to 32 lower-case letters a-z (a type the
// service added later). Values compare by their text.
class AttributeType {
 public:
  static const AttributeType STRING, NUMBER, ENUM, CONST, LIST, BOOLEAN, DATE;
  // Raises std::invalid_argument "<value> is not a valid AttributeType" for anything else.
  static AttributeType from(const OrderedJson& value);
  const std::string& value() const { return value_; }
  bool operator==(const AttributeType&) const = default;

 private:
  explicit AttributeType(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// One typed metadata attribute. Exactly one value slot is filled, chosen by the type; the
// constructor rejects values a number, list or boolean attribute cannot hold
// (std::invalid_argument with the messages of the format).
struct Attribute {
  Attribute(std::string name, const AttributeSource& source, const AttributeType& type,
            const OrderedJson& value);
  // Source and type given as text are looked up (open-ended).
  Attribute(std::string name, const OrderedJson& source, const OrderedJson& type,
            const OrderedJson& value);

  // {"name", "source", "type", "value"}.
  OrderedJson asdict() const;
  static Attribute fromdict(const OrderedJson& four_keys);
  // The value of the type's slot; null when absent.
  OrderedJson chosen_value() const;

  // Name to chosen value; attributes without a value are skipped, later names win.
  static OrderedJson attributes_to_dict(const std::vector<Attribute>& attributes);

  bool operator==(const Attribute&) const = default;

  std::string name;
  AttributeSource source;
  AttributeType attributeType;
  std::optional<std::string> strValue;
  std::optional<double> numberValue;
  std::optional<OrderedJson> listValue;
  std::optional<bool> boolValue;
  std::optional<std::string> dateValue;
  std::optional<OrderedJson> rawValue;
};

// The four-key forms of the attributes, in order (an empty array for none).
OrderedJson format_metadata_attributes(const std::optional<std::vector<Attribute>>& attributes);

struct EventSummary {
  std::optional<std::vector<std::string>> added;
  std::optional<std::vector<std::string>> modified;
  std::optional<std::vector<std::string>> removed;
  bool operator==(const EventSummary&) const = default;
};

// One version of the asset.
struct Event {
  std::optional<std::string> versionId;  // "<assetId>-version-<n>", n from 1
  std::optional<std::string> comment;
  EventSummary fileChanges;
  EventSummary attributeChanges;

  // "added", "modified", "removed" or nullopt.
  std::optional<std::string> file_status(const std::string& file) const;
  bool operator==(const Event&) const = default;
};

struct FilePreview {
  std::optional<std::string> hash;
  std::optional<std::string> type;
  bool operator==(const FilePreview&) const = default;
};

struct Location {
  std::optional<OrderedJson> longitude;  // numbers kept as stored: an integer stays one
  std::optional<OrderedJson> latitude;
  std::optional<std::string> place;
  bool operator==(const Location&) const = default;
};

struct FileMetadata {
  std::optional<std::vector<FilePreview>> previews;
  std::optional<OrderedJson> suggestedMetadataAttributes;  // map of maps of text
  std::optional<std::vector<Attribute>> metadataAttributes;
  std::optional<Location> location;
  std::optional<std::int64_t> addedAt;    // seconds
  std::optional<std::int64_t> updatedAt;  // seconds

  // {"location": {latitude, longitude, place, geoJson, aabb}} with what the file has, or {}.
  OrderedJson location_as_dict() const;
  bool operator==(const FileMetadata&) const = default;
};

using FileMetadataMap = std::map<std::string, std::optional<FileMetadata>>;

// What create_initial takes besides the required inputs.
struct InitialMetadataOptions {
  std::string description = "A new asset";
  std::optional<Location> location;
  std::optional<std::vector<Attribute>> metadata_attributes;
  std::optional<std::string> template_id;
};

// The asset metadata document, format 2024-06-18.
class AssetMetadata {
 public:
  AssetMetadata() = default;

  // Custom metadata (name -> value): when non-empty and the asset has no attributes, each pair
  // becomes a string attribute with source user, in the map's order.
  void apply_custom_metadata(const OrderedJson& custom_metadata);

  // From an already validated document; members are taken out of it as they are read.
  static AssetMetadata decode(OrderedJson metadata_data);
  // The canonical text.
  std::string encode() const { return metadata_to_canonical_json_string(); }
  std::string metadata_to_canonical_json_string() const;

  static AssetMetadata create_initial(const std::string& asset_name, const std::string& asset_id,
                                      const std::string& project_id,
                                      const std::vector<std::string>& file_keys,
                                      const std::string& created_by, std::int64_t created_at,
                                      InitialMetadataOptions options = {});

  const Event* get_version_summary(const std::string& version_id) const;
  std::optional<std::string> get_file_status(const std::string& file,
                                             const std::string& version_id) const;
  std::vector<std::string> removed_files(const std::string& version_id) const;
  OrderedJson get_file_geolocation(const std::string& file, const std::string& version_id) const;
  OrderedJson attributes_to_dict() const {
    return Attribute::attributes_to_dict(metadataAttributes);
  }

  bool operator==(const AssetMetadata&) const = default;

  MetadataVersion metadataVersion = MetadataVersion::v2024_06_18;
  std::optional<std::string> description;
  std::optional<std::string> assetId;
  std::optional<std::string> projectId;
  std::optional<std::string> templateId;
  std::optional<std::string> assetName;
  std::optional<std::string> rootPath;
  std::optional<std::string> createdBy;
  std::optional<std::string> updatedBy;
  std::optional<std::int64_t> createdAt;
  std::optional<std::int64_t> updatedAt;
  std::vector<Attribute> metadataAttributes;
  std::optional<FileMetadataMap> fileMetadata = FileMetadataMap{};
  std::optional<std::vector<Event>> history;
  std::optional<Location> location;
};

struct MetadataModel {
  MetadataVersion metadata_version = MetadataVersion::UNDEFINED;
  std::function<AssetMetadata(OrderedJson)> decode;
};

class MetadataModelRegistry {
 public:
  static void register_models();
  // The model of `version`, or std::runtime_error "No model for asset metadata version: <v>".
  static const MetadataModel& get_metadata_model(MetadataVersion version);
};

// Decodes and validates a metadata text. Non-JSON text raises the parser's error; a document
// that fails the format or nests deeper than JSON_MAX_DEPTH raises ManifestDecodeValidationError;
// an attribute whose value does not fit its type raises std::invalid_argument.
AssetMetadata decode_metadata(std::string_view text);

std::pair<bool, std::optional<std::string>> validate_metadata(const OrderedJson& document,
                                                              MetadataVersion version);

}  // namespace veldra::job_attachments
