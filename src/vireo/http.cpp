/*
 * Sends HTTP requests through the libcurl table loaded at run time. perform() sends one request on
 * the calling thread's reused easy handle, and perform_many() sends a batch through the thread's
 * multi handle. Both paths use prepare() to set a handle up and tie its callbacks to a Transfer,
 * and conclude() to turn the finished handle into a status plus a raised error. The callbacks
 * collect headers, route body pieces to the request's sink or into the response, and upload from a
 * string, a FILE or a descriptor. They record failures instead of throwing them. All handles share
 * one process-wide cache of connections, DNS answers and TLS sessions.
 */
#include "vireo/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "common/text.hpp"
#include "common/tls.hpp"
#include "vireo/curl_library.hpp"
#include "vireo/errors.hpp"

namespace vireo {
namespace {

// One connection cache for the process, shared by every handle under these locks.
struct SharedConnections {
  // Created once and never cleaned up, like the library it comes from.
  CURLSH* share = nullptr;
  // Holds one mutex per kind of shared data, indexed by the curl_lock_data value that libcurl
  // passes. Shared and exclusive access take the same mutex.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  SharedConnections() {
    const CurlLibrary& api = curl_library();
    // Runs before any share or easy handle exists. Because shared() holds this object as a
    // function-local static, the constructor runs once even when several threads reach their first
    // request together.
    api.global_init(CURL_GLOBAL_DEFAULT);
    share = api.share_init();
    // The + turns each capture-less lambda into the plain function pointer the C interface needs.
    // `self` is the USERDATA pointer set just below.
    api.share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
          static_cast<SharedConnections*>(self)->locks[data].lock();
        });
    api.share_setopt(
        share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
          static_cast<SharedConnections*>(self)->locks[data].unlock();
        });
    // `this` is the function static, which lives until the process ends, so the lock callbacks
    // always find live mutexes.
    api.share_setopt(share, CURLSHOPT_USERDATA, this);
    // With connections, DNS answers and TLS sessions shared, a handle on any thread can reuse a
    // connection that another thread opened.
    api.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    api.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
};

SharedConnections& shared() {
  static SharedConnections instance;
  return instance;
}

// A handle per thread, reset between requests; its connections live in the shared cache.
CURL* thread_handle() {
  // Created on a thread's first request. Its destructor cleans the handle up when the thread
  // exits.
  struct Holder {
    CURL* handle = curl_library().easy_init();
    ~Holder() { curl_library().easy_cleanup(handle); }
  };
  thread_local Holder holder;
  // Every call clears the options left by this thread's previous request before prepare sets new
  // ones.
  curl_library().easy_reset(holder.handle);
  return holder.handle;
}

// State shared with libcurl's callbacks. The callbacks never let an exception through libcurl
// (it would leave the handle mid-transfer for the next request of the thread): they record why
// the transfer must stop and answer libcurl's own abort value; perform() raises afterwards.
struct Transfer {
  // Both targets belong to the caller of prepare and must outlive the transfer.
  const HttpRequest* request;
  HttpResponse* response;
  std::FILE* body_file = nullptr;
  int body_fd = -1;  // read by offset from body_position instead of body_file
  // The file offset of the next pread. body_left counts down the bytes still owed to libcurl from
  // either file source.
  std::uint64_t body_position = 0;
  std::uint64_t body_left = 0;
  std::uint64_t body_sent = 0;
  // The read position within the in-memory request body.
  std::size_t body_offset = 0;
  // Set at the first body piece bound for the sink, so the body hooks run once per transfer.
  bool started = false;
  // Kept apart from `failure` so that conclude raises a fresh CancelledError for a stop, and
  // rethrows anything else unchanged.
  bool cancelled = false;
  std::exception_ptr failure;  // what a callback raised
  CURL* curl = nullptr;

  // Runs a callback's work; a thrown exception is kept and the transfer aborted.
  template <typename Work>
  bool guard(Work&& work) noexcept {
    // Once a cause is recorded, every later callback answers abort without running its work, so
    // only the first cause survives.
    if (failure || cancelled) return false;
    try {
      return work();
    } catch (const CancelledError&) {
      cancelled = true;
    } catch (...) {
      failure = std::current_exception();
    }
    return false;
  }
};

