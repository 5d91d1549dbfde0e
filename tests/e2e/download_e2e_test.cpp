// The download engine against nimbra-local: objects are put with the store interface, then
// downloaded through per-partition scoped credentials, by this process or by a driver process.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "e2e/platform_fixture.hpp"
#include "job_attachments/asset_manifests/hash.hpp"
#include "job_attachments/cask_object_store.hpp"
#include "job_attachments/download.hpp"
#include "support/file_size_limit.hpp"

extern char** environ;

namespace veldra::testing {
namespace {

namespace ja = veldra::job_attachments;
namespace fs = std::filesystem;

// Both the data keys built by data_key and MANIFEST_KEY begin with this prefix, and the driver
// process is given the same prefix as an argument, so both download paths look in the same place.
constexpr const char* ROOT_PREFIX = "proj";
constexpr const char* MANIFEST_KEY = "proj/Manifests/m_input";

// Builds deterministic bytes from a size and a seed, so a test can rebuild a file's content, or
// make different content of the same length by changing only the seed.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 2654435761u + seed * 40503u) >> 11);
  return bytes;
}

// Counts the reads that reach the store beneath.
class CountingStore : public ja::ObjectStore {
 public:
  // Every scoped store the fixture hands out shares the fixture's one counter through this
  // reference, and the counter is atomic so reads made from several threads are all counted.
  CountingStore(std::shared_ptr<ja::ObjectStore> inner, std::atomic<int>& reads)
      : inner_(std::move(inner)), reads_(reads) {}
  std::string put(const std::string& k, std::string_view d, const ja::PutOptions& o) override {
    return inner_->put(k, d, o);
  }
  std::string put_file(const std::string& k, const ja::FileSlice& s,
                       const ja::PutOptions& o) override {
    return inner_->put_file(k, s, o);
  }
  std::string create_multipart(const std::string& k) override {
    return inner_->create_multipart(k);
  }
  std::string upload_part(const std::string& k, const std::string& u, int n, const ja::FileSlice& s,
                          const ja::TransferOptions& o) override {
    return inner_->upload_part(k, u, n, s, o);
  }
  std::string complete_multipart(const std::string& k, const std::string& u,
                                 const std::vector<ja::CompletedPart>& p, bool i) override {
    return inner_->complete_multipart(k, u, p, i);
  }
  void abort_multipart(const std::string& k, const std::string& u) override {
    inner_->abort_multipart(k, u);
  }
  ja::ListPage list(const std::string& p, int m, const std::optional<std::string>& t) override {
    return inner_->list(p, m, t);
  }
  ja::ObjectInfo head(const std::string& k) override { return inner_->head(k); }
  // Only get and get_to_sink increment the counter, so reads_ counts object reads; listing, head
  // and writes pass through uncounted.
  std::string get(const std::string& k, const std::optional<ja::ByteRange>& r) override {
    ++reads_;
    return inner_->get(k, r);
  }
  void get_to_sink(const std::string& k, const ja::ByteSink& s,
                   const std::optional<ja::ByteRange>& r, const ja::TransferOptions& o) override {
    ++reads_;
    inner_->get_to_sink(k, s, r, o);
  }
  std::string presign_get(const std::string& k, std::chrono::seconds e) override {
    return inner_->presign_get(k, e);
  }

 private:
  std::shared_ptr<ja::ObjectStore> inner_;
  std::atomic<int>& reads_;
};

// mtime is in microseconds since the epoch: expect_tree turns st_mtim into microseconds before
// comparing it with this value.
struct SourceFile {
  std::string path;
  std::string content;
  std::int64_t mtime;
};

// Collects only non-directory entries, as paths relative to root, and sorts them. Hidden partial
// files are included, so comparing the result with a sorted list of expected paths also catches
// leftovers.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (!item.is_directory()) out.push_back(fs::relative(item.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class download : public PlatformTest {
 protected:
  // admin_ acts with the fixture's own session. It publishes the objects and the manifest, and the
  // downloader is given it as its base store.
  download() {
    admin_ = std::make_shared<ja::CaskObjectStore>(
        std::make_shared<vireo::CaskClient>(session_, config_), bucket_);
  }

