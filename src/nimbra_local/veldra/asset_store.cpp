/*
 * Maps the asset, version and file-index tables to AssetStore's row structs. Each query selects
 * the list in ASSET_COLUMNS or FILE_COLUMNS, and asset_of and file_of read results back by
 * position, so a column list and its reader must change together. Listings page either by key (the
 * id or path after the last one seen) or by offset. promote writes a new version, its files and
 * the updated asset in one transaction, guarded by the pending manifest key.
 */
#include "nimbra_local/veldra/asset_store.hpp"

namespace nimbra_local::veldra {

namespace {

// The order here fixes the positions asset_of reads and the placeholder order of insert: 29
// columns.
constexpr const char* ASSET_COLUMNS =
    "asset_id, library_id, project_id, asset_name, asset_state, upload_state, bucket, "
    "cask_prefix, manifest_key, manifest_hash, pending_key, pending_hash, pending_by, "
    "version_count, indexed_files, file_count, total_size, description, template_id, root_path, "
    "manifest_error, upload_checked, completed_once, multipart_data, ttl, created_at, created_by, "
    "updated_at, updated_by";

// file_of reads these at consecutive positions starting at its offset.
constexpr const char* FILE_COLUMNS =
    "version, ordinal, path, path_id, hash, hash_alg, size, mtime, hidden";

// The condition of a live asset: neither soft-deleted nor deleted.
constexpr const char* LIVE = "asset_state NOT IN ('PENDING_DELETE', 'DELETED')";

// Positions follow ASSET_COLUMNS one for one. Only ttl keeps SQL NULL apart, as an empty optional;
// every other column goes through the Database text and integer helpers.
AssetRow asset_of(const SqlRow& r) {
  AssetRow row;
  row.asset_id = Database::text(r[0]);
  row.library_id = Database::text(r[1]);
  row.project_id = Database::text(r[2]);
  row.asset_name = Database::text(r[3]);
  row.asset_state = Database::text(r[4]);
  row.upload_state = Database::text(r[5]);
  row.bucket = Database::text(r[6]);
  row.cask_prefix = Database::text(r[7]);
  row.manifest_key = Database::text(r[8]);
  row.manifest_hash = Database::text(r[9]);
  row.pending_key = Database::text(r[10]);
  row.pending_hash = Database::text(r[11]);
  row.pending_by = Database::text(r[12]);
  row.version_count = Database::integer(r[13]);
  row.indexed_files = Database::integer(r[14]);
  row.file_count = Database::integer(r[15]);
  row.total_size = Database::integer(r[16]);
  row.description = Database::text(r[17]);
  row.template_id = Database::text(r[18]);
  row.root_path = Database::text(r[19]);
  row.manifest_error = Database::text(r[20]);
  row.upload_checked = Database::integer(r[21]);
  row.completed_once = Database::integer(r[22]) != 0;
  row.multipart_data = Database::text(r[23]);
  if (!std::holds_alternative<std::nullptr_t>(r[24])) row.ttl = Database::integer(r[24]);
  row.created_at = Database::integer(r[25]);
  row.created_by = Database::text(r[26]);
  row.updated_at = Database::integer(r[27]);
  row.updated_by = Database::text(r[28]);
  return row;
}

// `at` is where the file columns start in the row: 0 for plain file queries, 4 in current_files,
// after the asset's four columns.
FileRow file_of(const SqlRow& r, std::size_t at = 0) {
  FileRow row;
  row.version = Database::integer(r[at]);
  row.ordinal = Database::integer(r[at + 1]);
  row.path = Database::text(r[at + 2]);
  row.path_id = Database::text(r[at + 3]);
  row.hash = Database::text(r[at + 4]);
  row.hash_alg = Database::text(r[at + 5]);
  row.size = Database::integer(r[at + 6]);
  row.mtime = Database::integer(r[at + 7]);
  row.hidden = Database::integer(r[at + 8]) != 0;
  return row;
}

// An absent ttl is bound as SQL NULL, which asset_of turns back into an empty optional.
SqlValue ttl_value(const AssetRow& row) {
  if (row.ttl) return *row.ttl;
  return nullptr;
}

}  // namespace

std::optional<AssetRow> AssetStore::get(const std::string& asset_id) {
  auto rows = db_.query(std::string("SELECT ") + ASSET_COLUMNS + " FROM assets WHERE asset_id=?",
                        {asset_id});
  if (rows.empty()) return std::nullopt;
  return asset_of(rows[0]);
}

// Binds all 29 columns in ASSET_COLUMNS order, and completed_once is stored as 0 or 1.
void AssetStore::insert(const AssetRow& row) {
  db_.query(std::string("INSERT INTO assets(") + ASSET_COLUMNS +
                ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?, ?, ?)",
            {row.asset_id,
             row.library_id,
             row.project_id,
             row.asset_name,
             row.asset_state,
             row.upload_state,
             row.bucket,
             row.cask_prefix,
             row.manifest_key,
             row.manifest_hash,
             row.pending_key,
             row.pending_hash,
             row.pending_by,
             row.version_count,
             row.indexed_files,
             row.file_count,
             row.total_size,
             row.description,
             row.template_id,
             row.root_path,
             row.manifest_error,
             row.upload_checked,
             static_cast<long long>(row.completed_once ? 1 : 0),
             row.multipart_data,
             ttl_value(row),
             row.created_at,
             row.created_by,
             row.updated_at,
             row.updated_by});
}

