// SPDX-License-Identifier: MIT
// The frame parser on arbitrary transfer sequences of any transfer size: the
// completion path's parser (bulk path, one call per 512-byte packet) and the
// byte-at-a-time reference fed the same packets one transfer each must agree
// on every consumer call, on the state after every transfer and on the whole
// word buffer; neither may touch a byte outside the transfer or the word
// buffer (each lives in a heap block of exactly its size, watched by
// AddressSanitizer).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/unpack.h"
#include "fuzz_input.h"

namespace {

constexpr int buffer_words = 65536;
constexpr unsigned int max_count = 65535;

struct frame_call {
  unsigned int pkp;
  int stanje;
  uint64_t digest;  // of words[0 .. pkp)
  bool operator==(const frame_call &) const = default;
};

uint64_t digest(const uint16_t *w, unsigned int n) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned int i = 0; i < n; i++) h = (h ^ w[i]) * 1099511628211ull;
  return h;
}

[[noreturn]] void fail(const char *what, size_t transfer) {
  std::fprintf(stderr, "fuzz_unpack: %s (transfer %zu)\n", what, transfer);
  std::abort();
}

void check_state(const unpack_state &st, size_t transfer) {
  if (st.stanje < 0 || st.stanje > 5) fail("state outside 0 ... 5", transfer);
  if (st.stanje >= 4) {
    if (st.dolzina < 1) fail("payload state with no word to come", transfer);
    if (st.pkp + unsigned(st.dolzina) > max_count) fail("frame reaches past the word buffer", transfer);
  }
}

struct side {
  unpack_state st;
  std::unique_ptr<uint16_t[]> words = std::make_unique<uint16_t[]>(buffer_words);
  std::vector<frame_call> calls;
  auto recorder() {
    return [this] {
      if (st.pkp < 1 || st.pkp > max_count) std::abort();
      calls.push_back({st.pkp, st.stanje, digest(words.get(), st.pkp)});
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  side fast, ref;
  fuzz_input::reader in{data, size};
  size_t transfer = 0;
  const int transfer_size = fuzz_input::transfer_size(in);
  while (!in.done()) {
    const int code = fuzz_input::transfer_length(in, transfer_size);
    const int len = int(std::min<size_t>(size_t(code), in.size - in.at));
    // Exactly the transfer's bytes, so that a read past its length is caught.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[size_t(len)]);
    if (len > 0) std::memcpy(buf.get(), data + in.at, size_t(len));
    in.at += size_t(len);

    unpack_packets(fast.st, fast.words.get(), buf.get(), len, fast.recorder());
    for (int at = 0; at < len; at += fuzz_input::packet)
      unpack_bytewise_core(ref.st, ref.words.get(), buf.get() + at, std::min(fuzz_input::packet, len - at),
                           ref.recorder());

    check_state(fast.st, transfer);
    if (fast.st.stanje != ref.st.stanje || fast.st.dolzina != ref.st.dolzina || fast.st.pkp != ref.st.pkp)
      fail("state differs from the reference", transfer);
    if (fast.calls != ref.calls) fail("consumer calls differ from the reference", transfer);
    for (const frame_call &c : fast.calls)
      if (c.stanje != 0) fail("consumer called before the parser went back to hunting", transfer);
    transfer++;
  }
  if (std::memcmp(fast.words.get(), ref.words.get(), buffer_words * sizeof(uint16_t)) != 0)
    fail("word buffer differs from the reference", transfer);
  return 0;
}
