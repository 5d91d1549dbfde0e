#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nimbra_local/database.hpp"

namespace nimbra_local::veldra {

struct Library {
  std::string library_id;
  std::string name;
};

struct Member {
  std::string project_id;
  std::string principal_id;
  std::string principal_type;    // "USER" or "GROUP"
  std::string membership_level;  // "VIEWER" .. "OWNER"
};

// One Veldra API operation as the audit keeps it. The first thirteen fields are what audit
// queries filter on and return, in that order.
struct AuditRow {
  std::string user_id;
  long long timestamp_ms = 0;
  std::string operation_name;
  bool success = false;
  int status_code = 0;
  long long latency_ns = 0;
  std::string library_id;
  std::string project_id;
  std::string asset_id;
  std::string file_id;
  std::string path_id;
  std::string template_id;
  std::string connector_id;
  // Beside them: how the request arrived.
  std::string method;
  std::string path;
  std::string correlation_id;
  std::string request_id;
};

// The Veldra Management service's tables: libraries, projects, members and groups, telemetry and
// audit. Component "veldra" in `schema_versions`; an older data directory is migrated on open.
class VeldraStore {
 public:
  explicit VeldraStore(Database& db);

  std::vector<Library> libraries();
  std::optional<Library> library(const std::string& library_id);
  // Adds a library unless one with this id exists.
  void add_library(const Library& library, double created);

  // Projects are kept as their JSON records.
  std::vector<nlohmann::json> projects(const std::string& library_id);
  std::optional<nlohmann::json> project(const std::string& library_id,
                                        const std::string& project_id);
  // A new project and its creator's OWNER membership, in one transaction.
  void create_project(const std::string& library_id, const nlohmann::json& project,
                      const std::string& owner_id);
  void update_project(const nlohmann::json& project);
  // The project and its memberships.
  void delete_project(const std::string& project_id);
  // Assets of the project that are not deleted (state other than "DELETED"); soft-deleted ones
  // count until they go for good.
  long long assets_held(const std::string& project_id);
  // Deletes the project (as delete_project) only when it holds no asset that is not deleted, in
  // one transaction; returns how many it holds (0: deleted).
  long long delete_project_without_assets(const std::string& project_id);

  std::optional<Member> member(const std::string& project_id, const std::string& principal_id);
  // Members of one principal type ("" for all), ordered by principal id.
  std::vector<Member> members(const std::string& project_id, const std::string& principal_type);
  void put_member(const Member& member);
  bool delete_member(const std::string& project_id, const std::string& principal_id);
  // The memberships that reach `user_id` in a project: its own and its groups'.
  std::vector<Member> memberships_of(const std::string& project_id, const std::string& user_id);
  // Every project where `user_id` (directly or through a group) holds a membership.
  std::vector<Member> all_memberships_of(const std::string& user_id);

  void add_group_member(const std::string& group_id, const std::string& user_id);
  void remove_group_member(const std::string& group_id, const std::string& user_id);

  void add_telemetry(double received, const std::string& body);
  std::vector<std::string> telemetry();

  void add_audit(const AuditRow& row);
  std::vector<AuditRow> audit();

 private:
  void migrate();
  Database& db_;
};

}  // namespace nimbra_local::veldra
