#pragma once
// The watch shell's and home-screen shell's assertions a location client holds while it works in the
// background: an app session for a bundle (the shell keeps the application running while it is open), the
// status-bar style override for a process, and the application-state process assertion that keeps a
// process from being suspended. This platform has no shell: each object keeps its state, logs what the
// shell would be asked (subsystem "com.veltrix.vantaged.Platform", category "Shell") and enters it in a
// journal that tests read through pvsim::ShellAssertions. Completions run on the queue given, never inside
// the call. Any thread may use them.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// An app session of the watch shell for one bundle.
class PVAppSession {
public:
    PVAppSession(std::string bundleIdentifier, int32_t sessionType);
    const std::string& bundleIdentifier() const { return fBundleIdentifier; }
    int32_t sessionType() const { return fSessionType; }
    bool isActive() const { return fActive; }

private:
    friend class PVAppSessionService;
    std::string fBundleIdentifier;
    int32_t fSessionType;
    bool fActive = false;
};

class PVAppSessionService {
public:
    // The completion gets an error text, empty on success.
    using Completion = std::function<void(const std::string& error)>;
    static void startSession(const std::shared_ptr<PVAppSession>& session, const PVDispatchQueueRef& queue,
                             Completion completion);
    static void endSession(const std::shared_ptr<PVAppSession>& session, const PVDispatchQueueRef& queue,
                           Completion completion);
};

// The home-screen shell's background-location status-bar override of one process.
class PVStatusBarOverrideAssertion {
public:
    explicit PVStatusBarOverrideAssertion(int32_t pid);
    ~PVStatusBarOverrideAssertion();
    // The handler gets whether the override was granted.
    void acquireAsync(const PVDispatchQueueRef& queue, std::function<void(bool acquired)> handler);
    void invalidate();
    bool isHeld() const { return fHeld; }
    int32_t pid() const { return fPid; }

private:
    int32_t fPid;
    bool fHeld = false;
    bool fInvalidated = false;
};

// A status-bar overlay of the watch shell: a short status text shown while the assertion is held.
class PVStatusBarOverlayAssertion {
public:
    explicit PVStatusBarOverlayAssertion(std::string statusText);
    ~PVStatusBarOverlayAssertion();
    void acquire();
    void invalidate();
    bool isHeld() const { return fHeld; }
    const std::string& statusText() const { return fStatusText; }

private:
    std::string fStatusText;
    bool fHeld = false;
};

// The application-state service's process assertion.
class PVShellProcessAssertion {
public:
    PVShellProcessAssertion(int32_t pid, uint32_t flags, int32_t reason, std::string name);
    ~PVShellProcessAssertion();
    bool acquire();
    void setFlags(uint32_t flags);
    void invalidate();
    int32_t pid() const { return fPid; }
    uint32_t flags() const { return fFlags; }
    int32_t reason() const { return fReason; }
    const std::string& name() const { return fName; }
    bool isHeld() const { return fHeld; }

private:
    int32_t fPid;
    uint32_t fFlags;
    int32_t fReason;
    std::string fName;
    bool fHeld = false;
};

namespace pvsim {
// The simulated shell: what was asked of it, and switches that make its next answers fail.
struct ShellAssertions {
    struct Event {
        std::string what;    // "session.start", "session.end", "statusbar.acquire", "statusbar.invalidate",
                             // "overlay.acquire", "overlay.invalidate", "process.acquire", "process.flags",
                             // "process.invalidate"
        std::string subject; // the bundle identifier, the pid as text, or the overlay's status text
        int64_t value = 0;   // session type, flags, or 0
    };
    static std::vector<Event> journal();
    // Open sessions, held overrides and held process assertions now.
    static size_t openSessions();
    static size_t heldStatusBarOverrides();
    static size_t heldStatusBarOverlays();
    static size_t heldProcessAssertions();
    static void setFailSessionStarts(bool fail);
    static void setFailProcessAssertions(bool fail);
    static void reset();
};
} // namespace pvsim
