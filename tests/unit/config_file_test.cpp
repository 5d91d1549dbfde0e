/*
 * Exercises the settings file layer through its public calls: get_setting and set_setting resolve
 * names against a registry of sixteen settings, read an INI file under the home directory or at
 * the path in VELDRA_MGMT_CONFIG_FILE_PATH, and save by writing a private temporary file beside it
 * under a lock file, then renaming it into place. read_config hands back one shared object while
 * the file is unchanged. set_setting given that object changes only memory, and those changes
 * survive rereads of a file replaced elsewhere, while plain set_setting calls also write the file.
 * Values the file cannot hold are refused before anything is written.
 */
#include "client/config/config_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace veldra::client::config {
namespace {

using veldra::testing::read_text;
using veldra::testing::ScopedEnv;
using veldra::testing::ScopedHome;
using veldra::testing::write_text;

// The location get_config_file_path must return when the environment variable is unset or empty.
std::filesystem::path default_config_path(const ScopedHome& home) {
  return home.path() / ".veldra-mgmt" / "config";
}

// Keeps the permission bits plus the set-id and sticky bits and drops the file type bits, so a
// result compares directly with 0600; after a failed stat the zeroed struct yields 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(config_file, locations_follow_home_and_the_environment_variable) {
  ScopedHome home;
  EXPECT_EQ(get_config_file_path(), default_config_path(home));
  // The cache and log directories sit beside the default file, under .veldra-mgmt.
  EXPECT_EQ(get_cache_directory(), (home.path() / ".veldra-mgmt" / "cache").string());
  EXPECT_EQ(get_log_directory(), (home.path() / ".veldra-mgmt" / "logs").string());
  {
    // A leading "~" in the variable is expanded to the home directory, so the path resolves to
    // <home>/elsewhere/settings.ini.
    ScopedEnv env("VELDRA_MGMT_CONFIG_FILE_PATH", "~/elsewhere/settings.ini");
    EXPECT_EQ(get_config_file_path(), home.path() / "elsewhere" / "settings.ini");
    // The cache and log directories never move with it.
    EXPECT_EQ(get_log_directory(), (home.path() / ".veldra-mgmt" / "logs").string());
  }
  // An empty value counts as unset, and the default path comes back.
  ScopedEnv empty("VELDRA_MGMT_CONFIG_FILE_PATH", "");
  EXPECT_EQ(get_config_file_path(), default_config_path(home));
}

TEST(config_file, missing_file_reads_as_defaults_in_registry_order) {
  ScopedHome home;
  const auto& registry = setting_registry();
  // The count and the first and last names pin the registry's order, which the loop below follows.
  ASSERT_EQ(registry.size(), 16u);
  EXPECT_EQ(registry.front().name, "veldra-portal-desktop.path");
  EXPECT_EQ(registry.back().name, "settings.download_max_workers");
  // With no file present, every setting reads as its registered default.
  for (const auto& entry : registry) EXPECT_EQ(get_setting(entry.name), entry.default_value);
  EXPECT_EQ(get_setting("defaults.nimbra_profile_name"), "(default)");
  EXPECT_EQ(get_setting("settings.conflict_resolution"), "NOT_SELECTED");
  // Reading alone never creates the settings directory.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".veldra-mgmt"));
}