// Called once per header line, status lines included. Returning a count other than `bytes` makes
// libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  bool ok = transfer->guard([&] {
    std::string_view line(data, bytes);
    // A status line opens a new header block; an interim answer such as 100 Continue precedes the
    // final one. Earlier headers are dropped, so only the last block's headers remain.
    if (line.starts_with("HTTP/")) {
      transfer->response->headers.clear();
      return true;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Names are lower-cased and values trimmed of spaces, tabs and the line ending; a repeated
      // name keeps its last value. Example: "ETag:  \"abc\"\r\n" gives the key "etag" and the
      // value "\"abc\"".
      std::string name = veldra::ascii_lower(line.substr(0, colon));
      auto value = line.substr(colon + 1);
      auto first = value.find_first_not_of(" \t");
      auto last = value.find_last_not_of(" \t\r\n");
      transfer->response->headers[name] =
          first == std::string_view::npos ? "" : std::string(value.substr(first, last - first + 1));
    }
    return true;
  });
  return ok ? bytes : 0;
}

// Receives each piece of the answer body. The status is read from the handle on every piece, since
// the headers, and with them the final status, are complete before the body arrives.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  bool ok = transfer->guard([&] {
    long status = 0;
    curl_library().easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // Error answers are kept for their message, up to a bound; only successful bodies go to
    // the sink.
    if (status >= 300) {
      auto& body = transfer->response->body;
      // At most MAX_ERROR_BODY bytes are kept in total. Later pieces are still accepted, so the
      // error answer is read to its end rather than aborted.
      if (body.size() < MAX_ERROR_BODY)
        body.append(data, std::min(bytes, MAX_ERROR_BODY - body.size()));
      return true;
    }
    // Without a sink, the whole successful body is collected in the response.
    if (!transfer->request->on_body) {
      transfer->response->body.append(data, bytes);
      return true;
    }
    // The hooks run just before the first piece reaches the sink, with the final headers and
    // status known. A retried request starts a new Transfer, so they run again for each attempt.
    if (!transfer->started) {
      transfer->started = true;
      if (transfer->request->on_body_headers)
        transfer->request->on_body_headers(static_cast<int>(status), transfer->response->headers);
      if (transfer->request->on_body_start)
        transfer->request->on_body_start(static_cast<int>(status));
    }
    // A sink answering false becomes a cancellation through guard: 0 goes back to libcurl, and
    // conclude raises CancelledError.
    if (!transfer->request->on_body(data, bytes)) throw CancelledError(TRANSFER_CANCELLED);
    return true;
  });
  return ok ? bytes : 0;  // a short count makes libcurl end with CURLE_WRITE_ERROR
}

// Fills libcurl's upload buffer from the source prepare chose: a descriptor, an opened FILE, or
// the request's body string. Returning 0 ends the body; CURL_READFUNC_ABORT stops the transfer.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = 0;
  bool ok = transfer->guard([&] {
    std::size_t room = size * count;
    if (transfer->body_fd >= 0) {
      // Capped by body_left, so only `length` bytes from the file's offset are sent, however large
      // the file is.
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, transfer->body_left));
      while (n < want) {
        // pread reads at an explicit offset and leaves the descriptor's own position alone. The
        // loop keeps reading until `want` is filled, retrying after EINTR.
        ssize_t got = ::pread(transfer->body_fd, buffer + n, want - n,
                              static_cast<off_t>(transfer->body_position + n));
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 means the file ended before `length` bytes were sent. It is reported as EIO
        // with the "shorter" note.
        if (got <= 0) {
          int error = got < 0 ? errno : 0;
          throw LocalIoError(error ? error : EIO,
                             "Cannot read " + transfer->request->body_file->path +
                                 (error ? "" : ": the file is shorter than the request body"));
        }
        n += static_cast<std::size_t>(got);
      }
      transfer->body_position += n;
      transfer->body_left -= n;
    } else if (transfer->body_file) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, transfer->body_left));
      // A short fread count is either a read error, whose errno is kept, or an early end of file,
      // reported as EIO.
      n = want ? std::fread(buffer, 1, want, transfer->body_file) : 0;
      if (n < want) {
        int error = std::ferror(transfer->body_file) ? errno : 0;
        throw LocalIoError(error ? error : EIO,
                           "Cannot read " + transfer->request->body_file->path +
                               (error ? "" : ": the file is shorter than the request body"));
      }
      transfer->body_left -= n;
    } else {
      const std::string& body = transfer->request->body;
      // Answers 0 once the whole body has been copied, which ends the upload. Example: a 100 KiB
      // body with 64 KiB of room gives 65536 bytes, then 36864, then 0.
      n = std::min(room, body.size() - transfer->body_offset);
      std::copy_n(body.data() + transfer->body_offset, n, buffer);
      transfer->body_offset += n;
    }
    transfer->body_sent += n;
    // The hook gets this call's increment, not a running total. Calls that moved nothing are
    // skipped.
    if (transfer->request->on_upload_progress && n) transfer->request->on_upload_progress(n);
    return true;
  });
  return ok ? n : CURL_READFUNC_ABORT;
}