// asset_id, library_id, project_id, bucket, cask_prefix and the created fields are never written.
// Every other column takes the row's value, so callers read the row first and change it in place,
// as change_asset in assets.cpp does inside one transaction.
void AssetStore::update(const AssetRow& row) {
  db_.query(
      "UPDATE assets SET asset_name=?, asset_state=?, upload_state=?, manifest_key=?, "
      "manifest_hash=?, pending_key=?, pending_hash=?, pending_by=?, version_count=?, "
      "indexed_files=?, file_count=?, total_size=?, description=?, template_id=?, root_path=?, "
      "manifest_error=?, upload_checked=?, completed_once=?, multipart_data=?, ttl=?, "
      "updated_at=?, updated_by=? WHERE asset_id=?",
      {row.asset_name,     row.asset_state,    row.upload_state,
       row.manifest_key,   row.manifest_hash,  row.pending_key,
       row.pending_hash,   row.pending_by,     row.version_count,
       row.indexed_files,  row.file_count,     row.total_size,
       row.description,    row.template_id,    row.root_path,
       row.manifest_error, row.upload_checked, static_cast<long long>(row.completed_once ? 1 : 0),
       row.multipart_data, ttl_value(row),     row.updated_at,
       row.updated_by,     row.asset_id});
}

void AssetStore::remove(const std::string& asset_id) {
  // File rows and version rows go before the asset row, all in one transaction, so no index rows
  // outlive their asset and a failure removes nothing.
  db_.transaction([&] {
    db_.query("DELETE FROM asset_files WHERE asset_id=?", {asset_id});
    db_.query("DELETE FROM asset_versions WHERE asset_id=?", {asset_id});
    db_.query("DELETE FROM assets WHERE asset_id=?", {asset_id});
  });
}

// Only live assets count, so a soft-deleted asset's name can be taken by another one.
// except_asset_id keeps an asset from clashing with itself; create_asset passes '' to exclude
// none.
bool AssetStore::name_taken(const std::string& project_id, const std::string& name,
                            const std::string& except_asset_id) {
  auto rows = db_.query(std::string("SELECT 1 FROM assets WHERE project_id=? AND asset_name=? "
                                    "AND asset_id!=? AND ") +
                            LIVE + " LIMIT 1",
                        {project_id, name, except_asset_id});
  return !rows.empty();
}

std::vector<AssetRow> AssetStore::list(const AssetFilter& filter, const std::string& after,
                                       int limit) {
  std::vector<AssetRow> out;
  // Each optional filter is bound twice for the `?='' OR column=?` form, so an empty value
  // switches its condition off. With asset_state empty only live assets pass; otherwise only that
  // exact state, PENDING_DELETE included. Paging is by key: asset_id > after, and after = ''
  // starts at the first id.
  for (const auto& row : db_.query(
           std::string("SELECT ") + ASSET_COLUMNS +
               " FROM assets WHERE library_id=? AND (?='' OR project_id=?) AND ((?='' AND " + LIVE +
               ") OR asset_state=?) AND (?='' OR asset_name=?) AND asset_id>? ORDER BY asset_id "
               "LIMIT ?",
           {filter.library_id, filter.project_id, filter.project_id, filter.asset_state,
            filter.asset_state, filter.asset_name, filter.asset_name, after,
            static_cast<long long>(limit)}))
    out.push_back(asset_of(row));
  return out;
}

