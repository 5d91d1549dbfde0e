/*
 * Reads and writes asset metadata documents of version 2024-06-18, together with the typed
 * attributes they hold. decode_metadata parses the text, checks metadataVersion and validates
 * against the schema; AssetMetadata::decode then takes the known members out of the document one
 * by one, and whatever is left becomes custom string attributes. metadata_to_canonical_json_string
 * writes the members back in alphabetical key order, leaving out empty text and absent optionals.
 * Each Attribute keeps its value in the one slot that matches its type, filled by its constructor
 * and read back by chosen_value. create_initial builds a new asset's first version.
 */
#include "job_attachments/asset_metadata/asset_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "common/float_format.hpp"
#include "common/json_text.hpp"
#include "job_attachments/exceptions.hpp"
#include "job_attachments/schema_validation.hpp"

namespace veldra::job_attachments {

// Named values only: from() accepts any non-empty source and any type made of lower-case letters,
// so names not listed here are kept as given.
const AttributeSource AttributeSource::USER = AttributeSource("user");
const AttributeSource AttributeSource::SUGGESTION = AttributeSource("suggestion");
const AttributeType AttributeType::STRING = AttributeType("string");
const AttributeType AttributeType::NUMBER = AttributeType("number");
const AttributeType AttributeType::ENUM = AttributeType("enum");
const AttributeType AttributeType::CONST = AttributeType("const");
const AttributeType AttributeType::LIST = AttributeType("list");
const AttributeType AttributeType::BOOLEAN = AttributeType("boolean");
const AttributeType AttributeType::DATE = AttributeType("date");

namespace {

constexpr MetadataVersion ALL_METADATA_VERSIONS[] = {MetadataVersion::UNDEFINED,
                                                     MetadataVersion::v2024_06_18};

// The type names and printed forms the attribute messages show.
std::string type_name(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::string:
      return "str";
    case OrderedJson::value_t::boolean:
      return "bool";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
      return "int";
    case OrderedJson::value_t::number_float:
      return "float";
    case OrderedJson::value_t::array:
      return "list";
    case OrderedJson::value_t::object:
      return "dict";
    default:
      return "NoneType";
  }
}

// Strings are shown in single quotes, booleans as True and False, and floats in their shortest
// form. For example, ["a", 1] prints as ['a', 1].
std::string printed_form(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::string:
      return "'" + value.get<std::string>() + "'";
    case OrderedJson::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case OrderedJson::value_t::number_float:
      return format_float_shortest(value.get<double>());
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
      return value.dump();
    case OrderedJson::value_t::array: {
      std::string out = "[";
      // out starts as "[", so a size above 1 means an item is already written and needs a
      // separator.
      for (const auto& item : value) out += (out.size() > 1 ? ", " : "") + printed_form(item);
      return out + "]";
    }
    case OrderedJson::value_t::object: {
      std::string out = "{";
      for (const auto& [key, item] : value.items())
        out += (out.size() > 1 ? ", '" : "'") + key + "': " + printed_form(item);
      return out + "}";
    }
    default:
      return "None";
  }
}

// Text kept as it is; other values in their JSON message form (5 -> "5", true -> "true").
std::string as_text(const OrderedJson& value) {
  return value.is_string() ? value.get<std::string>() : to_message_json(value);
}

double to_double(const OrderedJson& value) {
  // JSON integers are widened to double; booleans are not numbers here and fall through to the
  // throw at the end.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Surrounding whitespace is trimmed, so " 2.5 " gives 2.5. An empty or all-whitespace string
    // leaves first at npos and is refused.
    auto first = text.find_first_not_of(" \t\n\r\f\v");
    auto last = text.find_last_not_of(" \t\n\r\f\v");
    if (first != std::string::npos) {
      std::string trimmed = text.substr(first, last - first + 1);
      // Any x or X refuses the text, so strtod's hex forms such as "0x10" are never accepted.
      bool hex = trimmed.find_first_of("xX") != std::string::npos;
      char* end = nullptr;
      errno = 0;
      double parsed = std::strtod(trimmed.c_str(), &end);
      // The whole trimmed text must be consumed: "12abc" stops at 'a' and is refused. Texts such
      // as "inf" do parse, and are refused later by the NUMBER check.
      if (!hex && end == trimmed.c_str() + trimmed.size()) return parsed;
    }
    throw std::invalid_argument("could not convert string to float: '" + text + "'");
  }
  throw std::invalid_argument("float() argument must be a string or a real number, not '" +
                              type_name(value) + "'");
}

