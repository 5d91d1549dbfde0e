// The cost of a wrapped no-op operation with telemetry on (the sender never leaves its first
// send, so the queue fills and the rest is the recording path itself).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "client/api/telemetry.hpp"

namespace {

namespace api = veldra::client::api;

void BM_wrapped_noop(benchmark::State& state) {
  auto home = std::filesystem::temp_directory_path() / "veldra-bench-telemetry";
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("VELDRA_MGMT_OPT_OUT");
  api::set_telemetry_transport_for_new_clients(
      {.send =
           [](const api::Json&, const std::atomic<bool>& abort) {
             while (!abort.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
           },
       .user_id = [] { return std::optional<std::string>("bench-user"); },
       .library_id = [] { return std::optional<std::string>("bench-library"); }});
  api::reset_telemetry_client();
  api::get_library_telemetry_client();
  for (auto _ : state)
    benchmark::DoNotOptimize(api::record_combined_telemetry("list_libraries", [] { return 1; }));
  api::reset_telemetry_client();
}
BENCHMARK(BM_wrapped_noop);

}  // namespace
