/*
 * Keeps the logging call for a bad sample index out of the template header.
 */
#include "Juniper/Math/QJRunningBufferStats.h"

#include "Juniper/Math/JXAssert.h"
#include "Platform/Log/PVLog.h"

void QJRunningVector3dIndexFault() {
    PVLOG_FAULT(JXMathLog(), "Index out of bound.");
}
