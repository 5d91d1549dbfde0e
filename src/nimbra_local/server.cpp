#include "nimbra_local/server.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <limits>

#include "nimbra_local/router.hpp"

namespace nimbra_local {

Server::Server(ServerOptions options)
    : platform_(std::make_unique<Platform>(std::move(options))),
      router_(std::make_unique<Router>(*platform_)) {
  http_ = std::make_unique<httplib::Server>();
  // Bodies are bounded per route by the router (JSON) or streamed to disk (objects).
  http_->set_payload_max_length(std::numeric_limits<std::size_t>::max());
  http_->set_read_timeout(60);
  // Idle keep-alive connections are dropped quickly so that a stop does not wait on them.
  http_->set_keep_alive_timeout(1);
  http_->set_write_timeout(60);
  auto plain = [this](const httplib::Request& request, httplib::Response& response) {
    router_->dispatch(request, response, nullptr);
  };
  auto with_body = [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) {
    router_->dispatch(request, response, &reader);
  };
  http_->Get(".*", plain);
  http_->Delete(".*", plain);
  http_->Put(".*", with_body);
  http_->Post(".*", with_body);
  // Methods no route takes still reach the router, which names them in its answer.
  http_->Patch(".*", with_body);
  http_->Options(".*", plain);
}

// Stops serving before the router and platform it calls into go away.
Server::~Server() { http_.reset(); }

int Server::bind() {
  const auto& options = platform_->options();
  port_ = options.port == 0 ? http_->bind_to_any_port(options.host)
                            : (http_->bind_to_port(options.host, options.port) ? options.port : -1);
  if (port_ <= 0)
    throw std::runtime_error(fmt::format("Cannot listen on {}:{}", options.host, options.port));
  return port_;
}

void Server::run() { http_->listen_after_bind(); }

void Server::stop() { http_->stop(); }

}  // namespace nimbra_local
