/*
 * Keeps the Veldra management tables in the shared Database: libraries, projects stored as JSON
 * bodies, project memberships with the groups that carry them, telemetry and audit rows. The
 * constructor runs migrate before anything else. migrate brings the schema up to VERSION from
 * whatever version the component recorded, inside one transaction. Every other method is a single
 * query or a short transaction over db_. A user reaches a project either through a USER row in
 * members or through a GROUP row whose group lists the user in group_members. Rows are read back
 * by position, so each SELECT's column order must match the indices its reader uses.
 */
#include "nimbra_local/veldra/veldra_store.hpp"

#include <stdexcept>

#include "common/json_text.hpp"
#include "nimbra_local/schema_versions.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

namespace {

// Key under which this store's schema version is read and written; it must stay fixed for existing
// data directories to be recognised at their recorded version.
constexpr const char* COMPONENT = "veldra";
// 1: the layout before versions were recorded (libraries, projects, telemetry and a first audit
// table); 2: members, groups and the audit rows of audit queries; 3: assets, their versions and
// their file index.
constexpr int VERSION = 3;

// Shared by add_audit and audit. The insert's 17 placeholders and the reader's indices r[0] to
// r[16] follow this order, so adding a column means changing all three together.
constexpr const char* AUDIT_COLUMNS =
    "user_id, timestamp_ms, operation_name, success, status_code, latency_ns, library_id, "
    "project_id, asset_id, file_id, path_id, template_id, connector_id, method, path, "
    "correlation_id, request_id";

// Plain CREATE statements without IF NOT EXISTS, so each may run only once per directory.
// migrate's version branches run them for a fresh directory and for version 1 only.
constexpr const char* VERSION_2_TABLES =
    "CREATE TABLE members(project_id TEXT NOT NULL, principal_id TEXT NOT NULL, principal_type "
    "TEXT NOT NULL, membership_level TEXT NOT NULL, PRIMARY KEY(project_id, principal_id));"
    "CREATE TABLE group_members(group_id TEXT NOT NULL, user_id TEXT NOT NULL, PRIMARY "
    "KEY(group_id, user_id));"
    "CREATE INDEX group_members_user ON group_members(user_id);"
    "CREATE TABLE audit_events(id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT, timestamp_ms "
    "INTEGER, operation_name TEXT, success INTEGER, status_code INTEGER, latency_ns INTEGER, "
    "library_id TEXT, project_id TEXT, asset_id TEXT, file_id TEXT, path_id TEXT, template_id "
    "TEXT, connector_id TEXT, method TEXT, path TEXT, correlation_id TEXT, request_id TEXT);"
    "CREATE INDEX audit_events_time ON audit_events(timestamp_ms);";

// Applied once for every version below 3. Most asset columns default to empty text or 0, so an
// insert can name only the required ones; ttl is the one nullable column. asset_files is keyed by
// path within a version, and the ordinal index gives the listing order.
constexpr const char* VERSION_3_TABLES =
    "CREATE TABLE assets(asset_id TEXT PRIMARY KEY, library_id TEXT NOT NULL, project_id TEXT "
    "NOT NULL, asset_name TEXT NOT NULL, asset_state TEXT NOT NULL, upload_state TEXT NOT NULL "
    "DEFAULT '', bucket TEXT NOT NULL DEFAULT '', cask_prefix TEXT NOT NULL DEFAULT '', "
    "manifest_key TEXT NOT NULL DEFAULT '', manifest_hash TEXT NOT NULL DEFAULT '', pending_key "
    "TEXT NOT NULL DEFAULT '', pending_hash TEXT NOT NULL DEFAULT '', pending_by TEXT NOT NULL "
    "DEFAULT '', version_count INTEGER NOT NULL DEFAULT 0, indexed_files INTEGER NOT NULL DEFAULT "
    "0, file_count INTEGER NOT NULL DEFAULT 0, total_size INTEGER NOT NULL DEFAULT 0, description "
    "TEXT NOT NULL DEFAULT '', template_id TEXT NOT NULL DEFAULT '', root_path TEXT NOT NULL "
    "DEFAULT '', manifest_error TEXT NOT NULL DEFAULT '', upload_checked INTEGER NOT NULL DEFAULT "
    "0, completed_once INTEGER NOT NULL DEFAULT 0, multipart_data TEXT NOT NULL DEFAULT '', ttl "
    "INTEGER, created_at INTEGER NOT NULL DEFAULT 0, created_by TEXT NOT NULL DEFAULT '', "
    "updated_at INTEGER NOT NULL DEFAULT 0, updated_by TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX assets_project ON assets(project_id, asset_state);"
    "CREATE INDEX assets_name ON assets(project_id, asset_name);"
    "CREATE INDEX assets_library ON assets(library_id, asset_id);"
    "CREATE TABLE asset_versions(asset_id TEXT NOT NULL, number INTEGER NOT NULL, version_id TEXT "
    "NOT NULL, created_at INTEGER NOT NULL, created_by TEXT NOT NULL, manifest_key TEXT NOT NULL, "
    "manifest_hash TEXT NOT NULL, PRIMARY KEY(asset_id, number));"
    "CREATE TABLE asset_files(asset_id TEXT NOT NULL, version INTEGER NOT NULL, ordinal INTEGER "
    "NOT NULL, path TEXT NOT NULL, path_id TEXT NOT NULL, hash TEXT NOT NULL, hash_alg TEXT NOT "
    "NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL, hidden INTEGER NOT NULL, PRIMARY "
    "KEY(asset_id, version, path));"
    "CREATE INDEX asset_files_order ON asset_files(asset_id, version, ordinal);"
    "CREATE INDEX asset_files_path_id ON asset_files(asset_id, path_id);";

// Expects a row selected as project_id, principal_id, principal_type, membership_level; every
// membership query in this file selects those columns in that order.
Member member_of(const SqlRow& row) {
  return {Database::text(row[0]), Database::text(row[1]), Database::text(row[2]),
          Database::text(row[3])};
}

}  // namespace

