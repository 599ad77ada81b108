// SPDX-License-Identifier: MIT
// vz_e2e: one end-to-end run of the whole program against the receiver
// emulator, under a private Xvfb, with live drawing: a measurement for
// scripts/bench, a soak for scripts/soak, a memcheck run for scripts/valgrind.
//
//   vz_e2e --program build/virazodi-emu --image build/demo/tebo_4c.bin
//          [--seconds S] [--warmup S] [--env NAME=VALUE]... [--arg ARG]...
//          [--keys N] [--key-gap-ms MS] [--privileged] [--x-requests]
//          [--keep PREFIX] [--keep-dir DIR] [--progress S] [--valgrind]
//          [--during CMD]
//
// Each --arg is one argument of the program, in order.
//
// The program runs as the unprivileged user 65534 when this tool runs as
// root (no memory lock, no real-time priority), unless --privileged, which
// lets it lock its memory and go real-time: only for a short look at VmLck.
//
// After start-up ("Submitting transfers...") and the warm-up, it reads the
// resident and locked memory and the CPU time (utime + stime of
// /proc/PID/stat), then either waits S seconds or presses N keys through
// XTEST, reads the CPU time and the memory again, ends the program with 'q'
// and reads its console and the emulator's exchange log. Output: one "name
// value" pair a line on stdout. --keep PREFIX keeps the console in
// PREFIX.out and the exchange log in PREFIX.log; --keep-dir DIR keeps
// stdout.log, stderr.log, exchange.log (and memcheck.log) in DIR.
//
// --progress S (the soak): every S seconds of the wait, one line on stderr
// with the memory, the CPU time, the frames sent and dropped so far and the
// program's lost-frame lines.
//
// --during CMD: the measured window is the time a shell command takes (in
// place of S seconds or the keys), run with DISPLAY set to the private
// server, as the user that runs this tool; its standard output follows the
// figures, each line led by "during ".
//
// --valgrind: the program runs under valgrind's memcheck (every error and
// every definite leak counted; no suppressions), which makes it some fifty
// times slower: start-up, the window and the end get ten minutes each.
// Output adds memcheck_errors and the exit status is valgrind's (99 for
// errors).
//
// --x-requests counts the X requests the program sends in the window, as the
// server sees them: a RECORD context on the program's client (the one that
// owns its window) reports each core and extension request to a connection
// of this tool. It costs the server some work, none of the program's.
//
// Time bases: the press time is CLOCK_MONOTONIC taken just before
// XTestFakeKeyEvent and XFlush; the log's "t" is seconds since the
// emulator's origin, whose CLOCK_MONOTONIC value the "start" line carries, so
// a command's wire time is monotonic + t on the same clock.
#include "support/launch.h"
#include "tool_options.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
  std::string program;
  std::string image;
  double seconds = 10;
  double warmup = 2;
  std::vector<std::string> env;
  std::vector<std::string> args;  // of the program
  int keys = 0;
  int key_gap_ms = 100;
  bool privileged = false;
  bool x_requests = false;
  std::string keep;      // where to copy the console and the exchange log
  std::string keep_dir;  // the same as files of their own in a folder
  double progress = 0;   // seconds between progress lines; 0: none
  bool valgrind = false;
  std::string during;  // a shell command that makes the measured window
};

