#pragma once
// Shared by the runtime's tests: death tests that see the assertion's message (the runtime logs it; the
// child process gets a stderr sink so that the message can be matched).
#include "Platform/Log/PVLog.h"

#include <gtest/gtest.h>

#define QJ_EXPECT_ASSERT(statement, message)                                                                 \
    EXPECT_DEATH(                                                                                            \
        {                                                                                                    \
            PVLogAddStderrSink();                                                                            \
            statement;                                                                                       \
        },                                                                                                   \
        message)
