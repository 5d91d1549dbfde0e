// In-process cost of reading settings: a cached read, and a read after the file changed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "client/config/config_file.hpp"

namespace {

namespace config = veldra::client::config;

std::filesystem::path prepare_settings_file() {
  auto dir = std::filesystem::temp_directory_path() / "veldra-bench-settings";
  std::filesystem::create_directories(dir);
  auto path = dir / "config";
  std::ofstream(path) << "[defaults]\nnimbra_profile_name = dev\n\n[profile-dev defaults]\n"
                         "library_id = lib-1\nproject_id = project-1\n\n[settings]\n"
                         "log_level = INFO\n\n";
  setenv("VELDRA_MGMT_CONFIG_FILE_PATH", path.c_str(), 1);
  return path;
}

void BM_get_setting_cached(benchmark::State& state) {
  prepare_settings_file();
  for (auto _ : state) benchmark::DoNotOptimize(config::get_setting("defaults.project_id"));
}
BENCHMARK(BM_get_setting_cached);

void BM_get_setting_after_change(benchmark::State& state) {
  auto path = prepare_settings_file();
  for (auto _ : state) {
    state.PauseTiming();
    // A rename of a fresh copy, as every writer does, gives the file a new identity.
    auto copy = path;
    copy += ".new";
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(copy, path);
    state.ResumeTiming();
    benchmark::DoNotOptimize(config::get_setting("defaults.project_id"));
  }
}
BENCHMARK(BM_get_setting_after_change);

}  // namespace
