/*
 * Counts in-use assertions per client key and level, and tells the delegate when a client's
 * highest held level changes. An Assertion adds one count when it is constructed and gives it back
 * when it is destroyed or assigned over; both ways go through markClientInUseTransition. That
 * method compares the highest level before and after the change, so the delegate hears of new
 * levels and not of each count. An entry is erased with its last count, so a stored key stands for
 * at least one assertion.
 */
#include "Daemon/Core/ClientManagement/QJInUseAssertionLogic.h"

#include "Platform/Log/PVAssert.h"
#include "Shared/IPC/QJConnectionLog.h"

#include <utility>

using Level = QJClientManager_Type::ClientInUseLevel;

QJInUseAssertionLogic::QJInUseAssertionLogic(Delegate* delegate) : fDelegate(delegate) {
    fCounts.max_load_factor(1.0f);
}

Level QJInUseAssertionLogic::highestLevel(const Counters& counters) {
    // Searches from the top down, so the first count found decides: two assertions at level 1 and
    // one at level 3 give level 3.
    for (int level = QJClientManager_Type::InUseLevel4; level > QJClientManager_Type::NotInUse; --level) {
        if (counters[size_t(level)] != 0)
            return Level(level);
    }
    return QJClientManager_Type::NotInUse;
}

Level QJInUseAssertionLogic::getAssertedInUseLevelForClient(const std::string& clientKey) const {
    auto it = fCounts.find(clientKey);
    if (it == fCounts.end())
        return QJClientManager_Type::NotInUse;
    Level level = highestLevel(it->second);
    // An entry loses its place in the map with its last count, so one found without counts means
    // that the bookkeeping has gone wrong.
    if (level == QJClientManager_Type::NotInUse) {
        PVLOG_FAULT(QJConnectionLogHandle(),
                    "{\"msg%{public}.0s\":\"#QJIUA Records should not be stored unless they have active "
                    "assertions\", \"key\":%{public, location:escape_only}s}",
                    "", clientKey.c_str());
        PV_ASSERT_MSG(level != QJClientManager_Type::NotInUse,
                      "#QJIUA Records should not be stored unless they have active assertions");
    }
    return level;
}

void QJInUseAssertionLogic::decrementCountForLevel(Counters& counters, Level level) {
    // Lowers the count before testing it, so a release without a matching assertion shows up as
    // -1.
    if (--counters[size_t(level)] < 0) {
        PVLOG_FAULT(QJConnectionLogHandle(), "#QJIUA Over-release detected");
        PV_ASSERT_MSG(counters[size_t(level)] >= 0, "#QJIUA Over-release detected");
    }
}

void QJInUseAssertionLogic::markClientInUseTransition(const std::string& clientKey, const std::string& reason,
                                                      Level assertionLevel, bool coming) {
    // The level is used as an index into the counters below, so it must lie strictly between
    // NotInUse and Count.
    if (assertionLevel <= QJClientManager_Type::NotInUse || assertionLevel >= QJClientManager_Type::Count) {
        PVLOG_FAULT(QJConnectionLogHandle(),
                    "{\"msg%{public}.0s\":\"#QJIUA Invalid assertion level\", \"assertionLevel\":%{public}d}",
                    "", int(assertionLevel));
        PV_ASSERT_MSG(false, "#QJIUA Invalid assertion level");
    }
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "{\"msg%{public}.0s\":\"#QJIUA Marking change\", \"clientKey\":%{public, "
                  "location:escape_only}s, \"reason\":%{public, location:escape_only}s, "
                  "\"assertionLevel\":%{public}d, \"coming\":%{public}hhd}",
                  "", clientKey.c_str(), reason.c_str(), int(assertionLevel), coming);
    // The first assertion for a key starts from zeroed counters; try_emplace leaves an existing
    // entry as it is.
    Counters& counters = fCounts.try_emplace(clientKey, Counters{}).first->second;
    const Level oldLevel = highestLevel(counters);
    if (coming)
        ++counters[size_t(assertionLevel)];
    else
        decrementCountForLevel(counters, assertionLevel);
    const Level newLevel = highestLevel(counters);
    if (newLevel != QJClientManager_Type::NotInUse) {
        // With assertions at levels 2 and 3, releasing the one at level 3 reports level 2, while
        // releasing the one at level 2 reports nothing.
        if (newLevel != oldLevel && fDelegate)
            fDelegate->onClientInUseLevelChanged(clientKey, newLevel);
        return;
    }
    if (coming) {
        PVLOG_FAULT(QJConnectionLogHandle(),
                    "{\"msg%{public}.0s\":\"#QJIUA If there are no assertions left, then we must have been "
                    "going\", \"key\":%{public, location:escape_only}s, \"reason\":%{public, "
                    "location:escape_only}s}",
                    "", clientKey.c_str(), reason.c_str());
        PV_ASSERT_MSG(!coming, "#QJIUA If there are no assertions left, then we must have been going");
    }
    // The key may be the erased entry's own text: keep a copy for the delegate.
    const std::string key = clientKey;
    fCounts.erase(key);
    // The entry is already gone at this point, so a delegate that asks for the client's level
    // during the call gets NotInUse.
    if (oldLevel != QJClientManager_Type::NotInUse && fDelegate)
        fDelegate->onClientInUseLevelChanged(key, QJClientManager_Type::NotInUse);
}

QJInUseAssertionLogic::Assertion::Assertion(QJInUseAssertionLogic* logic, std::string clientKey,
                                            std::string reason, Level level)
    : fClientKey(std::move(clientKey)), fReason(std::move(reason)), fLevel(level), fLogic(logic) {
    if (!fLogic || fClientKey.empty() || fReason.empty()) {
        PVLOG_FAULT(QJConnectionLogHandle(),
                    "{\"msg%{public}.0s\":\"#QJIUA Required parameter missing\", \"logic\":\"%{public}p\", "
                    "\"clientKey\":%{public, location:escape_only}s, \"reason\":%{public, "
                    "location:escape_only}s}",
                    "", static_cast<void*>(fLogic), fClientKey.c_str(), fReason.c_str());
        PV_ASSERT_MSG(fLogic && !fClientKey.empty() && !fReason.empty(), "#QJIUA Required parameter missing");
    }
    fLogic->markClientInUseTransition(fClientKey, fReason, fLevel, true);
}

// The default constructor leaves fLogic null, so the assignment finds no old count to release.
QJInUseAssertionLogic::Assertion::Assertion(Assertion&& other) noexcept : Assertion() {
    *this = std::move(other);
}

QJInUseAssertionLogic::Assertion& QJInUseAssertionLogic::Assertion::operator=(Assertion&& other) noexcept {
    if (this == &other)
        return *this;
    std::string oldKey = std::move(fClientKey);
    std::string oldReason = std::move(fReason);
    const Level oldLevel = fLevel;
    QJInUseAssertionLogic* oldLogic = fLogic;
    fClientKey = std::move(other.fClientKey);
    fReason = std::move(other.fReason);
    fLevel = other.fLevel;
    fLogic = other.fLogic;
    // The count changes hands without a transition: the source loses its logic, and its destructor
    // then releases nothing.
    other.fLogic = nullptr;
    // The count held before the assignment is released last, from the saved copies, because this
    // can call the delegate and both assertions should be in their final state by then.
    if (oldLogic)
        oldLogic->markClientInUseTransition(oldKey, oldReason, oldLevel, false);
    return *this;
}

QJInUseAssertionLogic::Assertion::~Assertion() {
    if (fLogic)
        fLogic->markClientInUseTransition(fClientKey, fReason, fLevel, false);
}
