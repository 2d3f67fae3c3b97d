#pragma once
// For the daemon: a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) first writes the lines the
// file sinks hold back (PVLogCreateFileSink), then goes on to the action it had before. Once per process;
// later calls do nothing.
void PVLogInstallCrashFlush();
