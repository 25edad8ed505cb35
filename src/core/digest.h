// SHA-256 of message bytes, streamed: the digests the archive records and
// verification checks. Computed with the platform's libcrypto, whose
// SHA-256 uses the processor's SHA instructions where it has them (about
// four times the speed of a portable implementation), since every archived
// byte passes through it.
#pragma once

#include <cstddef>

struct evp_md_ctx_st;

namespace ej::core {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;

  // Starts a new digest (the constructor starts one too).
  void reset();
  void update(const void *data, std::size_t len);
  // The digest as 64 lowercase hex digits and a NUL in hex[65]; call
  // reset() before the next one.
  void finish_hex(char *hex);

 private:
  // Makes the context and starts a digest in it.
  void start();

  evp_md_ctx_st *ctx_ = nullptr;
  bool started_ = false;
};

// The digest of len bytes at data, as finish_hex writes it.
void sha256_hex(const void *data, std::size_t len, char *hex);

}  // namespace ej::core
