// Runs the upload engine on a folder, as a process of its own: the kill test stops it with
// SIGKILL mid-upload, and bench/engine.sh times it.
//
//   upload_engine_driver hash   --root DIR --cache DIR
//   upload_engine_driver upload --root DIR --cache DIR --bucket B --prefix P
//                               [--profile local] [--multiplier N] [--threshold BYTES]
//                               [--part-size BYTES]
//
// Prints one JSON line with the phases' seconds and counts; exits 1 with the error otherwise.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ini.hpp"
#include "job_attachments/asset_manager.hpp"
#include "job_attachments/cask_object_store.hpp"
#include "vireo/cask.hpp"
#include "vireo/session.hpp"

namespace ja = veldra::job_attachments;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: upload_engine_driver hash|upload --root DIR --cache DIR ...\n";
    return 2;
  }
  std::string mode = argv[1];
  std::map<std::string, std::string> args = {{"--profile", "local"}, {"--multiplier", "20"}};
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  try {
    fs::path root = args.at("--root");
    fs::path cache = args.at("--cache");
    ja::EngineContext context;
    context.upload_settings = {.small_file_threshold_multiplier = args["--multiplier"],
                               .cask_max_pool_connections = "50"};
    // Hashing needs no credentials: the profile is read only when the upload asks for a store.
    std::string profile = args["--profile"];
    ja::StoreSession store_session{
        .make_store = [profile](const std::string& bucket) -> std::shared_ptr<ja::ObjectStore> {
          auto session =
              std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = profile});
          return std::make_shared<ja::CaskObjectStore>(std::make_shared<vireo::CaskClient>(session),
                                                       bucket);
        },
        .account_id = {}};
    context.store_session = store_session;
    auto uploader = std::make_shared<ja::CaskAssetUploader>(std::move(context));
    if (args.count("--threshold"))
      uploader->set_small_file_threshold(std::stoull(args["--threshold"]));
    if (args.count("--part-size")) uploader->set_part_size(std::stoull(args["--part-size"]));
    ja::CaskAssetManager manager({args.count("--bucket") ? args["--bucket"] : "bucket",
                                  args.count("--prefix") ? args["--prefix"] : "root", "project"},
                                 uploader);

    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    auto group =
        manager.prepare_paths_for_upload(files, {}, {}, std::nullopt, false, root.string());
    auto [hashing, manifests] = manager.hash_assets_and_create_manifest(
        group.asset_groups, group.total_input_files, group.total_input_bytes, cache);
    nlohmann::json out = {{"files", group.total_input_files},
                          {"bytes", group.total_input_bytes},
                          {"hash_seconds", seconds_since(start)},
                          {"hashed", hashing.processed_files},
                          {"hash_cache_hits", hashing.skipped_files}};
    if (mode == "upload") {
      start = std::chrono::steady_clock::now();
      auto [summary, attachments] =
          manager.upload_assets(manifests, ja::UploadAssetsOptions{.cask_check_cache_dir = cache});
      out["upload_seconds"] = seconds_since(start);
      out["uploaded_files"] = summary.processed_files;
      out["uploaded_bytes"] = summary.processed_bytes;
      out["skipped_files"] = summary.skipped_files;
      out["manifest"] = attachments.manifests.at(0).inputManifestPath.value_or("");
    } else if (mode != "hash") {
      std::cerr << "unknown mode " << mode << "\n";
      return 2;
    }
    std::cout << out.dump() << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
