/*
 * Builds and caches the engine's SDK sessions and service clients, and the credentials and
 * sessions that act with a Kiln queue's role for the user. Engine sessions are built on a core
 * session whose provider list is placed ahead of the SDK's default chain. Both sessions and
 * clients are memoised in bounded least-recently-used caches keyed by object address, with the
 * cached value holding the keyed object so that the address stays its own. A queue-user session is
 * built on a fresh core headed by a QueueUserCredentialProvider. That provider reads its
 * credentials from a private cache file while they are unexpired and otherwise asks Kiln and
 * rewrites the file. Queue-user sessions live in a separate process-wide map that
 * clear_queue_user_session_cache empties.
 */
#include "client/api/engine_clients.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "client/api/sessions.hpp"
#include "client/config/config_file.hpp"
#include "client/exceptions.hpp"
#include "common/iso8601.hpp"
#include "common/json_text.hpp"
#include "common/private_file.hpp"
#include "vireo/errors.hpp"

namespace veldra::client::api {
namespace {

// The entry limit of each LruCache: the insert that brings a cache to 129 entries evicts the least
// recently used one.
constexpr std::size_t CACHE_BOUND = 128;

// A small least-recently-used map. Keys hold object addresses; every cached value keeps the
// objects of its key alive, so an address in the map is never reused for another object.
template <typename Key, typename Value>
class LruCache {
 public:
  // `make` may call the network (a caller identity), so it runs outside the lock: two threads
  // that miss together may both make a value, and the first one stored is kept.
  template <typename Make>
  Value get(const Key& key, Make&& make) {
    {
      // First lookup under the lock; a hit also moves the entry to the front.
      std::lock_guard lock(mutex_);
      if (auto hit = lookup(key)) return *hit;
    }
    Value made = make();
    std::lock_guard lock(mutex_);
    // Another thread may have stored the key while make ran; its value wins and `made` is dropped,
    // so every caller gets the same object.
    if (auto hit = lookup(key)) return *hit;
    order_.emplace_front(key, std::move(made));
    // The index stores list iterators; std::list iterators stay valid across splices and across
    // the erasure of other nodes.
    index_[key] = order_.begin();
    if (order_.size() > CACHE_BOUND) {
      // The index entry is erased before pop_back, because back() refers to the node being
      // removed.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    // Returns a copy; for shared_ptr values, callers share the cached object.
    return order_.front().second;
  }

 private:
  // Must be called with mutex_ held; moving each hit to the front is what makes the eviction
  // least-recently-used.
  std::optional<Value> lookup(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node in place, so the iterator stored in index_ still points at it.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  std::mutex mutex_;
  // Front is the most recently used entry, back the least.
  std::list<std::pair<Key, Value>> order_;
  std::map<Key, typename std::list<std::pair<Key, Value>>::iterator> index_;
};

template <typename Value>
using SessionCache = LruCache<const void*, Value>;

// Every client made here carries the tag in its user agent; other settings keep their ClientConfig
// defaults unless a getter sets them.
vireo::ClientConfig tagged_config() {
  vireo::ClientConfig config;
  config.user_agent_extra = USER_AGENT_TAG;
  return config;
}

// A null session means the engine default session.
std::shared_ptr<vireo::Session> or_default(std::shared_ptr<vireo::Session> session) {
  return session ? session : get_engine_default_session();
}

// An SDK session on `core`: its providers ahead of the default chain.
std::shared_ptr<vireo::Session> make_session_on_core(const VireoCoreSession& core,
                                                     std::optional<std::string> profile,
                                                     std::optional<std::string> region) {
  return std::make_shared<vireo::Session>(
      vireo::SessionOptions{.profile_name = std::move(profile),
                            .region = std::move(region),
                            .extra_providers = core.providers_before_environment()});
}

}  // namespace

// Newest first: inserting A and then B gives [B, A], so B is asked before A.
void VireoCoreSession::insert_provider_before_environment(
    std::shared_ptr<vireo::CredentialProvider> provider) {
  // Everything inserted earlier stays before the environment provider too, after this one.
  providers_.insert(providers_.begin(), std::move(provider));
}

std::shared_ptr<VireoCoreSession> get_vireocore_session() {
  // No caching: each call gets its own empty provider list.
  return std::make_shared<VireoCoreSession>();
}

std::shared_ptr<VireoCoreSession> get_default_vireocore_session() {
  // A function-local static, initialised once even when several threads call this at the same
  // time.
  static const std::shared_ptr<VireoCoreSession> core = get_vireocore_session();
  return core;
}

std::shared_ptr<vireo::Session> get_vireo3_session(std::shared_ptr<VireoCoreSession> core_session) {
  // Entry keeps the core alive, so the address used as the key cannot be reused for another core
  // while the entry exists.
  struct Entry {
    std::shared_ptr<VireoCoreSession> core;
    std::shared_ptr<vireo::Session> session;
  };
  static SessionCache<Entry> cache;
  if (!core_session) core_session = get_default_vireocore_session();
  return cache
      .get(core_session.get(),
           [&] {
             // Built with no profile and no region, that is the SDK's defaults, whatever the
             // configured profile says.
             return Entry{core_session,
                          make_session_on_core(*core_session, std::nullopt, std::nullopt)};
           })
      .session;
}

std::shared_ptr<vireo::Session> get_engine_default_session() {
  return get_vireo3_session(get_default_vireocore_session());
}

std::shared_ptr<vireo::CaskClient> get_cask_client(std::shared_ptr<vireo::Session> session) {
  static SessionCache<std::shared_ptr<vireo::CaskClient>> cache;
  session = or_default(session);
  return cache.get(session.get(), [&] {
    // Object-store clients get 30 s connect and read time-outs and the pool size from
    // get_cask_max_pool_connections.
    vireo::ClientConfig config = tagged_config();
    config.connect_timeout = std::chrono::seconds(30);
    config.read_timeout = std::chrono::seconds(30);
    config.max_pool_connections = get_cask_max_pool_connections();
    return std::make_shared<vireo::CaskClient>(session, config);
  });
}

std::shared_ptr<vireo::KilnClient> get_kiln_client(std::shared_ptr<vireo::Session> session,
                                                   const std::optional<std::string>& endpoint_url) {
  // Keyed by the pair: the same session with no endpoint, with URL x, and with URL y gives three
  // different clients.
  static LruCache<std::pair<const void*, std::optional<std::string>>,
                  std::shared_ptr<vireo::KilnClient>>
      cache;
  session = or_default(session);
  return cache.get({session.get(), endpoint_url}, [&] {
    vireo::ClientConfig config = tagged_config();
    config.endpoint_url = endpoint_url;
    return std::make_shared<vireo::KilnClient>(session, config);
  });
}

std::shared_ptr<vireo::WardenClient> get_warden_client(std::shared_ptr<vireo::Session> session) {
  static SessionCache<std::shared_ptr<vireo::WardenClient>> cache;
  session = or_default(session);
  return cache.get(session.get(),
                   [&] { return std::make_shared<vireo::WardenClient>(session, tagged_config()); });
}

std::shared_ptr<vireo::RunletClient> get_runlet_client(std::shared_ptr<vireo::Session> session) {
  static SessionCache<std::shared_ptr<vireo::RunletClient>> cache;
  session = or_default(session);
  // Shares the object-store pool size but keeps the default time-outs.
  return cache.get(session.get(), [&] {
    vireo::ClientConfig config = tagged_config();
    config.max_pool_connections = get_cask_max_pool_connections();
    return std::make_shared<vireo::RunletClient>(session, config);
  });
}

std::shared_ptr<CaskTransferManager> get_cask_transfer_manager(
    std::shared_ptr<vireo::CaskClient> client) {
  static SessionCache<std::shared_ptr<CaskTransferManager>> cache;
  // No default is substituted here: the client's own address is the key.
  return cache.get(client.get(), [&] { return std::make_shared<CaskTransferManager>(client); });
}

nlohmann::json get_caller_identity(std::shared_ptr<vireo::Session> session) {
  static SessionCache<nlohmann::json> cache;
  session = or_default(session);
  // The network call happens only on a miss; after that the identity is served from the cache
  // until it is evicted.
  return cache.get(session.get(),
                   [&] { return get_warden_client(session)->get_caller_identity(); });
}

std::string get_account_id(std::shared_ptr<vireo::Session> session) {
  // "Account" from the identity, or "" when the field is absent.
  return get_caller_identity(std::move(session)).value("Account", "");
}

QueueUserCredentialProvider::QueueUserCredentialProvider(
    std::shared_ptr<vireo::KilnClient> kiln, std::string farm_id, std::string queue_id,
    std::optional<std::string> queue_display_name)
    : kiln_(std::move(kiln)),
      farm_id_(std::move(farm_id)),
      queue_id_(std::move(queue_id)),
      display_name_(queue_display_name.value_or(queue_id_)),
      cache_file_(config::get_cache_directory() + "/" + queue_id_ + ".json") {
  // For example "q-1.a" passes and "../x" fails on '/'. "." and ".." are excluded because they
  // would name a directory rather than a file.
  const bool plain =
      !queue_id_.empty() && queue_id_ != "." && queue_id_ != ".." &&
      queue_id_.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") == std::string::npos;
  // The check runs in the constructor, before any file is touched.
  if (!plain) throw VeldraMgmtOperationError(fmt::format("Invalid queue id: '{}'", queue_id_));
}

std::string encode_queue_user_credentials(const vireo::ExpiringCredentials& credentials) {
  // ordered_json keeps the keys in this order in the file.
  nlohmann::ordered_json record = {{"access_key", credentials.credentials.access_key_id},
                                   {"secret_key", credentials.credentials.secret_access_key},
                                   {"token", credentials.credentials.session_token},
                                   {"expiry_time", veldra::format_iso8601(credentials.expiration)}};
  return record.dump(4);
}

vireo::ExpiringCredentials QueueUserCredentialProvider::fetch() {
  // Any failure here, whether an unreadable or unparsable file, a missing key or a wrong type,
  // falls through to Kiln.
  try {
    std::ifstream in(cache_file_);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The file lies in the user's cache directory: read as text from outside.
    auto cached = veldra::parse_json_bounded(text);
    auto expiry = veldra::parse_iso8601(cached.at("expiry_time").get<std::string>());
    // An expiry that fails to parse, or one not later than now, also goes to Kiln.
    if (expiry && *expiry > std::chrono::system_clock::now())
      return {{cached.at("access_key"), cached.at("secret_key"), cached.at("token")}, *expiry};
  } catch (const std::exception&) {
    // No usable cache file: ask Kiln.
  }
  nlohmann::json credentials;
  try {
    // An answer without "credentials" leaves a null value, which is rejected below.
    credentials = kiln_->assume_queue_role_for_user(farm_id_, queue_id_)
                      .value("credentials", nlohmann::json());
  } catch (const vireo::RequestError& error) {
    // Throttling and internal errors get their own messages; every other request error is reported
    // as a missing role or missing permission.
    if (error.code() == "ThrottlingException")
      throw VeldraMgmtOperationError(
          fmt::format("Throttled while attempting to assume Queue role for user on Queue '{}': "
                      "{}\nPlease retry the operation "
                      "later, or contact your administrator to increase the API's rate limit.",
                      display_name_, error.what()));
    if (error.code() == "InternalServerException")
      throw VeldraMgmtOperationError(
          fmt::format("An internal server error occurred while attempting to assume Queue role for "
                      "user on Queue '{}': {}\n",
                      display_name_, error.what()));
    throw VeldraMgmtOperationError(
        fmt::format("Failed to assume Queue role for user on Queue '{}': {}\nPlease contact your "
                    "administrator to ensure a Queue "
                    "role exists and that you have permissions to access this Queue.",
                    display_name_, error.what()));
  }
  // Null, non-object and empty credentials are refused, and the cache file is left as it was.
  if (!credentials.is_object() || credentials.empty())
    throw VeldraMgmtOperationError(fmt::format(
        "Failed to get credentials for '{}': Empty credentials received.", display_name_));
  // A missing "expiration" parses from "" and falls back to now, so those credentials count as
  // expired at once and the cached copy is never reused.
  auto expiry = veldra::parse_iso8601(credentials.value("expiration", ""));
  vireo::ExpiringCredentials result{
      {credentials.value("accessKeyId", ""), credentials.value("secretAccessKey", ""),
       credentials.value("sessionToken", "")},
      expiry.value_or(std::chrono::system_clock::now())};
  // The file is rewritten on every Kiln fetch, even when the expiry fell back to now.
  veldra::write_private_file(cache_file_, encode_queue_user_credentials(result));
  return result;
}

std::shared_ptr<vireo::CredentialSource> QueueUserCredentialProvider::load(
    const std::string&, const std::map<std::string, std::string>&) {
  // The lambda captures this, so the source calls back into this provider, and the provider must
  // outlive the source.
  return std::make_shared<vireo::RefreshableCredentials>([this] { return fetch(); }, name());
}

namespace {

struct QueueUserKey {
  const void* kiln;
  const void* base;
  std::string farm, queue, display;
  // Lexicographic over all five fields: the same queue with different display names gives separate
  // entries.
  bool operator<(const QueueUserKey& other) const {
    return std::tie(kiln, base, farm, queue, display) <
           std::tie(other.kiln, other.base, other.farm, other.queue, other.display);
  }
};

// The value keeps the base session alive: its address stays its own while it is a key.
struct QueueUserEntry {
  std::shared_ptr<vireo::Session> base;
  std::shared_ptr<vireo::Session> session;
};

// Process-wide rather than per context, which is why ScopedClientContext clears it explicitly.
struct QueueUserSessions {
  std::mutex mutex;
  std::map<QueueUserKey, QueueUserEntry> sessions;
};

QueueUserSessions& queue_user_sessions() {
  static QueueUserSessions instance;
  return instance;
}

}  // namespace

std::shared_ptr<vireo::Session> get_queue_user_vireo3_session(
    std::shared_ptr<vireo::KilnClient> kiln, const IniConfig* config, const std::string& farm_id,
    const std::string& queue_id, const std::optional<std::string>& queue_display_name,
    bool force_refresh) {
  auto base = get_vireo3_session(force_refresh, config);  // a refresh clears this cache too
  // The base session's address is part of the key, so a new base session leads to a new queue
  // session.
  QueueUserKey key{kiln.get(), base.get(), farm_id, queue_id, queue_display_name.value_or("")};
  auto& cache = queue_user_sessions();
  // The lock is held through the build, so two threads that miss together build only one session.
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.sessions.find(key); it != cache.sessions.end()) return it->second.session;
  // A fresh core, so the queue provider never enters the default core's chain.
  auto core = get_vireocore_session();
  core->insert_provider_before_environment(
      std::make_shared<QueueUserCredentialProvider>(kiln, farm_id, queue_id, queue_display_name));
  // The base profile "default" is the SDK's default: no name is given for it.
  std::optional<std::string> profile;
  // Any other profile name is passed on by name.
  if (base->profile_name() != "default") profile = base->profile_name();
  auto session = make_session_on_core(*core, profile, base->region());
  return cache.sessions.emplace(key, QueueUserEntry{base, session}).first->second.session;
}

void clear_queue_user_session_cache() {
  auto& cache = queue_user_sessions();
  std::lock_guard lock(cache.mutex);
  // Sessions already handed out stay usable; only the next lookups build new ones.
  cache.sessions.clear();
}

}  // namespace veldra::client::api