TEST(config_file, bad_names_give_the_two_messages) {
  ScopedHome home;
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"loglevel", "The setting name 'loglevel' is not valid."},
      {"settings.colour",
       "Veldra Management configuration has no setting named 'settings.colour'."},
  };
  // A name with no section part ("loglevel") gets the first message, and a dotted name absent from
  // the registry gets the second; get, set and get-default all check names the same way.
  for (const auto& c : cases) {
    // The unary plus turns each captureless lambda into a plain function pointer, so all three
    // have one type and fit a single initializer list.
    for (auto call :
         {+[](const char* n) { get_setting(n); }, +[](const char* n) { set_setting(n, "x"); },
          +[](const char* n) { get_setting_default(n); }}) {
      try {
        call(c.name);
        // Reached only when the call did not throw.
        ADD_FAILURE() << c.name;
      } catch (const VeldraMgmtOperationError& error) {
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
}

// defaults.library_id is stored in the section "profile-<name> defaults", where the name is the
// current defaults.nimbra_profile_name; with profile dev the read finds L1.
TEST(config_file, profile_bound_settings_live_in_the_profile_section) {
  ScopedHome home;
  write_text(default_config_path(home),
             "[defaults]\nnimbra_profile_name = dev\n\n[profile-dev defaults]\nlibrary_id = L1\n\n"
             "[profile-(default) defaults]\nlibrary_id = L0\n\n");
  EXPECT_EQ(get_setting("defaults.library_id"), "L1");

  // After the switch to prod there is no "profile-prod defaults" section, so the read gives an
  // empty string.
  set_setting("defaults.nimbra_profile_name", "prod");
  EXPECT_EQ(get_setting("defaults.library_id"), "");
  // The save creates the prod section and puts the key in it, followed by the blank line that ends
  // each section.
  set_setting("defaults.project_id", "P1");
  EXPECT_NE(read_text(default_config_path(home)).find("[profile-prod defaults]\nproject_id = P1\n"),
            std::string::npos);

  // A copy of the shared object: after its profile becomes "(default)" its reads use
  // "profile-(default) defaults", while the file and the shared object stay on prod.
  IniConfig in_memory = *read_config();
  set_setting("defaults.nimbra_profile_name", "(default)", &in_memory);
  EXPECT_EQ(get_setting("defaults.library_id", &in_memory), "L0");
  EXPECT_EQ(get_setting("defaults.library_id"), "");  // the file still says prod
}

TEST(config_file, an_empty_stored_value_does_not_fall_back_to_the_default) {
  ScopedHome home;
  // A key present with nothing after "=" reads as an empty string; only an absent key takes the
  // default.
  write_text(default_config_path(home), "[settings]\nlog_level =\n");
  EXPECT_EQ(get_setting("settings.log_level"), "");
  EXPECT_EQ(get_setting_default("settings.log_level"), "WARNING");
}

TEST(config_file, first_save_creates_a_private_file_and_lock) {
  ScopedHome home;
  // The first save writes only the changed section, followed by a blank line.
  set_setting("settings.auto_accept", "true");
  auto path = default_config_path(home);
  EXPECT_EQ(read_text(path), "[settings]\nauto_accept = true\n\n");
  // The file and its lock are created with mode 0600, and the temporary file is gone after the
  // rename.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home.path() / ".veldra-mgmt" / "config.lock"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".veldra-mgmt" / "config.tmp"));
  EXPECT_EQ(get_setting("settings.auto_accept"), "true");
}

TEST(config_file, saving_the_stored_value_writes_nothing) {
  ScopedHome home;
  // Saving a value equal to the stored one must leave the file untouched: the same inode, since no
  // rename replaced it, and the old modification time.
  set_setting("settings.log_level", "INFO");
  auto path = default_config_path(home);
  // An old modification time: a rewrite would replace it, however soon it came.
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  // Sets both the access and modification times to 1000 seconds after the epoch, with no
  // nanoseconds.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  struct stat before {};
  ::stat(path.c_str(), &before);
  set_setting("settings.log_level", "INFO");
  struct stat after {};
  ::stat(path.c_str(), &after);
  // A rewrite by rename would give the path a new inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 0);
}

TEST(config_file, a_file_changed_elsewhere_is_read_again) {
  ScopedHome home;
  auto path = default_config_path(home);
  write_text(path, "[settings]\nlog_level = INFO\n");
  auto first = read_config();
  EXPECT_EQ(read_config(), first);  // unchanged file: the same object
  // The change goes into the shared object only; the file still lacks settings.output, yet
  // get_setting sees JSON because it reads through that same object.
  set_setting("settings.output", "JSON", first.get());
  EXPECT_EQ(get_setting("settings.output"), "JSON");

  // Another process replaces the file (same size, same second: only its identity changes).
  auto other = path;
  // The new content is written beside the file and renamed over it, so the path gets a new inode
  // while its size and modification second can match the old ones.
  other += ".other";
  write_text(other, "[settings]\nlog_level = DEBU\n");
  std::filesystem::rename(other, path);
  // The changed identity makes the next read parse the file again.
  EXPECT_EQ(get_setting("settings.log_level"), "DEBU");
  // A change made in memory to the process's object (a command-line override) stays in force.
  EXPECT_EQ(get_setting("settings.output"), "JSON");
}

TEST(config_file, overrides_stay_in_force_whatever_the_file_does) {
  ScopedHome home;
  auto path = default_config_path(home);
  // First run: no settings file, so every read finds nothing on disk.
  auto config = read_config();
  // Overrides on the process's shared object, as command-line options would set them.
  set_setting("defaults.nimbra_profile_name", "p", config.get());
  set_setting("defaults.project_id", "P1", config.get());
  EXPECT_EQ(get_setting("defaults.nimbra_profile_name"), "p");

  // The run's first save creates the file (a new telemetry identifier, say)...
  set_setting("telemetry.identifier", "tid-1");
  // The save wrote the file, and the override still reads back afterwards.
  EXPECT_EQ(get_setting("defaults.nimbra_profile_name"), "p");
  // ...and another process replaces it.
  auto other = path;
  other += ".other";
  write_text(other, "[defaults]\nnimbra_profile_name = q\n\n[settings]\nlog_level = INFO\n");
  std::filesystem::rename(other, path);
  // A name with no override takes its value from the replaced file.
  EXPECT_EQ(get_setting("settings.log_level"), "INFO");
  // Names with an override keep their in-memory values over the file's q.
  EXPECT_EQ(get_setting("defaults.nimbra_profile_name"), "p");
  EXPECT_EQ(get_setting("defaults.project_id"), "P1");
  // The file itself still holds q, so the override was never written.
  EXPECT_EQ(IniConfig::parse(read_text(path)).get("defaults", "nimbra_profile_name"), "q");

  // Another settings file is another configuration: the overrides do not follow.
  ScopedEnv elsewhere("VELDRA_MGMT_CONFIG_FILE_PATH", (home.path() / "other.ini").string());
  // A different settings path gives a different configuration, so the profile is back to its
  // default, "(default)".
  EXPECT_EQ(get_setting("defaults.nimbra_profile_name"), "(default)");
}

TEST(config_file, values_the_file_cannot_hold_are_refused_and_nothing_is_written) {
  ScopedHome home;
  auto path = default_config_path(home);
  // The file content that each refused call below must leave unchanged.
  const std::string before = "[defaults]\nnimbra_profile_name = dev\n\n";
  write_text(path, before);
  const std::string prefix =
      "The value of 'defaults.nimbra_profile_name' cannot be stored in the "
      "settings file: ";
  // Each case pairs a setting and a value the INI file could not round-trip with the exact
  // message. A line break (\n or \r) would end the value and could begin a new line, such as a
  // section header. A "[" or "]" in a profile name would break the section header built from it.
  // Leading or trailing blanks are not kept by the file.
  struct Case {
    const char* name;
    std::string value;
    std::string message;
  } cases[] = {
      {"defaults.nimbra_profile_name", "dev\n[settings]", prefix + "it contains a line break."},
      {"defaults.project_id", "a\rb",
       "The value of 'defaults.project_id' cannot be stored in the settings file: it contains a "
       "line break."},
      {"defaults.nimbra_profile_name", "a]b",
       prefix + "it would name the section 'profile-a]b', and a section name cannot hold \"[\" "
                "or \"]\"."},
      {"defaults.nimbra_profile_name", "[x",
       prefix + "it would name the section 'profile-[x', and a section name cannot hold \"[\" "
                "or \"]\"."},
      {"settings.output", " JSON",
       "The value of 'settings.output' cannot be stored in the settings file: it begins or ends "
       "with blank space, which the file does not keep."},
  };
  for (const auto& c : cases) {
    try {
      set_setting(c.name, c.value);
      ADD_FAILURE() << c.value;
    } catch (const VeldraMgmtOperationError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // Each refusal comes before any write, so the file is byte for byte as before.
    EXPECT_EQ(read_text(path), before);
  }

  // A profile chosen in memory whose section the file cannot hold stops a later save.
  set_setting("defaults.nimbra_profile_name", "x]", read_config().get());
  // library_id is profile-bound, so this save would need the section "profile-x]" and is refused.
  EXPECT_THROW(set_setting("defaults.library_id", "L1"), VeldraMgmtOperationError);
  EXPECT_EQ(read_text(path), before);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "config.tmp"));
}

TEST(config_file, a_symbolic_link_to_the_settings_is_kept_and_its_target_replaced) {
  ScopedHome home;
  auto path = default_config_path(home);
  const auto target = home.path() / "dotfiles" / "veldra.ini";
  write_text(target, "[settings]\nlog_level = INFO\n\n");
  std::filesystem::create_directories(path.parent_path());
  // A relative link, resolved against its own directory .veldra-mgmt, to the real file in
  // dotfiles.
  std::filesystem::create_symlink("../dotfiles/veldra.ini", path);

  set_setting("settings.output", "JSON");
  ASSERT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(std::filesystem::read_symlink(path), "../dotfiles/veldra.ini");
  // The save rewrites the file the link points to, adding the new key to the existing section.
  EXPECT_EQ(read_text(target), "[settings]\nlog_level = INFO\noutput = JSON\n\n");
  // The replaced target also gets mode 0600.
  EXPECT_EQ(mode_of(target), 0600u);
  // The temporary file was made beside the target and renamed over it.
  EXPECT_FALSE(std::filesystem::exists(target.parent_path() / "veldra.tmp"));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "config.tmp"));

  // write_config goes through the link too and replaces the whole content of the target.
  write_config(IniConfig::parse("[settings]\nlog_level = DEBUG\n"));
  ASSERT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_text(target), "[settings]\nlog_level = DEBUG\n\n");

  // A link whose target does not exist yet: the first save creates the target.
  std::filesystem::remove(target);
  // With the target removed the link dangles, and the save still writes through it.
  set_setting("settings.output", "VERBOSE");
  ASSERT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_text(target), "[settings]\noutput = VERBOSE\n\n");
}

