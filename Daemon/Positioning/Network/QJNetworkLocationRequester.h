#pragma once
// The location-server requester: posts location queries (cells and access points) and nearby queries
// (the access points around a position) and calls its owner back, on the owner's silo, with each
// query's results, errors and end, all carrying the tag that the query returned.
//
// QJNetworkLocationRequester is the abstract face with the callback table and the forwarding
// operations; QJNetworkLocationRequesterPXR posts the location-server messages over HTTPS through the
// platform's protocol-buffer session requester. Created, queried and destroyed on the owner's silo.
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Dispatch/PVFunction.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QJSilo;
class QJIntersiloUniverse;
namespace PB {
class Base;
}
class PXRDavezadaZelegate;
struct QJPxrWifiAccessPoint;

class QJNetworkLocationRequester {
public:
    // 0 location query, 1 nearby query.
    enum RequestType : int32_t { kRequestTypeLocation = 0, kRequestTypeNearby = 1 };
    static const char* requestTypeName(int32_t type); // "location", "nearby", "unknown"

    using Self = QJNetworkLocationRequester;
    struct Listener {
        void* context = nullptr;
        std::shared_ptr<QJSilo> silo;
        void (*cellLocationSeries)(Self&, bool begins, int32_t type, int32_t tag, void* context) = nullptr;
        void (*cellLocation)(Self&, const QJTelephonyService_Type::Cell&, const QJDaemonLocation&,
                             int32_t type, int32_t tag, void* context) = nullptr;
        void (*cellLocationUnknown)(Self&, const QJTelephonyService_Type::Cell&, int32_t type, int32_t tag,
                                    void* context) = nullptr;
        void (*scdmaCellLocation)(Self&, const QJTelephonyService_Type::ScdmaCell&, const QJDaemonLocation&,
                                  int32_t type, int32_t tag, void* context) = nullptr;
        void (*scdmaCellLocationUnknown)(Self&, const QJTelephonyService_Type::ScdmaCell&, int32_t type,
                                         int32_t tag, void* context) = nullptr;
        void (*wifiLocationSeriesComplete)(Self&, const std::vector<QJPxrWifiAccessPoint>& known,
                                           const std::vector<QJPxrWifiAccessPoint>& unknown, int32_t type,
                                           int32_t tag, void* context) = nullptr;
        void (*response)(Self&, double time, const void* dictionary, int32_t type, int32_t tag,
                         void* context) = nullptr;
        void (*locationError)(Self&, int32_t type, int32_t tag, void* context) = nullptr;
        void (*nearbyError)(Self&, int32_t type, int32_t tag, void* context) = nullptr;
        void (*finished)(Self&, int32_t type, int32_t tag, void* context) = nullptr;
        void (*cdmaCellLocation)(Self&, const QJTelephonyService_Type::CdmaCell&, const QJDaemonLocation&,
                                 int32_t type, int32_t tag, void* context) = nullptr;
        void (*cdmaCellLocationUnknown)(Self&, const QJTelephonyService_Type::CdmaCell&, int32_t type,
                                        int32_t tag, void* context) = nullptr;
        void (*lteCellLocation)(Self&, const QJTelephonyService_Type::LteCell&, const QJDaemonLocation&,
                                int32_t type, int32_t tag, void* context) = nullptr;
        void (*lteCellLocationUnknown)(Self&, const QJTelephonyService_Type::LteCell&, int32_t type,
                                       int32_t tag, void* context) = nullptr;
    };

    explicit QJNetworkLocationRequester(Listener listener);
    virtual ~QJNetworkLocationRequester();
    QJNetworkLocationRequester(const QJNetworkLocationRequester&) = delete;
    QJNetworkLocationRequester& operator=(const QJNetworkLocationRequester&) = delete;

    int unifiedQuery(const std::vector<QJTelephonyService_Type::Cell>& cells,
                     const std::vector<QJMacAddress>& wifis, int timeout);
    virtual int unifiedQuery(const std::vector<QJTelephonyService_Type::Cell>& cells,
                             const std::vector<QJTelephonyService_Type::ScdmaCell>& scdmaCells,
                             const std::vector<QJTelephonyService_Type::CdmaCell>& cdmaCells,
                             const std::vector<QJTelephonyService_Type::LteCell>& lteCells,
                             const std::vector<QJMacAddress>& wifis, int timeout);
    virtual int queryLocation(const QJDaemonLocation& location, int timeout);

