/*
 * Reads, caches and writes the program's INI settings file, and works out which section each
 * registered setting is stored in. A setting that depends on another is stored under a section
 * built from that other setting's current value, so lookups recurse through prefix_list and
 * stored_or_default. read_config keeps one process-wide object, keyed by path and file stamp. It
 * re-reads the file when the stamp changes and lays over it the in-memory overrides that
 * set_setting recorded. Writes to disk go through locked_write: links are followed, a ".lock"
 * sibling is locked outside Windows, the file is re-read and one key changed, and the result is
 * written to a temporary file and renamed into place, with retries.
 */
#include "client/config/config_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>

#include <regex>
#include <sstream>
#else
#include <sys/file.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "client/exceptions.hpp"
#include "common/logging.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"

namespace veldra::client::config {
namespace {

// A failing locked write is tried again until this many attempts have been made, with a pause that
// doubles from WRITE_BACKOFF_SECONDS each time.
constexpr int WRITE_ATTEMPTS = 5;
constexpr double WRITE_BACKOFF_SECONDS = 0.1;
// Text in a default value that default_of replaces with the current value of
// defaults.nimbra_profile_name.
constexpr std::string_view PROFILE_PLACEHOLDER = "{nimbra_profile_name}";

// Columns are name, default, the setting whose value names the section, the format that turns this
// setting's value into a section name for its dependents, and description. The part of a name
// before the dot is the section word and the part after it is the key.
const std::vector<SettingEntry> REGISTRY = {
    {"veldra-portal-desktop.path", "", "", "",
     "Path of the desktop portal executable, written by the desktop application's setup."},
    {"defaults.resource_operation_url", "", "defaults.nimbra_profile_name", "{}",
     "An endpoint for resource operations."},
    {"defaults.api_endpoint_url", "", "defaults.nimbra_profile_name", "{}",
     "The service API endpoint, saved after discovery."},
    {"defaults.nimbra_profile_name", "(default)", "", "profile-{}",
     "The Nimbra profile to use; empty means the platform's default credentials."},
    {"defaults.library_id", "", "defaults.nimbra_profile_name", "{}",
     "The library to use, saved when the single library is discovered."},
    {"defaults.project_id", "", "defaults.nimbra_profile_name", "",
     "The default project of commands."},
    {"settings.auto_accept", "false", "", "", "Answer yes to confirmation prompts."},
    {"settings.conflict_resolution", "NOT_SELECTED", "", "", "Download conflict policy."},
    {"settings.output", "VERBOSE", "", "", "Output format of the running command."},
    {"settings.log_level", "WARNING", "", "", "Default log level."},
    {"telemetry.opt_out", "false", "", "", "Opt out of telemetry."},
    {"telemetry.identifier", "", "", "", "Per-installation telemetry identifier."},
    {"defaults.job_attachments_file_system", "COPIED", "", "", "Listed by config show."},
    {"settings.cask_max_pool_connections", "50", "", "",
     "Connection-pool size of the object-store client."},
    {"settings.small_file_threshold_multiplier", "20", "", "",
     "Multiplier that separates small from large files in uploads."},
    {"settings.download_max_workers", "15", "", "", "Number of concurrent download threads."},
};

// Identity of the file a configuration object was read from. The modification time alone can
// miss a second write within one clock tick, so the inode (every write renames a new file into
// place) and the size take part too.
struct FileStamp {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t mtime_ns;
  bool operator==(const FileStamp&) const = default;
};

// Returns nullopt when stat fails, as for a missing file; read_config then never reuses its cache
// for that path.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// One change made in memory to the process-wide object: where it went and what it holds.
struct Override {
  std::string section;
  std::string key;
  std::string value;
};

// The single object behind read_config; its fields are read and written only with `mutex` held.
struct ConfigCache {
  std::mutex mutex;
  std::shared_ptr<IniConfig> config;
  std::filesystem::path path;
  // The stamp of the file when `config` was read, or nullopt when the read found no file, which
  // makes the next read_config read the file again.
  std::optional<FileStamp> stamp;
  // Changes made in memory to the process-wide object (the command-line overrides), for the
  // settings file at `path`. Every re-read of that file applies them again, so what one command
  // line chose stays in force whatever happens to the file meanwhile.
  std::vector<Override> overrides;
};

// Overrides are applied in recorded order, and a section missing from the fresh contents is
// created before its key is set.
void apply_overrides(IniConfig& config, const std::vector<Override>& overrides) {
  for (const auto& change : overrides) {
    if (!config.has_section(change.section)) config.add_section(change.section);
    config.set(change.section, change.key, change.value);
  }
}

ConfigCache& cache() {
  static ConfigCache instance;
  return instance;
}

// Uses $HOME when it is set and non-empty, else the password entry of the real user id, else the
// root directory.
std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// A name without a dot is refused before the registry is searched, so split_name always finds a
// dot in names that pass through here.
const SettingEntry& registry_entry(std::string_view name) {
  if (name.find('.') == std::string_view::npos)
    throw VeldraMgmtOperationError(fmt::format("The setting name '{}' is not valid.", name));
  for (const auto& entry : REGISTRY)
    if (entry.name == name) return entry;
  throw VeldraMgmtOperationError(
      fmt::format("Veldra Management configuration has no setting named '{}'.", name));
}

// For example, "defaults.library_id" gives {"defaults", "library_id"}.
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  auto dot = name.find('.');
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The search resumes after the inserted profile name, so a profile that itself contains the
// placeholder cannot cause an endless loop.
std::string substitute_placeholder(std::string_view text, const std::string& profile) {
  std::string out(text);
  for (auto at = out.find(PROFILE_PLACEHOLDER); at != std::string::npos;
       at = out.find(PROFILE_PLACEHOLDER, at + profile.size()))
    out.replace(at, PROFILE_PLACEHOLDER.size(), profile);
  return out;
}

// Declared ahead because prefix_list and stored_or_default call each other.
std::string stored_or_default(const SettingEntry& entry, const IniConfig& config);

// Where a setting lives: its dependency's prefixes, the dependency's value put into the section
// format, then the setting's own section word, joined with blanks.
std::vector<std::string> prefix_list(const SettingEntry& entry, const IniConfig& config) {
  // Take defaults.library_id, which depends on defaults.nimbra_profile_name. That setting has no
  // dependency and the format "profile-{}". With no stored profile, its default "(default)" gives
  // ["profile-(default)"], and section_of turns this into "profile-(default) defaults".
  if (entry.depends_on.empty()) return {};
  const SettingEntry& dependency = registry_entry(entry.depends_on);
  std::vector<std::string> prefixes = prefix_list(dependency, config);
  std::string value = stored_or_default(dependency, config);
  std::string formatted(dependency.section_format);
  // Only the first "{}" is filled; a format without one is pushed as it stands.
  if (auto at = formatted.find("{}"); at != std::string::npos) formatted.replace(at, 2, value);
  prefixes.push_back(std::move(formatted));
  return prefixes;
}

// Each prefix is followed by one blank, then comes the setting's own section word. A setting with
// no dependency lives in its bare section word, such as "settings".
std::string section_of(const SettingEntry& entry, const IniConfig& config) {
  std::string section;
  for (const auto& prefix : prefix_list(entry, config)) section += prefix + ' ';
  return section + std::string(split_name(entry.name).first);
}

// The profile name is resolved through get_setting on the same object, so a stored or overridden
// profile is used.
std::string default_of(const SettingEntry& entry, const IniConfig& config) {
  if (entry.default_value.find(PROFILE_PLACEHOLDER) == std::string_view::npos)
    return std::string(entry.default_value);
  return substitute_placeholder(entry.default_value,
                                get_setting("defaults.nimbra_profile_name", &config));
}

// A key present in the computed section wins even when its value is empty; only an absent key
// falls back to the default.
std::string stored_or_default(const SettingEntry& entry, const IniConfig& config) {
  auto stored = config.get(section_of(entry, config), split_name(entry.name).second);
  return stored ? *stored : default_of(entry, config);
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

bool has_bracket(std::string_view text) { return text.find_first_of("[]") != text.npos; }

// The settings file is line-based, keeps no blanks around a value and writes each section name
// between "[" and "]": a value or section that breaks these rules would come back different, or
// make the whole file unreadable, so it is refused before anything is written.
void check_storable(const SettingEntry& entry, const std::string& section,
                    const std::string& value) {
  // Each refusal throws, so no later check runs once one has failed.
  auto refuse = [&](const std::string& reason) {
    throw VeldraMgmtOperationError(fmt::format(
        "The value of '{}' cannot be stored in the settings file: {}", entry.name, reason));
  };
  if (has_line_break(value)) refuse("it contains a line break.");
  // Only the first and last characters are tested for blank space; an empty value passes.
  if (!value.empty() && (std::isspace(static_cast<unsigned char>(value.front())) ||
                         std::isspace(static_cast<unsigned char>(value.back()))))
    refuse("it begins or ends with blank space, which the file does not keep.");
  // A section holding a line break is left out of the message so that the message stays on one
  // line.
  if (has_line_break(section) || has_bracket(section))
    refuse(fmt::format("its section '{}' would hold a line break, \"[\" or \"]\".",
                       has_line_break(section) ? std::string("(with a line break)") : section));
  // Settings that others depend on name their sections.
  for (const auto& dependent : REGISTRY) {
    // Only when another setting depends on this one does its value become part of a section name.
    // For example, a profile value "a]b" would name "profile-a]b" and is refused.
    if (dependent.depends_on != entry.name) continue;
    std::string formatted(entry.section_format);
    if (auto at = formatted.find("{}"); at != std::string::npos) formatted.replace(at, 2, value);
    if (has_bracket(formatted))
      refuse(
          fmt::format("it would name the section '{}', and a section name cannot hold \"[\" "
                      "or \"]\".",
                      formatted));
  }
}

// For a file named "config" this gives "config.tmp" or "config.lock"; an existing extension is
// replaced, not appended to.
std::filesystem::path sibling_with_extension(const std::filesystem::path& path,
                                             std::string_view extension) {
  auto sibling = path;
  sibling.replace_extension(extension);
  return sibling;
}

// Closes a descriptor on every path out of a scope.
class UniqueFd {
 public:
  // Takes ownership of a descriptor; a negative value, as from a failed open, is never closed.
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads errno as it stands at the call, so it must run before anything else can change errno.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

#ifdef _WIN32
void reset_directory_permissions(const std::filesystem::path& directory);
#endif

// One attempt of the locked write: under the exclusive lock of the lock file, `update` turns the
// file's current contents into the text to store (or nullopt: nothing to write), which goes to
// the temporary file and replaces the settings file in one rename.
template <typename Update>
void locked_write_attempt(const std::filesystem::path& path, Update&& update) {
  // The temporary file sits beside the target so that the rename stays within one directory.
  auto temporary = sibling_with_extension(path, ".tmp");
#ifdef _WIN32
  // On Windows no lock file is taken: the directory's access list is reset, then the write and
  // rename run without a lock.
  reset_directory_permissions(path.parent_path());
  try {
    if (auto text = update()) {
      write_file_in_place(temporary, *text, O_TRUNC);
      std::filesystem::rename(temporary, path);
    }
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    throw;
  }
#else
  // The lock file is created when needed and never removed. Its descriptor is closed on every way
  // out, which also releases the lock when an exception leaves.
  UniqueFd lock(
      ::open(sibling_with_extension(path, ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) throw_errno(sibling_with_extension(path, ".lock").string());
  // The wait is retried when a signal interrupts it; any other failure throws system_error, which
  // locked_write retries.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw_errno("lock " + sibling_with_extension(path, ".lock").string());
  }
  try {
    // update runs with the lock held, so the file it reads cannot change under it. A nullopt
    // result leaves the file untouched.
    if (auto text = update()) {
      write_file_in_place(temporary, *text, O_TRUNC);
      // The rename replaces the target in one step, so readers see either the old file or the
      // whole new one. On failure, the temporary file is unlinked below.
      if (::rename(temporary.c_str(), path.c_str()) != 0) throw_errno(path.string());
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  ::flock(lock.get(), LOCK_UN);
#endif
}

// The file a settings path names: a symbolic link (a settings file kept in a dotfiles
// repository, say) is followed, so writes replace its target and the link stays.
std::filesystem::path resolve_links(std::filesystem::path path) {
  // Follows at most 40 links in a row, then reports ELOOP. A relative target is resolved against
  // the link's own folder. A link that cannot be read ends the walk at that path.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  throw std::system_error(ELOOP, std::generic_category(), path.string());
}

template <typename Update>
void locked_write(const std::filesystem::path& settings_path, Update&& update) {
  const auto path = resolve_links(settings_path);
  // A bare file name has an empty parent, so "." is passed instead of an empty path.
  std::filesystem::create_directories(path.parent_path().empty() ? "." : path.parent_path());
  for (int attempt = 1;; ++attempt) {
    try {
      // Only system_error is retried; other exceptions, such as refusals from the update, pass
      // straight out.
      locked_write_attempt(path, update);
      return;
    } catch (const std::system_error& error) {
      if (attempt == WRITE_ATTEMPTS)
        throw VeldraMgmtOperationError(fmt::format("Failed to write config after {} attempts: {}",
                                                   WRITE_ATTEMPTS, error.what()));
      // Attempts 1 to 4 are followed by pauses of 0.1, 0.2, 0.4 and 0.8 seconds; a fifth failure
      // throws with the last error's text.
      auto pause = WRITE_BACKOFF_SECONDS * (1 << (attempt - 1));
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
  }
}

}  // namespace

const std::vector<SettingEntry>& setting_registry() { return REGISTRY; }

// Only "~" on its own or followed by "/" is expanded; "~name/..." and all other paths come back
// unchanged.
std::filesystem::path expand_user(std::string_view path) {
  if (path == "~") return home_directory();
  if (path.starts_with("~/")) return home_directory() / std::filesystem::path(path.substr(2));
  return std::filesystem::path(path);
}

// Looked up on every call, so changing the variable during the process moves both reads and
// writes.
std::filesystem::path get_config_file_path() {
  if (const char* value = std::getenv(CONFIG_FILE_PATH_ENV.data()); value && *value)
    return expand_user(value);
  return home_directory() / ".veldra-mgmt" / "config";
}

std::string get_cache_directory() { return (home_directory() / ".veldra-mgmt" / "cache").string(); }

std::string get_log_directory() { return (home_directory() / ".veldra-mgmt" / "logs").string(); }

// The cache is reused only for the same path with a matching stamp. Otherwise the file is parsed
// anew, and an object is built empty when read_file yields nothing.
std::shared_ptr<IniConfig> read_config() {
  auto path = get_config_file_path();
  auto& cached = cache();
  std::lock_guard lock(cached.mutex);
  if (cached.config && cached.stamp && cached.path == path && stamp_of(path) == cached.stamp)
    return cached.config;
  auto stamp = stamp_of(path);
  auto parsed = IniConfig::read_file(path.string());
  auto fresh = std::make_shared<IniConfig>(parsed ? std::move(*parsed) : IniConfig{});
  if (cached.path != path) cached.overrides.clear();  // another settings file, another choice
  // Recorded overrides are laid over the fresh contents, so a command-line choice survives
  // re-reads caused by other writers.
  apply_overrides(*fresh, cached.overrides);
  cached.config = std::move(fresh);
  cached.path = path;
  // With no parsed file the stamp stays empty, so a file created later is picked up by the next
  // call.
  cached.stamp = parsed ? stamp : std::nullopt;
  return cached.config;
}

// With no object given, the process-wide one is fetched, and `holder` keeps it alive during the
// lookup.
std::string get_setting(std::string_view name, const IniConfig* config) {
  const SettingEntry& entry = registry_entry(name);
  std::shared_ptr<IniConfig> holder;
  if (!config) config = (holder = read_config()).get();
  return stored_or_default(entry, *config);
}

std::string get_setting_default(std::string_view name, const IniConfig* config) {
  const SettingEntry& entry = registry_entry(name);
  std::shared_ptr<IniConfig> holder;
  if (!config) config = (holder = read_config()).get();
  return default_of(entry, *config);
}

void set_setting(std::string_view name, const std::string& value, IniConfig* config) {
  const SettingEntry& entry = registry_entry(name);
  auto key = split_name(name).second;
  if (config) {
    std::string section = section_of(entry, *config);
    {
      auto& cached = cache();
      std::lock_guard lock(cached.mutex);
      // Only changes to the cached process-wide object are recorded as overrides; any other object
      // is changed on its own.
      if (cached.config.get() == config) {
        IniConfig probe;  // a value the INI layer refuses is not remembered either
        probe.add_section("probe");
        probe.set("probe", key, value);
        // An earlier override of the same section and key is dropped, so each pair appears once
        // and the newest value is the one applied again.
        std::erase_if(cached.overrides, [&](const Override& change) {
          return change.section == section && change.key == key;
        });
        cached.overrides.push_back({section, std::string(key), value});
      }
    }
    // An unchanged value returns early; otherwise the section is created when missing and the key
    // set.
    if (config->has_section(section) && config->get_raw(section, key) == value) return;
    if (!config->has_section(section)) config->add_section(section);
    config->set(section, key, value);
    return;
  }

  // The section follows the process's view (a profile chosen on the command line included).
  auto shared = read_config();
  // The section is fixed here, before the lock, so a profile change written by another process
  // meanwhile does not move this write.
  std::string section = section_of(entry, *shared);
  // Reject a bad value before anything touches the disk.
  check_storable(entry, section, value);
  {
    // A throwaway object lets the INI layer refuse the key or value, and any exception from set
    // leaves here before the file is opened.
    IniConfig probe;
    probe.add_section("probe");
    probe.set("probe", key, value);
  }

  auto path = get_config_file_path();
  bool in_sync = false;
  bool wrote = false;
  locked_write(path, [&]() -> std::optional<std::string> {
    auto& cached = cache();
    // The stamp is taken under the file lock, before this write. If it equals the cached stamp,
    // the process-wide object still reflects the file as it is now.
    auto before = stamp_of(path);
    {
      std::lock_guard lock(cached.mutex);
      in_sync = cached.config == shared && cached.path == path && cached.stamp == before;
    }
    // The file is re-read under the lock and only this key changes in it, so settings written
    // meanwhile by other processes survive and in-memory overrides never reach the file.
    auto on_disk = IniConfig::read_file(path.string()).value_or(IniConfig{});
    // When the value on disk is already equal, nothing is written and `wrote` stays false.
    if (on_disk.has_section(section) && on_disk.get_raw(section, key) == value) return std::nullopt;
    if (!on_disk.has_section(section)) on_disk.add_section(section);
    on_disk.set(section, key, value);
    wrote = true;
    return on_disk.to_string();
  });

  // The process-wide object takes the value whether or not the file changed.
  if (!shared->has_section(section)) shared->add_section(section);
  shared->set(section, key, value);
  // The object in memory is the file plus its overrides: keep it current unless another writer
  // changed the file since it was read, in which case the next read picks up their change.
  if (wrote && in_sync) {
    auto& cached = cache();
    std::lock_guard lock(cached.mutex);
    // A refreshed stamp lets the next read_config reuse this object instead of re-reading the file
    // just written. The identity check skips the refresh if another read replaced the cached
    // object meanwhile.
    if (cached.config == shared) cached.stamp = stamp_of(path);
  }
}

void write_config(const IniConfig& config) {
  // Links are followed as in a locked write, but no lock, temporary file or retry is used.
  auto path = resolve_links(get_config_file_path());
  std::filesystem::create_directories(path.parent_path().empty() ? "." : path.parent_path());
  std::error_code ec;
  // The old file is removed first, with errors ignored, so that the O_EXCL create below does not
  // meet an existing file.
  std::filesystem::remove(path, ec);
#ifdef _WIN32
  reset_directory_permissions(path.parent_path());
  write_file_in_place(path, config.to_string(), O_TRUNC);
#else
  write_file_in_place(path, config.to_string(), O_EXCL);
#endif
}

// The value is matched in ASCII lower case, so "YES" and "Off" are accepted.
bool str2bool(std::string_view value) {
  const std::string lowered = ascii_lower(value);
  for (std::string_view word : {"1", "on", "yes", "true"})
    if (lowered == word) return true;
  for (std::string_view word : {"0", "no", "off", "false"})
    if (lowered == word) return false;
  // The message quotes the lower-cased text, not the value as given.
  throw std::invalid_argument(fmt::format("'{}' is not a valid boolean string value", lowered));
}

#ifdef _WIN32
// Leaves the settings directory to the current user, Administrators and SYSTEM, with full
// control inherited by files and sub-directories.
void reset_directory_permissions(const std::filesystem::path& directory) {
  // Collects the command's output. Failing to start the command always throws, but a non-zero exit
  // throws only when output is wanted, so the removals and grants below fail quietly.
  auto run = [](const std::string& command, std::string* output) {
    FILE* pipe = _popen(command.c_str(), "r");
    if (!pipe) throw std::system_error(errno, std::generic_category(), "icacls");
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe))
      if (output) *output += buf;
    int status = _pclose(pipe);
    if (status != 0 && output)
      throw std::system_error(EIO, std::generic_category(), "icacls failed");
  };
  auto quote = [](const std::string& s) { return "\"" + s + "\""; };
  const std::string dir = directory.string();
  std::string listing;
  run("icacls " + quote(dir), &listing);
  char user_buf[256];
  DWORD user_len = sizeof user_buf;
  std::string user = GetUserNameA(user_buf, &user_len) ? std::string(user_buf) : std::string();
  // Splits an entry into an optional domain before a backslash, a principal and the rest after the
  // first colon; lines that do not match are skipped.
  static const std::regex line_pattern(R"(^(?:([^\\]+)\\)?([^:]+):(.*)$)");
  std::vector<std::string> removals;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // The listing's first line starts with the directory path itself; that prefix is cut off
    // before the line is matched.
    if (line.rfind(dir, 0) == 0) line = line.substr(dir.size());
    auto first = line.find_first_not_of(" \t\r");
    auto last = line.find_last_not_of(" \t\r");
    auto trimmed =
        first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    std::smatch m;
    if (!std::regex_match(trimmed, m, line_pattern)) continue;
    std::string domain = m[1].str(), principal = m[2].str();
    std::string qualified = domain.empty() ? std::string() : domain + "\\" + principal;
    // The current user is compared by bare name and the two kept groups by qualified name; every
    // other principal is queued for removal.
    if (principal != user && qualified != "BUILTIN\\Administrators" &&
        qualified != "NT AUTHORITY\\SYSTEM")
      removals.push_back(principal);
  }
  // A removal that fails is ignored, so the remaining entries are still tried.
  for (const auto& principal : removals) {
    try {
      run("icacls " + quote(dir) + " /remove " + quote(principal), nullptr);
    } catch (...) {
    }
  }
  // Grants full control to the user, Administrators and SYSTEM, inherited by files (OI) and
  // folders (CI), and applies it down the tree with /T; a failure is ignored.
  try {
    run("icacls " + quote(dir) + " /grant " + quote(user + ":(OI)(CI)(F)") + " /grant " +
            quote("Administrators:(OI)(CI)(F)") + " /grant " + quote("SYSTEM:(OI)(CI)(F)") + " /T",
        nullptr);
  } catch (...) {
  }
}
#endif

}  // namespace veldra::client::config
