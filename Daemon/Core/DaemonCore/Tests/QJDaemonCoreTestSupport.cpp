#include "Daemon/Core/DaemonCore/Tests/QJDaemonCoreTestSupport.h"

namespace qjcoretest {

pvtest::TemporaryRoot& root() {
    // Removed at exit, after every test.
    static pvtest::TemporaryRoot sRoot;
    return sRoot;
}

// Made before any test runs (and so before the daemon cache and settings are first used).
const bool kRootMade = (root(), true);

} // namespace qjcoretest