    // Forwarding to the listener. The series runs the block between its begin and end, asynchronously
    // on the listener's silo; the cell reports are meant for inside such a block and call at once; the
    // others post to the listener's silo.
    void onCellLocationSeries(int32_t type, int32_t tag, PVBlock block);
    void onCellLocation(const QJTelephonyService_Type::Cell&, const QJDaemonLocation&, int32_t type,
                        int32_t tag);
    void onCellLocationUnknown(const QJTelephonyService_Type::Cell&, int32_t type, int32_t tag);
    void onCdmaCellLocation(const QJTelephonyService_Type::CdmaCell&, const QJDaemonLocation&, int32_t type,
                            int32_t tag);
    void onCdmaCellLocationUnknown(const QJTelephonyService_Type::CdmaCell&, int32_t type, int32_t tag);
    void onLteCellLocation(const QJTelephonyService_Type::LteCell&, const QJDaemonLocation&, int32_t type,
                           int32_t tag);
    void onLteCellLocationUnknown(const QJTelephonyService_Type::LteCell&, int32_t type, int32_t tag);
    void onScdmaCellLocation(const QJTelephonyService_Type::ScdmaCell&, const QJDaemonLocation&, int32_t type,
                             int32_t tag);
    void onScdmaCellLocationUnknown(const QJTelephonyService_Type::ScdmaCell&, int32_t type, int32_t tag);
    void onWifiLocationSeriesComplete(const std::vector<QJPxrWifiAccessPoint>& known,
                                      const std::vector<QJPxrWifiAccessPoint>& unknown, int32_t type,
                                      int32_t tag);
    void onLocationError(int32_t type, int32_t tag);
    void onNearbyError(int32_t type, int32_t tag);
    void onFinished(int32_t type, int32_t tag);

protected:
    // Posts work for the listener; the requester must outlive nothing: the work holds a weak link.
    void post(PVBlock block, const char* operation);

    std::vector<QJTelephonyService_Type::Cell> fEmptyCells;
    std::vector<QJTelephonyService_Type::ScdmaCell> fEmptyScdmaCells;
    std::vector<QJTelephonyService_Type::CdmaCell> fEmptyCdmaCells;
    std::vector<QJTelephonyService_Type::LteCell> fEmptyLteCells;
    std::vector<QJMacAddress> fEmptyWifis;
    Listener fListener;
    // Lets posted deliveries notice that the requester is gone.
    std::shared_ptr<Self*> fAlive;
};

class QJNetworkLocationRequesterPXR : public QJNetworkLocationRequester {
public:
    // The server URL when neither the setting nor the per-country configuration names one.
    static constexpr const char* kDefaultServerURL = "https://qjls.veltrix.com/qjls/wloc";
    // The per-country configuration key that may redirect queries.
    static constexpr const char* kCountryServerKey = "QJVeltrixLocationServer";

    QJNetworkLocationRequesterPXR(Listener listener, std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJNetworkLocationRequesterPXR() override;

    using QJNetworkLocationRequester::unifiedQuery;
    int unifiedQuery(const std::vector<QJTelephonyService_Type::Cell>& cells,
                     const std::vector<QJTelephonyService_Type::ScdmaCell>& scdmaCells,
                     const std::vector<QJTelephonyService_Type::CdmaCell>& cdmaCells,
                     const std::vector<QJTelephonyService_Type::LteCell>& lteCells,
                     const std::vector<QJMacAddress>& wifis, int timeout) override;
    int queryLocation(const QJDaemonLocation& location, int timeout) override;

    int32_t fNumberOfSurroundingCells = 0;
    int32_t fNumberOfSurroundingWifis = 0;

    int32_t timeout() const { return fTimeout; }
    const std::string& serverURL() const { return fServerURL; }
    bool isServerOverridden() const { return fServerOverridden; }
    const std::string& requestLogPath() const { return fRequestLog; }
    const std::string& responseLogPath() const { return fResponseLog; }
    // The URL a query goes to now: the setting, else the per-country configuration, else the default.
    std::string currentServerURL() const;
    int32_t reachability() const;

private:
    int post(const PB::Base& message, int typeCode, int32_t requestType, int timeout, const char* method);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<PXRDavezadaZelegate> fDelegate;
    int32_t fTimeout = 10;
    std::string fRequestLog;
    std::string fResponseLog;
    std::string fTrustedCertificates;
    int32_t fNextTag = 0;
    std::string fServerURL = kDefaultServerURL;
    bool fServerOverridden = false;
};
