/*
 * Runs one process-wide spdlog logger. It starts with a bare standard-error output at WARNING, and
 * configure swaps in standard error plus a rotating file, both using LineFormatter. logger_mutex
 * serialises configure with SilenceGuard, which saves the sinks' levels, turns them off, and
 * restores them by position. A separate map of channel floors filters log_channel messages before
 * they reach the logger. Thread names are held per thread and assigned lazily the first time a
 * thread asks for its name.
 */
#include "common/logging.hpp"

#include <fcntl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace veldra::logging {
namespace {

// Starts at 1, so the first unnamed thread other than the main one is "Thread-1"; a number is
// taken only when a thread first asks for its name.
std::atomic<int> next_thread_number{1};
// Captured during this file's static initialisation, by the thread that runs it.
const std::thread::id main_thread_id = std::this_thread::get_id();

// A function-local thread_local, so each thread gets its own name, which starts empty.
std::string& thread_name_slot() {
  thread_local std::string name;
  return name;
}

// Trace, off and anything else below info all fall to "DEBUG".
std::string_view record_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
      return "CRITICAL";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::info:
      return "INFO";
    default:
      return "DEBUG";
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  // The milliseconds are what remains after whole seconds are cut off: 5.1239 s gives 5 s and 123
  // ms, and 7 ms is printed as "007". localtime_r is used because it writes into the caller's
  // struct. strftime's length n bounds the text; 19 characters fit in 32.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto since_epoch = msg.time.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
    std::time_t t = seconds.count();
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    fmt::format_to(std::back_inserter(dest), "{},{:03d}  - {} - {} - ", std::string_view(stamp, n),
                   static_cast<int>(millis.count()), thread_name(), record_level_name(msg.level));
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }
  // The formatter has no state, so a fresh one is a full copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// Reads errno, so it must be called right after the failing call and before anything else can
// change errno.
[[noreturn]] void throw_errno(const std::filesystem::path& path, const char* what) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(errno, std::generic_category()));
}

// Holds a flock(2) lock on a descriptor for one scope.
class FileLock {
 public:
  // Retries only on EINTR. Any other failure leaves the lock unheld and sets fd_ to -1, so release
  // will not unlock it. The caller writes either way.
  FileLock(int fd, int operation) : fd_(fd) {
    while (::flock(fd_, operation) != 0) {
      if (errno != EINTR) {
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Idempotent, so an early release followed by the destructor unlocks only once.
  void release() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A file that rolls over before the write that would make it reach `max_bytes`: the current
// file becomes NAME.1, the previous NAME.1 becomes NAME.2, the previous NAME.2 is dropped.
//
// Several processes append to the same file. Each line goes out in one O_APPEND write under a
// shared lock of NAME.lock, so no line lands in a file that is being renamed; rolling over takes
// the lock exclusively and looks again, since another process may have rolled over in between.
// A process whose descriptor no longer names NAME (someone else rolled over) reopens it.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The lock file stays open for the sink's lifetime. If opening the log fails, the lock
  // descriptor is closed before rethrowing, because a constructor that throws gets no destructor
  // call.
  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backups)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    auto lock_path = path_;
    lock_path += ".lock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) throw_errno(lock_path, "cannot open the log lock file");
    try {
      open();
    } catch (...) {
      ::close(lock_fd_);
      throw;
    }
  }
  ~RotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
    ::close(lock_fd_);
  }

