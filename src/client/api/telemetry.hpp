#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/api/api_client.hpp"
#include "client/exceptions.hpp"
#include "common/ini.hpp"
#include "job_attachments/progress_tracker.hpp"

namespace veldra::client::api {

inline constexpr std::string_view TELEMETRY_TYPE_PREFIX = "com.kelmar.veldra_mgmt.";
inline constexpr std::size_t MAX_QUEUE_SIZE = 25;
inline constexpr const char* OPT_OUT_ENV = "VELDRA_MGMT_OPT_OUT";
// How long the exit routine lets the sender finish before abandoning what is unsent.
inline constexpr std::chrono::seconds TELEMETRY_EXIT_WAIT{2};

struct TelemetryEvent {
  std::string event_type = "com.kelmar.veldra_mgmt.uncategorized";
  Json event_details = Json::object();
};

// The seams of the client: how events are sent and where the user and library come from.
// Empty members mean the service (through the API client).
struct TelemetryTransport {
  std::function<void(const Json& body, const std::atomic<bool>& abort)> send;
  std::function<std::optional<std::string>()> user_id;
  std::function<std::optional<std::string>()> library_id;
};

// Records usage events without ever making the caller wait: a bounded queue (25 events, extra
// events dropped) drained by one sender thread, one request per event. The sender stops for
// good after a failed send. At process exit the queue is given TELEMETRY_EXIT_WAIT to drain;
// then the request in flight is abandoned and the rest dropped.
class TelemetryClient {
 public:
  TelemetryClient(std::string package_name, std::string package_version,
                  const IniConfig* config = nullptr, TelemetryTransport transport = {});
  ~TelemetryClient();
  TelemetryClient(const TelemetryClient&) = delete;
  TelemetryClient& operator=(const TelemetryClient&) = delete;

  void initialize(const IniConfig* config = nullptr);
  void set_opt_out(const IniConfig* config = nullptr);
  bool is_initialized() const { return initialized_; }
  bool opted_out() const { return opted_out_; }

  void record_event(std::string_view event_type, Json details);
  void record_error(Json details, std::string_view exception_type);
  void record_hashing_summary(const job_attachments::SummaryStatistics& summary);
  void record_upload_summary(const job_attachments::SummaryStatistics& summary);
  void record_download_summary(const job_attachments::DownloadSummaryStatistics& summary);
  static void update_common_details(const Json& details);

  // Hands the sender the end marker and waits (bounded) for it to finish.
  void shutdown();

  const std::string& session_id() const { return session_id_; }
  const std::string& telemetry_id() const { return telemetry_id_; }
  const Json& system_metadata() const { return system_metadata_; }

 private:
  void run_sender();
  Json request_body(const TelemetryEvent& event, const Json& library_id) const;

  std::string package_name_, package_version_, session_id_, telemetry_id_;
  Json system_metadata_;
  TelemetryTransport transport_;
  bool opted_out_ = false;
  std::atomic<bool> initialized_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<TelemetryEvent>> queue_;  // nullopt: the end marker
  bool sender_done_ = false;
  std::atomic<bool> abort_{false};
  std::thread sender_;
};

// The process-wide client: made on the first call; a client that failed to initialise tries
// again on later calls. An invalid `telemetry.opt_out` raises the invalid-boolean error.
TelemetryClient& get_telemetry_client(const std::string& package_name,
                                      const std::string& package_version,
                                      const IniConfig* config = nullptr);
TelemetryClient& get_library_telemetry_client(const IniConfig* config = nullptr);
// For tests and benchmarks: the next client is made with this transport.
void set_telemetry_transport_for_new_clients(TelemetryTransport transport);
void reset_telemetry_client();

// Instrumentation. `ids` are the identifiers the caller passed by name (for download,
// create_asset and update_asset events).
template <typename Operation>
auto record_function_latency_telemetry_event(std::string_view name, Operation&& operation);
template <typename Operation>
auto record_success_fail_telemetry_event(std::string_view name, Operation&& operation,
                                         const Json& ids = Json::object());
template <typename Operation>
auto record_combined_telemetry(std::string_view name, Operation&& operation,
                               const Json& ids = Json::object()) {
  return record_success_fail_telemetry_event(
      name, [&] { return record_function_latency_telemetry_event(name, operation); }, ids);
}
template <typename Operation>
auto record_debug_telemetry_event(std::string_view name, Operation&& operation);

namespace detail {
// Pops the correlation stack when its top belongs to `name`.
void pop_correlation_if(std::string_view name);
Json result_details(std::string_view name, const Json& ids, const Json* result);
}  // namespace detail

template <typename Operation>
auto record_function_latency_telemetry_event(std::string_view name, Operation&& operation) {
  std::string correlation = set_new_or_get_correlation_id(name);
  auto started = std::chrono::steady_clock::now();
  auto finish = [&] {
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    detail::pop_correlation_if(name);
    get_library_telemetry_client().record_event(std::string(TELEMETRY_TYPE_PREFIX) + "latency",
                                                Json{{"latency", latency.count()},
                                                     {"function_call", name},
                                                     {"correlation_id", correlation}});
  };
  try {
    auto result = operation();
    finish();
    return result;
  } catch (const FatalApiClientError&) {
    detail::pop_correlation_if(name);  // no event: without a library nothing could carry it
    throw;
  } catch (...) {
    finish();
    throw;
  }
}

template <typename Operation>
auto record_success_fail_telemetry_event(std::string_view name, Operation&& operation,
                                         const Json& ids) {
  std::string correlation = set_new_or_get_correlation_id(name);
  auto finish = [&](bool success, const Json* result) {
    detail::pop_correlation_if(name);
    Json details = Json{{"is_success", success}, {"correlation_id", correlation}};
    const Json extra = detail::result_details(name, ids, result);
    for (const auto& [key, value] : extra.items()) details[key] = value;
    get_library_telemetry_client().record_event(
        std::string(TELEMETRY_TYPE_PREFIX) + std::string(name), details);
  };
  try {
    auto result = operation();
    Json as_json = result;
    finish(true, &as_json);
    return result;
  } catch (const FatalApiClientError&) {
    detail::pop_correlation_if(name);  // no event: without a library nothing could carry it
    throw;
  } catch (...) {
    finish(false, nullptr);
    throw;
  }
}

template <typename Operation>
auto record_debug_telemetry_event(std::string_view name, Operation&& operation) {
  auto started = std::chrono::steady_clock::now();
  auto result = operation();
  auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  get_library_telemetry_client().record_event(
      std::string(TELEMETRY_TYPE_PREFIX) + "debug",
      Json{{"latency", latency.count()}, {"function_call", name}});
  return result;
}

}  // namespace veldra::client::api
