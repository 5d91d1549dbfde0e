#pragma once

#include <memory>
#include <string>

#include "nimbra_local/platform.hpp"

namespace httplib {
class Server;
}  // namespace httplib

namespace nimbra_local {

class Router;
class HttpServer;

// One loopback server playing Cask, Warden, Kiln, Portway and the Veldra Management service,
// persisting to a data directory. Requests go to the Router; this class owns the lifecycle.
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

  const AdminIdentity& admin() const { return platform_->admin(); }
  // The Veldra Management API's Portway id and the account's library.
  const std::string& api_id() const { return platform_->api_id(); }
  const std::string& library_id() const { return platform_->library_id(); }
  const ServerOptions& options() const { return platform_->options(); }
  int port() const { return port_; }

 private:
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> http_;
  int port_ = 0;
};

}  // namespace nimbra_local
