/*
 * Tests the telemetry client against scripted transports. GatedTransport holds each send until the
 * test releases it, so events pile up in the client's queue and a test can check what is kept,
 * dropped or abandoned. Other transports throw from send or from the library lookup, showing that
 * a failure drops an event or stops sending without ending the process. The last test goes through
 * the process-wide client, swapping its transport and resetting it, so that queued events are sent
 * before the test reads them.
 */
#include "client/api/telemetry.hpp"

#include <gtest/gtest.h>

#include <future>

#include "client/api/resource_operation_api_client.hpp"
#include "support/temp_dir.hpp"

namespace veldra::client::api {
namespace {

using veldra::testing::ScopedEnv;
using veldra::testing::ScopedHome;

// A transport whose sends wait for a gate, counting what arrives.
struct GatedTransport {
  // Guards every field below. The send callback and the test's waits run on different threads,
  // since wait_entered blocks until a send has begun.
  std::mutex mutex;
  std::condition_variable changed;
  // Set once by release; until then each send stays in its wait loop.
  bool open = false;
  // Set as soon as a send starts, which tells the test that the first event has left the queue.
  bool entered = false;
  std::vector<Json> sent;

  TelemetryTransport transport() {
    return {.send =
                [this](const Json& body, const std::atomic<bool>& abort) {
                  std::unique_lock lock(mutex);
                  entered = true;
                  changed.notify_all();
                  // The wait ends when the gate opens, when the client sets abort, or after ten
                  // seconds, and the body is recorded in every case. It polls every 20 ms because
                  // nothing notifies this condition variable when abort changes.
                  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                  while (!open && !abort.load() && std::chrono::steady_clock::now() < give_up)
                    changed.wait_for(lock, std::chrono::milliseconds(20));
                  sent.push_back(body);
                  changed.notify_all();
                },
            .user_id = [] { return std::optional<std::string>("user-1"); },
            .library_id = [] { return std::optional<std::string>("library-1"); }};
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  // Waits (a minute at most, for slow sanitizer builds) until `n` events have been sent.
  void wait_sent(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(1), [&] { return sent.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(telemetry, the_queue_holds_25_events_while_the_sender_is_blocked) {
  ScopedHome home;
  // The opt-out variable is held unset for the test, so the client initializes.
  ScopedEnv opt_in("VELDRA_MGMT_OPT_OUT", std::nullopt);
  GatedTransport gate;
  {
    TelemetryClient client("veldra-mgmt-library", "0.1.7.dev3", nullptr, gate.transport());
    ASSERT_TRUE(client.is_initialized());
    // The version passed in is 0.1.7.dev3, but the metadata is expected to carry it without the
    // .dev3 suffix.
    EXPECT_EQ(client.system_metadata()["version"], "0.1.7");
    EXPECT_EQ(client.system_metadata()["user_id"], "user-1");
    client.record_event("com.kelmar.veldra_mgmt.first", Json::object());
    gate.wait_entered();  // the sender holds the first event
    // The sender holds the first event while 26 more are recorded. The queue keeps 25 and n25, the
    // last, is dropped, which is why n24 is the last one sent.
    for (int i = 0; i < 26; ++i)
      client.record_event("com.kelmar.veldra_mgmt.n" + std::to_string(i), Json::object());
    gate.release();
    gate.wait_sent(26);  // not left to the bounded wait at exit, which a slow build outruns
  }
  ASSERT_EQ(gate.sent.size(), 26u);  // the first, then 25 of the 26 queued after it
  EXPECT_EQ(gate.sent.back()["Event"][0]["type"], "com.kelmar.veldra_mgmt.n24");
  // details arrives as a JSON string inside the event, so it is parsed before library_id is read.
  auto details = Json::parse(gate.sent[0]["Event"][0]["details"].get<std::string>());
  EXPECT_EQ(details["library_id"], "library-1");
}

TEST(telemetry, an_event_whose_library_id_ends_commands_is_dropped_not_fatal) {
  ScopedHome home;
  ScopedEnv opt_in("VELDRA_MGMT_OPT_OUT", std::nullopt);
  std::mutex mutex;
  std::vector<Json> sent;
  // Counts library_id lookups; the test relies on one lookup per recorded event, so each of the
  // three events meets a different outcome.
  std::atomic<int> lookups{0};
  TelemetryTransport transport{
      .send =
          [&](const Json& body, const std::atomic<bool>&) {
            std::lock_guard lock(mutex);
            sent.push_back(body);
          },
      .user_id = [] { return std::optional<std::string>(); },
      .library_id = [&]() -> std::optional<std::string> {
        // Lookup 1 throws FatalApiClientError and the 'dropped' event is lost. Lookup 2 throws
        // another error, and that event is still sent with a null library_id. Later lookups
        // succeed.
        if (++lookups == 1)
          throw FatalApiClientError(
              "Multiple libraries found (41). Only single library supported.");
        if (lookups == 2) throw std::runtime_error("unreachable service");
        return "library-1";
      }};
  {
    TelemetryClient client("veldra-mgmt-library", "0.1.7", nullptr, transport);
    for (const char* name : {"dropped", "without_library", "with_library"})
      client.record_event(std::string("com.kelmar.veldra_mgmt.") + name, Json::object());
  }  // the destructor drains; the process is still here
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["Event"][0]["type"], "com.kelmar.veldra_mgmt.without_library");
  EXPECT_EQ(Json::parse(sent[0]["Event"][0]["details"].get<std::string>())["library_id"], nullptr);
  EXPECT_EQ(Json::parse(sent[1]["Event"][0]["details"].get<std::string>())["library_id"],
            "library-1");
}

TEST(telemetry, a_failed_send_stops_the_sender_and_exit_does_not_wait) {
  ScopedHome home;
  ScopedEnv opt_in("VELDRA_MGMT_OPT_OUT", std::nullopt);
  // Every send throws. After the first failure the client makes no further attempts, though five
  // events were recorded, and its destructor returns within a second.
  std::atomic<int> attempts{0};
  TelemetryTransport failing{.send =
                                 [&](const Json&, const std::atomic<bool>&) {
                                   ++attempts;
                                   throw std::runtime_error("unreachable");
                                 },
                             .user_id = [] { return std::optional<std::string>(); },
                             .library_id = [] { return std::optional<std::string>(); }};
  auto started = std::chrono::steady_clock::now();
  {
    TelemetryClient client("veldra-mgmt-library", "0.1.7", nullptr, failing);
    for (int i = 0; i < 5; ++i) client.record_event("com.kelmar.veldra_mgmt.x", Json::object());
  }
  EXPECT_EQ(attempts, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // A send that hangs is abandoned after the exit wait.
  GatedTransport stuck;
  started = std::chrono::steady_clock::now();
  {
    // stuck is declared before this client, so the held send can still use it while the destructor
    // waits.
    TelemetryClient client("veldra-mgmt-library", "0.1.7", nullptr, stuck.transport());
    client.record_event("com.kelmar.veldra_mgmt.x", Json::object());
    stuck.wait_entered();
  }
  auto waited = std::chrono::steady_clock::now() - started;
  // The destructor waits TELEMETRY_EXIT_WAIT for the held send, then returns without it; the upper
  // bound allows two seconds of slack.
  EXPECT_GE(waited, TELEMETRY_EXIT_WAIT);
  EXPECT_LT(waited, TELEMETRY_EXIT_WAIT + std::chrono::seconds(2));
}

TEST(telemetry, wrappers_record_outcome_latency_and_ids) {
  ScopedHome home;
  ScopedEnv opt_in("VELDRA_MGMT_OPT_OUT", std::nullopt);
  GatedTransport gate;
  // Opened up front, so no send blocks in this test.
  gate.release();
  // Resetting before and after the transport swap makes the wrappers use a client built with the
  // gate's transport, and lets that client drain before gate.sent is counted.
  reset_telemetry_client();
  set_telemetry_transport_for_new_clients(gate.transport());
  // Each wrapped call yields two events with one correlation id: sent[0] and sent[1] for this
  // call, sent[2] and sent[3] for the failing one. Of the details passed, project_id and
  // template_id are kept, comment is not, and the returned string is added as asset_id.
  auto asset = record_combined_telemetry(
      "create_asset", [] { return std::string("asset-9"); },
      Json{{"project_id", "p1"}, {"template_id", "t1"}, {"comment", "x"}});
  EXPECT_EQ(asset, "asset-9");
  // The wrapper records is_success false and then rethrows the callable's exception.
  EXPECT_THROW(
      record_combined_telemetry("list_assets", []() -> Json { throw std::runtime_error("boom"); }),
      std::runtime_error);
  EXPECT_EQ(get_correlation_id(), std::nullopt);  // every id pushed was popped
  reset_telemetry_client();
  // The empty transport is restored, so later clients do not reach this test's local gate.
  set_telemetry_transport_for_new_clients({});
  ASSERT_EQ(gate.sent.size(), 4u);
  auto details = [&](int i) {
    return Json::parse(gate.sent[i]["Event"][0]["details"].get<std::string>());
  };
  EXPECT_EQ(gate.sent[1]["Event"][0]["type"], "com.kelmar.veldra_mgmt.create_asset");
  EXPECT_EQ(details(1)["is_success"], true);
  EXPECT_EQ(details(1)["project_id"], "p1");
  EXPECT_EQ(details(1)["template_id"], "t1");
  EXPECT_EQ(details(1)["asset_id"], "asset-9");
  EXPECT_FALSE(details(1).contains("comment"));
  EXPECT_EQ(details(0)["correlation_id"], details(1)["correlation_id"]);
  EXPECT_EQ(gate.sent[2]["Event"][0]["type"], "com.kelmar.veldra_mgmt.latency");
  EXPECT_EQ(details(3)["is_success"], false);
  EXPECT_NE(details(3)["correlation_id"], details(1)["correlation_id"]);
}

}  // namespace
}  // namespace veldra::client::api
