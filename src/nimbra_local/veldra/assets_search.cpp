// Search of assets and files across a library. Patterns are regular expressions from callers,
// so they run under PCRE2 with bounded pattern size, match steps, depth and heap: a pattern that
// would backtrack without end is refused instead of holding a worker.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <set>

#include "common/text.hpp"
#include "nimbra_local/handlers.hpp"
#include "nimbra_local/veldra/assets.hpp"
#include "nimbra_local/veldra/permissions.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

namespace {

constexpr std::size_t MAX_PATTERN_BYTES = 1024;
constexpr long long MAX_WINDOW = 10000;
constexpr int CHUNK = 500;

class Pattern {
 public:
  explicit Pattern(const std::string& text) {
    if (text.size() > MAX_PATTERN_BYTES)
      throw ServiceError{400, "", "searchPattern is longer than 1024 bytes"};
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                              PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
    if (!code_) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof(message));
      throw ServiceError{400, "",
                         "searchPattern is not a valid regular expression: " +
                             std::string(reinterpret_cast<const char*>(message))};
    }
    match_context_.reset(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(match_context_.get(), 100000);
    pcre2_set_depth_limit(match_context_.get(), 1000);
    pcre2_set_heap_limit(match_context_.get(), 8192);  // KiB
    match_data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  }

  bool found_in(const std::string& subject) {
    int result = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, match_data_.get(), match_context_.get());
    if (result >= 0) return true;
    if (result == PCRE2_ERROR_NOMATCH) return false;
    throw ServiceError{400, "", "searchPattern is too costly to match; simplify it"};
  }

 private:
  struct CodeFree {
    void operator()(pcre2_code* p) const { pcre2_code_free(p); }
  };
  struct ContextFree {
    void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
  };
  struct DataFree {
    void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
  };
  std::unique_ptr<pcre2_code, CodeFree> code_;
  std::unique_ptr<pcre2_match_context, ContextFree> match_context_;
  std::unique_ptr<pcre2_match_data, DataFree> match_data_;
};

std::string without_sortable(const std::string& key) {
  const std::string prefix = "sortable.";
  return key.compare(0, prefix.size(), prefix) == 0 ? key.substr(prefix.size()) : key;
}

struct Filter {
  std::string key;
  std::string op;  // eq ne contains startswith gt ge lt le
  std::string value;
};

std::string operator_name(const std::string& given) {
  static const std::map<std::string, std::string> names = {{"eq", "eq"},
                                                           {"=", "eq"},
                                                           {"==", "eq"},
                                                           {"equals", "eq"},
                                                           {"ne", "ne"},
                                                           {"!=", "ne"},
                                                           {"contains", "contains"},
                                                           {":", "contains"},
                                                           {"startswith", "startswith"},
                                                           {"^", "startswith"},
                                                           {"gt", "gt"},
                                                           {">", "gt"},
                                                           {"ge", "ge"},
                                                           {">=", "ge"},
                                                           {"lt", "lt"},
                                                           {"<", "lt"},
                                                           {"le", "le"},
                                                           {"<=", "le"}};
  auto found = names.find(::veldra::ascii_lower(given));
  if (found == names.end())
    throw ServiceError{400, "", "Unknown search filter operator '" + given + "'"};
  return found->second;
}

