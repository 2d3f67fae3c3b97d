#include "Daemon/Core/DaemonCore/Tests/QJDaemonCoreTestSupport.h"

namespace qjcoretest {

pvtest::TemporaryRoot& root() {
    // Made by the first fixture that asks (after the test main's program root, which it stands on) and
    // removed at exit, after every test.
    static pvtest::TemporaryRoot sRoot;
    return sRoot;
}

} // namespace qjcoretest
