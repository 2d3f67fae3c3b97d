/*
 * Routes a message by name to one of two query handlers. Each checks authorization, then the
 * arguments, then that the service proxy exists, and hands the proxy a reply callback. The
 * callbacks capture the message and plain numbers, not this object, and answer through that
 * message. The adapter registered as the proxy's delegate is marked invalid on destruction, which
 * stops later replies. Both queries share one stored motion-activity decision.
 */
#include "Daemon/Core/ClientManagement/QJDaemonHealthClient.h"

#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXSignificantElevationSample.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <atomic>
#include <cstdio>
#include <optional>

using namespace QJMotionPayload;

namespace {
constexpr const char* kMetMinutesQuery = "Health/kQJConnectionMessageMetMinutesQuery";
constexpr const char* kVO2MaxInputsQuery = "Health/kQJConnectionMessageVO2MaxInputsQuery";
constexpr const char* kActivityEntitlement = "com.veltrix.vantaged.activity";
constexpr const char* kMetMinutesEntitlement = "com.veltrix.vantaged.metminutes";
constexpr const char* kVO2MaxEntitlement = "com.veltrix.vantaged.vo2max";
constexpr const char* kVerbenametry = "QJVerbenametryNotifier";
// The longest MET-minute range answered, s: its 1,440 minutes are one reply.
constexpr double kMetMinutesLongestRange = 86400;
// The most VO2max inputs one answer holds: an input archives to well under 300 bytes, so 400 fit one
// client packet.
constexpr size_t kVO2MaxInputsPerAnswer = 400;
// The id of an answered VO2max input (the calorimetry service's form of the record).
constexpr const char* kVO2MaxInputRecordId = "recordId";

// Renders a dictionary for a log line, with a question mark for a value that is not a number: a
// key a holding 1.5 and a key b holding text give {a=1.500000;b=?;}. A value that is not a
// dictionary gives a single space.
std::string describe(const PVTypeRef& value) {
    auto d = dictionary(value);
    if (!d)
        return " ";
    std::string text = "{";
    for (const auto& [key, v] : *d) {
        double n = 0;
        auto number = PVCast<PVNumber>(v);
        text += key + "=" + (number && number->getDouble(n) ? std::to_string(n) : std::string("?")) + ";";
    }
    return text + "}";
}

// The bounds come from the client, and a huge double printed with %.3f can run to over 300 digits;
// snprintf then cuts the text at 95 characters.
std::string rangeText(const JXMotionTimeRange& range) {
    char text[96];
    snprintf(text, sizeof text, "<range %.3f to %.3f>", range.startDate, range.endDate);
    return text;
}
} // namespace

// The calorimetry proxy's delegate: replies reach the client only while it is valid.
class QJDaemonHealthClientAdapter final : public QJIntersiloProxyDelegateProtocol {
public:
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

private:
    // Starts false, so no reply passes until the owner switches it on. Atomic, so it may be read
    // on one thread while another sets it.
    std::atomic<bool> fValid{false};
};

QJDaemonHealthClient::QJDaemonHealthClient(QJConnectionPtr connection,
                                           std::shared_ptr<QJIntersiloUniverse> universe)
    : QJDaemonGenericClient(std::move(connection), std::move(universe)),
      fAdapter(std::make_shared<QJDaemonHealthClientAdapter>()) {
    // Done before registration, so the proxy is never given a delegate that is still invalid.
    fAdapter->setValid(true);
    // The accessor is called through this because the parameter of the same name hides it and has
    // already been moved from. With no vendor or no proxy, fVerbenametry stays null and
    // construction still succeeds; queries are refused later.
    if (auto vendor = this->universe() ? this->universe()->vendor() : nullptr)
        fVerbenametry = vendor->proxyForService<QJVerbenametryNotifierProtocol>(kVerbenametry);
    if (fVerbenametry)
        fVerbenametry->registerDelegate(fAdapter, this->universe()->silo());
}

QJDaemonHealthClient::~QJDaemonHealthClient() {
    // Comes before the pointers are dropped: the adapter is shared, so giving up this reference
    // alone would not stop a reply if another holder remains.
    fAdapter->setValid(false);
    fAdapter.reset();
    fVerbenametry.reset();
}

void QJDaemonHealthClient::handleMessage(const std::shared_ptr<QJConnectionMessage>& message) {
    if (!message)
        return;
    if (message->name() == kMetMinutesQuery)
        return handleMessageMetMinutesQuery(message);
    if (message->name() == kVO2MaxInputsQuery)
        return handleMessageVO2MaxInputsQuery(message);
    // A name that matches neither query gets a log line and no reply. The log line is subject to
    // the peer's fault budget, and the name is shortened because the peer chose it. With no
    // connection there is no budget to ask, so the fault is logged.
    if (!connection() || connection()->takePeerFaultBudget())
        PVLOG_FAULT(QJConnectionLogHandle(), "Got unhandled mesage of type %{public}s",
                    PVLogBoundedText(message->name()).c_str());
}

