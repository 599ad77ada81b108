// SPDX-License-Identifier: MIT
// SHA-512 (FIPS 180-4), incremental: the hashes of the SigMF files, computed
// by OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct evp_md_ctx_st;  // libcrypto's digest context (EVP_MD_CTX)

struct sha512_context_free {
  void operator()(evp_md_ctx_st *c) const;
};

// One digest in the making. It owns libcrypto's context from the first
// sha512_init until it goes: it moves, it is not copied.
struct sha512_state {
  std::unique_ptr<evp_md_ctx_st, sha512_context_free> ctx;
};

// Starts a digest (again, on a state used before). A failure of libcrypto
// here or below (it cannot allocate its context) ends the process with a
// line on standard error rather than give a wrong hash.
void sha512_init(sha512_state &s);
void sha512_update(sha512_state &s, const void *data, size_t n);
// The digest, big-endian, 64 bytes; the state is spent until the next init.
void sha512_final(sha512_state &s, unsigned char digest[64]);
// The digest as 128 lower-case hex digits and a terminating zero.
void sha512_hex(sha512_state &s, char hex[129]);
