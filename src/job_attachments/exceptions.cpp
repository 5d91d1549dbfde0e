/*
 * Builds the messages of the two object-store errors that carry structured details. The
 * HTTP-status error formats action, bucket, key and status into its text and also keeps each part
 * for its accessors. The below-request error wraps the action and detail text in a fixed guidance
 * paragraph.
 */
#include "job_attachments/exceptions.hpp"

#include <fmt/format.h>

namespace veldra::job_attachments {
namespace {

std::string cask_client_message(const std::string& action, int status_code,
                                const std::string& bucket_name, const std::string& key_or_prefix,
                                const std::string& message) {
  std::string text =
      fmt::format("Error {} in bucket '{}', Target key or prefix: '{}', HTTP Status Code: {}",
                  action, bucket_name, key_or_prefix, status_code);
  // The extra message follows a comma only when given, so the default empty message ends the text
  // at the status. Example: action "uploading", bucket "b", key "k", status 403 gives "Error
  // uploading in bucket 'b', Target key or prefix: 'k', HTTP Status Code: 403".
  if (!message.empty()) text += ", " + message;
  return text;
}

}  // namespace

// The base class is built before any member, so the message reads the strings before they are
// moved into the fields.
JobAttachmentsCaskClientError::JobAttachmentsCaskClientError(std::string action, int status_code,
                                                             std::string bucket_name,
                                                             std::string key_or_prefix,
                                                             const std::string& message)
    : AssetSyncError(cask_client_message(action, status_code, bucket_name, key_or_prefix, message)),
      action_(std::move(action)),
      status_code_(status_code),
      bucket_name_(std::move(bucket_name)),
      key_or_prefix_(std::move(key_or_prefix)) {}

// Only the action is kept as a field; the details exist only in the message text.
JobAttachmentCaskVireoCoreError::JobAttachmentCaskVireoCoreError(std::string action,
                                                                 const std::string& error_details)
    : AssetSyncError(fmt::format(
          "An issue occurred with Nimbra service request while {}: {}\nThis could be due to "
          "temporary issues with Nimbra, internet connection, or your Nimbra credentials. Please "
          "verify your credentials and network connection. If the problem persists, try again "
          "later or contact support for further assistance.",
          action, error_details)),
      action_(std::move(action)) {}

}  // namespace veldra::job_attachments
