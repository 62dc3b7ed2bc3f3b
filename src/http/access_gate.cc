#include "http/access_gate.h"

#include <crypt.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/text.h"

namespace skyvane::http {
namespace {

// An Authorization header longer than this is refused unread: no user name and bcrypt password
// (which counts 72 bytes at most) needs more.
constexpr std::size_t kMaxAuthorization = 4096;
// Successful checks remembered, so that a scraper every few seconds does not pay bcrypt each
// time; failures are not, so wrong passwords cannot push the right ones out.
constexpr std::size_t kCacheSize = 128;

// Standard base64 with padding, as browsers and Prometheus send it; anything else fails.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < in.size()) return std::nullopt;  // padding only at the end
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

void setHeader(Response& response, const std::pair<std::string, std::string>& header) {
  auto& h = response.headers;
  h.erase(std::remove_if(h.begin(), h.end(),
                         [&](const auto& kv) { return EqualsIgnoreCase(kv.first, header.first); }),
          h.end());
  h.push_back(header);
}

}  // namespace

CheckPool::CheckPool(unsigned threads, std::size_t queueLimit)
    : threadCount_(std::max(1U, threads)), queueLimit_(queueLimit) {}

CheckPool::~CheckPool() { Stop(); }

void CheckPool::Stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);  // checks never run now
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

bool CheckPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= queueLimit_) return false;
    queue_.push_back(std::move(job));
    while (threads_.size() < threadCount_) threads_.emplace_back([this] { work(); });
  }
  cv_.notify_one();
  return true;
}

void CheckPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

Credentials::~Credentials() {
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

AccessGate::AccessGate(std::vector<std::pair<std::string, std::string>> users,
                       std::vector<std::pair<std::string, std::string>> headers, CheckPool& pool)
    : users_(std::move(users)), headers_(std::move(headers)), pool_(pool) {}

AccessGate::Digest AccessGate::digestOf(const Credentials& creds) const {
  // The user, the hash it is checked against and the password, each ended by a NUL (none of
  // them holds one), so that no two triples share an input.
  Digest d{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string& hash = creds.userIndex ? users_[*creds.userIndex].second : std::string();
  const char nul = '\0';
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    for (const std::string* part : {&creds.user, &hash, &creds.password}) {
      EVP_DigestUpdate(ctx, part->data(), part->size());
      EVP_DigestUpdate(ctx, &nul, 1);
    }
    EVP_DigestFinal_ex(ctx, d.data(), nullptr);
  }
  EVP_MD_CTX_free(ctx);
  return d;
}

bool AccessGate::remembered(const Digest& d) const {
  std::lock_guard lock(cacheMutex_);
  bool found = false;
  // Every entry is compared in full, so the time does not tell how much of one matched.
  for (const Digest& e : cache_) found |= CRYPTO_memcmp(e.data(), d.data(), d.size()) == 0;
  return found;
}

void AccessGate::remember(const Digest& d) const {
  std::lock_guard lock(cacheMutex_);
  if (cache_.size() < kCacheSize) {
    cache_.push_back(d);
    return;
  }
  cache_[cacheNext_] = d;
  cacheNext_ = (cacheNext_ + 1) % kCacheSize;
}

std::optional<Verdict> AccessGate::Quick(const Request& request, Credentials& creds) const {
  if (users_.empty()) return Verdict::Allow;
  const std::string_view auth = request.Header("Authorization");
  constexpr std::string_view kBasic = "Basic ";
  if (auth.size() > kMaxAuthorization || auth.size() <= kBasic.size() ||
      !EqualsIgnoreCase(auth.substr(0, kBasic.size()), kBasic)) {
    return Verdict::Deny;
  }
  auto decoded = decodeBase64(auth.substr(kBasic.size()));
  if (!decoded) return Verdict::Deny;
  const auto colon = decoded->find(':');
  // crypt takes a C string: a password holding a NUL could only be cut short.
  if (colon == std::string::npos || decoded->find('\0') != std::string::npos) {
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return Verdict::Deny;
  }
  creds.user = decoded->substr(0, colon);
  creds.password = decoded->substr(colon + 1);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  creds.userIndex.reset();
  for (std::size_t i = 0; i < users_.size(); ++i) {
    if (users_[i].first == creds.user) creds.userIndex = i;
  }
  if (creds.userIndex && remembered(digestOf(creds))) return Verdict::Allow;
  return std::nullopt;
}

void AccessGate::Check(Credentials creds, const std::function<void(Verdict)>& done) const {
  auto self = shared_from_this();
  auto shared = std::make_shared<Credentials>(std::move(creds));
  auto job = [self, shared, done]() {
    const Credentials& c = *shared;
    // An unknown user is checked against a real user's hash, so it costs the same.
    const std::string& hash = self->users_[c.userIndex.value_or(0)].second;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(c.password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    bool ok = out != nullptr && std::strlen(out) == hash.size() &&
              CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    ok = ok && c.userIndex.has_value();
    if (ok) self->remember(self->digestOf(c));
    done(ok ? Verdict::Allow : Verdict::Deny);
  };
  if (!pool_.Submit(job)) done(Verdict::Busy);
}

void AccessGate::Refuse(Verdict verdict, Response& response) {
  response.headers.clear();
  response.pieces.clear();
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  if (verdict == Verdict::Busy) {
    response.status = 503;
    response.headers.emplace_back("Retry-After", "1");
    response.body = "Service Unavailable\n";
    return;
  }
  response.status = 401;
  response.headers.emplace_back("WWW-Authenticate", "Basic");
  response.body = "Unauthorized\n";
}

void AccessGate::Decorate(Response& response) const {
  for (const auto& header : headers_) setHeader(response, header);
}

}  // namespace skyvane::http
