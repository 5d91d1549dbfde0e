// Cask, the object store: requests are parsed, authenticated and checked against the caller's
// scope here; objects themselves live in ObjectStore.
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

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

}  // namespace

void cask_request(RequestContext& context) {
  const httplib::Request& request = context.request;
  httplib::Response& response = context.response;
  const httplib::ContentReader* reader = context.reader;
  bool& body_read = context.body_read;
  ObjectStore* store_ = &context.platform.objects();
  auto parts = split_path(request.path);
  if (parts.size() < 2 || parts[1].empty())
    throw ServiceError{400, "InvalidRequest", "A bucket is required"};
  const std::string bucket = parts[1];
  std::string key;
  for (std::size_t i = 2; i < parts.size(); ++i) key += (i > 2 ? "/" : "") + parts[i];
  const std::string& method = request.method;
  const bool streamed = reader && method == "PUT" && !request.has_header("x-nimbra-copy-source") &&
                        !request.has_header("X-Nimbra-Copy-Source");

  // The signature is checked before any body is read; a JSON body is then held to the hash it
  // was signed with.
  Principal principal = authenticate(context.platform, request, "cask", "", true);
  if (principal.kind == KeyKind::PORTAL)
    principal.scope = veldra::portal_scope(context.platform, principal.user_id);
  const std::string claimed_hash = header_lower(request, "x-nimbra-content-sha256");
  std::string body;
  if (reader && !streamed) {
    body_read = true;
    bool whole = (*reader)([&](const char* data, std::size_t length) {
      if (body.size() + length > MAX_JSON_BODY) return false;
      body.append(data, length);
      return true;
    });
    if (!whole)
      throw ServiceError{413, "EntityTooLarge",
                         "The request body exceeds the maximum allowed size"};
  }
  if (!streamed && method != "GET" && method != "HEAD" &&
      !request.has_param("X-Nimbra-Signature")) {
    if (claimed_hash == vireo::UNSIGNED_PAYLOAD)
      throw ServiceError{403, "AccessDenied",
                         "UNSIGNED-PAYLOAD is accepted for object bodies only"};
    if (claimed_hash != vireo::sha256_hex(body))
      throw ServiceError{400, "XNimbraContentSHA256Mismatch",
                         "The provided content hash does not match the body"};
  }
  auto require = [&](const std::string& target, const std::string& action) {
    if (!scope_allows(principal.scope, bucket, target, action))
      throw ServiceError{403, "AccessDenied", "Access Denied"};
  };

  if (key.empty()) {
    if (method != "GET" || request.get_param_value("list-type") != "2")
      throw ServiceError{400, "InvalidRequest", "Unsupported bucket operation"};
    const std::string prefix = request.get_param_value("prefix");
    if (!scope_allows(principal.scope, bucket, prefix, "read") &&
        !scope_allows(principal.scope, bucket, prefix, "write"))
      throw ServiceError{403, "AccessDenied", "Access Denied"};
    const int max_keys = request.has_param("max-keys")
                             ? static_cast<int>(integer_parameter(
                                   "max-keys", request.get_param_value("max-keys"), 1, 1000))
                             : 1000;
    const std::string start_after =
        decode_continuation_token(request.get_param_value("continuation-token"));
    auto objects = store_->list(bucket, prefix, start_after, max_keys + 1);
    bool truncated = static_cast<int>(objects.size()) > max_keys;
    if (truncated) objects.resize(static_cast<std::size_t>(max_keys));
    json contents = json::array();
    for (const auto& object : objects)
      contents.push_back({{"Key", object.key},
                          {"Size", object.size},
                          {"ETag", object.etag},
                          {"LastModified", object.last_modified}});
    json answer = {
        {"Contents", contents}, {"KeyCount", objects.size()}, {"IsTruncated", truncated}};
    if (truncated) answer["NextContinuationToken"] = vireo::to_hex(objects.back().key);
    return send_json(response, answer);
  }

  const bool if_none_match = request.get_header_value("If-None-Match") == "*";
  const std::string copy_source = header_lower(request, "x-nimbra-copy-source");
  auto parse_source = [&]() {
    // Clients percent-encode this header; the HTTP library hands it over decoded.
    const std::string& source = copy_source;
    if (!source.starts_with("/")) throw ServiceError{400, "InvalidArgument", "Invalid copy source"};
    auto slash = source.find('/', 1);
    if (slash == std::string::npos)
      throw ServiceError{400, "InvalidArgument", "Invalid copy source"};
    std::pair<std::string, std::string> parsed{source.substr(1, slash - 1),
                                               source.substr(slash + 1)};
    if (!scope_allows(principal.scope, parsed.first, parsed.second, "read"))
      throw ServiceError{403, "AccessDenied", "Access Denied"};
    return parsed;
  };

  if (method == "PUT" && request.has_param("uploadId")) {
    require(key, "write");
    const int part_number = part_number_parameter(request.get_param_value("partNumber"));
    if (!copy_source.empty()) {
      auto [source_bucket, source_key] = parse_source();
      std::string range = header_lower(request, "x-nimbra-copy-source-range");
      auto source = store_->head(source_bucket, source_key);
      if (!source) throw ServiceError{404, "NoSuchKey", "The specified key does not exist."};
      // A copy range names existing bytes exactly: nothing is clamped.
      auto [first, last] = parse_copy_range(range, source->size);
      auto etag = store_->copy_part(request.get_param_value("uploadId"), bucket, key, part_number,
                                    source_bucket, source_key, first, last);
      return send_json(response, {{"CopyPartResult", {{"ETag", etag}}}});
    }
  } else if (method == "PUT" && !copy_source.empty()) {
    require(key, "write");
    auto [source_bucket, source_key] = parse_source();
    return send_json(
        response,
        {{"CopyObjectResult", {{"ETag", store_->copy(source_bucket, source_key, bucket, key)}}}});
  }

  if (method == "PUT") {
    require(key, "write");
    if (!store_->bucket_exists(bucket))
      throw ServiceError{404, "NoSuchBucket", "The specified bucket does not exist"};
    // Everything but the body is checked before the body is read, so a refusal stores nothing.
    if (!is_valid_utf8(key))
      throw ServiceError{400, "InvalidArgument", "Object keys are UTF-8 text"};
    const bool is_part = request.has_param("uploadId");
    const int part_number =
        is_part ? part_number_parameter(request.get_param_value("partNumber")) : 0;
    std::map<std::string, std::string> metadata;
    for (const auto& [name, value] : request.headers) {
      const std::string header = ::veldra::ascii_lower(name);
      if (!header.starts_with("x-nimbra-meta-")) continue;
      if (!is_valid_utf8(header) || !is_valid_utf8(value))
        throw ServiceError{400, "InvalidArgument",
                           "Metadata values are UTF-8 text, percent-encoded on the wire"};
      metadata[header.substr(14)] = value;
    }
    IncomingBody incoming(*store_);
    const std::string claimed = header_lower(request, "x-nimbra-content-sha256");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(nullptr, EVP_MD_CTX_free);
    if (claimed != vireo::UNSIGNED_PAYLOAD) {
      sha.reset(EVP_MD_CTX_new());
      EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    }
    body_read = true;
    bool complete = (*reader)([&](const char* data, std::size_t length) {
      if (sha) EVP_DigestUpdate(sha.get(), data, length);
      return incoming.write(data, length);
    });
    // A client that went away mid-body leaves nothing: the temporary file goes with `incoming`.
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
    const std::string etag = is_part
                                 ? store_->put_part(request.get_param_value("uploadId"), bucket,
                                                    key, part_number, incoming)
                                 : store_->commit(bucket, key, incoming, if_none_match, metadata);
    response.set_header("ETag", etag);
    response.status = 200;
    return;
  }
  if (method == "POST" && request.has_param("uploads")) {
    require(key, "write");
    return send_json(
        response,
        {{"Bucket", bucket}, {"Key", key}, {"UploadId", store_->create_upload(bucket, key)}});
  }
  if (method == "POST" && request.has_param("uploadId")) {
    require(key, "write");
    json document;
    try {
      document = json::parse(body);
    } catch (const json::exception&) {
      throw ServiceError{400, "MalformedXML", "The parts list is not valid JSON"};
    }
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
    auto etag = store_->complete_upload(request.get_param_value("uploadId"), bucket, key, list,
                                        if_none_match);
    return send_json(response, {{"Bucket", bucket}, {"Key", key}, {"ETag", etag}});
  }
  if (method == "DELETE" && request.has_param("uploadId")) {
    require(key, "write");
    store_->abort_upload(request.get_param_value("uploadId"), bucket, key);
    response.status = 204;
    return;
  }
  if (method == "GET" || method == "HEAD") {
    require(key, "read");
    auto [object, reader] = store_->open(bucket, key);
    std::uint64_t first = 0, length = object.size;
    response.status = 200;
    std::string range = request.get_header_value("Range");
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
    if (method == "HEAD") {
      response.set_header("Content-Length", std::to_string(length));
      return;
    }
    // An empty answer says so: the HTTP library sends no length for an empty provider.
    if (length == 0) {
      response.set_header("Content-Length", "0");
      return;
    }
    // The object's files stay readable by this answer even if it is replaced meanwhile.
    std::shared_ptr<ObjectReader> shared_reader = std::move(reader);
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
    return;
  }
  throw ServiceError{405, "MethodNotAllowed",
                     "The specified method is not allowed against this resource."};
}

}  // namespace nimbra_local
