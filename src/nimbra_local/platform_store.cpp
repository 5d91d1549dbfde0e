/*
 * Keeps the platform's own records (settings, access keys, Portway's REST APIs and portal tokens)
 * in the shared Database and brings their tables to layout 2 when constructed. Key kinds are
 * stored as text through to_text and key_kind_from_text, which round-trip every KeyKind. Access
 * key lookups are remembered in a bounded map unless the database is shared with other servers.
 * Revoking clears that map and bumps a generation counter, so a lookup that read the row before
 * the delete does not put it back.
 */
#include "nimbra_local/platform_store.hpp"

#include <stdexcept>

#include "common/json_text.hpp"
#include "nimbra_local/schema_versions.hpp"

namespace nimbra_local {

using nlohmann::json;

namespace {

constexpr const char* COMPONENT = "platform";
// 1: the layout before versions were recorded; 2: access keys record their kind.
constexpr int VERSION = 2;

// Keys remembered at most (the keys in use at once are a handful per running transfer).
constexpr std::size_t MAX_REMEMBERED_KEYS = 4096;

// The order is fixed: key_of reads these columns by position and add_access_key binds its nine
// values in the same order, so a new column must be added in all three places.
constexpr const char* KEY_COLUMNS =
    "access_key_id, secret, session_token, expiration, name, user_id, admin, scope, kind";

// A NULL expiration or scope stays an empty optional, which marks a long-term key or an unlimited
// one.
AccessKey key_of(const SqlRow& row) {
  AccessKey key;
  key.access_key_id = Database::text(row[0]);
  key.secret = Database::text(row[1]);
  key.session_token = Database::text(row[2]);
  if (!std::holds_alternative<std::nullptr_t>(row[3])) key.expiration = Database::real(row[3]);
  key.name = Database::text(row[4]);
  key.user_id = Database::text(row[5]);
  // Only the stored value 1 counts as admin; 0, NULL or any other number reads as false.
  key.admin = Database::integer(row[6]) == 1;
  if (!std::holds_alternative<std::nullptr_t>(row[7]))
    key.scope = ::veldra::parse_json_bounded(Database::text(row[7]));
  key.kind = key_kind_from_text(Database::text(row[8]));
  return key;
}

}  // namespace

std::string to_text(KeyKind kind) {
  switch (kind) {
    case KeyKind::ADMIN:
      return "admin";
    case KeyKind::PORTAL:
      return "portal";
    case KeyKind::SCOPED:
      return "scoped";
    case KeyKind::ROLE:
      return "role";
    case KeyKind::CONTROL:
      return "control";
    case KeyKind::BEARER:
      return "bearer";
  }
  // Only reached for a value outside the listed enumerators, which is written as "control".
  return "control";
}

// Text that names no kind, an empty string for instance, reads as CONTROL, the kind the version-1
// migration gives non-admin keys.
KeyKind key_kind_from_text(const std::string& text) {
  for (auto kind : {KeyKind::ADMIN, KeyKind::PORTAL, KeyKind::SCOPED, KeyKind::ROLE,
                    KeyKind::CONTROL, KeyKind::BEARER})
    if (to_text(kind) == text) return kind;
  return KeyKind::CONTROL;
}

PlatformStore::PlatformStore(Database& db) : db_(db) { migrate(); }

void PlatformStore::migrate() {
  // The version check, the table changes and the new version number share one transaction, so a
  // failure part-way leaves the recorded version as it was.
  db_.transaction([&] {
    int version = schema_version(db_, COMPONENT);
    // Tables made before versions were recorded have no schema_versions row, so an existing
    // access_keys table marks layout 1.
    if (version == 0 && table_exists(db_, "access_keys")) version = 1;
    // A new database is created directly in layout 2, kind column included, and skips the ALTER.
    if (version == 0) {
      db_.exec(
          "CREATE TABLE settings(name TEXT PRIMARY KEY, value TEXT);"
          "CREATE TABLE access_keys(access_key_id TEXT PRIMARY KEY, secret TEXT, session_token "
          "TEXT, expiration REAL, name TEXT, user_id TEXT, admin INTEGER, scope TEXT, kind TEXT);"
          "CREATE TABLE rest_apis(id TEXT PRIMARY KEY, name TEXT, description TEXT);"
          "CREATE TABLE portal_tokens(token TEXT PRIMARY KEY, user_id TEXT, name TEXT, "
          "expiration REAL);");
    } else if (version == 1) {
      // Keys of the first layout: the administrator's, and temporary ones that act on Cask.
      db_.exec(
          "ALTER TABLE access_keys ADD COLUMN kind TEXT;"
          "UPDATE access_keys SET kind = CASE WHEN admin=1 THEN 'admin' ELSE 'control' END;");
    } else if (version > VERSION) {
      throw std::runtime_error("The data directory was written by a newer nimbra-local");
    }
    // This runs after either path and on every start; IF NOT EXISTS makes it a no-op once the
    // index exists.
    db_.exec("CREATE INDEX IF NOT EXISTS access_keys_user ON access_keys(user_id, kind)");
    set_schema_version(db_, COMPONENT, VERSION);
  });
}

std::optional<std::string> PlatformStore::setting(const std::string& name) {
  auto rows = db_.query("SELECT value FROM settings WHERE name=?", {name});
  if (rows.empty()) return std::nullopt;
  return Database::text(rows[0][0]);
}

void PlatformStore::add_setting(const std::string& name, const std::string& value) {
  // The name is the primary key, so adding a name that is already present is refused rather than
  // replacing its value.
  db_.query("INSERT INTO settings(name, value) VALUES(?, ?)", {name, value});
}

std::optional<AccessKey> PlatformStore::access_key(const std::string& access_key_id) {
  // Records shared with other servers: a key revoked there must stop working here at once, so
  // nothing is remembered (a lookup is one indexed read).
  if (db_.shared()) {
    auto rows =
        db_.query(std::string("SELECT ") + KEY_COLUMNS + " FROM access_keys WHERE access_key_id=?",
                  {access_key_id});
    if (rows.empty()) return std::nullopt;
    return key_of(rows[0]);
  }
  std::uint64_t generation;
  {
    std::lock_guard lock(keys_mutex_);
    if (auto found = keys_.find(access_key_id); found != keys_.end()) return *found->second;
    // The generation is noted under the lock before the database read, so a revocation finishing
    // during the read is detected afterwards.
    generation = keys_generation_;
  }
  auto rows =
      db_.query(std::string("SELECT ") + KEY_COLUMNS + " FROM access_keys WHERE access_key_id=?",
                {access_key_id});
  // Unknown keys are not remembered: a stranger's guesses cost a lookup each, never memory.
  if (rows.empty()) return std::nullopt;
  auto key = std::make_shared<const AccessKey>(key_of(rows[0]));
  std::lock_guard lock(keys_mutex_);
  // A key read before a revocation that ran meanwhile is not remembered.
  if (generation == keys_generation_) {
    // When the map is full it is emptied rather than trimmed: at 4096 entries the next new key
    // leaves one entry.
    if (keys_.size() >= MAX_REMEMBERED_KEYS) keys_.clear();
    keys_.emplace(access_key_id, key);
  }
  return *key;
}

void PlatformStore::forget_keys() {
  std::lock_guard lock(keys_mutex_);
  keys_.clear();
  // Lookups that are in flight compare against this counter and skip remembering what they read.
  ++keys_generation_;
}

std::optional<AccessKey> PlatformStore::admin_key() {
  auto rows =
      db_.query(std::string("SELECT ") + KEY_COLUMNS + " FROM access_keys WHERE admin=1 LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return key_of(rows[0]);
}

void PlatformStore::add_access_key(const AccessKey& key) {
  db_.query(
      std::string("INSERT INTO access_keys(") + KEY_COLUMNS + ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {key.access_key_id, key.secret, key.session_token,
       key.expiration ? SqlValue(*key.expiration) : SqlValue(nullptr), key.name, key.user_id,
       static_cast<long long>(key.admin ? 1 : 0),
       key.scope ? SqlValue(key.scope->dump()) : SqlValue(nullptr), to_text(key.kind)});
}

void PlatformStore::revoke_user_keys(const std::string& user_id, KeyKind kind) {
  // admin=0 keeps the administrator key even when its user and kind match.
  db_.query("DELETE FROM access_keys WHERE user_id=? AND kind=? AND admin=0",
            {user_id, to_text(kind)});
  // After the change: a lookup racing with it cannot put a revoked key back.
  forget_keys();
}

std::vector<RestApi> PlatformStore::rest_apis(long long limit, long long offset) {
  std::vector<RestApi> apis;
  // Ordering by id keeps LIMIT/OFFSET paging stable between calls while no rows are added.
  for (const auto& row :
       db_.query("SELECT id, name, description FROM rest_apis ORDER BY id LIMIT ? OFFSET ?",
                 {limit, offset}))
    apis.push_back({Database::text(row[0]), Database::text(row[1]), Database::text(row[2])});
  return apis;
}

void PlatformStore::add_rest_api(const RestApi& api) {
  db_.query("INSERT INTO rest_apis(id, name, description) VALUES(?, ?, ?)",
            {api.id, api.name, api.description});
}

void PlatformStore::add_portal_token(const PortalToken& token) {
  db_.query("INSERT INTO portal_tokens(token, user_id, name, expiration) VALUES(?, ?, ?, ?)",
            {token.token, token.user_id, token.name, token.expiration});
}

std::optional<PortalToken> PlatformStore::portal_token(const std::string& token) {
  auto rows = db_.query("SELECT token, user_id, name, expiration FROM portal_tokens WHERE token=?",
                        {token});
  if (rows.empty()) return std::nullopt;
  return PortalToken{Database::text(rows[0][0]), Database::text(rows[0][1]),
                     Database::text(rows[0][2]), Database::real(rows[0][3])};
}

void PlatformStore::revoke_portal_token(const std::string& token) {
  db_.query("DELETE FROM portal_tokens WHERE token=?", {token});
}

void PlatformStore::revoke_portal_tokens_of(const std::string& user_id) {
  // Remembered access keys are untouched here; portal tokens are always read from the table.
  db_.query("DELETE FROM portal_tokens WHERE user_id=?", {user_id});
}

}  // namespace nimbra_local
