// The download engine against a running nimbra-local, for bench/download.sh. Uses the Nimbra
// profile "bench" and the bucket in $BENCH_BUCKET.
//
//   bench_download_engine put SRC_DIR ROOT_PREFIX MANIFEST_KEY
//       stores every file of SRC_DIR under its content key and the manifest (not timed)
//   bench_download_engine get ROOT_PREFIX MANIFEST_KEY DEST [fsync|nofsync]
//       downloads the manifest into DEST; prints "<seconds> <peak RSS in KiB>"
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread_pool.hpp"
#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/cask_object_store.hpp"
#include "job_attachments/download.hpp"
#include "vireo/cask.hpp"

namespace ja = veldra::job_attachments;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const char* bucket_env = std::getenv("BENCH_BUCKET");
  // A missing $BENCH_BUCKET or too few arguments prints the usage note and exits with 2.
  if (argc < 5 || !bucket_env) {
    std::cerr << "usage: see the head of bench/download_engine.cpp\n";
    return 2;
  }
  const std::string bucket = bucket_env, command = argv[1];
  // Any std::exception from either command prints its message and exits with 1.
  try {
    auto session = std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = "bench"});
    auto store =
        std::make_shared<ja::CaskObjectStore>(std::make_shared<vireo::CaskClient>(session), bucket);
    if (command == "put" && argc == 5) {
      const fs::path source = argv[2];
      const std::string prefix = argv[3];
      std::vector<fs::path> files;
      // Only regular files are collected; directories and other entries are left out.
      for (const auto& item : fs::recursive_directory_iterator(source))
        if (item.is_regular_file()) files.push_back(item.path());
      std::mutex mutex;
      std::vector<ja::ManifestPath> entries;
      std::int64_t total = 0;
      {
        // Eight threads hash and upload the files; the inner block ends only after wait, so every
        // upload and entry is done before the manifest is built.
        veldra::ThreadPool pool({.threads = 8, .name = "put"});
        for (const auto& file : files)
          (void)pool.submit([&, file] {
            const std::string hash = ja::hash_file(file.string());
            const auto size = fs::file_size(file);
            // Each file is stored under ROOT_PREFIX/Data/<hash>.xxh128, so identical files land on
            // the same key.
            store->put_file(prefix + "/Data/" + hash + ".xxh128", {file, 0, size});
            // Modification time in microseconds since the file clock's epoch.
            const auto mtime = std::chrono::duration_cast<std::chrono::microseconds>(
                                   fs::last_write_time(file).time_since_epoch())
                                   .count();
            // entries and total are shared by all tasks, so both are updated under the mutex.
            std::lock_guard lock(mutex);
            // The manifest path is relative to SRC_DIR and uses forward slashes.
            entries.push_back({fs::relative(file, source).generic_string(), hash,
                               static_cast<std::int64_t>(size), mtime});
            total += static_cast<std::int64_t>(size);
          });
        pool.wait();
      }
      // The manifest, holding all entries and the summed size, is stored under MANIFEST_KEY last.
      store->put(argv[4], ja::AssetManifest(ja::HashAlgorithm::XXH128, entries, total).encode());
      return 0;
    }
    if (command == "get" && (argc == 5 || argc == 6)) {
      // fsync stays on unless a fifth argument is given and is exactly "nofsync"; the global
      // option is set before the downloader is built.
      ja::download_engine_options().fsync_files = argc == 5 || std::string(argv[5]) != "nofsync";
      // The time covers building the downloader as well as the download.
      const auto started = std::chrono::steady_clock::now();
      ja::SingleManifestDownloader downloader(
          {.caskBucketName = bucket, .rootPrefix = argv[2], .projectId = "bench"}, argv[3],
          fs::absolute(argv[4]).string(), store);
      downloader.download(ja::FileConflictResolution::SKIP);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // ru_maxrss is the process's peak resident size over the whole run, put phase included.
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      std::cout << seconds << ' ' << usage.ru_maxrss << '\n';
      return 0;
    }
    std::cerr << "usage: see the head of bench/download_engine.cpp\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
}
