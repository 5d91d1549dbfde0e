#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace veldra {

// Writes a file that nobody but its owner may read at any moment: the content goes to a fresh
// temporary name beside the target (created with the final mode, O_EXCL, O_CLOEXEC), is flushed
// to disk and then renamed over the target, so readers see the old file or the new one, and two
// writers never share a temporary. Every failure raises std::system_error naming the path;
// the temporary never outlives a failed or abandoned write.
class PrivateFileWriter {
 public:
  // Missing parent directories are created with mode 0700.
  explicit PrivateFileWriter(std::filesystem::path path, mode_t mode = 0600);
  ~PrivateFileWriter();  // removes the temporary file unless committed
  PrivateFileWriter(const PrivateFileWriter&) = delete;
  PrivateFileWriter& operator=(const PrivateFileWriter&) = delete;

  void write(std::string_view data);
  // Flushes, closes and renames into place. Nothing may be written afterwards.
  void commit();

  const std::filesystem::path& temporary_path() const { return temporary_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// The whole of `contents` into `path` through a PrivateFileWriter.
void write_private_file(const std::filesystem::path& path, std::string_view contents,
                        mode_t mode = 0600);

// Writes `contents` into `path` itself, without a temporary, for writers that rename on their own
// terms: the file is opened with `flags` added (O_EXCL for a file that must be new, O_TRUNC to
// replace one; a symbolic link is refused) at exactly `mode` whatever the file-creation mask, and
// flushed to disk. Raises std::system_error naming the path.
void write_file_in_place(const std::filesystem::path& path, std::string_view contents, int flags,
                         mode_t mode = 0600);

// Creates `directory` and its missing parents, each new one with `mode` (existing ones are left
// as they are). Raises std::system_error.
void create_directories_with_mode(const std::filesystem::path& directory, mode_t mode);

}  // namespace veldra
