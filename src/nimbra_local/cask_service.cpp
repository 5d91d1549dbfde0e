// Cask, the object store: requests are parsed, authenticated and checked against the caller's
// scope here; objects themselves live in ObjectStore.
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/json_text.hpp"
#include "nimbra_local/auth.hpp"
#include "nimbra_local/cask_params.hpp"
#include "nimbra_local/handlers.hpp"
#include "nimbra_local/http_server.hpp"
#include "nimbra_local/veldra/permissions.hpp"
#include "vireo/sealsign.hpp"

namespace nimbra_local {
using nlohmann::json;

namespace {

void send_json(httplib::Response& response, const json& body, int status = 200) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// Whether `scope` lets `action` ("read"/"write") reach `key` (or, for listings, `prefix`).
// Reads the scope in place: it may list many keys.
bool scope_allows(const json& scope, const std::string& bucket, const std::string& key,
                  const std::string& action) {
  if (scope.is_array()) {
    for (const auto& one : scope)
      if (scope_allows(one, bucket, key, action)) return true;
    return false;
  }
  if (!scope.is_object()) return false;
  auto member = [&](const char* name) -> const json* {
    auto found = scope.find(name);
    return found == scope.end() ? nullptr : &*found;
  };
  const json* scope_bucket = member("bucket");
  if (!scope_bucket || !scope_bucket->is_string() ||
      scope_bucket->get_ref<const std::string&>() != bucket)
    return false;
  const json* actions = member("actions");
  if (!actions || !actions->is_array() ||
      std::find(actions->begin(), actions->end(), action) == actions->end())
    return false;
  if (const json* prefixes = member("prefixes"); prefixes && prefixes->is_array())
    for (const auto& prefix : *prefixes)
      if (prefix.is_string() && key.starts_with(prefix.get_ref<const std::string&>())) return true;
  if (const json* keys = member("keys"); keys && keys->is_array())
    for (const auto& allowed : *keys)
      if (allowed.is_string() && key == allowed.get_ref<const std::string&>()) return true;
  return false;
}

bool scope_allows(const std::optional<json>& scope, const std::string& bucket,
                  const std::string& key, const std::string& action) {
  return !scope || scope_allows(*scope, bucket, key, action);
}

// What every Cask operation starts from: the bucket and key of its path, the authenticated
// caller and, for operations without an object body, the body read whole and held to the hash
// it was signed with. The signature is checked before any body is read.
struct CaskCall {
  const httplib::Request& request;
  httplib::Response& response;
  ObjectStore& store;
  std::string bucket;
  std::string key;
  Principal principal;
  std::string body;

