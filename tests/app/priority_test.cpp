// set_priority with the rights to lock memory and to run at real-time
// priority. It runs in a child that drops back to SCHED_OTHER at once, so the
// test never leaves a process at real-time priority.
#include "app/app.h"
#include "support/xvfb.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
