#pragma once
// The daemon's sources of the queried metrics (QJQueriedMetricDispatcher.h): the owners' proxies and
// silos, reached through the asking universe's vendor. Installed once at the daemon's start, before the
// hub is made.
void QJQueriedMetricsInstallDaemonSources();
