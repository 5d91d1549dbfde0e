// nimbra-local serving with --blobs s3://... against a stand-in S3 endpoint the test can take
// down: an unavailable blob store answers 503 with Retry-After, and nothing half-written shows.
#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>

#include "e2e/platform_fixture.hpp"
#include "support/process.hpp"
#include "vireo/http.hpp"

namespace veldra::testing {
namespace {

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return bytes;
}

// Keeps blobs in memory and answers ranged reads; while `down`, answers every request but the
// bucket's look-up with 503. Signatures are not checked (Swift checks them in
// scripts/test_s3_blobs.sh).
class StandInS3 {
 public:
  StandInS3()
      : key_("AWS_ACCESS_KEY_ID", "stand-in"), secret_("AWS_SECRET_ACCESS_KEY", "stand-in") {
    server_.set_keep_alive_max_count(1000);
    server_.Put(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      if (down_) return void(response.status = 503);
      blobs_[request.path] = request.body;
      response.status = 200;
    });
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      if (request.path == "/blobs") return void(response.status = 200);  // the bucket exists
      if (down_) return void(response.status = 503);
      auto found = blobs_.find(request.path);
      if (found == blobs_.end()) return void(response.status = 404);
      response.set_content(found->second, "application/octet-stream");
    });
    server_.Delete(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      if (down_) return void(response.status = 503);
      blobs_.erase(request.path);
      response.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    blobs_env_.emplace("NIMBRA_LOCAL_TEST_BLOBS",
                       "s3://blobs?endpoint=http://127.0.0.1:" + std::to_string(port_));
  }
  ~StandInS3() {
    server_.stop();
    thread_.join();
  }
  void set_down(bool down) {
    std::lock_guard lock(mutex_);
    down_ = down;
  }
  std::size_t blob_count() {
    std::lock_guard lock(mutex_);
    return blobs_.size();
  }

 private:
  ScopedEnv key_, secret_;
  std::optional<ScopedEnv> blobs_env_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> blobs_;
  bool down_ = false;
};

// The stand-in comes first: the server the platform fixture starts is pointed at it.
class s3_blob_store : public StandInS3, public PlatformTest {};

TEST_F(s3_blob_store, an_unavailable_store_answers_503_with_retry_after_and_stores_nothing) {
  config_.max_attempts = 1;
  auto client = cask_client();
  const std::string large = pattern(100'000, 3);
  client.put_object(bucket_, "large", {.data = large});
  client.put_object(bucket_, "small", {.data = "kept in the index"});
  EXPECT_EQ(blob_count(), 1u);  // the small object needs no blob
  EXPECT_EQ(client.get_object_bytes(bucket_, "large", "bytes=99990-"), large.substr(99990));

  set_down(true);
  EXPECT_EQ(error_of([&] { client.put_object(bucket_, "lost", {.data = large}); }),
            (std::pair<std::string, int>{"ServiceUnavailable", 503}));
  EXPECT_EQ(error_of([&] { client.head_object(bucket_, "lost"); }).second, 404);
  // A read fails before its answer begins, with the hint to come back.
  auto answer = vireo::perform(
      {.method = "GET", .url = client.generate_presigned_url(bucket_, "large")}, config_);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.header("retry-after"), "1");
  EXPECT_EQ(client.get_object_bytes(bucket_, "small"), "kept in the index");

  set_down(false);
  EXPECT_EQ(client.get_object_bytes(bucket_, "large"), large);
  EXPECT_EQ(error_of([&] { client.head_object(bucket_, "lost"); }).second, 404);
  EXPECT_EQ(blob_count(), 1u);

  // The data directory holds no blobs: check refuses it rather than call every object missing.
  auto checked =
      run_process({NIMBRA_LOCAL_BIN, "check", "--data-dir", (data_.path() / "data").string()});
  EXPECT_EQ(checked.status, 2);
  EXPECT_NE(checked.err.find("bytes are in s3://blobs/"), std::string::npos) << checked.err;
}

}  // namespace
}  // namespace veldra::testing