TEST(config_file, overrides_in_memory_never_reach_the_file) {
  ScopedHome home;
  auto path = default_config_path(home);
  write_text(path, "[defaults]\nnimbra_profile_name = dev\n\n");
  auto config = read_config();
  // What --profile, --project-id and --yes do for one command.
  set_setting("defaults.nimbra_profile_name", "staging", config.get());
  set_setting("defaults.project_id", "project-override", config.get());
  set_setting("settings.auto_accept", "true", config.get());

  // A library save during that command (telemetry id, discovered library).
  set_setting("telemetry.identifier", "tid-1");
  set_setting("defaults.library_id", "lib-9");

  auto on_disk = IniConfig::parse(read_text(path));
  // The file keeps the profile it had, and the profile, project and auto-accept overrides never
  // appear in it.
  EXPECT_EQ(on_disk.get("defaults", "nimbra_profile_name"), "dev");
  EXPECT_EQ(on_disk.get("settings", "auto_accept"), std::nullopt);
  // The project override is absent even from the staging section that the profile override names.
  EXPECT_EQ(on_disk.get("profile-staging defaults", "project_id"), std::nullopt);
  // An ordinary save lands in the file.
  EXPECT_EQ(on_disk.get("telemetry", "identifier"), "tid-1");
  // Saved where the running command works: the profile chosen for it.
  EXPECT_EQ(on_disk.get("profile-staging defaults", "library_id"), "lib-9");

  // The process keeps its overrides and sees its own saves.
  EXPECT_EQ(read_config(), config);
  // The overrides still read back, along with the process's own saves.
  EXPECT_EQ(get_setting("defaults.project_id"), "project-override");
  EXPECT_EQ(get_setting("settings.auto_accept"), "true");
  EXPECT_EQ(get_setting("telemetry.identifier"), "tid-1");
}

