#include "weather/api_client.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/text.h"
#include "weather/content_decoding.h"
#include "weather/form.h"

namespace skyvane::weather {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once before threads
  return v == nullptr ? std::string() : std::string(v);
}

std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Batch {
  const ApiClient::Done* done = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  bool Cancelled() const {
    return cancelled != nullptr && cancelled->load(std::memory_order_acquire);
  }
  std::mutex mutex;
  std::condition_variable allDone;
  std::size_t remaining = 0;
};

struct Job {
  std::string url;
  Batch* batch = nullptr;
  std::size_t index = 0;
};

// An answer body in pages of its own: memory that a failed or finished transfer gives back
// returns to the system at once, instead of staying in the allocator's heap as free space that
// the peak of a fetch of endless answers would otherwise leave resident. Move-only.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer() { Free(); }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  std::string_view View() const { return {data_, size_}; }

  // Room for `cap` bytes in all; false when the system gives no memory.
  bool Reserve(std::size_t cap) {
    if (cap <= cap_) return true;
    void* p = data_ == nullptr
                  ? ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : ::mremap(data_, cap_, cap, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    cap_ = cap;
    return true;
  }
  void Append(const char* p, std::size_t n) {
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  void Free() {
    if (data_ != nullptr) ::munmap(data_, cap_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
};

struct BodyBudget;

// One transfer in flight; lives on the client's thread only.
struct Transfer {
  CURL* easy = nullptr;
  Job job;
  std::size_t maxBody = 0;
  BodyBuffer body;
  BodyBudget* budget = nullptr;
  std::size_t charged = 0;  // body capacity counted against the shared budget
  bool tooLarge = false;
  bool overBudget = false;  // gave its body up to keep all bodies within the budget
  bool cancelled = false;
  // Times libcurl gave up on resending this request and we sent it again, and when it was first
  // sent: the resends stay within the time bound of one request.
  int resends = 0;
  SteadyClock::time_point firstStart;
  // The answer being received; a new status line starts over (redirects, 1xx).
  HeaderTable headers;
  int status = 0;
  std::string reason;
  bool headersDone = false;
  SteadyClock::time_point start;
  SteadyClock::time_point receivedSteady;
  std::chrono::system_clock::time_point receivedAt;
  std::string cookie;      // the Cookie header of the last request sent
  int requestVersion = 0;  // 2 once the request went out over HTTP/2, 1 over HTTP/1.x
  // TLS handshake in progress since this time (set by OpenSSL's info callback).
  std::optional<SteadyClock::time_point> handshakeStart;
  bool handshakeTimedOut = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

// The memory of the answer bodies of all transfers in flight. Client thread only.
struct BodyBudget {
  std::size_t limit = 0;
  std::size_t used = 0;
  std::atomic<std::uint64_t> peak{0};
  std::vector<Transfer*>* active = nullptr;
  std::vector<Transfer*> evicted;  // gave up their bodies; the client's loop ends them

  static void Release(Transfer* t, BodyBudget& b) {
    b.used -= t->charged;
    t->charged = 0;
    t->body.Free();
  }

  // Makes room for `extra` more bytes for `self`: while it does not fit, the transfer holding the
  // most gives its body up. False when that was `self`.
  bool Reserve(Transfer* self, std::size_t extra) {
    while (used + extra > limit) {
      Transfer* victim = self;
      for (Transfer* t : *active) {
        if (t->charged > victim->charged) victim = t;
      }
      Release(victim, *this);
      victim->overBudget = true;
      if (victim == self) return false;
      evicted.push_back(victim);
    }
    used += extra;
    if (used > peak.load(std::memory_order_relaxed)) peak.store(used, std::memory_order_relaxed);
    return true;
  }
};

size_t OnWrite(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  if (t->overBudget) return 0;
  if (t->body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  const size_t need = t->body.size() + len;
  if (need > t->body.capacity()) {
    const size_t cap = BodyCapacityFor(t->body.capacity(), need, t->maxBody);
    if (t->budget != nullptr && !t->budget->Reserve(t, cap - t->charged)) return 0;
    if (!t->body.Reserve(cap)) return 0;
    t->charged = cap;
  }
  t->body.Append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->headers.clear();
    t->headersDone = false;
    t->status = 0;
    t->reason.clear();
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const std::size_t sp2 = rest.find(' ');
      const std::string_view code = rest.substr(0, sp2);
      int v = 0;
      for (const char c : code) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > 999) break;
      }
      t->status = v;
      if (sp2 != std::string_view::npos) t->reason = std::string(Trim(rest.substr(sp2 + 1)));
    }
    return len;
  }
  if (t->headersDone) return len;  // trailers are not kept
  if (line.empty()) {
    t->headersDone = true;
    t->receivedSteady = SteadyClock::now();
    t->receivedAt = std::chrono::system_clock::now();
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous header's value.
    for (auto it = t->headers.rbegin(); it != t->headers.rend(); ++it) {
      if (!it->second.empty()) {
        it->second.back() += ' ';
        it->second.back() += Trim(line);
        break;
      }
    }
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers[CanonicalHeaderName(Trim(line.substr(0, colon)))].emplace_back(
      Trim(line.substr(colon + 1)));
  return len;
}

// Only the request headers are wanted from curl's trace: they carry the Cookie it sent.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view block(data, size);
  std::string_view first = Trim(block.substr(0, block.find('\n')));
  // A proxy's CONNECT is not the request to the service.
  if (first.substr(0, 8) == "CONNECT ") return 0;
  const std::size_t proto = first.rfind(" HTTP/");
  if (proto != std::string_view::npos) {
    t->cookie.clear();
    t->requestVersion = first.substr(proto + 6, 1) == "2" ? 2 : 1;
  }
  while (!block.empty()) {
    const std::size_t nl = block.find('\n');
    const std::string_view line = Trim(block.substr(0, nl));
    if (StartsWithIgnoreCase(line, "cookie:")) t->cookie = std::string(Trim(line.substr(7)));
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
  return 0;
}

// The handshake time limit: OpenSSL tells when a handshake starts and ends; the client's loop
// aborts a transfer whose handshake has run too long.
int g_transferIndex = -1;

void OnSslInfo(const SSL* ssl, int where, int) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  auto* t = static_cast<Transfer*>(SSL_CTX_get_ex_data(ctx, g_transferIndex));
  if (t == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !t->handshakeStart) {
    t->handshakeStart = SteadyClock::now();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
    t->handshakeStart.reset();
    // The context outlives this transfer on a pooled connection: forget the transfer.
    SSL_CTX_set_ex_data(ctx, g_transferIndex, nullptr);
  }
}

CURLcode OnSslContext(CURL*, void* sslctx, void* userdata) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_ex_data(ctx, g_transferIndex, userdata);
  SSL_CTX_set_info_callback(ctx, OnSslInfo);
  return CURLE_OK;
}