std::vector<AssetRow> AssetStore::live_by_name(const std::string& library_id, long long offset,
                                               int limit) {
  std::vector<AssetRow> out;
  // Paged by offset. asset_id breaks ties between names equal after lower-casing, so the order is
  // total and consecutive pages neither repeat nor skip rows while the table is unchanged.
  for (const auto& row :
       db_.query(std::string("SELECT ") + ASSET_COLUMNS + " FROM assets WHERE library_id=? AND " +
                     LIVE + " ORDER BY lower(asset_name), asset_id LIMIT ? OFFSET ?",
                 {library_id, static_cast<long long>(limit), offset}))
    out.push_back(asset_of(row));
  return out;
}

std::vector<VersionRow> AssetStore::versions(const std::string& asset_id) {
  std::vector<VersionRow> out;
  // Ordered by number, so the last entry is the current version; AssetRecords relies on this for
  // currentVersionId.
  for (const auto& r : db_.query(
           "SELECT number, version_id, created_at, created_by, manifest_key, manifest_hash FROM "
           "asset_versions WHERE asset_id=? ORDER BY number",
           {asset_id}))
    out.push_back({Database::integer(r[0]), Database::text(r[1]), Database::integer(r[2]),
                   Database::text(r[3]), Database::text(r[4]), Database::text(r[5])});
  return out;
}

// A compare-and-set: the pending key is re-read inside the transaction and must still equal
// expected_pending_key. Of two readers that saw the same manifest, only the first records the
// version; the second finds the key cleared, writes nothing and returns false.
bool AssetStore::promote(const std::string& asset_id, const Promotion& promotion, long long now) {
  bool recorded = false;
  db_.transaction([&] {
    auto row = get(asset_id);
    if (!row || row->pending_key.empty() || row->pending_key != promotion.expected_pending_key)
      return;
    const VersionRow& version = promotion.version;
    // The version row, one row per indexed file and the asset's new totals commit together, so a
    // reader never sees a version without its file index.
    db_.query(
        "INSERT INTO asset_versions(asset_id, number, version_id, created_at, created_by, "
        "manifest_key, manifest_hash) VALUES(?, ?, ?, ?, ?, ?, ?)",
        {asset_id, version.number, version.version_id, version.created_at, version.created_by,
         version.manifest_key, version.manifest_hash});
    for (const auto& file : promotion.files)
      db_.query(
          std::string("INSERT INTO asset_files(asset_id, ") + FILE_COLUMNS +
              ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {asset_id, version.number, file.ordinal, file.path, file.path_id, file.hash,
           file.hash_alg, file.size, file.mtime, static_cast<long long>(file.hidden ? 1 : 0)});
    row->manifest_key = version.manifest_key;
    row->manifest_hash = version.manifest_hash;
    row->pending_key.clear();
    row->pending_hash.clear();
    row->pending_by.clear();
    // The new version's number becomes the count: version 3 after versions 1 and 2, which
    // current_files joins on.
    row->version_count = version.number;
    // indexed_files counts every indexed entry, hidden ones included, while file_count and
    // total_size come from the promotion, which leaves hidden files out.
    row->indexed_files = static_cast<long long>(promotion.files.size());
    row->file_count = promotion.file_count;
    row->total_size = promotion.total_size;
    row->description = promotion.description;
    row->template_id = promotion.template_id;
    row->root_path = promotion.root_path;
    row->manifest_error = promotion.manifest_error;
    // The upload scan in refresh_asset restarts from the first file of the new version.
    row->upload_checked = 0;
    row->updated_at = now;
    // The caller who registered the pending manifest, recorded as the version's creator, also
    // becomes the updater.
    row->updated_by = version.created_by;
    update(*row);
    recorded = true;
  });
  return recorded;
}

