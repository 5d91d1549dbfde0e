#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "nimbra_local/database.hpp"
#include "nimbra_local/object_store.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace nimbra_local {

class HttpServer;

struct ServerOptions {
  std::filesystem::path data_dir;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::string region = "nimbra-west-1";
  Durability durability = Durability::GROUP;
};

// Who signed a request.
struct Principal {
  std::string access_key_id;
  std::string name;
  std::string user_id;
  bool admin = false;
  std::optional<nlohmann::json> scope;  // null: everything
};

// The administrator's identity, written to the data directory on first start (mode 600).
struct AdminIdentity {
  std::string access_key_id;
  std::string secret_access_key;
  std::string account;
  std::string bucket;
};

// One loopback server playing Cask, Warden, Kiln and Portway, persisting to a data directory.
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket and returns its port.
  int bind();
  // Serves until stop() (blocks).
  void run();
  void stop();

  const AdminIdentity& admin() const { return admin_; }
  // The Veldra Management API's Portway id and the account's library.
  const std::string& api_id() const { return api_id_; }
  const std::string& library_id() const { return library_id_; }
  const ServerOptions& options() const { return options_; }
  int port() const { return port_; }

  // Temporary credentials for `principal`, limited by `scope` (null: everything).
  nlohmann::json issue_credentials(const Principal& principal,
                                   const std::optional<nlohmann::json>& scope,
                                   long long lifetime_seconds);

 private:
  struct Fault {
    std::string service;
    std::string method;  // empty: any
    int status = 503;
    std::string code = "ServiceUnavailable";
    int count = 1;
    int latency_ms = 0;
  };

  void bootstrap();
  void handle(const httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader* reader);
  Principal authenticate(const httplib::Request& request, const std::string& service,
                         const std::string& payload_hash, bool streamed_body);
  std::optional<Fault> take_fault(const std::string& service, const std::string& method);

  void handle_cask(const httplib::Request& request, httplib::Response& response,
                   const httplib::ContentReader* reader, const std::string& request_id,
                   bool& body_read);
  void handle_veldra(const httplib::Request& request, httplib::Response& response,
                     const std::vector<std::string>& parts, const std::string& body);
  void handle_control(const httplib::Request& request, httplib::Response& response,
                      const Principal& principal, const std::string& body);

  ServerOptions options_;
  std::filesystem::path state_dir_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<ObjectStore> store_;
  std::unique_ptr<HttpServer> http_;
  AdminIdentity admin_;
  std::string api_id_;
  std::string library_id_;
  int port_ = 0;
  std::mutex faults_mutex_;
  std::vector<Fault> faults_;
  std::atomic<long long> credential_lifetime_{3600};
};

}  // namespace nimbra_local