double monotonic() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void pause_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// utime + stime of the whole process, in seconds.
double cpu_seconds(pid_t pid) {
  std::string stat = vz_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks; the fields after it are plain.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A "VmXXX:   N kB" line of /proc/PID/status, in KiB; -1 if missing.
long status_kib(pid_t pid, const char *name) {
  std::istringstream in(vz_test::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0 && line[strlen(name)] == ':')
      return std::atol(line.c_str() + strlen(name) + 1);
  return -1;
}

// The number after "key": in a JSON log line; NAN if absent.
double field(const std::string &line, const char *key) {
  std::string k = std::string("\"") + key + "\":";
  size_t at = line.find(k);
  if (at == std::string::npos) return NAN;
  return std::strtod(line.c_str() + at + k.size(), nullptr);
}

bool is_event(const std::string &line, const char *ev) {
  return line.find(std::string("\"ev\":\"") + ev + "\"") != std::string::npos;
}

bool press(Display *d, KeySym sym, double *when) {
  KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return false;
  *when = monotonic();
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XFlush(d);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  return true;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  double pos = q * double(v.size() - 1);
  size_t i = size_t(pos);
  double frac = pos - double(i);
  return i + 1 < v.size() ? v[i] * (1 - frac) + v[i + 1] * frac : v[i];
}

// The command line: one row an option, over the project's small parser.
std::vector<tool_row> e2e_rows(options &o) {
  using k = tool_value;
  return {
      {"program", "PATH", "the program to run (virazodi-emu)", k::text, &o.program},
      {"image", "PATH", "the bitstream it is given", k::text, &o.image},
      {"seconds", "S", "the measured window (default 10)", k::number, &o.seconds},
      {"warmup", "S", "the stream's settling before it (default 2)", k::number, &o.warmup},
      {"env", "NAME=VALUE", "an environment variable of the program (again for more)", k::list, &o.env},
      {"arg", "ARG", "an argument of the program (again for more)", k::list, &o.args},
      {"keys", "N", "key presses in the window, their times measured", k::whole, &o.keys},
      {"key-gap-ms", "MS", "between them (default 100)", k::whole, &o.key_gap_ms},
      {"privileged", nullptr, "run the program as this user, not as 65534", k::flag, &o.privileged},
      {"x-requests", nullptr, "count the program's X requests", k::flag, &o.x_requests},
      {"keep", "PREFIX", "copy the console and the exchange log to PREFIX.*", k::text, &o.keep},
      {"keep-dir", "DIR", "the same as files in DIR", k::text, &o.keep_dir},
      {"progress", "S", "a progress line every S seconds", k::number, &o.progress},
      {"valgrind", nullptr, "run the program under valgrind's memcheck", k::flag, &o.valgrind},
      {"during", "CMD", "a shell command that makes the measured window", k::text, &o.during},
  };
}

[[noreturn]] void usage() {
  options unused;
  char text[4096] = "usage: vz_e2e --program PATH --image PATH [OPTION]...\n";
  tool_usage(e2e_rows(unused), text, sizeof text);
  fputs(text, stderr);
  exit(2);
}

options parse(int argc, char **argv) {
  options o;
  const parse_result r = parse_tool_line("vz_e2e", e2e_rows(o), argc, argv);
  if (r.verdict == parse_verdict::bad) fprintf(stderr, "%s\n", r.message);
  if (r.verdict != parse_verdict::run) usage();
  if (o.program.empty() || o.image.empty()) usage();
  return o;
}

// Counts the requests of one client through the RECORD extension, from a
// thread of its own on a connection of its own.
class request_counter {
 public:
  // False when the server has no RECORD or the context cannot be made.
  bool start(const char *display, XID owned_by_client) {
    control_ = XOpenDisplay(display);
    data_ = XOpenDisplay(display);
    int major = 0, minor = 0;
    if (control_ == nullptr || data_ == nullptr || !XRecordQueryVersion(control_, &major, &minor))
      return false;
    XRecordRange *range = XRecordAllocRange();
    if (range == nullptr) return false;
    range->core_requests.first = 1;
    range->core_requests.last = 127;
    range->ext_requests.ext_major.first = 128;
    range->ext_requests.ext_major.last = 255;
    range->ext_requests.ext_minor.first = 0;
    range->ext_requests.ext_minor.last = 65535;
    XRecordClientSpec client = owned_by_client;
    context_ = XRecordCreateContext(control_, 0, &client, 1, &range, 1);
    XFree(range);
    if (context_ == 0) return false;
    XSync(control_, False);
    thread_ = std::thread(
        [this] { XRecordEnableContext(data_, context_, intercepted, reinterpret_cast<XPointer>(this)); });
    return true;
  }
  long count() const { return count_.load(); }
  void stop() {
    if (context_ != 0) {
      XRecordDisableContext(control_, context_);
      XSync(control_, False);
      if (thread_.joinable()) thread_.join();
      XRecordFreeContext(control_, context_);
      context_ = 0;
    }
    if (data_ != nullptr) XCloseDisplay(data_);
    if (control_ != nullptr) XCloseDisplay(control_);
    data_ = control_ = nullptr;
  }

 private:
  static void intercepted(XPointer self, XRecordInterceptData *d) {
    if (d->category == XRecordFromClient) reinterpret_cast<request_counter *>(self)->count_++;
    XRecordFreeData(d);
  }
  Display *control_ = nullptr;
  Display *data_ = nullptr;
  XRecordContext context_ = 0;
  std::atomic<long> count_{0};
  std::thread thread_;
};

// One line of the soak's progress: memory, CPU, and what the log and the
// console show so far.
void progress_line(vz_test::Launch &run, double since) {
  const pid_t pid = run.proc->pid();
  std::string stats;
  for (const std::string &line : run.log_events("stats")) stats = line;
  const std::string out = run.proc->out();
  long lines = 0;
  std::regex lost_re("(^|\n)[0-9]+ lost packets!\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), lost_re); it != std::sregex_iterator(); ++it)
    lines++;
  fprintf(stderr,
          "vz_e2e: %.0f s: VmRSS %ld kB, CPU %.1f s, frames sent %.0f, dropped %.0f, lost-frame lines %ld\n",
          monotonic() - since, status_kib(pid, "VmRSS"), cpu_seconds(pid), field(stats, "frames_sent"),
          field(stats, "frames_dropped"), lines);
}

// Memcheck's verdict: the count of its last "ERROR SUMMARY" line; -1 if none.
long memcheck_errors(const std::string &log) {
  long errors = -1;
  std::regex summary("ERROR SUMMARY: ([0-9]+) errors");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), summary); it != std::sregex_iterator(); ++it)
    errors = std::atol((*it)[1].str().c_str());
  return errors;
}

}  // namespace

