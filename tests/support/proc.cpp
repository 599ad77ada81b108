// SPDX-License-Identifier: MIT
#include "support/proc.h"

#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

// Runs a child process with its output captured, and gives the tests temporary directories, file
// copies and X key presses. The Process constructor forks, learns over a close-on-exec pipe
// whether exec worked, then hands the output pipes to a reader thread. That thread appends to out_
// and err_ under mutex_ and wakes wait_output(). A negative status_ means the child is not yet
// reaped; running() and wait_exit() reap it and set the status.
extern char **environ;

namespace vz_test {

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
constexpr const char *stdbuf = "/usr/bin/stdbuf";

std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string &x : extra) replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Only async-signal-safe calls between fork and exec; failures are reported
// through the exec pipe as an errno and a step number.
[[noreturn]] void child_fail(int fd, int step) {
  // errno is saved before write() can change it. The two ints are far below PIPE_BUF, so the
  // parent gets them in one piece.
  int report[2] = {errno, step};
  ssize_t ignored = write(fd, report, sizeof report);
  (void)ignored;
  // _exit() skips the exit handlers and stdio buffers inherited from the parent, which exit()
  // would run and flush a second time.
  _exit(127);
}

}  // namespace

Process::Process(ProcOptions options) {
  int out[2], err[2], report[2];
  // On a successful exec the child's report end closes by itself, which the parent reads as end of
  // file. The copies dup2() puts on 1 and 2 do not inherit the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    return;
  }

  // All strings and pointer arrays are built before fork(), since allocating is not
  // async-signal-safe. The pointers are taken only once argv_s is complete, because its growth
  // would move the strings.
  std::vector<std::string> argv_s;
  if (options.line_buffered) argv_s = {stdbuf, "-oL"};
  argv_s.push_back(options.program);
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(options.env);
  std::vector<char *> envp;
  for (std::string &e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  bool drop = options.unprivileged && geteuid() == 0;
  const char *cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  rlimit memlock{RLIM_INFINITY, RLIM_INFINITY};
  if (options.memlock_limit >= 0)
    memlock.rlim_cur = memlock.rlim_max = static_cast<rlim_t>(options.memlock_limit);

  pid_t pid = fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + strerror(errno);
    return;
  }
  if (pid == 0) {
    if (!options.keep_stdin) {
      int null = open("/dev/null", O_RDONLY);
      if (null < 0 || dup2(null, 0) < 0) child_fail(report[1], 1);
    }
    if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) child_fail(report[1], 2);
    if (cwd != nullptr && chdir(cwd) != 0) child_fail(report[1], 3);
    // This comes before the privileges are dropped, since raising a hard limit needs them.
    // RLIM_INFINITY here means that no limit was asked for.
    if (memlock.rlim_cur != RLIM_INFINITY && setrlimit(RLIMIT_MEMLOCK, &memlock) != 0)
      child_fail(report[1], 6);
    if (drop) {
      // Groups go first: once the user id is changed, the process may no longer change them.
      if (setgroups(0, nullptr) != 0 || setresgid(nogroup, nogroup, nogroup) != 0 ||
          setresuid(nobody, nobody, nobody) != 0)
        child_fail(report[1], 4);
    }
    execve(argv[0], argv.data(), envp.data());
    child_fail(report[1], 5);
  }

  // The parent's write ends must close, or neither the read below nor the reader thread would ever
  // see end of file.
  close(out[1]);
  close(err[1]);
  close(report[1]);
  int failure[2] = {0, 0};
  // Blocks until the child execs (0 bytes) or reports a failure. With line_buffered the exec is
  // that of stdbuf, so a program it cannot run shows up as its exit status, not in error_.
  ssize_t n = read(report[0], failure, sizeof failure);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    // Indexed by the step number given to child_fail(): step 3 is "chdir", step 6 "setrlimit".
    static const char *const steps[] = {"",     "stdin",    "dup2", "chdir", "dropping privileges",
                                        "exec", "setrlimit"};
    error_ = std::string("child: ") + steps[failure[1]] + ": " + strerror(failure[0]) + " (" + argv[0] + ")";
    waitpid(pid, nullptr, 0);
    close(out[0]);
    close(err[0]);
    return;
  }
  pid_ = pid;
  reader_ = std::thread([this, o = out[0], e = err[0]] { drain(o, e); });
}

