#pragma once
// Which files a log of ours may go on writing (the log store, whose file sink, PVLogCreateFileSink, refuses
// any other: null, with the reason logged; the statistics sinks). Any thread.
#include <sys/stat.h>

// Whether the file st describes (lstat or fstat) is a regular file of one link, owned by this process's
// user, that neither its group nor others may write (they may read it: the log store is 0640). Another
// user's file, even one left open to us, is never adopted: its owner would read what we write and add
// lines of their own.
bool PVLogFileIsOwn(const struct stat& st);
