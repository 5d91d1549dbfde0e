/*
 * Builds the server's state and the identity it serves under. The constructor opens the state
 * directory, the records and the stores while holding the records exclusively, then runs
 * bootstrap(). On first start, bootstrap() creates the account, administrator key, bucket, API and
 * library; on later starts it reads them back. The platform also issues temporary keys whose
 * expirations come from now(), a clock that can be shifted by an offset. It keeps a list of
 * injected faults that take_fault() consumes, and per-operation success counts, each guarded by
 * its own mutex.
 */
#include "nimbra_local/platform.hpp"

#include <fmt/format.h>

#include <ctime>
#include <fstream>

#include "common/text.hpp"

namespace nimbra_local {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Twelve decimal digits, the first never zero.
std::string random_account_number() {
  std::uint64_t value = 0;
  ::veldra::random_bytes(&value, sizeof value);
  // value % 899999999999 lies in 0..899999999998, so the sum lies in 100000000000..999999999998:
  // always twelve digits with a leading non-zero.
  return std::to_string(100000000000ULL + value % 899999999999ULL);
}

}  // namespace

Platform::Platform(ServerOptions options) : options_(std::move(options)) {
  // Everything the server keeps lives in its own directory inside the one it is given.
  const fs::path state = open_state_directory(options_.data_dir);
  // The last argument is false only when writes are not synced (Durability::NONE).
  db_ = open_records(options_.records, (state / "nimbra.db").string(),
                     options_.durability != Durability::NONE);
  // Servers sharing the records start one at a time: one migrates and makes the account, the
  // others find them.
  db_->exclusively([&] {
    objects_ = std::make_unique<ObjectStore>(state, *db_, options_.durability,
                                             open_blob_backend(options_.blobs, state));
    platform_store_ = std::make_unique<PlatformStore>(*db_);
    veldra_store_ = std::make_unique<veldra::VeldraStore>(*db_);
    bootstrap();
  });
}

void Platform::bootstrap() {
  auto& store = *platform_store_;
  // A missing "account" setting marks a first start. The settings, the admin key and the bucket
  // are made in one transaction callback; the credentials file is written only after it returns.
  if (!store.setting("account")) {
    db_->transaction([&] {
      std::string account = random_account_number();
      admin_ = {"NKIA" + ::veldra::ascii_upper(random_hex(8)), random_hex(20), account,
                "nimbra-local-" + account};
      store.add_setting("account", admin_.account);
      store.add_setting("bucket", admin_.bucket);
      store.add_setting("library", "library-" + random_hex(16));
      store.add_access_key({.access_key_id = admin_.access_key_id,
                            .secret = admin_.secret_access_key,
                            .name = "admin",
                            .user_id = "user-" + random_hex(8),
                            .admin = true,
                            .kind = KeyKind::ADMIN});
      objects_->create_bucket(admin_.bucket);
    });
    write_admin_credentials();
  } else {
    auto key = store.admin_key();
    // Records holding an account but no administrator key cannot be served, so startup stops.
    if (!key) throw std::runtime_error("The data directory holds no administrator key");
    admin_ = {key->access_key_id, key->secret, *store.setting("account"), *store.setting("bucket")};
    // A server joining shared records gives its data directory the administrator's key too.
    if (db_->shared() && !fs::exists(options_.data_dir / "admin-credentials.json"))
      write_admin_credentials();
  }
  // The Veldra Management service: one API registered with Portway, one library.
  if (!store.setting("api_id")) {
    // The "api_id" setting guards this block, so the API is registered at most once per records.
    std::string id = random_hex(5);
    db_->transaction([&] {
      store.add_setting("api_id", id);
      store.add_rest_api({id, "veldra-management", "Veldra Management on Nimbra API"});
    });
  }
  api_id_ = *store.setting("api_id");
  library_id_ = *store.setting("library");
  // Runs on every start with the same library id taken from the settings.
  veldra_store_->add_library({library_id_, "Default library"}, now_seconds());
}

// The administrator's key: readable by the owner only, written once.
void Platform::write_admin_credentials() {
  write_new_private_file(options_.data_dir / "admin-credentials.json",
                         json{{"accessKeyId", admin_.access_key_id},
                              {"secretAccessKey", admin_.secret_access_key},
                              {"account", admin_.account},
                              {"bucket", admin_.bucket}}
                                 .dump(2) +
                             "\n");
}

std::chrono::system_clock::time_point Platform::now() const {
  // The offset shifts every time the platform reports. For example, an offset of 3600 puts now()
  // one hour ahead, which also moves issued expirations.
  return std::chrono::system_clock::now() + std::chrono::seconds(clock_offset_seconds_.load());
}

double Platform::now_seconds() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

json Platform::issue_credentials(const Principal& principal, const std::optional<json>& scope,
                                 long long lifetime_seconds, KeyKind kind) {
  AccessKey key{.access_key_id = "NKTA" + ::veldra::ascii_upper(random_hex(8)),
                .secret = random_hex(20),
                .session_token = random_hex(48),
                .expiration = now_seconds() + static_cast<double>(lifetime_seconds),
                .name = principal.name,
                .user_id = principal.user_id,
                .admin = false,
                .scope = scope,
                .kind = kind};
  platform_store_->add_access_key(key);
  // The cast drops the fractional seconds of the expiration, and the stamp is written in UTC.
  std::time_t t = static_cast<std::time_t>(*key.expiration);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return {{"accessKeyId", key.access_key_id},
          {"secretAccessKey", key.secret},
          {"sessionToken", key.session_token},
          {"expiration", stamp}};
}

void Platform::add_fault(Fault fault) {
  std::lock_guard lock(faults_mutex_);
  faults_.push_back(std::move(fault));
}

void Platform::clear_faults() {
  std::lock_guard lock(faults_mutex_);
  faults_.clear();
}

std::size_t Platform::fault_count() {
  std::lock_guard lock(faults_mutex_);
  return faults_.size();
}

void Platform::count_success(const std::string& operation) {
  std::lock_guard lock(counts_mutex_);
  ++success_counts_[operation];
}

std::map<std::string, long long> Platform::success_counts() {
  std::lock_guard lock(counts_mutex_);
  return success_counts_;
}

std::optional<Fault> Platform::take_fault(const std::string& service, const std::string& method,
                                          const std::string& operation) {
  std::lock_guard lock(faults_mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // A fault matches on equal service and operation; an empty method matches any method. The
    // first match in insertion order wins.
    if (it->service != service || (!it->method.empty() && it->method != method)) continue;
    if (it->operation != operation) continue;
    Fault fault = *it;
    // The returned copy keeps the count from before the decrement. A fault with count 2 is
    // returned twice, then erased.
    if (--it->count <= 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

}  // namespace nimbra_local
