// `asset import` through the built binary against nimbra-local: content from presigned URLs or
// from another bucket becomes an asset whose download equals the sources byte for byte, a new
// version replaces the content, and bad sources fail before anything is registered without a
// signature in any message.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "e2e/cli_fixture.hpp"
#include "job_attachments/cask_object_store.hpp"

namespace veldra::testing {
namespace {

namespace fs = std::filesystem;
namespace ja = veldra::job_attachments;
using nlohmann::json;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

class cli_asset_import : public CliTest {
 protected:
  // The project is created before it becomes the default, and its whole record is kept in project_
  // so that a later test can read its bucket name and root prefix; the source bucket name comes
  // from the server's admin record.
  cli_asset_import() {
    source_bucket_ = server_.admin()["bucket"];
    project_ = create_project("imports");
    project_id_ = project_["projectId"];
    set_default_project(project_id_);
  }

  // Each key is written to the source bucket, and an existing key is overwritten; the second half
  // of the URL test depends on this to give scan/a.txt its revised bytes.
  void put_sources(const Files& files) {
    for (const auto& [key, bytes] : files)
      cask_client().put_object(source_bucket_, key, {.data = bytes});
  }

  // A URL list of `files` presigned by nimbra-local, written to a file whose path is returned.
  fs::path url_list(const Files& files, const std::string& name = "urls.jsonl") {
    // Each file becomes one JSON line holding its key and a URL presigned for the source bucket,
    // so an empty map yields an empty list file.
    std::string text;
    for (const auto& [key, bytes] : files)
      text += json{{"key", key}, {"url", cask_client().generate_presigned_url(source_bucket_, key)}}
                  .dump() +
              "\n";
    // A distinct name lets one test keep several lists side by side in the data directory; a
    // repeated name replaces the earlier file.
    const fs::path path = data_.path() / name;
    write_text(path, text);
    return path;
  }

