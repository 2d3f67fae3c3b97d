#pragma once
// The day boundaries of micro-location's per-day windows (analytics, metrics, the power-log report):
// local midnights of the current calendar, so that days of 23 or 25 hours count as one day. Any thread.
#include "Platform/Core/PVDate.h"

// The local midnight that begins the day deltaDays before the day containing date, as absolute time
// (seconds). deltaDays must be negative (a broken invariant otherwise); callers pass -(i + 2) and
// -(i + 1) to bound day i before the reference day.
double getTimeDeltaDaysAgo(const PVDate& date, int deltaDays);