  ja::ProjectSettings settings() const {
    return {.caskBucketName = bucket_, .rootPrefix = ROOT_PREFIX, .projectId = "p"};
  }

  // Puts every file's content under its content key and the manifest under MANIFEST_KEY.
  void publish(const std::vector<SourceFile>& files) {
    std::vector<ja::ManifestPath> entries;
    std::int64_t total = 0;
    for (const auto& f : files) {
      // The content key comes from the hash of the bytes, so two files with equal content share
      // one object.
      const std::string hash = ja::hash_data(f.content);
      admin_->put(data_key(hash), f.content);
      entries.push_back({f.path, hash, static_cast<std::int64_t>(f.content.size()), f.mtime});
      total += static_cast<std::int64_t>(f.content.size());
    }
    // total is the sum of all file sizes, e.g. 6 bytes for a.txt plus 0 bytes for empty gives 6.
    admin_->put(MANIFEST_KEY,
                ja::AssetManifest(ja::HashAlgorithm::XXH128, entries, total).encode());
  }

  // Example: the hash "abc" gives the key "proj/Data/abc.xxh128".
  static std::string data_key(const std::string& hash) {
    return std::string(ROOT_PREFIX) + "/Data/" + hash + ".xxh128";
  }

  // A store with read access to exactly the given hashes' objects, as the service hands out.
  ja::CreateDownloadSession scoped_sessions() {
    // The downloader calls this once for each partition of hashes. The call checks that the
    // asset_id given to run arrives in the context and that no partition holds more than 10
    // hashes. It then builds a store whose credentials may read only those hashes' keys, wrapped
    // so that its reads are counted.
    return [this](const std::vector<std::string>& hashes, const std::shared_ptr<ja::ObjectStore>&,
                  const ja::DownloadContext& context) -> std::shared_ptr<ja::ObjectStore> {
      EXPECT_EQ(context.at("asset_id"), "asset-1");
      EXPECT_LE(hashes.size(), 10u);
      ++sessions_;
      nlohmann::json keys = nlohmann::json::array();
      for (const auto& hash : hashes) keys.push_back(data_key(hash));
      auto scoped = std::make_shared<ja::CaskObjectStore>(
          std::make_shared<vireo::CaskClient>(
              scoped_session({{"bucket", bucket_}, {"keys", keys}, {"actions", {"read"}}}),
              config_),
          bucket_);
      return std::make_shared<CountingStore>(scoped, reads_);
    };
  }

  // Each call builds a new downloader with the shared cache directory, the admin store as base
  // store and the scoped-session factory, so sessions_ and reads_ go on counting across runs until
  // a test resets them.
  ja::DownloadSummaryStatistics run(const fs::path& dest, ja::FileConflictResolution policy) {
    ja::EngineContext context;
    context.cache_dir = cache_.path();
    ja::SingleManifestDownloader downloader(
        context, settings(), MANIFEST_KEY, dest.string(), admin_, {}, {},
        {{"project_id", "p"}, {"asset_id", "asset-1"}}, scoped_sessions());
    return downloader.download(policy);
  }

  void expect_tree(const fs::path& dest, const std::vector<SourceFile>& files) {
    std::vector<std::string> expected;
    for (const auto& f : files) {
      expected.push_back(f.path);
      // EXPECT_TRUE on == keeps a mismatch of large contents out of the failure message.
      EXPECT_TRUE(read_text(dest / f.path) == f.content) << f.path << " holds other bytes";
      struct stat info {};
      ASSERT_EQ(::stat((dest / f.path).c_str(), &info), 0);
      // The stat time is brought to microseconds. For example, 1'600'000'000'000'001 requires
      // tv_sec 1600000000 and a tv_nsec between 1000 and 1999.
      EXPECT_EQ(info.st_mtim.tv_sec * 1'000'000 + info.st_mtim.tv_nsec / 1000, f.mtime) << f.path;
    }
    std::sort(expected.begin(), expected.end());
    // Equality with the sorted expected paths fails on any extra file, including a leftover
    // partial file.
    EXPECT_EQ(files_under(dest), expected);
  }

  ScopedEnv opt_out_{"VELDRA_MGMT_OPT_OUT", "true"};
  std::shared_ptr<ja::ObjectStore> admin_;
  std::atomic<int> sessions_{0}, reads_{0};
  TempDir out_, cache_;
};

