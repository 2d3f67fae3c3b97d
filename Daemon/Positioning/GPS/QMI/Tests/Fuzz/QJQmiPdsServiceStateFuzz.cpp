// The answers the manager decodes (the GPS service state, the SUPL queries) over random frames as the
// modem would send them: the tracking state read is only ever 0, 1 or 2, and nothing is read past a TLV's
// end.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QMIServiceMsgRef reply = qmi::decodeFrame(data, size);
    if (!reply)
        return 0;
    QJQmiPdsManager::ServiceState answer;
    const bool parsed = QJQmiPdsManager::parseGpsServiceState(*reply, answer);
    TlvRef state = reply->getTlv(uint8_t(0x01));
    if (parsed && (!state || state->getValueLength() == 0))
        pvfuzz::broken("a service state without its enabled byte was read");
    if (answer.trackingState > 2)
        pvfuzz::broken("a tracking state outside 0 to 2");
    QJQmiPdsManager::parseSuplResponse(*reply);
    return 0;
}
