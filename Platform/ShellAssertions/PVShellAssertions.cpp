#include "Platform/ShellAssertions/PVShellAssertions.h"

#include "Platform/Log/PVLog.h"

#include <mutex>

namespace {

PVLogRef shellLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "Shell");
    return log;
}

struct State {
    std::mutex mutex;
    std::vector<pvsim::ShellAssertions::Event> journal;
    size_t sessions = 0;
    size_t overrides = 0;
    size_t overlays = 0;
    size_t processes = 0;
    bool failSessionStarts = false;
    bool failProcessAssertions = false;
};
State& state() {
    static State* s = new State;
    return *s;
}
void note(const std::string& what, const std::string& subject, int64_t value) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().journal.size() >= 256)
        state().journal.erase(state().journal.begin());
    state().journal.push_back({what, subject, value});
}

} // namespace

PVAppSession::PVAppSession(std::string bundleIdentifier, int32_t sessionType)
    : fBundleIdentifier(std::move(bundleIdentifier)), fSessionType(sessionType) {}

void PVAppSessionService::startSession(const std::shared_ptr<PVAppSession>& session,
                                       const PVDispatchQueueRef& queue, Completion completion) {
    std::string error;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().failSessionStarts)
            error = "the shell refused the session";
        else if (!session->fActive) {
            session->fActive = true;
            ++state().sessions;
        }
    }
    PVLOG_DEFAULT(shellLog(), "app session start for %{public}s (type %d)%s",
                  session->bundleIdentifier().c_str(), session->sessionType(),
                  error.empty() ? "" : ": refused");
    note("session.start", session->bundleIdentifier(), session->sessionType());
    if (completion)
        queue->async([completion = std::move(completion), error] { completion(error); });
}

void PVAppSessionService::endSession(const std::shared_ptr<PVAppSession>& session,
                                     const PVDispatchQueueRef& queue, Completion completion) {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (session->fActive) {
            session->fActive = false;
            --state().sessions;
        }
    }
    PVLOG_DEFAULT(shellLog(), "app session end for %{public}s", session->bundleIdentifier().c_str());
    note("session.end", session->bundleIdentifier(), 0);
    if (completion)
        queue->async([completion = std::move(completion)] { completion(std::string()); });
}

PVStatusBarOverrideAssertion::PVStatusBarOverrideAssertion(int32_t pid) : fPid(pid) {}

PVStatusBarOverrideAssertion::~PVStatusBarOverrideAssertion() {
    invalidate();
}

void PVStatusBarOverrideAssertion::acquireAsync(const PVDispatchQueueRef& queue,
                                                std::function<void(bool)> handler) {
    bool granted = false;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (!fHeld && !fInvalidated) {
            fHeld = true;
            ++state().overrides;
            granted = true;
        }
    }
    PVLOG_DEFAULT(shellLog(), "status bar override for pid %d%s", fPid, granted ? "" : ": refused");
    note("statusbar.acquire", std::to_string(fPid), 0);
    if (handler)
        queue->async([handler = std::move(handler), granted] { handler(granted); });
}

void PVStatusBarOverrideAssertion::invalidate() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        fInvalidated = true;
        if (!fHeld)
            return;
        fHeld = false;
        --state().overrides;
    }
    PVLOG_DEFAULT(shellLog(), "status bar override for pid %d ended", fPid);
    note("statusbar.invalidate", std::to_string(fPid), 0);
}

PVStatusBarOverlayAssertion::PVStatusBarOverlayAssertion(std::string statusText)
    : fStatusText(std::move(statusText)) {}

PVStatusBarOverlayAssertion::~PVStatusBarOverlayAssertion() {
    invalidate();
}

void PVStatusBarOverlayAssertion::acquire() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (fHeld)
            return;
        fHeld = true;
        ++state().overlays;
    }
    PVLOG_DEFAULT(shellLog(), "status bar overlay \"%{public}s\"", fStatusText.c_str());
    note("overlay.acquire", fStatusText, 0);
}

void PVStatusBarOverlayAssertion::invalidate() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (!fHeld)
            return;
        fHeld = false;
        --state().overlays;
    }
    PVLOG_DEFAULT(shellLog(), "status bar overlay \"%{public}s\" ended", fStatusText.c_str());
    note("overlay.invalidate", fStatusText, 0);
}

PVShellProcessAssertion::PVShellProcessAssertion(int32_t pid, uint32_t flags, int32_t reason,
                                                 std::string name)
    : fPid(pid), fFlags(flags), fReason(reason), fName(std::move(name)) {}

PVShellProcessAssertion::~PVShellProcessAssertion() {
    invalidate();
}

bool PVShellProcessAssertion::acquire() {
    bool granted = false;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (fHeld)
            return true;
        if (!state().failProcessAssertions) {
            fHeld = true;
            ++state().processes;
            granted = true;
        }
    }
    PVLOG_DEFAULT(shellLog(), "process assertion \"%{public}s\" for pid %d, flags %u, reason %d%s",
                  fName.c_str(), fPid, fFlags, fReason, granted ? "" : ": refused");
    note("process.acquire", std::to_string(fPid), fFlags);
    return granted;
}

void PVShellProcessAssertion::setFlags(uint32_t flags) {
    if (flags == fFlags)
        return;
    fFlags = flags;
    PVLOG_DEFAULT(shellLog(), "process assertion for pid %d now has flags %u", fPid, flags);
    note("process.flags", std::to_string(fPid), flags);
}

void PVShellProcessAssertion::invalidate() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (!fHeld)
            return;
        fHeld = false;
        --state().processes;
    }
    PVLOG_DEFAULT(shellLog(), "process assertion for pid %d ended", fPid);
    note("process.invalidate", std::to_string(fPid), 0);
}

namespace pvsim {

std::vector<ShellAssertions::Event> ShellAssertions::journal() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().journal;
}
size_t ShellAssertions::openSessions() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().sessions;
}
size_t ShellAssertions::heldStatusBarOverrides() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().overrides;
}
size_t ShellAssertions::heldStatusBarOverlays() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().overlays;
}
size_t ShellAssertions::heldProcessAssertions() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().processes;
}
void ShellAssertions::setFailSessionStarts(bool fail) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failSessionStarts = fail;
}
void ShellAssertions::setFailProcessAssertions(bool fail) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failProcessAssertions = fail;
}
void ShellAssertions::reset() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().journal.clear();
    state().failSessionStarts = false;
    state().failProcessAssertions = false;
}

} // namespace pvsim