// The first call decides and stores 1 or 2; later calls return the stored answer, so the warning
// appears at most once for a client.
bool QJDaemonHealthClient::isAuthorizedForMotionActivity() {
    if (fMotionActivityAuthorization == 0) {
        // No privacy-consent store exists on this platform: the entitlement decides.
        fMotionActivityAuthorization = isEntitled(kActivityEntitlement) ? 1 : 2;
        if (fMotionActivityAuthorization == 2)
            PVLOG_DEFAULT(
                QJConnectionLogHandle(),
                "#Warning client %{public}s did not pass the entitlement and privacy-consent checks",
                getName().c_str());
    }
    return fMotionActivityAuthorization == 1;
}

// Sets error on every path, and the order of the checks picks the code: a client that lacks the
// entitlement while the service is also disabled gets kJXErrorNotEntitled. The motion check comes
// last, so its lasting decision is not made until the other two have passed. The metMinutes flag
// affects nothing but the log line.
bool QJDaemonHealthClient::isAuthorizedFor(const char* entitlement, bool metMinutes, uint32_t& error) {
    if (!isEntitled(entitlement)) {
        const pid_t pid = connection() ? connection()->getPid() : -1;
        if (metMinutes)
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "#Warning METMinutes,Client failed entitlement check, %s, %d, %p",
                          getName().c_str(), int(pid), static_cast<void*>(this));
        else
            PVLOG_ERROR(QJConnectionLogHandle(), "VO2MaxData,Client failed entitlement check, %s, %d, %p",
                        getName().c_str(), int(pid), static_cast<void*>(this));
        error = kJXErrorNotEntitled;
        return false;
    }
    // Asked on each query, so a service disabled after construction is refused even though the
    // proxy is still held.
    if (!universe() || !universe()->vendor() || !universe()->vendor()->isServiceEnabled(kVerbenametry)) {
        error = kJXErrorNotAvailable;
        return false;
    }
    if (!isAuthorizedForMotionActivity()) {
        error = kJXErrorNotAuthorizedForData;
        return false;
    }
    error = kJXErrorSuccess;
    return true;
}

bool QJDaemonHealthClient::isAuthorizedForMetMinutes(uint32_t& error) {
    return isAuthorizedFor(kMetMinutesEntitlement, true, error);
}

bool QJDaemonHealthClient::isAuthorizedForVO2Max(uint32_t& error) {
    return isAuthorizedFor(kVO2MaxEntitlement, false, error);
}