// Three forked processes each set a different setting forty times; if one process's save lost
// another's change, a final value would differ from "40".
TEST(config_file, concurrent_writers_of_different_settings_lose_nothing) {
  ScopedHome home;
  constexpr int ROUNDS = 40;
  const char* names[] = {"telemetry.identifier", "defaults.library_id", "settings.log_level"};
  std::vector<pid_t> children;
  for (const char* name : names) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child reports a throwing save through its exit status.
      int status = 0;
      try {
        for (int i = 1; i <= ROUNDS; ++i) set_setting(name, std::to_string(i));
      } catch (...) {
        status = 1;
      }
      // _exit ends the child without running exit handlers or the test framework's cleanup in the
      // forked copy.
      _exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Every child must have exited normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The parent reads the file after all the children have ended; each setting must hold its last
  // round.
  for (const char* name : names) EXPECT_EQ(get_setting(name), std::to_string(ROUNDS)) << name;
}

TEST(config_file, environment_path_names_its_temporary_and_lock_files) {
  ScopedHome home;
  // For a path given by the variable, the lock and temporary files are named from its stem in the
  // same directory: veldra.ini gives veldra.lock and veldra.tmp, just as config gives config.lock.
  ScopedEnv env("VELDRA_MGMT_CONFIG_FILE_PATH", (home.path() / "conf" / "veldra.ini").string());
  set_setting("settings.output", "JSON");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "conf" / "veldra.ini"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "conf" / "veldra.lock"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "conf" / "veldra.tmp"));
}

