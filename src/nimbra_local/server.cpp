#include "nimbra_local/server.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "nimbra_local/cask_params.hpp"
#include "nimbra_local/http_server.hpp"
#include "nimbra_local/router.hpp"

namespace nimbra_local {
namespace {

// An error answered before the router saw the request, in the shape of the service it was for.
void send_error(const httplib::Request& request, httplib::Response& response,
                const std::string& code, const std::string& message) {
  const std::string request_id = random_hex(16);
  if (request.path.starts_with("/invoke/")) {
    response.set_header("x-kelmar-RequestId", request_id);
    response.set_content(nlohmann::json{{"message", message}}.dump(), "application/json");
    return;
  }
  response.set_header("x-nimbra-request-id", request_id);
  response.set_content(
      nlohmann::json{{"Code", code}, {"Message", message}, {"RequestId", request_id}}.dump(),
      "application/json");
}

// A body the route cannot take, refused before any of it is read: platform requests that take
// none (GET, HEAD, DELETE) and JSON bodies declared larger than their limit. Object and part bodies
// (Cask PUTs without a copy source) are not limited.
std::optional<ServiceError> body_refusal(const httplib::Request& request) {
  const bool chunked = request.has_header("Transfer-Encoding");
  const std::string declared = request.get_header_value("Content-Length");
  const std::optional<long long> length = declared.empty() ? 0 : parse_integer(declared);
  if (!length || *length < 0)
    return ServiceError{400, "InvalidArgument", "The Content-Length is not a number"};
  const std::string& method = request.method;
  // The Veldra API takes a JSON body on every method: a DELETE carries the caller's correlation
  // id, and a Runlet-style GET its query.
  const bool veldra = request.path.starts_with("/invoke/");
  if (!veldra && (method == "GET" || method == "HEAD" || method == "DELETE")) {
    if (chunked || *length > 0)
      return ServiceError{413, "EntityTooLarge", "This request takes no body"};
    return std::nullopt;
  }
  const bool object_body = method == "PUT" && request.path.starts_with("/cask/") &&
                           !request.has_header("X-Nimbra-Copy-Source");
  if (!object_body && static_cast<std::size_t>(*length) > MAX_JSON_BODY)
    return ServiceError{413, "EntityTooLarge",
                        fmt::format("The request body is larger than {} bytes", MAX_JSON_BODY)};
  return std::nullopt;
}

}  // namespace

Server::Server(ServerOptions options)
    : platform_(std::make_unique<Platform>(std::move(options))),
      router_(std::make_unique<Router>(*platform_)) {
  http_ = std::make_unique<HttpServer>(
      HttpLimits{.keep_alive_idle = platform_->options().keep_alive_idle},
      [](const httplib::Request& request, httplib::Response& response, const std::string& code,
         const std::string& message) { send_error(request, response, code, message); });
  // Bodies are bounded per route by the router (JSON) or streamed to disk (objects); a body a
  // route cannot take is refused before it is read.
  http_->set_payload_max_length(std::numeric_limits<std::size_t>::max());
  http_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    auto refusal = body_refusal(request);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    response.status = refusal->status;
    response.set_header("Connection", "close");
    send_error(request, response, refusal->code, refusal->message);
    return httplib::Server::HandlerResponse::Handled;
  });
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
  http_->raise_backlog();
  return port_;
}

void Server::run() { http_->listen_after_bind(); }

void Server::stop() { http_->stop(); }

}  // namespace nimbra_local
