#include "job_attachments/schema_validation.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#include <vector>

#include "common/json_text.hpp"
#include "job_attachments/exceptions.hpp"

namespace veldra::job_attachments {
namespace {

std::filesystem::path executable_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::vector<std::filesystem::path> schema_directories() {
  static const std::vector<std::filesystem::path> directories = [] {
    auto base = executable_directory();
    return std::vector<std::filesystem::path>{
        base / "schemas", base.parent_path() / "schemas",
        base.parent_path() / "share" / "veldra-mgmt" / "schemas"};
  }();
  return directories;
}

std::string context_text(const std::vector<std::string>& context) {
  std::string text;
  for (const auto& part : context) text += part;
  return text;
}

}  // namespace

std::filesystem::path schema_file_path(std::string_view version) {
  const std::string name = std::string(version) + ".json";
  auto directories = schema_directories();
  for (const auto& directory : directories) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(directory / name, ec)) return directory / name;
  }
  return directories.front() / name;
}

std::pair<bool, std::optional<std::string>> validate_against_schema(const nlohmann::json& document,
                                                                    std::string_view version) {
  auto path = schema_file_path(version);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
  nlohmann::json schema_document;
  try {
    schema_document = nlohmann::json::parse(in);
  } catch (const nlohmann::json::parse_error& error) {
    return {false,
            fmt::format("Schema {} is not valid JSON: {}", path.filename().string(), error.what())};
  }

  valijson::Schema schema;
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter schema_adapter(schema_document);
    parser.populateSchema(schema_adapter, schema);
  } catch (const std::exception& error) {
    return {false,
            fmt::format("Schema {} is not valid: {}", path.filename().string(), error.what())};
  }

  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(document);
  if (validator.validate(schema, target, &results)) return {true, std::nullopt};

  // The deepest error is the most specific one: "Failed to validate item #3" says less than
  // the missing member inside item #3.
  valijson::ValidationResults::Error best, error;
  bool have = false;
  while (results.popError(error)) {
    if (!have || error.context.size() > best.context.size()) best = error;
    have = true;
  }
  if (!have) return {false, "The document does not match its schema."};
  return {false, fmt::format("{} (at {})", best.description, context_text(best.context))};
}

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

template <typename Json>
Json parse_document_text(std::string_view text, std::string_view document) {
  try {
    return parse_json_text<Json>(text);
  } catch (const nlohmann::json::parse_error&) {
    // The parser stops at the bound before building anything; only then is the text scanned to
    // tell a refused depth from text that is not JSON.
    if (json_nesting_exceeds(text, JSON_MAX_DEPTH))
      throw ManifestDecodeValidationError(
          fmt::format("{} nests deeper than {} levels", document, JSON_MAX_DEPTH));
    throw;
  }
}

template nlohmann::json parse_document_text<nlohmann::json>(std::string_view, std::string_view);
template nlohmann::ordered_json parse_document_text<nlohmann::ordered_json>(std::string_view,
                                                                            std::string_view);

}  // namespace veldra::job_attachments