// Installed only when the request carries an abort flag or a cancel token. libcurl calls it
// periodically during the transfer, and a nonzero answer ends it with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  bool ok = transfer->guard([&] {
    const HttpRequest& request = *transfer->request;
    if ((request.abort && request.abort->load()) || (request.cancel && request.cancel->cancelled()))
      throw CancelledError(TRANSFER_CANCELLED);
    return true;
  });
  return ok ? 0 : 1;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_library().slist_free_all(list); }
};

// What one transfer needs while it runs: the callbacks' state and everything libcurl keeps a
// pointer to.
struct Prepared {
  Transfer transfer;
  // Owns the FILE opened for a path-based body. It is closed when Prepared goes away, after
  // libcurl has finished with it.
  std::unique_ptr<std::FILE, FileCloser> body_file;
  std::unique_ptr<curl_slist, HeaderListFree> headers;
  std::string agent;
};

// Sets `curl` (fresh or reset) up for `request`; the answer goes to `response`.
void prepare(CURL* curl, Prepared& prepared, const HttpRequest& request, HttpResponse& response,
             const ClientConfig& config) {
  const CurlLibrary& api = curl_library();
  Transfer& transfer = prepared.transfer;
  transfer.request = &request;
  transfer.response = &response;
  transfer.curl = curl;
  api.easy_setopt(curl, CURLOPT_SHARE, shared().share);
  // The shared connection cache closes connections beyond this count as they come back; at
  // libcurl's default (5) more threads than that reconnect for nearly every request.
  api.easy_setopt(curl, CURLOPT_MAXCONNECTS, 256L);
  api.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters when several threads
  // transfer at once.
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // keys may hold "." and ".." segments
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(config.connect_timeout.count()));
  // The read time-out: a transfer that moves nothing for that long is abandoned.
  api.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.read_timeout.count()));
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Asks libcurl for write callbacks of up to 512 KiB each, so large bodies reach the sink in
  // fewer calls.
  api.easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  // The native CA option is set only on Windows and macOS builds; elsewhere this branch sets
  // nothing.
  if (veldra::system_trust_store_enabled()) {
#if defined(_WIN32) || defined(__APPLE__)
    api.easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  // A non-empty NIMBRA_CA_BUNDLE names the CA file used to verify servers. An empty value is
  // ignored.
  if (const char* bundle = std::getenv("NIMBRA_CA_BUNDLE"); bundle && *bundle)
    api.easy_setopt(curl, CURLOPT_CAINFO, bundle);

  std::uint64_t body_size = request.body.size();
  // A descriptor of 0 or more is used as given and is neither opened nor closed here. Otherwise
  // the path is opened and positioned at the offset.
  if (request.body_file && request.body_file->fd >= 0) {
    transfer.body_fd = request.body_file->fd;
    transfer.body_position = request.body_file->offset;
    transfer.body_left = body_size = request.body_file->length;
  } else if (request.body_file) {
    // On glibc, "e" opens the file close-on-exec.
    prepared.body_file.reset(std::fopen(request.body_file->path.c_str(), "rbe"));
    // A failed open or seek raises LocalIoError before anything is sent.
    if (!prepared.body_file ||
        std::fseek(prepared.body_file.get(), static_cast<long>(request.body_file->offset),
                   SEEK_SET) != 0)
      throw LocalIoError(errno, "Cannot read " + request.body_file->path);
    transfer.body_file = prepared.body_file.get();
    transfer.body_left = body_size = request.body_file->length;
  }
  // PUT and POST always go out as uploads, even with an empty body, so they carry an explicit zero
  // length from INFILESIZE.
  bool has_body = request.body_file || !request.body.empty() || request.method == "PUT" ||
                  request.method == "POST";
  if (request.method == "HEAD") {
    api.easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    api.easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    api.easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    api.easy_setopt(curl, CURLOPT_READDATA, &transfer);
    api.easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
    // UPLOAD alone makes libcurl send PUT, so the request's own method is restored here, for
    // example POST.
    api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // The progress callback is switched on only when something can stop the transfer.
  if (request.abort || request.cancel) {
    api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  }
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = api.slist_append(prepared.headers.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    (void)prepared.headers.release();
    prepared.headers.reset(grown);
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  add_header("Expect:");  // no 100-continue round trip
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, prepared.headers.get());
  // Example: a user_agent_extra of "tool/2" gives "vireo/1.0 tool/2".
  prepared.agent =
      "vireo/1.0" + (config.user_agent_extra.empty() ? "" : " " + config.user_agent_extra);
  api.easy_setopt(curl, CURLOPT_USERAGENT, prepared.agent.c_str());
}

// Ends a transfer that libcurl finished with `rc`: the status into the response, and what went
// wrong raised as perform() raises it.
void conclude(CURL* curl, const Prepared& prepared, const HttpRequest& request, CURLcode rc,
              HttpResponse& response) {
  const CurlLibrary& api = curl_library();
  long status = 0;
  // The status is stored before anything is raised, so the response holds whatever status arrived
  // even when the call fails.
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  // A callback's abort also leaves rc nonzero, so the recorded cause must be checked first. A
  // callback's exception wins over a cancellation, and a cancellation wins over curl's code.
  if (prepared.transfer.failure) std::rethrow_exception(prepared.transfer.failure);
  if (prepared.transfer.cancelled) throw CancelledError(TRANSFER_CANCELLED);
  if (rc != CURLE_OK) {
    // The operating system's word for it ("Connection refused") says more than curl's alone.
    long os_error = 0;
    api.easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
    std::string reason = api.easy_strerror(rc);
    if (os_error != 0) reason += ": " + std::string(std::strerror(static_cast<int>(os_error)));
    // The URL is cut at '?', which keeps query parameters out of the message. Example: a refused
    // connection reads "Couldn't connect to server: Connection refused" once the OS error is
    // appended.
    throw NetworkError(fmt::format("Could not connect to the endpoint URL: \"{}\" ({})",
                                   request.url.substr(0, request.url.find('?')), reason));
  }
}

// The same test on_progress makes. The batch loop uses it before a transfer starts and between
// polls.
bool stop_asked(const HttpRequest& request) {
  return (request.abort && request.abort->load()) ||
         (request.cancel && request.cancel->cancelled());
}

// The calling thread's multi handle and its spare easy handles, kept between batches so that a
// thread that sends batch after batch sets nothing up again. Connections live in the shared
// cache, not here.
struct ThreadMulti {
  CURLM* multi = nullptr;
  std::vector<CURL*> spare;
  // Built on a thread's first batch and destroyed with the thread, along with every spare handle.
  ThreadMulti() {
    multi = curl_library().multi_init();
    if (!multi) throw CoreError("Cannot start a transfer batch");
    // As perform() sets for its own: connections going back to the shared cache stay open.
    curl_library().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 256L);
  }
  ~ThreadMulti() {
    for (CURL* handle : spare) curl_library().easy_cleanup(handle);
    curl_library().multi_cleanup(multi);
  }
  // A reused handle is reset to clear the options of its last transfer; a fresh one is created
  // only when no spare is left.
  CURL* take() {
    if (spare.empty()) {
      CURL* handle = curl_library().easy_init();
      if (!handle) throw std::bad_alloc();
      return handle;
    }
    CURL* handle = spare.back();
    spare.pop_back();
    curl_library().easy_reset(handle);
    return handle;
  }
  // Handles come back unreset; take() resets them when they are handed out again.
  void give_back(CURL* handle) { spare.push_back(handle); }
};

