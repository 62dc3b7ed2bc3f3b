#include "client/http_client.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/intrusive/list.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "client/body_budget.h"
#include "client/content_decoding.h"
#include "client/cookies.h"
#include "client/proxy_credentials.h"
#include "client/response_capture.h"
#include "client/rules.h"
#include "client/tls_handshake.h"
#include "client/tls_warmup.h"
#include "common/text.h"

namespace skyvane::client {

namespace {

using TimePoint = MonotonicClock::time_point;

struct Batch {
  const HttpClient::Done* done = nullptr;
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
  // When the run asked for it: its exchange limit counts from here, so that a request waiting
  // for a free connection behind a service that never answers still ends within the limit.
  TimePoint submitted{};
};

namespace bi = boost::intrusive;
struct ActiveTag;
struct WatchedTag;
using ActiveHook = bi::list_base_hook<bi::tag<ActiveTag>>;
using WatchedHook = bi::list_base_hook<bi::tag<WatchedTag>>;
struct Transfer;
struct ClientState;
// The transfers in flight, and those of them whose connection's handshake is timed: lists that
// a transfer joins and leaves in constant time.
using ActiveList = bi::list<Transfer, bi::base_hook<ActiveHook>>;
using WatchedList = bi::list<Transfer, bi::base_hook<WatchedHook>>;

// One transfer in flight; lives on the client's thread only. Its body is counted in the
// client's budget from its start to Finish.
struct Transfer : BodyHolder, ActiveHook, WatchedHook {
  CURL* easy = nullptr;
  Job job;
  std::size_t maxBody = 0;
  ClientState* client = nullptr;  // set as it is made
  bool cancelled = false;
  // Times libcurl gave up on resending this request and we sent it again, and when it was first
  // sent: the resends stay within the time bound of one request.
  int resends = 0;
  TimePoint firstStart;
  TimePoint start;
  ResponseCapture response;
  std::string cookie;      // the Cookie header of the last request sent
  int requestVersion = 0;  // 2 once the request went out over HTTP/2, 1 over HTTP/1.x
  bool counted = false;    // in the client's `unsent`
  // Shared with the TLS context of a connection this transfer opens, which may outlive it;
  // made with the first such context, so that most transfers (on kept connections) make none.
  std::shared_ptr<HandshakeWatch> handshake;
  bool handshakeTimedOut = false;
  bool serial = false;  // started while the service carries one request at a time
  // Its connection closes as it ends; counted in the client's `closing` until it has.
  bool closeConnection = false;
  int socketErrno = 0;  // why a socket for this transfer could not be made (0: none failed)
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

// What the client's transfers reach of it, through one pointer each: owned by the client, which
// outlives them; used on its thread only (but the budget's peak). The budget and the watched
// list hold hooks of transfers in flight: destroyed budget first, both before those transfers.
struct ClientState {
  ClientState(const MonotonicClock& c, std::size_t bodyBudgetBytes, long maxIdleConnections)
      : clock(c), maxConnects(maxIdleConnections), budget(bodyBudgetBytes) {}
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  const MonotonicClock& clock;
  // Transfers started whose request has not gone out yet: each is counted here until its first
  // request is sent or it ends.
  std::size_t unsent = 0;
  WatchedList watched;  // each joins with its first handshake watch
  long maxConnects;     // the pool's bound as set on the multi handle
  int closing = 0;      // connections marked to close when their transfers end
  int openSockets = 0;  // by libcurl's connections (and in ~Impl once the thread has ended)
  BodyBudget budget;    // every transfer's body from its start to Finish
};

size_t OnWrite(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  // A refusal ends the transfer with a write error; the flags say why.
  return t->client->budget.Append(t, data, len, t->maxBody) ? len : 0;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  ClientState& client = *t->client;
  const size_t len = size * n;
  if (t->response.OnHeaderLine(std::string_view(data, len))) {
    t->response.MarkReceived(client.clock.Now(), std::chrono::system_clock::now());
    // A connection that carries one request at a time is closed when its answer ends while the
    // pool holds more connections than it keeps, as libcurl would close one all the same: given
    // back, it has libcurl look through every connection open for the oldest idle one.
    // Connections already marked so are still open until their transfers end.
    if (t->serial && !t->closeConnection && t->response.FinalAnswer() &&
        client.openSockets - client.closing > client.maxConnects) {
      curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
      t->closeConnection = true;
      ++client.closing;
    }
  }
  return len;
}

// The protocol of the connection a request is about to go out on: HTTP/2 when TLS chose "h2".
int RequestVersion(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return 1;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &alpnLen);
  return alpnLen == 2 && alpn[0] == 'h' && alpn[1] == '2' ? 2 : 1;
}

// The cookies the store gives the request about to go out (after each redirect too).
std::string CookiesToSend(CURL* easy) {
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK || list == nullptr) {
    return {};
  }
  std::vector<std::string> lines;
  for (const curl_slist* l = list; l != nullptr; l = l->next) lines.emplace_back(l->data);
  curl_slist_free_all(list);
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  CURLU* u = curl_url();
  std::string out;
  if (u != nullptr && url != nullptr && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* path = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PATH, &path, 0);
    std::string_view h = host != nullptr ? host : "";
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // The store's secure context: https, or a loopback host.
    const bool secure = (scheme != nullptr && std::string_view(scheme) == "https") ||
                        EqualsIgnoreCase(h, "localhost") || h == "127.0.0.1" || h == "::1";
    out = CookieHeaderFor(lines, h, path != nullptr ? path : "/", secure,
                          static_cast<std::int64_t>(std::time(nullptr)));
    curl_free(scheme);
    curl_free(host);
    curl_free(path);
  }
  curl_url_cleanup(u);
  return out;
}

