#pragma once
// QJDaemonGenericClient: the daemon's object for a connection of a kind other than a location client
// (in-use and location-independence assertions so far). The client manager makes it for the
// connection's first message (create), records it, sets the connection's default handler to
// handleMessage and deletes it when the connection goes away. It owns its connection (torn down by the
// destructor) and runs on the client manager's silo, its universe's silo; it has no lock of its own.
// Generic clients never send anything to their peer: a refusal is a log line.
#include "Shared/IPC/QJConnection.h"

#include <functional>
#include <memory>
#include <string>

class QJIntersiloUniverse;

class QJDaemonGenericClient {
public:
    QJDaemonGenericClient(QJConnectionPtr connection, std::shared_ptr<QJIntersiloUniverse> universe);
    virtual ~QJDaemonGenericClient();
    QJDaemonGenericClient(const QJDaemonGenericClient&) = delete;
    QJDaemonGenericClient& operator=(const QJDaemonGenericClient&) = delete;

    virtual void handleMessage(const std::shared_ptr<QJConnectionMessage>& message) = 0;
    // The peer's printable name (the connection's), used in every log line as the taker's name.
    virtual std::string getName();

    QJConnection* connection() const { return fConnection.get(); }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

    // The generic client for a first message's kind prefix, taking the connection out of the pointer;
    // null (the pointer left as it was) for a kind without a generic client here.
    static std::unique_ptr<QJDaemonGenericClient>
    create(const std::string& kind, QJConnectionPtr& connection,
           const std::shared_ptr<QJIntersiloUniverse>& universe);

protected:
    // Asks the connection; logs "%s is %s for %s" at debug level.
    bool isEntitled(const std::string& entitlement);
    // Runs handler inside the activity "QJ: <name>", after the activity's log line, when the message is
    // exactly name; any other name logs "#Warning unrecognized message" and runs nothing.
    void handleNamed(const char* name, const std::shared_ptr<QJConnectionMessage>& message,
                     const std::function<void()>& handler);

private:
    QJConnectionPtr fConnection;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};
