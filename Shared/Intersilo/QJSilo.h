#pragma once
// A silo: a named serial execution context. Every service and most components belong to one silo and
// touch their state only from work running on it; other silos reach them by submitting work to it.
// Silos are held by std::shared_ptr and compared by identity. There is no query for the current silo:
// code is handed its silo (usually in its universe) and checks with assertInside().
//
// The operations may be called from any thread; sync() must not be called from the target silo, nor from
// a silo sharing its workloop (a cohort), nor from a silo the target is waiting on.
#include "Platform/Dispatch/PVFunction.h"
#include "Shared/Intersilo/QJSiloConfiguration.h"

#include <memory>
#include <string>

class QJTimer;

class QJSilo : public std::enable_shared_from_this<QJSilo> {
public:
    virtual ~QJSilo();

    QJSilo(const QJSilo&) = delete;
    QJSilo& operator=(const QJSilo&) = delete;

    const std::string& identifier() const { return fIdentifier; }
    // "QJSilo: <identifier>" (subclasses describe themselves).
    virtual std::string description() const;

    // End the process unless (assertInside) or if (assertOutside) the caller runs on this silo.
    virtual void assertInside() const = 0;
    virtual void assertOutside() const = 0;

    // Runs block on the silo after everything submitted before it; returns at once.
    virtual void async(PVBlock block) = 0;
    // Runs block on the silo and returns when it has finished.
    virtual void sync(PVBlock block) = 0;
    // Runs block on the silo once interval seconds have passed (0 or less: as soon as possible, after work
    // already queued). A NaN or never (kQJTimerNever and beyond) interval schedules nothing.
    virtual void afterInterval(double interval, PVBlock block) = 0;
    // A new timer bound to this silo, idle until scheduled.
    virtual std::shared_ptr<QJTimer> newTimer() = 0;

    // The main silo ("MainSilo", over the main queue), created on first use and kept for the process.
    static std::shared_ptr<QJSilo> main();

    // Builds the name-to-cohort map from the three sources (see QJSiloBuildNameToCohortMap) and stores a
    // configuration holding only that map, replacing any earlier one. Affects silos created afterwards.
    static void setGlobalConfiguration(const QJSiloConfiguration& configuration);
    // The stored configuration (its nameToCohortMap only), or null before setGlobalConfiguration.
    static std::shared_ptr<const QJSiloConfiguration> globalConfiguration();

protected:
    explicit QJSilo(std::string identifier);

private:
    std::string fIdentifier;
};

using QJSiloRef = std::shared_ptr<QJSilo>;
