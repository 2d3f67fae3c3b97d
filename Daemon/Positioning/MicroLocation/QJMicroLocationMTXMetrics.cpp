#include "Daemon/Positioning/MicroLocation/QJMicroLocationMTXMetrics.h"

#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationMTXMetricsRecords.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTimeUtils.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Metrics/PVMetrics.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/QJJsonLogging.h"

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>

namespace ml = QJMicroLocationProto;
namespace mm = mtx::metrics;
using Settings = QJMicroLocationSettings::Key<uint32_t>;

namespace {

constexpr QJMicroLocationSettings::Key<bool> kEnabled{"MicroLocationsMTXMetricsEnabled", true};
constexpr Settings kInterval{"MicroLocationsMTXMetricsInterval", 86400};
constexpr Settings kMaxClustersWithHistograms{"MicroLocationsMTXMetricsMaximumClustersWithHistograms", 8};
constexpr Settings kMaxEventsPerHistogram{"MicroLocationsMTXMetricsMaximumEventsPerHistogram", 8};
constexpr Settings kMinEventCountPerCluster{"MicroLocationsMTXMetricsMinimumEventCountPerCluster", 5};
constexpr Settings kMaxEventCountPerEntropyRatio{"MicroLocationsMTXMetricsMaximumEventCountPerEntropyRatio", 10};
constexpr QJMicroLocationSettings::Key<bool> kPushToServer{"MicroLocationsMTXMetricsPushToSeverEnabled", true};
constexpr uint64_t kNoPercentageThreshold = std::numeric_limits<uint64_t>::max();
constexpr double kSecondsPerDay = 86400;

bool enabled() {
    return QJMicroLocationSettings::get(kEnabled);
}

// Truncation toward zero; negative gives 0, 2^64 and above (and NaN) the largest value.
uint64_t u64(double x) {
    if (std::isnan(x))
        return std::numeric_limits<uint64_t>::max();
    if (x <= 0)
        return 0;
    if (x >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return uint64_t(x);
}

std::string locationOfInterestTypeToString(mm::LOIType type) {
    switch (int(type)) {
    case mm::LOI_TYPE_HOME:
        return "home";
    case mm::LOI_TYPE_WORK:
        return "work";
    case mm::LOI_TYPE_OTHER:
        return "other";
    default:
        QJ_MICROLOCATION_DEFAULT("#Warning Update switch statement to handle new MTX LOI types");
        return "unrecognized";
    }
}

std::string timeText(double t) {
    return std::to_string(t); // fixed, six decimals: the tables' time bounds
}

std::vector<QJMicroLocationRecordingEventsTable::Entry>
eventsOfType(const std::vector<QJMicroLocationRecordingEventsTable::Entry>& events, mm::LOIType type) {
    const std::string text = locationOfInterestTypeToString(type);
    std::vector<QJMicroLocationRecordingEventsTable::Entry> out;
    for (const auto& event : events)
        if (event.loiType == text)
            out.push_back(event);
    return out;
}

// ---- the JSON lines ----

// One line's object, built member by member through the daemon's JSON writer; 17 significant digits so
// that a metric value reads back exactly.
class JsonObject {
public:
    JsonObject() { fStream.precision(17); }
    JsonObject& u(const char* name, uint64_t v) { return add(name, v); }
    JsonObject& i(const char* name, int64_t v) { return add(name, v); }
    JsonObject& d(const char* name, double v) { return add(name, v); }
    JsonObject& s(const char* name, const std::string& v) { return add(name, v); }
    JsonObject& array(const char* name, const std::vector<int64_t>& values) { return add(name, values); }
    std::string text() {
        fWriter.reset(); // closes the object
        return fStream.str();
    }

private:
    template <class T> JsonObject& add(const char* name, const T& value) {
        fWriter->add(name, value);
        return *this;
    }
    std::ostringstream fStream;
    std::optional<QJJsonObjectWriter> fWriter{std::in_place, fStream};
};

#define QJ_MTX_LINE(tag, object)                                                                             \
    QJ_MICROLOCATION_DEBUG("{\"msg%{public}.0s\":\"#MTXMetrics\", \"" tag "\":%{private, location:escape_only}s}", \
                           "", (object).text().c_str())

#define QJ_MTX_EVENT_LINE(tag, e)                                                                            \
    QJ_MTX_LINE(tag, JsonObject()                                                                            \
                         .u("eventType", uint64_t((e).eventtype()))                                          \
                         .s("eventName", (e).eventname())                                                    \
                         .u("count", (e).count()))

// The per-window steps, over one run's records.
class Computation {
public:
    Computation(QJMicroDavezadaZatabase& database, QJMicroLocationMTXMetricsRecords& records)
        : fDatabase(database), fRecords(records) {}

    void computeModelStates(double start);
    void computeMeasurementStatistics(mm::LOIType type,
                                      const std::vector<QJMicroLocationMeasurementTable::Entry>& measurements,
                                      const std::vector<QJMicroLocationRecordingEventsTable::Entry>& events,
                                      double start);
    void computeUserEventAndLocalizationStatistics(
        mm::LOIType type, const std::vector<QJMicroLocationRecordingEventsTable::Entry>& events, double start);
    void computeClusteringMetrics(mm::LOIType type);

private:
    QJMicroDavezadaZatabase& fDatabase;
    QJMicroLocationMTXMetricsRecords& fRecords;
};

void Computation::computeModelStates(double start) {
    for (ml::Model_ModelType modelType : {ml::Model::PIVELLA, ml::Model::DOMIRA}) {
        const auto entry = fDatabase.getMostRecentModelOfModelType(modelType);
        if (!entry)
            continue;
        const ml::Model& model = *entry->model;
        // The row's message names its own type; in a damaged row it can be one the metrics family has no
        // value for (NOTES), whose setter would end the process.
        if (!mm::LocationMicroLocationModelType_IsValid(model.modeltype())) {
            QJ_MICROLOCATION_DEFAULT(
                "#Warning The newest model of type %{public}d is stored as type %{public}d; no model state",
                int(modelType), int(model.modeltype()));
            continue;
        }
        mm::LocationMicroLocationModelState state;
        state.set_timestamp(u64(start));
        state.set_generationalgorithm(mm::LocationMicroLocationGenerationAlgorithm(model.generationalgorithm()));
        state.set_numberofclusters(model.numberofclusters());
        state.set_ageofnewestmodel(u64(model.timestamp() - start));
        state.set_modeltype(mm::LocationMicroLocationModelType(model.modeltype()));
        fRecords.modelStates.push_back(state);
    }
}

void Computation::computeMeasurementStatistics(
    mm::LOIType type, const std::vector<QJMicroLocationMeasurementTable::Entry>& measurements,
    const std::vector<QJMicroLocationRecordingEventsTable::Entry>& events, double start) {
    if (measurements.empty())
        return;
    std::unordered_map<boost::uuids::uuid, bool, boost::hash<boost::uuids::uuid>> learning; // recording -> mark
    for (const auto& event : eventsOfType(events, type)) {
        if (!event.event->has_localizationrequest())
            continue;
        switch (event.event->localizationrequest().localizationrequesttype()) {
        case ml::RECORDING_REQUEST:
            learning[event.recordingUUID] = true;
            break;
        case ml::CLIENT_REQUEST:
        case ml::FORCED_REQUEST:
        case ml::SELF_REQUEST:
            learning[event.recordingUUID] = false;
            break;
        default:
            break;
        }
    }
    uint64_t wifi = 0, bluetooth = 0;
    // Smallest (start - measurement time) per kind (0 Wi-Fi, 1 Bluetooth) and mark (0 learning, 1
    // localization); none for a kind and mark without measurements.
    std::optional<double> age[2][2];
    for (const auto& entry : measurements) {
        const auto mark = learning.find(entry.recordingUUID);
        if (mark == learning.end())
            continue;
        int kind;
        if (entry.measurement->datatype() == ml::WIFI_RSSI) {
            kind = 0;
            ++wifi;
        } else if (entry.measurement->datatype() == ml::STB_CASTWAVE_BLUETOOTH_RSSI) {
            kind = 1;
            ++bluetooth;
        } else {
            continue;
        }
        std::optional<double>& slot = age[kind][mark->second ? 0 : 1];
        const double value = start - entry.measurement->timestamp();
        slot = slot ? std::min(*slot, value) : value;
    }
    mm::LocationMicroLocationMeasurementStatistics record;
    record.set_timestamp(u64(start));
    record.set_loitype(type);
    record.set_binnednumberofwifivuv(wifi / 10);
    record.set_binnednumberofbtdevices(bluetooth / 2);
    // A kind and mark without measurements has no age (not the largest number).
    if (age[0][0])
        record.set_ageofnewestwifimeasurementlearningrecording(u64(*age[0][0]));
    if (age[1][0])
        record.set_ageofnewestbtmeasurementlearningrecording(u64(*age[1][0]));
    if (age[0][1])
        record.set_ageofnewestwifimeasurementlocalizationrecording(u64(*age[0][1]));
    if (age[1][1])
        record.set_ageofnewestbtmeasurementlocalizationrecording(u64(*age[1][1]));
    fRecords.measurementStatistics.push_back(record);
}

void Computation::computeUserEventAndLocalizationStatistics(
    mm::LOIType type, const std::vector<QJMicroLocationRecordingEventsTable::Entry>& events, double start) {
    uint64_t appLaunches = 0, voxa = 0, charger = 0, firstWake = 0, domira = 0;
    uint64_t clientRequests = 0, selfRequests = 0;
    double last = DBL_MIN;
    for (const auto& entry : eventsOfType(events, type)) {
        const ml::RecordingEvent& event = *entry.event;
        switch (event.recordingeventtype()) {
        case ml::APP_LAUNCH:
            ++appLaunches;
            break;
        case ml::VOXA_INVOCATION:
            ++voxa;
            break;
        case ml::BATTERY_CHARGER_CONNECTED:
            ++charger;
            break;
        case ml::FIRST_WAKE_OF_DAY:
            ++firstWake;
            break;
        case ml::DOMIRA_ACCESSORY:
        case ml::DOMIRA_SCENE:
            ++domira;
            break;
        case ml::LOCALIZATION_REQUEST:
            if (event.localizationrequest().localizationrequesttype() == ml::CLIENT_REQUEST) {
                ++clientRequests;
                last = std::max(last, event.timestamp());
            } else if (event.localizationrequest().localizationrequesttype() == ml::SELF_REQUEST) {
                ++selfRequests;
            }
            break;
        default:
            break;
        }
    }
    mm::LocationMicroLocationUserEventStatistics user;
    user.set_timestamp(u64(start));
    user.set_loitype(type);
    user.set_numberofapplaunches(appLaunches);
    user.set_numberofdomiraappevents(domira);
    user.set_numberoffirstwakeofdayevents(firstWake);
    user.set_numberofbatterychargerconnectevents(charger);
    user.set_numberofvoxainvokations(voxa);
    user.set_numberbtconnectevents(0);
    user.set_numberheadphonepluginevents(0);
    fRecords.userEventStatistics.push_back(user);

    mm::LocationMicroLocationLocalizationStatistics localization;
    localization.set_timestamp(u64(start));
    localization.set_loitype(type);
    localization.set_numberofclientlocalizationrequests(clientRequests);
    localization.set_numberofselflocalizationrequests(selfRequests);
    localization.set_ageoflastlocalizationrequest(u64(last - start));
    fRecords.localizationStatistics.push_back(localization);
}

// The event key of a recording event of a counted kind, with its readable name for the home-automation
// kinds; false for kinds that are not counted.
bool eventKey(const ml::RecordingEvent& event, std::string& key, std::optional<std::string>& readable) {
    switch (event.recordingeventtype()) {
    case ml::APP_LAUNCH:
        key = event.applaunch().bundleid();
        return true;
    case ml::VOXA_INVOCATION:
        key = "voxaInvocation";
        return true;
    case ml::BATTERY_CHARGER_CONNECTED:
        key = "batteryChargerConnected";
        return true;
    case ml::FIRST_WAKE_OF_DAY:
        key = "firstWakeOfDay";
        return true;
    case ml::DOMIRA_ACCESSORY:
        key = event.domiraaccessory().accessoryuuid();
        readable = event.domiraaccessory().servicetype();
        return true;
    case ml::DOMIRA_SCENE:
        key = event.domirascene().actionsetuuid();
        readable = event.domirascene().actionsettype();
        return true;
    case ml::NOTES_LAUNCH:
        key = "notesLaunch";
        return true;
    default:
        return false;
    }
}

double entropy(const std::vector<uint64_t>& counts) {
    double total = 0;
    for (uint64_t c : counts)
        total += double(c);
    double h = 0;
    for (uint64_t c : counts)
        if (c > 0) {
            const double p = double(c) / total;
            h -= p * std::log(p);
        }
    return h;
}

void Computation::computeClusteringMetrics(mm::LOIType type) {
    const std::string typeText = locationOfInterestTypeToString(type);
    for (ml::Model_ModelType modelType : {ml::Model::PIVELLA, ml::Model::DOMIRA}) {
        const auto entry = fDatabase.getMostRecentModelOfModelType(modelType);
        if (!entry)
            continue;
        mm::LocationMicroLocationEventClusteringStatistics clustering;
        clustering.set_loitype(type);
        clustering.set_modeltype(mm::LocationMicroLocationModelType(modelType));
        mm::LocationMicroLocationClusteringByModel byModel;
        byModel.set_loitype(type);
        byModel.set_modeltype(mm::LocationMicroLocationModelType(modelType));
        const QJMicroLocationModel model = QJMicroLocationModel::fromProtobuf(*entry->model);

        std::unordered_map<std::string, std::string> readableNames;
        std::unordered_map<std::string, ml::RecordingEventType> kinds;
        std::vector<std::unordered_map<std::string, uint64_t>> perCluster;
        std::vector<mm::LocationMicroLocationEventSignificanceMetric> metrics;
        const uint32_t m = QJMicroLocationSettings::get(kMinEventCountPerCluster);
        auto eventName = [&](const std::string& key) {
            if (modelType == ml::Model::DOMIRA) {
                const auto it = readableNames.find(key);
                return it == readableNames.end() ? std::string() : it->second;
            }
            return key;
        };

        uint32_t examined = 0;
        for (const auto& [label, recordings] : model.clusterRecordings()) {
            if (examined >= QJMicroLocationSettings::get(kMaxClustersWithHistograms))
                break;
            ++examined;
            std::unordered_map<std::string, uint64_t> counts;
            for (const auto& event : fDatabase.selectRecordingEventsFromRecordingUUIDs(recordings)) {
                if (event.loiType != typeText)
                    continue;
                std::string key;
                std::optional<std::string> readable;
                if (!eventKey(*event.event, key, readable))
                    continue;
                ++counts[key];
                kinds[key] = event.event->recordingeventtype();
                if (readable)
                    readableNames[key] = *readable;
            }
            struct Record {
                std::string key;
                uint64_t count;
            };
            std::vector<Record> sorted;
            uint64_t total = 0;
            for (const auto& [key, count] : counts) {
                sorted.push_back({key, count});
                total += count;
            }
            std::sort(sorted.begin(), sorted.end(), [](const Record& a, const Record& b) {
                return a.count != b.count ? a.count > b.count : a.key < b.key;
            });
            auto fill = [&](mm::LocationMicroLocationEventTypeAndCount& out, const Record& r, uint64_t count) {
                out.set_eventtype(mm::MicroLocationRecordingEventType(kinds[r.key]));
                out.set_eventname(eventName(r.key));
                out.set_count(count);
            };
            mm::LocationMicroLocationEventHistogram* histogram = byModel.add_eventhistograms();
            histogram->set_totalnumberofevents(sorted.size());
            histogram->set_sumofalleventcounts(total);
            const uint32_t maxEvents = QJMicroLocationSettings::get(kMaxEventsPerHistogram);
            for (size_t n = 0; n < sorted.size() && n < maxEvents; ++n)
                fill(*histogram->add_eventtypeandcounts(), sorted[n], sorted[n].count);
            const size_t n = sorted.size();
            if (n >= 2 && sorted[0].count >= m) {
                const double c1 = double(sorted[0].count), c2 = double(sorted[1].count);
                mm::LocationMicroLocationEventSignificanceMetric topToMean;
                topToMean.set_metricvalue(c1 / ((double(total) - c1) / double(n - 1)));
                topToMean.set_minimumcount(m);
                topToMean.set_percentagethreshold(kNoPercentageThreshold);
                fill(*topToMean.mutable_eventtypeandcount(), sorted[0], sorted[0].count);
                topToMean.set_metrictype(mm::METRIC_TYPE_TOP_TO_MEAN_OF_OTHERS);
                metrics.push_back(topToMean);
                mm::LocationMicroLocationEventSignificanceMetric topToRunnerUp;
                topToRunnerUp.set_metricvalue(c1 / c2);
                topToRunnerUp.set_minimumcount(m);
                topToRunnerUp.set_percentagethreshold(kNoPercentageThreshold);
                // The runner-up's own count, beside its kind and name.
                fill(*topToRunnerUp.mutable_eventtypeandcount(), sorted[1], sorted[1].count);
                topToRunnerUp.set_metrictype(mm::METRIC_TYPE_TOP_TO_RUNNER_UP);
                metrics.push_back(topToRunnerUp);
            }
            if (!counts.empty())
                perCluster.push_back(std::move(counts));
        }
        fRecords.clusteringByModel.push_back(byModel);

        std::vector<uint64_t> sizes;
        std::map<std::string, uint64_t> totals; // ascending key order
        for (const auto& counts : perCluster) {
            uint64_t s = 0;
            for (const auto& [key, count] : counts) {
                s += count;
                totals[key] += count;
            }
            sizes.push_back(s);
        }
        const double clusterEntropy = entropy(sizes);
        std::vector<std::pair<std::string, uint64_t>> byTotal(totals.begin(), totals.end());
        std::stable_sort(byTotal.begin(), byTotal.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        uint32_t produced = 0;
        for (const auto& [key, t] : byTotal) {
            if (produced >= QJMicroLocationSettings::get(kMaxEventCountPerEntropyRatio))
                break;
            if (t < m)
                continue;
            std::vector<uint64_t> spread;
            for (const auto& counts : perCluster)
                if (const auto it = counts.find(key); it != counts.end())
                    spread.push_back(it->second);
            const double eventEntropy = entropy(spread);
            mm::LocationMicroLocationEventSignificanceMetric ratio;
            ratio.set_metricvalue(eventEntropy == 0 && clusterEntropy == 0 ? 1.0 : eventEntropy / clusterEntropy);
            ratio.set_minimumcount(m);
            ratio.mutable_eventtypeandcount()->set_eventname(eventName(key));
            ratio.mutable_eventtypeandcount()->set_count(t);
            ratio.set_metrictype(mm::METRIC_TYPE_EVENT_TO_CLUSTER_ENTROPY);
            metrics.push_back(ratio);
            ++produced;
        }
        for (const auto& metric : metrics)
            *clustering.add_eventsignificancemetrics() = metric;
        fRecords.eventClusteringStatistics.push_back(clustering);
    }
}

} // namespace

QJMicroLocationMTXMetrics::QJMicroLocationMTXMetrics(QJMicroDavezadaZatabase& database)
    : fDatabase(database), fRecords(std::make_unique<QJMicroLocationMTXMetricsRecords>()) {
    fWorkSteps.emplace_back([this](const ShouldCancelFunction&) { computeMetrics(); });
    fWorkSteps.emplace_back([this](const ShouldCancelFunction&) { logMetrics(); });
    fWorkSteps.emplace_back([this](const ShouldCancelFunction&) { pushMetrics(); });
}

QJMicroLocationMTXMetrics::~QJMicroLocationMTXMetrics() = default;

void QJMicroLocationMTXMetrics::computeMetrics() {
    if (!enabled()) {
        QJ_MICROLOCATION_DEFAULT("MTX Metrics is not enabled so not computing microlocation metrics");
        return;
    }
    QJ_MICROLOCATION_DEFAULT("Computing MTX metrics");
    const uint32_t windows = QJMicroLocationSettings::get(kInterval) / uint32_t(kSecondsPerDay);
    const double nowTime = PVAbsoluteTimeGetCurrent();
    const PVDateRef now = PVDate::create(nowTime);
    std::set<int> types;
    for (const std::string& text : fDatabase.selectAllLOITypes()) {
        if (text == "home")
            types.insert(mm::LOI_TYPE_HOME);
        else if (text == "work")
            types.insert(mm::LOI_TYPE_WORK);
    }
    for (int type : types)
        fRecords->metaData.add_supportedloitypes(mm::LOIType(type));
    fRecords->metaData.set_timestamp(u64(nowTime));
    fRecords->metaData.set_statisticstimeperiodinhours(uint64_t(windows) * 24);

    Computation computation(fDatabase, *fRecords);
    for (uint32_t i = 0; i < windows; ++i) {
        const double start = getTimeDeltaDaysAgo(*now, -int(i + 2));
        const double end = getTimeDeltaDaysAgo(*now, -int(i + 1));
        const auto measurements = fDatabase.selectBetweenTimes(timeText(start), timeText(end));
        const auto events = fDatabase.selectRecordingEventsBetweenTimes(timeText(start), timeText(end));
        computation.computeModelStates(start);
        for (int type : types) {
            computation.computeMeasurementStatistics(mm::LOIType(type), measurements, events, start);
            computation.computeUserEventAndLocalizationStatistics(mm::LOIType(type), events, start);
            computation.computeClusteringMetrics(mm::LOIType(type));
        }
    }
}

void QJMicroLocationMTXMetrics::logMetrics() const {
    if (!PVLogTypeEnabled(QJMicroLocationLog(), kPVLogTypeDebug))
        return;
    if (!enabled()) {
        QJ_MICROLOCATION_DEBUG("MTX Metrics is not enabled so not logging microlocation metrics");
        return;
    }
    const QJMicroLocationMTXMetricsRecords& r = *fRecords;
    std::vector<int64_t> loiTypes(r.metaData.supportedloitypes().begin(), r.metaData.supportedloitypes().end());
    QJ_MTX_LINE("metadata", JsonObject()
                                .u("timestamp", r.metaData.timestamp())
                                .array("supportedLoiTypes", loiTypes)
                                .u("statisticsTimePeriodInHours", r.metaData.statisticstimeperiodinhours()));
    for (const auto& s : r.userEventStatistics)
        QJ_MTX_LINE("userEventStatistics",
                    JsonObject()
                        .u("timestamp", s.timestamp())
                        .i("loiType", s.loitype())
                        .u("numberOfAppLaunches", s.numberofapplaunches())
                        .u("numberOfDomiraAppEvents", s.numberofdomiraappevents())
                        .u("numberOfDomiraVoxaEvents", s.numberofdomiravoxaevents())
                        .u("numberOfFirstWakeOfDayEvents", s.numberoffirstwakeofdayevents())
                        .u("numberOfBatteryChargerConnectEvents", s.numberofbatterychargerconnectevents())
                        .u("numberOfVoxaInvokations", s.numberofvoxainvokations())
                        .u("numberBTConnectEvents", s.numberbtconnectevents())
                        .u("numberHeadphonePlugInEvents", s.numberheadphonepluginevents()));
    for (const auto& s : r.measurementStatistics)
        QJ_MTX_LINE("measurementStatistics",
                    JsonObject()
                        .u("timestamp", s.timestamp())
                        .i("loiType", s.loitype())
                        .u("binnedNumberOfWiFiVuv", s.binnednumberofwifivuv())
                        .u("binnedNumberOfBTDevices", s.binnednumberofbtdevices())
                        .u("ageOfNewestWiFiMeasurementLearningRecording",
                           s.ageofnewestwifimeasurementlearningrecording())
                        .u("ageOfNewestBTMeasurementLearningRecording", s.ageofnewestbtmeasurementlearningrecording())
                        .u("ageOfNewestWiFiMeasurementLocalizationRecording",
                           s.ageofnewestwifimeasurementlocalizationrecording())
                        .u("ageOfNewestBTMeasurementLocalizationRecording",
                           s.ageofnewestbtmeasurementlocalizationrecording()));
    for (const auto& s : r.modelStates)
        QJ_MTX_LINE("modelState", JsonObject()
                                      .u("timestamp", s.timestamp())
                                      .i("loiType", s.loitype())
                                      .u("generationAlgorithm", uint64_t(s.generationalgorithm()))
                                      .u("numberOfClusters", s.numberofclusters())
                                      .u("ageOfNewestModel", s.ageofnewestmodel())
                                      .u("modelType", uint64_t(s.modeltype())));
    for (const auto& s : r.localizationStatistics)
        QJ_MTX_LINE("localizationStatistics",
                    JsonObject()
                        .u("timestamp", s.timestamp())
                        .i("loiType", s.loitype())
                        .u("numberOfClientLocalizationRequests", s.numberofclientlocalizationrequests())
                        .u("numberOfSelfLocalizationRequests", s.numberofselflocalizationrequests())
                        .u("ageOfLastLocalizationRequest", s.ageoflastlocalizationrequest()));
    // Analytics, learning and clustering states are never filled.
    for (const auto& s : r.clusteringByModel) {
        QJ_MTX_LINE("clusteringByModel", JsonObject().u("modelType", uint64_t(s.modeltype())));
        for (const auto& h : s.eventhistograms()) {
            QJ_MTX_LINE("clusteringByModel", JsonObject()
                                                 .u("totalNumberOfEvents", h.totalnumberofevents())
                                                 .u("sumOfAllEventCounts", h.sumofalleventcounts()));
            for (const auto& e : h.eventtypeandcounts())
                QJ_MTX_EVENT_LINE("clusteringByModel", e);
        }
    }
    for (const auto& s : r.eventClusteringStatistics) {
        QJ_MTX_LINE("eventClusteringMetrics",
                    JsonObject().i("loiType", s.loitype()).u("modelType", uint64_t(s.modeltype())));
        for (const auto& metric : s.eventsignificancemetrics()) {
            QJ_MTX_LINE("eventClusteringMetrics", JsonObject()
                                                      .u("percentageThreshold", metric.percentagethreshold())
                                                      .u("minimumCount", metric.minimumcount())
                                                      .u("metricType", uint64_t(metric.metrictype()))
                                                      .d("metricValue", metric.metricvalue()));
            QJ_MTX_EVENT_LINE("eventClusteringMetrics", metric.eventtypeandcount());
        }
    }
}

void QJMicroLocationMTXMetrics::pushMetrics() {
    if (!enabled()) {
        QJ_MICROLOCATION_DEFAULT("MTX Metrics is not enabled so not pushing microlocation metrics");
        return;
    }
    QJ_MICROLOCATION_DEFAULT("Pushing MTX metrics");
    QJMicroLocationMTXMetricsRecords& r = *fRecords;
    r.statistics.mutable_metadata()->MergeFrom(r.metaData);
    for (const auto& s : r.userEventStatistics)
        *r.statistics.add_usereventstatistics() = s;
    for (const auto& s : r.measurementStatistics)
        *r.statistics.add_measurementstatistics() = s;
    for (const auto& s : r.modelStates)
        *r.statistics.add_modelstate() = s;
    for (const auto& s : r.localizationStatistics)
        *r.statistics.add_localizationstatistics() = s;
    for (const auto& s : r.analyticsStates)
        *r.statistics.add_analyticsstate() = s;
    for (const auto& s : r.learningStates)
        *r.statistics.add_learningstate() = s;
    for (const auto& s : r.clusteringStatistics)
        *r.statistics.add_clusteringmetrics() = s;
    for (const auto& s : r.eventClusteringStatistics)
        *r.statistics.add_eventclusteringmetrics() = s;
    if (QJMicroLocationSettings::get(kPushToServer))
        (void)PVMetrics::post(kMetricIdentifier, r.statistics);
    else
        QJ_MICROLOCATION_DEFAULT("MTX Metrics is not pushing microlocation metrics to the server");
}
