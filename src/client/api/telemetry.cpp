/*
 * Implements the process-wide telemetry client. Recorded events are merged with shared common
 * details and queued under the client's mutex; one sender thread pops them, looks up a library id,
 * builds a request body and sends it. The single client sits in a file-level pointer guarded by
 * client_mutex, and an atexit routine registered on the first successful initialize shuts it down
 * at exit. Shutdown queues a nullopt end marker and waits up to TELEMETRY_EXIT_WAIT; if the sender
 * is still busy it sets abort_ and drops the rest. The detail helpers choose which ids and result
 * fields go into success/fail events.
 */
#include "client/api/telemetry.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <random>
#include <regex>

#include "client/api/resource_operation_api_client.hpp"
#include "client/api/sessions.hpp"
#include "client/config/config_file.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"

namespace veldra::client::api {
namespace {

// Guards both the process-wide client and next_transport.
std::mutex client_mutex;
std::unique_ptr<TelemetryClient> client;
// Copied into each client when it is made; later changes do not reach an existing client.
TelemetryTransport next_transport;
std::mutex common_mutex;
// Shared by every client under common_mutex and merged into each event when it is recorded.
Json common_details = Json::object();

// Accepts 32 hex digits in 8-4-4-4-12 groups, in either case, with optional hyphens and optional
// surrounding braces.
bool is_uuid(const std::string& text) {
  static const std::regex pattern(
      "^\\{?[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12}\\}?$");
  return std::regex_match(text, pattern);
}

// The third dot stops the copy before it is appended: "0.1.7.dev2" gives "0.1.7", while "1.2"
// stays "1.2".
std::string first_three_components(const std::string& version) {
  std::string out;
  int dots = 0;
  for (char c : version) {
    if (c == '.' && ++dots == 3) break;
    out += c;
  }
  return out;
}

Json summary_details(const job_attachments::SummaryStatistics& summary) {
  return Json{
      {"total_time", summary.total_time},           {"total_files", summary.total_files},
      {"total_bytes", summary.total_bytes},         {"processed_files", summary.processed_files},
      {"processed_bytes", summary.processed_bytes}, {"skipped_files", summary.skipped_files},
      {"skipped_bytes", summary.skipped_bytes},     {"transfer_rate", summary.transfer_rate}};
}

// Runs at exit and shuts down the current client, if there is one.
void exit_routine() {
  std::lock_guard lock(client_mutex);
  if (client) client->shutdown();
}

}  // namespace

TelemetryClient::TelemetryClient(std::string package_name, std::string package_version,
                                 const IniConfig* config, TelemetryTransport transport)
    : package_name_(std::move(package_name)),
      package_version_(first_three_components(package_version)),
      session_id_(new_uuid()),
      transport_(std::move(transport)) {
  // A stored identifier that is missing or is not a UUID is replaced and written back, so later
  // processes reuse it.
  telemetry_id_ = config::get_setting("telemetry.identifier", config);
  if (!is_uuid(telemetry_id_)) {
    telemetry_id_ = new_uuid();
    config::set_setting("telemetry.identifier", telemetry_id_);
  }
  utsname system{};
  ::uname(&system);
  std::string os_name = system.sysname;
  system_metadata_ = Json{{"service", package_name_},
                          {"version", package_version_},
                          {"cppRuntimeVersion", fmt::format("g++ {}", __VERSION__)},
                          {"osName", os_name == "Darwin" ? "macOS" : os_name},
                          {"osVersion", std::string(system.release)}};
  // Must come before initialize, which returns at once when opted out.
  set_opt_out(config);
  initialize(config);
}

TelemetryClient::~TelemetryClient() { shutdown(); }

void TelemetryClient::set_opt_out(const IniConfig* config) {
  const char* env = std::getenv(OPT_OUT_ENV);
  // A set, non-empty variable wins, and only exact "1", "on", "yes" or "true" opt out; "TRUE" or
  // "0" leaves telemetry enabled without reading the config.
  if (env && *env) {
    std::string value = env;
    opted_out_ = value == "1" || value == "on" || value == "yes" || value == "true";
  } else {
    opted_out_ = config::str2bool(config::get_setting("telemetry.opt_out", config));
  }
  logging::logger()->info("Veldra Management telemetry is {}",
                          opted_out_ ? "not enabled." : "enabled.");
}

void TelemetryClient::initialize(const IniConfig* config) {
  // Returns early when opted out or already initialized. A throw from the user lookup leaves
  // initialized_ false, so get_telemetry_client tries again later.
  if (opted_out_ || initialized_) return;
  try {
    std::optional<std::string> user;
    if (transport_.user_id)
      user = transport_.user_id();
    else
      user = get_user_and_identity_store_id(config).first;
    // An absent or empty user id leaves user_id out of the metadata.
    if (user && !user->empty()) system_metadata_["user_id"] = *user;
    initialized_ = true;
    // The thread captures this, so the client must outlive it; the destructor's shutdown joins or
    // detaches it.
    sender_ = std::thread([this] {
      logging::set_thread_name("telemetry-sender");
      run_sender();
    });
    // The static initializer registers the exit routine once per process, even across reset
    // clients.
    static bool registered = (std::atexit(exit_routine), true);
    (void)registered;
  } catch (const std::exception& error) {
    logging::logger()->debug("Telemetry not initialised: {}", error.what());
  }
}

void TelemetryClient::update_common_details(const Json& details) {
  std::lock_guard lock(common_mutex);
  // Keys are overwritten, and the change applies only to events recorded afterwards.
  for (const auto& [key, value] : details.items()) common_details[key] = value;
}

void TelemetryClient::record_event(std::string_view event_type, Json details) {
  if (!initialized_ || opted_out_) return;
  {
    std::lock_guard lock(common_mutex);
    // Common details overwrite same-named keys in the caller's details.
    for (const auto& [key, value] : common_details.items()) details[key] = value;
  }
  std::lock_guard lock(mutex_);
  // With 25 entries queued, a 26th event is dropped silently; an end marker also counts toward the
  // limit.
  if (queue_.size() >= MAX_QUEUE_SIZE) return;  // never make the producer wait
  queue_.push_back(TelemetryEvent{std::string(event_type), std::move(details)});
  changed_.notify_all();
}

void TelemetryClient::record_error(Json details, std::string_view exception_type) {
  details["exception_type"] = exception_type;
  record_event(std::string(TELEMETRY_TYPE_PREFIX) + "error", std::move(details));
}

void TelemetryClient::record_hashing_summary(const job_attachments::SummaryStatistics& summary) {
  record_event(std::string(TELEMETRY_TYPE_PREFIX) + "hashing_summary", summary_details(summary));
}

void TelemetryClient::record_upload_summary(const job_attachments::SummaryStatistics& summary) {
  record_event(std::string(TELEMETRY_TYPE_PREFIX) + "upload_summary", summary_details(summary));
}

void TelemetryClient::record_download_summary(
    const job_attachments::DownloadSummaryStatistics& summary) {
  Json details = summary_details(summary);
  // Only download summaries carry per-root file counts.
  details["file_counts_by_root_directory"] = summary.file_counts_by_root_directory;
  record_event(std::string(TELEMETRY_TYPE_PREFIX) + "download_summary", details);
}

Json TelemetryClient::request_body(const TelemetryEvent& event, const Json& library_id) const {
  Json details = event.event_details;
  details["library_id"] = library_id;
  // The timestamp is in whole seconds since the epoch. Each body carries one event with a fresh
  // id.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return Json{{"Event", Json::array({Json{{"details", to_message_json(details)},
                                          {"id", new_uuid()},
                                          {"metadata", to_message_json(system_metadata_)},
                                          {"timestamp", now.count()},
                                          {"type", event.event_type}}})},
              {"UserDetails", Json{{"sessionId", session_id_}, {"userId", telemetry_id_}}}};
}

