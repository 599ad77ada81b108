// SPDX-License-Identifier: MIT
// Memory lock and real-time scheduling for the streaming path.
#include "session/session.h"

#include <sched.h>
#include <sys/mman.h>

#include <cstdio>

namespace {
constexpr int realtime_priority = 55;
}

int set_priority() {
  // Only what is mapped now: the configuration buffers mapped later by the
  // loader must not stay locked in memory for the whole run.
  if (mlockall(MCL_CURRENT) != 0) perror("Mlockall");

  sched_param param{};
  param.sched_priority = realtime_priority;
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) perror("Sched_setscheduler");
  return 0;
}
