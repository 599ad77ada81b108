// SPDX-License-Identifier: MIT
// set_priority with the rights to lock memory and to run at real-time
// priority. It runs in a child that drops back to SCHED_OTHER at once, so the
// test never leaves a process at real-time priority.
#include "app/virazodi.h"
#include "support/proc.h"

#include "fpga.h"
#include "rxemu.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A field of /proc/self/status in kB (VmLck, VmRSS, VmSize); -1 if absent.
long status_kb(const char *key) {
  std::ifstream in("/proc/self/status");
  std::string k = std::string(key) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
  return -1;
}

}  // namespace

TEST(SetPriority, LocksMemoryAndMovesToFifo55WhenAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root; without the rights the program tests cover it";
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], 2);
    int result = set_priority();
    int policy = sched_getscheduler(0);
    sched_param param{};
    sched_getparam(0, &param);
    sched_param normal{};
    sched_setscheduler(0, SCHED_OTHER, &normal);
    munlockall();
    if (result != 0) _exit(10);
    if (policy != SCHED_FIFO) _exit(11);
    if (param.sched_priority != 55) _exit(12);
    _exit(0);
  }
  close(err[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (text.find("Sched_setscheduler: Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "this machine grants no real-time budget even to root: " << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: result, 11: policy, 12: priority";
  EXPECT_EQ(text, "") << "no error line when both steps succeed";
}

// The configuration stage maps its 16 MiB stream and 2 MiB file buffers after
// the memory lock and unmaps them when it ends: afterwards the process has
// neither more locked nor more mapped memory than before the stage. Runs as
// root in a child (the lock needs the right), against the emulator.
TEST(SetPriority, ConfigurationBuffersAreNeitherLockedNorKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to lock memory";
  vz_test::TempDir dir;
  ASSERT_TRUE(vz_test::copy_file(VZ_BUILD_DIR "/demo/tebo_4c.bin", dir.path() + "/tebo_4c.bin"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || chdir(dir.path().c_str()) != 0) _exit(20);
    set_priority();
    sched_param normal{};
    sched_setscheduler(0, SCHED_OTHER, &normal);
#if !defined(__SANITIZE_ADDRESS__)
    if (status_kb("VmLck") <= 0) _exit(21);  // the lock did not take
#endif
    rxemu::reset("");
    long locked = status_kb("VmLck"), size = status_kb("VmSize");
    configure_fpga();
    long locked_after = status_kb("VmLck"), size_after = status_kb("VmSize");
    munlockall();
    if (!rxemu::fpga_configured()) _exit(22);
#if !defined(__SANITIZE_ADDRESS__)
    if (locked_after - locked > 1024) _exit(23);  // kB
#else
    // AddressSanitizer makes mlockall a no-op that reports success: nothing
    // is locked, so only the mapping is checked there.
    (void)locked, (void)locked_after;
#endif
    if (size_after - size > 1024) _exit(24);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "21: not locked, 22: not configured, 23: more locked, 24: more mapped";
}
