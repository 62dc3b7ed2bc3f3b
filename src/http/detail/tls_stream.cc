// The server's TLS stream: OpenSSL reads and writes through a BIO over two byte queues, which
// the stream fills from and drains to the TCP stream, and gives back when they empty.
#include "http/detail/tls_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

namespace skyvane::http::detail {
namespace {

namespace ssl_error = tls_net::ssl::error;
using boost::system::error_code;

// TLS's largest plaintext record.
constexpr std::size_t kRecord = 16384;
constexpr std::size_t kBatch = TlsEngine::kWriteBatch;
// Room per record for its header, padding and tag (TLS 1.2 CBC with SHA-384 needs the most).
constexpr std::size_t kRecordOverhead = 96;
// One transport read: a whole record of the largest size a peer may send.
constexpr std::size_t kReadSize = kRecord + 2048 + 5;
// A shutdown stops waiting for the peer's close_notify after this many reads (it is bounded in
// time by the TCP stream's limit as well).
constexpr int kMaxShutdownReads = 64;

}  // namespace

unsigned char* ByteQueue::Prepare(std::size_t n) noexcept {
  if (cap_ - end_ >= n) return data_.get() + end_;
  const std::size_t used = size();
  if (cap_ - used >= n && used <= begin_) {
    // Enough room once the bytes move to the front, and moving them costs less than new storage.
    std::memmove(data_.get(), data_.get() + begin_, used);
  } else {
    const std::size_t cap = std::max(used + n, cap_ * 2);
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[cap]);
    if (!grown) return nullptr;
    if (used > 0) std::memcpy(grown.get(), data_.get() + begin_, used);
    data_ = std::move(grown);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = used;
  return data_.get() + end_;
}

bool ByteQueue::Append(const void* p, std::size_t n) noexcept {
  if (n == 0) return true;
  unsigned char* to = Prepare(n);
  if (to == nullptr) return false;
  std::memcpy(to, p, n);
  end_ += n;
  return true;
}

void ByteQueue::Consume(std::size_t n) {
  begin_ += std::min(n, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

void ByteQueue::Release() {
  data_.reset();
  begin_ = end_ = cap_ = 0;
}

// OpenSSL's side of the stream's queues.
struct BioAccess {
  static TlsEngine& Of(BIO* b) { return *static_cast<TlsEngine*>(BIO_get_data(b)); }

  static int Write(BIO* b, const char* p, int n) {
    BIO_clear_retry_flags(b);
    if (n <= 0) return 0;
    return Of(b).out_.Append(p, static_cast<std::size_t>(n)) ? n : -1;
  }
  static int Read(BIO* b, char* p, int n) {
    BIO_clear_retry_flags(b);
    ByteQueue& in = Of(b).in_;
    if (in.empty()) {
      // Not the end of the stream: the stream reads the transport and OpenSSL tries again.
      BIO_set_retry_read(b);
      return -1;
    }
    if (n <= 0) return 0;
    const std::size_t m = std::min(in.size(), static_cast<std::size_t>(n));
    std::memcpy(p, in.data(), m);
    in.Consume(m);
    return static_cast<int>(m);
  }
  static long Ctrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
    switch (cmd) {
      case BIO_CTRL_PENDING:
        return static_cast<long>(std::min<std::size_t>(Of(b).in_.size(), LONG_MAX));
      case BIO_CTRL_WPENDING:
        return static_cast<long>(std::min<std::size_t>(Of(b).out_.size(), LONG_MAX));
      case BIO_CTRL_FLUSH:
        return 1;  // what OpenSSL writes waits in the output until the stream sends it
      default:
        return 0;
    }
  }
  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static int Destroy(BIO* /*b*/) { return 1; }

  // Made once and kept for the life of the process.
  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "skyvane tls");
      if (m == nullptr) return m;
      BIO_meth_set_write(m, &Write);
      BIO_meth_set_read(m, &Read);
      BIO_meth_set_ctrl(m, &Ctrl);
      BIO_meth_set_create(m, &Create);
      BIO_meth_set_destroy(m, &Destroy);
      return m;
    }();
    return method;
  }
};

TlsEngine::TlsEngine(tls_net::ssl::context& ctx) {
  BIO_METHOD* method = BioAccess::Method();
  ssl_ = SSL_new(ctx.native_handle());
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    if (bio != nullptr) BIO_free(bio);
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // OpenSSL's own record buffers go back between records, as the stream's queues do.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_);
}

TlsEngine::~TlsEngine() { SSL_free(ssl_); }

error_code TlsEngine::FromSsl(int result) {
  const int err = SSL_get_error(ssl_, result);
  // As Asio's stream: the first queued OpenSSL error, in Asio's SSL category.
  const auto sys = static_cast<int>(ERR_get_error());
  switch (err) {
    case SSL_ERROR_SSL:
      return {sys, tls_net::error::get_ssl_category()};
    case SSL_ERROR_SYSCALL:
      if (sys == 0) return ssl_error::unspecified_system_error;
      return {sys, tls_net::error::get_ssl_category()};
    case SSL_ERROR_ZERO_RETURN:
      return tls_net::error::eof;
    default:
      return ssl_error::unexpected_result;
  }
}

