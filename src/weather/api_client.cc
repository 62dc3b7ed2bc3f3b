#include "weather/api_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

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
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

struct Batch {
  const ApiClient::Done* done = nullptr;
  std::mutex mutex;
  std::condition_variable allDone;
  std::size_t remaining = 0;
};

struct Job {
  std::string url;
  Batch* batch = nullptr;
  std::size_t index = 0;
};

// One transfer in flight; lives on the client's thread only.
struct Transfer {
  CURL* easy = nullptr;
  Job job;
  std::size_t maxBody = 0;
  std::string body;
  bool tooLarge = false;
  // The answer being received; a new status line starts over (redirects, 1xx).
  HeaderTable headers;
  int status = 0;
  std::string reason;
  bool headersDone = false;
  SteadyClock::time_point start;
  SteadyClock::time_point receivedSteady;
  std::chrono::system_clock::time_point receivedAt;
  std::string cookie;  // the Cookie header of the last request sent
  int requestVersion = 0;  // 2 once the request went out over HTTP/2, 1 over HTTP/1.x
  // TLS handshake in progress since this time (set by OpenSSL's info callback).
  std::optional<SteadyClock::time_point> handshakeStart;
  bool handshakeTimedOut = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

size_t OnWrite(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  if (t->body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, len);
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
  t->headers[CanonicalHeaderName(Trim(line.substr(0, colon)))].emplace_back(Trim(line.substr(colon + 1)));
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
    if (StartsWithNoCase(line, "cookie:")) t->cookie = std::string(Trim(line.substr(7)));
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
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
    case CURL_HTTP_VERSION_3: return "HTTP/3.0";
    default: return "HTTP/1.1";
  }
}

// libcurl before 8.0.0 loses transfers that wait to share an HTTP/2 connection whose proxy
// tunnel is still being set up ("send: no filter connected"): through a proxy, each connection
// then carries one request at a time.
bool CanMultiplexThrough(const std::string& proxy) {
  return proxy.empty() || curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
}

