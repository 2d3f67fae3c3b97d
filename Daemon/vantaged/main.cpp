// vantaged's entry point. The process entry lives in Daemon/Core/DaemonCore (QJDaemonMain), where tests
// reach it; this file only hands it the legacy log's start-up set-up.
#include "Daemon/Core/DaemonCore/QJDaemonMain.h"
#include "Shared/Logging/Legacy/QJDaemonLegacyLogging.h"

int main(int argc, const char** argv) {
    return QJDaemonMain(argc, argv, [] { QJDaemonConfigureLegacyLogging(); });
}