void TelemetryClient::run_sender() {
  while (true) {
    std::optional<TelemetryEvent> next;
    {
      std::unique_lock lock(mutex_);
      // Blocks until an event or an end marker is queued.
      changed_.wait(lock, [&] { return !queue_.empty(); });
      next = std::move(queue_.front());
      queue_.pop_front();
      // Wakes a shutdown that is waiting for room to queue the end marker.
      changed_.notify_all();
    }
    // Stops on the end marker or once shutdown has set abort_.
    if (!next || abort_) break;
    // Stays null when no id is returned or a non-fatal lookup fails; the event is still sent.
    Json library_id = nullptr;
    try {
      if (transport_.library_id) {
        if (auto id = transport_.library_id()) library_id = *id;
      } else {
        library_id = ResourceOperationApiClient::instance().get_library_id();
      }
    } catch (const FatalApiClientError& error) {
      // A case that ends a command's own operation; telemetry never ends the process.
      logging::logger()->debug("Telemetry event dropped: {}", error.what());
      // Drops only this event; the loop keeps running.
      continue;
    } catch (const std::exception& error) {
      logging::logger()->error("Failed to get library_id for telemetry: {}", error.what());
    }
    Json body = request_body(*next, library_id);
    logging::logger()->debug("Sending telemetry data: {}", to_message_json(body));
    try {
      if (transport_.send) {
        // Passes abort_ so that a send in flight can be abandoned by shutdown.
        transport_.send(body, abort_);
      } else {
        ResourceOperationApiClient::instance().execute(
            {"/telemetry", ResourceOp::POST, body, &abort_});
      }
    } catch (const std::exception& error) {
      logging::logger()->debug("Error received from service. {}", error.what());
      break;  // no later event of this process is sent
    }
  }
  std::lock_guard lock(mutex_);
  // Set under the mutex and notified so that shutdown's wait on sender_done_ sees it.
  sender_done_ = true;
  changed_.notify_all();
}

