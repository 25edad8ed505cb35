// SHA-256 through libcrypto's EVP interface. The algorithm is fetched once:
// an implicit fetch on every start would cost more than hashing a small
// message. Nothing of libcrypto is touched before the first byte is hashed:
// its first fetch loads its configuration, which is most of the time a
// rerun with nothing new takes in this process.
#include "core/digest.h"

#include <openssl/evp.h>

#include <new>

namespace ej::core {

namespace {

const EVP_MD *sha256_md() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

void to_hex(const unsigned char *sum, unsigned n, char *hex) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < n; i++) {
    hex[2 * i] = kHex[sum[i] >> 4];
    hex[2 * i + 1] = kHex[sum[i] & 15];
  }
  hex[2 * n] = '\0';
}

}  // namespace

Sha256::Sha256() = default;

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::start() {
  if (!ctx_) {
    ctx_ = EVP_MD_CTX_new();
    if (!ctx_) throw std::bad_alloc();
  }
  if (!sha256_md() || EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) throw std::bad_alloc();
  started_ = true;
}

void Sha256::reset() { started_ = false; }

void Sha256::update(const void *data, std::size_t len) {
  if (!started_) start();
  EVP_DigestUpdate(ctx_, data, len);
}

void Sha256::finish_hex(char *hex) {
  if (!started_) start();
  started_ = false;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx_, sum, &n);
  to_hex(sum, n, hex);
}

void sha256_hex(const void *data, std::size_t len, char *hex) {
  Sha256 h;
  h.update(data, len);
  h.finish_hex(hex);
}

}  // namespace ej::core