  // 403 unless the caller's scope lets `action` reach `target` in this bucket.
  void require(const std::string& target, const std::string& action) const {
    if (!scope_allows(principal.scope, bucket, target, action))
      throw ServiceError{403, "AccessDenied", "Access Denied"};
  }
  const std::string param(const std::string& name) const { return request.get_param_value(name); }
};

CaskCall begin_cask_call(RequestContext& context, bool object_body) {
  const httplib::Request& request = context.request;
  CaskCall call{request, context.response, context.platform.objects(), context.id("bucket"),
                context.id("key")};
  if (call.bucket.empty()) throw ServiceError{400, "InvalidRequest", "A bucket is required"};
  call.principal = authenticate(context.platform, request, "cask", "", true);
  if (call.principal.kind == KeyKind::PORTAL)
    call.principal.scope = veldra::portal_scope(context.platform, call.principal.user_id);
  if (object_body) return call;
  if (context.reader) {
    context.body_read = true;
    bool whole = (*context.reader)([&](const char* data, std::size_t length) {
      if (call.body.size() + length > MAX_JSON_BODY) return false;
      call.body.append(data, length);
      return true;
    });
    if (!whole)
      throw ServiceError{413, "EntityTooLarge",
                         "The request body exceeds the maximum allowed size"};
  }
  const std::string& method = request.method;
  if (method != "GET" && method != "HEAD" && !request.has_param("X-Nimbra-Signature")) {
    const std::string claimed_hash = header_lower(request, "x-nimbra-content-sha256");
    if (claimed_hash == vireo::UNSIGNED_PAYLOAD)
      throw ServiceError{403, "AccessDenied",
                         "UNSIGNED-PAYLOAD is accepted for object bodies only"};
    if (claimed_hash != vireo::sha256_hex(call.body))
      throw ServiceError{400, "XNimbraContentSHA256Mismatch",
                         "The provided content hash does not match the body"};
  }
  return call;
}

// The key routes that name no object (a trailing "/") are bucket operations.
void refuse_bucket_operation(const CaskCall& call) {
  if (call.key.empty()) throw ServiceError{400, "InvalidRequest", "Unsupported bucket operation"};
}

// The bucket and key of X-Nimbra-Copy-Source, which the caller must be able to read. Clients
// percent-encode this header; the HTTP library hands it over decoded.
std::pair<std::string, std::string> copy_source(const CaskCall& call) {
  const std::string source = header_lower(call.request, "x-nimbra-copy-source");
  if (!source.starts_with("/")) throw ServiceError{400, "InvalidArgument", "Invalid copy source"};
  auto slash = source.find('/', 1);
  if (slash == std::string::npos) throw ServiceError{400, "InvalidArgument", "Invalid copy source"};
  std::pair<std::string, std::string> parsed{source.substr(1, slash - 1), source.substr(slash + 1)};
  if (!scope_allows(call.principal.scope, parsed.first, parsed.second, "read"))
    throw ServiceError{403, "AccessDenied", "Access Denied"};
  return parsed;
}

bool if_none_match(const CaskCall& call) {
  return call.request.get_header_value("If-None-Match") == "*";
}

// The object's user metadata from its X-Nimbra-Meta-* headers (UTF-8 after decoding).
std::map<std::string, std::string> object_metadata(const httplib::Request& request) {
  std::map<std::string, std::string> metadata;
  for (const auto& [name, value] : request.headers) {
    const std::string header = ::veldra::ascii_lower(name);
    if (!header.starts_with("x-nimbra-meta-")) continue;
    if (!is_valid_utf8(header) || !is_valid_utf8(value))
      throw ServiceError{400, "InvalidArgument",
                         "Metadata values are UTF-8 text, percent-encoded on the wire"};
    metadata[header.substr(14)] = value;
  }
  return metadata;
}

// Receives an object or part body into `incoming`, checking its length and (unless unsigned)
// its SHA-256. A client that went away mid-body leaves nothing: the temporary file goes with
// `incoming`.
void receive_body(RequestContext& context, const CaskCall& call, IncomingBody& incoming) {
  const httplib::Request& request = call.request;
  const std::string claimed = header_lower(request, "x-nimbra-content-sha256");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(nullptr, EVP_MD_CTX_free);
  if (claimed != vireo::UNSIGNED_PAYLOAD) {
    sha.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  }
  context.body_read = true;
  const long long rate = context.platform.receive_rate();
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  auto piece = [&](const char* data, std::size_t length) {
    // Once a write has failed (a full disk), the rest is read off and dropped: the client, still
    // sending, then gets the answer instead of a reset connection.
    if (incoming.error()) return true;
    if (sha) EVP_DigestUpdate(sha.get(), data, length);
    if (rate > 0) {
      received += length;
      std::this_thread::sleep_until(
          started +
          std::chrono::microseconds(received * 1000000 / static_cast<std::uint64_t>(rate)));
    }
    return incoming.write(data, length) || incoming.error() != 0;
  };
  // A body of declared length goes from the connection's buffer to the store in the pieces it
  // arrives in; a chunked one through the HTTP library.
  std::optional<bool> in_place;
  if (request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) {
    const auto declared = parse_integer(request.get_header_value("Content-Length"));
    if (declared && *declared >= 0)
      in_place = read_body_in_place(static_cast<std::uint64_t>(*declared), piece);
  }
  const bool complete = in_place ? *in_place : (*context.reader)(piece);
  // The storage's own failure (507 for a full disk), not the client's.
  if (incoming.error()) incoming.finish();
  if (!complete)
    throw ServiceError{400, "IncompleteBody", "The request body was not received in full"};
  if (request.has_header("Content-Length") &&
      parse_integer(request.get_header_value("Content-Length")) !=
          static_cast<long long>(incoming.size()))
    throw ServiceError{400, "IncompleteBody", "The request body was not received in full"};
  if (sha) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &length);
    if (vireo::to_hex(std::string_view(reinterpret_cast<char*>(digest), length)) != claimed)
      throw ServiceError{400, "XNimbraContentSHA256Mismatch",
                         "The provided content hash does not match the body"};
  }
}

// PutObject and UploadPart: everything but the body is checked before the body is read, so a
// refusal stores nothing.
void put_body(RequestContext& context, bool is_part) {
  // Counted as arriving from here: a group commit under way gives it a moment to join.
  IncomingBody incoming(context.platform.objects());
  CaskCall call = begin_cask_call(context, true);
  refuse_bucket_operation(call);
  call.require(call.key, "write");
  const int part_number = is_part ? part_number_parameter(call.param("partNumber")) : 0;
  if (!call.store.bucket_exists(call.bucket))
    throw ServiceError{404, "NoSuchBucket", "The specified bucket does not exist"};
  if (!is_valid_utf8(call.key))
    throw ServiceError{400, "InvalidArgument", "Object keys are UTF-8 text"};
  // A content name the store cannot check is refused before its body is read; whether the body
  // hashes to its key is known once it is in (ObjectStore::commit, 400 BadDigest).
  if (auto problem = content_name_problem(call.key);
      problem && !is_part && call.store.checks_digests())
    throw ServiceError{400, "InvalidDigest", *problem};
  std::map<std::string, std::string> metadata = object_metadata(call.request);
  receive_body(context, call, incoming);
  const std::string etag =
      is_part ? call.store.put_part(call.param("uploadId"), call.bucket, call.key, part_number,
                                    incoming)
              : call.store.commit(call.bucket, call.key, incoming, if_none_match(call), metadata);
  call.response.set_header("ETag", etag);
  call.response.status = 200;
  context.platform.count_success(is_part ? "UploadPart" : "PutObject");
}