void TelemetryClient::shutdown() {
  // A client whose sender never started, or was already joined or detached, has nothing to stop,
  // so repeated calls do nothing.
  if (!sender_.joinable()) return;
  if (std::this_thread::get_id() == sender_.get_id()) {
    // Called on the sender itself (an exit routine run from it): nothing to wait for.
    sender_.detach();
    return;
  }
  {
    std::unique_lock lock(mutex_);
    if (!sender_done_) {
      // One deadline covers both waits, so waiting before the abort never exceeds
      // TELEMETRY_EXIT_WAIT.
      auto deadline = std::chrono::steady_clock::now() + TELEMETRY_EXIT_WAIT;
      // The end marker goes behind what is queued, when there is room before the deadline.
      if (changed_.wait_until(lock, deadline,
                              [&] { return sender_done_ || queue_.size() < MAX_QUEUE_SIZE; }) &&
          !sender_done_) {
        queue_.push_back(std::nullopt);
        changed_.notify_all();
      }
      if (!changed_.wait_until(lock, deadline, [&] { return sender_done_; })) {
        // Still busy: abandon the request in flight and whatever is left.
        abort_ = true;
        queue_.clear();
        // A fresh end marker wakes a sender that is waiting on an empty queue.
        queue_.push_back(std::nullopt);
        changed_.notify_all();
      }
    }
  }
  // After an abort, this still waits until the sender leaves its current step.
  sender_.join();
}

TelemetryClient& get_telemetry_client(const std::string& package_name,
                                      const std::string& package_version, const IniConfig* config) {
  std::lock_guard lock(client_mutex);
  // Only the first call's package name and version are used; later calls that find a client ignore
  // them. If the constructor throws, for example on an invalid opt_out, no client is stored.
  if (!client) {
    client =
        std::make_unique<TelemetryClient>(package_name, package_version, config, next_transport);
  } else if (!client->is_initialized() && !client->opted_out()) {
    client->initialize(config);
  }
  return *client;
}

TelemetryClient& get_library_telemetry_client(const IniConfig* config) {
  return get_telemetry_client("veldra-mgmt-library", "0.1.7", config);
}

// Clients that already exist keep their transport.
void set_telemetry_transport_for_new_clients(TelemetryTransport transport) {
  std::lock_guard lock(client_mutex);
  next_transport = std::move(transport);
}

void reset_telemetry_client() {
  std::unique_ptr<TelemetryClient> old;
  {
    std::lock_guard lock(client_mutex);
    // Destroyed outside the lock, so the bounded wait in shutdown never holds client_mutex, which
    // the exit routine also takes.
    old = std::move(client);
  }
  old.reset();  // ends its sender
}

namespace detail {

void pop_correlation_if(std::string_view name) {
  // Pops only when the top belongs to `name`, so a nested call under another name leaves the stack
  // as it is.
  if (get_function_id() == name) pop_correlation_id();
}

Json result_details(std::string_view name, const Json& ids, const Json* result) {
  Json details = Json::object();
  // For these events only id-like keys pass: {"project_id":"p1","name":"x"} keeps project_id
  // alone.
  if (name == "download" || name == "create_asset" || name == "update_asset")
    for (const auto& [key, value] : ids.items())
      if (key.ends_with("id")) details[key] = value;
  // Null, {} and [] add nothing; an empty string is still kept, so create_asset would record
  // asset_id "".
  if (result && !result->is_null() && !(result->is_structured() && result->empty())) {
    if ((name == "create_project" || name == "update_project") && result->is_object() &&
        result->contains("projectId"))
      details["project_id"] = (*result)["projectId"];
    if (name == "create_asset") details["asset_id"] = *result;
  }
  return details;
}

}  // namespace detail
}  // namespace veldra::client::api