int main(int argc, char **argv) {
  options o = parse(argc, argv);
  // Under memcheck every stage takes some fifty times as long.
  const int slow = o.valgrind ? 10 : 1;

  vz_test::Launch run({.x = {.width = 1100, .height = 760, .depth = 24}, .program = o.program});
  if (!run.ready() || !run.put_image(o.image)) {
    fprintf(stderr, "vz_e2e: %s\n", run.ready() ? ("cannot copy " + o.image).c_str() : run.error().c_str());
    return 1;
  }
  const std::string log = run.log_path();
  const std::string memcheck_log = run.dir() + "/memcheck.log";
  vz_test::RunOptions how{.args = o.args, .env = o.env, .privileged = o.privileged};
  if (o.valgrind) {
    how.program = "/usr/bin/valgrind";
    how.args = {"--tool=memcheck",
                "--error-exitcode=99",
                "--leak-check=full",
                "--track-origins=yes",
                "--errors-for-leak-kinds=definite",
                "--log-file=" + memcheck_log,
                run.binary()};
    how.args.insert(how.args.end(), o.args.begin(), o.args.end());
  }
  if (!run.start(how)) {
    fprintf(stderr, "vz_e2e: %s\n", run.error().c_str());
    return 1;
  }
  vz_test::Process &p = *run.proc;
  if (!run.wait_streaming(vz_test::startup_ms * slow)) {
    fprintf(stderr, "vz_e2e: the program did not start streaming within %d s:%s\n",
            vz_test::startup_ms * slow / 1000, run.describe().c_str());
    if (o.valgrind) fprintf(stderr, "--- memcheck:\n%s", vz_test::read_file(memcheck_log).c_str());
    return 1;
  }
  Window w = run.window(vz_test::window_ms * slow);
  Display *d = run.connection();
  if (w == 0) {
    fprintf(stderr, "vz_e2e: no program window%s\n", run.describe().c_str());
    return 1;
  }
  int eb, erb, maj, min;
  if (!XTestQueryExtension(d, &eb, &erb, &maj, &min)) {
    fprintf(stderr, "vz_e2e: the X server has no XTEST\n");
    return 1;
  }
  // No window manager on Xvfb: the focus stays where it is put.
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  const char *x_name = run.display.c_str();

  request_counter requests;
  if (o.x_requests && !requests.start(x_name, w)) {
    fprintf(stderr, "vz_e2e: the X server cannot record the program's requests (RECORD)\n");
    return 1;
  }

  pause_s(o.warmup);
  long rss = status_kib(p.pid(), "VmRSS");
  long lck = status_kib(p.pid(), "VmLck");
  long hwm = status_kib(p.pid(), "VmHWM");
  double cpu0 = cpu_seconds(p.pid());
  double t0 = monotonic();
  long requests0 = requests.count();
  size_t out0 = p.out().size();

  std::vector<double> presses;
  std::string during_out;
  if (o.keys > 0) {
    // Right and Left in turn: the centre frequency stays near its start and
    // every press sends a command.
    srand48(7);
    for (int i = 0; i < o.keys; i++) {
      double when = 0;
      if (!press(d, i % 2 == 0 ? XK_Right : XK_Left, &when)) {
        fprintf(stderr, "vz_e2e: no key code for the arrow keys\n");
        return 1;
      }
      presses.push_back(when);
      // A gap that is no multiple of the loop's own periods.
      pause_s(o.key_gap_ms * (0.75 + 0.5 * drand48()) * 1e-3);
    }
  } else if (!o.during.empty()) {
    vz_test::ProcOptions sh;
    sh.program = "/bin/sh";
    sh.args = {"-c", o.during};
    sh.env = {"DISPLAY=" + run.display};
    sh.unprivileged = false;
    sh.line_buffered = false;
    vz_test::Process cmd(sh);
    if (!cmd.started() || cmd.wait_exit(24 * 3600 * 1000) != 0)
      fprintf(stderr, "vz_e2e: --during %s: %s%s\n", o.during.c_str(), cmd.error().c_str(),
              cmd.err().c_str());
    during_out = cmd.out();
  } else if (o.progress > 0) {
    for (double end = t0 + o.seconds; monotonic() < end && p.running();) {
      pause_s(std::min(o.progress, end - monotonic()));
      progress_line(run, t0);
    }
  } else {
    pause_s(o.seconds);
  }
  long rss_end = status_kib(p.pid(), "VmRSS");
  double cpu1 = cpu_seconds(p.pid());
  double t1 = monotonic();
  long requests1 = requests.count();
  requests.stop();
  size_t out1 = p.out().size();

  double quit_at = 0;
  const bool ran_on = p.running();
  press(d, XK_q, &quit_at);
  int status = p.wait_exit(15000 * slow);

  // The console: frames reported lost, transfer errors.
  std::string out = p.out();
  if (!o.keep.empty()) {
    std::ofstream(o.keep + ".out") << out << p.err();
    vz_test::copy_file(log, o.keep + ".log");
  }
  if (!o.keep_dir.empty()) {
    std::ofstream(o.keep_dir + "/stdout.log") << out;
    std::ofstream(o.keep_dir + "/stderr.log") << p.err();
    vz_test::copy_file(log, o.keep_dir + "/exchange.log");
    if (o.valgrind) vz_test::copy_file(memcheck_log, o.keep_dir + "/memcheck.log");
  }
  // Frames lost while the stream starts (the receiver streams from the
  // moment port A enters FIFO mode, before the pool is submitted) are
  // counted apart from those lost in the measured window.
  long lost_frames = 0, lost_lines = 0, lost_outside = 0, lost_lines_total = 0;
  std::regex lost_re("(\\d+) lost packets!");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), lost_re); it != std::sregex_iterator(); ++it) {
    size_t at = size_t(it->position());
    long n = std::atol((*it)[1].str().c_str());
    if (at >= out0 && at < out1) {
      lost_frames += n;
      lost_lines++;
    } else {
      lost_outside += n;
    }
    lost_lines_total++;
  }
  long transfer_errors = 0;
  for (size_t at = out.find("Async transfer error"); at != std::string::npos;
       at = out.find("Async transfer error", at + 1))
    transfer_errors++;

  // The exchange log: origin, drops, byte counts, tuning commands.
  std::ifstream in(log);
  std::string line;
  double origin = NAN;
  long drop_lines = 0;
  double drop_frames = 0, drop_outside = 0;
  double final_dropped = NAN, final_produced = NAN, final_sent = NAN, produced0 = NAN, produced1 = NAN;
  double b0 = NAN, tb0 = NAN, b1 = NAN, tb1 = NAN;
  std::vector<double> wire;  // tuning commands on endpoint 2, CLOCK_MONOTONIC
  while (std::getline(in, line)) {
    double t = field(line, "t");
    if (is_event(line, "start")) {
      origin = field(line, "monotonic");
    } else if (is_event(line, "drop")) {
      // A run of lost frames is logged when it ends.
      double mt = origin + t;
      if (mt >= t0 && mt <= t1) {
        drop_lines++;
        drop_frames += field(line, "count");
      } else {
        drop_outside += field(line, "count");
      }
    } else if (is_event(line, "stats")) {
      if (line.find("\"final\":true") != std::string::npos) {
        final_dropped = field(line, "frames_dropped");
        final_produced = field(line, "frames_produced");
        final_sent = field(line, "frames_sent");
        continue;
      }
      // The byte rate over the stats lines inside the measured window.
      double mt = origin + t;
      if (mt >= t0 && mt <= t1) {
        if (std::isnan(b0)) b0 = field(line, "bytes"), tb0 = t, produced0 = field(line, "frames_produced");
        b1 = field(line, "bytes"), tb1 = t, produced1 = field(line, "frames_produced");
      }
    } else if (is_event(line, "bulk_out") && field(line, "ep") == 2) {
      wire.push_back(origin + t);
    }
  }

  std::vector<double> latency;
  for (size_t i = 0; i < presses.size(); i++) {
    double next = i + 1 < presses.size() ? presses[i + 1] : quit_at;
    auto it = std::lower_bound(wire.begin(), wire.end(), presses[i]);
    if (it != wire.end() && *it < next) latency.push_back(*it - presses[i]);
  }

  double wall = t1 - t0;
  printf("status %d\n", status);
  printf("ran_to_the_end %d\n", ran_on ? 1 : 0);
  printf("window_s %.3f\n", wall);
  printf("cpu_s %.3f\n", cpu1 - cpu0);
  printf("cpu_pct %.3f\n", 100 * (cpu1 - cpu0) / wall);
  printf("rss_kib %ld\n", rss);
  printf("hwm_kib %ld\n", hwm);
  printf("lck_kib %ld\n", lck);
  printf("lost_frames %ld\n", lost_frames);
  printf("lost_lines %ld\n", lost_lines);
  printf("transfer_errors %ld\n", transfer_errors);
  printf("drop_lines %ld\n", drop_lines);
  printf("drop_frames %.0f\n", drop_frames);
  printf("lost_frames_outside %ld\n", lost_outside);
  printf("drop_frames_outside %.0f\n", drop_outside);
  printf("final_frames_dropped %.0f\n", final_dropped);
  printf("final_frames_produced %.0f\n", final_produced);
  printf("final_frames_sent %.0f\n", final_sent);
  printf("lost_frames_total %ld\n", lost_frames + lost_outside);
  printf("lost_lines_total %ld\n", lost_lines_total);
  printf("rss_end_kib %ld\n", rss_end);
  printf("cpu_total_s %.1f\n", cpu1);
  if (o.valgrind) printf("memcheck_errors %ld\n", memcheck_errors(vz_test::read_file(memcheck_log)));
  if (!std::isnan(b0) && tb1 > tb0) {
    printf("mb_per_s %.3f\n", (b1 - b0) / (tb1 - tb0) / 1e6);
    printf("frames_in_window %.0f\n", (produced1 - produced0) * wall / (tb1 - tb0));
  }
  if (o.x_requests) printf("x_requests_per_s %.1f\n", double(requests1 - requests0) / wall);
  if (!presses.empty()) {
    printf("presses %zu\n", presses.size());
    printf("commands_matched %zu\n", latency.size());
    printf("latency_median_ms %.3f\n", 1e3 * quantile(latency, 0.5));
    printf("latency_max_ms %.3f\n",
           latency.empty() ? NAN : 1e3 * *std::max_element(latency.begin(), latency.end()));
  }
  std::istringstream during_lines(during_out);
  for (std::string line; std::getline(during_lines, line);) printf("during %s\n", line.c_str());
  return status == 0 ? 0 : 3;
}