// Four named files plus 22 more make 26: an empty file, a nested non-ASCII path and a file just
// over 20 MiB. A run of this tree can therefore cover the empty, ranged and small-file paths.
std::vector<SourceFile> sample_tree() {
  std::vector<SourceFile> files = {
      {"a.txt", "alpha\n", 1'600'000'000'000'001},
      {"empty", "", 1'600'000'000'500'000},
      {"dir/sub/deep name é.bin", pattern(70'000, 3), 1'650'000'000'123'456},
      // Above the ranged-read threshold: parallel ranges, the last one short.
      {"big/video.raw", pattern((20u << 20) + 12345, 7), 1'700'000'000'999'999},
  };
  // Sizes grow by 517 bytes per file, e.g. i = 21 gives 1000 + 21 * 517 = 11857 bytes, and each
  // file has its own seed and mtime.
  for (int i = 0; i < 22; ++i)
    files.push_back({"many/f" + std::to_string(i) + ".dat", pattern(1000 + i * 517, 100 + i),
                     1'690'000'000'000'000 + i});
  return files;
}

TEST_F(download, tree_arrives_identical_then_skip_moves_nothing_and_copies_are_numbered) {
  auto files = sample_tree();
  publish(files);
  auto summary = run(out_.path(), ja::FileConflictResolution::CREATE_COPY);
  expect_tree(out_.path(), files);
  EXPECT_EQ(summary.processed_files, 26);
  EXPECT_EQ(sessions_.load(), 3);  // 26 files: three partitions, each with its own credentials

  // SKIP: every file is there, so no credentials are asked for and nothing is read.
  sessions_ = 0;
  // Counters are reset so that the assertions below count only the SKIP run.
  reads_ = 0;
  summary = run(out_.path(), ja::FileConflictResolution::SKIP);
  EXPECT_EQ(summary.skipped_files, 26);
  EXPECT_EQ(summary.processed_files, 0);
  EXPECT_EQ(sessions_.load(), 0);
  EXPECT_EQ(reads_.load(), 0);
  expect_tree(out_.path(), files);

  // CREATE_COPY beside the existing files.
  run(out_.path(), ja::FileConflictResolution::CREATE_COPY);
  // The copy's number is placed before the extension, so "a.txt" becomes "a (1).txt" and
  // "big/video.raw" becomes "big/video (1).raw".
  EXPECT_EQ(read_text(out_ / "a (1).txt"), "alpha\n");
  EXPECT_TRUE(read_text(out_ / "big/video (1).raw") == files[3].content);
  // 52 is the 26 originals plus one numbered copy of each.
  EXPECT_EQ(files_under(out_.path()).size(), 52u);
}

TEST_F(download, an_object_with_the_wrong_bytes_never_reaches_the_destination) {
  auto files = sample_tree();
  publish(files);
  // The store's object for a.txt and for the large file now hold other bytes (planted past the
  // store's own check).
  check_content_digests(false);
  // The forged object stays under the key of the original content's hash, so the downloader asks
  // for it while the bytes no longer match that hash.
  admin_->put(data_key(ja::hash_data(files[0].content)), "forged\n");
  // A seed of 8 gives bytes of the same length but different content, so only a content check, not
  // a size check, can tell the difference.
  admin_->put(data_key(ja::hash_data(files[3].content)), pattern(files[3].content.size(), 8));
  try {
    run(out_.path(), ja::FileConflictResolution::CREATE_COPY);
    ADD_FAILURE() << "the download succeeded";
  } catch (const ja::DownloadIncompleteError& error) {
    const std::string message = error.what();
    // The message counts the failed files and then lists each path on its own indented line
    // followed by its reason.
    EXPECT_NE(message.find("2 files did not arrive"), std::string::npos) << message;
    EXPECT_NE(message.find("\n  a.txt: "), std::string::npos) << message;
    EXPECT_NE(message.find("\n  big/video.raw: "), std::string::npos) << message;
    ASSERT_TRUE(error.summary_statistics);
    // 24 is the 26 files minus the two forged ones.
    EXPECT_EQ(error.summary_statistics->processed_files, 24);
  }
  EXPECT_FALSE(fs::exists(out_ / "a.txt"));
  EXPECT_FALSE(fs::exists(out_ / "big/video.raw"));
  auto left = files_under(out_.path());
  EXPECT_EQ(left.size(), 24u);
  // No temporary file whose name holds ".veldra_mgmt_part" is left behind by the failed items.
  for (const auto& name : left) EXPECT_EQ(name.find(".veldra_mgmt_part"), std::string::npos);
}

TEST_F(download, a_full_disk_is_reported_and_leaves_no_partial_file) {
  std::vector<SourceFile> files = {{"small.txt", "fits", 1'600'000'000'000'000},
                                   {"large.bin", pattern(3u << 20, 1), 1'600'000'000'000'000}};
  publish(files);
  try {
    // The limit lives only inside the try block. The 4-byte small.txt fits under 1 MiB, while the
    // 3 MiB large.bin must fail while it is being written.
    ScopedFileSizeLimit limit(1 << 20);
    run(out_.path(), ja::FileConflictResolution::CREATE_COPY);
    ADD_FAILURE() << "the download succeeded";
  } catch (const ja::DownloadIncompleteError& error) {
    EXPECT_NE(std::string(error.what()).find("large.bin: Cannot write"), std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("File too large"), std::string::npos) << error.what();
  }
  // Only the file that fit remains, and no partial of large.bin is left.
  EXPECT_EQ(files_under(out_.path()), std::vector<std::string>{"small.txt"});
}

// Starts the driver with this process's environment (HOME holds the "local" profile).
pid_t start_driver(const std::vector<std::string>& args) {
  // posix_spawn takes non-const char pointers, so the program name and the arguments are copied
  // into strings that outlive the call, and the list ends with nullptr.
  std::vector<char*> argv;
  std::string program = DOWNLOAD_DRIVER_BIN;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start the driver");
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its exit code, and death by a signal gives 128 plus the signal number, so
  // a SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(download, a_killed_client_leaves_nothing_partial_and_a_retry_completes_the_tree) {
  auto files = sample_tree();
  publish(files);
  // SKIP lets the second driver keep whatever files the killed one already placed.
  const std::vector<std::string> args = {bucket_, ROOT_PREFIX, MANIFEST_KEY, out_.path().string(),
                                         "SKIP"};
  // Slow reads, so that the client is killed with transfers under way.
  inject_fault({{"service", "cask"},
                {"method", "GET"},
                {"status", 0},
                {"latency_ms", 250},
                {"count", 1000}});
  pid_t pid = start_driver(args);
  // The error_code overloads keep the scan from throwing when entries vanish while it walks, as
  // partial files do when they are renamed or removed.
  auto has_partial = [&] {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(out_.path(), error);
         it != fs::recursive_directory_iterator(); it.increment(error))
      if (it->path().filename().string().starts_with(".veldra_mgmt_part-")) return true;
    return false;
  };
  // Counts the manifest's files that exist at their final paths.
  auto placed = [&] {
    int whole = 0;
    for (const auto& f : files) whole += fs::exists(out_ / f.path) ? 1 : 0;
    return whole;
  };
  bool seen = false;
  // Polls at most 400 times every 25 ms, about 10 seconds, until a partial file and at least one
  // whole file exist at the same time.
  for (int i = 0; i < 400 && !seen; ++i) {
    seen = has_partial() && placed() > 0;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_for(pid), 128 + SIGKILL);
  ASSERT_TRUE(seen) << "the client never had a transfer under way";
  ASSERT_TRUE(has_partial());
  // Whatever the killed client placed is whole.
  for (const auto& f : files)
    if (fs::exists(out_ / f.path)) {
      EXPECT_TRUE(read_text(out_ / f.path) == f.content) << f.path << " holds other bytes";
    }

  // Clearing the injected latency lets the retry run at normal speed.
  vireo::ServiceClient control(session_, "_control", config_, "control");
  control.send({.operation = "ClearFaults", .method = "DELETE", .path = "/faults"});
  // kept is counted before the retry, so it measures only what the killed client placed.
  const int kept = placed();
  pid = start_driver(args);
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_GT(kept, 0);
  expect_tree(out_.path(), files);  // the tree, and nothing else: no partial file anywhere
}

}  // namespace
}  // namespace veldra::testing
