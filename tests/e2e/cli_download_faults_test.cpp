// `asset download` through the built binary on assets and hosts that go wrong: a manifest that no
// writer of this system produces, and a destination that takes fewer bytes than the asset holds.
#include <filesystem>
#include <vector>

#include "client/api/client_context.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "e2e/cli_fixture.hpp"
#include "job_attachments/asset_manifests/asset_manifest.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/asset_metadata/asset_metadata.hpp"

namespace veldra::testing {
namespace {

namespace fs = std::filesystem;
namespace api = veldra::client::api;
namespace ja = veldra::job_attachments;
using nlohmann::json;

struct Entry {
  std::string path;
  std::string content;
};

class cli_download_faults : public CliTest {
 protected:
  // A fresh client, session caches and quick retries for each test.
  api::ScopedClientContext context_;

  cli_download_faults() {
    context_->http.retry_base = std::chrono::milliseconds(5);
    project_ = api::invoke_asset_operation(json{{"projectName", "Faults"}}, nullptr,
                                           api::ResourceOp::POST, {}, api::Resource::PROJECTS);
    set_default_project(project_["projectId"]);
    fs::create_directories(destination());
  }

  fs::path destination() const { return data_.path() / "out"; }

  // Stores the entries as they are, in this order (a path may come twice), with the metadata
  // document, and registers the asset; returns its id.
  std::string plant(const std::string& name, const std::vector<Entry>& entries) {
    auto store = cask_client();
    const std::string root = project_["rootPrefix"];
    auto data_key = [&](const std::string& hash) { return root + "/Data/" + hash + ".xxh128"; };
    const std::string id = "asset-" + ja::hash_data(name + "#id");
    std::vector<ja::ManifestPath> paths;
    std::vector<std::string> names;
    std::int64_t total = 0;
    for (const auto& entry : entries) {
      const std::string hash = ja::hash_data(entry.content);
      store.put_object(bucket_, data_key(hash), {.data = entry.content});
      const auto size = static_cast<std::int64_t>(entry.content.size());
      paths.push_back({entry.path, hash, size, 1700000000000000});
      names.push_back(entry.path);
      total += size;
    }
    const std::string metadata = ja::AssetMetadata::create_initial(name, id, project_["projectId"],
                                                                   names, "tester", 1700000000, {})
                                     .encode();
    const std::string metadata_hash = ja::hash_data(metadata);
    store.put_object(bucket_, data_key(metadata_hash), {.data = metadata});
    paths.push_back({std::string(ja::METADATA_SENTINEL), metadata_hash,
                     static_cast<std::int64_t>(metadata.size()), 1700000000000000});
    total += static_cast<std::int64_t>(metadata.size());
    const std::string manifest =
        ja::AssetManifest(ja::HashAlgorithm::XXH128, std::move(paths), total).encode();
    const std::string manifest_key =
        project_["manifestPrefix"].get<std::string>() + "/" + ja::hash_data(name) + "_input";
    store.put_object(bucket_, manifest_key, {.data = manifest});
    api::invoke_asset_operation(json{{"assetName", name},
                                     {"manifestObjectKey", manifest_key},
                                     {"manifestHash", ja::hash_data(manifest)},
                                     {"assetId", id}},
                                nullptr, api::ResourceOp::POST,
                                {.project_id = project_["projectId"]}, api::Resource::ASSETS);
    return id;
  }

  std::vector<std::string> download_args(const std::string& id) const {
    return {"asset", "download", "--asset-id", id, "--destination", destination().string()};
  }

  json project_;
};

// Two entries for one path leave no single content for the file: the download fails before it
// writes anything, naming the path.
TEST_F(cli_download_faults, a_manifest_listing_a_path_twice_is_refused) {
  const std::string id =
      plant("Twice", {{"d1/a.txt", "first\n"}, {"b.txt", "bee\n"}, {"d1/a.txt", "second\n"}});
  auto ran = run(download_args(id));
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("The path d1/a.txt is listed more than once in the manifest"),
            std::string::npos)
      << ran.out;
  EXPECT_TRUE(fs::is_empty(destination()));
}

// The destination's file-size limit (a full disk) fails the write with EFBIG: the command reports
// the file and the reason and ends with status 1, instead of dying of SIGXFSZ, and nothing stands
// under the file's name. The limit is set by a shell between this test and the binary, so the
// binary starts with the signal's default action, as from a user's shell.
TEST_F(cli_download_faults, a_file_size_limit_fails_the_file_with_a_message) {
  const std::string id =
      plant("Large", {{"small.txt", "small\n"}, {"big.bin", std::string(4 << 20, 'b')}});
  std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 2048 && exec \"$0\" \"$@\"",
                                   VELDRA_MGMT_BIN};
  for (const auto& arg : download_args(id)) argv.push_back(arg);
  ProcessOptions options;
  options.env.emplace("HOME", home_.path().string());
  options.env.emplace("VELDRA_MGMT_CONFIG_FILE_PATH", std::nullopt);
  options.env.emplace("VELDRA_MGMT_OPT_OUT", "true");
  auto ran = run_process(argv, options);
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("big.bin"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("File too large"), std::string::npos) << ran.out;
  EXPECT_FALSE(fs::exists(destination() / "big.bin"));
  EXPECT_EQ(read_text(destination() / "small.txt"), "small\n");
  std::vector<std::string> left;
  for (const auto& item : fs::recursive_directory_iterator(destination()))
    left.push_back(item.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"small.txt"});
}

}  // namespace
}  // namespace veldra::testing