 protected:
  // The line is formatted before any lock is taken, so the file lock covers only stat and write;
  // base_sink's mutex already orders threads within the process.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    FileLock shared(lock_fd_, LOCK_SH);
    reopen_if_moved();
    if (needs_rollover(line.size())) {
      // Both locks are on the same descriptor, and flock keeps one lock per open file. Releasing
      // through `shared` first makes its destructor do nothing, so it cannot undo the exclusive
      // lock.
      shared.release();
      FileLock exclusive(lock_fd_, LOCK_EX);
      // Check again under the exclusive lock: another process may have rolled over between the
      // release and this acquisition.
      reopen_if_moved();
      if (needs_rollover(line.size())) rotate();
      append(line.data(), line.size());
      return;
    }
    append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  // O_APPEND makes each write land at the file's current end, even while other processes append to
  // it.
  void open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw_errno(path_, "cannot open the log file");
  }

  // Reopens when there is no descriptor, the name is gone, or the name's device and inode differ
  // from the held file's. Opening creates the file again if needed. A failure is reported once and
  // leaves fd_ at -1, so lines are dropped until a later reopen succeeds.
  void reopen_if_moved() {
    struct stat named {
    }, held{};
    if (fd_ >= 0 && ::stat(path_.c_str(), &named) == 0 && ::fstat(fd_, &held) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    try {
      open();
    } catch (const std::exception& error) {
      report_once(error.what());
    }
  }

  // An empty file always takes the line, so a line longer than max_bytes cannot cause a rollover
  // on every write. With 10485700 bytes present and a 60-byte line, 10485760 >= 10485760 and the
  // file rolls over.
  bool needs_rollover(std::size_t line_size) const {
    struct stat held {};
    if (fd_ < 0 || ::fstat(fd_, &held) != 0) return false;
    auto size = static_cast<std::size_t>(held.st_size);
    return size > 0 && size + line_size >= max_bytes_;
  }

  // Removes the oldest generation first, then shifts from the highest number down, so no rename
  // overwrites a file not yet moved. With 2 backups: remove .2, rename .1 to .2, rename NAME to
  // .1. Errors are collected in `ec` and ignored. The reopen then creates a fresh NAME.
  void rotate() {
    auto generation = [&](int i) {
      auto p = path_;
      p += "." + std::to_string(i);
      return p;
    };
    std::error_code ec;
    std::filesystem::remove(generation(backups_), ec);
    for (int i = backups_ - 1; i >= 1; --i)
      if (std::filesystem::exists(generation(i), ec))
        std::filesystem::rename(generation(i), generation(i + 1), ec);
    std::filesystem::rename(path_, generation(1), ec);
    reopen_if_moved();
  }

  // Loops over partial writes and retries EINTR. A failing or zero-byte write reports and drops
  // the rest of the line.
  void append(const char* data, std::size_t size) {
    while (fd_ >= 0 && size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        report_once(std::error_code(errno, std::generic_category()).message());
        return;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // A log file that cannot be written is said once on standard error; the console goes on.
  void report_once(const std::string& reason) {
    // The flag is never cleared, so at most one message is printed for the sink's whole lifetime.
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "Cannot write the log file %s: %s\n", path_.c_str(), reason.c_str());
  }

  // lock_fd_ is open from construction to destruction; fd_ is -1 whenever no log file is currently
  // open.
  std::filesystem::path path_;
  std::size_t max_bytes_;
  int backups_;
  int lock_fd_ = -1;
  int fd_ = -1;
  bool reported_ = false;
};

// Serialises replacing the sink list in configure with SilenceGuard reading and changing sink
// levels.
std::mutex logger_mutex;

// The pattern "%v" prints only the message. The sink filters at warn while the logger passes
// debug. Setting it as spdlog's default logger routes spdlog's free functions here as well.
std::shared_ptr<spdlog::logger> make_bootstrap_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%v", spdlog::pattern_time_type::local, std::string("\n")));
  sink->set_level(spdlog::level::warn);
  auto log = std::make_shared<spdlog::logger>("veldra", sink);
  log->set_level(spdlog::level::debug);
  spdlog::set_default_logger(log);
  return log;
}

}  // namespace

// Indexes by the enumerator's value, which relies on Level and LEVEL_NAMES listing the names in
// the same order.
std::string_view level_name(Level level) { return LEVEL_NAMES[static_cast<int>(level)]; }

// Case-sensitive comparison against all four names: "info" gives nullopt.
std::optional<Level> parse_level(std::string_view name) {
  for (int i = 0; i < 4; ++i)
    if (LEVEL_NAMES[i] == name) return static_cast<Level>(i);
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::ERROR:
      return spdlog::level::err;
    case Level::WARNING:
      return spdlog::level::warn;
    case Level::INFO:
      return spdlog::level::info;
    case Level::DEBUG:
      return spdlog::level::debug;
  }
  // Reached only for a value outside the four enumerators.
  return spdlog::level::warn;
}

