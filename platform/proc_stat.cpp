/*
 * Turns the raw reader's false into nullopt, otherwise copies its fields by position in ProcStat's
 * order.
 */
#include "platform/proc_stat.h"

namespace quor::plat {

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  ProcStatRaw raw;
  if (!ReadProcStatRaw(pid, raw)) return std::nullopt;
  return ProcStat{raw.state, raw.pgrp, raw.session, raw.user_time, raw.system_time, raw.start_time, raw.comm};
}

}  // namespace quor::plat
