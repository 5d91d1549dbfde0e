/*
 * Tests the asset transfer code against a FakeWorld object store that logs each call as a string,
 * so tests assert on the calls made as well as on the stored objects. CaskCopyStrategy copies
 * between buckets, either in one copy or in ranged part copies. PresignedUrlUploadStrategy
 * downloads each source key from its URL and uploads the body in parts. AssetOperationPipeline
 * runs a strategy over file entries, skipping hashes already stored, renewing credentials on an
 * expired token and wrapping other failures. Its static compute_diff and updated_metadata are
 * tested directly on manifests and metadata.
 */
#include "client/api/transfer_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_object_store.hpp"

namespace veldra::testing {
namespace {

namespace api = client::api;
using api::AssetOperationPipeline;
using api::CaskCopyStrategy;
using api::FileEntry;
using api::PresignedUrlUploadStrategy;

// Every bucket lookup builds a fresh FakeStore over the same shared world, so calls through any of
// them land in one log and one set of objects.
ja::StoreForBucket client_of(const std::shared_ptr<FakeWorld>& world) {
  return [world](const std::string& bucket) { return std::make_shared<FakeStore>(world, bucket); };
}

// Serves `body` for every URL, or only `status` when it is a failure.
ja::HttpTransport serve(std::string body, int status = 200) {
  return [body, status](const vireo::HttpRequest& request, const vireo::ClientConfig&) {
    vireo::HttpResponse response;
    response.status = status;
    if (status >= 300) return response;
    // The body arrives in 7-byte pieces that do not line up with the 1000-byte parts used below,
    // so the strategy must join and split them. A failure status delivers no body at all.
    for (std::size_t at = 0; at < body.size(); at += 7)
      request.on_body(body.data() + at, std::min<std::size_t>(7, body.size() - at));
    return response;
  };
}

// The copy strategy's single-copy limit and part arithmetic, on a store that moves sizes.
TEST(cask_copy_strategy, copies_up_to_5_gib_at_once_and_larger_objects_in_ranged_parts) {
  struct Case {
    std::uint64_t size;
    std::size_t copies;
    std::size_t parts;
    std::string first_range, last_range;
  };
  // For 5368709121 bytes, one past 5 GiB, parts are 5 MiB (5242880 bytes). 1024 full parts cover
  // 5368709120 bytes, and part 1025 holds the single last byte.
  const std::vector<Case> cases = {
      {5368709120, 1, 0, "", ""},
      {5368709121, 0, 1025, "bytes=0-5242879", "bytes=5368709120-5368709120"},
      // Beyond 10000 parts of 5 MiB the part grows: ceil(60000000000 / 10000) bytes each.
      {60000000000, 0, 10000, "bytes=0-5999999", "bytes=59994000000-59999999999"},
  };
  for (const auto& c : cases) {
    auto world = std::make_shared<FakeWorld>();
    world->put_pattern("source", "dir/big.bin", c.size);
    CaskCopyStrategy strategy("source");
    strategy.transfer("dir/big.bin", "dest", "root/Data/h.xxh128", c.size, client_of(world));
    EXPECT_EQ(world->calls_named("copy ").size(), c.copies) << c.size;
    auto parts = world->calls_named("upload_part_copy ");
    ASSERT_EQ(parts.size(), c.parts) << c.size;
    if (c.parts) {
      // A part-copy call reads as destination key, part number, source bucket/key and byte range.
      EXPECT_EQ(parts.front(),
                "upload_part_copy root/Data/h.xxh128 1 source/dir/big.bin " + c.first_range);
      EXPECT_TRUE(parts.back().ends_with(c.last_range)) << parts.back();
    }
    auto copied = world->find("dest", "root/Data/h.xxh128");
    ASSERT_TRUE(copied) << c.size;
    // The destination size matches the source in every case, so the copies together cover the
    // whole object.
    EXPECT_EQ(copied->size, c.size);
  }
}

TEST(cask_copy_strategy, existing_destination_is_left_alone_and_failed_part_aborts) {
  auto world = std::make_shared<FakeWorld>();
  // 6000000000 bytes is above 5 GiB, so this object would take the part-copy path.
  world->put_pattern("source", "a", 6000000000);
  world->put_data("dest", "root/Data/h.xxh128", "already");
  CaskCopyStrategy strategy("source");
  strategy.transfer("a", "dest", "root/Data/h.xxh128", 6000000000, client_of(world));
  // The destination already holds an object, so nothing is copied, created or part-copied for it.
  EXPECT_TRUE(world->calls_named("copy").empty());
  EXPECT_TRUE(world->calls_named("upload_part_copy").empty());
  EXPECT_TRUE(world->calls_named("create").empty());

  // Part 3 of a new destination fails. The upload is then expected to be aborted once, never
  // completed, and to leave no object.
  world->fail = [](const std::string& call) {
    if (call.starts_with("upload_part_copy") && call.find(" 3 ") != std::string::npos)
      throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::ACCESS_DENIED, "AccessDenied", "", 403);
  };
  EXPECT_THROW(
      strategy.transfer("a", "dest", "root/Data/other.xxh128", 6000000000, client_of(world)),
      ja::ObjectStoreError);
  EXPECT_EQ(world->calls_named("abort root/Data/other.xxh128").size(), 1u);
  EXPECT_TRUE(world->calls_named("complete").empty());
  EXPECT_FALSE(world->find("dest", "root/Data/other.xxh128"));
}

TEST(presigned_url_upload_strategy, uploads_the_body_in_ordered_chunk_sized_parts) {
  std::string body(2500, '\0');
  // Bytes vary by position (i * 31 % 256), so parts stored out of order or twice would make the
  // stored data differ from body.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 256);
  auto world = std::make_shared<FakeWorld>();
  // A chunk size of 1000 over 2500 bytes gives parts of 1000, 1000 and 500, numbered from 1 in
  // order.
  PresignedUrlUploadStrategy strategy({{"k", "https://h/k?sig=SECRET"}}, 1000, serve(body));
  strategy.transfer("k", "dest", "r/Data/x.xxh128", body.size(), client_of(world));
  EXPECT_EQ(world->calls_named("upload_part_data"),
            (std::vector<std::string>{"upload_part_data r/Data/x.xxh128 1 1000",
                                      "upload_part_data r/Data/x.xxh128 2 1000",
                                      "upload_part_data r/Data/x.xxh128 3 500"}));
  auto stored = world->find("dest", "r/Data/x.xxh128");
  ASSERT_TRUE(stored && stored->data);
  EXPECT_EQ(*stored->data, body);
}

TEST(presigned_url_upload_strategy, failures_abort_and_never_show_the_url) {
  auto world = std::make_shared<FakeWorld>();
  {
    PresignedUrlUploadStrategy strategy({{"k", "https://h/k?sig=SECRET"}}, 1000, serve("", 404));
    try {
      strategy.transfer("k", "dest", "r/Data/x.xxh128", 10, client_of(world));
      ADD_FAILURE() << "a 404 source was uploaded";
    } catch (const std::runtime_error& error) {
      // The message names only the source key; the URL with its signature query never appears.
      EXPECT_STREQ(error.what(), "HTTP 404 downloading source_key 'k'");
    }
    // The abort shows an upload had been started before the 404 surfaced; it is aborted, not
    // completed.
    EXPECT_EQ(world->calls_named("abort r/Data/x.xxh128").size(), 1u);
    EXPECT_TRUE(world->calls_named("complete").empty());
  }
  {
    // A key missing from the map fails before any store call.
    world->calls.clear();
    // The first block's calls were cleared, so an empty log shows this failure made no store call.
    PresignedUrlUploadStrategy strategy({}, 1000, serve("x"));
    EXPECT_THROW(strategy.transfer("k", "dest", "r/Data/y.xxh128", 1, client_of(world)),
                 std::runtime_error);
    EXPECT_TRUE(world->calls.empty());
  }
}

FileEntry entry(const std::string& key, const std::string& hash, std::uint64_t size) {
  return {key, hash, size};
}

TEST(asset_operation_pipeline, existing_destinations_are_skipped_but_still_reported) {
  auto world = std::make_shared<FakeWorld>();
  world->put_data("src", "a.txt", "aaa");
  world->put_data("src", "b.txt", "bbbb");
  world->put_data("dest", "root/Data/hb.xxh128", "bbbb");  // b is already stored
  std::mutex mutex;
  std::multiset<std::string> completed;
  // Two workers may call on_transfer_complete at once, hence the mutex; a multiset is compared
  // because completion order is not fixed.
  AssetOperationPipeline pipeline(
      {.project_id = "p",
       .asset_name = "n",
       .upload_strategy = std::make_shared<CaskCopyStrategy>("src"),
       .max_workers = 2,
       .on_transfer_complete = [&](const std::string& key, std::uint64_t size) {
         std::lock_guard lock(mutex);
         completed.insert(key + ":" + std::to_string(size));
       }});
  pipeline.transfer_entries({entry("a.txt", "ha", 3), entry("b.txt", "hb", 4)}, "dest", "root",
                            client_of(world));
  EXPECT_EQ(completed, (std::multiset<std::string>{"a.txt:3", "b.txt:4"}));
  // Content lands at root/Data/<hash>.xxh128. Only a is copied, yet b is still reported complete
  // with its size.
  EXPECT_EQ(world->calls_named("copy "),
            (std::vector<std::string>{"copy src/a.txt dest/root/Data/ha.xxh128"}));
}

TEST(asset_operation_pipeline, expired_token_renews_once_and_other_failures_name_the_key) {
  auto world = std::make_shared<FakeWorld>();
  for (const char* key : {"a", "b", "c"}) world->put_data("src", key, key);
  // expiries starts at 1, so fetch_sub returns 1 on the first copy of b, which throws
  // ExpiredToken. It returns 0 or less afterwards, so the retry succeeds.
  std::atomic<int> expiries{1}, sessions{0};
  world->fail = [&](const std::string& call) {
    if (call == "copy src/b dest/r/Data/hb.xxh128" && expiries.fetch_sub(1) > 0)
      throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::EXPIRED_TOKEN, "expired", "ExpiredToken",
                                 400);
  };
  // On ExpiredToken the pipeline gets a new session from credential_factory and a store client for
  // it from cask_client_factory; here both lead back to the same world.
  AssetOperationPipeline pipeline(
      {.project_id = "p",
       .asset_name = "n",
       .upload_strategy = std::make_shared<CaskCopyStrategy>("src"),
       .credential_factory =
           [&] {
             ++sessions;
             return std::shared_ptr<vireo::Session>();
           },
       .cask_client_factory =
           [&](const std::shared_ptr<vireo::Session>&) { return client_of(world); }});
  pipeline.transfer_entries({entry("a", "ha", 1), entry("b", "hb", 1), entry("c", "hc", 1)}, "dest",
                            "r", client_of(world));
  // One expiry means exactly one renewal.
  EXPECT_EQ(sessions.load(), 1);
  EXPECT_TRUE(world->find("dest", "r/Data/hb.xxh128"));

