#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini.hpp"

namespace veldra::client::config {

using veldra::IniConfig;
using veldra::IniInterpolationError;
using veldra::IniParseError;

inline constexpr std::string_view CONFIG_FILE_PATH_ENV = "VELDRA_MGMT_CONFIG_FILE_PATH";

// One registered setting: its default (may hold "{nimbra_profile_name}"), the setting it depends
// on, and the section format that dependency's value is put into.
struct SettingEntry {
  std::string_view name;
  std::string_view default_value;
  std::string_view depends_on;
  std::string_view section_format;
  std::string_view description;
};

// Every setting that exists, in the order `config show` lists them.
const std::vector<SettingEntry>& setting_registry();

// The settings file: $VELDRA_MGMT_CONFIG_FILE_PATH when set and non-empty ("~" expanded),
// else ~/.veldra-mgmt/config. Evaluated on every call.
std::filesystem::path get_config_file_path();
std::string get_cache_directory();
std::string get_log_directory();

// The process-wide configuration object, re-read when the file on disk has changed since the
// last read (in-memory changes to the earlier object are then dropped).
std::shared_ptr<IniConfig> read_config();

// "section.key" settings. Unknown or malformed names raise VeldraMgmtOperationError.
std::string get_setting(std::string_view name, const IniConfig* config = nullptr);
std::string get_setting_default(std::string_view name, const IniConfig* config = nullptr);

// With a configuration object, changes that object only (command-line overrides). Without one,
// stores the value in the settings file: under the writers' lock the file is re-read and only
// this setting changes in it, so overrides held in memory never reach the file and concurrent
// writers of other settings keep their changes; the process-wide object gets the change too.
// A value equal to the stored one writes nothing. A value the file cannot hold (a line break,
// blanks around it, a section name with "[" or "]") raises VeldraMgmtOperationError and writes
// nothing. A settings path that is a symbolic link keeps the link: its target is replaced.
//
// Changes made in memory to the process-wide object (from `read_config`) are remembered: every
// later re-read of the same settings file applies them again.
void set_setting(std::string_view name, const std::string& value, IniConfig* config = nullptr);

// Plain, unlocked write of a whole configuration object (library surface).
void write_config(const IniConfig& config);

// "1", "on", "yes", "true" / "0", "no", "off", "false", in any case; anything else raises
// std::invalid_argument "'<value>' is not a valid boolean string value".
bool str2bool(std::string_view value);

// "~" and "~/..." become the home directory ($HOME, else the password database).
std::filesystem::path expand_user(std::string_view path);

}  // namespace veldra::client::config
