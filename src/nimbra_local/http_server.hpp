#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nimbra_local {

// How the server treats its connections.
struct HttpLimits {
  // The request line and headers together; more is refused with 431.
  std::size_t max_head_bytes = 64 << 10;
  // The whole request head must arrive within this time, and each piece of a body within
  // `read_timeout`: a slow client loses its connection, never a worker for long.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  // An idle connection waits this long for its next request.
  std::chrono::milliseconds keep_alive_idle{2'000};
  std::size_t keep_alive_requests = 10'000;
  // Connections served at once (the transfer engines' parallelism with room to spare).
  std::size_t workers = 128;
};

// The HTTP server: cpp-httplib's request handling over connections this class reads itself,
// in pieces of up to 1 MiB from a per-connection buffer (no poll before a read that has data),
// with a budget and a deadline for each request head, Nagle off, a keep-alive loop of its own
// and the system's maximum listen backlog. Failures the library answers by itself (a malformed
// head, an unparsable Range, a head too large) get the Nimbra error shape through `error_body`.
// Inside a content provider of an HttpServer's answer: sends `length` bytes of the open file `fd`
// from `offset` to the client through `sink`, in the kernel (no copy through this process).
// False when the connection failed, or when the answer is not being written on a connection of
// this server (the caller then sends the bytes itself).
bool send_file_piece(httplib::DataSink& sink, int fd, std::uint64_t offset, std::size_t length);
bool can_send_file_pieces();

// Inside a handler of an HttpServer's request: reads the next `length` bytes of the request body
// (a body of declared length) straight out of the connection's receive buffer and hands them to
// `sink` piece by piece as they arrive, each piece as large as the read that brought it (up to
// the buffer's mebibyte), with no copy through the HTTP library. False when the connection
// failed or ended before `length` bytes, or `sink` returned false. Nothing (the caller then reads
// through the library) when the request is not being served on a connection of this server.
std::optional<bool> read_body_in_place(std::uint64_t length,
                                       const std::function<bool(const char*, std::size_t)>& sink);

class HttpServer : public httplib::Server {
 public:
  // Fills `response` (status already set, body empty) with the service's error document.
  using ErrorBody = std::function<void(const httplib::Request&, httplib::Response&,
                                       const std::string& code, const std::string& message)>;

  HttpServer(HttpLimits limits, ErrorBody error_body);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Stops accepting and closes every idle connection at once; a request being served is
  // answered (with "Connection: close") and its connection closed after it. The listening call
  // returns once those requests are done. Safe from any thread, and to repeat.
  void stop();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Raises the listen backlog of a bound socket to the system maximum.
  void raise_backlog();
  const HttpLimits& limits() const { return limits_; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Answers 431 to a request whose head ran past its budget before the library could answer.
  void refuse_head(httplib::Stream& stream);

  HttpLimits limits_;
  ErrorBody error_body_;
  // The library's own running flag stays set until every connection has ended, so idle
  // connections wait on this flag and on `wake_fd_` (an eventfd written once stopping, never
  // read, so it stays readable for every poll after the stop).
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;
};

}  // namespace nimbra_local
