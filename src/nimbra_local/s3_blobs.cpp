#include "nimbra_local/s3_blobs.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/ini.hpp"
#include "nimbra_local/object_store.hpp"
#include "vireo/curl_library.hpp"

namespace nimbra_local {
namespace {

// Gives the value of one hexadecimal digit in either case, or -1 for anything else, so callers can
// test both digits of an escape before decoding it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes: "a%2Fb" gives "a/b". A '%' not followed by two hex digits, as in "50%" or
// "%zz", is kept as it is. A '+' is left alone rather than turned into a space.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bounds test comes first, so the two look-aheads never read past the end.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Accepts only lengths of 3 to 63 made of lower-case letters, digits, '-' and '.'. A '/' fails,
// which is why a location naming a path after the bucket is rejected.
bool valid_bucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  return std::all_of(bucket.begin(), bucket.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Prefixes of letters, digits and "._-/" only: they go into the URL as they are.
bool valid_prefix(std::string_view prefix) {
  // An empty prefix passes. parse_s3_location also checks the region with this alphabet, after it
  // has ruled out an empty region.
  return std::all_of(prefix.begin(), prefix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/';
  });
}

// Every failure to reach or use the store becomes a 503 ServiceUnavailable whose message names the
// step and the libcurl or HTTP reason.
CaskError unavailable(const std::string& what, const std::string& reason) {
  return CaskError(
      503, "ServiceUnavailable",
      fmt::format("The blob store is unavailable ({}: {}); try again later", what, reason));
}

// Looks up libcurl and runs its global initialisation once, on first use. Every later call returns
// the same reference without initialising again.
const vireo::CurlLibrary& curl() {
  static const vireo::CurlLibrary& api = []() -> const vireo::CurlLibrary& {
    const auto& loaded = vireo::curl_library();
    loaded.global_init(CURL_GLOBAL_DEFAULT);
    return loaded;
  }();
  return api;
}

// Owns a curl header list for one request and frees it on destruction. Copies are deleted so the
// list is freed only once. Empty lines are skipped. Each operation declares its Headers outside
// the prepare lambda, so the list outlives every attempt's easy_perform.
struct Headers {
  explicit Headers(std::initializer_list<std::string> lines) {
    for (const auto& line : lines)
      if (!line.empty()) list = curl().slist_append(list, line.c_str());
  }
  ~Headers() { curl().slist_free_all(list); }
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
  curl_slist* list = nullptr;
};

// Everything a store answers besides the data asked for is read and dropped.
std::size_t discard(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
  // Reporting every byte as taken keeps libcurl going; any other count would abort the transfer.
  return size * count;
}

// The body of a put, read from its file at the position curl asks for.
struct Source {
  // The descriptor is read with pread at explicit offsets, so its own file position is neither
  // used nor moved.
  int fd;
  std::uint64_t size;
  std::uint64_t position = 0;
};

std::size_t read_source(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<Source*>(user);
  // Counts the bytes still to send, and the min keeps the count at zero rather than wrapping if a
  // seek went past `size`. For example, size 100, position 90 and a 64-byte buffer give want 10.
  const std::uint64_t left = source->size - std::min(source->position, source->size);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  // Returning 0 tells libcurl the body is complete.
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::pread(source->fd, buffer, want, static_cast<off_t>(source->position));
  } while (n < 0 && errno == EINTR);
  // A file shorter than its size is a failure, not an end.
  if (n <= 0) return CURL_READFUNC_ABORT;
  source->position += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

// Only absolute seeks are served; libcurl rewinds the body this way when it must send it again
// within one transfer. Other origins and negative offsets answer CANTSEEK.
int seek_source(void* user, curl_off_t offset, int origin) {
  auto* source = static_cast<Source*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  source->position = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The bytes of a ranged get, written into the caller's buffer. A store that ignores the range
// (200 for the whole blob) has the bytes before `offset` skipped.
struct Sink {
  // Filled in by prepare, so that write_sink can ask the status of the response it is receiving.
  CURL* handle = nullptr;
  char* buffer;
  std::size_t length;
  std::uint64_t offset;
  std::size_t got = 0;
  // Counts every body byte received, skipped or kept, so a 200 answer can be lined up with
  // `offset`.
  std::uint64_t seen = 0;
};

// Traces like this: for offset 10 and length 5, a 200 whose first chunk has 16 bytes skips 10 and
// takes min(6, 5) = 5. Later chunks take 0 but are still reported as taken, so the transfer
// completes. A 206 is copied from its first byte.
std::size_t write_sink(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t total = size * count;
  long status = 0;
  curl().easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  // Error bodies, such as those of a 404, 416 or 5xx, are swallowed so they never reach the
  // buffer.
  if (status != 200 && status != 206) return total;
  std::size_t skip = 0;
  if (status == 200 && sink->seen < sink->offset)
    skip = static_cast<std::size_t>(std::min<std::uint64_t>(total, sink->offset - sink->seen));
  sink->seen += total;
  const std::size_t take = std::min(total - skip, sink->length - sink->got);
  std::memcpy(sink->buffer + sink->got, data + skip, take);
  sink->got += take;
  return total;
}

}  // namespace

S3Location parse_s3_location(std::string_view text) {
  if (!text.starts_with("s3://")) throw std::invalid_argument("An S3 location begins s3://");
  text.remove_prefix(5);
  const auto question = text.find('?');
  S3Location location;
  location.bucket = std::string(text.substr(0, question));
  if (location.bucket.find_first_of("@:") != std::string::npos)
    throw std::invalid_argument(
        "An S3 location holds no credentials: give them in the environment or a file");
  if (!location.bucket.empty() && location.bucket.back() == '/') location.bucket.pop_back();
  if (!valid_bucket(location.bucket))
    throw std::invalid_argument(
        "The bucket of an S3 location is 3 to 63 lower-case letters, digits, '.' and '-'");
  // Pairs are split on '&', and each name runs to the first '='. Only the value is
  // percent-decoded, and a pair without '=' gets an empty value. When a name repeats, the last one
  // wins.
  std::string_view query = question == std::string_view::npos ? "" : text.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    const auto equals = pair.find('=');
    const std::string name(pair.substr(0, equals));
    const std::string value =
        equals == std::string_view::npos ? "" : percent_decoded(pair.substr(equals + 1));
    if (name == "endpoint")
      location.endpoint = value;
    else if (name == "region")
      location.region = value;
    else if (name == "prefix")
      location.prefix = value;
    else if (name == "credentials")
      location.credentials_file = value;
    else
      throw std::invalid_argument(fmt::format(
          "Unknown S3 location parameter '{}' (endpoint, region, prefix, credentials)", name));
  }
  // A location without endpoint= leaves the endpoint empty and fails here. Trailing slashes are
  // stripped below so that url() joins it to paths beginning "/" without a double slash.
  if (!location.endpoint.starts_with("http://") && !location.endpoint.starts_with("https://"))
    throw std::invalid_argument("An S3 location needs endpoint=http://HOST:PORT (or https://)");
  if (location.endpoint.find('@') != std::string::npos)
    throw std::invalid_argument(
        "An S3 endpoint holds no credentials: give them in the environment or a file");
  while (location.endpoint.ends_with("/")) location.endpoint.pop_back();
  // The region must not be empty, because it is built into the SigV4 string in the constructor.
  if (location.region.empty() || !valid_prefix(location.region))
    throw std::invalid_argument("An S3 region is letters, digits and '-'");
  // A leading '/' would put a second slash after the bucket in object_path.
  if (!valid_prefix(location.prefix) || location.prefix.starts_with("/"))
    throw std::invalid_argument("An S3 prefix is letters, digits and '._-/', not beginning '/'");
  return location;
}

// A credentials file named in the location wins. The environment is read only when there is none.
// Either way, missing or empty keys throw runtime_error.
S3Credentials s3_credentials(const S3Location& location) {
  if (!location.credentials_file.empty()) {
    const std::string& path = location.credentials_file;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      throw std::runtime_error(
          fmt::format("Cannot read the S3 credentials file {}: {}", path, std::strerror(errno)));
    // 077 covers every group and other permission bit, so modes 0600 and 0400 pass while 0640
    // fails. The owner must also be the process's real user.
    if ((st.st_mode & 077) != 0 || st.st_uid != ::getuid())
      throw std::runtime_error(fmt::format(
          "The S3 credentials file {} must be yours and readable by you only (chmod 600)", path));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const auto ini = veldra::IniConfig::parse(text.str(), path);
    // Only the [default] section is read.
    auto key = ini.get("default", "aws_access_key_id");
    auto secret = ini.get("default", "aws_secret_access_key");
    if (!key || !secret || key->empty() || secret->empty())
      throw std::runtime_error(fmt::format(
          "The S3 credentials file {} needs aws_access_key_id and aws_secret_access_key in "
          "[default]",
          path));
    return {*key, *secret};
  }
  const char* key = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (!key || !secret || !*key || !*secret)
    throw std::runtime_error(
        "S3 blobs need credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the "
        "environment, or credentials=FILE in the location");
  return {key, secret};
}

// The SigV4 string names, in order, the provider, the region and the service "s3". The deleter
// thread starts in the body, after every member is initialised, since run_deleter uses them.
S3Blobs::S3Blobs(S3Location location, S3Credentials credentials, Options options)
    : location_(std::move(location)),
      credentials_(std::move(credentials)),
      options_(options),
      sigv4_("aws:amz:" + location_.region + ":s3") {
  curl();
  deleter_ = std::thread([this] { run_deleter(); });
}

// stopping_ is set under the lock so the deleter cannot miss it between its check and its wait.
// The deleter then drains what is queued, one attempt each, and returns. Handles are cleaned only
// after the join, once the deleter holds none.
S3Blobs::~S3Blobs() {
  {
    std::lock_guard lock(deletions_mutex_);
    stopping_ = true;
  }
  deletions_changed_.notify_all();
  deleter_.join();
  for (CURL* handle : handles_) curl().easy_cleanup(handle);
}

std::string S3Blobs::location() const {
  return "s3://" + location_.bucket + "/" + location_.prefix;
}

std::string S3Blobs::url(const std::string& path) const { return location_.endpoint + path; }

// Uses path-style addressing, with the bucket as the first path segment. The prefix is joined to
// the id without a separator, so prefix "blobs/" and id "x1" give "/b/blobs/x1".
std::string S3Blobs::object_path(const std::string& id) const {
  return "/" + location_.bucket + "/" + location_.prefix + id;
}

// The pool is last in, first out. The lock is dropped before easy_init, so making a new handle
// does not hold up other callers. Every handle made here joins the pool through give_back and
// stays until the destructor.
CURL* S3Blobs::take_handle() {
  {
    std::lock_guard lock(handles_mutex_);
    if (!handles_.empty()) {
      CURL* handle = handles_.back();
      handles_.pop_back();
      return handle;
    }
  }
  CURL* handle = curl().easy_init();
  if (!handle) throw unavailable("a connection", "libcurl could not make a handle");
  return handle;
}

void S3Blobs::give_back(CURL* handle) {
  std::lock_guard lock(handles_mutex_);
  handles_.push_back(handle);
}

// Returns on any status below 500 other than 429, so callers judge 404, 409 or 416 themselves.
S3Blobs::Answer S3Blobs::call(const std::string& what, const std::string& path,
                              const std::function<void(CURL*)>& prepare, int attempts) {
  const auto& api = curl();
  const std::string target = url(path);
  std::string failure;
  // The first attempt waits for nothing, and each retry waits four times longer than the one
  // before. With a first_backoff of 100 ms and four attempts, the waits are 100, 400 and 1600 ms.
  auto backoff = options_.first_backoff;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(backoff);
      backoff *= 4;
    }
    CURL* handle = take_handle();
    // The handle keeps its connection across a reset.
    api.easy_reset(handle);
    api.easy_setopt(handle, CURLOPT_URL, target.c_str());
    // Stops libcurl from using signals for its timeouts, which it needs in a threaded process.
    api.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(options_.connect_timeout.count()));
    // The transfer is aborted once it has run below 1 byte per second for stall_timeout.count()
    // seconds.
    api.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                    static_cast<long>(options_.stall_timeout.count()));
    api.easy_setopt(handle, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    // Apart, not as "key:secret": a key may hold a colon (Swift's "account:user").
    api.easy_setopt(handle, CURLOPT_USERNAME, credentials_.access_key_id.c_str());
    api.easy_setopt(handle, CURLOPT_PASSWORD, credentials_.secret_access_key.c_str());
    // Bodies are dropped by default; prepare may install its own writer over this.
    api.easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    prepare(handle);
    const CURLcode code = api.easy_perform(handle);
    long status = 0;
    api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // The handle goes back to the pool before the outcome is judged, so a failed handle is reused
    // too. easy_reset above clears its options for the next use.
    give_back(handle);
    // Transport errors, 5xx and 429 are retried; anything else is returned to the caller.
    if (code == CURLE_OK && status < 500 && status != 429) return {status, code};
    failure = code != CURLE_OK ? api.easy_strerror(code) : fmt::format("status {}", status);
  }
  throw unavailable(what, failure);
}