std::optional<double> as_number(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename T>
int compare(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool passes(const Filter& filter, const json& document) {
  const json value = document.value(filter.key, json());
  if (value.is_null()) return filter.op == "ne";
  int order = 0;
  if (value.is_number()) {
    auto wanted = as_number(filter.value);
    if (!wanted) return filter.op == "ne";
    if (filter.op == "contains" || filter.op == "startswith") return false;
    order = compare(value.get<double>(), *wanted);
  } else {
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (filter.op == "contains") return text.find(filter.value) != std::string::npos;
    if (filter.op == "startswith") return text.compare(0, filter.value.size(), filter.value) == 0;
    order = compare(text, filter.value);
  }
  if (filter.op == "eq") return order == 0;
  if (filter.op == "ne") return order != 0;
  if (filter.op == "gt") return order > 0;
  if (filter.op == "ge") return order >= 0;
  if (filter.op == "lt") return order < 0;
  return order <= 0;  // le
}

// The request body, checked once.
struct Search {
  long long from = 0;
  long long size = MAX_WINDOW;
  bool any = false;  // logicalOperator "or"
  std::optional<Pattern> pattern;
  std::vector<Filter> filters;
  std::string sort = "assetName";
  bool descending = false;

  bool keeps(const std::vector<std::string>& pattern_subjects, const json& document) {
    if (pattern && std::none_of(pattern_subjects.begin(), pattern_subjects.end(),
                                [&](const std::string& s) { return pattern->found_in(s); }))
      return false;
    if (filters.empty()) return true;
    const auto test = [&](const Filter& f) { return passes(f, document); };
    return any ? std::any_of(filters.begin(), filters.end(), test)
               : std::all_of(filters.begin(), filters.end(), test);
  }
};

long long body_integer(const json& body, const char* name, long long low, long long high,
                       long long fallback) {
  const json value = body.value(name, json());
  if (value.is_null()) return fallback;
  if (!value.is_number_integer() || value.get<long long>() < low || value.get<long long>() > high)
    throw ServiceError{400, "",
                       std::string(name) + " must be an integer from " + std::to_string(low) +
                           " to " + std::to_string(high)};
  return value.get<long long>();
}

Search parse_search(const RequestContext& context, const std::set<std::string>& fields,
                    bool files) {
  const json& body = context.payload.is_object() ? context.payload : json::object();
  Search search;
  search.from = body_integer(body, "from", 0, 1LL << 40, 0);
  search.size = body_integer(body, "size", 0, MAX_WINDOW, 0);
  if (search.size == 0) search.size = MAX_WINDOW;
  const std::string logical =
      ::veldra::ascii_lower(context.body_text("logicalOperator").value_or("and"));
  if (logical != "and" && logical != "or")
    throw ServiceError{400, "", "logicalOperator must be and or or"};
  search.any = logical == "or";
  if (auto pattern = context.body_text("searchPattern"); pattern && !pattern->empty())
    search.pattern.emplace(*pattern);
  const json filters = body.value("searchFilters", json::array());
  if (!filters.is_array() || filters.size() > 100)
    throw ServiceError{400, "", "searchFilters must be a list of at most 100 filters"};
  for (const auto& filter : filters) {
    if (!filter.is_object() || !filter.value("key", json()).is_string() ||
        !filter.value("operator", json()).is_string())
      throw ServiceError{400, "", "each search filter needs a key, an operator and a stringValue"};
    const json value = filter.value("stringValue", json());
    Filter parsed{without_sortable(filter["key"]), operator_name(filter["operator"]),
                  value.is_string() ? value.get<std::string>() : value.dump()};
    if (!fields.count(parsed.key))
      throw ServiceError{400, "", "Unknown search field '" + parsed.key + "'"};
    search.filters.push_back(std::move(parsed));
  }
  if (files) {
    search.sort = without_sortable(context.body_text("sort").value_or("sortable.assetName"));
    if (search.sort != "assetName" && search.sort != "path" && search.sort != "size" &&
        search.sort != "mtime")
      throw ServiceError{400, "", "sort must be assetName, path, size or mtime"};
    search.descending = context.body_bool("sortDescending").value_or(false);
  }
  return search;
}

// Whether the caller may read the records of a project, remembered per request.
class Readable {
 public:
  explicit Readable(RequestContext& context) : context_(context) {}
  bool operator()(const std::string& project_id) {
    auto known = cache_.find(project_id);
    if (known == cache_.end())
      known = cache_
                  .emplace(project_id, effective_level(context_.platform, context_.caller,
                                                       project_id) >= Level::VIEWER)
                  .first;
    return known->second;
  }

 private:
  RequestContext& context_;
  std::map<std::string, bool> cache_;
};

std::string file_type(const std::string& path) {
  std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? "" : ::veldra::ascii_lower(path.substr(dot + 1));
}

}  // namespace

void search_assets(RequestContext& context) {
  static const std::set<std::string> fields = {
      "assetId",   "assetName",  "projectId",   "projectName",     "description", "templateId",
      "state",     "assetState", "uploadState", "createdBy",       "updatedBy",   "fileCount",
      "totalSize", "createdAt",  "updatedAt",   "currentVersionId"};
  Search search = parse_search(context, fields, false);
  AssetStore store(context.platform.db());
  AssetRecords records(context.platform);
  Readable readable(context);
  json hits = json::array();
  long long total = 0;
  for (long long offset = 0;; offset += CHUNK) {
    auto rows = store.live_by_name(context.id("libraryId"), offset, CHUNK);
    for (auto& row : rows) {
      if (!readable(row.project_id)) continue;
      auto fresh = refresh_asset(context.platform, std::move(row), 0);
      if (!fresh || fresh->asset_state == PENDING_DELETE) continue;
      json record = records(*fresh);
      if (!search.keeps({fresh->asset_name, fresh->description}, record)) continue;
      if (total >= search.from && total < search.from + search.size)
        hits.push_back(std::move(record));
      ++total;
    }
    if (static_cast<int>(rows.size()) < CHUNK) break;
  }
  context.reply(
      {{"assets", hits}, {"totalHits", total}, {"from", search.from}, {"size", search.size}});
}

void search_files(RequestContext& context) {
  static const std::set<std::string> fields = {"path",  "type",    "hash",      "size",
                                               "mtime", "assetId", "assetName", "projectId"};
  Search search = parse_search(context, fields, true);
  AssetStore store(context.platform.db());
  Readable readable(context);
  json hits = json::array();
  long long total = 0;
  for (long long offset = 0;; offset += CHUNK) {
    auto rows =
        store.current_files(context.id("libraryId"), search.sort, search.descending, offset, CHUNK);
    for (const auto& row : rows) {
      if (!readable(row.project_id)) continue;
      json hit = {{"assetId", row.asset_id},
                  {"projectId", row.project_id},
                  {"assetName", row.asset_name},
                  {"path", row.file.path},
                  {"pathId", row.file.path_id},
                  {"objectKey", data_object_key(row.cask_prefix, row.file.hash, row.file.hash_alg)},
                  {"hash", row.file.hash},
                  {"size", row.file.size},
                  {"mtime", row.file.mtime},
                  {"type", file_type(row.file.path)},
                  {"state", "READY"}};
      if (!search.keeps({row.file.path}, hit)) continue;
      if (total >= search.from && total < search.from + search.size) hits.push_back(std::move(hit));
      ++total;
    }
    if (static_cast<int>(rows.size()) < CHUNK) break;
  }
  context.reply(
      {{"files", hits}, {"totalHits", total}, {"from", search.from}, {"size", search.size}});
}

}  // namespace nimbra_local::veldra
