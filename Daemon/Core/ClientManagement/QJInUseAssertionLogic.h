#pragma once
// QJInUseAssertionLogic: the client manager's bookkeeping of in-use assertions. For each client key it
// counts the assertions held at each level (1 to 4); a client's asserted level is the highest level
// with a count, NotInUse without any. The delegate (the client manager) hears every change of a
// client's asserted level.
//
// Assertion is the one way to count: while an Assertion with a logic exists it holds one count at its
// level for its client; moving it moves the count, destroying it releases it.
//
// No lock: the logic and every Assertion are made, moved and destroyed on the client manager's silo.
// Counting errors of our own code (invalid level, over-release, an empty record) end the process.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"

#include <array>
#include <string>
#include <unordered_map>

class QJInUseAssertionLogic {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void onClientInUseLevelChanged(const std::string& clientKey,
                                               QJClientManager_Type::ClientInUseLevel newLevel) = 0;
    };

    class Assertion {
    public:
        Assertion(QJInUseAssertionLogic* logic, std::string clientKey, std::string reason,
                  QJClientManager_Type::ClientInUseLevel level);
        Assertion(Assertion&& other) noexcept;
        Assertion& operator=(Assertion&& other) noexcept;
        ~Assertion();
        Assertion(const Assertion&) = delete;
        Assertion& operator=(const Assertion&) = delete;

        const std::string& clientKey() const { return fClientKey; }
        const std::string& reason() const { return fReason; }
        QJClientManager_Type::ClientInUseLevel level() const { return fLevel; }

    private:
        Assertion() = default;

        std::string fClientKey;
        std::string fReason;
        QJClientManager_Type::ClientInUseLevel fLevel = QJClientManager_Type::NotInUse;
        QJInUseAssertionLogic* fLogic = nullptr;
    };

    explicit QJInUseAssertionLogic(Delegate* delegate);
    QJInUseAssertionLogic(const QJInUseAssertionLogic&) = delete;
    QJInUseAssertionLogic& operator=(const QJInUseAssertionLogic&) = delete;

    QJClientManager_Type::ClientInUseLevel getAssertedInUseLevelForClient(const std::string& clientKey) const;
    // How many clients have at least one assertion.
    size_t clientCount() const { return fCounts.size(); }

private:
    using Counters = std::array<int32_t, QJClientManager_Type::Count>;

    void markClientInUseTransition(const std::string& clientKey, const std::string& reason,
                                   QJClientManager_Type::ClientInUseLevel assertionLevel, bool coming);
    static void decrementCountForLevel(Counters& counters, QJClientManager_Type::ClientInUseLevel level);
    static QJClientManager_Type::ClientInUseLevel highestLevel(const Counters& counters);

    std::unordered_map<std::string, Counters> fCounts;
    Delegate* fDelegate;
};