// Sends a HEAD for the bucket. On 404 it creates the bucket with an empty PUT. Any other failure
// raises 503.
void S3Blobs::ensure_bucket() {
  const std::string path = "/" + location_.bucket;
  Headers headers{"x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  auto head = call(
      "looking up the bucket", path,
      [&](CURL* handle) {
        curl().easy_setopt(handle, CURLOPT_NOBODY, 1L);
        curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
      },
      options_.attempts);
  if (head.status == 200) return;
  if (head.status != 404)
    throw unavailable("looking up the bucket", fmt::format("status {}", head.status));
  // With size 0, read_source returns 0 before touching the descriptor, so -1 is never read.
  Source empty{-1, 0};
  Headers put_headers{"x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  auto made = call(
      "making the bucket", path,
      [&](CURL* handle) {
        curl().easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl().easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
        curl().easy_setopt(handle, CURLOPT_READFUNCTION, read_source);
        curl().easy_setopt(handle, CURLOPT_READDATA, &empty);
        curl().easy_setopt(handle, CURLOPT_HTTPHEADER, put_headers.list);
      },
      options_.attempts);
  // A 409 on creation is accepted along with 200.
  if (made.status != 200 && made.status != 409)
    throw unavailable("making the bucket", fmt::format("status {}", made.status));
}