bool IsFollowedRedirect(const Transfer& t) {
  const bool redirectCode = t.status == 301 || t.status == 302 || t.status == 303 ||
                            t.status == 307 || t.status == 308;
  return redirectCode && t.headers.count("Location") != 0;
}

}  // namespace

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
  explicit Impl(ClientSettings s) : settings(std::move(s)) {
    static std::once_flag once;
    std::call_once(once, [] {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      g_transferIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
    multi = curl_multi_init();
    multiplex = CanMultiplexThrough(settings.proxy);
    protocol = multiplex ? Protocol::Unknown : Protocol::Serial;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.maxIdleConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, settings.maxHostConnections);
    // libcurl's own cap on streams per connection (100) would open a new connection for every
    // transfer beyond it; the server's SETTINGS decide instead.
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    // libcurl's own cap on streams per connection (100) would open a new connection for every
    // transfer beyond it; let the server's SETTINGS decide instead.
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    headers = curl_slist_append(headers, ("User-Agent: " + settings.userAgent).c_str());
    headers = curl_slist_append(headers, "Accept-Encoding: gzip, deflate");
    headers = curl_slist_append(headers, "Accept:");  // no Accept header at all
    thread = std::thread([this] { Loop(); });
  }

  ~Impl() {
    Shutdown();
    thread.join();
    for (CURL* e : idleHandles) curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
    curl_slist_free_all(headers);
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
    }
    // Once the client is shut down nothing is sent: every request fails at once.
    for (auto& job : jobs) {
      Error failure{fmt::format("Get \"{}\": client shut down", job.url)};
      auto t = std::make_unique<Transfer>();
      t->job = std::move(job);
      Complete(std::move(t), std::move(failure), std::nullopt);
    }
    curl_multi_wakeup(multi);
  }

  void Shutdown() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
  }

  CURL* TakeHandle() {
    if (!idleHandles.empty()) {
      CURL* e = idleHandles.back();
      idleHandles.pop_back();
      curl_easy_reset(e);
      return e;
    }
    return curl_easy_init();
  }

  void ReleaseHandle(CURL* e) {
    // Handles are not reused: curl_easy_reset leaks the cookie-file list that the cookie engine
    // needs on every transfer (libcurl 7.88), and an idle handle holds its receive buffer for the
    // whole refresh interval. Connections are reused all the same: they belong to the multi handle.
    if (idleHandles.size() < kIdleHandles) {
      idleHandles.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  void Start(Job job) {
    auto t = std::make_unique<Transfer>();
    t->job = std::move(job);
    t->maxBody = settings.maxBodyBytes;
    t->easy = TakeHandle();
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
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(settings.exchangeTimeout));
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
    t->start = SteadyClock::now();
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
    curl_multi_remove_handle(multi, t->easy);
    long connects = 0;
    curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
    stats.connectionsOpened.fetch_add(static_cast<std::uint64_t>(connects), std::memory_order_relaxed);

    const bool finalAnswer = t->headersDone && t->status >= 200 && !IsFollowedRedirect(*t);
    const std::string cause = t->errorBuffer[0] != '\0' ? std::string(t->errorBuffer)
                                                        : std::string(curl_easy_strerror(rc));
    const auto noAnswer = [&](std::string_view why) {
      return Error{fmt::format("Get \"{}\": {}", t->job.url, why)};
    };
    std::optional<Error> failure;
    if (t->handshakeTimedOut) {
      failure = noAnswer("TLS handshake timeout");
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
      r.body = std::move(t->body);
      r.receivedAt = t->receivedAt;
      r.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(t->receivedSteady - t->start);
      Result<void> decoded = DecodeContent(r.headers, r.body, settings.maxBodyBytes);
      if (decoded) {
        response = std::move(r);
      } else {
        failure = std::move(decoded).error();
      }
    }
    ReleaseHandle(t->easy);
    t->easy = nullptr;
    Complete(std::move(t), std::move(failure), std::move(response));
  }

  void Complete(std::unique_ptr<Transfer> t, std::optional<Error> failure,
                std::optional<HttpResponse> response) {
    if (t->easy != nullptr) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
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
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      seen == Protocol::Multiplexed ? settings.maxMultiplexedConnections
                                                    : settings.maxHostConnections);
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
      CheckHandshakes();
      if (protocol == Protocol::Unknown) {
        for (const Transfer* t : active) LearnProtocol(*t, false);
      }
      if (!queued.empty() && active.size() < settings.maxActiveTransfers &&
          protocol != Protocol::Unknown) {
        continue;
      }
      // Wake at least once a second while transfers run, for the handshake limit.
      curl_multi_poll(multi, nullptr, 0, active.empty() ? 60'000 : 1'000, nullptr);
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
    for (auto& job : queued) {
      Error failure{fmt::format("Get \"{}\": client shut down", job.url)};
      auto t = std::make_unique<Transfer>();
      t->job = std::move(job);
      Complete(std::move(t), std::move(failure), std::nullopt);
    }
  }

  enum class Protocol { Unknown, Multiplexed, Serial };

  static constexpr std::size_t kLocks = 8;
  static constexpr std::size_t kIdleHandles = 0;

  const ClientSettings settings;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  curl_slist* headers = nullptr;
  std::array<std::mutex, kLocks> shareLocks;
  std::vector<CURL*> idleHandles;  // client thread only
  std::vector<Transfer*> active;   // client thread only
  bool multiplex = true;
  Protocol protocol = Protocol::Unknown;  // client thread only
  struct {
    std::atomic<std::uint64_t> transfers{0}, connectionsOpened{0};
  } stats;

  std::mutex mutex;  // guards incoming and stopping
  std::deque<Job> incoming;
  bool stopping = false;
  std::thread thread;
};

ApiClient::ApiClient(ClientSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

ApiClient::~ApiClient() = default;

void ApiClient::Run(const std::vector<std::string>& urls, const Done& done) {
  if (urls.empty()) return;
  Batch batch;
  batch.done = &done;
  batch.remaining = urls.size();
  std::vector<Job> jobs;
  jobs.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) jobs.push_back(Job{urls[i], &batch, i});
  impl_->Submit(std::move(jobs));
  std::unique_lock lock(batch.mutex);
  batch.allDone.wait(lock, [&] { return batch.remaining == 0; });
}

void ApiClient::Shutdown() { impl_->Shutdown(); }

ClientStats ApiClient::Stats() const {
  return {impl_->stats.transfers.load(std::memory_order_relaxed),
          impl_->stats.connectionsOpened.load(std::memory_order_relaxed)};
}

}  // namespace skyvane::weather