  ProcessResult import(const Strings& extra) {
    // Every import names the project outright and passes --yes, so no confirmation question waits
    // on standard input.
    Strings args{"asset", "import", "--project-id", project_id_, "--yes"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // Returns the 32-hex-digit id from the success line printed on either create or update; when
  // nothing matches, the expectation fails and an empty id is returned, so the caller's later
  // checks fail instead of throwing.
  static std::string asset_id_of(const ProcessResult& ran) {
    std::smatch id;
    EXPECT_TRUE(std::regex_search(
        ran.out, id,
        std::regex(R"re(Asset (asset-[0-9a-f]{32}) (created|updated) Successfully!)re")))
        << ran.out << ran.err;
    return id.empty() ? std::string() : std::string(id[1]);
  }

  // What `asset download` writes for the asset, path -> bytes.
  Files downloaded(const std::string& asset_id) {
    // Each call downloads into a new directory (out-1, out-2, ...), so the second download in a
    // test never lands on files that the first one wrote.
    const fs::path target = data_.path() / ("out-" + std::to_string(++downloads_));
    fs::create_directories(target);
    auto ran = run(
        {"asset", "download", "--asset-id", asset_id, "--destination", target.string(), "--yes"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    Files files;
    // Keys are made relative with generic_string, so nested files read back as "scan/big.bin" and
    // compare equal to the Files keys.
    for (const auto& item : fs::recursive_directory_iterator(target))
      if (item.is_regular_file())
        files[fs::relative(item.path(), target).generic_string()] = read_text(item.path());
    return files;
  }

  int asset_count() {
    json listed = result({"asset", "list", "--project-id", project_id_});
    // The listing is accepted either as a bare array or as an object with an "assets" array; an
    // object without that field counts as zero.
    return listed.is_array() ? static_cast<int>(listed.size())
                             : static_cast<int>(listed.value("assets", json::array()).size());
  }

  std::string source_bucket_, project_id_;
  json project_;
  int downloads_ = 0;
};

// Fills size bytes from the index and seed, so each seed gives different content; for example
// pattern(3, 7) gives the bytes 7, 138 and 18 (269 mod 251).
std::string pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

// The big source is (32 << 20) + 4099 = 33,558,531 bytes, 4099 bytes past the first part, and the
// empty file checks that a zero-length object still arrives.
TEST_F(cli_asset_import, from_urls_makes_an_asset_that_downloads_as_the_sources) {
  // One source spans two 32 MiB parts; one is empty.
  const Files files = {{"scan/a.txt", "alpha\n"},
                       {"scan/big.bin", pattern((32u << 20) + 4099, 7)},
                       {"empty.txt", ""}};
  // The sources are put before the import runs, so the presigned URLs read real objects.
  put_sources(files);
  auto ran = import({"--asset-name", "from-urls", "--from-urls", url_list(files).string()});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  // Progress text is expected on standard error, which leaves standard output for the result lines
  // that asset_id_of parses.
  EXPECT_NE(ran.err.find("Hashing Attachments"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("Uploading Attachments"), std::string::npos) << ran.err;
  const std::string id = asset_id_of(ran);
  EXPECT_NE(ran.out.find("AssetId: " + id), std::string::npos) << ran.out;
  EXPECT_EQ(downloaded(id), files);

  // A new version: one file changed, one removed, one added; the download follows.
  const Files next = {{"scan/a.txt", "alpha, revised\n"},
                      {"scan/big.bin", files.at("scan/big.bin")},
                      {"new.txt", "new"}};
  // empty.txt stays in the bucket but is absent from the new list, so its absence from the second
  // download shows that the version replaces the file set rather than adding to it.
  put_sources(next);
  // Passing --asset-id makes this an update of the same asset, and --output json makes the last
  // output line the {"AssetId": ...} object.
  auto updated = import({"--asset-name", "from-urls", "--asset-id", id, "--from-urls",
                         url_list(next, "next.jsonl").string(), "--output", "json"});
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_EQ(json::parse(lines_of(updated.out).back()), (json{{"AssetId", id}})) << updated.out;
  EXPECT_EQ(downloaded(id), next);
}

// elsewhere/three.txt lies outside the prefix and must not appear; downloaded files keep their
// full keys, such as "survey/one.txt", so the prefix is not stripped.
TEST_F(cli_asset_import, from_bucket_copies_the_objects_below_the_prefix) {
  const Files wanted = {{"survey/one.txt", "one"}, {"survey/deep/two.bin", pattern(70000, 3)}};
  put_sources(wanted);
  put_sources({{"elsewhere/three.txt", "three"}});
  auto ran = import(
      {"--asset-name", "from-bucket", "--from-bucket", source_bucket_, "--prefix", "survey/"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(downloaded(asset_id_of(ran)), wanted);
}

TEST_F(cli_asset_import, bad_sources_fail_before_registration_without_signatures) {
  // The asset named "taken" is created first so the duplicate-name case has something to collide
  // with; it is also the one asset that asset_count expects at the end.
  put_sources({{"ok.txt", "fine"}});
  auto taken = import({"--asset-name", "taken", "--from-urls",
                       url_list({{"ok.txt", "fine"}}, "ok.jsonl").string()});
  ASSERT_EQ(taken.status, 0) << taken.out << taken.err;

  // The key "nope.bin" is never put, so fetching this presigned URL returns 404.
  const std::string missing_url = cask_client().generate_presigned_url(source_bucket_, "nope.bin");
  const fs::path missing = data_.path() / "missing.jsonl";
  write_text(missing, json{{"key", "nope.bin"}, {"url", missing_url}}.dump() + "\n");
  const fs::path malformed = data_.path() / "malformed.jsonl";
  // The line parses as JSON but has no "url", which makes it malformed for the import.
  write_text(malformed, "{\"key\": \"a\"}\n");
  // The expected message shows the URL only up to '?', so each case that prints it also checks
  // that the query string is cut off.
  const std::string shown_url = missing_url.substr(0, missing_url.find('?'));

  struct Case {
    Strings args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--asset-name", "n1", "--from-urls", missing.string()},
       "Failed to hash content for key 'nope.bin': HTTP 404 for URL: " + shown_url},
      {{"--asset-name", "n2", "--from-urls", malformed.string()},
       "Line 1 of '" + malformed.string() +
           "' is not a JSON object with the texts \"key\" and \"url\"."},
      {{"--asset-name", "n3", "--from-bucket", "no-such-bucket"},
       "Cannot read the source bucket 'no-such-bucket'"},
      {{"--asset-name", "taken", "--from-urls", url_list({{"ok.txt", "fine"}}, "again.jsonl")},
       "Asset name 'taken' already exists in project '" + project_id_ +
           "'. Asset names must be unique."},
  };
  for (const auto& c : cases) {
    auto ran = import(c.args);
    // Each case must exit with status 1, print its message on standard output and mention
    // "Signature" in neither stream.
    EXPECT_EQ(ran.status, 1) << c.message << "\n" << ran.out << ran.err;
    EXPECT_NE(ran.out.find(c.message), std::string::npos) << ran.out << ran.err;
    EXPECT_EQ((ran.out + ran.err).find("Signature"), std::string::npos) << ran.out << ran.err;
  }
  // A count of one shows that none of the failing cases registered an asset, not even partway.
  EXPECT_EQ(asset_count(), 1);
  // The CLI's log file under the test home is checked too, since a signed URL could reach the log
  // without ever being printed.
  const std::string log = read_text(home_.path() / ".veldra-mgmt" / "logs" / "veldra-mgmt.log");
  EXPECT_EQ(log.find("Signature"), std::string::npos);
}

// A copy needs credentials that read the source and write the destination; the Cask adapter's
// ranged part copies reassemble the source exactly.
TEST_F(cli_asset_import, copies_need_credentials_reaching_both_buckets) {
  const std::string project_bucket = project_["caskBucketName"];
  const std::string data_prefix = project_["rootPrefix"].get<std::string>() + "/Data/";
  // The source is (6 << 20) + 123 = 6,291,579 bytes: part 1 copies the inclusive range
  // 0..5,242,879 (5 MiB) and part 2 copies the remaining 1,048,699 bytes.
  const std::string bytes = pattern((6u << 20) + 123, 5);
  put_sources({{"src.bin", bytes}});

  // This session may only write under the project's data prefix, so the copy fails on the read of
  // the source and reports AccessDenied with status 403.
  auto write_only = cask_client(scoped_session(
      {{"bucket", project_bucket}, {"prefixes", {data_prefix}}, {"actions", {"write"}}}));
  EXPECT_EQ(error_of([&] {
              write_only.copy_object(source_bucket_, "src.bin", project_bucket, data_prefix + "x");
            }),
            (std::pair<std::string, int>{"AccessDenied", 403}));
  // This session may only read the source bucket, so the same copy fails on the write to the
  // project bucket.
  auto source_only = cask_client(
      scoped_session({{"bucket", source_bucket_}, {"prefixes", {""}}, {"actions", {"read"}}}));
  EXPECT_EQ(error_of([&] {
              source_only.copy_object(source_bucket_, "src.bin", project_bucket, data_prefix + "x");
            }),
            (std::pair<std::string, int>{"AccessDenied", 403}));

  // The fixture's own session can reach both buckets, so the multipart copy and the whole-object
  // copy through the store both succeed.
  auto client = std::make_shared<vireo::CaskClient>(session_, config_);
  ja::CaskObjectStore store(client, project_bucket);
  const std::string key = data_prefix + "parts";
  // The sequence of calls is: create the upload, copy each numbered part from a byte range of the
  // source, then complete the upload with each part number paired with what its copy returned.
  const std::string upload_id = store.create_multipart(key);
  std::vector<ja::CompletedPart> parts = {
      {1,
       store.upload_part_copy(key, upload_id, 1, source_bucket_, "src.bin", {0, (5u << 20) - 1})},
      {2, store.upload_part_copy(key, upload_id, 2, source_bucket_, "src.bin",
                                 {5u << 20, bytes.size() - 1})}};
  store.complete_multipart(key, upload_id, parts);
  EXPECT_EQ(store.get(key), bytes);
  // The single-call copy is checked separately from the ranged multipart path.
  store.copy_object(source_bucket_, "src.bin", data_prefix + "whole");
  EXPECT_EQ(store.get(data_prefix + "whole"), bytes);
}

}  // namespace
}  // namespace veldra::testing
