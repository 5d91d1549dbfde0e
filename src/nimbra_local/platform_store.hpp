#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nimbra_local/database.hpp"

namespace nimbra_local {

// What a key was issued as; it decides which services accept it.
enum class KeyKind {
  ADMIN,    // the account's administrator key (long-term)
  PORTAL,   // a desktop-portal user's credentials: the user's identity and memberships
  SCOPED,   // from the Veldra API's credentials resource: Cask only, within their scope
  ROLE,     // a Kiln queue role: Cask only, within their scope
  CONTROL,  // issued through the control path for tests: Cask only, within their scope
  BEARER,   // not a key: a desktop-portal bearer token on the Veldra API
};

std::string to_text(KeyKind kind);
KeyKind key_kind_from_text(const std::string& text);

struct AccessKey {
  std::string access_key_id;
  std::string secret;
  std::string session_token;         // empty for long-term keys
  std::optional<double> expiration;  // seconds since the epoch; none for long-term keys
  std::string name;
  std::string user_id;
  bool admin = false;
  std::optional<nlohmann::json> scope;
  KeyKind kind = KeyKind::CONTROL;
};

struct PortalToken {
  std::string token;
  std::string user_id;
  std::string name;
  double expiration = 0;
};

struct RestApi {
  std::string id;
  std::string name;
  std::string description;
};

// The platform's own tables: settings, access keys, portal tokens and Portway's REST APIs.
// Component "platform" in `schema_versions`. Access keys are read on every signed request, so
// the keys found are kept in memory too; a key leaves the table only through this class, which
// then forgets them.
class PlatformStore {
 public:
  explicit PlatformStore(Database& db);

  std::optional<std::string> setting(const std::string& name);
  void add_setting(const std::string& name, const std::string& value);

  std::optional<AccessKey> access_key(const std::string& access_key_id);
  std::optional<AccessKey> admin_key();
  void add_access_key(const AccessKey& key);
  // Ends every key of `kind` held by `user_id`.
  void revoke_user_keys(const std::string& user_id, KeyKind kind);

  std::vector<RestApi> rest_apis(long long limit, long long offset);
  void add_rest_api(const RestApi& api);

  void add_portal_token(const PortalToken& token);
  std::optional<PortalToken> portal_token(const std::string& token);
  void revoke_portal_token(const std::string& token);
  void revoke_portal_tokens_of(const std::string& user_id);

 private:
  void migrate();
  void forget_keys();
  Database& db_;
  std::mutex keys_mutex_;
  std::unordered_map<std::string, std::shared_ptr<const AccessKey>> keys_;
  std::uint64_t keys_generation_ = 0;
};

}  // namespace nimbra_local
