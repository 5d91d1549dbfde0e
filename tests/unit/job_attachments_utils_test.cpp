/*
 * Exercises the job-attachment helpers and exception types directly with literal inputs: file-size
 * text, storage keys, random GUID shape, path containment and internal-path checks, asset path
 * validation, Windows filename checks, lenient reading of a 412 status, and the messages and
 * hierarchy of the error classes. The case tables pin exact output strings, so any wording change
 * in a helper must be mirrored here.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "job_attachments/exceptions.hpp"
#include "job_attachments/progress_tracker.hpp"
#include "job_attachments/utils.hpp"

namespace veldra::job_attachments {
namespace {

// Units step by 1000, not 1024, and the value is rounded to two decimals with trailing zeros
// trimmed to one. So 1536 / 1000 = 1.536 gives 1.54 KB, and 1073741824 / 1000^3 gives 1.07 GB.
TEST(job_attachments_utils, human_readable_file_size) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 B"},
      {512, "512.0 B"},
      {999, "999.0 B"},
      {1000, "1.0 KB"},
      {1536, "1.54 KB"},
      {999999, "1.0 MB"},  // 1000.0 KB moves on to the next unit
      {1234567, "1.23 MB"},
      {1073741824, "1.07 GB"},
      {999'994'999'999'999, "999.99 TB"},
      {5'000'000'000'000'000'000, "5000.0 PB"},  // past the last unit the number keeps growing
  };
  for (const auto& c : cases) EXPECT_EQ(_human_readable_file_size(c.bytes), c.text) << c.bytes;
}

TEST(job_attachments_utils, keys_and_identifiers) {
  EXPECT_EQ(get_cas_key("r", "ab"), "r/Data/ab.xxh128");
  // Joining neither collapses slashes nor drops empty parts. "a/" + "/" + "/b" + "/" + "" gives
  // a///b/, and a single part comes back unchanged.
  EXPECT_EQ(_join_cask_paths("a/", "/b", ""), "a///b/");
  EXPECT_EQ(_join_cask_paths("only"), "only");

  std::set<std::string> seen;
  // Each GUID must be 32 lowercase hex digits, with 4 as the thirteenth and 8, 9, a or b as the
  // seventeenth, the layout of a random UUID without hyphens. The set then proves all 100 draws
  // differ.
  for (int i = 0; i < 100; ++i) {
    auto guid = _generate_random_guid();
    EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
        << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(job_attachments_utils, path_tests) {
  // Containment compares whole components after dropping empty and "." segments and a trailing
  // slash, so /a/bc is not under /a/b. ".." is compared literally, and a relative path is never
  // under an absolute one.
  EXPECT_TRUE(_is_relative_to("/a/b/c", "/a/b"));
  EXPECT_TRUE(_is_relative_to("/a/b", "/a/b/"));
  EXPECT_TRUE(_is_relative_to("a//b/./c", "a/b"));
  EXPECT_FALSE(_is_relative_to("/a/bc", "/a/b"));
  EXPECT_FALSE(_is_relative_to("/a/b/../x", "/a/b/x"));  // no resolution of ".."
  EXPECT_FALSE(_is_relative_to("a/b", "/a"));
  // With the Windows flag, backslashes count as separators and case is ignored. Without it, the
  // same pair fails.
  EXPECT_TRUE(_is_relative_to("C:\\Data\\x", "c:/data", /*windows=*/true));
  EXPECT_FALSE(_is_relative_to("C:\\Data\\x", "c:/data", /*windows=*/false));

  // A path is internal when one of its components begins with the management prefix. The same text
  // in the middle of a name does not count.
  EXPECT_TRUE(_is_internal_path("assets/.veldra_mgmt_cache/file.bin"));
  EXPECT_TRUE(_is_internal_path(".veldra_mgmt_asset_metadata.json"));
  EXPECT_FALSE(_is_internal_path("assets/my.veldra_mgmt_notes"));
}

TEST(job_attachments_utils, asset_path_rule) {
  // Only the segment rules matter: dots inside names, spaces, backslashes and non-ASCII UTF-8 are
  // all accepted.
  for (const char* good : {"a", "a/b.txt", "dir/.hidden", "..x/y..", "a b/c\\d", "é/ü.bin"})
    EXPECT_EQ(asset_path_problem(good), std::nullopt) << good;
  // Each refusal returns a fixed reason phrase. The NUL case is built with an explicit length of
  // 3, because a plain literal would end at the NUL.
  const struct {
    std::string path;
    const char* problem;
  } bad[] = {
      {"", "it is empty"},
      {"/etc/x", "it is absolute"},
      {"../../x", "it has a \"..\" segment"},
      {"a/./b", "it has a \".\" segment"},
      {"a//b", "it has an empty segment"},
      {"folder/", "it ends with \"/\" (a folder, not a file)"},
      {std::string("a\0b", 3), "it holds a control character"},
      {"a\nb", "it holds a control character"},
  };
  for (const auto& [path, problem] : bad) EXPECT_EQ(asset_path_problem(path), problem) << path;
}

