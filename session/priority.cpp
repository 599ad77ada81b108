// SPDX-License-Identifier: MIT
// Memory lock and real-time scheduling for the streaming path.
#include "session/session.h"

#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>

namespace {
constexpr int realtime_priority = 55;
}

stage_result session_priority() {
  return run_stage([](stage_result &r) {
    // Only what is mapped now: the configuration buffers mapped later by the
    // loader must not stay locked in memory for the whole run.
    if (mlockall(MCL_CURRENT) != 0) {
      stage_fault(r, fault_memory_lock, errno);
      say_perror("Mlockall");
    }

    sched_param param{};
    param.sched_priority = realtime_priority;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
      stage_fault(r, fault_realtime, errno);
      say_perror("Sched_setscheduler");
    }
  });
}

int set_priority() {
  session_priority();
  return 0;
}
