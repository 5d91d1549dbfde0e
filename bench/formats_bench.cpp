// Encode and decode of large manifests; the entry counts show whether both stay linear.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "job_attachments/asset_manifests/asset_manifest.hpp"

namespace {

namespace ja = veldra::job_attachments;

// Builds entries in descending n, so for entries = 3 the paths come as n = 3, 2, 1; each has the
// hash of n's decimal text, size 1000 + n, and total is the sum of the sizes.
ja::AssetManifest make_manifest(std::int64_t entries) {
  std::vector<ja::ManifestPath> paths;
  paths.reserve(static_cast<std::size_t>(entries));
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < entries; ++i) {
    // Reverse order, so that encode has real sorting to do.
    std::int64_t n = entries - i;
    // n % 997 spreads the frames over 997 shot directories.
    paths.push_back({fmt::format("renders/shot_{:04d}/frame_{:07d}.exr", n % 997, n),
                     ja::hash_data(std::to_string(n)), 1000 + n, 1700000000000000 + n});
    total += 1000 + n;
  }
  return ja::AssetManifest(ja::HashAlgorithm::XXH128, std::move(paths), total);
}

void BM_manifest_encode(benchmark::State& state) {
  const auto original = make_manifest(state.range(0));
  for (auto _ : state) {
    // The copy is made outside timing, so each timed encode starts again from the unsorted
    // manifest.
    state.PauseTiming();
    auto manifest = original;
    state.ResumeTiming();
    benchmark::DoNotOptimize(manifest.encode());
  }
  // Together with Complexity(), the two sizes let the library fit how the time grows with the
  // entry count.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_manifest_encode)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_manifest_decode(benchmark::State& state) {
  auto manifest = make_manifest(state.range(0));
  // The text is encoded once, outside the loop, so only decoding is timed.
  const std::string text = manifest.encode();
  for (auto _ : state) benchmark::DoNotOptimize(ja::decode_manifest(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_manifest_decode)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