// The object's bytes from `first`, `length` of them, for the HTTP server to send when it writes
// the answer. The object's files stay readable by this answer even if it is replaced meanwhile.
void provide_content(httplib::Response& response, std::shared_ptr<ObjectReader> shared_reader,
                     std::uint64_t first, std::uint64_t length) {
  // The library takes a provider for one byte or more only (it asserts so).
  if (length == 0) return response.set_content(std::string(), "application/octet-stream");
  auto buffer = std::make_shared<std::vector<char>>();
  response.set_content_provider(
      static_cast<std::size_t>(length), "application/octet-stream",
      [shared_reader, buffer, first](std::size_t offset, std::size_t size,
                                     httplib::DataSink& sink) {
        // Bytes in a file go from the page cache to the socket in the kernel.
        int fd = -1;
        std::uint64_t file_offset = 0;
        if (can_send_file_pieces()) {
          const long long available = shared_reader->locate(first + offset, fd, file_offset);
          if (available < 0) return false;
          if (available > 0)
            return send_file_piece(
                sink, fd, file_offset,
                static_cast<std::size_t>(std::min<std::uint64_t>(
                    {static_cast<std::uint64_t>(available), size, std::uint64_t{8} << 20})));
        }
        buffer->resize(std::min<std::size_t>(size, 1 << 20));
        long long n = shared_reader->read(buffer->data(), buffer->size(), first + offset);
        if (n <= 0) return false;
        return sink.write(buffer->data(), static_cast<std::size_t>(n));
      });
}

void list_objects(const CaskCall& call) {
  const httplib::Request& request = call.request;
  if (request.method != "GET" || request.get_param_value("list-type") != "2")
    throw ServiceError{400, "InvalidRequest", "Unsupported bucket operation"};
  const std::string prefix = request.get_param_value("prefix");
  if (!scope_allows(call.principal.scope, call.bucket, prefix, "read") &&
      !scope_allows(call.principal.scope, call.bucket, prefix, "write"))
    throw ServiceError{403, "AccessDenied", "Access Denied"};
  const int max_keys =
      request.has_param("max-keys")
          ? static_cast<int>(integer_parameter("max-keys", call.param("max-keys"), 1, 1000))
          : 1000;
  const std::string start_after = decode_continuation_token(call.param("continuation-token"));
  auto objects = call.store.list(call.bucket, prefix, start_after, max_keys + 1);
  bool truncated = static_cast<int>(objects.size()) > max_keys;
  if (truncated) objects.resize(static_cast<std::size_t>(max_keys));
  json contents = json::array();
  for (const auto& object : objects)
    contents.push_back({{"Key", object.key},
                        {"Size", object.size},
                        {"ETag", object.etag},
                        {"LastModified", object.last_modified}});
  json answer = {{"Contents", contents}, {"KeyCount", objects.size()}, {"IsTruncated", truncated}};
  if (truncated) answer["NextContinuationToken"] = vireo::to_hex(objects.back().key);
  send_json(call.response, answer);
}

// The parts list of a completion: {"Parts": [{"PartNumber", "ETag"}, ...]}.
std::vector<std::pair<int, std::string>> parts_list(const std::string& body) {
  json document = ::veldra::parse_json_or_discarded(body);
  if (document.is_discarded())
    throw ServiceError{400, "MalformedXML", "The parts list is not valid JSON"};
  if (!document.is_object() || !document.contains("Parts") || !document["Parts"].is_array())
    throw ServiceError{400, "MalformedXML", "The body must be an object with a Parts list"};
  std::vector<std::pair<int, std::string>> list;
  for (const auto& part : document["Parts"]) {
    if (!part.is_object() || !part.contains("PartNumber") ||
        !part["PartNumber"].is_number_integer() || part["PartNumber"].get<long long>() < 1 ||
        part["PartNumber"].get<long long>() > 10000 || !part.contains("ETag") ||
        !part["ETag"].is_string())
      throw ServiceError{400, "InvalidPart", "Each part needs a PartNumber and an ETag"};
    list.emplace_back(part["PartNumber"].get<int>(), part["ETag"].get<std::string>());
  }
  return list;
}

