// nimbra-local against hostile or careless requests: malformed values are the caller's 400,
// never a crash; bodies and heads are bounded before they are read; slow clients do not starve
// others; a connection carries many requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "e2e/platform_fixture.hpp"
#include "vireo/sealsign.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;

// One plain TCP connection to the server.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect");
  }
  ~RawConnection() { ::close(fd_); }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The status and body of one response (empty status: the connection ended or timed out).
  std::pair<int, std::string> response(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!readable(timeout) || ::recv(fd_, &c, 1, 0) != 1) return {0, ""};
      head += c;
    }
    const auto length_at = head.find("Content-Length: ");
    std::size_t length =
        length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
    std::string body(length, '\0');
    for (std::size_t got = 0; got < length;) {
      if (!readable(timeout)) return {0, ""};
      ssize_t n = ::recv(fd_, body.data() + got, length - got, 0);
      if (n <= 0) return {0, ""};
      got += static_cast<std::size_t>(n);
    }
    return {std::stoi(head.substr(9, 3)), body};
  }
  // Whether the server closed the connection within `timeout` (after any last answer).
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (readable(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()))) {
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }

 private:
  bool readable(std::chrono::milliseconds timeout) {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1;
  }
  int fd_ = -1;
};

class cask_limits : public PlatformTest {
 protected:
  // A signed request through the SDK's service client; the error's code and status, or 200.
  std::pair<std::string, int> signed_call(const std::string& service,
                                          vireo::ServiceRequest request) {
    vireo::ServiceClient client(session_, service, config_, service);
    return error_of([&] { client.send(request); });
  }
};

TEST_F(cask_limits, malformed_numbers_and_bodies_are_the_callers_error) {
  auto client = cask_client();
  client.put_object(bucket_, "a", {.data = "x"});
  client.put_object(bucket_, "b", {.data = "y"});
  const std::string upload = client.create_multipart_upload(bucket_, "mp");
  struct Case {
    const char* what;
    std::string service;
    vireo::ServiceRequest request;
    std::string code;
    int status;
  } cases[] = {
      {"max-keys junk",
       "cask",
       {.method = "GET", .path = "/" + bucket_, .query = {{"list-type", "2"}, {"max-keys", "ten"}}},
       "InvalidArgument",
       400},
      {"max-keys 0 (clamped)",
       "cask",
       {.method = "GET", .path = "/" + bucket_, .query = {{"list-type", "2"}, {"max-keys", "0"}}},
       "",
       200},
      {"max-keys negative (clamped)",
       "cask",
       {.method = "GET", .path = "/" + bucket_, .query = {{"list-type", "2"}, {"max-keys", "-3"}}},
       "",
       200},
      {"continuation-token junk",
       "cask",
       {.method = "GET",
        .path = "/" + bucket_,
        .query = {{"list-type", "2"}, {"continuation-token", "zz"}}},
       "InvalidArgument",
       400},
      {"continuation-token odd",
       "cask",
       {.method = "GET",
        .path = "/" + bucket_,
        .query = {{"list-type", "2"}, {"continuation-token", "616"}}},
       "InvalidArgument",
       400},
      {"partNumber junk",
       "cask",
       {.method = "PUT",
        .path = "/" + bucket_ + "/mp",
        .query = {{"partNumber", "one"}, {"uploadId", upload}},
        .body = "part"},
       "InvalidArgument",
       400},
      {"partNumber 0",
       "cask",
       {.method = "PUT",
        .path = "/" + bucket_ + "/mp",
        .query = {{"partNumber", "0"}, {"uploadId", upload}},
        .body = "part"},
       "InvalidArgument",
       400},
      {"complete body not an object",
       "cask",
       {.method = "POST",
        .path = "/" + bucket_ + "/mp",
        .query = {{"uploadId", upload}},
        .body = "[1,2]"},
       "MalformedXML",
       400},
      {"metadata that does not decode to UTF-8",
       "cask",
       {.method = "PUT",
        .path = "/" + bucket_ + "/meta",
        .headers = {{"x-nimbra-meta-name", "%FF%FE"}},
        .body = "body"},
       "InvalidArgument",
       400},
      {"portway limit junk",
       "portway",
       {.method = "GET", .path = "/restapis", .query = {{"limit", "many"}}},
       "InvalidArgument",
       400},
      {"portway limit out of range",
       "portway",
       {.method = "GET", .path = "/restapis", .query = {{"limit", "0"}}},
       "InvalidArgument",
       400},
  };
  for (auto& c : cases) {
    c.request.operation = c.what;
    EXPECT_EQ(signed_call(c.service, c.request), std::make_pair(c.code, c.status)) << c.what;
  }
  // Still serving, the listing clamped rather than crashed, nothing stored by the refusals.
  EXPECT_EQ(client.list_objects_v2(bucket_, "", 1)["KeyCount"], 1);
  EXPECT_EQ(error_of([&] { client.head_object(bucket_, "meta"); }).second, 404);
  // (The objects here are small: their bytes live in the index, never in a file.)
  EXPECT_TRUE(std::filesystem::is_empty(server_.data_dir() / "nimbra-local" / "tmp"));
  EXPECT_TRUE(std::filesystem::is_empty(server_.data_dir() / "nimbra-local" / "objects"));
}