// Migration finishes before the store can be used, so later methods may assume VERSION's tables
// exist.
VeldraStore::VeldraStore(Database& db) : db_(db) { migrate(); }

void VeldraStore::migrate() {
  // One transaction holds the version check and every step, so the recorded version moves only
  // together with the tables it describes.
  db_.transaction([&] {
    int version = schema_version(db_, COMPONENT);
    // A directory from before versions were recorded has no entry but already has projects.
    // Treating it as version 1 keeps the first-layout tables from being created a second time.
    if (version == 0 && table_exists(db_, "projects")) version = 1;
    // A later schema is refused rather than read with this layout.
    if (version > VERSION)
      throw std::runtime_error("The data directory was written by a newer nimbra-local");
    // A fresh directory gets the first layout and then both later additions in order, ending with
    // the same tables a migrated directory has.
    if (version == 0) {
      db_.exec(
          "CREATE TABLE libraries(library_id TEXT PRIMARY KEY, name TEXT, created REAL);"
          "CREATE TABLE projects(project_id TEXT PRIMARY KEY, library_id TEXT, body TEXT);"
          "CREATE TABLE telemetry(id INTEGER PRIMARY KEY AUTOINCREMENT, received REAL, body "
          "TEXT);");
      db_.exec(VERSION_2_TABLES);
      db_.exec(VERSION_3_TABLES);
    } else if (version == 1) {
      // Version 1 gets the version 2 tables here and the version 3 tables further down.
      db_.exec(VERSION_2_TABLES);
      // The first audit table kept the caller's name; its rows move over as they were.
      if (table_exists(db_, "audit")) {
        // status=200 becomes the success flag, so 200 stores 1 and 404 stores 0. Latency is stored
        // as 0 and ids the old table lacked as empty text. ORDER BY id gives the moved rows new
        // ids in their old order, which audit() then returns.
        db_.exec(
            "INSERT INTO audit_events(user_id, timestamp_ms, operation_name, success, "
            "status_code, latency_ns, library_id, project_id, asset_id, file_id, path_id, "
            "template_id, connector_id, method, path, correlation_id, request_id) "
            "SELECT principal, at_ms, '', status=200, status, 0, '', '', '', '', '', '', '', "
            "method, path, correlation_id, '' FROM audit ORDER BY id;"
            "DROP TABLE audit;");
      }
      // Projects made before memberships existed: their creator becomes their owner.
      for (const auto& row : db_.query("SELECT project_id, body FROM projects")) {
        json project = ::veldra::parse_json_or_discarded(Database::text(row[1]));
        // Bodies that do not parse to an object, or whose createdBy is missing or not a string,
        // are skipped; value() with a null default avoids a throw on a missing key.
        if (!project.is_object() || !project.value("createdBy", json()).is_string()) continue;
        const std::string creator = project["createdBy"];
        // An empty creator adds nothing. DO NOTHING keeps any membership already present for that
        // project and principal.
        if (!creator.empty())
          db_.query("INSERT INTO members VALUES(?, ?, 'USER', 'OWNER') ON CONFLICT DO NOTHING",
                    {Database::text(row[0]), creator});
      }
    }
    // Versions 1 and 2 both end by adding the asset tables; version 0 already has them and version
    // 3 needs nothing.
    if (version == 1 || version == 2) db_.exec(VERSION_3_TABLES);
    // Recorded on every open, also when no step ran.
    set_schema_version(db_, COMPONENT, VERSION);
  });
}