Process::~Process() {
  // A zero timeout kills a child that still runs, but keeps the status of one that has already
  // ended.
  if (pid_ > 0 && status_ < 0) wait_exit(0);
  if (reader_.joinable()) reader_.join();
}

// Both pipes are polled together, so that a child filling one of them never blocks while the other
// is being read.
void Process::drain(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; k++) {
      // Any event leads to a read, not just POLLIN: a hang-up may come alone, and the read then
      // returns 0. poll() ignores an entry whose fd is -1.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        (k == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        open_fds--;
      }
    }
    changed_.notify_all();
  }
  {
    // Set under the lock, so that wait_output() cannot miss the change between its test of closed_
    // and its wait.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::string Process::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// Searches all the output since the start, so text printed before the call matches at once.
// Returns false early when both pipes have closed without a match.
bool Process::wait_output(const std::string &regex, int timeout_ms, bool on_stderr) {
  std::regex re(regex);
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (std::regex_search(on_stderr ? err_ : out_, re)) return true;
    if (closed_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
      return std::regex_search(on_stderr ? err_ : out_, re);
  }
}

bool Process::running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int status;
  // Reaps the child if it has ended. A death by signal becomes 128 plus its number, so SIGKILL (9)
  // gives 137.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

void Process::signal(int sig) {
  // running() comes first because the pid of a reaped child may already belong to another process.
  if (running()) kill(pid_, sig);
}

int Process::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // On a timeout this call returns -1, but status_ keeps 137, which a later call returns.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = 128 + SIGKILL;
      if (reader_.joinable()) reader_.join();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pipes close with the child: what it printed last is in out() now.
  if (reader_.joinable()) reader_.join();
  return status_;
}

TempDir::TempDir() {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vz-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) {
    path_ = buf.data();
    // mkdtemp() makes the directory with mode 0700; a child running as nobody must be able to
    // enter it and write there.
    chmod(path_.c_str(), 0777);
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form does not throw for a file that cannot be removed, which matters in a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

bool copy_file(const std::string &from, const std::string &to) {
  std::error_code ec;
  if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec))
    return false;
  // Makes the copy readable to other users whatever the source's mode, and drops any execute bits.
  return chmod(to.c_str(), 0644) == 0;
}

// Returns "" for a file that cannot be opened, the same as for an empty one.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Window wait_window(Display *d, const char *name, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    Window w = find_window(d, name);
    // The deadline is tested after the search, so even a timeout of 0 looks once.
    if (w != 0 || std::chrono::steady_clock::now() >= deadline) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Window tool_window(const char *tool, const char *display, const char *name, int timeout_ms, Display **d) {
  *d = XOpenDisplay(display);
  if (*d == nullptr) {
    fprintf(stderr, "%s: cannot open X display \"%s\"\n", tool, display);
    return 0;
  }
  // A null name selects the root window without waiting. On success the caller owns the open
  // connection in *d; on failure *d is null.
  Window w = name == nullptr ? DefaultRootWindow(*d) : wait_window(*d, name, timeout_ms);
  if (w == 0) {
    fprintf(stderr, "%s: no window named \"%s\" on %s\n", tool, name, display);
    XCloseDisplay(*d);
    *d = nullptr;
  }
  return w;
}

bool press_key(Display *d, Window w, KeySym sym) {
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return false;
  KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return false;
  // The fake key carries no window and goes to whichever has the focus, so the focus is set first.
  // No modifier is pressed: XK_Q sends the same key as XK_q.
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  // Sends the queued requests and waits until the server has processed them.
  XSync(d, False);
  return true;
}

}  // namespace vz_test
