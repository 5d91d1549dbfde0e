/*
 * Test helpers that keep filesystem and environment effects inside one scope. TempDir creates a
 * private directory with mkdtemp and deletes it recursively when destroyed. ScopedHome owns a
 * TempDir, saves HOME and VELDRA_MGMT_CONFIG_FILE_PATH, points HOME at the directory and unsets
 * the other variable; its destructor restores both. ScopedEnv does the same save, set and restore
 * for a single variable, and an unset variable (nullopt) is kept distinct from an empty one.
 * read_text and write_text copy whole files byte for byte.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veldra::testing {
namespace {

// A nullopt result means the variable is unset, and put_env turns that back into unsetenv rather
// than setting an empty value.
std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veldra-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so once it succeeds the pattern buffer holds
  // the created directory's name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added back to the top directory before removal, so a test that stripped
  // them still gets the directory deleted. The error_code overloads keep the destructor from
  // throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedHome::ScopedHome()
    : saved_home_(get_env("HOME")), saved_config_path_(get_env("VELDRA_MGMT_CONFIG_FILE_PATH")) {
  put_env("HOME", dir_.path().string());
  put_env("VELDRA_MGMT_CONFIG_FILE_PATH", std::nullopt);
}

ScopedHome::~ScopedHome() {
  put_env("HOME", saved_home_);
  put_env("VELDRA_MGMT_CONFIG_FILE_PATH", saved_config_path_);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(get_env(name_)) {
  put_env(name_, value);
}

ScopedEnv::~ScopedEnv() { put_env(name_, saved_); }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Streaming rdbuf copies the whole file. If the file cannot be opened, nothing is copied and the
  // result is an empty string.
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // Missing parent directories are created first, and trunc discards any earlier content.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace veldra::testing