std::vector<Library> VeldraStore::libraries() {
  std::vector<Library> out;
  // Ordered by the created value given to add_library; libraries with equal values come back in no
  // defined order.
  for (const auto& row : db_.query("SELECT library_id, name FROM libraries ORDER BY created"))
    out.push_back({Database::text(row[0]), Database::text(row[1])});
  return out;
}

std::optional<Library> VeldraStore::library(const std::string& library_id) {
  auto rows = db_.query("SELECT library_id, name FROM libraries WHERE library_id=?", {library_id});
  if (rows.empty()) return std::nullopt;
  return Library{Database::text(rows[0][0]), Database::text(rows[0][1])};
}

void VeldraStore::add_library(const Library& library, double created) {
  // DO NOTHING: adding an existing id again keeps the first name and created time and raises no
  // error.
  db_.query(
      "INSERT INTO libraries(library_id, name, created) VALUES(?, ?, ?) ON CONFLICT DO NOTHING",
      {library.library_id, library.name, created});
}

std::vector<json> VeldraStore::projects(const std::string& library_id) {
  std::vector<json> out;
  // Only the given library's projects, sorted by project id, each body parsed back from its stored
  // JSON text.
  for (const auto& row :
       db_.query("SELECT body FROM projects WHERE library_id=? ORDER BY project_id", {library_id}))
    out.push_back(::veldra::parse_json_bounded(Database::text(row[0])));
  return out;
}

std::optional<json> VeldraStore::project(const std::string& library_id,
                                         const std::string& project_id) {
  auto rows = db_.query("SELECT body FROM projects WHERE library_id=? AND project_id=?",
                        {library_id, project_id});
  if (rows.empty()) return std::nullopt;
  return ::veldra::parse_json_bounded(Database::text(rows[0][0]));
}

