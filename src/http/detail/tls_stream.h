#pragma once

// Internal to the server: the server side of TLS over a stream (Beast's TCP stream). Includes
// Beast.
#include <cstddef>
#include <memory>
#include <new>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <openssl/ssl.h>

namespace skyvane::http::detail {

namespace tls_net = boost::asio;

// A growable byte queue whose storage can be given back whole.
class ByteQueue {
 public:
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  std::size_t capacity() const { return cap_; }
  const unsigned char* data() const { return data_.get() + begin_; }
  // Room for at least n more bytes at the end; null when memory runs out (it is also called
  // from OpenSSL's callbacks, which no exception may cross).
  unsigned char* Prepare(std::size_t n) noexcept;
  void Commit(std::size_t n) { end_ += n; }
  bool Append(const void* p, std::size_t n) noexcept;
  void Consume(std::size_t n);
  void Release();

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t cap_ = 0;
};

// The server side of a TLS connection's state: an SSL object driven through a BIO of our own over
// two byte queues. Ciphertext is held only while an operation needs it, so a connection waiting
// between requests holds the SSL object and nothing else (OpenSSL releases its record buffers
// too). Errors are the ones Asio's TLS stream reports for the same failures: OpenSSL's in Asio's
// SSL category, and an end of stream without the peer's close_notify as stream_truncated.
// Knows nothing of the transport, which BasicTlsStream below reads and writes.
// Not movable: the BIO points at it.
class TlsEngine {
 public:
  explicit TlsEngine(tls_net::ssl::context& ctx);
  ~TlsEngine();
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  SSL* native_handle() { return ssl_; }
  // Bytes of ciphertext storage held (received and not yet decrypted, or waiting to be sent).
  std::size_t BufferCapacity() const { return in_.capacity() + out_.capacity(); }

  // Plaintext sealed per write: a few records go out in one send.
  static constexpr std::size_t kWriteBatch = 4 * 16384;

 protected:
  enum class Kind { Handshake, Read, Write, Shutdown };
  // One operation's progress, kept outside the templates so their code stays small.
  struct Task {
    explicit Task(Kind k) : kind(k) {}
    Kind kind;
    void* data = nullptr;  // a read's destination
    std::size_t size = 0;
    std::size_t n = 0;  // bytes transferred
    boost::system::error_code ec;
    bool done = false;
    int reads = 0;  // transport reads of a shutdown
  };
  enum class Action { Done, Write, Read };

  // Gathers plaintext into records and seals them into the output.
  class Sealer {
   public:
    // `total`: the plaintext offered, to size the output once.
    Sealer(TlsEngine& s, std::size_t total);
    // False once the batch is full.
    bool Add(const unsigned char* p, std::size_t n);
    void Finish(Task& t);

   private:
    void Seal(const unsigned char* p, std::size_t n);
    TlsEngine& s_;
    std::size_t taken_ = 0;   // sealed or staged
    std::size_t staged_ = 0;  // bytes in the thread's staging record
    bool failed_ = false;
    boost::system::error_code ec_;
  };

  // Takes bytes already read from the peer; throws std::bad_alloc when memory runs out.
  void TakeReceived(const void* p, std::size_t n) {
    if (!in_.Append(p, n)) throw std::bad_alloc();
  }
  // Runs the SSL call of the task; says what it waits for.
  Action Drive(Task& t);
  // After the output was sent (or its write failed).
  Action Sent(Task& t, const boost::system::error_code& ec);
  // After a transport read.
  Action Received(Task& t, const boost::system::error_code& ec, std::size_t n);
  // Before completing: gives idle storage back and maps a transport end of stream as Asio does.
  void Finish(Task& t);
  tls_net::mutable_buffer InputSpace();
  tls_net::const_buffer Output() const { return {out_.data(), out_.size()}; }

 private:
  boost::system::error_code FromSsl(int result);

  friend struct BioAccess;

  SSL* ssl_ = nullptr;
  ByteQueue in_;   // received ciphertext OpenSSL has not read yet
  ByteQueue out_;  // ciphertext OpenSSL wrote, not yet sent
};

// The server side of TLS over a stream (the server's is Beast's TCP stream; the fuzz target's an
// in-memory one).
//
// One operation at a time (a handshake, a read, a write or a shutdown), as a connection's
// session never overlaps them. Per-operation cancellation is not supported; closing the next
// layer ends an operation in progress, and the TCP stream's time limit bounds every wait.
// Not movable: the BIO points at the stream.
template <class NextLayer>
struct NextLayerHolder {
  NextLayer next_;
};

// The next layer is a base ahead of the engine so that it is taken over first, as the SSL object
// may fail to be made.
template <class NextLayer>
class BasicTlsStream : private NextLayerHolder<NextLayer>, public TlsEngine {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename next_layer_type::executor_type;