  // An access error brings no renewal: the pipeline throws TransferFailedError naming the key,
  // with the store error nested as its cause.
  world->fail = [](const std::string& call) {
    if (call.starts_with("copy src/b"))
      throw ja::ObjectStoreError(ja::ObjectStoreErrorKind::ACCESS_DENIED, "AccessDenied", "", 403);
  };
  try {
    pipeline.transfer_entries({entry("b", "hb2", 1)}, "dest", "r", client_of(world));
    ADD_FAILURE() << "the failure was not reported";
  } catch (const api::TransferFailedError& error) {
    EXPECT_STREQ(error.what(), "Failed to transfer content for key 'b'");
    try {
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "no cause";
    } catch (const ja::ObjectStoreError& cause) {
      EXPECT_EQ(cause.status(), 403);
    }
  }
}

ja::AssetManifest manifest_of(
    const std::vector<std::tuple<std::string, std::string, std::int64_t>>& rows) {
  // Builds a manifest from (key, hash, size) rows; 'metahash' and 10 match the sentinel entry
  // passed to compute_diff below.
  return ja::AssetManifest::from_entries(rows, "metahash", 10, 1);
}

TEST(asset_operation_pipeline, diff_ignores_the_metadata_sentinel) {
  const auto existing = manifest_of({{"same", "h1", 1}, {"changed", "h2", 1}, {"gone", "h3", 1}});
  // same keeps its hash and changed gets h9. new is absent from the manifest and gone is absent
  // from the entries. The sentinel entry lands in none of the three sets.
  const auto diff = AssetOperationPipeline::compute_diff(
      existing, {entry("same", "h1", 1), entry("changed", "h9", 1), entry("new", "h4", 1),
                 entry(std::string(ja::METADATA_SENTINEL), "metahash", 10)});
  // The metadata document's entry is no content on either side.
  EXPECT_EQ(diff.modified, (std::set<std::string>{"changed"}));
  EXPECT_EQ(diff.removed, (std::set<std::string>{"gone"}));
  EXPECT_EQ(diff.added, (std::set<std::string>{"new"}));

  const auto plain = AssetOperationPipeline::compute_diff(existing, {entry("same", "h1", 1)});
  for (const auto* set : {&plain.added, &plain.modified, &plain.removed})
    EXPECT_FALSE(set->count(std::string(ja::METADATA_SENTINEL)));
  // With only same in the entries, changed and gone both count as removed.
  EXPECT_EQ(plain.removed, (std::set<std::string>{"changed", "gone"}));
}

