// The upload engine with the Veldra service of nimbra-local: the state monitor reads the asset's
// upload state, the data worker keeps the multipart record there, and a paused multipart upload
// resumes from the record the service returns.
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "client/api/asset_sessions.hpp"
#include "client/api/client_context.hpp"
#include "client/api/engine_clients.hpp"
#include "client/api/engine_context.hpp"
#include "client/api/resource_operation_api_client.hpp"
#include "client/api/sessions.hpp"
#include "client/config/config_file.hpp"
#include "e2e/platform_fixture.hpp"
#include "job_attachments/asset_manager.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/cask_object_store.hpp"
#include "job_attachments/exceptions.hpp"

namespace veldra::testing {
namespace {

using nlohmann::json;
namespace api = veldra::client::api;
namespace config = veldra::client::config;
namespace ja = veldra::job_attachments;
namespace fs = std::filesystem;

constexpr std::uint64_t PART = 1048576;

class upload_service : public PlatformTest {
 protected:
  // A fresh client, session caches and quick retries for each test.
  api::ScopedClientContext context_;

  upload_service() {
    context_->http.retry_base = std::chrono::milliseconds(5);
    config::set_setting("defaults.nimbra_profile_name", "local");
    project_ = api::invoke_asset_operation(json{{"projectName", "Uploads"}}, nullptr,
                                           api::ResourceOp::POST, {}, api::Resource::PROJECTS);
    asset_ = api::invoke_asset_operation(
        json{{"assetName", "big"},
             {"manifestObjectKey", project_["manifestPrefix"].get<std::string>() + "/m_input"}},
        nullptr, api::ResourceOp::POST, {.project_id = project_id()}, api::Resource::ASSETS);
  }
  std::string project_id() const { return project_["projectId"]; }
  std::string asset_id() const { return asset_["assetId"]; }
  std::string root_prefix() const { return project_["rootPrefix"]; }

  void set_upload_state(const std::string& state) {
    vireo::ServiceClient control(session_, "_control", config_, "control");
    control.send_json({.operation = "SetUploadState",
                       .method = "PUT",
                       .path = "/assets/" + asset_id() + "/upload-state",
                       .headers = {{"content-type", "application/json"}},
                       .body = json{{"uploadState", state}}.dump()});
  }
  // A write session for the asset, as the asset operations make it.
  ja::StoreSession write_session() {
    return api::cask_store_session(api::get_asset_session(api::AccessRequestOp::WRITE,
                                                          api::AccessLocation::MANIFEST_AND_DATA,
                                                          project_id(), asset_id()));
  }
  // An uploader on the asset's write session, with the configured settings.
  std::shared_ptr<ja::CaskAssetUploader> make_uploader() {
    ja::EngineContext context = api::make_engine_context();
    context.store_session = write_session();
    return std::make_shared<ja::CaskAssetUploader>(std::move(context));
  }
  const ja::UploadServiceCalls service_ = api::upload_service_calls();

  json project_, asset_;
  TempDir files_, cache_;
};

TEST_F(upload_service, the_monitor_reads_the_state_set_at_the_service) {
  ja::UploadStateMonitor monitor(nullptr, project_id(), asset_id(), service_);
  struct Case {
    std::string state;
    bool paused, cancelled;
  } cases[] = {{"UPLOADING", false, false},
               {"PAUSED", true, false},
               {"CANCELING", false, true},
               {"COMPLETE", false, false}};
  for (const auto& c : cases) {
    set_upload_state(c.state);
    monitor.check_once();
    EXPECT_EQ(monitor.is_paused(), c.paused) << c.state;
    EXPECT_EQ(monitor.is_cancelled(), c.cancelled) << c.state;
    EXPECT_EQ(monitor.get_last_state(), c.state);
  }
  // An asset the service does not know counts as cancelled.
  ja::UploadStateMonitor gone(nullptr, project_id(), "asset-unknown", service_);
  gone.check_once();
  EXPECT_TRUE(gone.is_cancelled());
  EXPECT_EQ(gone.get_last_state(), "CANCELED");
}

TEST_F(upload_service, the_worker_keeps_the_record_in_the_form_the_store_expects) {
  ja::UpdateMultipartUploadDataWorker worker(nullptr, project_id(), asset_id(), service_);
  ja::MultipartUploadData record = {
      {"multipartUploadId", "u-1"},
      {"caskUploadKey", "k"},
      {"filePath", "/tmp/f"},
      {"fileSize", 3 * PART},
      {"completedParts", json::array({{{"PartNumber", 1}, {"ETag", "\"e1\""}}})},
      {"partsSize", PART},
      {"totalParts", 3},
      {"lastCompletedPartNumber", 1}};
  worker.update_multipart_upload_data_immediately(record);
  auto answer = ja::get_upload_data(service_, project_id(), asset_id());
  ASSERT_TRUE(answer.contains("multipartUploadData")) << answer.dump();
  const auto& part = answer["multipartUploadData"]["completedParts"].at(0);
  EXPECT_EQ(part.dump(), R"({"PartNumber":1,"ETag":"\"e1\""})");
  EXPECT_EQ(answer["multipartUploadData"]["lastCompletedPartNumber"], 1);
  // The empty record clears it.
  worker.update_multipart_upload_data_immediately(ja::MultipartUploadData::object());
  EXPECT_TRUE(
      ja::get_upload_data(service_, project_id(), asset_id())["multipartUploadData"].empty());
}

// The record of the parts reaches the service when the upload stops, however long its worker's
// interval: a resume sends no part the store already holds.
TEST_F(upload_service, a_paused_multipart_upload_resumes_from_the_services_record) {
  const std::string bytes = [] {
    std::string out(9 * PART + 11, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131) >> 7);
    return out;
  }();
  const fs::path path = files_ / "big.bin";
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string key = root_prefix() + "/Data/" + ja::hash_data(bytes) + ".xxh128";