// Called by libcurl as each request (a redirect's too) is about to be sent on its connection.
int OnPrereq(void* userdata, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userdata);
  if (std::exchange(t->counted, false)) --t->client->unsent;
  t->requestVersion = RequestVersion(t->easy);
  t->cookie = CookiesToSend(t->easy);
  return CURL_PREREQFUNC_OK;
}

CURLcode OnSslContext(CURL*, void* sslctx, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  if (!t->handshake) {
    t->handshake = std::make_shared<HandshakeWatch>();
    t->client->watched.push_back(*t);
  }
  PrepareTlsContext(sslctx, t->handshake, t->client->clock);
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

TransferCode CodeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OK:
      return TransferCode::Ok;
    case CURLE_PARTIAL_FILE:
      return TransferCode::PartialFile;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransferCode::TooManyRedirects;
    case CURLE_OPERATION_TIMEDOUT:
      return TransferCode::TimedOut;
    case CURLE_SEND_ERROR:
      return TransferCode::SendError;
    case CURLE_RECV_ERROR:
      return TransferCode::RecvError;
    case CURLE_HTTP2:
      return TransferCode::Http2;
    default:
      return TransferCode::Other;
  }
}

// libcurl before 8.0.0 loses transfers that wait to share an HTTP/2 connection whose proxy
// tunnel is still being set up ("send: no filter connected"): through a proxy, each connection
// then carries one request at a time.
bool CanMultiplexThrough(const std::string& proxy) {
  return proxy.empty() || curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
}

}  // namespace

