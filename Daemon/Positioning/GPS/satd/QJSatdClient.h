#pragma once
// QJSatdClient: vantaged's side of the connection to the GNSS daemon ("com.veltrix.satd").
//
// Requests go out strictly one at a time, in the order given: the next is sent only once the one before
// was answered by a response of its type, timed out or cancelled. The deadline (SatdResponseTimeout, 10000
// ms; four times that for BUILD_DEVICE) is a Platform/Time timer, so no thread blocks while a request
// waits and time-outs follow the virtual clock in tests. Each outcome goes to the response callback on
// the send queue "com.veltrix.satd.sendq"; indications and the daemon's going away arrive on the receive
// queue "com.veltrix.satd.receiveq".
//
// What the daemon sends is outside input: bytes that do not parse, values of the wrong kind and responses
// of another type than the awaited one are logged and change nothing. After close() or the destructor
// returns no callback runs and no queued task or connection event touches the client.
#include "Daemon/Positioning/GPS/satd/QJSatdClientInterface.h"

#include <memory>

class QJSatdClient : public QJSatdClientInterface {
public:
    using ShutdownCallback_t = std::function<void()>;
    static constexpr int64_t kDefaultResponseTimeoutMs = 10000;

    QJSatdClient(ResponseCallback_t responseCallback, IndicationCallback_t indicationCallback,
                 ShutdownCallback_t shutdownCallback);
    ~QJSatdClient() override;
    QJSatdClient(const QJSatdClient&) = delete;
    QJSatdClient& operator=(const QJSatdClient&) = delete;

    // Copies the request; never blocks; the outcome comes later through the response callback.
    void sendRequest(const proto::satd::Request& request) override;
    // Drops every queued request and ends the current wait, all without a report.
    void cancelPendingSatdRequests() override;
    // Ends the connection: a request sent before it still goes out when no answer is awaited, the ones
    // queued behind an awaited answer are dropped, and no callback runs any more; a callback running
    // on either queue finishes first (unless called from that queue). The owner closes the client before
    // it tears down what the callbacks touch. The destructor closes too; a second close does nothing more.
    void close();
    // Takes back an indication its owner has read whole, for the next one to be parsed into (any thread).
    void recycleIndication(std::unique_ptr<proto::satd::Indication> indication);

    int64_t responseTimeoutMs() const;
    uint8_t activeTransactionId() const;

    struct State;

private:
    std::shared_ptr<State> fState;
};