  auto uploader = make_uploader();
  uploader->set_small_file_threshold(PART);
  uploader->set_part_size(PART);
  ja::UploadStateMonitor monitor(nullptr, project_id(), asset_id(), service_, 0.02);
  // No tick after the first push: only the push on stop carries the parts.
  ja::UpdateMultipartUploadDataWorker worker(nullptr, project_id(), asset_id(), service_, 600);
  ja::AssetManifest manifest(
      ja::HashAlgorithm::XXH128,
      {{"big.bin", ja::hash_data(bytes), static_cast<std::int64_t>(bytes.size()), 0}},
      static_cast<std::int64_t>(bytes.size()));

  // Slow parts, so the pause lands during the second batch: it is set once the store holds the
  // first batch.
  limit_receive_rate(4 * PART);
  const long long parts_before = store_writes("UploadPart");
  std::atomic<bool> paused{false};
  std::thread pauser([&] {
    for (int i = 0; i < 2000; ++i) {
      if (store_writes("UploadPart") - parts_before >= 4) {
        set_upload_state("PAUSED");
        paused = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  try {
    uploader->upload_input_files(manifest, bucket_, files_.path(), root_prefix() + "/Data", nullptr,
                                 cache_.path(), std::nullopt, &monitor, &worker);
  } catch (const ja::AssetSyncPausedOrCancelledError&) {
  }
  pauser.join();
  limit_receive_rate(0);
  ASSERT_TRUE(paused);
  auto data = ja::get_upload_data(service_, project_id(), asset_id())["multipartUploadData"];
  const long long stored_parts = store_writes("UploadPart") - parts_before;
  if (stored_parts == 10) GTEST_SKIP() << "the upload finished before the pause was seen";
  ASSERT_GE(stored_parts, 4);
  EXPECT_EQ(data.value("completedParts", json::array()).size(),
            static_cast<std::size_t>(stored_parts));
  EXPECT_EQ(data.value("lastCompletedPartNumber", 0), stored_parts);
  EXPECT_TRUE(
      cask_client().list_objects_v2(bucket_, key, 1).value("Contents", json::array()).empty());

  // A new run resumes from the service's record: the object is whole, no part went twice.
  set_upload_state("UPLOADING");
  ja::UploadStateMonitor resumed_monitor(nullptr, project_id(), asset_id(), service_, 0.02);
  ja::UpdateMultipartUploadDataWorker resumed_worker(nullptr, project_id(), asset_id(), service_,
                                                     0.02);
  auto resumer = make_uploader();
  resumer->set_small_file_threshold(PART);
  resumer->set_part_size(PART);  // parts below the store's minimum are this test's own
  ja::CaskAssetManager manager({bucket_, root_prefix(), project_id()}, resumer);
  auto summary =
      manager.resume_upload_asset(files_.path(), {{path.string(), key}}, {}, bucket_, data,
                                  cache_.path(), {}, &resumed_monitor, &resumed_worker);
  EXPECT_EQ(summary.processed_bytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(cask_client().get_object_bytes(bucket_, key), bytes);
  EXPECT_EQ(store_writes("UploadPart") - parts_before, 10);
  EXPECT_TRUE(
      ja::get_upload_data(service_, project_id(), asset_id())["multipartUploadData"].empty());
}

}  // namespace
}  // namespace veldra::testing
