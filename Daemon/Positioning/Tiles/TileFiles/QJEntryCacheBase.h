#pragma once
// QJEntryCacheBase: what a tiles set knows of the lookup caches the cell tile managers keep in it.
#include "Platform/Time/PVTime.h"

class QJEntryCacheBase {
public:
    virtual ~QJEntryCacheBase() = default;
    virtual void clear() = 0;
    virtual void deleteAgedEntries(PVAbsoluteTime now) = 0;
};