TEST_F(cask_limits, unreadable_ranges_get_the_error_document) {
  cask_client().put_object(bucket_, "r", {.data = "0123456789"});
  const std::string url = cask_client().generate_presigned_url(bucket_, "r", 60);
  const std::string target = url.substr(url.find("/cask/"));
  for (const char* range : {"bytes=--5", "bytes=3-3junk", "bytes=20-"}) {
    RawConnection connection(server_.port());
    connection.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(server_.port()) + "\r\nRange: " + range + "\r\n\r\n");
    auto [status, body] = connection.response();
    EXPECT_EQ(status, 416) << range;
    EXPECT_EQ(json::parse(body)["Code"], "InvalidRange") << range;
  }
}

TEST_F(cask_limits, heads_and_bodies_are_bounded_before_they_are_read) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
  {
    // 100 KiB of headers: refused, not stored.
    RawConnection connection(server_.port());
    std::string request = "GET /warden/caller-identity HTTP/1.1\r\n" + host;
    for (int i = 0; i < 1000; ++i)
      request += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
    connection.send(request + "\r\n");
    auto [status, body] = connection.response();
    EXPECT_EQ(status, 431);
    EXPECT_EQ(json::parse(body)["Code"], "RequestHeaderSectionTooLarge");
  }
  {
    // A GET announcing a gibibyte: answered at once, the body never awaited.
    RawConnection connection(server_.port());
    connection.send("GET /warden/caller-identity HTTP/1.1\r\n" + host +
                    "Content-Length: 1073741824\r\n\r\n");
    auto [status, body] = connection.response(std::chrono::seconds(2));
    EXPECT_EQ(status, 413);
    EXPECT_EQ(json::parse(body)["Code"], "EntityTooLarge");
  }
  {
    // A JSON route announcing more than its limit.
    RawConnection connection(server_.port());
    connection.send("POST /kiln/farms/f/queues/q/assume-role-for-user HTTP/1.1\r\n" + host +
                    "Content-Length: 999999999\r\n\r\n");
    EXPECT_EQ(connection.response(std::chrono::seconds(2)).first, 413);
  }
}