TEST(asset_operation_pipeline, update_after_version_7_makes_version_8) {
  ja::AssetMetadata existing =
      ja::AssetMetadata::create_initial("name", "asset-1", "p", {"gone", "kept"}, "u0", 100);
  // The next versionId follows from the last event's: asset-1-version-7 is expected to become
  // asset-1-version-8.
  existing.history->back().versionId = "asset-1-version-7";
  existing.description = "kept description";
  // TransferDiff fields in order are added, modified and removed, as the event's fileChanges below
  // confirm.
  api::TransferDiff diff{{"new"}, {"kept"}, {"gone"}};
  const auto next =
      AssetOperationPipeline::updated_metadata(existing, "asset-1", diff, "why", "u1", 200);
  ASSERT_EQ(next.history->size(), existing.history->size() + 1);
  const ja::Event& event = next.history->back();
  EXPECT_EQ(event.versionId, "asset-1-version-8");
  EXPECT_EQ(event.comment, "why");
  EXPECT_EQ(event.fileChanges.added, (std::vector<std::string>{"new"}));
  EXPECT_EQ(event.fileChanges.modified, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(event.fileChanges.removed, (std::vector<std::string>{"gone"}));
  EXPECT_EQ(event.attributeChanges.added, std::vector<std::string>{});
  // Description and creator fields carry over from existing; only the updated fields take the new
  // user and time.
  EXPECT_EQ(next.description, "kept description");
  EXPECT_EQ(next.createdBy, "u0");
  EXPECT_EQ(next.createdAt, 100);
  EXPECT_EQ(next.updatedBy, "u1");
  EXPECT_EQ(next.updatedAt, 200);
  // File metadata drops removed keys and records added ones with the update's time as addedAt.
  EXPECT_FALSE(next.fileMetadata->count("gone"));
  ASSERT_TRUE(next.fileMetadata->count("new"));
  EXPECT_EQ(next.fileMetadata->at("new")->addedAt, 200);

  // With no last event there is no version to continue, and updated_metadata throws.
  existing.history->clear();
  try {
    AssetOperationPipeline::updated_metadata(existing, "asset-1", diff, "", "u1", 200);
    ADD_FAILURE() << "no history accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Cannot update asset: existing metadata has no history events");
  }
}

}  // namespace
}  // namespace veldra::testing