TEST(job_attachments_utils, windows_path_compatibility) {
  EXPECT_NO_THROW(check_windows_path_compatibility("dir/a:b.txt", false));
  EXPECT_NO_THROW(check_windows_path_compatibility("dir\\fine name.txt", true));
  // With the Windows flag on, any of < > : " | ? * raises invalid_argument with a message quoting
  // the name. The calls above show ':' passes with the flag off, and backslash and space pass with
  // it on.
  for (const char* name : {"a:b", "d/x<y", "q?", "star*", "pipe|", "say\"hi\"", "gt>"}) {
    try {
      check_windows_path_compatibility(name, true);
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot download '" + std::string(name) +
                    "' on Windows: the filename contains characters not supported by the Windows "
                    "file system (<>:\"|?*\\). This file was uploaded from a non-Windows system. "
                    "To download it, use a non-Windows machine or rename the file in the asset.");
    }
  }
}

// The HTTPStatusCode under ResponseMetadata counts as 412 whether it is a number or a string, even
// one padded with blanks. Non-numeric text, an array, a missing key, non-object metadata, an empty
// object and a null document all give false instead of throwing.
TEST(job_attachments_utils, precondition_failed_reads_the_status_leniently) {
  using nlohmann::json;
  struct Case {
    json response;
    bool expected;
  } cases[] = {
      {json::parse(R"({"ResponseMetadata": {"HTTPStatusCode": 412}})"), true},
      {json::parse(R"({"ResponseMetadata": {"HTTPStatusCode": "412"}})"), true},
      {json::parse(R"({"ResponseMetadata": {"HTTPStatusCode": " 412 "}})"), true},
      {json::parse(R"({"ResponseMetadata": {"HTTPStatusCode": 404}})"), false},
      {json::parse(R"({"ResponseMetadata": {"HTTPStatusCode": "four"}})"), false},
      {json::parse(R"({"ResponseMetadata": {"HTTPStatusCode": [412]}})"), false},
      {json::parse(R"({"ResponseMetadata": {}})"), false},
      {json::parse(R"({"ResponseMetadata": "412"})"), false},
      {json::object(), false},
      {json(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_cask_precondition_failed(c.response), c.expected) << c.response;
}

TEST(job_attachments_errors, composed_messages_and_kinds) {
  // what() is built from the operation, bucket, key and status, with an optional message appended
  // after a comma. The core error instead prefixes the operation and its cause to a fixed
  // explanation.
  JobAttachmentsCaskClientError without_message("uploading file", 403, "bucket-1", "root/Data/x");
  EXPECT_STREQ(without_message.what(),
               "Error uploading file in bucket 'bucket-1', Target key or prefix: 'root/Data/x', "
               "HTTP Status Code: 403");
  JobAttachmentsCaskClientError with_message("listing", 500, "b", "p", "Internal server error.");
  EXPECT_TRUE(
      std::string(with_message.what()).ends_with("HTTP Status Code: 500, Internal server error."));
  EXPECT_EQ(with_message.status_code(), 500);

  JobAttachmentCaskVireoCoreError core("downloading file", "connection reset");
  EXPECT_TRUE(std::string(core.what())
                  .starts_with("An issue occurred with Nimbra service request while downloading "
                               "file: connection reset\n"
                               "This could be due to temporary issues with Nimbra"));

  // Throwing the core error is caught as AssetSyncError, and the manifest decode error as
  // JobAttachmentsError, which pins the class hierarchy.
  EXPECT_THROW(throw core, AssetSyncError);
  EXPECT_THROW(throw ManifestDecodeValidationError("bad"), JobAttachmentsError);

  // The cancelled error holds the summary pointer, so counts set beforehand read back through it
  // and its dynamic type stays DownloadSummaryStatistics. An error built from a message alone has
  // no summary.
  auto summary = std::make_shared<DownloadSummaryStatistics>();
  summary->processed_files = 3;
  AssetSyncCancelledError cancelled("stopped", summary);
  ASSERT_TRUE(cancelled.summary_statistics);
  EXPECT_EQ(cancelled.summary_statistics->processed_files, 3);
  EXPECT_TRUE(dynamic_cast<const DownloadSummaryStatistics*>(cancelled.summary_statistics.get()));
  EXPECT_FALSE(AssetSyncPausedOrCancelledError("paused").summary_statistics);
}

}  // namespace
}  // namespace veldra::job_attachments
