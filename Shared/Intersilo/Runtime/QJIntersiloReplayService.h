#pragma once
// QJIntersiloReplayService plays a recording of intersilo calls (a motion-sensor log written by the
// recording proxies) back into the running daemon. It stands in for the recorded service S: a client C
// that connects to it under the name S (any call with a return address, receiveConnectionTo among them)
// is stored under "S->C", and the recorded calls from S to C are sent to C one after another, in file
// order, one per turn of the replay silo. A call whose client has not connected holds back every later
// one until it connects. The coordinator hears replayDidBeginSuccessfully, replayDidBlockAwaitingConnection
// and replayDidFinish; the filter may consume calls.
//
// It is an abstract consumer: every pair built for it hands it every call, and it takes all that it
// does not implement itself. The file is outside input: a recorded call is sent only when its selector
// is in the selector table with the recorded type encoding and its values are of the expected kinds;
// anything else is dropped with a log line and the replay goes on. Registered replacement-only: the
// vendor hands it out only under a name that the replacement map maps.
//
// Everything runs on its silo "QJIntersiloReplayServiceSilo".
#include "Shared/Intersilo/Runtime/QJIntersiloRecordingProxy.h"
#include "Shared/Intersilo/Runtime/QJIntersiloReplayServiceProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <map>
#include <memory>
#include <string>

namespace JXMsl {
class Item;
class Reader;
} // namespace JXMsl

class QJIntersiloReplayService final : public QJIntersiloService,
                                       public QJIntersiloReplayServiceServiceProtocol,
                                       public QJIntersiloAbstractConsumer {
public:
    static constexpr const char* kServiceName = "QJIntersiloReplayService";
    // Array, dictionary, string, data and number: always expected.
    static constexpr QJIntersiloValueKinds kBaseKinds = kQJIntersiloValueArray | kQJIntersiloValueDictionary |
                                                        kQJIntersiloValueString | kQJIntersiloValueData |
                                                        kQJIntersiloValueNumber;

    QJIntersiloReplayService();
    ~QJIntersiloReplayService() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void becameFatallyBlocked(const QJIntersiloServiceClass::FatallyBlockedList& classes,
                                     size_t index);
    // Registers the class under kServiceName, replacement-only.
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    void useRecordingFileForPlayback(std::string path, uint32_t kinds) override;
    void useRecordingFileForPlaybackWithCoordinator(
        std::string path, uint32_t kinds, std::shared_ptr<QJIntersiloReplayServiceClientProtocol> coordinator,
        std::shared_ptr<const QJIntersiloReplayFilter> filter) override;
    // Never delivered: a connection is taken by handleAbstractInvocation.
    void receiveConnectionTo(std::shared_ptr<QJIntersiloClientProtocol> client) override;

    bool handleAbstractInvocation(QJIntersiloInvocation& invocation, const QJIntersiloSelectorInfo& info,
                                  QJIntersiloProxy& selfProxy, QJIntersiloProxy& senderProxy) override;

    static std::string getConnectionKey(const std::string& from, const std::string& to);
    QJIntersiloValueKinds expectedDecodeKinds() const { return fExpectedKinds; }

private:
    bool loadNextRecordedMessageOnDeck();
    void tryToSendOnDeckMessage();
    void closeReader();

    std::unique_ptr<JXMsl::Reader> fReplayReader;
    std::unique_ptr<JXMsl::Item> fOnDeckMessage;
    QJIntersiloValueKinds fExpectedKinds = kBaseKinds;
    std::map<std::string, std::weak_ptr<QJIntersiloProxy>> fOutboundTable;
    std::shared_ptr<QJIntersiloReplayServiceClientProtocol> fCoordinator;
    std::shared_ptr<const QJIntersiloReplayFilter> fFilter;
};
