#pragma once
// QJTilesQueryRequest: one request message of the tiles query service, decoded from its dictionary
// (outside input: another process sends it). Keys, each optional: "requestType", "notificationType",
// "dataType" (strings; absent or not a string reads as empty), "lat", "lon" (degrees) and "radius"
// (metres). An absent number reads as not-a-number (the request's own meaning: "no point", "the default
// radius"); a number that is present must be a finite number in range (latitude -90..90, longitude
// -180..180, radius 0..kMaximumRadius), else the request is refused ("rc.error"). Plain value.
//
// On the wire (QJConnectionMessage): a request is any named message whose payload is that dictionary;
// the answer is its reply when the request asked for one, else a message "reply". The service sends of
// itself "notification" (availability changed) and "appsForArea" (the apps around a queried point).
#include "Platform/Core/PVDictionary.h"

#include <string>

constexpr const char* kQJTilesQueryServiceName = "com.veltrix.vantaged.QJTilesManagerClient";
constexpr const char* kQJTilesQueryReconnectNotification =
    "com.veltrix.vantaged.QJTilesManagerClient.reconnect";
constexpr const char* kQJTilesQueryMessageReply = "reply";
constexpr const char* kQJTilesQueryMessageNotification = "notification";
constexpr const char* kQJTilesQueryMessageAppsResult = "appsForArea";
constexpr const char* kQJTilesQueryReturnCodeKey = "rc";
constexpr const char* kQJTilesQueryDataTypeKey = "dataType";
constexpr const char* kQJTilesQueryNotificationTypeKey = "notificationType";
constexpr const char* kQJTilesQueryOk = "rc.ok";
constexpr const char* kQJTilesQueryError = "rc.error";
constexpr const char* kQJTilesQueryNotAuthorized = "rc.not_authorized";
constexpr const char* kQJTilesQueryRequestRegister = "requestType.register";
constexpr const char* kQJTilesQueryRequestUnregister = "requestType.unregister";
constexpr const char* kQJTilesQueryRequestQuery = "requestType.query";
constexpr const char* kQJTilesQueryRequestPrecache = "requestType.precache";
constexpr const char* kQJTilesQueryNotificationAvailabilityChanged = "notification.app.availability.changed";
constexpr const char* kQJTilesQueryDataTypeAvailability = "dataType.apps_availability";
constexpr const char* kQJTilesQueryDataTypeApps = "dataType.apps";

struct QJTilesQueryRequest {
    static constexpr double kMaximumRadius = 100000; // m

    std::string requestType;
    std::string notificationType;
    std::string dataType;
    double latitude = 0;
    double longitude = 0;
    double radius = 0;
    bool valid = false;
    std::string error; // why the request was refused

    static QJTilesQueryRequest decode(const PVDictionary& message);
};