OrderedJson optional_json(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson strings_json(const std::optional<std::vector<std::string>>& items) {
  return items ? OrderedJson(*items) : OrderedJson(nullptr);
}

// All three keys are always written, and each is null when absent.
OrderedJson location_json(const Location& location) {
  OrderedJson out = OrderedJson::object();
  out["latitude"] = location.latitude.value_or(nullptr);
  out["longitude"] = location.longitude.value_or(nullptr);
  out["place"] = optional_json(location.place);
  return out;
}

OrderedJson summary_json(const EventSummary& summary) {
  return OrderedJson{{"added", strings_json(summary.added)},
                     {"modified", strings_json(summary.modified)},
                     {"removed", strings_json(summary.removed)}};
}

// Optional members are written only when set, while metadataAttributes is always written, as []
// when absent. Keys are inserted in alphabetical order.
OrderedJson file_json(const FileMetadata& file) {
  OrderedJson out = OrderedJson::object();
  if (file.addedAt) out["addedAt"] = *file.addedAt;
  if (file.location) out["location"] = location_json(*file.location);
  out["metadataAttributes"] = format_metadata_attributes(file.metadataAttributes);
  if (file.previews) {
    OrderedJson previews = OrderedJson::array();
    for (const auto& preview : *file.previews)
      previews.push_back(
          {{"hash", optional_json(preview.hash)}, {"type", optional_json(preview.type)}});
    out["previews"] = std::move(previews);
  }
  if (file.suggestedMetadataAttributes)
    out["suggestedMetadataAttributes"] = *file.suggestedMetadataAttributes;
  if (file.updatedAt) out["updatedAt"] = *file.updatedAt;
  return out;
}

// Takes a member out of `object`; nullopt when it is missing.
std::optional<OrderedJson> take(OrderedJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  OrderedJson value = std::move(*it);
  object.erase(it);
  return value;
}

// Null counts as missing. A value that is not a string makes get throw the JSON library's type
// error.
std::optional<std::string> take_text(OrderedJson& object, const char* key) {
  auto value = take(object, key);
  if (!value || value->is_null()) return std::nullopt;
  return value->get<std::string>();
}

// Times are 64-bit signed integers; a value beyond that range is refused rather than read as
// another number.
std::int64_t integer_value(const OrderedJson& value, const char* key) {
  if (auto exact = exact_int64(value)) return *exact;
  throw ManifestDecodeValidationError(
      fmt::format("The value {} of \"{}\" is not an integer in the 64-bit signed range",
                  to_message_json(value), key));
}

std::optional<std::int64_t> take_integer(OrderedJson& object, const char* key) {
  auto value = take(object, key);
  if (!value || value->is_null()) return std::nullopt;
  return integer_value(*value, key);
}

// Null, empty arrays, empty objects and empty strings all count as absent; for example, "removed":
// [] is absent.
bool present_and_non_empty(const OrderedJson& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null() && !(it->is_structured() && it->empty()) &&
         !(it->is_string() && it->get_ref<const std::string&>().empty());
}

std::optional<std::vector<std::string>> strings_or_absent(const OrderedJson& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::vector<std::string>>();
}

// A missing list becomes empty, while an explicit null stays absent.
EventSummary decode_summary(const OrderedJson& summary) {
  EventSummary out;
  out.added =
      summary.contains("added") ? strings_or_absent(summary["added"]) : std::vector<std::string>{};
  out.modified = summary.contains("modified") ? strings_or_absent(summary["modified"])
                                              : std::vector<std::string>{};
  // "removed" wins only when it is non-empty. Otherwise the "deleted" key is used: {"removed": [],
  // "deleted": ["a"]} gives removed ["a"].
  if (present_and_non_empty(summary, "removed"))
    out.removed = strings_or_absent(summary["removed"]);
  else if (summary.contains("deleted"))
    out.removed = strings_or_absent(summary["deleted"]);
  else
    out.removed = std::vector<std::string>{};
  return out;
}

Location decode_location(const OrderedJson& object) {
  Location location;
  // Latitude and longitude are kept as the JSON values found and are not converted here.
  if (object.contains("longitude") && !object["longitude"].is_null())
    location.longitude = object["longitude"];
  if (object.contains("latitude") && !object["latitude"].is_null())
    location.latitude = object["latitude"];
  if (object.contains("place") && !object["place"].is_null())
    location.place = object["place"].get<std::string>();
  return location;
}

// The fallback is used only when the key is missing; an explicit null is returned as it is.
OrderedJson member_or(const OrderedJson& object, const char* key, OrderedJson fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

FileMetadata decode_file(const OrderedJson& file) {
  FileMetadata out;
  if (present_and_non_empty(file, "location")) out.location = decode_location(file["location"]);
  // An empty or null list of previews leaves previews absent, so file_json does not write it back.
  if (present_and_non_empty(file, "previews")) {
    out.previews.emplace();
    for (const auto& preview : file["previews"]) {
      FilePreview decoded;
      if (preview.contains("hash") && !preview["hash"].is_null())
        decoded.hash = preview["hash"].get<std::string>();
      if (preview.contains("type") && !preview["type"].is_null())
        decoded.type = preview["type"].get<std::string>();
      out.previews->push_back(std::move(decoded));
    }
  }
  // Missing is an empty map; null is kept as absent (and so not written back).
  if (auto suggested = member_or(file, "suggestedMetadataAttributes", OrderedJson::object());
      !suggested.is_null())
    out.suggestedMetadataAttributes = std::move(suggested);
  // Always set, even when empty, so file_json writes [] for every decoded file.
  out.metadataAttributes.emplace();
  if (file.contains("metadataAttributes") && file["metadataAttributes"].is_array()) {
    // Source defaults to "user", type to "string" and value to ""; an invalid source or type makes
    // the constructor throw invalid_argument.
    for (const auto& attribute : file["metadataAttributes"])
      out.metadataAttributes->emplace_back(
          attribute.at("name").get<std::string>(), member_or(attribute, "source", "user"),
          member_or(attribute, "type", "string"), member_or(attribute, "value", ""));
  }
  // Times outside the 64-bit signed range raise ManifestDecodeValidationError.
  if (file.contains("addedAt") && !file["addedAt"].is_null())
    out.addedAt = integer_value(file["addedAt"], "addedAt");
  if (file.contains("updatedAt") && !file["updatedAt"].is_null())
    out.updatedAt = integer_value(file["updatedAt"], "updatedAt");
  return out;
}

std::map<MetadataVersion, MetadataModel>& registry() {
  static std::map<MetadataVersion, MetadataModel> models;
  return models;
}

std::once_flag registered;

}  // namespace

std::string_view to_string(MetadataVersion version) {
  switch (version) {
    case MetadataVersion::UNDEFINED:
      return "UNDEFINED";
    case MetadataVersion::v2024_06_18:
      return "2024-06-18";
  }
  return "UNDEFINED";
}

std::optional<MetadataVersion> metadata_version_from_string(std::string_view text) {
  for (auto version : ALL_METADATA_VERSIONS)
    if (to_string(version) == text) return version;
  return std::nullopt;
}

AttributeSource AttributeSource::from(const OrderedJson& value) {
  // Any non-empty string is accepted as a source. A value such as 5 gives "5 is not a valid
  // AttributeSource".
  if (value.is_string() && !value.get_ref<const std::string&>().empty())
    return AttributeSource(value.get<std::string>());
  throw std::invalid_argument(printed_form(value) + " is not a valid AttributeSource");
}

AttributeType AttributeType::from(const OrderedJson& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The name must be 1 to 32 lower-case letters a to z, so "Number" and "" are refused.
    if (!text.empty() && text.size() <= 32 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      return AttributeType(text);
  }
  throw std::invalid_argument(printed_form(value) + " is not a valid AttributeType");
}

Attribute::Attribute(std::string name_, const AttributeSource& source_, const AttributeType& type,
                     const OrderedJson& value)
    : name(std::move(name_)), source(source_), attributeType(type) {
  if (type == AttributeType::NUMBER) {
    // Booleans get their own message here; without this check they would reach to_double's type
    // error.
    if (value.is_boolean())
      throw std::invalid_argument(
          fmt::format("NUMBER attribute '{}' requires a numeric value, got bool: {}", name,
                      printed_form(value)));
    // Numbers and numeric strings are accepted: "3.5" gives 3.5.
    numberValue = to_double(value);
    // NaN and the infinities have no JSON form: the document could not be read back.
    if (!std::isfinite(*numberValue))
      throw std::invalid_argument(
          fmt::format("NUMBER attribute '{}' requires a numeric value, got {}: {}", name,
                      type_name(value), printed_form(value)));
  } else if (type == AttributeType::LIST) {
    if (!value.is_array())
      throw std::invalid_argument(
          fmt::format("LIST attribute '{}' requires a list value, got {}", name, type_name(value)));
    // The whole array is kept as it is, with no check on its items.
    listValue = value;
  } else if (type == AttributeType::BOOLEAN) {
    if (!value.is_boolean())
      throw std::invalid_argument(
          fmt::format("BOOLEAN attribute '{}' requires a bool value, got {}: {}", name,
                      type_name(value), printed_form(value)));
    boolValue = value.get<bool>();
  } else if (type == AttributeType::DATE) {
    // The date is kept as text; a number becomes its JSON text, so 20240101 gives "20240101".
    dateValue = as_text(value);
  } else if (type == AttributeType::STRING || type == AttributeType::ENUM ||
             type == AttributeType::CONST) {
    strValue = as_text(value);
  } else if (!value.is_null()) {
    rawValue = value;
  }
}

Attribute::Attribute(std::string name_, const OrderedJson& source_, const OrderedJson& type,
                     const OrderedJson& value)
    : Attribute(std::move(name_), AttributeSource::from(source_), AttributeType::from(type),
                value) {}

OrderedJson Attribute::chosen_value() const {
  auto or_null = [](const auto& slot) { return slot ? OrderedJson(*slot) : OrderedJson(nullptr); };
  if (attributeType == AttributeType::NUMBER) return or_null(numberValue);
  if (attributeType == AttributeType::LIST) return or_null(listValue);
  if (attributeType == AttributeType::BOOLEAN) return or_null(boolValue);
  if (attributeType == AttributeType::DATE) return or_null(dateValue);
  // For string, enum, const and any other type, a raw value wins over strValue. With neither set,
  // the result is null.
  return rawValue ? *rawValue : or_null(strValue);
}

OrderedJson Attribute::asdict() const {
  // Keys appear in the order name, source, type, value.
  return OrderedJson{{"name", name},
                     {"source", source.value()},
                     {"type", attributeType.value()},
                     {"value", chosen_value()}};
}

Attribute Attribute::fromdict(const OrderedJson& four_keys) {
  // All four keys are required; at throws when one is missing.
  return Attribute(four_keys.at("name").get<std::string>(), four_keys.at("source"),
                   four_keys.at("type"), four_keys.at("value"));
}

OrderedJson Attribute::attributes_to_dict(const std::vector<Attribute>& attributes) {
  OrderedJson out = OrderedJson::object();
  for (const auto& attribute : attributes) {
    OrderedJson value = attribute.chosen_value();
    // Attributes with null values are left out, and a later attribute with the same name replaces
    // an earlier one.
    if (!value.is_null()) out[attribute.name] = std::move(value);
  }
  return out;
}

OrderedJson format_metadata_attributes(const std::optional<std::vector<Attribute>>& attributes) {
  OrderedJson out = OrderedJson::array();
  if (attributes)
    for (const auto& attribute : *attributes) out.push_back(attribute.asdict());
  return out;
}

std::optional<std::string> Event::file_status(const std::string& file) const {
  auto contains = [&](const std::optional<std::vector<std::string>>& items) {
    return items && std::find(items->begin(), items->end(), file) != items->end();
  };
  // Checks the lists in the order added, modified, removed, so a file listed in more than one
  // reports the first match.
  if (contains(fileChanges.added)) return "added";
  if (contains(fileChanges.modified)) return "modified";
  if (contains(fileChanges.removed)) return "removed";
  return std::nullopt;
}

OrderedJson FileMetadata::location_as_dict() const {
  OrderedJson result = OrderedJson::object();
  if (location) {
    // Latitude and longitude are read as doubles, and the place is written as null when absent.
    if (location->latitude) result["latitude"] = location->latitude->get<double>();
    if (location->longitude) result["longitude"] = location->longitude->get<double>();
    result["place"] = optional_json(location->place);
  }
  // Only the first attribute with the given name is consulted, even when its strValue is empty or
  // unset.
  auto first_text = [&](const char* attribute_name) -> std::optional<std::string> {
    if (!metadataAttributes) return std::nullopt;
    for (const auto& attribute : *metadataAttributes)
      if (attribute.name == attribute_name) return attribute.strValue;
    return std::nullopt;
  };
  if (auto geo = first_text("GeoJSON"); geo && !geo->empty()) result["geoJson"] = *geo;
  if (auto aabb = first_text("Aabb"); aabb && !aabb->empty()) result["aabb"] = *aabb;
  // With no location and no GeoJSON or Aabb text, the result is {}; otherwise the members are
  // wrapped as {"location": {...}}.
  if (result.empty()) return OrderedJson::object();
  return OrderedJson{{"location", std::move(result)}};
}

void AssetMetadata::apply_custom_metadata(const OrderedJson& custom_metadata) {
  // Does nothing when the document already had attributes, so leftover members are dropped in that
  // case.
  if (!custom_metadata.is_object() || custom_metadata.empty() || !metadataAttributes.empty())
    return;
  for (const auto& [name, value] : custom_metadata.items())
    metadataAttributes.emplace_back(name, AttributeSource::USER, AttributeType::STRING, value);
}

std::string AssetMetadata::metadata_to_canonical_json_string() const {
  OrderedJson out = OrderedJson::object();
  auto text = [&](const char* key, const std::optional<std::string>& value) {
    // Empty text is left out like absent text, so an assetId of "" is not written.
    if (value && !value->empty()) out[key] = *value;
  };
  text("assetId", assetId);
  text("assetName", assetName);
  if (createdAt) out["createdAt"] = *createdAt;
  text("createdBy", createdBy);
  text("description", description);
  if (fileMetadata) {
    OrderedJson files = OrderedJson::object();
    // The map's keys are unique: appended without the ordered object's linear search per key,
    // which made a document of many files cost the square of their number.
    auto& members =
        static_cast<OrderedJson::object_t::Container&>(files.get_ref<OrderedJson::object_t&>());
    members.reserve(fileMetadata->size());
    for (const auto& [path, file] : *fileMetadata)
      if (file) members.emplace_back(path, file_json(*file));
    out["fileMetadata"] = std::move(files);
  } else {
    // An absent file map is written as null rather than left out.
    out["fileMetadata"] = nullptr;
  }
  if (history) {
    OrderedJson events = OrderedJson::array();
    for (const auto& event : *history)
      events.push_back({{"attributeChanges", summary_json(event.attributeChanges)},
                        {"comment", optional_json(event.comment)},
                        {"fileChanges", summary_json(event.fileChanges)},
                        {"versionId", optional_json(event.versionId)}});
    out["history"] = std::move(events);
  }
  if (location) out["location"] = location_json(*location);
  out["metadataAttributes"] = format_metadata_attributes(metadataAttributes);
  // The version is always written, even when it is UNDEFINED.
  out["metadataVersion"] = std::string(to_string(metadataVersion));
  text("projectId", projectId);
  text("rootPath", rootPath);
  text("templateId", templateId);
  if (updatedAt) out["updatedAt"] = *updatedAt;
  text("updatedBy", updatedBy);
  return to_canonical_json(out);
}

AssetMetadata AssetMetadata::decode(OrderedJson data) {
  AssetMetadata metadata;
  metadata.description = take_text(data, "description");
  // A missing or null assetId becomes "".
  metadata.assetId = take_text(data, "assetId").value_or("");
  metadata.projectId = take_text(data, "projectId");
  metadata.templateId = take_text(data, "templateId");
  metadata.assetName = take_text(data, "assetName");
  metadata.rootPath = take_text(data, "rootPath");
  metadata.createdBy = take_text(data, "createdBy");
  metadata.createdAt = take_integer(data, "createdAt");
  metadata.updatedBy = take_text(data, "updatedBy");
  metadata.updatedAt = take_integer(data, "updatedAt");
  auto version = take_text(data, "metadataVersion");
  metadata.metadataVersion =
      metadata_version_from_string(version.value_or("")).value_or(MetadataVersion::v2024_06_18);
  // These members are taken out only so that they do not become custom attributes.
  for (const char* discarded : {"assetState", "userDefinedMetadata", "extractedMetadata"})
    take(data, discarded);

  if (auto files = take(data, "fileMetadata"); files && files->is_object()) {
    for (const auto& [path, file] : files->items())
      (*metadata.fileMetadata)[path] = decode_file(file);
  }
  if (auto location = take(data, "location"); location && location->is_object())
    metadata.location = decode_location(*location);

  // History is always present, and empty when the document has none.
  metadata.history.emplace();
  if (auto history = take(data, "history"); history && history->is_array()) {
    for (const auto& element : *history) {
      Event event;
      if (element.contains("versionId") && !element["versionId"].is_null())
        event.versionId = element["versionId"].get<std::string>();
      if (element.contains("comment") && !element["comment"].is_null())
        event.comment = element["comment"].get<std::string>();
      event.fileChanges =
          decode_summary(present_and_non_empty(element, "fileChanges") ? element["fileChanges"]
                                                                       : OrderedJson::object());
      // "attributeChanges" is preferred, with "metadataChanges" read when it is empty or missing.
      const char* attribute_key =
          present_and_non_empty(element, "attributeChanges")  ? "attributeChanges"
          : present_and_non_empty(element, "metadataChanges") ? "metadataChanges"
                                                              : nullptr;
      event.attributeChanges =
          decode_summary(attribute_key ? element[attribute_key] : OrderedJson::object());
      metadata.history->push_back(std::move(event));
    }
  }

  // Here source and type are required, and only the value defaults to "".
  if (auto attributes = take(data, "metadataAttributes"); attributes && attributes->is_array()) {
    for (const auto& attribute : *attributes)
      metadata.metadataAttributes.emplace_back(attribute.at("name").get<std::string>(),
                                               attribute.at("source"), attribute.at("type"),
                                               member_or(attribute, "value", ""));
  }
  // Whatever is left is custom metadata.
  metadata.apply_custom_metadata(data);
  return metadata;
}

AssetMetadata AssetMetadata::create_initial(const std::string& asset_name,
                                            const std::string& asset_id,
                                            const std::string& project_id,
                                            const std::vector<std::string>& file_keys,
                                            const std::string& created_by, std::int64_t created_at,
                                            InitialMetadataOptions options) {
  AssetMetadata metadata;
  metadata.description = std::move(options.description);
  metadata.assetName = asset_name;
  metadata.assetId = asset_id;
  metadata.projectId = project_id;
  metadata.createdBy = created_by;
  metadata.createdAt = created_at;
  metadata.location = std::move(options.location);
  if (options.metadata_attributes)
    metadata.metadataAttributes = std::move(*options.metadata_attributes);
  metadata.templateId = std::move(options.template_id);

  Event first;
  // For asset id "a1" the first version is "a1-version-1".
  first.versionId = asset_id + "-version-1";
  first.comment = "";
  first.fileChanges.added = file_keys;
  // The metadata document itself is listed as added after the file keys, under the same name as
  // METADATA_SENTINEL.
  first.fileChanges.added->emplace_back(".veldra_mgmt_asset_metadata.json");
  first.fileChanges.modified = std::vector<std::string>{};
  first.fileChanges.removed = std::vector<std::string>{};
  first.attributeChanges = {std::vector<std::string>{}, std::vector<std::string>{},
                            std::vector<std::string>{}};
  metadata.history = std::vector<Event>{std::move(first)};

  // Each file starts with only addedAt set to the creation time.
  for (const auto& key : file_keys) {
    FileMetadata file;
    file.addedAt = created_at;
    (*metadata.fileMetadata)[key] = std::move(file);
  }
  return metadata;
}

const Event* AssetMetadata::get_version_summary(const std::string& version_id) const {
  if (!history) return nullptr;
  // Returns the first event with a matching id; the pointer lasts only while history is left
  // unchanged.
  for (const auto& event : *history)
    if (event.versionId == version_id) return &event;
  return nullptr;
}

std::optional<std::string> AssetMetadata::get_file_status(const std::string& file,
                                                          const std::string& version_id) const {
  const Event* event = get_version_summary(version_id);
  return event ? event->file_status(file) : std::nullopt;
}

std::vector<std::string> AssetMetadata::removed_files(const std::string& version_id) const {
  const Event* event = get_version_summary(version_id);
  // An unknown version, or one with no removed list, gives an empty list; otherwise the result is
  // a copy.
  if (!event || !event->fileChanges.removed) return {};
  return *event->fileChanges.removed;
}

OrderedJson AssetMetadata::get_file_geolocation(const std::string& file,
                                                const std::string& /*version_id*/) const {
  if (!fileMetadata) return OrderedJson::object();
  auto it = fileMetadata->find(file);
  if (it == fileMetadata->end() || !it->second) return OrderedJson::object();
  return it->second->location_as_dict();
}

void MetadataModelRegistry::register_models() {
  std::call_once(registered, [] {
    registry()[MetadataVersion::v2024_06_18] =
        MetadataModel{MetadataVersion::v2024_06_18, &AssetMetadata::decode};
  });
}

const MetadataModel& MetadataModelRegistry::get_metadata_model(MetadataVersion version) {
  register_models();
  auto it = registry().find(version);
  if (it == registry().end())
    throw std::runtime_error(
        fmt::format("No model for asset metadata version: {}", to_string(version)));
  return it->second;
}

std::pair<bool, std::optional<std::string>> validate_metadata(const OrderedJson& document,
                                                              MetadataVersion version) {
  // Converted to an unordered JSON value, the form the schema validator takes.
  return validate_against_schema(nlohmann::json(document), to_string(version));
}

AssetMetadata decode_metadata(std::string_view text) {
  auto document = parse_document_text<OrderedJson>(text, "Metadata");
  if (!document.is_object() || !document.contains("metadataVersion"))
    throw ManifestDecodeValidationError(
        "Metadata is missing the required \"metadataVersion\" field");
  const auto& declared = document["metadataVersion"];
  auto version = declared.is_string() ? metadata_version_from_string(declared.get<std::string>())
                                      : std::nullopt;
  if (!version || *version == MetadataVersion::UNDEFINED) {
    std::string supported;
    for (auto candidate : ALL_METADATA_VERSIONS)
      if (candidate != MetadataVersion::UNDEFINED)
        supported += (supported.empty() ? "" : ", ") + std::string(to_string(candidate));
    // A string version is shown bare, and anything else in its JSON form.
    throw ManifestDecodeValidationError(fmt::format(
        "Unknown metadata version: {} (Currently supported Metadata versions: {})",
        declared.is_string() ? declared.get<std::string>() : to_message_json(declared), supported));
  }
  auto [valid, reason] = validate_metadata(document, *version);
  if (!valid) throw ManifestDecodeValidationError(*reason);
  // The parsed document is moved into decode, which consumes its members as it reads them.
  return MetadataModelRegistry::get_metadata_model(*version).decode(std::move(document));
}

}  // namespace veldra::job_attachments