void VeldraStore::create_project(const std::string& library_id, const json& project,
                                 const std::string& owner_id) {
  db_.transaction([&] {
    // at() and the string conversion throw when projectId is missing or not a string, before any
    // insert runs.
    const std::string id = project.at("projectId");
    // There is no conflict clause here, so an existing project_id runs into the primary key.
    db_.query("INSERT INTO projects(project_id, library_id, body) VALUES(?, ?, ?)",
              {id, library_id, project.dump()});
    // An empty owner_id creates the project with no member. Otherwise the upsert makes the pair a
    // USER OWNER even when a row for it already existed at another type or level.
    if (!owner_id.empty())
      db_.query(
          "INSERT INTO members VALUES(?, ?, 'USER', 'OWNER') ON CONFLICT(project_id, "
          "principal_id) DO UPDATE SET principal_type='USER', membership_level='OWNER'",
          {id, owner_id});
  });
}

void VeldraStore::update_project(const json& project) {
  // Matched by projectId alone, not by library. The stored body is replaced whole, and an unknown
  // id changes nothing.
  db_.query("UPDATE projects SET body=? WHERE project_id=?",
            {project.dump(), project.at("projectId").get<std::string>()});
}

void VeldraStore::delete_project(const std::string& project_id) {
  db_.transaction([&] {
    // Memberships go in the same transaction, so none outlive the project; asset rows are not
    // touched.
    db_.query("DELETE FROM projects WHERE project_id=?", {project_id});
    db_.query("DELETE FROM members WHERE project_id=?", {project_id});
  });
}

long long VeldraStore::assets_held(const std::string& project_id) {
  // COALESCE counts a NULL state as not deleted; only rows whose state is exactly DELETED are left
  // out.
  auto rows = db_.query(
      "SELECT COUNT(*) FROM assets WHERE project_id=? AND COALESCE(asset_state, '') != 'DELETED'",
      {project_id});
  return rows.empty() ? 0 : Database::integer(rows[0][0]);
}

long long VeldraStore::delete_project_without_assets(const std::string& project_id) {
  long long held = 0;
  // Count and delete share one transaction, so the count that decides is the one the delete acts
  // on. With 2 live assets it returns 2 and the project stays.
  db_.transaction([&] {
    held = assets_held(project_id);
    if (held == 0) delete_project(project_id);
  });
  return held;
}

std::optional<Member> VeldraStore::member(const std::string& project_id,
                                          const std::string& principal_id) {
  auto rows = db_.query(
      "SELECT project_id, principal_id, principal_type, membership_level FROM members WHERE "
      "project_id=? AND principal_id=?",
      {project_id, principal_id});
  if (rows.empty()) return std::nullopt;
  return member_of(rows[0]);
}

std::vector<Member> VeldraStore::members(const std::string& project_id,
                                         const std::string& principal_type) {
  std::vector<Member> out;
  // (?='' OR principal_type=?): an empty type matches every row. The type is bound twice, once for
  // each placeholder.
  for (const auto& row : db_.query(
           "SELECT project_id, principal_id, principal_type, membership_level FROM members WHERE "
           "project_id=? AND (?='' OR principal_type=?) ORDER BY principal_id",
           {project_id, principal_type, principal_type}))
    out.push_back(member_of(row));
  return out;
}

void VeldraStore::put_member(const Member& member) {
  db_.query(
      "INSERT INTO members(project_id, principal_id, principal_type, membership_level) "
      "VALUES(?, ?, ?, ?) ON CONFLICT(project_id, principal_id) DO UPDATE SET "
      "principal_type=excluded.principal_type, membership_level=excluded.membership_level",
      {member.project_id, member.principal_id, member.principal_type, member.membership_level});
}

bool VeldraStore::delete_member(const std::string& project_id, const std::string& principal_id) {
  bool existed = false;
  db_.transaction([&] {
    // Looked up first in the same transaction, so the result tells whether this call removed a
    // row; deleting an absent member is not an error.
    existed = member(project_id, principal_id).has_value();
    db_.query("DELETE FROM members WHERE project_id=? AND principal_id=?",
              {project_id, principal_id});
  });
  return existed;
}