BlobPlacement S3Blobs::put(const std::string& id, int fd, const std::filesystem::path& /*path*/,
                           std::uint64_t size) {
  Source source{fd, size};
  // No "Expect:" to turn 100-continue off: libcurl 7.88 would sign the header it then leaves out.
  Headers headers{"x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  auto answer = call(
      "storing an object", object_path(id),
      [&](CURL* handle) {
        // Each attempt sends the file again from its first byte.
        source.position = 0;
        curl().easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl().easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl().easy_setopt(handle, CURLOPT_READFUNCTION, read_source);
        curl().easy_setopt(handle, CURLOPT_READDATA, &source);
        curl().easy_setopt(handle, CURLOPT_SEEKFUNCTION, seek_source);
        curl().easy_setopt(handle, CURLOPT_SEEKDATA, &source);
        curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
      },
      options_.attempts);
  // Only 200 counts as stored.
  if (answer.status != 200)
    throw unavailable("storing an object", fmt::format("status {}", answer.status));
  return {};
}

// Asks for bytes [offset, offset+length-1]: offset 10 and length 5 send "Range: bytes=10-14". A
// length of 0 returns at once without a request.
std::size_t S3Blobs::get(const std::string& id, std::uint64_t offset, char* buffer,
                         std::size_t length) {
  if (length == 0) return 0;
  Sink sink{nullptr, buffer, length, offset};
  Headers headers{"x-amz-content-sha256: UNSIGNED-PAYLOAD",
                  fmt::format("Range: bytes={}-{}", offset, offset + length - 1)};
  auto answer = call(
      "reading an object", object_path(id),
      [&](CURL* handle) {
        // Reset per attempt, so data from a failed attempt is overwritten rather than added to.
        sink.handle = handle;
        sink.got = 0;
        sink.seen = 0;
        curl().easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_sink);
        curl().easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
        curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
      },
      options_.attempts);
  if (answer.status == 404) throw BlobMissing(id);
  // A range that begins at or past the end.
  if (answer.status == 416) return 0;
  if (answer.status != 200 && answer.status != 206)
    throw unavailable("reading an object", fmt::format("status {}", answer.status));
  // Can be less than `length` when the blob ends before offset+length.
  return sink.got;
}