  BasicTlsStream(next_layer_type&& next, tls_net::ssl::context& ctx)
      : NextLayerHolder<NextLayer>{std::move(next)}, TlsEngine(ctx) {}

  executor_type get_executor() noexcept { return this->next_.get_executor(); }
  next_layer_type& next_layer() { return this->next_; }

  // The server handshake; `received` are bytes already read from the peer (all of them are
  // taken). Completes with (error_code, bytes of `received` used).
  template <class ConstBuffers, class Token>
  auto async_handshake(const ConstBuffers& received, Token&& token) {
    for (auto it = tls_net::buffer_sequence_begin(received);
         it != tls_net::buffer_sequence_end(received); ++it) {
      const tls_net::const_buffer b(*it);
      this->TakeReceived(b.data(), b.size());
    }
    Task t{Kind::Handshake};
    t.n = tls_net::buffer_size(received);
    return Run(t, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    Task t{Kind::Read};
    for (auto it = tls_net::buffer_sequence_begin(buffers);
         it != tls_net::buffer_sequence_end(buffers); ++it) {
      const tls_net::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      t.data = b.data();
      t.size = b.size();
      break;
    }
    return Run(t, std::forward<Token>(token));
  }

  // Seals up to a batch of records from the buffers at once (small buffers are gathered into
  // full records), then sends them.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Task t{Kind::Write};
    std::size_t offered = 0;  // up to a batch: sizes the output once
    for (auto it = tls_net::buffer_sequence_begin(buffers);
         it != tls_net::buffer_sequence_end(buffers) && offered < kWriteBatch; ++it) {
      offered += tls_net::const_buffer(*it).size();
    }
    Sealer sealer(*this, offered);
    for (auto it = tls_net::buffer_sequence_begin(buffers);
         it != tls_net::buffer_sequence_end(buffers); ++it) {
      const tls_net::const_buffer b(*it);
      if (!sealer.Add(static_cast<const unsigned char*>(b.data()), b.size())) break;
    }
    sealer.Finish(t);
    return Run(t, std::forward<Token>(token));
  }

  // Sends close_notify, then waits for the peer's (or its end of stream) within the TCP
  // stream's time limit. Completes with (error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    Task t{Kind::Shutdown};
    return tls_net::async_compose<Token, void(boost::system::error_code)>(ShutdownOp{{*this, t}},
                                                                          token, this->next_);
  }

 private:
  template <class Token>
  auto Run(const Task& t, Token&& token) {
    return tls_net::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp{{*this, t}}, token, this->next_);
  }

  struct OpBase {
    BasicTlsStream& s;
    Task t;
    enum class Step { Start, Writing, Reading, Posted } step = Step::Start;

    // Runs the task until it waits on the transport; true once it has ended.
    template <class Self>
    bool Advance(Self& self, const boost::system::error_code& ec, std::size_t n) {
      Action a = Action::Done;
      const bool first = step == Step::Start;
      switch (step) {
        case Step::Start:
          a = s.Drive(t);
          break;
        case Step::Writing:
          a = s.Sent(t, ec);
          break;
        case Step::Reading:
          a = s.Received(t, ec, n);
          break;
        case Step::Posted:
          return true;
      }
      if (a == Action::Write) {
        step = Step::Writing;
        tls_net::async_write(s.next_, s.Output(), std::move(self));
        return false;
      }
      if (a == Action::Read) {
        step = Step::Reading;
        s.next_.async_read_some(s.InputSpace(), std::move(self));
        return false;
      }
      s.Finish(t);
      if (first) {
        // Never complete inside the initiating call.
        step = Step::Posted;
        tls_net::post(s.next_.get_executor(), std::move(self));
        return false;
      }
      return true;
    }
  };
  struct IoOp : OpBase {
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (this->Advance(self, ec, n)) self.complete(this->t.ec, this->t.ec ? 0 : this->t.n);
    }
  };
  struct ShutdownOp : OpBase {
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (this->Advance(self, ec, n)) self.complete(this->t.ec);
    }
  };
};

// The server's.
using TlsStream = BasicTlsStream<boost::beast::tcp_stream>;

}  // namespace skyvane::http::detail