// A request line is answered whatever its length: 414 past the URI limit, 431 past the head's
// budget (64 KiB) instead of a closed connection; a line break in the path is the caller's 400.
TEST_F(cask_limits, long_request_lines_and_broken_paths_get_an_answer_that_names_them) {
  struct Case {
    std::size_t path_bytes;
    int status;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{9'000, 414, "RequestURITooLong"},
                                         {60'000, 414, "RequestURITooLong"},
                                         {70'000, 431, "RequestHeaderSectionTooLarge"},
                                         {1'000'000, 431, "RequestHeaderSectionTooLarge"}}) {
    RawConnection connection(server_.port());
    connection.send("GET /cask/" + std::string(c.path_bytes, 'k') +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto [status, body] = connection.response();
    EXPECT_EQ(status, c.status) << c.path_bytes;
    if (status != 0) {
      EXPECT_EQ(json::parse(body)["Code"], c.code) << c.path_bytes;
    }
  }
  RawConnection connection(server_.port());
  connection.send("GET /cask/bucket/a%0Ab HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto [status, body] = connection.response();
  EXPECT_EQ(status, 400);
  EXPECT_EQ(json::parse(body)["Code"], "BadRequest");
}

TEST_F(cask_limits, slow_clients_do_not_starve_others_and_connections_carry_many_requests) {
  // More slow clients than the old pool had workers, each stalled inside its request head.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server_.port()));
    slow.back()->send("GET /warden/caller-identity HTTP/1.1\r\nHost: x\r\n");
  }
  auto started = std::chrono::steady_clock::now();
  cask_client().put_object(bucket_, "meanwhile", {.data = "served"});
  EXPECT_EQ(cask_client().get_object_bytes(bucket_, "meanwhile"), "served");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // A head that never completes loses its connection after the head deadline (10 s).
  EXPECT_TRUE(slow.front()->closed_within(std::chrono::seconds(15)));

  // One connection, well over a thousand requests.
  RawConnection connection(server_.port());
  const std::string request = "GET /warden/caller-identity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int answered = 0;
  for (int i = 0; i < 1200; ++i) {
    if (!connection.send(request)) break;
    if (connection.response().first != 403) break;
    ++answered;
  }
  EXPECT_EQ(answered, 1200);
}

// Object bodies of declared length are read straight from the connection's buffer: whatever the
// pieces they arrive in, the bytes stored are the bytes sent, and the connection stays in step
// for the request after (here sent in the same write as the body before it).
TEST_F(cask_limits,
       object_bodies_arrive_whole_however_they_are_cut_and_the_connection_stays_in_step) {
  auto signed_head = [&](const std::string& key, const std::string& length_header) {
    std::map<std::string, std::string> headers = {{"host", "127.0.0.1"}};
    vireo::sign_request(headers, "PUT", "/cask/" + bucket_ + "/" + key, {},
                        std::string(vireo::UNSIGNED_PAYLOAD), session_->credentials(),
                        session_->region(), "cask", std::chrono::system_clock::now());
    std::string head = "PUT /cask/" + bucket_ + "/" + key + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    return head + length_header + "\r\n";
  };
  auto sized = [&](const std::string& key, const std::string& body) {
    return signed_head(key, "Content-Length: " + std::to_string(body.size()) + "\r\n");
  };
  std::string large(3 << 20, '\0'), small = "tail bytes";
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 7);
  RawConnection connection(server_.port());
  // Two requests in one write: a large body, then a small request right behind it.
  ASSERT_TRUE(connection.send(sized("large", large) + large + sized("small", small) + small));
  EXPECT_EQ(connection.response().first, 200);
  EXPECT_EQ(connection.response().first, 200);
  // A body in uneven pieces, the first inside the head's write.
  const std::string pieces = large.substr(0, 100'003);
  ASSERT_TRUE(connection.send(sized("pieces", pieces) + pieces.substr(0, 7)));
  ASSERT_TRUE(connection.send(pieces.substr(7, 65'536)));
  ASSERT_TRUE(connection.send(pieces.substr(7 + 65'536)));
  EXPECT_EQ(connection.response().first, 200);
  // A chunked body takes the library's way, on the same connection.
  ASSERT_TRUE(connection.send(signed_head("chunked", "Transfer-Encoding: chunked\r\n") +
                              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  EXPECT_EQ(connection.response().first, 200);
  auto client = cask_client();
  EXPECT_EQ(client.get_object_bytes(bucket_, "large"), large);
  EXPECT_EQ(client.get_object_bytes(bucket_, "small"), small);
  EXPECT_EQ(client.get_object_bytes(bucket_, "pieces"), pieces);
  EXPECT_EQ(client.get_object_bytes(bucket_, "chunked"), "hello world");

  // A body cut short by the client's close stores nothing.
  {
    RawConnection cut(server_.port());
    ASSERT_TRUE(cut.send(sized("cut", large) + large.substr(0, 1 << 20)));
  }
  auto [code, status] = error_of([&] { client.head_object(bucket_, "cut"); });
  EXPECT_EQ(status, 404) << code;
}

// A stop ends idle keep-alive connections at once instead of waiting out their idle time, which
// here is far longer than the test may take.
TEST(nimbra_local_stop, idle_connections_do_not_hold_up_a_stop) {
  ScopedHome home;
  TempDir data;
  NimbraLocal server(data.path() / "data", "local", {"--keep-alive-idle", "600"});
  // One connection after an answered request, one that never sent anything.
  RawConnection served(server.port()), silent(server.port());
  ASSERT_TRUE(served.send("GET /warden/caller-identity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(served.response().first, 403);

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
  EXPECT_TRUE(served.closed_within(std::chrono::seconds(0)));
  EXPECT_TRUE(silent.closed_within(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace veldra::testing