std::vector<FileRow> AssetStore::files(const std::string& asset_id, long long version,
                                       const std::string& root, bool include_hidden,
                                       const std::string& after_path, int limit) {
  std::vector<FileRow> out;
  // `root` is compared as text (substr), never as a LIKE pattern.
  for (const auto& row :
       db_.query(std::string("SELECT ") + FILE_COLUMNS +
                     " FROM asset_files WHERE asset_id=? AND version=? AND (?=1 OR hidden=0) AND "
                     "(?='' OR path=? OR substr(path, 1, length(CAST(? AS TEXT))+1)=CAST(? AS "
                     "TEXT)||'/') AND path>? ORDER BY path "
                     "LIMIT ?",
                 {asset_id, version, static_cast<long long>(include_hidden ? 1 : 0), root, root,
                  root, root, after_path, static_cast<long long>(limit)}))
    out.push_back(file_of(row));
  return out;
}

// ordinal is inclusive here, unlike the exclusive keys of files and list. The upload scan passes
// the next ordinal it has not checked yet.
std::vector<FileRow> AssetStore::files_in_order(const std::string& asset_id, long long version,
                                                long long ordinal, int limit) {
  std::vector<FileRow> out;
  for (const auto& row :
       db_.query(std::string("SELECT ") + FILE_COLUMNS +
                     " FROM asset_files WHERE asset_id=? AND version=? AND ordinal>=? ORDER BY "
                     "ordinal LIMIT ?",
                 {asset_id, version, ordinal, static_cast<long long>(limit)}))
    out.push_back(file_of(row));
  return out;
}

std::optional<FileRow> AssetStore::file(const std::string& asset_id, long long version,
                                        const std::string& path_id) {
  auto rows = db_.query(std::string("SELECT ") + FILE_COLUMNS +
                            " FROM asset_files WHERE asset_id=? AND version=? AND path_id=?",
                        {asset_id, version, path_id});
  if (rows.empty()) return std::nullopt;
  return file_of(rows[0]);
}

// Works across versions because path_id depends only on the asset id and the path, so one path
// keeps one id in every version.
std::vector<long long> AssetStore::versions_with_path(const std::string& asset_id,
                                                      const std::string& path_id) {
  std::vector<long long> out;
  for (const auto& row :
       db_.query("SELECT version FROM asset_files WHERE asset_id=? AND path_id=? ORDER BY version",
                 {asset_id, path_id}))
    out.push_back(Database::integer(row[0]));
  return out;
}

std::vector<FileHit> AssetStore::current_files(const std::string& library_id,
                                               const std::string& order, bool descending,
                                               long long offset, int limit) {
  // The order column comes from a fixed list, never from the caller's text.
  std::string column = "a.asset_name";
  if (order == "path") column = "f.path";
  if (order == "size") column = "f.size";
  if (order == "mtime") column = "f.mtime";
  const std::string direction = descending ? " DESC" : "";
  std::vector<FileHit> out;
  // Only files of each live asset's current version are joined (version = version_count). The
  // direction also applies to the asset id and path tie-breakers, so the order is total and offset
  // pages neither repeat nor skip rows while the data stays unchanged. Columns 0 to 3 are the
  // asset's, and file_of reads the rest from position 4.
  for (const auto& row : db_.query(
           "SELECT a.asset_id, a.project_id, a.asset_name, a.cask_prefix, f.version, f.ordinal, "
           "f.path, f.path_id, f.hash, f.hash_alg, f.size, f.mtime, f.hidden FROM assets a JOIN "
           "asset_files f ON f.asset_id=a.asset_id AND f.version=a.version_count WHERE "
           "a.library_id=? AND a.asset_state NOT IN ('PENDING_DELETE', 'DELETED') AND "
           "f.hidden=0 ORDER BY " +
               column + direction + ", a.asset_id" + direction + ", f.path" + direction +
               " LIMIT ? OFFSET ?",
           {library_id, static_cast<long long>(limit), offset}))
    out.push_back({Database::text(row[0]), Database::text(row[1]), Database::text(row[2]),
                   Database::text(row[3]), file_of(row, 4)});
  return out;
}

}  // namespace nimbra_local::veldra
