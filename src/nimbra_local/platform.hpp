#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "nimbra_local/database.hpp"
#include "nimbra_local/object_store.hpp"
#include "nimbra_local/platform_store.hpp"
#include "nimbra_local/veldra/veldra_store.hpp"

namespace nimbra_local {

struct ServerOptions {
  std::filesystem::path data_dir;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::string region = "nimbra-west-1";
  Durability durability = Durability::GROUP;
  // Where object bytes go: "files" (in the data directory) or an S3 location (blob_backend.hpp).
  std::string blobs = "files";
  // Where the records are: empty for the SQLite file in the data directory, or a PostgreSQL
  // connection URI (no password in it) for records shared by several servers.
  std::string records;
  // How long an idle keep-alive connection waits for its next request.
  std::chrono::milliseconds keep_alive_idle{2'000};
};

// Who made a request: the holder of a signing key, or a desktop-portal user with a bearer token.
struct Principal {
  std::string access_key_id;
  std::string name;
  std::string user_id;
  bool admin = false;
  std::optional<nlohmann::json> scope;  // null: everything
  KeyKind kind = KeyKind::ADMIN;
};

// The administrator's identity, written to the data directory on first start (mode 600).
struct AdminIdentity {
  std::string access_key_id;
  std::string secret_access_key;
  std::string account;
  std::string bucket;
};

// A failure planted through the control path. It matches requests of one service (and method),
// or, with `operation`, one route by its operation name.
struct Fault {
  std::string service;
  std::string method;     // empty: any
  std::string operation;  // empty: any route of the service
  int status = 503;
  std::string code = "ServiceUnavailable";
  int count = 1;
  int latency_ms = 0;
};

// Everything the services share: the stores, the account made on first start, the settings the
// control path changes, and the faults it plants.
class Platform {
 public:
  explicit Platform(ServerOptions options);
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const ServerOptions& options() const { return options_; }
  Database& db() { return *db_; }
  ObjectStore& objects() { return *objects_; }
  PlatformStore& platform_store() { return *platform_store_; }
  veldra::VeldraStore& veldra_store() { return *veldra_store_; }
  const AdminIdentity& admin() const { return admin_; }
  // The Veldra Management API's Portway id and the account's first library.
  const std::string& api_id() const { return api_id_; }
  const std::string& library_id() const { return library_id_; }

  // The service clock: the system clock moved by the control path's offset. It decides the
  // expiry of issued credentials, tokens and presigned URLs; the request-date skew check uses
  // the real clock, as a caller's clock does.
  std::chrono::system_clock::time_point now() const;
  double now_seconds() const;
  void set_clock_offset(long long seconds) { clock_offset_seconds_ = seconds; }
  long long clock_offset() const { return clock_offset_seconds_; }

  long long credential_lifetime() const { return credential_lifetime_; }
  void set_credential_lifetime(long long seconds) { credential_lifetime_ = seconds; }

  // The most bytes per second one request body of the store is read at (0: no limit), so that
  // tests can watch an upload while it is on the wire.
  long long receive_rate() const { return receive_rate_; }
  void set_receive_rate(long long bytes_per_second) { receive_rate_ = bytes_per_second; }

  // How many times each store operation succeeded since the server started.
  void count_success(const std::string& operation);
  std::map<std::string, long long> success_counts();

  // Temporary credentials of `kind` for `principal`, limited by `scope` (null: everything).
  nlohmann::json issue_credentials(const Principal& principal,
                                   const std::optional<nlohmann::json>& scope,
                                   long long lifetime_seconds, KeyKind kind);

  void add_fault(Fault fault);
  void clear_faults();
  std::size_t fault_count();
  // The first pending fault for this request, counted down; `operation` empty before routing.
  std::optional<Fault> take_fault(const std::string& service, const std::string& method,
                                  const std::string& operation);

 private:
  void bootstrap();
  void write_admin_credentials();

  ServerOptions options_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<ObjectStore> objects_;
  std::unique_ptr<PlatformStore> platform_store_;
  std::unique_ptr<veldra::VeldraStore> veldra_store_;
  AdminIdentity admin_;
  std::string api_id_;
  std::string library_id_;
  std::atomic<long long> credential_lifetime_{3600};
  std::atomic<long long> clock_offset_seconds_{0};
  std::atomic<long long> receive_rate_{0};
  std::mutex counts_mutex_;
  std::map<std::string, long long> success_counts_;
  std::mutex faults_mutex_;
  std::vector<Fault> faults_;
};

// Identifiers, tokens and secrets: lower-case hex of random bytes from OpenSSL.
using ::veldra::random_hex;

}  // namespace nimbra_local