// A function-local static, created on the first call. configure later changes this same object's
// sinks, so every holder of the pointer sees the new outputs.
std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> instance = make_bootstrap_logger();
  return instance;
}

// Recurses to create parents first and stops at an empty path or at the root, whose parent is
// itself. Existing directories keep their modes. EEXIST from a concurrent creator is accepted if
// the name is a directory.
void create_private_directories(const std::filesystem::path& directory) {
  std::error_code ec;
  if (directory.empty() || std::filesystem::is_directory(directory, ec)) return;
  auto parent = directory.parent_path();
  if (parent != directory) create_private_directories(parent);
  if (::mkdir(directory.c_str(), 0700) != 0) {
    if (errno != EEXIST) throw_errno(directory, "cannot create directory");
    if (!std::filesystem::is_directory(directory, ec)) {
      errno = ENOTDIR;  // something else has the name
      throw_errno(directory, "cannot create directory");
    }
  }
}

// The directory and both sinks are built before the lock is taken. A failure therefore throws
// while the logger still has its old outputs.
void configure(Level level, const std::filesystem::path& log_directory) {
  create_private_directories(log_directory);
  auto threshold = to_spdlog(level);
  auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  console->set_formatter(make_line_formatter());
  console->set_level(threshold);
  auto file = std::make_shared<RotatingFileSink>(log_directory / LOG_FILE_NAME, LOG_FILE_MAX_BYTES,
                                                 LOG_FILE_BACKUPS);
  file->set_formatter(make_line_formatter());
  file->set_level(threshold);

  std::lock_guard lock(logger_mutex);
  auto log = logger();
  log->sinks() = {console, file};
  // The logger passes everything down to debug, so each sink's own level does all the filtering.
  log->set_level(spdlog::level::debug);
}

// Saves each sink's level in order; the destructor restores them by position, over as many sinks
// as both lists have.
SilenceGuard::SilenceGuard() {
  std::lock_guard lock(logger_mutex);
  for (auto& sink : logger()->sinks()) {
    saved_.push_back(sink->level());
    sink->set_level(spdlog::level::off);
  }
}

SilenceGuard::~SilenceGuard() {
  std::lock_guard lock(logger_mutex);
  auto& sinks = logger()->sinks();
  for (std::size_t i = 0; i < sinks.size() && i < saved_.size(); ++i)
    sinks[i]->set_level(saved_[i]);
}

namespace {
std::mutex channels_mutex;
// Maps a channel to its floor; a channel that is absent has no extra filter.
std::map<std::string, spdlog::level::level_enum, std::less<>> channel_levels;
}  // namespace

// A message below the channel's floor is dropped. The lock is released before logging, so the
// logger is never called while channels_mutex is held.
void log_channel(std::string_view channel, spdlog::level::level_enum level,
                 std::string_view message) {
  {
    std::lock_guard lock(channels_mutex);
    auto it = channel_levels.find(channel);
    if (it != channel_levels.end() && level < it->second) return;
  }
  logger()->log(level, "{}", message);
}

// Keeps the previous floor so nested scopes restore in reverse order. With an outer WARNING scope
// and an inner ERROR scope, the inner destructor puts WARNING back and the outer one erases the
// entry.
ScopedChannelLevel::ScopedChannelLevel(std::string channel, Level level)
    : channel_(std::move(channel)) {
  std::lock_guard lock(channels_mutex);
  if (auto it = channel_levels.find(channel_); it != channel_levels.end()) previous_ = it->second;
  channel_levels[channel_] = to_spdlog(level);
}

ScopedChannelLevel::~ScopedChannelLevel() {
  std::lock_guard lock(channels_mutex);
  if (previous_)
    channel_levels[channel_] = *previous_;
  else
    channel_levels.erase(channel_);
}

void set_thread_name(std::string name) { thread_name_slot() = std::move(name); }

// A thread that never calls set_thread_name is named on this first call. The main thread gets
// "MainThread"; others take the next number.
const std::string& thread_name() {
  auto& name = thread_name_slot();
  if (name.empty()) {
    name = std::this_thread::get_id() == main_thread_id
               ? "MainThread"
               : fmt::format("Thread-{}", next_thread_number.fetch_add(1));
  }
  return name;
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  return std::make_unique<LineFormatter>();
}

}  // namespace veldra::logging