// The status of the DELETE is not looked at; only what call itself rejects throws.
void S3Blobs::delete_now(const std::string& id, int attempts) {
  Headers headers{"x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  call(
      "deleting an object", object_path(id),
      [&](CURL* handle) {
        curl().easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
        curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
      },
      attempts);
}

// Returns at once; the deleter thread deletes later. Callers needing the deletion done wait with
// wait_for_deletions.
void S3Blobs::remove(const std::string& id) {
  {
    std::lock_guard lock(deletions_mutex_);
    deletions_.push_back(id);
  }
  deletions_changed_.notify_all();
}

void S3Blobs::run_deleter() {
  std::unique_lock lock(deletions_mutex_);
  for (;;) {
    deletions_changed_.wait(lock, [&] { return stopping_ || !deletions_.empty(); });
    // Reached only when stopping with an empty queue, so everything queued before shutdown is
    // attempted.
    if (deletions_.empty()) return;  // stopping, and nothing left
    const std::string id = std::move(deletions_.front());
    deletions_.pop_front();
    // Counts deletions in flight, so wait_for_deletions cannot return between the pop and the end
    // of the call.
    ++deleting_;
    // During shutdown, each deletion gets one attempt, so the destructor does not wait through
    // backoffs.
    const int attempts = stopping_ ? 1 : options_.attempts;
    // The lock is dropped for the network call so that remove can keep queuing meanwhile.
    lock.unlock();
    // Exceptions are caught so that one failed deletion does not end the thread.
    try {
      delete_now(id, attempts);
    } catch (const std::exception&) {
      // FIXME: a blob whose deletion failed stays in the bucket unnamed by the index; nothing
      // collects such blobs yet.
    }
    lock.lock();
    --deleting_;
    // Wakes wait_for_deletions, which rechecks both of its conditions.
    deletions_changed_.notify_all();
  }
}

// Blocks until the queue is empty and none is in flight, which includes ids queued while it waits.
void S3Blobs::wait_for_deletions() {
  std::unique_lock lock(deletions_mutex_);
  deletions_changed_.wait(lock, [&] { return deletions_.empty() && deleting_ == 0; });
}

}  // namespace nimbra_local
