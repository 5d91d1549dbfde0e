#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace veldra::job_attachments {

// What one status read of a regular file said, with the file's final path (every link
// resolved): the hash cache's key.
struct FileStatus {
  std::string resolved;
  std::int64_t size = 0;
  std::int64_t mtime_seconds = 0;  // modification time, seconds and nanoseconds since the epoch
  std::int64_t mtime_nanoseconds = 0;
};

// Statuses of regular files read by a walk of the inputs moments before, by the absolute,
// lexically normal path the walk named each file by (links not resolved). A file not in it is
// read afresh where it is needed.
using KnownFileStatuses = std::unordered_map<std::string, FileStatus>;

}  // namespace veldra::job_attachments