// A content-addressed object whose files do not hold the sizes the index gives them is refused
// before any byte is sent (a cheap look, not a hash: `nimbra-local check` verifies the bytes).
void refuse_damaged(const StoredObject& object, ObjectReader& reader) {
  if (object.extents.empty()) return;  // kept in the index
  if (!reader.reads_files()) return;   // remote blobs: ObjectReader::begin() looks
  for (std::uint64_t offset = 0; offset < object.size;) {
    int fd = -1;
    std::uint64_t within = 0;
    const long long left = reader.locate(offset, fd, within);
    struct stat st {};
    if (left <= 0 || ::fstat(fd, &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != within + static_cast<std::uint64_t>(left))
      throw ServiceError{500, "InternalError",
                         "The stored object is damaged (nimbra-local check names it)"};
    offset += static_cast<std::uint64_t>(left);
  }
}

}  // namespace

void cask_list_objects(RequestContext& context) { list_objects(begin_cask_call(context, false)); }

void cask_get_object(RequestContext& context) {
  CaskCall call = begin_cask_call(context, false);
  if (call.key.empty()) return list_objects(call);
  call.require(call.key, "read");
  auto [object, reader] = call.store.open(call.bucket, call.key);
  if (!content_hash_of_key(call.key).empty()) refuse_damaged(object, *reader);
  httplib::Response& response = call.response;
  std::uint64_t first = 0, length = object.size;
  response.status = 200;
  std::string range = call.request.get_header_value("Range");
  if (!range.empty()) {
    auto [range_first, range_last] = parse_range(range, object.size);
    first = range_first;
    length = range_last - range_first + 1;
    response.status = 206;
    response.set_header("Content-Range",
                        fmt::format("bytes {}-{}/{}", first, first + length - 1, object.size));
  }
  response.set_header("ETag", object.etag);
  for (const auto& [name, value] : object.metadata)
    response.set_header("x-nimbra-meta-" + name, value);
  if (call.request.method == "HEAD") {
    response.set_header("Content-Length", std::to_string(length));
    return;
  }
  // An empty answer says so: the HTTP library sends no length for an empty provider.
  if (length == 0) {
    response.set_header("Content-Length", "0");
    return;
  }
  reader->begin(first, length);
  provide_content(response, std::move(reader), first, length);
}

void cask_put_object(RequestContext& context) { put_body(context, false); }

void cask_upload_part(RequestContext& context) { put_body(context, true); }

void cask_copy_object(RequestContext& context) {
  CaskCall call = begin_cask_call(context, false);
  refuse_bucket_operation(call);
  call.require(call.key, "write");
  auto [source_bucket, source_key] = copy_source(call);
  send_json(call.response,
            {{"CopyObjectResult",
              {{"ETag", call.store.copy(source_bucket, source_key, call.bucket, call.key)}}}});
}

void cask_upload_part_copy(RequestContext& context) {
  CaskCall call = begin_cask_call(context, false);
  refuse_bucket_operation(call);
  call.require(call.key, "write");
  const int part_number = part_number_parameter(call.param("partNumber"));
  auto [source_bucket, source_key] = copy_source(call);
  auto source = call.store.head(source_bucket, source_key);
  if (!source) throw ServiceError{404, "NoSuchKey", "The specified key does not exist."};
  // A copy range names existing bytes exactly: nothing is clamped.
  auto [first, last] =
      parse_copy_range(header_lower(call.request, "x-nimbra-copy-source-range"), source->size);
  auto etag = call.store.copy_part(call.param("uploadId"), call.bucket, call.key, part_number,
                                   source_bucket, source_key, first, last);
  send_json(call.response, {{"CopyPartResult", {{"ETag", etag}}}});
}

void cask_create_multipart_upload(RequestContext& context) {
  CaskCall call = begin_cask_call(context, false);
  refuse_bucket_operation(call);
  call.require(call.key, "write");
  send_json(call.response, {{"Bucket", call.bucket},
                            {"Key", call.key},
                            {"UploadId", call.store.create_upload(call.bucket, call.key)}});
}

void cask_complete_multipart_upload(RequestContext& context) {
  CaskCall call = begin_cask_call(context, false);
  refuse_bucket_operation(call);
  call.require(call.key, "write");
  auto list = parts_list(call.body);
  auto etag = call.store.complete_upload(call.param("uploadId"), call.bucket, call.key, list,
                                         if_none_match(call));
  send_json(call.response, {{"Bucket", call.bucket}, {"Key", call.key}, {"ETag", etag}});
}

void cask_abort_multipart_upload(RequestContext& context) {
  CaskCall call = begin_cask_call(context, false);
  refuse_bucket_operation(call);
  call.require(call.key, "write");
  call.store.abort_upload(call.param("uploadId"), call.bucket, call.key);
  call.response.status = 204;
}

}  // namespace nimbra_local