std::vector<Member> VeldraStore::memberships_of(const std::string& project_id,
                                                const std::string& user_id) {
  std::vector<Member> out;
  // Returns the user's own USER row and the GROUP rows of every group listing the user, unordered.
  // With a USER VIEWER row and a GROUP OWNER row, both come back and the caller chooses.
  for (const auto& row : db_.query(
           "SELECT project_id, principal_id, principal_type, membership_level FROM members WHERE "
           "project_id=? AND ((principal_type='USER' AND principal_id=?) OR "
           "(principal_type='GROUP' "
           "AND principal_id IN (SELECT group_id FROM group_members WHERE user_id=?)))",
           {project_id, user_id, user_id}))
    out.push_back(member_of(row));
  return out;
}

std::vector<Member> VeldraStore::all_memberships_of(const std::string& user_id) {
  std::vector<Member> out;
  // The same match as memberships_of across all projects, so one project can appear more than
  // once.
  for (const auto& row : db_.query(
           "SELECT project_id, principal_id, principal_type, membership_level FROM members WHERE "
           "(principal_type='USER' AND principal_id=?) OR (principal_type='GROUP' AND "
           "principal_id IN (SELECT group_id FROM group_members WHERE user_id=?))",
           {user_id, user_id}))
    out.push_back(member_of(row));
  return out;
}

void VeldraStore::add_group_member(const std::string& group_id, const std::string& user_id) {
  // Adding a pair that is already present changes nothing.
  db_.query("INSERT INTO group_members(group_id, user_id) VALUES(?, ?) ON CONFLICT DO NOTHING",
            {group_id, user_id});
}

void VeldraStore::remove_group_member(const std::string& group_id, const std::string& user_id) {
  // Removing an absent pair is not an error.
  db_.query("DELETE FROM group_members WHERE group_id=? AND user_id=?", {group_id, user_id});
}

void VeldraStore::add_telemetry(double received, const std::string& body) {
  db_.query("INSERT INTO telemetry(received, body) VALUES(?, ?)", {received, body});
}

std::vector<std::string> VeldraStore::telemetry() {
  std::vector<std::string> out;
  // Bodies in insertion order; the received time is stored but not returned.
  for (const auto& row : db_.query("SELECT body FROM telemetry ORDER BY id"))
    out.push_back(Database::text(row[0]));
  return out;
}

void VeldraStore::add_audit(const AuditRow& row) {
  // success is stored as 1 or 0 and status_code is widened to long long for binding.
  db_.query(std::string("INSERT INTO audit_events(") + AUDIT_COLUMNS +
                ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {row.user_id, row.timestamp_ms, row.operation_name,
             static_cast<long long>(row.success ? 1 : 0), static_cast<long long>(row.status_code),
             row.latency_ns, row.library_id, row.project_id, row.asset_id, row.file_id, row.path_id,
             row.template_id, row.connector_id, row.method, row.path, row.correlation_id,
             row.request_id});
}

std::vector<AuditRow> VeldraStore::audit() {
  std::vector<AuditRow> out;
  for (const auto& r :
       db_.query(std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_events ORDER BY id")) {
    AuditRow row;
    row.user_id = Database::text(r[0]);
    row.timestamp_ms = Database::integer(r[1]);
    row.operation_name = Database::text(r[2]);
    // Only a stored 1 reads as success.
    row.success = Database::integer(r[3]) == 1;
    row.status_code = static_cast<int>(Database::integer(r[4]));
    row.latency_ns = Database::integer(r[5]);
    row.library_id = Database::text(r[6]);
    row.project_id = Database::text(r[7]);
    row.asset_id = Database::text(r[8]);
    row.file_id = Database::text(r[9]);
    row.path_id = Database::text(r[10]);
    row.template_id = Database::text(r[11]);
    row.connector_id = Database::text(r[12]);
    row.method = Database::text(r[13]);
    row.path = Database::text(r[14]);
    row.correlation_id = Database::text(r[15]);
    row.request_id = Database::text(r[16]);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace nimbra_local::veldra
