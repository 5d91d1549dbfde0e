// A client process for the download tests: downloads one manifest of the bucket into a
// directory with the profile "local" of $HOME, so that a test can kill it mid-download.
//
//   download_driver BUCKET ROOT_PREFIX MANIFEST_KEY DEST SKIP|OVERWRITE|CREATE_COPY
#include <iostream>

#include "job_attachments/cask_object_store.hpp"
#include "job_attachments/download.hpp"
#include "vireo/cask.hpp"
#include "vireo/session.hpp"

int main(int argc, char** argv) {
  namespace ja = veldra::job_attachments;
  if (argc != 6) {
    std::cerr << "usage: download_driver BUCKET ROOT_PREFIX MANIFEST_KEY DEST POLICY\n";
    return 2;
  }
  try {
    auto session = std::make_shared<vireo::Session>(vireo::SessionOptions{.profile_name = "local"});
    auto store = std::make_shared<ja::CaskObjectStore>(std::make_shared<vireo::CaskClient>(session),
                                                       argv[1]);
    auto policy = ja::file_conflict_resolution_from_name(argv[5]);
    if (!policy) throw std::invalid_argument(std::string("unknown policy ") + argv[5]);
    ja::SingleManifestDownloader downloader(
        ja::EngineContext{}, {.caskBucketName = argv[1], .rootPrefix = argv[2], .projectId = "p"},
        argv[3], argv[4], store);
    auto summary = downloader.download(*policy);
    std::cout << summary.processed_files << " downloaded, " << summary.skipped_files
              << " skipped\n";
    return 0;
  } catch (const std::exception& error) {
    std::cout << error.what() << "\n";
    return 1;
  }
}