std::string ProtoText(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2.0";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3.0";
    default:
      return "HTTP/1.1";
  }
}

// libcurl before 8.0.0 loses transfers that wait to share an HTTP/2 connection whose proxy
// tunnel is still being set up ("send: no filter connected"): through a proxy, each connection
// then carries one request at a time.
bool CanMultiplexThrough(const std::string& proxy) {
  return proxy.empty() || curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
}

bool IsFollowedRedirect(const Transfer& t) {
  const bool redirectCode =
      t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 || t.status == 308;
  return redirectCode && t.headers.count("Location") != 0;
}

// The failure of a request that got no answer: Get "<url>": <why>.
Error NoAnswer(std::string_view url, std::string_view why) {
  return Error{fmt::format("Get \"{}\": {}", url, why)};
}

}  // namespace

Error OverBudgetError(const std::string& url, std::size_t budgetBytes) {
  return NoAnswer(url, fmt::format("answers in flight passed their shared memory budget of {} MiB",
                                   budgetBytes / (1024 * 1024)));
}

std::size_t BodyCapacityFor(std::size_t capacity, std::size_t need, std::size_t max) {
  constexpr std::size_t kPage = 4096;
  if (need <= capacity) return capacity;
  std::size_t cap = std::max<std::size_t>(capacity * 2, kPage);
  cap = std::max(std::min(cap, max), need);
  return (cap + kPage - 1) / kPage * kPage;
}

std::string UserAgent() {
  return fmt::format("SkyVane/{} (https://github.com/skyvane/skyvane)", SKYVANE_CLIENT_VERSION);
}