void QJDaemonHealthClient::handleMessageMetMinutesQuery(const std::shared_ptr<QJConnectionMessage>& message) {
    uint32_t error = 0;
    if (!isAuthorizedForMetMinutes(error))
        return replyError(*message, error);
    // The range is the motion framework's JXMotionTimeRange; the plain {JXTimeRangeStart, JXTimeRangeEnd}
    // dictionary of older clients is still read.
    auto payload = dictionary(message->getObjectOfAdditionalClasses({kJXMotionTimeRangeClass}));
    PVTypeRef object = payload ? payload->valueForKey(kJXTimeRangeKey) : nullptr;
    auto archived = JXMotionTimeRange::fromArchiveObject(object);
    auto plain = archived ? nullptr : dictionary(object);
    // A missing payload, a missing range key and an object of another type all end here. A plain
    // dictionary that lacks a bound gets through and is refused by the range test below.
    if (!archived && !plain) {
        PVLOG_FAULT(QJConnectionLogHandle(), "METMinutes,query,empty request");
        return replyError(*message, kJXErrorInvalidParameter);
    }
    // An archived range supplies both bounds, while a plain dictionary may leave either optional
    // empty; the range test therefore looks at both optionals before reading their values.
    auto start = archived ? std::optional<double>(archived->startDate) : number(plain, kJXTimeRangeStart);
    auto end = archived ? std::optional<double>(archived->endDate) : number(plain, kJXTimeRangeEnd);
    // A range of more than a day is refused: the calorimetry service answers every whole minute of the
    // range (those before its first record at that record's rate), and more minutes than a day's fit no
    // client packet, while a range reaching far back would hold its silo and grow without bound.
    const bool valid = start && end && *start <= PVAbsoluteTimeGetCurrent() && *start < *end &&
                       *end <= PVAbsoluteTimeGetCurrent() && *end - *start <= kMetMinutesLongestRange;
    // With the clock at 100000, a range from 10000 to 96400 is exactly 86400 long and passes; an
    // end of 96401 is too long, an end equal to the start is empty, and an end of 100001 lies in
    // the future. A NaN bound fails the comparisons and is refused too.
    if (!valid) {
        PVLOG_ERROR(QJConnectionLogHandle(), "METMinutes,query,error,invalid parameter,%s",
                    archived ? rangeText(*archived).c_str() : describe(plain).c_str());
        return replyError(*message, kJXErrorInvalidParameter);
    }
    // The authorization check asks whether the service is enabled, not whether the constructor
    // obtained a proxy, so the pointer needs its own test.
    if (!fVerbenametry)
        return replyError(*message, kJXErrorNotAvailable);
    {
        PVTransaction transaction("QJDaemonClient.MetMinutesQuery");
        // Copied out as plain doubles because the callback may run after the optionals are gone;
        // the captured shared pointer keeps the message alive for the reply in the same way.
        const double from = *start, to = *end;
        fVerbenametry->queryMetMinutesInTimeRangeWithReply(
            from, to, [message, from, to](PVArrayRef records, int32_t code) {
                if (code != int32_t(kJXErrorSuccess)) {
                    PVLOG_ERROR(QJConnectionLogHandle(), "METMinutes,query,error,%{public}d", code);
                    return replyError(*message, uint32_t(code));
                }
                // Success without records becomes an empty array, so the client gets a result and
                // not an error, and the count calls below have an object to work on.
                if (!records)
                    records = PVArray::create({});
                // Logs the last record as a sample. The count is tested first because subtracting
                // one from an unsigned zero would wrap to a huge index.
                PVLOG_INFO(QJConnectionLogHandle(),
                           "METMinutes,query,range,from,%.3f,to,%.3f,count,%lu,response,%s", from, to,
                           static_cast<unsigned long>(records->count()),
                           records->count() ? describe(records->valueAt(records->count() - 1)).c_str() : " ");
                replyResult(*message, one(kJXMetMinutesArray, records));
            });
    }
}

void QJDaemonHealthClient::handleMessageVO2MaxInputsQuery(
    const std::shared_ptr<QJConnectionMessage>& message) {
    uint32_t error = 0;
    if (!isAuthorizedForVO2Max(error))
        return replyError(*message, error);
    auto payload = dictionary(message->getObject());
    auto record = payload ? dictionary(payload->valueForKey(kJXVO2MaxInputsRecord)) : nullptr;
    if (!record) {
        PVLOG_FAULT(QJConnectionLogHandle(), "VO2MaxData,query,empty request");
        return replyError(*message, kJXErrorInvalidParameter);
    }
    if (!fVerbenametry)
        return replyError(*message, kJXErrorNotAvailable);
    // The record is the framework's request form, or an input an earlier answer carried, handed back as it
    // came: that one names its id as the calorimetry service writes it.
    const uint64_t from = uint64_t(
        integer(record, kJXVO2MaxInputsRecordId).value_or(integer(record, kVO2MaxInputRecordId).value_or(0)));
    // The framework's key wins over recordId when both are present. A record with neither id is
    // not an error: it queries from 0.
    fVerbenametry->queryVO2MaxInputsFromRecordWithReply(
        from, [message, from](PVArrayRef records, int32_t code) {
            if (code != int32_t(kJXErrorSuccess)) {
                PVLOG_ERROR(QJConnectionLogHandle(), "VO2MaxData,query,error,%{public}d", code);
                return replyError(*message, uint32_t(code));
            }
            if (!records)
                records = PVArray::create({});
            // The oldest inputs first, as many as one reply carries; the client asks again from the last.
            if (records->count() > kVO2MaxInputsPerAnswer) {
                // Of 1000 records, those at index 0 to 399 are sent and the other 600 are left for
                // a later query; exactly 400 go out uncut. The cut builds a new array and leaves
                // the received one unchanged.
                std::vector<PVTypeRef> first(records->begin(), records->begin() + kVO2MaxInputsPerAnswer);
                records = PVArray::create(std::move(first));
            }
            // Logged after the cut, so the count and the sample record describe what the client
            // receives, not what the service returned.
            PVLOG_INFO(QJConnectionLogHandle(), "VO2MaxData,query,fromRecordId,%llu,count,%lu,response,%s",
                       static_cast<unsigned long long>(from), static_cast<unsigned long>(records->count()),
                       records->count() ? describe(records->valueAt(records->count() - 1)).c_str() : " ");
            replyResult(*message, one(kJXVO2MaxInputsArray, records));
        });
}