ThreadMulti& thread_multi() {
  thread_local ThreadMulti holder;
  return holder;
}

}  // namespace

// `prepared` and `response` live on this frame, which outlasts easy_perform, so every pointer
// libcurl and the callbacks hold stays valid. conclude either raises or leaves the response ready
// to return.
HttpResponse perform(const HttpRequest& request, const ClientConfig& config) {
  HttpResponse response;
  Prepared prepared;
  CURL* curl = thread_handle();
  prepare(curl, prepared, request, response, config);
  CURLcode rc = curl_library().easy_perform(curl);
  conclude(curl, prepared, request, rc, response);
  return response;
}

// Outcome i belongs to request i and holds either its response or its failure. One request failing
// never stops the others.
std::vector<HttpOutcome> perform_many(const std::vector<HttpRequest>& requests,
                                      const ClientConfig& config) {
  const CurlLibrary& api = curl_library();
  std::vector<HttpOutcome> outcomes(requests.size());
  // An empty batch touches no handle and does not create the thread's multi handle.
  if (requests.empty()) return outcomes;
  ThreadMulti& holder = thread_multi();
  struct Slot {
    CURL* curl = nullptr;
    Prepared prepared;
    bool running = false;
  };
  // Sized once and never grown, so the slot addresses stored as CURLOPT_PRIVATE stay valid, and so
  // does the index derived from them.
  std::vector<Slot> slots(requests.size());
  // Every handle leaves the multi handle and goes back to the spares, whatever happens.
  struct Release {
    ThreadMulti& holder;
    std::vector<Slot>& slots;
    // Only slots still in the multi handle are removed from it. A slot whose setup failed after
    // take() is given back too.
    ~Release() {
      for (auto& slot : slots) {
        if (!slot.curl) continue;
        if (slot.running) curl_library().multi_remove_handle(holder.multi, slot.curl);
        holder.give_back(slot.curl);
      }
    }
  } release{holder, slots};

  std::size_t running = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Slot& slot = slots[i];
    try {
      // Stopped before it started: nothing is sent.
      if (stop_asked(requests[i])) throw CancelledError(TRANSFER_CANCELLED);
      // A failure in take, prepare or add lands in that request's outcome alone; the remaining
      // requests are still set up.
      slot.curl = holder.take();
      prepare(slot.curl, slot.prepared, requests[i], outcomes[i].response, config);
      // Lets a finished message from the multi handle lead back to its slot.
      api.easy_setopt(slot.curl, CURLOPT_PRIVATE, static_cast<void*>(&slot));
      if (api.multi_add_handle(holder.multi, slot.curl) != CURLM_OK)
        throw CoreError("Cannot add a transfer to its batch");
      slot.running = true;
      ++running;
    } catch (...) {
      outcomes[i].failure = std::current_exception();
    }
  }

  // A transfer whose caller stops it leaves the batch at once; the others go on.
  constexpr int POLL_MS = 100;
  auto end_slot = [&](Slot& slot, CURLcode rc) {
    api.multi_remove_handle(holder.multi, slot.curl);
    slot.running = false;
    --running;
    // The slot's position gives its request. Example: the third slot yields index 2.
    const auto index = static_cast<std::size_t>(&slot - slots.data());
    try {
      conclude(slot.curl, slot.prepared, requests[index], rc, outcomes[index].response);
    } catch (...) {
      outcomes[index].failure = std::current_exception();
    }
  };
  // The multi handle itself failing (out of memory) fails every transfer still in it.
  auto fail_running = [&](CURLMcode code) {
    const std::string why = std::string("The transfer batch failed: ") + api.multi_strerror(code);
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i].running) {
        api.multi_remove_handle(holder.multi, slots[i].curl);
        slots[i].running = false;
        outcomes[i].failure = std::make_exception_ptr(CoreError(why));
      }
    running = 0;
  };
  while (running > 0) {
    int still = 0;
    // Moves every transfer as far as it can go without waiting.
    CURLMcode code = api.multi_perform(holder.multi, &still);
    if (code != CURLM_OK) {
      fail_running(code);
      break;
    }
    int left = 0;
    // Each DONE message carries its handle's own result code, which conclude turns into that
    // request's outcome.
    while (CURLMsg* message = api.multi_info_read(holder.multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* owner = nullptr;
      api.easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      end_slot(*static_cast<Slot*>(owner), message->data.result);
    }
    // A transfer its caller stopped is flagged as cancelled, so conclude raises CancelledError
    // rather than a network error. It leaves the multi handle at once, while the others continue.
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i].running && stop_asked(requests[i])) {
        slots[i].prepared.transfer.cancelled = true;
        end_slot(slots[i], CURLE_ABORTED_BY_CALLBACK);
      }
    if (running == 0) break;
    // Waits at most POLL_MS for activity, so a stop is noticed within about 100 ms even on an idle
    // transfer.
    code = api.multi_poll(holder.multi, nullptr, 0, POLL_MS, nullptr);
    // A poll failure fails every running transfer and sets `running` to 0, which ends the loop.
    if (code != CURLM_OK) fail_running(code);
  }
  return outcomes;
}

// True for throttling and transient server statuses, or for any of the listed error codes at any
// status. Example: 400 with "RequestTimeout" is retryable, while a plain 404 is not.
bool is_retryable(int status, const std::string& code) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504 ||
         code == "Throttling" || code == "ThrottlingException" || code == "SlowDown" ||
         code == "RequestTimeout" || code == "InternalServerException";
}

// Picks a random pause between 0 and an exponential ceiling. Example: with retry_base 100 ms and
// retry_cap 20000 ms, attempt 3 has a ceiling of 400 ms, and attempt 10 reaches 51200 ms, which is
// capped to 20000.
std::chrono::milliseconds retry_pause(int attempt, const ClientConfig& config) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  auto ceiling = std::min<long long>(
      config.retry_cap.count(), config.retry_base.count() * (1LL << std::min(attempt - 1, 20)));
  // A negative ceiling is clamped to 0, which gives a zero pause.
  std::uniform_int_distribution<long long> pick(0, std::max<long long>(ceiling, 0));
  return std::chrono::milliseconds(pick(random));
}

}  // namespace vireo
