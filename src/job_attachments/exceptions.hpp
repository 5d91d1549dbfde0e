#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace veldra::job_attachments {

struct SummaryStatistics;

// A transfer to or from the object store failed; also wraps any unexpected failure of an
// object-store call.
class AssetSyncError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An object-store request failed with an HTTP status.
class JobAttachmentsCaskClientError : public AssetSyncError {
 public:
  JobAttachmentsCaskClientError(std::string action, int status_code, std::string bucket_name,
                                std::string key_or_prefix, const std::string& message = "");
  const std::string& action() const { return action_; }
  int status_code() const { return status_code_; }
  const std::string& bucket_name() const { return bucket_name_; }
  const std::string& key_or_prefix() const { return key_or_prefix_; }

 private:
  std::string action_;
  int status_code_;
  std::string bucket_name_;
  std::string key_or_prefix_;
};

// The SDK failed below the request level (transport, credentials).
class JobAttachmentCaskVireoCoreError : public AssetSyncError {
 public:
  JobAttachmentCaskVireoCoreError(std::string action, const std::string& error_details);
  const std::string& action() const { return action_; }

 private:
  std::string action_;
};

class JobAttachmentsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

#define VELDRA_JOB_ATTACHMENTS_ERROR(Name)          \
  class Name : public JobAttachmentsError {         \
   public:                                          \
    using JobAttachmentsError::JobAttachmentsError; \
  }

VELDRA_JOB_ATTACHMENTS_ERROR(MissingCaskBucketError);
VELDRA_JOB_ATTACHMENTS_ERROR(MissingCaskRootPrefixError);
VELDRA_JOB_ATTACHMENTS_ERROR(MisconfiguredInputsError);
VELDRA_JOB_ATTACHMENTS_ERROR(ManifestDecodeValidationError);
VELDRA_JOB_ATTACHMENTS_ERROR(UnsupportedHashingAlgorithmError);
VELDRA_JOB_ATTACHMENTS_ERROR(AssetSyncInsufficientStorage);
VELDRA_JOB_ATTACHMENTS_ERROR(PathOutsideDirectoryError);
VELDRA_JOB_ATTACHMENTS_ERROR(AssetOutsideOfRootError);
VELDRA_JOB_ATTACHMENTS_ERROR(MissingManifestError);
VELDRA_JOB_ATTACHMENTS_ERROR(MissingAssetRootError);
VELDRA_JOB_ATTACHMENTS_ERROR(VFSExecutableMissingError);
VELDRA_JOB_ATTACHMENTS_ERROR(VFSLaunchScriptMissingError);
VELDRA_JOB_ATTACHMENTS_ERROR(VFSFailedToMountError);
VELDRA_JOB_ATTACHMENTS_ERROR(VFSOSUserNotSetError);
VELDRA_JOB_ATTACHMENTS_ERROR(VFSRunPathNotSetError);

#undef VELDRA_JOB_ATTACHMENTS_ERROR

// The object store could not be reached at all: a run stops at the first such failure instead of
// trying every further file.
class StoreUnreachableError : public AssetSyncError {
 public:
  using AssetSyncError::AssetSyncError;
};

// A stopped run: the statistics say how far it got (absent when not known). They keep their
// kind, so a download's summary travels with its per-root counts.
class AssetSyncCancelledError : public JobAttachmentsError {
 public:
  explicit AssetSyncCancelledError(const std::string& message,
                                   std::shared_ptr<const SummaryStatistics> summary = nullptr)
      : JobAttachmentsError(message), summary_statistics(std::move(summary)) {}
  std::shared_ptr<const SummaryStatistics> summary_statistics;
  // What the user can do about the stopped work (set by the operation that knows the asset, such
  // as "continue it with 'asset resume-upload --asset-id ...'"); empty when nothing is left.
  std::string next_step;
};

// The asset's upload was paused or cancelled at the service.
class AssetSyncPausedOrCancelledError : public JobAttachmentsError {
 public:
  explicit AssetSyncPausedOrCancelledError(
      const std::string& message, std::shared_ptr<const SummaryStatistics> summary = nullptr)
      : JobAttachmentsError(message), summary_statistics(std::move(summary)) {}
  std::shared_ptr<const SummaryStatistics> summary_statistics;
  std::string next_step;  // as for AssetSyncCancelledError
};

}  // namespace veldra::job_attachments