TEST(config_file, a_failed_write_keeps_the_previous_file) {
  ScopedHome home;
  auto path = default_config_path(home);
  write_text(path, "[settings]\nlog_level = INFO\n");
  // The temporary file cannot be created: a directory stands in its place.
  std::filesystem::create_directories(home.path() / ".veldra-mgmt" / "config.tmp" / "blocker");
  try {
    set_setting("settings.log_level", "DEBUG");
    ADD_FAILURE() << "write succeeded";
  } catch (const VeldraMgmtOperationError& error) {
    // A directory at config.tmp makes every attempt fail; the message names the five attempts, and
    // the underlying cause follows the colon.
    EXPECT_TRUE(std::string(error.what()).starts_with("Failed to write config after 5 attempts: "))
        << error.what();
  }
  // The original file stays exactly as it was.
  EXPECT_EQ(read_text(path), "[settings]\nlog_level = INFO\n");
}

TEST(config_file, an_unreadable_file_is_never_overwritten) {
  ScopedHome home;
  auto path = default_config_path(home);
  // A key repeated within one section makes the file unparseable.
  const std::string broken = "[settings]\nlog_level = INFO\nlog_level = DEBUG\n";
  write_text(path, broken);
  EXPECT_THROW(get_setting("settings.log_level"), IniParseError);
  // A save must read the file first, so it fails with the same parse error instead of replacing
  // the unreadable file.
  EXPECT_THROW(set_setting("telemetry.identifier", "x"), IniParseError);
  EXPECT_EQ(read_text(path), broken);
}

TEST(config_file, a_stray_percent_is_refused_before_writing) {
  ScopedHome home;
  // A lone "%" is refused with invalid_argument before anything is written, so the file is never
  // created.
  EXPECT_THROW(set_setting("defaults.project_id", "100%"), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(default_config_path(home)));
  // "%%" is accepted and reads back as a single "%".
  set_setting("defaults.project_id", "100%%");
  EXPECT_EQ(get_setting("defaults.project_id"), "100%");
}

TEST(config_file, plain_write_replaces_the_file_privately) {
  ScopedHome home;
  auto path = default_config_path(home);
  write_text(path, "[old]\nkey = value\n");
  // perms::all is 0777, so the mode check below shows that write_config resets the permissions
  // when it replaces the file.
  std::filesystem::permissions(path, std::filesystem::perms::all);
  auto config = IniConfig::parse("[settings]\nlog_level = ERROR\n");
  write_config(config);
  // write_config replaces the old content entirely, here dropping [old].
  EXPECT_EQ(read_text(path), "[settings]\nlog_level = ERROR\n\n");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(config_file, str2bool_knows_the_boolean_words) {
  // Boolean words are matched without regard to case.
  for (const char* word : {"1", "on", "yes", "true", "Yes", "TRUE"}) EXPECT_TRUE(str2bool(word));
  for (const char* word : {"0", "no", "off", "false", "Off"}) EXPECT_FALSE(str2bool(word));
  try {
    str2bool("Maybe");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    // The error quotes the word in lower case: "Maybe" becomes 'maybe'.
    EXPECT_STREQ(error.what(), "'maybe' is not a valid boolean string value");
  }
}

}  // namespace
}  // namespace veldra::client::config
