#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldra::logging {

// The four levels of the command line, most severe first.
enum class Level { ERROR, WARNING, INFO, DEBUG };

inline constexpr std::string_view LEVEL_NAMES[] = {"ERROR", "WARNING", "INFO", "DEBUG"};

std::string_view level_name(Level level);
// Exact, upper-case names only.
std::optional<Level> parse_level(std::string_view name);
spdlog::level::level_enum to_spdlog(Level level);

// Size at which the log file rolls over, and how many old generations survive.
inline constexpr std::size_t LOG_FILE_MAX_BYTES = 10485760;
inline constexpr int LOG_FILE_BACKUPS = 2;
inline constexpr std::string_view LOG_FILE_NAME = "veldra-mgmt.log";

// The process-wide logger every component writes to. Until `configure` runs it has one output:
// standard error, bare messages, WARNING and above (so early warnings still reach the user).
std::shared_ptr<spdlog::logger> logger();

// Replaces the outputs with standard error and the rotating log file, both in the line layout
// "2025-01-31 14:05:09,123  - MainThread - INFO - message" and both filtering at `level`; the
// logger itself passes everything down to DEBUG. Creates `log_directory` with its parents.
// The log directories it creates are private to the user (0700), as are the files (0600): the
// log holds user identities. Several processes may share the file and roll it over safely.
// A directory that cannot be created raises std::filesystem::filesystem_error.
void configure(Level level, const std::filesystem::path& log_directory);

// Creates `directory` and its missing parents with mode 0700; existing ones are left as they are.
void create_private_directories(const std::filesystem::path& directory);

// Silences every output (JSON mode) until the returned guard is destroyed.
class SilenceGuard {
 public:
  SilenceGuard();
  ~SilenceGuard();
  SilenceGuard(const SilenceGuard&) = delete;
  SilenceGuard& operator=(const SilenceGuard&) = delete;

 private:
  std::vector<spdlog::level::level_enum> saved_;
};

// Named channels over the process logger: a component logs through its channel, and a caller
// can hold a channel at a level for a while (the SDK's credential messages during checks).
void log_channel(std::string_view channel, spdlog::level::level_enum level,
                 std::string_view message);
class ScopedChannelLevel {
 public:
  ScopedChannelLevel(std::string channel, Level level);
  ~ScopedChannelLevel();
  ScopedChannelLevel(const ScopedChannelLevel&) = delete;
  ScopedChannelLevel& operator=(const ScopedChannelLevel&) = delete;

 private:
  std::string channel_;
  std::optional<spdlog::level::level_enum> previous_;
};

// Names the calling thread in log lines. The main thread is "MainThread"; unnamed threads get
// "Thread-N" in the order they first log.
void set_thread_name(std::string name);
const std::string& thread_name();

// Formats records in the line layout above (used by both outputs).
std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace veldra::logging
