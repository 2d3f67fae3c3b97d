// vantaged's entry point: sets up the main silo and the main run loop, and runs until SIGINT, SIGTERM
// or SIGQUIT. The handlers only signal a run-loop source; the loop stops on the main thread.
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Shared/Intersilo/QJSilo.h"

#include <csignal>
#include <unistd.h>

namespace {
PVRunLoopSource* gShutdownSource = nullptr;
volatile sig_atomic_t gSignal = 0;

void onTerminationSignal(int signo) {
    gSignal = signo;
    if (gShutdownSource)
        gShutdownSource->signal();
}
} // namespace

int main() {
    PVDispatchSetMainThread();
    if (isatty(STDERR_FILENO) || getppid() != 1)
        PVLogAddStderrSink();
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");

    auto mainSilo = QJSilo::main();
    auto loop = PVRunLoop::main();
    auto source = PVRunLoopSource::create(0, [loop] { loop->stop(); });
    loop->addSource(source, kPVRunLoopCommonModes);
    gShutdownSource = source.get();

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGQUIT})
        sigaction(signo, &action, nullptr);

    PVLOG_DEFAULT(log, "{\"msg%{public}.0s\":\"vantaged running\", \"silo\":\"%{public}s\"}", "",
                  mainSilo->identifier().c_str());
    loop->run();
    PVLOG_DEFAULT(log, "{\"msg%{public}.0s\":\"vantaged stopping\", \"signal\":%d}", "", int(gSignal));
    gShutdownSource = nullptr;
    // A forced shutdown ends with status 1.
    return gSignal != 0 ? 1 : 0;
}
