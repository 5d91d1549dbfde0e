// Two nimbra-local gateways over one shared record store, started by scripts/scale_out_test.sh,
// which names their Nimbra profiles in NIMBRA_SCALE_OUT_PROFILES ("A,B", written under $HOME) and
// the first gateway's process id in NIMBRA_SCALE_OUT_KILL_PID. Skipped when run without them.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vireo/cask.hpp"
#include "vireo/errors.hpp"
#include "vireo/session.hpp"

namespace veldra::testing {
namespace {

std::vector<std::string> gateway_profiles() {
  const char* named = std::getenv("NIMBRA_SCALE_OUT_PROFILES");
  std::vector<std::string> profiles;
  if (!named) return profiles;
  std::string text = named;
  for (std::size_t start = 0; start <= text.size();) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) profiles.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return profiles;
}

class scale_out : public ::testing::Test {
 protected:
  void SetUp() override {
    profiles_ = gateway_profiles();
    if (profiles_.size() < 2) GTEST_SKIP() << "run by scripts/scale_out_test.sh";
    config_.retry_base = std::chrono::milliseconds(5);
    for (const auto& profile : profiles_)
      sessions_.push_back(
          std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = profile}));
    // Every gateway's administrator is the one of the shared records.
    const char* bucket = std::getenv("NIMBRA_SCALE_OUT_BUCKET");
    ASSERT_NE(bucket, nullptr);
    bucket_ = bucket;
    run_ = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  vireo::CaskClient gateway(std::size_t i) {
    return vireo::CaskClient(sessions_[i % sessions_.size()], config_);
  }

  std::vector<std::string> profiles_;
  std::vector<std::shared_ptr<vireo::Session>> sessions_;
  vireo::ClientConfig config_;
  std::string bucket_;
  std::string run_;
};

// Racers through both gateways: exactly one create-only write of a key wins, every other one is
// refused with 412, and both gateways then serve the winner's bytes.
TEST_F(scale_out, one_conditional_write_of_a_key_wins_across_gateways) {
  constexpr int RACERS = 20;
  struct Case {
    const char* name;
    bool multipart;
  };
  for (const Case c : {Case{"put", false}, Case{"multipart", true}}) {
    SCOPED_TRACE(c.name);
    const std::string key = "race/" + run_ + "/" + c.name;
    std::atomic<int> go{0};
    std::vector<int> outcome(RACERS, 0);
    std::vector<std::string> bodies(RACERS);
    std::vector<std::thread> racers;
    for (int i = 0; i < RACERS; ++i) {
      // Past the size kept in the index for some, so both kinds of object race.
      bodies[i] = std::string(i % 2 ? 40'000 : 100, static_cast<char>('a' + i));
      racers.emplace_back([&, i] {
        auto cask = gateway(static_cast<std::size_t>(i));
        std::string upload;
        try {
          if (c.multipart) {
            upload = cask.create_multipart_upload(bucket_, key);
            const std::string etag = cask.upload_part(bucket_, key, upload, 1, {bodies[i]});
            ++go;
            while (go < RACERS) std::this_thread::yield();
            cask.complete_multipart_upload(bucket_, key, upload, {{1, etag}}, true);
          } else {
            ++go;
            while (go < RACERS) std::this_thread::yield();
            cask.put_object(bucket_, key, {bodies[i]}, true);
          }
          outcome[i] = 200;
        } catch (const vireo::RequestError& error) {
          outcome[i] = error.status();
        } catch (const std::exception& error) {
          ADD_FAILURE() << "racer " << i << ": " << error.what();
        }
      });
    }
    for (auto& racer : racers) racer.join();
    int winner = -1, wins = 0;
    for (int i = 0; i < RACERS; ++i) {
      if (outcome[i] == 200) {
        winner = i;
        ++wins;
      } else {
        EXPECT_EQ(outcome[i], 412) << "racer " << i;
      }
    }
    ASSERT_EQ(wins, 1);
    for (std::size_t g = 0; g < sessions_.size(); ++g)
      EXPECT_EQ(gateway(g).get_object_bytes(bucket_, key), bodies[winner]) << profiles_[g];
  }
}

// Writers through the first gateway; it is killed (SIGKILL) once 40 writes are acknowledged.
// Every write acknowledged before the kill reads back whole through the other gateway.
TEST_F(scale_out, a_gateway_killed_mid_upload_loses_no_acknowledged_write) {
  const char* pid_text = std::getenv("NIMBRA_SCALE_OUT_KILL_PID");
  if (!pid_text) GTEST_SKIP() << "no gateway to kill named";
  const pid_t pid = static_cast<pid_t>(std::atoll(pid_text));
  constexpr int WRITERS = 4;
  constexpr int KILL_AFTER = 40;
  config_.max_attempts = 1;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> acknowledged;
  std::atomic<bool> killed{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      auto cask = gateway(0);
      for (int n = 0;; ++n) {
        const std::string key = "kill/" + run_ + "/" + std::to_string(w) + "-" + std::to_string(n);
        // Small (kept in the index) and large (a file) objects, and multipart ones.
        const std::size_t size = n % 3 == 0 ? 200 : n % 3 == 1 ? 300'000 : 6'000'000;
        const std::string body(size, static_cast<char>('A' + (n + w) % 26));
        try {
          if (n % 3 == 2) {
            const auto upload = cask.create_multipart_upload(bucket_, key);
            const auto half = body.size() / 2;
            const auto one = cask.upload_part(bucket_, key, upload, 1, {body.substr(0, half)});
            const auto two = cask.upload_part(bucket_, key, upload, 2, {body.substr(half)});
            cask.complete_multipart_upload(bucket_, key, upload, {{1, one}, {2, two}});
          } else {
            cask.put_object(bucket_, key, {body});
          }
        } catch (const std::exception&) {
          if (killed) return;
          continue;
        }
        std::lock_guard lock(mutex);
        acknowledged.emplace_back(key, body);
        if (acknowledged.size() == KILL_AFTER && !killed.exchange(true)) ::kill(pid, SIGKILL);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_GE(acknowledged.size(), static_cast<std::size_t>(KILL_AFTER));
  auto other = gateway(1);
  for (const auto& [key, body] : acknowledged) {
    std::string read;
    ASSERT_NO_THROW(read = other.get_object_bytes(bucket_, key)) << key;
    EXPECT_TRUE(read == body) << key << ": " << read.size() << " bytes, not " << body.size();
  }
}

}  // namespace
}  // namespace veldra::testing
