// SPDX-License-Identifier: MIT
// Reads RXEMU_FAULTS: comma-separated items of the form name[=value][@N|/E].
#include "faults.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace rxemu {

namespace {

// Turns the text of a fault list into a fault_set. parse_faults cuts it at the commas, split_item
// separates each item's name, value and selector, and parse_one matches the name and stores the
// checked result. The first bad item stops the parse with a message in *error. Items are gathered
// in a local set, so the caller gets either the complete set or the defaults, never half a list.
bool to_u64(const std::string &s, uint64_t *out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// Accepts fractions and zero, but no negative, infinite or NaN value and no trailing text. The
// empty string needs its own test, since strtod would read it as 0 with nothing left over.
bool to_seconds(const std::string &s, double *out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  double v = strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return false;
  *out = v;
  return true;
}

// "short=100@3" becomes name "short", value "100", sel '@' and sel_n 3.
struct item {
  std::string name;
  std::string value;
  bool has_value = false;
  char sel = 0;  // '@', '/' or 0
  uint64_t sel_n = 0;
};

bool split_item(const std::string &text, item *it, std::string *error) {
  // Whichever mark comes first ends the name; with none, the whole text is the name and the item
  // has neither value nor selector.
  size_t cut = text.find_first_of("=@/");
  it->name = text.substr(0, cut);
  if (cut == std::string::npos) return true;
  std::string rest = text.substr(cut);
  if (rest[0] == '=') {
    // In "=100@3" the '@' is at 4, so the value is the 3 characters from 1, and "@3" remains for
    // the selector.
    size_t sel = rest.find_first_of("@/");
    it->has_value = true;
    it->value = rest.substr(1, sel == std::string::npos ? std::string::npos : sel - 1);
    rest = sel == std::string::npos ? std::string() : rest.substr(sel);
  }
  if (!rest.empty()) {
    it->sel = rest[0];
    // The rest must be one number, so a second selector, as in "drop@3/4", is refused here.
    if (!to_u64(rest.substr(1), &it->sel_n) || it->sel_n == 0) {
      *error = "bad selector in '" + text + "' (want @N or /E, N and E from 1)";
      return false;
    }
  }
  return true;
}

// Repeated @N items add up, while a later /E replaces the earlier one. With neither, default_all
// decides whether the fault applies throughout or the item is an error.
bool add_selector(selector *s, const item &it, bool default_all, const std::string &text,
                  std::string *error) {
  if (it.sel == '@') {
    // Checked before the write, which would otherwise run past the end of the array.
    if (s->count == int(s->at.size())) {
      *error = "too many '" + it.name + "@N' items (at most 16)";
      return false;
    }
    s->at[s->count++] = it.sel_n;
  } else if (it.sel == '/') {
    s->every = it.sel_n;
  } else if (default_all) {
    s->all = true;
  } else {
    *error = "'" + text + "' needs @N or /E";
    return false;
  }
  return true;
}

// Both limits are inclusive and must not be negative, as they are compared unsigned. An item with
// "=" but no digits fails too.
bool value_int(const item &it, int lo, int hi, int *out, const std::string &text, std::string *error) {
  uint64_t v = 0;
  if (!to_u64(it.value, &v) || v < uint64_t(lo) || v > uint64_t(hi)) {
    *error = "bad value in '" + text + "' (want " + std::to_string(lo) + " to " + std::to_string(hi) + ")";
    return false;
  }
  *out = int(v);
  return true;
}

// May change *f before a later item fails, which is why parse_faults passes its local set.
bool parse_one(const std::string &text, fault_set *f, std::string *error) {
  item it;
  if (!split_item(text, &it, error)) return false;
  const std::string &n = it.name;
  auto plain = [&]() {
    if (it.has_value || it.sel != 0) {
      *error = "'" + n + "' takes no value";
      return false;
    }
    return true;
  };
  auto needs_value = [&]() {
    if (!it.has_value || it.sel != 0) {
      *error = "'" + n + "' needs a value: " + n + "=...";
      return false;
    }
    return true;
  };

  if (n == "nobridge" || n == "twobridges" || n == "otherfirst" || n == "jtagfirst") {
    if (!plain()) return false;
    // One layout holds at a time: the last one named wins.
    f->bus = n == "nobridge"     ? bus_layout::no_bridge
             : n == "twobridges" ? bus_layout::two_bridges
             : n == "otherfirst" ? bus_layout::other_first
                                 : bus_layout::jtag_first;
    return true;
  }
  // The assignment is meant: it runs only if plain() accepts the item, and its value, true,
  // becomes the result.
  if (n == "noserial") return plain() && (f->no_serial = true);
  if (n == "oddstrings") return plain() && (f->odd_strings = true);
  if (n == "openrefused") return plain() && (f->open_refused = true);
  if (n == "detachfail") return plain() && (f->detach_fail = true);
  if (n == "bitmodefail") return plain() && (f->bitmode_fail = true);
  if (n == "commandstall") return plain() && (f->command_stall = true);
  if (n == "kdriver" || n == "claimbusy") {
    if (!needs_value()) return false;
    // Flags add up, so "kdriver=0,kdriver=1" equals "kdriver=both".
    std::array<bool, 2> &flags = n == "kdriver" ? f->kernel_driver : f->claim_busy;
    if (it.value == "both") {
      flags = {true, true};
    } else {
      int iface = 0;
      if (!value_int(it, 0, 1, &iface, text, error)) return false;
      flags[iface] = true;
    }
    return true;
  }
  if (n == "allocfail") {
    uint64_t k = 0;
    if (!needs_value()) return false;
    if (!to_u64(it.value, &k) || k > 1000000000) {
      *error = "bad value in '" + text + "'";
      return false;
    }
    f->alloc_fail_after = int64_t(k);
    return true;
  }
  if (n == "drop") {
    // "drop=5" is another way to write "drop/5"; a value together with a selector, as in
    // "drop=5@3", is refused below.
    if (it.has_value && it.sel == 0) {
      uint64_t e = 0;
      if (!to_u64(it.value, &e) || e == 0) {
        *error = "bad value in '" + text + "' (drop=EVERY, from 1)";
        return false;
      }
      f->drop.every = e;
      return true;
    }
    if (it.has_value) {
      *error = "'" + text + "': drop=EVERY or drop@N or drop/E";
      return false;
    }
    return add_selector(&f->drop, it, false, text, error);
  }
  if (n == "short") {
    // The length is optional but the selector is not. There is one length for all "short" items,
    // so the last one given counts.
    if (it.has_value && !value_int(it, 0, packet_limit, &f->short_length, text, error)) return false;
    return add_selector(&f->shorten, it, false, text, error);
  }
  if (n == "stall") {
    if (it.has_value) {
      *error = "'stall' takes no value";
      return false;
    }
    return add_selector(&f->stall, it, false, text, error);
  }
  if (n == "timeouts") {
    if (!needs_value()) return false;
    size_t colon = it.value.find(':');
    burst b;
    // "timeouts=2:0.5" gives a burst with start 2 and length 0.5 seconds.
    if (colon == std::string::npos || !to_seconds(it.value.substr(0, colon), &b.start) ||
        !to_seconds(it.value.substr(colon + 1), &b.length)) {
      *error = "bad value in '" + text + "' (timeouts=T0:DUR, seconds)";
      return false;
    }
    if (f->burst_count == int(f->bursts.size())) {
      *error = "too many 'timeouts' items (at most 8)";
      return false;
    }
    f->bursts[f->burst_count++] = b;
    return true;
  }
  if (n == "unplug") {
    if (!needs_value()) return false;
    if (!to_seconds(it.value, &f->unplug_at)) {
      *error = "bad value in '" + text + "' (unplug=T, seconds)";
      return false;
    }
    return true;
  }
  if (n == "slowconfig") {
    if (!needs_value()) return false;
    // The bus divides by this rate and takes 0 as "use the default", so values below 1 are
    // refused.
    if (!to_seconds(it.value, &f->config_rate) || f->config_rate < 1) {
      *error = "bad value in '" + text + "' (slowconfig=BYTES_PER_S, at least 1)";
      return false;
    }
    return true;
  }
  if (n == "garbage") {
    if (it.has_value && !value_int(it, 1, garbage_limit, &f->garbage_bytes, text, error)) return false;
    // Unlike "drop" or "short", a bare "garbage" is valid and applies throughout; "garbage=8/10"
    // sets the size and a selector.
    return add_selector(&f->garbage, it, true, text, error);
  }
  if (n == "shortframes") {
    if (it.has_value && !value_int(it, 1, 4098, &f->short_words, text, error)) return false;
    return add_selector(&f->short_frames, it, true, text, error);
  }
  if (n == "count0" || n == "count65535" || n == "sync-in-payload") {
    if (it.has_value) {
      *error = "'" + n + "' takes no value";
      return false;
    }
    selector *s = n == "count0" ? &f->count0 : n == "count65535" ? &f->count65535 : &f->sync_in_payload;
    return add_selector(s, it, true, text, error);
  }
  *error = "unknown fault '" + n + "'";
  return false;
}

}  // namespace

// A null text means no faults and succeeds.
bool parse_faults(const char *text, fault_set *out, std::string *error) {
  *out = fault_set{};
  if (text == nullptr) return true;
  fault_set f;
  std::string all(text);
  size_t pos = 0;
  // The <= lets an empty text or a trailing comma yield one last empty item, which is skipped like
  // any other.
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string one = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    while (!one.empty() && one.front() == ' ') one.erase(0, 1);
    while (!one.empty() && one.back() == ' ') one.pop_back();
    if (!one.empty() && !parse_one(one, &f, error)) return false;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // A failing detach needs a driver to detach.
  if (f.detach_fail && !f.kernel_driver[0] && !f.kernel_driver[1]) f.kernel_driver = {true, true};
  *out = f;
  return true;
}

}  // namespace rxemu
