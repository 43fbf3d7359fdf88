// The waits, limits and budgets of the plugin host, in one record that every collaborator of the
// `Manager` reads. The defaults are the running program's; tests shrink them.
//
// A plain value; read-only once the manager is built.
#pragma once

#include <cstddef>
#include <vector>

#include "runtime/clock.h"
#include "plugin/app_plugin.h"
#include "plugin/hook_manager.h"
#include "plugin/remote_plugin.h"
#include "plugin/supervision.h"

namespace pelora::plugin {

struct HostOptions {
  Clock* clock = nullptr;         // the real clock when null; every wait below goes through it
  WatchdogConfig watchdog = DefaultWatchdogConfig();
  Duration max_cooldown = minutes(30);  // the doubled cooldown's ceiling
  RemotePlugin::Options process;  // for the process plugins it registers
  HookManager::Options hooks;     // the bus
  // The gate: how long a call waits for a plugin being started, checking this often; how old a
  // heartbeat may be (the long limit for "rerank" and "vector"); the refusal and warning windows;
  // the bound of the loopback chat calls.
  Duration start_wait = seconds(5);
  Duration start_tick = milliseconds(250);
  Duration heartbeat = seconds(45);
  Duration heartbeat_long = seconds(60);
  Duration refusal_window = seconds(30);
  Duration reject_warn_every = seconds(30);
  Duration chat_timeout = seconds(180);
  // Restarts: the drain before a patrol-driven restart, the crash restart delays (at most this
  // many restarts), the quiet running time that forgives earlier crashes, and the slice in which
  // every restart wait notices a shutdown.
  Duration drain = seconds(5);
  std::vector<Duration> crash_delays = {seconds(5), seconds(15), seconds(30)};
  Duration quiet_period = seconds(60);
  Duration wait_slice = milliseconds(200);
  // The patrol (its period is watchdog.Interval): the HTTP probes' time limit, how long a loaded
  // plugin may stay not ready before it is warned about (then at most every readiness_warn_every),
  // and how long a health-hook readiness answer is kept.
  Duration probe_timeout = seconds(2);
  Duration readiness_grace = seconds(120);
  Duration readiness_warn_every = minutes(10);
  Duration ping_cache = seconds(10);
  // Start-up: a residue folder gets this many removal attempts, this far apart (real time).
  int residue_tries = 3;
  Duration residue_pause = milliseconds(300);
  // "_trash" keeps the newest this many backups of each plugin, none older than the age (by the
  // clock above).
  size_t trash_keep = 3;
  Duration trash_max_age = hours(24 * 7);
  // Window plugins and the search over plugins.
  AppPluginOptions app;
};

}  // namespace pelora::plugin