ClientSettings SettingsFromEnvironment(const std::string& baseUrl) {
  ClientSettings s;
  s.userAgent = UserAgent();
  if (baseUrl.rfind("https://", 0) == 0) {
    s.proxy = GetenvAny("HTTPS_PROXY", "https_proxy");
    s.noProxy = GetenvAny("NO_PROXY", "no_proxy");
  }
  s.caFile = Getenv("SSL_CERT_FILE");
  s.caDir = Getenv("SSL_CERT_DIR");
  return s;
}

struct ApiClient::Impl {
  Impl(ClientSettings s, const MonotonicClock& c) : settings(std::move(s)), clock(c) {
    static std::once_flag once;
    std::call_once(once, [] {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      g_transferIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
    multiplex = CanMultiplexThrough(settings.proxy);
    protocol = multiplex ? Protocol::Unknown : Protocol::Serial;
    multi = NewMulti();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    headers = curl_slist_append(headers, ("User-Agent: " + settings.userAgent).c_str());
    headers = curl_slist_append(headers, "Accept-Encoding: gzip, deflate");
    headers = curl_slist_append(headers, "Accept:");  // no Accept header at all
    budget.limit = settings.bodyBudgetBytes;
    budget.active = &active;
    thread = std::thread([this] { Loop(); });
  }

  ~Impl() {
    Shutdown();
    thread.join();
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
    curl_slist_free_all(headers);
  }

  CURLM* NewMulti() const {
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_PIPELINING, multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, settings.maxIdleConnections);
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, HostConnections());
    // libcurl's own cap on streams per connection (100) would open a new connection for every
    // transfer beyond it; the server's SETTINGS decide instead.
    curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    return m;
  }

  // Kept connections idle for longer than their reuse age would only be closed by the next
  // fetch (a refresh interval over that age never reuses one): close them now, with their TLS
  // state, instead of holding their memory between refreshes. The TLS session cache lives in
  // the share handle and survives, so the next connections resume their sessions.
  void CloseStaleConnections() {
    CURLM* fresh = NewMulti();
    {
      std::lock_guard lock(mutex);
      std::swap(multi, fresh);
    }
    curl_multi_cleanup(fresh);
    keptConnections = false;
    ::malloc_trim(0);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Impl*>(userptr)->shareLocks[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Impl*>(userptr)->shareLocks[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  void Submit(std::vector<Job> jobs) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        for (auto& j : jobs) incoming.push_back(std::move(j));
        jobs.clear();
      }
      curl_multi_wakeup(multi);  // under the lock: the client thread may replace the handle
    }
    FailShutDown(jobs);
  }

