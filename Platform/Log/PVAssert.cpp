#include "Platform/Log/PVAssert.h"

#include <cstdio>
#include <cstdlib>

void PVAssertFail(const char* file, int line, const char* function, const char* condition, const char* message) {
    fprintf(stderr, "%s: %s\n%s:%d: assertion failure in %s\n", message, condition, file, line, function);
    abort();
}
