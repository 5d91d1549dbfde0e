#include "vireo/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>

#include "common/tls.hpp"
#include "vireo/errors.hpp"

namespace vireo {
namespace {

// One connection cache for the process, shared by every handle under these locks.
struct SharedConnections {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  SharedConnections() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
          static_cast<SharedConnections*>(self)->locks[data].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
          static_cast<SharedConnections*>(self)->locks[data].unlock();
        });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
};

SharedConnections& shared() {
  static SharedConnections instance;
  return instance;
}

// A handle per thread, reset between requests; its connections live in the shared cache.
CURL* thread_handle() {
  struct Holder {
    CURL* handle = curl_easy_init();
    ~Holder() { curl_easy_cleanup(handle); }
  };
  thread_local Holder holder;
  curl_easy_reset(holder.handle);
  return holder.handle;
}

struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  std::FILE* body_file = nullptr;
  std::uint64_t body_left = 0;
  std::uint64_t body_sent = 0;
  std::size_t body_offset = 0;
  bool started = false;
  bool stopped = false;
  CURL* curl = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->response->headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    auto value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    transfer->response->headers[name] =
        first == std::string::npos ? "" : value.substr(first, last - first + 1);
  }
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (!transfer->request->on_body) {
    transfer->response->body.append(data, bytes);
    return bytes;
  }
  // Error answers are kept for their message; only successful bodies go to the sink.
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300) {
    transfer->response->body.append(data, bytes);
    return bytes;
  }
  if (!transfer->started) {
    transfer->started = true;
    if (transfer->request->on_body_start)
      transfer->request->on_body_start(static_cast<int>(status));
  }
  if (!transfer->request->on_body(data, bytes)) {
    transfer->stopped = true;
    return 0;
  }
  return bytes;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t room = size * count;
  std::size_t n = 0;
  if (transfer->body_file) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, transfer->body_left));
    n = want ? std::fread(buffer, 1, want, transfer->body_file) : 0;
    if (n < want && std::ferror(transfer->body_file)) return CURL_READFUNC_ABORT;
    transfer->body_left -= n;
  } else {
    const std::string& body = transfer->request->body;
    n = std::min(room, body.size() - transfer->body_offset);
    std::copy_n(body.data() + transfer->body_offset, n, buffer);
    transfer->body_offset += n;
  }
  transfer->body_sent += n;
  if (transfer->request->on_upload_progress && n) transfer->request->on_upload_progress(n);
  return n;
}

}  // namespace

HttpResponse perform(const HttpRequest& request, const ClientConfig& config) {
  HttpResponse response;
  Transfer transfer{&request, &response};
  CURL* curl = thread_handle();
  transfer.curl = curl;
  curl_easy_setopt(curl, CURLOPT_SHARE, shared().share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // keys may hold "." and ".." segments
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(config.connect_timeout.count()));
  // The read time-out: a transfer that moves nothing for that long is abandoned.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.read_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  if (veldra::system_trust_store_enabled()) {
#if defined(_WIN32) || defined(__APPLE__)
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  if (const char* bundle = std::getenv("NIMBRA_CA_BUNDLE"); bundle && *bundle)
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);

  std::uint64_t body_size = request.body.size();
  if (request.body_file) {
    transfer.body_file = std::fopen(request.body_file->path.c_str(), "rb");
    if (!transfer.body_file)
      throw CoreError(fmt::format("Cannot read {}", request.body_file->path));
    if (std::fseek(transfer.body_file, static_cast<long>(request.body_file->offset), SEEK_SET) !=
        0) {
      std::fclose(transfer.body_file);
      throw CoreError(fmt::format("Cannot read {}", request.body_file->path));
    }
    transfer.body_left = body_size = request.body_file->length;
  }
  bool has_body = request.body_file || !request.body.empty() || request.method == "PUT" ||
                  request.method == "POST";
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (request.abort) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(
        curl, CURLOPT_XFERINFOFUNCTION,
        +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          auto* t = static_cast<Transfer*>(user);
          if (t->request->abort->load()) {
            t->stopped = true;
            return 1;
          }
          return 0;
        });
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  std::string agent =
      "vireo/1.0" + (config.user_agent_extra.empty() ? "" : " " + config.user_agent_extra);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());

  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (transfer.body_file) std::fclose(transfer.body_file);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (transfer.stopped) throw CancelledError();
  if (rc != CURLE_OK) {
    throw CoreError(fmt::format("Could not connect to the endpoint URL: \"{}\" ({})",
                                request.url.substr(0, request.url.find('?')),
                                curl_easy_strerror(rc)));
  }
  return response;
}

bool is_retryable(int status, const std::string& code) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504 ||
         code == "Throttling" || code == "ThrottlingException" || code == "SlowDown" ||
         code == "RequestTimeout" || code == "InternalServerException";
}

std::chrono::milliseconds retry_pause(int attempt, const ClientConfig& config) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  auto ceiling = std::min<long long>(
      config.retry_cap.count(), config.retry_base.count() * (1LL << std::min(attempt - 1, 20)));
  std::uniform_int_distribution<long long> pick(0, std::max<long long>(ceiling, 0));
  return std::chrono::milliseconds(pick(random));
}

}  // namespace vireo
