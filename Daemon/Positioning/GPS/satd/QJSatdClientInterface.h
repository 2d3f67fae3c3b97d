#pragma once
// QJSatdClientInterface: what the daemon-backed GNSS device needs of its connection to the GNSS daemon:
// send a request, later learn its outcome; receive indications with their ownership; drop what is still
// queued when the daemon restarts. The callbacks are set at construction and never change.
#include <cstdint>
#include <functional>
#include <memory>

namespace proto::satd {
enum Request_Type : int;
class Request;
class Indication;
} // namespace proto::satd

class QJSatdClientInterface {
public:
    enum ResponseStatus : int32_t {
        Success = 1,           // the matching response arrived with kSuccess
        FailureStatusCode = 2, // it arrived with any other result (or none)
        FailureNotSent = 3,    // the request was not sent (the owner's value; the client never reports it)
        FailureTimeout = 4,    // no matching response before the deadline
    };
    using ResponseCallback_t =
        std::function<void(proto::satd::Request_Type, ResponseStatus, int64_t elapsedMs)>;
    using IndicationCallback_t = std::function<void(std::unique_ptr<proto::satd::Indication>)>;

    QJSatdClientInterface(ResponseCallback_t responseCallback, IndicationCallback_t indicationCallback)
        : fResponseCallback(std::move(responseCallback)), fIndicationCallback(std::move(indicationCallback)) {
    }
    virtual void sendRequest(const proto::satd::Request& request) = 0;
    virtual ~QJSatdClientInterface() = default;
    virtual void cancelPendingSatdRequests() {}

protected:
    ResponseCallback_t fResponseCallback;
    IndicationCallback_t fIndicationCallback;
};