struct HttpClient::Impl {
  Impl(ClientSettings s, const MonotonicClock& c)
      : settings(std::move(s)), state(c, settings.bodyBudgetBytes, settings.maxIdleConnections) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multiplex = CanMultiplexThrough(settings.proxy);
    protocol = multiplex ? Protocol::Unknown : Protocol::Serial;
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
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
    thread = std::thread([this] {
      // OpenSSL's tables go to the bottom of this thread's heap, not among a fetch's connections.
      (void)WarmTls();
      Run();
    });
  }

  ~Impl() {
    Shutdown();
    // A thread handing over starts its successor under threadMutex: join until none is left.
    for (;;) {
      std::thread old;
      std::thread current;
      {
        std::lock_guard lock(threadMutex);
        old = std::move(retired);
        current = std::move(thread);
      }
      if (!old.joinable() && !current.joinable()) break;
      if (old.joinable()) old.join();
      if (current.joinable()) current.join();
    }
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
    curl_slist_free_all(headers);
    ::close(wakeFd);
    ::close(epollFd);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  CURLM* NewMulti() {
    CURLM* m = curl_multi_init();
    // Event-driven: libcurl names the sockets it waits on and when it next needs time, so a
    // wake-up costs only the sockets that are ready, not a walk over every transfer.
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(m, CURLMOPT_PIPELINING, multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, settings.maxIdleConnections);
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections);
    // libcurl's own cap on streams per connection (100) would open a new connection for every
    // transfer beyond it; the server's SETTINGS decide instead.
    curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    return m;
  }

  // Closes every kept connection, with its TLS state. Kept connections idle for longer than
  // their reuse age would only be closed by the next fetch (a refresh interval over that age
  // never reuses one); and libcurl closes at most one connection per transfer that ends, so
  // when more of a fetch's last transfers end together than requests were left, the pool stays
  // over its bound for good. The TLS session cache lives in the share handle and survives, so
  // the next connections resume their sessions.
  void CloseKeptConnections() {
    CURLM* old = std::exchange(multi, NewMulti());
    curl_multi_cleanup(old);
    curlDeadline.reset();  // the fresh handle has no transfer to time
    state.maxConnects = settings.maxIdleConnections;
    keptConnections = false;
    if (settings.keptConnectionsClosed) settings.keptConnectionsClosed();
  }

  // libcurl closes the oldest idle connection whenever one is given back to a pool holding more
  // than this, so a lower bound takes effect as transfers end.
  void SetMaxConnects(long n) {
    if (n == state.maxConnects) return;
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, n);
    state.maxConnects = n;
  }

  // Every socket libcurl opens and closes passes here, so that the kept connections are
  // counted: once no transfer runs, the sockets open are theirs. A socket that cannot be made
  // (out of descriptors) fails its transfer only, which then says why.
  static curl_socket_t OnOpenSocket(void* userptr, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(userptr);
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
      ++t->client->openSockets;
    } else {
      t->socketErrno = errno;
    }
    return fd;
  }
  static int OnCloseSocket(void* userptr, curl_socket_t fd) {
    --static_cast<Impl*>(userptr)->state.openSockets;
    return ::close(fd);
  }

  // libcurl's interest in a socket changed: the epoll set follows. A socket that libcurl has
  // closed already left the set by itself, so a failing removal means nothing.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userptr, void*) {
    auto* self = static_cast<Impl*>(userptr);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->epollFd, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
    ev.data.fd = fd;
    if (::epoll_ctl(self->epollFd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(self->epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    return 0;
  }
  // When libcurl next needs to run its own timing (limits, resolves, transfers just added):
  // negative for never.
  static int OnTimer(CURLM*, long timeoutMs, void* userptr) {
    auto* self = static_cast<Impl*>(userptr);
    if (timeoutMs < 0) {
      self->curlDeadline.reset();
    } else {
      self->curlDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
  }

  // Runs libcurl's timing when it is due.
  void RunDueTimers() {
    if (!curlDeadline || std::chrono::steady_clock::now() < *curlDeadline) return;
    curlDeadline.reset();
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }

  void Signal() const {
    const std::uint64_t one = 1;
    // A full counter still wakes the loop, so a failed write loses nothing.
    [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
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
        const TimePoint now = state.clock.Now();
        for (auto& j : jobs) {
          j.submitted = now;
          incoming.push_back(std::move(j));
        }
        jobs.clear();
      }
    }
    Signal();
    FailShutDown(jobs);
  }

  void Shutdown() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    Signal();
  }

  void Wake() {
    cancelEpoch.fetch_add(1, std::memory_order_acq_rel);
    Signal();
  }

  // A run was cancelled: its transfers in flight and queued end now.
  void DropCancelled(std::deque<Job>& queued) {
    std::vector<Transfer*> ending;
    for (Transfer& t : active) {
      if (t.job.batch->Cancelled()) ending.push_back(&t);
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

  void Start(Job job, int resends = 0, std::optional<TimePoint> firstStart = {}) {
    if (job.batch->Cancelled()) return FailUnsent(std::move(job), "fetch cancelled");
    const TimePoint now = state.clock.Now();
    const TimePoint since = firstStart.value_or(job.submitted);
    if (now - since >= settings.exchangeTimeout) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
      return FailUnsent(std::move(job), fmt::format("timed out after {} milliseconds waiting for "
                                                    "a free connection",
                                                    waited.count()));
    }
    auto t = std::make_unique<Transfer>();
    t->client = &state;
    t->job = std::move(job);
    t->resends = resends;
    t->start = now;
    t->firstStart = since;
    t->maxBody = settings.maxBodyBytes;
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
    // Over connections that carry one request at a time, one is free for this request only
    // while more are open than transfers are in flight; otherwise libcurl would look through
    // every connection in use (all of them, in a large fetch) before opening its own.
    t->serial = protocol == Protocol::Serial;
    // A request sent again goes out on a connection of its own: the one that refused it may
    // stay open for its other streams and, reused, refuse it again each time.
    if (resends > 0 ||
        (t->serial && static_cast<std::size_t>(state.openSockets) <= active.size())) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    // Setting a proxy, even none, keeps curl from reading the environment on this thread.
    curl_easy_setopt(e, CURLOPT_PROXY, settings.proxy.c_str());
    // The proxy's own answer to CONNECT is not the service's answer: keep it out of the table.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings.noProxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, settings.noProxy.c_str());
    // Trusted roots: SSL_CERT_FILE and SSL_CERT_DIR replace the system's when either is set;
    // else the system's bundle alone, without its directory. With no directory libcurl keeps one
    // loaded store for all its connections; with one, every connection parses the whole bundle
    // into a store of its own (about 0.8 MiB each for Debian's roots, 64 connections kept).
    const bool ownRoots = !settings.caFile.empty() || !settings.caDir.empty();
    if (ownRoots) {
      const char* file = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
      curl_easy_setopt(e, CURLOPT_CAINFO, file);
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, file);
    }
    const char* dir = settings.caDir.empty() ? nullptr : settings.caDir.c_str();
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, dir);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      return Complete(std::move(t), Error{"cannot start a transfer"}, std::nullopt);
    }
    state.budget.Add(t.get());
    t->counted = true;
    ++state.unsent;
    active.push_back(*t.release());
  }

  // A transfer curl has finished (or we aborted): send it again, or build the outcome and hand
  // it over.
  void Finish(Transfer* raw, CURLcode rc) {
    std::unique_ptr<Transfer> t(raw);
    Learn(*t, true);
    if (std::exchange(t->counted, false)) --state.unsent;
    if (std::exchange(t->closeConnection, false)) --state.closing;
    active.erase(active.iterator_to(*t));
    if (t->WatchedHook::is_linked()) state.watched.erase(state.watched.iterator_to(*t));
    curl_multi_remove_handle(multi, t->easy);
    long connects = 0;
    curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
    stats.connectionsOpened.fetch_add(static_cast<std::uint64_t>(connects),
                                      std::memory_order_relaxed);

    std::string cause = t->errorBuffer[0] != '\0' ? std::string(t->errorBuffer)
                                                  : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_COULDNT_CONNECT && t->socketErrno != 0) {
      cause = "socket: " + ErrnoText(t->socketErrno);
    }
    TransferEnd end;
    end.code = CodeOf(rc);
    end.cause = cause;
    end.cancelled = t->cancelled;
    end.handshakeTimedOut = t->handshakeTimedOut;
    end.overBudget = t->overBudget;
    end.tooLarge = t->tooLarge;
    end.anyHeaders = t->response.HeadersDone();
    end.finalAnswer = t->response.FinalAnswer();
    const bool resend = ShouldResend(end, t->resends, state.clock.Now() - t->firstStart,
                                     settings.exchangeTimeout, t->job.batch->Cancelled());
    std::optional<Error> failure;
    if (!resend) failure = FailureOf(end, t->job.url, settings);
    // The body's memory goes back here, once; a body to read is copied out first.
    std::string body;
    if (!resend && !failure) body.assign(t->body.View());
    state.budget.Remove(t.get());
    if (resend) {
      CleanUpHandle(*t);
      return Start(std::move(t->job), t->resends + 1, t->firstStart);
    }

    std::optional<HttpResponse> response;
    if (!failure) {
      HttpResponse r;
      r.statusCode = t->response.Status();
      const std::string_view reason =
          t->response.Reason().empty() ? ReasonPhrase(r.statusCode) : t->response.Reason();
      r.status = fmt::format("{} {}", r.statusCode, reason);
      long version = 0;
      curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
      r.proto = ProtoText(version);
      r.headers = t->response.TakeHeaders();
      r.body = std::move(body);
      r.receivedAt = t->response.ReceivedAt();
      r.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
          t->response.ReceivedSteady() - t->start);
      Result<void> decoded = DecodeContent(r.headers, r.body, settings.maxBodyBytes);
      if (decoded) {
        response = std::move(r);
      } else {
        failure = std::move(decoded).error();
      }
    }
    Complete(std::move(t), std::move(failure), std::move(response));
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
  void Learn(const Transfer& t, bool finished) {
    const Protocol seen = LearnProtocol(protocol, t.requestVersion, finished, multiplex);
    if (seen == protocol) return;
    protocol = seen;
    SetHostConnections();
  }

  void SetHostConnections() {
    const long n = HostConnections(protocol, active.size(), settings);
    if (n == hostConnections) return;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, n);
    hostConnections = n;
  }

  void CheckHandshakes() {
    const auto now = state.clock.Now();
    // Finish unlinks the transfer it ends, and only that one (a resend joins the list with its
    // own handshake, later): step past it first.
    for (auto it = state.watched.begin(); it != state.watched.end();) {
      Transfer& t = *it++;
      if (!t.handshake->Expired(now, settings.handshakeTimeout)) continue;
      t.handshakeTimedOut = true;
      Finish(&t, CURLE_OPERATION_TIMEDOUT);
    }
  }

  // Ended transfers are handed over, and those that gave their bodies up to others end.
  void ReadDone() {
    // All messages first: libcurl looks through those still unread each time a handle leaves.
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      ended.emplace_back(t, msg->data.result);
    }
    for (const auto& [t, rc] : ended) Finish(t, rc);
    ended.clear();
    for (BodyHolder* h : state.budget.TakeEvicted()) {
      Finish(static_cast<Transfer*>(h), CURLE_WRITE_ERROR);
    }
  }

  // Waits up to `waitMs` for the sockets libcurl watches, its next timing and a wake-up, and
  // hands libcurl the sockets that are ready.
  void Wait(int waitMs) {
    if (curlDeadline) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(
          *curlDeadline - std::chrono::steady_clock::now());
      waitMs = static_cast<int>(std::clamp<std::int64_t>(until.count(), 0, waitMs));
    }
    const int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), waitMs);
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[static_cast<std::size_t>(i)];
      if (ev.data.fd == wakeFd) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto r = ::read(wakeFd, &count, sizeof count);
        continue;
      }
      // An error or a hang-up shows on the next read, which libcurl makes when told "readable".
      const int flags = ((ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 ? CURL_CSELECT_IN : 0) |
                        ((ev.events & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0);
      int running = 0;
      curl_multi_socket_action(multi, ev.data.fd, flags, &running);
    }
  }

  // Runs the loop on this thread. When the loop goes idle after many transfers, a new thread
  // takes it over and this one exits: glibc keeps the blocks a thread freed last in a cache of
  // its own (tcache), which malloc_trim cannot release and whose blocks, scattered over the
  // pages a fetch's connections freed, keep those pages resident; only the thread's exit empties
  // it. The successor joins this thread before it allocates anything, so it takes over this
  // thread's heap instead of a new one.
  void Run() {
    std::thread predecessor;
    {
      std::lock_guard lock(threadMutex);
      predecessor = std::move(retired);
    }
    if (predecessor.joinable()) {
      predecessor.join();
      if (settings.transfersThreadRenewed) settings.transfersThreadRenewed();
    }
    while (Loop()) {
      std::lock_guard lock(threadMutex);
      try {
        std::thread next([this] { Run(); });
        retired = std::exchange(thread, std::move(next));
        return;
      } catch (const std::system_error&) {
        // Out of threads: this one goes on.
      }
    }
  }

  // Transfers that end on one thread before it hands the loop over to a new one.
  static constexpr std::uint64_t kRenewAfterTransfers = 64;

  // False once shut down; true when the loop, idle, is to go on on a new thread.
  bool Loop() {
    std::deque<Job> queued;
    std::uint64_t seenEpoch = 0;
    TimePoint handshakesChecked = state.clock.Now();
    const std::uint64_t transfersAtStart = stats.transfers.load(std::memory_order_relaxed);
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
      bool woken = false;
      if (const auto epoch = cancelEpoch.load(std::memory_order_acquire); epoch != seenEpoch) {
        seenEpoch = epoch;
        woken = true;
        DropCancelled(queued);
      }
      // Admit queued requests up to the bound on transfers in flight; the rest wait their turn.
      while (!queued.empty() && MayStart(protocol, active.size(), state.unsent, settings)) {
        Start(std::move(queued.front()));
        queued.pop_front();
      }
      SetMaxConnects(KeptConnections(!queued.empty(), settings));
      SetHostConnections();
      RunDueTimers();
      ReadDone();
      // The handshakes are looked at when woken and a few times a second, not at every socket
      // that is ready: over HTTP/1.1 every transfer in flight may have one.
      if (const auto now = state.clock.Now();
          woken || now - handshakesChecked >= kHandshakeCheckEvery) {
        handshakesChecked = now;
        CheckHandshakes();
      }
      if (protocol == Protocol::Unknown) {
        for (const Transfer& t : active) Learn(t, false);
      }
      if (!queued.empty() && protocol != Protocol::Unknown &&
          MayStart(protocol, active.size(), state.unsent, settings)) {
        // More may start at once, but the sockets that are ready are served first: a large
        // fetch would otherwise starve a connection's handshake for as long as it admits.
        Wait(0);
        continue;
      }
      int waitMs = 1'000;  // at least once a second while transfers run, for the handshake limit
      if (active.empty()) {
        const auto now = state.clock.Now();
        if (keptConnections &&
            (now - idleSince >= settings.idleTimeout || state.openSockets > state.maxConnects)) {
          CloseKeptConnections();
          continue;
        }
        // Handed over once nothing runs or waits; what is submitted meanwhile waits in `incoming`.
        if (queued.empty() && stats.transfers.load(std::memory_order_relaxed) - transfersAtStart >=
                                  kRenewAfterTransfers) {
          return true;
        }
        waitMs = 60'000;
        if (keptConnections) {
          const auto untilStale =
              std::chrono::ceil<std::chrono::milliseconds>(idleSince + settings.idleTimeout - now);
          waitMs = static_cast<int>(std::clamp<std::int64_t>(untilStale.count(), 1, 60'000));
        }
      } else {
        keptConnections = true;
        idleSince = state.clock.Now();
      }
      Wait(waitMs);
    }
    // Shutting down: everything still open fails.
    while (!active.empty()) {
      active.back().errorBuffer[0] = '\0';
      Finish(&active.back(), CURLE_ABORTED_BY_CALLBACK);
    }
    std::unique_lock lock(mutex);
    while (!incoming.empty()) {
      queued.push_back(std::move(incoming.front()));
      incoming.pop_front();
    }
    lock.unlock();
    FailShutDown(queued);
    return false;
  }

  static constexpr std::size_t kLocks = 8;
  static constexpr std::chrono::milliseconds kHandshakeCheckEvery{100};

  const ClientSettings settings;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  curl_slist* headers = nullptr;
  std::array<std::mutex, kLocks> shareLocks;
  ActiveList active;                                  // client thread only
  ClientState state;                                  // after `active`, so destroyed before it
  std::vector<std::pair<Transfer*, CURLcode>> ended;  // ReadDone's (client thread only)
  int epollFd = -1;
  int wakeFd = -1;  // written by other threads to wake the client's thread
  std::array<epoll_event, 256> events{};
  // When libcurl next wants its timing run, on the real clock (client thread only).
  std::optional<std::chrono::steady_clock::time_point> curlDeadline;
  bool multiplex = true;
  Protocol protocol = Protocol::Unknown;  // client thread only
  // As set on `multi` (client thread only).
  long hostConnections = HostConnections(protocol, 0, settings);
  // Whether the multi handle may hold kept connections, and since when none has been in use
  // (client thread only).
  bool keptConnections = false;
  TimePoint idleSince;
  std::atomic<std::uint64_t> cancelEpoch{0};
  struct {
    std::atomic<std::uint64_t> transfers{0}, connectionsOpened{0};
  } stats;

  std::mutex mutex;  // guards incoming and stopping
  std::deque<Job> incoming;
  bool stopping = false;
  std::mutex threadMutex;  // guards the two below, which a thread handing over replaces
  std::thread thread;      // the one running the loop
  std::thread retired;     // the one that handed over, until its successor joins it
};

HttpClient::HttpClient(ClientSettings settings, const MonotonicClock& clock)
    : impl_(std::make_unique<Impl>(std::move(settings), clock)) {}

HttpClient::~HttpClient() = default;

void HttpClient::Run(const std::vector<std::string>& urls, const Done& done,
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

void HttpClient::Shutdown() { impl_->Shutdown(); }

void HttpClient::Wake() { impl_->Wake(); }

ClientStats HttpClient::Stats() const {
  return {impl_->stats.transfers.load(std::memory_order_relaxed),
          impl_->stats.connectionsOpened.load(std::memory_order_relaxed),
          impl_->state.budget.Peak()};
}

}  // namespace skyvane::client
