// The hash cache with 100,000 entries: warm lookups (hits and misses) and puts, one
// transaction each, as the hashing workers make them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "job_attachments/caches/caches.hpp"

namespace {

namespace ja = veldra::job_attachments;
constexpr int ENTRIES = 100'000;

// Spreads the frames over 500 shot directories, so i = 1234 gives shot_234/frame_001234.exr; any i
// of ENTRIES or more names a path that was never put.
std::string path_of(int i) {
  return fmt::format("/data/project/renders/shot_{:03d}/frame_{:06d}.exr", i % 500, i);
}

ja::HashCache& filled_cache() {
  // A function-local static, so the 100,000 puts run once, on first use, and all three benchmarks
  // share the filled cache; remove_all first makes each run start from an empty directory, and
  // enter is called before any put.
  static std::unique_ptr<ja::HashCache> cache = [] {
    auto dir = std::filesystem::temp_directory_path() / "veldra-bench-hash-cache";
    std::filesystem::remove_all(dir);
    auto created = std::make_unique<ja::HashCache>(dir);
    created->enter();
    for (int i = 0; i < ENTRIES; ++i)
      created->put_entry({path_of(i), ja::HashAlgorithm::XXH128, fmt::format("{:032x}", i),
                          "2024-06-18 12:00:00"});
    return created;
  }();
  return *cache;
}

void BM_hash_cache_lookup_hit(benchmark::State& state) {
  auto& cache = filled_cache();
  int i = 0;
  for (auto _ : state) {
    auto entry = cache.get_entry(path_of(i), ja::HashAlgorithm::XXH128);
    if (!entry) state.SkipWithError("miss");
    // Steps through the indices as 0, 7919, 15838, … modulo 100,000 instead of in order; since
    // 7919 shares no factor with 100,000, every entry is reached before any repeats.
    i = (i + 7919) % ENTRIES;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_hash_cache_lookup_hit)->Unit(benchmark::kMicrosecond);

void BM_hash_cache_lookup_miss(benchmark::State& state) {
  auto& cache = filled_cache();
  int i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(cache.get_entry(path_of(ENTRIES + i++), ja::HashAlgorithm::XXH128));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_hash_cache_lookup_miss)->Unit(benchmark::kMicrosecond);

void BM_hash_cache_put(benchmark::State& state) {
  auto& cache = filled_cache();
  int i = 0;
  for (auto _ : state) {
    // Each put goes to a path that is already filled, with digest i + 1 in place of the stored i.
    cache.put_entry({path_of(i), ja::HashAlgorithm::XXH128, fmt::format("{:032x}", i + 1),
                     "2024-06-18 12:00:01"});
    i = (i + 7919) % ENTRIES;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_hash_cache_put)->Unit(benchmark::kMicrosecond);

}  // namespace