  void Shutdown() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      curl_multi_wakeup(multi);
    }
  }

  void Wake() {
    cancelEpoch.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(mutex);
    curl_multi_wakeup(multi);
  }

  // A run was cancelled: its transfers in flight and queued end now.
  void DropCancelled(std::deque<Job>& queued) {
    std::vector<Transfer*> ending;
    for (Transfer* t : active) {
      if (t->job.batch->Cancelled()) ending.push_back(t);
    }
    for (Transfer* t : ending) {
      t->cancelled = true;
      Finish(t, CURLE_ABORTED_BY_CALLBACK);
    }
    std::deque<Job> keep;
    for (auto& job : queued) {
      if (job.batch->Cancelled()) {
        FailUnsent(std::move(job), "fetch cancelled");
      } else {
        keep.push_back(std::move(job));
      }
    }
    queued.swap(keep);
  }

  void FailUnsent(Job job, std::string_view why) {
    Error failure = NoAnswer(job.url, why);
    auto t = std::make_unique<Transfer>();
    t->job = std::move(job);
    Complete(std::move(t), std::move(failure), std::nullopt);
  }

  // Once the client is shut down nothing is sent: every request fails at once.
  template <typename Jobs>
  void FailShutDown(Jobs& jobs) {
    for (auto& job : jobs) FailUnsent(std::move(job), "client shut down");
  }

  // A handle serves one transfer: curl_easy_reset would leak the cookie-file list the cookie
  // engine needs (libcurl 7.88), and a kept handle holds its receive buffer between refreshes.
  // Connections are reused all the same: they belong to the multi handle.
  static void CleanUpHandle(Transfer& t) {
    if (t.easy != nullptr) curl_easy_cleanup(std::exchange(t.easy, nullptr));
  }

  void Start(Job job, int resends = 0, std::optional<SteadyClock::time_point> firstStart = {}) {
    if (job.batch->Cancelled()) return FailUnsent(std::move(job), "fetch cancelled");
    auto t = std::make_unique<Transfer>();
    t->job = std::move(job);
    t->resends = resends;
    t->start = SteadyClock::now();
    t->firstStart = firstStart.value_or(t->start);
    t->maxBody = settings.maxBodyBytes;
    t->budget = &budget;
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
      return Complete(std::move(t), Error{"cannot create a transfer"}, std::nullopt);
    }
    CURL* e = t->easy;
    const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };
    curl_easy_setopt(e, CURLOPT_URL, t->job.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings.maxRedirects);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(settings.connectTimeout));
    // A resent request has what is left of the first sending's time bound, not a new one.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        settings.exchangeTimeout - (t->start - t->firstStart));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(std::max(left, std::chrono::milliseconds(1))));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepAlive.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idleTimeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, multiplex ? 1L : 0L);
    // Setting a proxy, even none, keeps curl from reading the environment on this thread.
    curl_easy_setopt(e, CURLOPT_PROXY, settings.proxy.c_str());
    // The proxy's own answer to CONNECT is not the service's answer: keep it out of the table.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings.noProxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, settings.noProxy.c_str());
    if (!settings.caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, settings.caFile.c_str());
    }
    if (!settings.caDir.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, settings.caDir.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, settings.caDir.c_str());
    }
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &OnDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, t.get());
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      return Complete(std::move(t), Error{"cannot start a transfer"}, std::nullopt);
    }
    active.push_back(t.release());
  }

  // A transfer curl has finished (or we aborted): build the outcome and hand it over.
  void Finish(Transfer* raw, CURLcode rc) {
    std::unique_ptr<Transfer> t(raw);
    LearnProtocol(*t, true);
    active.erase(std::find(active.begin(), active.end(), raw));
    if (t->overBudget) {
      budget.evicted.erase(std::remove(budget.evicted.begin(), budget.evicted.end(), raw),
                           budget.evicted.end());
    }
    curl_multi_remove_handle(multi, t->easy);
    long connects = 0;
    curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
    stats.connectionsOpened.fetch_add(static_cast<std::uint64_t>(connects),
                                      std::memory_order_relaxed);

    if (ShouldResend(*t, rc)) {
      BodyBudget::Release(t.get(), budget);
      CleanUpHandle(*t);
      return Start(std::move(t->job), t->resends + 1, t->firstStart);
    }
    const bool finalAnswer = t->headersDone && t->status >= 200 && !IsFollowedRedirect(*t);
    const std::string cause = t->errorBuffer[0] != '\0' ? std::string(t->errorBuffer)
                                                        : std::string(curl_easy_strerror(rc));
    const auto noAnswer = [&](std::string_view why) { return NoAnswer(t->job.url, why); };
    std::optional<Error> failure;
    if (t->cancelled) {
      failure = noAnswer("fetch cancelled");
    } else if (t->handshakeTimedOut) {
      failure = noAnswer("TLS handshake timeout");
    } else if (t->overBudget) {
      failure = OverBudgetError(t->job.url, settings.bodyBudgetBytes);
    } else if (t->tooLarge) {
      failure = ErrBodyTooLarge;
    } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
      failure = noAnswer(fmt::format("stopped after {} redirects", settings.maxRedirects));
    } else if (rc == CURLE_OK || (rc == CURLE_PARTIAL_FILE && finalAnswer)) {
      // An answer that ends early counts as read, with the bytes received.
      if (!finalAnswer) failure = noAnswer("no answer received");
    } else if (rc == CURLE_OPERATION_TIMEDOUT || !finalAnswer) {
      failure = noAnswer(cause);
    } else {
      failure = Error{fmt::format("reading the answer: {}", cause)};
    }

    std::optional<HttpResponse> response;
    if (!failure) {
      HttpResponse r;
      r.statusCode = t->status;
      const std::string_view reason = t->reason.empty() ? ReasonPhrase(t->status) : t->reason;
      r.status = fmt::format("{} {}", t->status, reason);
      long version = 0;
      curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
      r.proto = ProtoText(version);
      r.headers = std::move(t->headers);
      // The outcome's copy is handed over and freed before the next transfer is looked at.
      r.body.assign(t->body.View());
      BodyBudget::Release(t.get(), budget);
      r.receivedAt = t->receivedAt;
      r.duration =
          std::chrono::duration_cast<std::chrono::nanoseconds>(t->receivedSteady - t->start);
      Result<void> decoded = DecodeContent(r.headers, r.body, settings.maxBodyBytes);
      if (decoded) {
        response = std::move(r);
      } else {
        failure = std::move(decoded).error();
      }
    }
    BodyBudget::Release(t.get(), budget);
    Complete(std::move(t), std::move(failure), std::move(response));
  }

  // libcurl sends a request again by itself, up to five times, when nothing of the answer came
  // back because a kept connection died or an HTTP/2 server refused the stream (a GOAWAY after
  // its request limit per connection). With hundreds of streams in flight, a server that ends
  // every connection after a few requests can refuse the same request on each new connection,
  // so once libcurl gives up the request is sent a few more times, within its time bound.
  // A stream submitted just as the GOAWAY arrives can also end in a framing-layer error
  // (CURLE_HTTP2) with nothing of its answer received; it is sent again the same way.
  bool ShouldResend(const Transfer& t, CURLcode rc) const {
    const bool died = (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) &&
                      std::string_view(t.errorBuffer).starts_with("Connection died");
    return (died || rc == CURLE_HTTP2) && !t.cancelled && !t.handshakeTimedOut && !t.overBudget &&
           !t.headersDone && t.resends < kResends &&
           SteadyClock::now() - t.firstStart < settings.exchangeTimeout &&
           !t.job.batch->Cancelled();
  }

  void Complete(std::unique_ptr<Transfer> t, std::optional<Error> failure,
                std::optional<HttpResponse> response) {
    CleanUpHandle(*t);
    stats.transfers.fetch_add(1, std::memory_order_relaxed);
    ClientOutcome outcome;
    outcome.exchange.request.url = t->job.url;
    outcome.exchange.request.headers["User-Agent"] = {settings.userAgent};
    outcome.exchange.request.headers["Accept-Encoding"] = {"gzip, deflate"};
    if (!t->cookie.empty()) outcome.exchange.request.headers["Cookie"] = {t->cookie};
    outcome.exchange.response = std::move(response);
    // libcurl names the proxy as it was given in some of its messages, credentials included.
    if (failure && !settings.proxy.empty()) {
      failure->message = MaskProxyCredentials(failure->message, settings.proxy);
    }
    outcome.failure = std::move(failure);
    Batch* batch = t->job.batch;
    (*batch->done)(t->job.index, std::move(outcome));
    std::lock_guard lock(batch->mutex);
    if (--batch->remaining == 0) batch->allDone.notify_all();
  }

  // The service's protocol, learnt from the requests sent. While it is unknown one transfer
  // goes first: HTTP/2 streams then share a few connections, and an HTTP/1.1 service gets a
  // connection per request in flight. Without the wait, libcurl opens a connection for nearly
  // every transfer that starts while the first connections are busy.
  void LearnProtocol(const Transfer& t, bool finished) {
    Protocol seen = protocol;
    if (t.requestVersion == 2 && multiplex) {
      seen = Protocol::Multiplexed;
    } else if (t.requestVersion == 1 || (finished && protocol == Protocol::Unknown)) {
      seen = Protocol::Serial;
    }
    if (seen == protocol) return;
    protocol = seen;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, HostConnections());
  }

  // Connections to the service for the protocol learnt so far.
  long HostConnections() const {
    return protocol == Protocol::Multiplexed ? settings.maxMultiplexedConnections
                                             : settings.maxHostConnections;
  }

  void CheckHandshakes() {
    const auto now = SteadyClock::now();
    std::vector<Transfer*> expired;
    for (Transfer* t : active) {
      if (t->handshakeStart && now - *t->handshakeStart > settings.handshakeTimeout) {
        expired.push_back(t);
      }
    }
    for (Transfer* t : expired) {
      t->handshakeTimedOut = true;
      Finish(t, CURLE_OPERATION_TIMEDOUT);
    }
  }

  void Loop() {
    std::deque<Job> queued;
    std::uint64_t seenEpoch = 0;
    while (true) {
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        stop = stopping;
        while (!incoming.empty()) {
          queued.push_back(std::move(incoming.front()));
          incoming.pop_front();
        }
      }
      if (stop) break;
      if (const auto epoch = cancelEpoch.load(std::memory_order_acquire); epoch != seenEpoch) {
        seenEpoch = epoch;
        DropCancelled(queued);
      }
      // Admit queued requests up to the bound on transfers in flight; the rest wait their turn.
      while (!queued.empty() && active.size() < settings.maxActiveTransfers &&
             (protocol != Protocol::Unknown || active.empty())) {
        Start(std::move(queued.front()));
        queued.pop_front();
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        const CURLcode rc = msg->data.result;
        Finish(t, rc);
      }
      // Transfers that gave their bodies up to others end now; Finish takes each off the list.
      while (!budget.evicted.empty()) Finish(budget.evicted.back(), CURLE_WRITE_ERROR);
      CheckHandshakes();
      if (protocol == Protocol::Unknown) {
        for (const Transfer* t : active) LearnProtocol(*t, false);
      }
      if (!queued.empty() && active.size() < settings.maxActiveTransfers &&
          protocol != Protocol::Unknown) {
        continue;
      }
      int waitMs = 1'000;  // at least once a second while transfers run, for the handshake limit
      if (active.empty()) {
        const auto now = clock.Now();
        if (keptConnections && now - idleSince >= settings.idleTimeout) {
          CloseStaleConnections();
          continue;  // a wake-up sent to the old handle is not lost: look at the queue again
        }
        waitMs = 60'000;
        if (keptConnections) {
          const auto untilStale =
              std::chrono::ceil<std::chrono::milliseconds>(idleSince + settings.idleTimeout - now);
          waitMs = static_cast<int>(std::clamp<std::int64_t>(untilStale.count(), 1, 60'000));
        }
      } else {
        keptConnections = true;
        idleSince = clock.Now();
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    // Shutting down: everything still open fails.
    while (!active.empty()) {
      active.back()->errorBuffer[0] = '\0';
      Finish(active.back(), CURLE_ABORTED_BY_CALLBACK);
    }
    std::unique_lock lock(mutex);
    while (!incoming.empty()) {
      queued.push_back(std::move(incoming.front()));
      incoming.pop_front();
    }
    lock.unlock();
    FailShutDown(queued);
  }

  enum class Protocol { Unknown, Multiplexed, Serial };

  static constexpr std::size_t kLocks = 8;
  static constexpr int kResends = 3;

  const ClientSettings settings;
  const MonotonicClock& clock;  // for the age of kept connections
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  curl_slist* headers = nullptr;
  std::array<std::mutex, kLocks> shareLocks;
  std::vector<Transfer*> active;  // client thread only
  bool multiplex = true;
  Protocol protocol = Protocol::Unknown;  // client thread only
  // Whether the multi handle may hold kept connections, and since when none has been in use
  // (client thread only).
  bool keptConnections = false;
  SteadyClock::time_point idleSince;
  BodyBudget budget;  // client thread only (but its peak)
  std::atomic<std::uint64_t> cancelEpoch{0};
  struct {
    std::atomic<std::uint64_t> transfers{0}, connectionsOpened{0};
  } stats;

  std::mutex mutex;  // guards incoming and stopping, and the handle others wake
  std::deque<Job> incoming;
  bool stopping = false;
  std::thread thread;
};

ApiClient::ApiClient(ClientSettings settings, const MonotonicClock& clock)
    : impl_(std::make_unique<Impl>(std::move(settings), clock)) {}

ApiClient::~ApiClient() = default;

void ApiClient::Run(const std::vector<std::string>& urls, const Done& done,
                    const std::atomic<bool>* cancelled) {
  if (urls.empty()) return;
  Batch batch;
  batch.done = &done;
  batch.cancelled = cancelled;
  batch.remaining = urls.size();
  std::vector<Job> jobs;
  jobs.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) jobs.push_back(Job{urls[i], &batch, i});
  impl_->Submit(std::move(jobs));
  std::unique_lock lock(batch.mutex);
  batch.allDone.wait(lock, [&] { return batch.remaining == 0; });
}

void ApiClient::Shutdown() { impl_->Shutdown(); }

void ApiClient::Wake() { impl_->Wake(); }

ClientStats ApiClient::Stats() const {
  return {impl_->stats.transfers.load(std::memory_order_relaxed),
          impl_->stats.connectionsOpened.load(std::memory_order_relaxed),
          impl_->budget.peak.load(std::memory_order_relaxed)};
}

}  // namespace skyvane::weather
