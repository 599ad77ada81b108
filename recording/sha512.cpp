// SPDX-License-Identifier: MIT
// SHA-512 through libcrypto's digest interface (EVP), which picks the
// processor's fastest code for it.
#include "recording/sha512.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Reports the oldest error queued by libcrypto on this thread, then aborts, so the callers below
// need no error path of their own.
[[noreturn]] void fail(const char *what) {
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  fprintf(stderr, "SHA-512: libcrypto's %s failed: %s\n", what, reason);
  abort();
}

}  // namespace

void sha512_context_free::operator()(evp_md_ctx_st *c) const { EVP_MD_CTX_free(c); }

void sha512_init(sha512_state &s) {
  // The context is allocated once and kept; a later init reuses it, and EVP_DigestInit_ex discards
  // whatever digest was under way.
  if (!s.ctx) s.ctx.reset(EVP_MD_CTX_new());
  if (!s.ctx) fail("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(s.ctx.get(), EVP_sha512(), nullptr) != 1) fail("EVP_DigestInit_ex");
}

void sha512_update(sha512_state &s, const void *data, size_t n) {
  // An empty piece leaves the digest as it is, and data may then be null.
  if (n > 0 && EVP_DigestUpdate(s.ctx.get(), data, n) != 1) fail("EVP_DigestUpdate");
}

void sha512_final(sha512_state &s, unsigned char digest[64]) {
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(s.ctx.get(), digest, &length) != 1 || length != 64) fail("EVP_DigestFinal_ex");
}

// Finishes the digest through sha512_final, so a second call needs sha512_init first.
void sha512_hex(sha512_state &s, char hex[129]) {
  unsigned char d[64];
  sha512_final(s, d);
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 64; i++) {
    // High half first: a byte 0x3f becomes '3', then 'f'.
    hex[2 * i] = digits[d[i] >> 4];
    hex[2 * i + 1] = digits[d[i] & 15];
  }
  hex[128] = 0;
}