TlsEngine::Sealer::Sealer(TlsEngine& s, std::size_t total) : s_(s) {
  const std::size_t plain = std::min(total, kBatch);
  if (plain > 0 && s_.out_.Prepare(plain + (plain / kRecord + 1) * kRecordOverhead) == nullptr) {
    failed_ = true;
    ec_ = make_error_code(boost::system::errc::not_enough_memory);
  }
}

namespace {
// Small buffers are gathered here into one record. Used only within one call that seals, so one
// per thread serves every stream.
unsigned char* Staging() {
  thread_local std::unique_ptr<unsigned char[]> stage(new unsigned char[kRecord]);
  return stage.get();
}
}  // namespace

void TlsEngine::Sealer::Seal(const unsigned char* p, std::size_t n) {
  if (failed_ || n == 0) return;
  ERR_clear_error();
  std::size_t written = 0;
  const int r = SSL_write_ex(s_.ssl_, p, n, &written);
  if (r != 1) {
    failed_ = true;
    ec_ = s_.FromSsl(r);
  }
}

bool TlsEngine::Sealer::Add(const unsigned char* p, std::size_t n) {
  // Each pass takes at least one byte or ends: the loop is bounded by n.
  while (n > 0 && !failed_ && taken_ < kBatch) {
    const std::size_t room = kBatch - taken_;
    if (staged_ == 0 && n >= kRecord && room >= kRecord) {
      // Whole records straight from the caller's buffer.
      const std::size_t m = std::min(n, room) / kRecord * kRecord;
      Seal(p, m);
      taken_ += m;
      p += m;
      n -= m;
      continue;
    }
    unsigned char* stage = Staging();
    const std::size_t c = std::min({n, kRecord - staged_, room});
    std::memcpy(stage + staged_, p, c);
    staged_ += c;
    taken_ += c;
    p += c;
    n -= c;
    if (staged_ == kRecord) {
      Seal(stage, staged_);
      staged_ = 0;
    }
  }
  return !failed_ && taken_ < kBatch;
}

void TlsEngine::Sealer::Finish(Task& t) {
  if (staged_ > 0) Seal(Staging(), staged_);
  staged_ = 0;
  t.n = taken_;
  if (failed_) t.ec = ec_;
}

TlsEngine::Action TlsEngine::Drive(Task& t) {
  if (t.kind == Kind::Write || (t.kind == Kind::Read && t.size == 0) || t.ec) {
    // A write was sealed when it began; what is left is to send it.
    t.done = true;
    return out_.empty() ? Action::Done : Action::Write;
  }
  ERR_clear_error();
  int r = 0;
  std::size_t n = 0;
  switch (t.kind) {
    case Kind::Handshake:
      r = SSL_do_handshake(ssl_);
      break;
    case Kind::Read:
      r = SSL_read_ex(ssl_, t.data, t.size, &n);
      break;
    case Kind::Shutdown:
      r = SSL_shutdown(ssl_);
      if (r == 0) r = SSL_shutdown(ssl_);  // sent ours; now look for the peer's
      break;
    case Kind::Write:
      break;
  }
  if (r == 1) {
    if (t.kind == Kind::Read) t.n = n;
    t.done = true;
  } else {
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      // What OpenSSL wrote meanwhile (its handshake flight, a session ticket, an answer to a
      // key update, close_notify) goes out before the wait for more input.
      if (!out_.empty()) return Action::Write;
      if (t.kind == Kind::Shutdown && ++t.reads > kMaxShutdownReads) {
        t.done = true;
        return Action::Done;
      }
      return Action::Read;
    }
    if (err == SSL_ERROR_WANT_WRITE && !out_.empty()) return Action::Write;
    t.ec = FromSsl(r);
    t.done = true;
  }
  // A failure's alert is sent too, before the failure is reported.
  return out_.empty() ? Action::Done : Action::Write;
}

TlsEngine::Action TlsEngine::Sent(Task& t, const error_code& ec) {
  out_.Release();
  if (ec && !t.ec) t.ec = ec;
  if (ec || t.done) {
    t.done = true;
    return Action::Done;
  }
  return Drive(t);
}

TlsEngine::Action TlsEngine::Received(Task& t, const error_code& ec, std::size_t n) {
  in_.Commit(n);
  if (ec) {
    if (!t.ec) t.ec = ec;
    t.done = true;
    return Action::Done;
  }
  return Drive(t);
}

tls_net::mutable_buffer TlsEngine::InputSpace() {
  unsigned char* p = in_.Prepare(kReadSize);
  if (p == nullptr) throw std::bad_alloc();
  return {p, kReadSize};
}

void TlsEngine::Finish(Task& t) {
  if (in_.empty()) in_.Release();
  if (out_.empty()) out_.Release();
  // A TCP end of stream is a clean end only after the peer's close_notify, with nothing of its
  // left unread; otherwise the stream was cut short.
  if (t.ec == tls_net::error::eof &&
      (!in_.empty() || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)) {
    t.ec = ssl_error::stream_truncated;
  }
}

}  // namespace skyvane::http::detail
