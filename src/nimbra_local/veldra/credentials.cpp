// Temporary object-store credentials for one project: one operation (read or write) on one
// location (manifests, data, or both), data reads optionally narrowed to listed hashes.
#include <algorithm>

#include "common/json_text.hpp"
#include "nimbra_local/handlers.hpp"
#include "nimbra_local/veldra/asset_store.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

namespace {

// The hashes of `file_info`: {'file_hashes': ['h1', 'h2']} (the client's written form) or JSON.
// Only letters and digits make a hash, so nothing else can reach a key.
std::vector<std::string> parse_file_hashes(std::string text) {
  std::vector<std::string> hashes;
  if (text.empty()) return hashes;
  std::replace(text.begin(), text.end(), '\'', '"');
  json info = ::veldra::parse_json_or_discarded(text);
  if (info.is_discarded() || !info.is_object())
    throw ServiceError{400, "", "file_info is not readable"};
  const json& listed = info.contains("file_hashes") ? info["file_hashes"] : json::array();
  if (!listed.is_array()) throw ServiceError{400, "", "file_hashes must be a list"};
  for (const auto& hash : listed) {
    if (!hash.is_string() || hash.get<std::string>().empty() ||
        !std::all_of(hash.get_ref<const std::string&>().begin(),
                     hash.get_ref<const std::string&>().end(),
                     [](unsigned char c) { return std::isalnum(c); }))
      throw ServiceError{400, "", "file_hashes must be alphanumeric"};
    hashes.push_back(hash);
  }
  return hashes;
}

// An asset named in the path must be one of this project's (404 otherwise, as for a project). A
// write may name an asset that is not registered yet: creating an asset asks for its write
// credentials before it registers the asset.
void check_asset(RequestContext& context, const std::string& operation) {
  const std::string& asset_id = context.id("assetId");
  if (asset_id.empty()) return;
  auto row = AssetStore(context.platform.db()).get(asset_id);
  const bool in_project = row && row->library_id == context.id("libraryId") &&
                          row->project_id == context.id("projectId");
  if (in_project || (!row && operation == "write")) return;
  throw ServiceError{404, "", "Asset " + asset_id + " not found"};
}

}  // namespace

void get_credentials(RequestContext& context) {
  auto project =
      context.platform.veldra_store().project(context.id("libraryId"), context.id("projectId"));
  if (!project) throw ServiceError{404, "", "Project not found"};
  const std::string operation = context.param("operation").value_or("");
  const std::string location = context.param("location").value_or("");
  if (context.param("request_type").value_or("") != "user" ||
      (operation != "read" && operation != "write") ||
      (location != "manifest" && location != "data" && location != "manifest_and_data"))
    throw ServiceError{400, "", "request_type, operation and location are required"};
  if (operation == "write") context.require(Level::CONTRIBUTOR);
  check_asset(context, operation);

  const std::string root = (*project)["rootPrefix"], manifests = (*project)["manifestPrefix"];
  json scope = {{"bucket", (*project)["caskBucketName"]},
                {"prefixes", json::array()},
                {"keys", json::array()},
                {"actions", {operation}}};
  if (location != "data") scope["prefixes"].push_back(manifests + "/");
  if (location != "manifest") {
    std::vector<std::string> hashes = parse_file_hashes(context.param("file_info").value_or(""));
    if (operation == "read" && !hashes.empty()) {
      for (const auto& hash : hashes) scope["keys"].push_back(root + "/Data/" + hash + ".xxh128");
    } else {
      scope["prefixes"].push_back(root + "/Data/");
    }
  }
  auto issued = context.platform.issue_credentials(
      context.caller, scope, context.platform.credential_lifetime(), KeyKind::SCOPED);
  context.reply({{"AccessKeyId", issued["accessKeyId"]},
                 {"SecretAccessKey", issued["secretAccessKey"]},
                 {"SessionToken", issued["sessionToken"]},
                 {"Expiration", issued["expiration"]}});
}

}  // namespace nimbra_local::veldra
