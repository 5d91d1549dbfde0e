#include "job_attachments/upload.hpp"

// The stores of the uploader, one per bucket, renewed when their credentials expire; the
// listings that tell which objects already exist.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "job_attachments/upload/upload_internal.hpp"

namespace veldra::job_attachments::upload_internal {

namespace {

// Where a content key's hash lies in the hash space, from 0 to 1 (0 when the name is no hash):
// content keys spread evenly, so the last key of a page tells how much of a listing is done.
double hash_share(const std::string& key, const std::string& prefix) {
  if (key.size() < prefix.size() + 8) return 0;
  std::uint64_t value = 0;
  for (std::size_t i = prefix.size(); i < prefix.size() + 8; ++i) {
    char c = key[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return static_cast<double>(value + 1) / 4294967296.0;
}

}  // namespace

}  // namespace veldra::job_attachments::upload_internal

namespace veldra::job_attachments {
namespace fs = std::filesystem;
using namespace upload_internal;

int CaskAssetUploader::credential_renewals() const { return renewals_.load(); }

std::shared_ptr<ObjectStore> CaskAssetUploader::store_for(const std::string& bucket) {
  std::shared_ptr<BucketStore> entry;
  {
    std::lock_guard lock(stores_mutex_);
    auto& slot = stores_[bucket];
    if (!slot) slot = std::make_shared<BucketStore>();
    entry = slot;
  }
  std::lock_guard lock(entry->mutex);
  if (!entry->store) {
    // The first store of a bucket uses the session as it is; every later one renews it.
    entry->store = renewing_store(bucket, current_session().make_store(bucket));
  }
  return entry->store;
}

StoreSession CaskAssetUploader::current_session() const {
  std::lock_guard lock(stores_mutex_);
  return session_;
}

std::shared_ptr<ObjectStore> CaskAssetUploader::refreshed_store(const std::string& bucket) {
  // The refresh asks the service for new credentials: made outside the lock, published under it.
  StoreSession session;
  if (session_refresh_) {
    session = session_refresh_();
    std::lock_guard lock(stores_mutex_);
    session_ = session;
  } else {
    session = current_session();
  }
  return session.make_store(bucket);
}

std::shared_ptr<ObjectStore> CaskAssetUploader::renewing_store(
    const std::string& bucket, std::shared_ptr<ObjectStore> initial) {
  // The wrapper calls the factory once while it is built (taking `initial`) and after that
  // only under its own lock, once per expiry.
  return std::make_shared<CredentialRefreshingStore>(
      [this, bucket, initial = std::move(initial)]() mutable -> std::shared_ptr<ObjectStore> {
        if (initial) return std::exchange(initial, nullptr);
        ++renewals_;
        return refreshed_store(bucket);
      });
}

void CaskAssetUploader::renew_store(const std::string& bucket,
                                    const std::shared_ptr<ObjectStore>& stale) {
  std::shared_ptr<BucketStore> entry;
  {
    std::lock_guard lock(stores_mutex_);
    entry = stores_[bucket];
  }
  if (!entry) return;
  std::lock_guard lock(entry->mutex);
  if (entry->store != stale) return;  // another thread renewed meanwhile
  ++renewals_;
  entry->store = renewing_store(bucket, refreshed_store(bucket));
}

std::shared_ptr<const CaskAssetUploader::ListedKeys> CaskAssetUploader::list_existing(
    const std::string& cask_bucket, const std::string& prefix, std::size_t wanted) {
  if (wanted < LISTING_MIN_KEYS) return nullptr;
  const std::size_t budget = std::max<std::size_t>(1, wanted / LISTING_PAGE_COST);
  auto listed = std::make_shared<ListedKeys>();
  listed->prefix = prefix;
  try {
    auto store = store_for(cask_bucket);
    std::optional<std::string> token;
    for (std::size_t pages = 1;; ++pages) {
      auto page = labelled("list_objects_v2", *store, [&](ObjectStore& s) {
        return s.list(prefix, LISTING_PAGE_KEYS, token);
      });
      if (page.next_token && page.objects.empty()) return nullptr;  // no progress to build on
      if (!page.objects.empty()) listed->through = page.objects.back().key;
      for (auto& object : page.objects) listed->keys.insert(std::move(object.key));
      if (!page.next_token) {
        listed->through.reset();  // the whole prefix
        return listed;
      }
      token = page.next_token;
      // Stop once the pages spent, or those the whole listing would take, pass the budget.
      double share = hash_share(*listed->through, prefix);
      if (pages >= budget || (share > 0 && static_cast<double>(pages) / share > budget))
        return listed;
    }
  } catch (const std::exception& error) {
    // The keys are then asked one by one, which reports a refusal as such.
    log()->debug("Listing {} failed; checking objects one by one: {}", prefix, error.what());
    return nullptr;
  }
}

bool CaskAssetUploader::file_already_uploaded(const std::string& cask_bucket,
                                              const std::string& key) {
  auto store = store_for(cask_bucket);
  try {
    auto page = labelled("list_objects_v2", *store, [&](ObjectStore& s) { return s.list(key, 1); });
    // Only the key itself counts: a longer key that merely starts with it is another object.
    return std::any_of(page.objects.begin(), page.objects.end(),
                       [&](const ObjectInfo& object) { return object.key == key; });
  } catch (const ObjectStoreError& error) {
    if (is_request_error(error)) {
      if (status_of(error) == 403) {
        std::string account;
        try {
          // The session may be renewed meanwhile: a copy, and the identity call outside the lock.
          const StoreSession session = current_session();
          if (session.account_id) account = session.account_id();
        } catch (const std::exception&) {
        }
        throw JobAttachmentsCaskClientError(
            "checking if object exists (ListObjectsV2)", 403, cask_bucket, key,
            cask_error_guidance(CaskAccess::LIST, 403, error.what(), account));
      }
      return false;
    }
    throw JobAttachmentCaskVireoCoreError(
        "checking for the existence of an object in the Cask bucket (ListObjectsV2)", error.what());
  } catch (const AssetSyncError&) {
    throw;
  } catch (const std::exception& error) {
    throw AssetSyncError(error.what());
  }
}

}  // namespace veldra::job_attachments
