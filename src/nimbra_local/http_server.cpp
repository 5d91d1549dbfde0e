#include "nimbra_local/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace nimbra_local {
namespace {

// A connection's receive buffer starts small (from the heap, no mapping of its own) and grows
// to the large piece only once a read fills it, so a connection of small requests never pays for
// mapping, faulting in and unmapping a mebibyte.
constexpr std::size_t FIRST_RECEIVE_PIECE = 64 << 10;
constexpr std::size_t RECEIVE_PIECE = 1 << 20;

using Clock = std::chrono::steady_clock;

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// One connection: reads through a buffer of up to 1 MiB (never zeroed), waits only when no data is
// there, and keeps each request head within its byte budget and deadline.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, const HttpLimits& limits) : sock_(sock), limits_(limits) {}

  bool is_readable() const override {
    return position_ < length_ || wait(POLLIN, limits_.read_timeout);
  }
  bool is_writable() const override { return wait(POLLOUT, limits_.write_timeout); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (position_ == length_ && !fill()) return -1;
    std::size_t n = std::min(size, length_ - position_);
    if (in_head_) {
      // The head ends at its first empty line; bytes after it are the body's.
      std::size_t taken = 0;
      while (taken < n && in_head_) {
        const char c = buffer_[position_ + taken++];
        if (c == '\n') {
          if (line_length_ == 0) in_head_ = false;
          line_length_ = 0;
        } else if (c != '\r') {
          ++line_length_;
        }
      }
      n = taken;
      head_bytes_ += n;
      if (head_bytes_ > limits_.max_head_bytes) {
        head_too_large_ = true;
        return -1;
      }
    }
    std::memcpy(ptr, buffer_.get() + position_, n);
    position_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (ptr == &file_piece_marker_ && file_piece_fd_ >= 0) return send_file_piece(size);
    return send_all(size, [&](std::size_t done) {
      return ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
  }

  // A connection's addresses do not change: looked up once, not for every request.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!remote_known_) {
      address_of(sock_, true, remote_ip_, remote_port_);
      remote_known_ = true;
    }
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!local_known_) {
      address_of(sock_, false, local_ip_, local_port_);
      local_known_ = true;
    }
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return sock_; }

  // Waits for the first byte of the next request; false when the connection ends, stays idle
  // too long or the server stops (`wake_fd` turns readable).
  bool wait_for_request(int wake_fd) {
    const auto until = Clock::now() + limits_.keep_alive_idle;
    while (position_ == length_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd waiting[2] = {{sock_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int ready = ::poll(waiting, 2, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0 && waiting[1].revents != 0) return false;
      if (ready > 0 && !fill()) return false;
    }
    return true;
  }

  void begin_request() {
    in_head_ = true;
    line_length_ = 0;
    head_bytes_ = 0;
    head_too_large_ = false;
    head_deadline_ = Clock::now() + limits_.head_timeout;
  }

  bool head_too_large() const { return head_too_large_; }

  // Up to `limit` bytes of the body in place: `data` stays valid until the next read.
  ssize_t read_in_place(std::size_t limit, const char*& data) {
    if (position_ == length_ && !fill()) return -1;
    const std::size_t n = std::min(limit, length_ - position_);
    data = buffer_.get() + position_;
    position_ += n;
    return static_cast<ssize_t>(n);
  }

  // The next write of the marker sends a piece of `fd` instead of memory.
  const char* arm_file_piece(int fd, std::uint64_t offset) {
    file_piece_fd_ = fd;
    file_piece_offset_ = static_cast<off_t>(offset);
    return &file_piece_marker_;
  }

 private:
  bool wait(short events, std::chrono::milliseconds timeout) const {
    pollfd waiting{sock_, events, 0};
    for (;;) {
      int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  }

  ssize_t send_file_piece(std::size_t size) {
    const int fd = file_piece_fd_;
    file_piece_fd_ = -1;
    // A step of 0 means the file is shorter than its record: a failure like any other.
    return send_all(size, [&](std::size_t done) {
      return ::sendfile(sock_, fd, &file_piece_offset_, size - done);
    });
  }

  // Runs `step(bytes_sent_so_far)` until `size` bytes are out, waiting for the socket to drain
  // within the write time-out; -1 on an error, a stall or a step that sends nothing.
  template <typename Step>
  ssize_t send_all(std::size_t size, Step step) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = step(done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(POLLOUT, limits_.write_timeout)) return -1;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  bool fill() {
    if (!buffer_ || (length_ == capacity_ && capacity_ < RECEIVE_PIECE)) {
      capacity_ = buffer_ ? RECEIVE_PIECE : FIRST_RECEIVE_PIECE;
      buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    position_ = length_ = 0;
    for (;;) {
      ssize_t n = ::recv(sock_, buffer_.get(), capacity_, MSG_DONTWAIT);
      if (n > 0) {
        length_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      auto timeout = limits_.read_timeout;
      if (in_head_)
        timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        head_deadline_ - Clock::now()));
      if (timeout.count() <= 0 || !wait(POLLIN, timeout)) return false;
    }
  }

  int sock_;
  const HttpLimits& limits_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  bool in_head_ = false;
  std::size_t line_length_ = 0;
  std::size_t head_bytes_ = 0;
  bool head_too_large_ = false;
  Clock::time_point head_deadline_{};
  char file_piece_marker_ = 0;
  int file_piece_fd_ = -1;
  off_t file_piece_offset_ = 0;
  mutable bool remote_known_ = false, local_known_ = false;
  mutable std::string remote_ip_, local_ip_;
  mutable int remote_port_ = 0, local_port_ = 0;
};

thread_local ConnectionStream* current_connection = nullptr;

std::pair<std::string, std::string> library_error(int status) {
  switch (status) {
    case 413:
      return {"EntityTooLarge", "Your proposed upload exceeds the maximum allowed size"};
    case 414:
      return {"RequestURITooLong", "The request URI is too long"};
    case 416:
      return {"InvalidRange", "The requested range is not satisfiable"};
    case 431:
      return {"RequestHeaderSectionTooLarge", "Your request header section exceeds the maximum"};
    default:
      return {"BadRequest", "The request could not be read"};
  }
}

}  // namespace

bool can_send_file_pieces() { return current_connection != nullptr; }

bool send_file_piece(httplib::DataSink& sink, int fd, std::uint64_t offset, std::size_t length) {
  if (!current_connection) return false;
  return sink.write(current_connection->arm_file_piece(fd, offset), length);
}

std::optional<bool> read_body_in_place(std::uint64_t length,
                                       const std::function<bool(const char*, std::size_t)>& sink) {
  if (!current_connection) return std::nullopt;
  while (length > 0) {
    const char* data = nullptr;
    const ssize_t n = current_connection->read_in_place(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, RECEIVE_PIECE)), data);
    if (n <= 0 || !sink(data, static_cast<std::size_t>(n))) return false;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

HttpServer::HttpServer(HttpLimits limits, ErrorBody error_body)
    : limits_(std::move(limits)), error_body_(std::move(error_body)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  const std::size_t workers = limits_.workers;
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  set_error_handler(
      HandlerWithResponse([this](const httplib::Request& request, httplib::Response& response) {
        // Answers the library gave by itself carry no body; the service's own errors have one.
        if (!response.body.empty() || response.get_header_value("Content-Type") != "") {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        if (current_connection && current_connection->head_too_large()) response.status = 431;
        // The library answers 404 by itself only for a path its catch-all patterns cannot match:
        // one holding a line break, which no request of ours may carry.
        if (response.status == 404) response.status = 400;
        auto [code, message] = library_error(response.status);
        const_cast<httplib::Request&>(request).ranges.clear();
        error_body_(request, response, code, message);
        return httplib::Server::HandlerResponse::Handled;
      }));
}

HttpServer::~HttpServer() { ::close(wake_fd_); }

void HttpServer::stop() {
  if (!stopping_.exchange(true, std::memory_order_acq_rel)) {
    const std::uint64_t one = 1;
    // Cannot fail short of a bad descriptor: the counter is far from its limit after one write.
    if (::write(wake_fd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
      throw std::system_error(errno, std::generic_category(), "Cannot wake idle connections");
  }
  // The library's stop asserts that the listening socket is still open, which the first call
  // after listening began has closed: later calls (a stop repeated until serving has ended) must
  // not reach it.
  if (svr_sock_ != INVALID_SOCKET) httplib::Server::stop();
}

void HttpServer::raise_backlog() {
  int backlog = SOMAXCONN;
  std::ifstream("/proc/sys/net/core/somaxconn") >> backlog;
  ::listen(svr_sock_, backlog);
}

void HttpServer::refuse_head(httplib::Stream& stream) {
  httplib::Request request;
  httplib::Response response;
  response.status = 431;
  auto [code, message] = library_error(response.status);
  error_body_(request, response, code, message);
  std::string head = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head +=
      "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  const std::string answer = head + response.body;
  if (stream.write(answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
  // The client may still be sending its head: read some of it off after the answer, so that the
  // close does not reset the connection before the answer is read.
  ::shutdown(stream.socket(), SHUT_WR);
  const auto until = Clock::now() + std::chrono::seconds(2);
  char sink[16384];
  for (std::size_t drained = 0; drained < (4u << 20) && Clock::now() < until && !stopping();) {
    pollfd waiting{stream.socket(), POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(stream.socket(), sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Every read and write of a connection waits through poll with its own time-out; a file
  // piece sent by the kernel must not block past it either.
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  {
    ConnectionStream stream(sock, limits_);
    current_connection = &stream;
    for (std::size_t served = 0; served < limits_.keep_alive_requests; ++served) {
      if (stopping() || !stream.wait_for_request(wake_fd_)) break;
      stream.begin_request();
      bool closed = false;
      const bool last = served + 1 == limits_.keep_alive_requests || stopping();
      if (!process_request(stream, last, closed, nullptr)) {
        // The library gives up without an answer on a request line past the head's budget.
        if (stream.head_too_large()) refuse_head(stream);
        break;
      }
      if (closed) break;
    }
    current_connection = nullptr;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace nimbra_local
