// Authorization prompts and the location-services prompt: which alert a request brings up, its texts
// (the daemon's string table, the application's display name and purpose strings), and what its answer
// stores. Alerts go through Platform/Alerts; answers come back on the main run loop and are handed to
// the client manager's silo.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/Localization/QJLocalization.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Core/PVBundle.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <cstdint>
#include <mutex>

namespace {

using Name = QJClientManager_Type::Name;
// Handed to openPreferences when the re-enable alert is answered with its button 1.
constexpr const char* kLocationSettingsURL = "prefs:root=Privacy&path=LOCATION";

// A key without a text gives an empty string, not the key itself, so a missing entry shows up as
// an empty header or button.
std::string localized(const char* key) {
    PVStringRef value = QJLocalization::instance().copyString(PVString::create(key));
    return value ? value->str() : std::string();
}

// A localized format with object arguments: "%@" in order, "%1$@" by position, "%%" a percent sign.
std::string formatted(const std::string& format, const std::vector<std::string>& arguments) {
    // Argument text goes straight to the output and is not scanned again, so a display name that
    // contains "%@" is shown as it is. Positional placeholders do not move next: with arguments a
    // and b, "%1$@ %@" gives "a a".
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        // A percent sign at the very end has nothing after it to look at and is copied as plain
        // text.
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (format[i + 1] == '@') {
            // A placeholder beyond the last argument disappears from the output instead of reading
            // past the vector.
            if (next < arguments.size())
                out += arguments[next++];
            ++i;
        } else if (i + 3 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9' &&
                   format[i + 2] == '$' && format[i + 3] == '@') {
            // Positions count from 1 in the text and from 0 in the vector: "%2$@" takes
            // arguments[1]. The step of 3 below plus the loop's own increment passes all four
            // characters.
            const size_t index = size_t(format[i + 1] - '1');
            if (index < arguments.size())
                out += arguments[index];
            i += 3;
        } else {
            // With an unknown sequence just the percent sign is copied here; the next character
            // takes its own turn in the loop, so "%d" comes out unchanged.
            out += format[i];
        }
    }
    return out;
}

// An application's own text shown in a system alert: control characters go (a line break becomes a
// blank) and the text is cut to kMaxPurposeBytes on a character boundary.
std::string sanitizedPurpose(const std::string& text) {
    std::string out;
    // The bytes are read as unsigned so that those of a multi-byte UTF-8 character, 0x80 and up,
    // pass the 0x20 test below. As signed values they would be negative and be dropped.
    for (unsigned char c : text) {
        if (c == '\n' || c == '\r' || c == '\t')
            out += ' ';
        else if (c >= 0x20 && c != 0x7F)
            out += char(c);
    }
    if (out.size() > QJClientManager::kMaxPurposeBytes) {
        size_t cut = QJClientManager::kMaxPurposeBytes;
        // UTF-8 continuation bytes have the form 10xxxxxx, which the mask 0xC0 turns into 0x80.
        // While the first byte to be cut off is one of these, the cut moves back to the lead byte,
        // so a character that straddles the limit is dropped whole. If a two-byte character starts
        // one byte before the limit, the result is one byte shorter than the limit. out[cut] is in
        // range because the text is longer than the limit here.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

// Absent and empty texts both come back as an empty string, which the callers take as the sign to
// try their next source.
std::string bundleText(const PVBundleRef& bundle, const char* key) {
    PVStringRef value = QJLocalization::instance().copyStringFromBundle(bundle, PVString::create(key));
    return value ? value->str() : std::string();
}

// A usage text of the application's bundle: under the name the prompt asks for ("QJLocation..."), else
// under the platform's name for it ("PVLocation..."), the one installed apps carry and the session's
// registration counts.
std::string usageText(const PVBundleRef& bundle, const std::string& key) {
    std::string value = bundleText(bundle, key.c_str());
    // The first two characters are swapped: "QJLocationUsageDescription" is looked up again as
    // "PVLocationUsageDescription". A key without the QJ prefix gets no second try.
    if (value.empty() && key.rfind("QJ", 0) == 0)
        value = bundleText(bundle, ("PV" + key.substr(2)).c_str());
    return value;
}

// The companion placeholder of a watch extension: the registry's record of the plug-in.
std::string placeholderBundlePath(const std::string& pluginIdentifier) {
    auto record = PVAppRegistry::plugInWithIdentifier(pluginIdentifier);
    return record ? record->path : std::string();
}

// Returns an empty path when the registry has no record; copyClientPurpose and
// displayNameFromBundlePath both test for that before opening a bundle.
std::string bundlePathForIdentifier(const std::string& identifier) {
    auto record = PVAppRegistry::bundleWithIdentifier(identifier);
    return record ? record->path : std::string();
}

// The bundle's localized display name, else its name; none without either.
bool displayNameFromBundlePath(const std::string& path, std::string& out) {
    if (path.empty())
        return false;
    PVBundleRef bundle = PVBundle::create(path);
    if (!bundle)
        return false;
    // out is overwritten before success is known, so a caller has to go by the return value and
    // not by what out held before.
    out = bundleText(bundle, "PVBundleDisplayName");
    if (!out.empty())
        return true;
    PVLOG_DEFAULT(QJClientManagerLog(), "#warning could not get localized string '%{public}s'!",
                  "PVBundleDisplayName");
    // The cast guards against a value in the info dictionary that is not a string; such a value
    // counts as no name.
    if (auto name = PVCast<PVString>(bundle->valueForInfoDictionaryKey("PVBundleName"));
        name && !name->str().empty()) {
        out = name->str();
        return true;
    }
    PVLOG_ERROR(
        QJClientManagerLog(),
        "could not get UN localized bundle name from bundle at '%{public}s'; soup cannot be given to them.",
        path.c_str());
    return false;
}

// Guards the URL list below, separately from the notifier mutex that the alert handlers already
// hold when they call openPreferences.
std::mutex gOpenedMutex;
std::vector<std::string>& openedURLs() {
    static std::vector<std::string> urls;
    return urls;
}

} // namespace

// Allows one request in flight for each client object: the mark has to be down on entry. The
// answer handlers lower it through getAndClearAuthorizationRequested.
void QJClientManagerLocationClient::setAuthorizationRequested(RequestType type) {
    PV_ASSERT_MSG(!fAuthorizationRequested, "an authorization request is already in flight");
    fAuthorizationRequested = true;
    fRequestTypeInFlight = type;
}

// Hands out the request type once and leaves the invalid type behind, so a second call without a
// new request gives AuthorizationRequestTypeInvalid, which onClientUserNotification answers by
// logging and storing nothing.
QJClientManagerLocationClient::RequestType
QJClientManagerLocationClient::getAndClearAuthorizationRequested() {
    fAuthorizationRequested = false;
    return std::exchange(fRequestTypeInFlight, QJClientManager_Type::AuthorizationRequestTypeInvalid);
}

// Returns at once with the result that holds now; it does not wait for the user. The checks run
// from the strongest reason not to ask to the weakest: an earlier denial, restrictions, location
// services switched off, and last the application's own prompt. An answer comes later through
// onClientUserNotification or onClientPrefsNotification.
QJClientRegistrationResult QJClientManager::requestClientAuthorization(QJClientManagerLocationClient* client,
                                                                       RequestType type) {
    MutexLock lock(QJNotifier::mutex());
    const Name name = client->getClientName();
    const QJClientRegistrationResult staticResult = getClientStaticRegistrationResult(name, client);
    // Taken before any check, so the mark is used up even when one of the early returns below ends
    // the request.
    const bool show = client->getAndClearShowLocationPrompt();

    // A denied client is not asked again, unless the show mark was set and the client may bring up
    // prompts.
    if (staticResult == kQJClientRegistrationResultFailedUserDenied &&
        !(show && client->allowsLocationPrompts()))
        return kQJClientRegistrationResultFailedUserDenied;

    // Under restrictions no alert goes up. A client whose effective result is already a grant
    // keeps it; the others are denied.
    if (fStateTracker->locationRestricted()) {
        const QJClientRegistrationResult effective = getClientEffectiveRegistrationResult(name, client);
        if (effective == kQJClientRegistrationResultAllowedAlways ||
            effective == kQJClientRegistrationResultAllowedWhenInUse)
            return effective;
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "location services settings are frozen by restrictions - denying %{public}s",
                      name.displayName().c_str());
        return kQJClientRegistrationResultFailedUserDenied;
    }

    // The status is a number and not a plain flag: 0 takes this branch, and further down just 1
    // lets an authorization prompt go up. Another value ends in the static result without an
    // alert.
    if (fStateTracker->locationServicesEnabledStatus() == 0) {
        if (!client->allowsLocationPrompts())
            return kQJClientRegistrationResultFailedUserDenied;
        // The show mark skips both limits. Without it the client needs its one-time permission for
        // this prompt, which is used up by asking, and must be below the limit for its name: with
        // a limit of 2, stored counts of 0 and 1 still prompt and 2 does not.
        if (!show) {
            if (!client->getAndClearEnablePromptAllowed())
                return kQJClientRegistrationResultFailedUserDenied;
            if (getPromptedSettingsCount(name) >= fNumEnablePromptsPerApplication)
                return kQJClientRegistrationResultFailedUserDenied;
        }
        if (hasClientUserNotification(name)) {
            PVLOG_DEFAULT(QJClientManagerLog(), "already presenting re-enable prompt for %s",
                          name.displayName().c_str());
            return kQJClientRegistrationResultFailedUserDenied;
        }
        PVLOG_DEFAULT(QJClientManagerLog(), "presenting re-enable prompt for %s", name.displayName().c_str());
        // Zero means no alert was posted, and then nothing may be recorded: no answer would come
        // to clear it. The request is denied either way, since services are still off while the
        // alert is up.
        if (uint64_t notification = createAndPostClientPrefsNotification(name))
            postAlert(client, type, notification);
        return kQJClientRegistrationResultFailedUserDenied;
    }

    // Three results go on to a prompt. AllowedWhenInUse can still be raised to always, and
    // FailedUserDenied gets this far just with the show mark, as the first check returned the
    // rest. Others, AllowedAlways among them, are final here.
    if (staticResult != kQJClientRegistrationResultAllowedWhenInUse &&
        staticResult != kQJClientRegistrationResultFailedUserDenied &&
        staticResult != kQJClientRegistrationResultFailedUnavailable)
        return staticResult;
    if (hasClientUserNotification(name)) {
        PVLOG_DEFAULT(QJClientManagerLog(), "%s authorization in progress", name.displayName().c_str());
        return staticResult;
    }
    if (fStateTracker->locationServicesEnabledStatus() != 1)
        return staticResult;

    switch (type) {
    case QJClientManager_Type::AuthorizationRequestTypeWhenInUse:
    case QJClientManager_Type::AuthorizationRequestTypeAlways:
    case QJClientManager_Type::AuthorizationRequestTypeUpgradeToAlways:
        PVLOG_DEFAULT(QJClientManagerLog(), "request type %d for %s", int(type), name.displayName().c_str());
        // The alert is posted before postAlert records it. The mutex held since the start of this
        // method makes the handler wait, so even a very quick answer finds its client.
        if (uint64_t notification =
                createAndPostClientUserNotification(name, type, &QJClientManager::onClientUserNotification))
            postAlert(client, type, notification);
        break;
    case QJClientManager_Type::AuthorizationRequestTypeLegacyOnDemand:
        PVLOG_DEFAULT(
            QJClientManagerLog(),
            "#Notice ERROR: %{public}s is depending on legacy on-demand authorization, which is not "
            "supported for new apps",
            name.displayName().c_str());
        break;
    case QJClientManager_Type::AuthorizationRequestTypeLocationServices:
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "Client %s requested a big switch prompt, but the big switch is already on",
                      name.displayName().c_str());
        break;
    default:
        PVLOG_ERROR(QJClientManagerLog(), "Unrecognized/invalid request type: %{public}d", int(type));
        break;
    }
    // Still the result from before the prompt, also when an alert has just gone up.
    return staticResult;
}

// Ties a posted alert to its client: the type in flight tells onClientUserNotification how to read
// the buttons, and the map entry leads from the alert back to the client. The map holds a plain
// pointer, so the entry must be gone before the client is; cancelClientNotification removes it.
void QJClientManager::postAlert(QJClientManagerLocationClient* client, RequestType type,
                                uint64_t notification) {
    client->setAuthorizationRequested(type);
    fUserNotifications[client] = notification;
    QJClientManager_Type::NotificationData data;
    data.name = client->getClientName();
    notifyClientsWithData(QJClientManager_Type::kNotificationClientAuthorizationChanged, data, false);
}

uint64_t QJClientManager::postNotification(PVAlerts::Alert& alert, NotificationHandler handler, bool prefs,
                                           const Name& name) {
    alert.holdUntilSetupFinished = true;
    // The answer can come long after the post, when the manager may be gone. The block therefore
    // carries a weak reference and tests it on the silo, right before this is used. The silo is
    // captured as a shared pointer, so it stays valid for the hop.
    std::weak_ptr<bool> alive = fAlive;
    std::shared_ptr<QJSilo> silo = QJNotifier::universe()->silo();
    // The answer arrives on the main run loop and is handled on the client manager's silo.
    const uint64_t notification =
        PVAlerts::post(alert, [this, alive, silo, handler](uint64_t id, uint32_t flags) {
            // Captures copies, since the outer block and its parameters may be gone by the time
            // the silo runs this.
            silo->async([this, alive, handler, id, flags] {
                if (auto live = alive.lock(); live && *live)
                    (this->*handler)(id, flags);
            });
        });
    if (!notification)
        PVLOG_ERROR(QJClientManagerLog(),
                    prefs ? "Could not create client prefs notification for %{public}s"
                          : "Could not create client user notification for %{public}s",
                    name.displayName().c_str());
    return notification;
}

// Returns the alert's number, or 0 when nothing was posted: no display name, a type without a
// prompt, or a failed post. The position of a text in alert.buttons is the response number that
// comes back, so the button order here and the switch in onClientUserNotification have to change
// together.
uint64_t QJClientManager::createAndPostClientUserNotification(const Name& name, RequestType type,
                                                              NotificationHandler handler) {
    std::string displayName;
    if (!copyClientLocalizedDisplayName(name, displayName))
        return 0;
    PVAlerts::Alert alert;
    alert.flags = PVAlerts::kFlagNoDefaultButton;
    std::string message;
    bool hasMessage = false;
    switch (type) {
    case QJClientManager_Type::AuthorizationRequestTypeWhenInUse:
        alert.header = formatted(localized("LOCATION_CLIENT_PERMISSION_WHENINUSE"), {displayName});
        hasMessage = copyClientPurpose(name, kQJClientRegistrationResultAllowedWhenInUse, false, message);
        // Position 0 stays empty: 1 denies and 2 grants when-in-use.
        alert.buttons = {"", localized("DONT_ALLOW"), localized("LOCATION_CLIENT_PERMISSION_OK")};
        break;
    case QJClientManager_Type::AuthorizationRequestTypeAlways:
        alert.header = formatted(localized("LOCATION_CLIENT_PERMISSION"), {displayName});
        hasMessage = copyClientPromptMessage(name, message);
        // All three positions are in use: 0 denies, 1 grants when-in-use, 2 grants always.
        alert.buttons = {localized("LOCATION_CLIENT_PERMISSION_NEVER_BUTTON"),
                         localized("LOCATION_CLIENT_PERMISSION_WHENINUSE_BUTTON"),
                         localized("LOCATION_CLIENT_PERMISSION_ALWAYS_BUTTON")};
        break;
    case QJClientManager_Type::AuthorizationRequestTypeUpgradeToAlways:
        alert.header =
            formatted(localized("LOCATION_CLIENT_PERMISSION_UPGRADE_WHENINUSE_ALWAYS"), {displayName});
        hasMessage = copyClientPromptMessage(name, message);
        // Position 1 keeps the present grant and stores nothing; 2 raises it to always.
        alert.buttons = {"", localized("LOCATION_CLIENT_PERMISSION_WHENINUSE_BUTTON"),
                         localized("LOCATION_CLIENT_PERMISSION_ALWAYS_BUTTON")};
        break;
    default:
        return 0;
    }
    // A missing purpose text does not stop the prompt; the alert goes up with its header and
    // buttons alone.
    if (hasMessage)
        alert.message = message;
    else
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#Warning, unable to copy purpose string from client %{public}s, %d",
                      name.displayName().c_str(), int(type));
    return postNotification(alert, handler, false, name);
}

uint64_t QJClientManager::createAndPostClientPrefsNotification(const Name& name) {
    std::string displayName;
    if (!copyClientLocalizedDisplayName(name, displayName))
        return 0;
    PVAlerts::Alert alert;
    alert.header = formatted(localized("LOCATION_DISABLED"), {displayName});
    // Here position 0 is cancel and 1 is settings, the response onClientPrefsNotification checks
    // for before it opens the preferences.
    alert.buttons = {localized("LOCATION_DISABLED_CANCEL"), localized("LOCATION_DISABLED_SETTINGS"), ""};
    alert.flags = 0;
    return postNotification(alert, &QJClientManager::onClientPrefsNotification, true, name);
}

void QJClientManager::onClientUserNotification(uint64_t notification, uint32_t flags) {
    MutexLock lock(QJNotifier::mutex());
    // No client is found when cancelClientNotification removed the entry while the answer was
    // already on its way.
    QJClientManagerLocationClient* client = findClientForUserNotification(notification);
    if (!client) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#warning received notification for unknown client");
        return;
    }
    const Name name = client->getClientName();
    // The entry and the type in flight are cleared before the response is judged, so a dismissed
    // prompt also leaves the client free to ask again. The name was copied first because it is
    // still needed below.
    fUserNotifications.erase(client);
    const RequestType type = client->getAndClearAuthorizationRequested();
    // The two low bits carry the response, the rest are other flags: 6 & 3 gives 2, the third
    // button.
    const uint32_t response = flags & 3;
    PVLOG_DEFAULT(QJClientManagerLog(), "User responded to prompt for client %{public}s, %d, %u",
                  name.key().c_str(), int(type), response);
    if (response == PVAlerts::kResponseNone) {
        PVLOG_DEFAULT(QJClientManagerLog(), "User dismissed prompt for client %{public}s",
                      name.key().c_str());
        return;
    }
    // The when-in-use and upgrade prompts have no default button: a response 0 is not a grant.
    constexpr auto kNone = QJClientAuthorizationStatus(-1);
    // The value -1 stands for "store nothing" and must not reach setClientAuthorization.
    QJClientAuthorizationStatus status = kNone;
    switch (type) {
    case QJClientManager_Type::AuthorizationRequestTypeWhenInUse:
        status = response == 1   ? kQJClientAuthorizationStatusDenied
                 : response == 2 ? kQJClientAuthorizationStatusAuthorizedWhenInUse
                                 : kNone;
        break;
    case QJClientManager_Type::AuthorizationRequestTypeAlways:
        status = response == 0   ? kQJClientAuthorizationStatusDenied
                 : response == 1 ? kQJClientAuthorizationStatusAuthorizedWhenInUse
                                 : kQJClientAuthorizationStatusAuthorizedAlways;
        break;
    case QJClientManager_Type::AuthorizationRequestTypeUpgradeToAlways:
        status = response == 2 ? kQJClientAuthorizationStatusAuthorizedAlways : kNone;
        break;
    default:
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "Received response (%{public}s) for invalid/unrecognized response type (%{public}d)",
                      response == 1 ? "NO" : "YES", int(type));
        return;
    }
    // A button that changes nothing (the upgrade's when-in-use one) was answered, not dismissed: the
    // response line above is its only trace.
    if (status == kNone)
        return;
    setClientAuthorization(name, status, nullptr, true);
}

void QJClientManager::onClientPrefsNotification(uint64_t notification, uint32_t flags) {
    MutexLock lock(QJNotifier::mutex());
    QJClientManagerLocationClient* client = findClientForUserNotification(notification);
    if (!client) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#warning received notification for unknown client");
        return;
    }
    // Called for its clearing effect; the type does not matter, as this alert's buttons mean the
    // same for every request.
    client->getAndClearAuthorizationRequested();
    const Name name = client->getClientName();
    const uint32_t response = flags & 3;
    if (response == 1)
        openPreferences(kLocationSettingsURL);
    // Cancel and settings both count toward the limit tested in requestClientAuthorization; an
    // alert that ended without a response does not.
    if (response != PVAlerts::kResponseNone)
        incrementPromptedSettingsCount(name);
    else
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#warning no user response to client %{public}s (flags 0x%{public}lx)",
                      name.displayName().c_str(), static_cast<unsigned long>(response));
    // Dropped last, unlike in onClientUserNotification: while the count is stored and listeners
    // are told, hasClientUserNotification still answers true for this name.
    fUserNotifications.erase(client);
}

// Looks in the client's bundle first and then, for the always result, in its stored record. out is
// written just when a non-empty text was found, so it is unchanged on false. both picks the
// combined always-and-when-in-use text in place of the always one.
bool QJClientManager::copyClientPurpose(const Name& name, QJClientRegistrationResult result, bool both,
                                        std::string& out) {
    if (result != kQJClientRegistrationResultAllowedAlways &&
        result != kQJClientRegistrationResultAllowedWhenInUse) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "Requesting client (%{public}s) purpose for unsupported registration type %{public}d",
                      name.displayName().c_str(), int(result));
        return false;
    }
    name.resolve();
    std::string path;
    if (name.isBezelwareExtension)
        path = placeholderBundlePath(name.pluginIdentifier);
    else if (!name.bundleIdentifier.empty())
        path = bundlePathForIdentifier(name.bundleIdentifier);
    else
        path = name.bundlePath;
    if (!path.empty()) {
        if (PVBundleRef bundle = PVBundle::create(path)) {
            std::string value;
            if (both)
                value = usageText(bundle, "QJLocationAlwaysAndWhenInUseUsageDescription");
            else if (result == kQJClientRegistrationResultAllowedWhenInUse)
                value = usageText(bundle, "QJLocationWhenInUseUsageDescription");
            else {
                value = usageText(bundle, "QJLocationAlwaysUsageDescription");
                // The general usage text stands in for a missing always text. The when-in-use and
                // combined lookups have no such substitute.
                if (value.empty())
                    value = usageText(bundle, "QJLocationUsageDescription");
            }
            value = sanitizedPurpose(value);
            if (!value.empty()) {
                PVLOG_DEFAULT(QJClientManagerLog(), "purpose string from %s's bundle: '%s'",
                              name.key().c_str(), value.c_str());
                out = value;
                return true;
            }
        }
    }
    // A when-in-use text has to come from the bundle; the record's Purpose is used for the always
    // result alone.
    if (result == kQJClientRegistrationResultAllowedWhenInUse)
        return false;
    QJNameValuePair record;
    std::string purpose;
    if (!getClientRecord(name.key(), record) || !record.get("Purpose", purpose))
        return false;
    // A stored text gets the same cleaning and length limit as one from the bundle, and may turn
    // out empty by it.
    purpose = sanitizedPurpose(purpose);
    if (purpose.empty())
        return false;
    PVLOG_DEFAULT(QJClientManagerLog(), "purpose string from %s's property: '%s'", name.key().c_str(),
                  purpose.c_str());
    out = purpose;
    return true;
}

// Prefers the combined text and otherwise builds the message from the separate ones. Without an
// always text there is no message, even if a when-in-use text exists.
bool QJClientManager::copyClientPromptMessage(const Name& name, std::string& out) {
    if (copyClientPurpose(name, kQJClientRegistrationResultAllowedAlways, true, out))
        return true;
    std::string always, whenInUse;
    if (!copyClientPurpose(name, kQJClientRegistrationResultAllowedAlways, false, always))
        return false;
    // The order of the arguments matters to the string table: "%1$@" is the always text and "%2$@"
    // the when-in-use text.
    if (copyClientPurpose(name, kQJClientRegistrationResultAllowedWhenInUse, false, whenInUse))
        out = formatted(localized("LOCATION_CLIENT_PERMISSION_MESSAGE"), {always, whenInUse});
    else
        out = formatted(localized("LOCATION_CLIENT_PERMISSION_MESSAGE_REDUCED"), {always});
    return true;
}

// The kind of name decides the source: a plug-in uses its registry record, an application its
// registry name and then its bundle, and others their bundle path. A plug-in without a record goes
// on to the path, but an application identifier that leads to no name ends in false.
bool QJClientManager::copyClientLocalizedDisplayName(const Name& name, std::string& out) {
    name.resolve();
    if (!name.pluginIdentifier.empty()) {
        const std::string placeholder = placeholderBundlePath(name.pluginIdentifier);
        if (!placeholder.empty()) {
            if (PVBundleRef bundle = PVBundle::create(placeholder))
                out = bundleText(bundle, "PVBundleDisplayName");
            return !out.empty();
        }
    } else if (!name.bundleIdentifier.empty()) {
        if (auto app = PVAppRegistry::applicationWithIdentifier(name.bundleIdentifier);
            app && !app->displayName.empty()) {
            out = app->displayName;
            return true;
        }
        return displayNameFromBundlePath(bundlePathForIdentifier(name.bundleIdentifier), out);
    }
    // With no path left to try, the name is empty but the call succeeds, so the prompt still goes
    // up.
    if (name.bundlePath.empty()) {
        out.clear();
        return true;
    }
    if (displayNameFromBundlePath(name.bundlePath, out))
        return true;
    // A bundle without a display name is shown by its directory's name, never by an empty one.
    std::string path = name.bundlePath;
    // "/Apps/Foo.app/" loses its last slash and gives "Foo.app"; left on, it would give an empty
    // name. A path without a slash is taken whole, because npos + 1 wraps to 0. The path "/" alone
    // gives an empty name and so false.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    out = path.substr(path.rfind('/') + 1);
    return !out.empty();
}

// Compares name keys and not client pointers, so two client objects of one application do not
// bring up two alerts.
bool QJClientManager::hasClientUserNotification(const Name& name) {
    const std::string key = name.key();
    for (const auto& [client, notification] : fUserNotifications)
        if (client->getClientName().key() == key)
            return true;
    return false;
}

// The map is keyed by client, so an answer is matched by searching the values.
QJClientManagerLocationClient* QJClientManager::findClientForUserNotification(uint64_t notification) {
    for (const auto& [client, posted] : fUserNotifications)
        if (posted == notification)
            return client;
    return nullptr;
}

void QJClientManager::cancelClientNotification(QJClientManagerLocationClient* client) {
    auto found = fUserNotifications.find(client);
    if (found == fUserNotifications.end())
        return;
    // Copied out first, since the erase makes found invalid. With the entry gone, an answer that
    // crosses the cancellation finds no client and is dropped.
    const uint64_t notification = found->second;
    fUserNotifications.erase(found);
    PVLOG_DEFAULT(QJClientManagerLog(), "canceling notification for %s",
                  client->getClientName().displayName().c_str());
    // The alert belongs to the main run loop; the block holds only the alert, not the departing client.
    PVRunLoop::main()->performBlock(kPVRunLoopCommonModes,
                                    [notification] { PVAlerts::cancel(notification); });
}

// A client without a record or without this value counts as never prompted.
int32_t QJClientManager::getPromptedSettingsCount(const Name& name) {
    QJNameValuePair record;
    int32_t count = 0;
    if (getClientRecord(name.key(), record))
        record.get("PromptedSettings", count);
    return count;
}

void QJClientManager::incrementPromptedSettingsCount(const Name& name) {
    const std::string key = name.key();
    QJNameValuePair record;
    // The result is not checked: a client without a record starts from an empty one. The whole
    // record is read and written back so that its other values are kept.
    getClientRecord(key, record);
    int32_t count = 0;
    record.get("PromptedSettings", count);
    // A file's largest count stays the largest: wrapped, it would read as never prompted.
    record.set("PromptedSettings", count < INT32_MAX ? count + 1 : count);
    setClientRecord(key, record);
    fClients->store();
    QJClientManager_Type::NotificationData data;
    data.name = name;
    notifyClientsWithData(QJClientManager_Type::kNotificationClientAuthorizationChanged, data, false);
}

// Answers true once for each key: a missing value counts as available, and false is stored before
// returning. The first call on a new key gives true, the next one false.
bool QJClientManager::consumeAuthorizationUpgradeAvailable(const std::string& key) {
    QJNameValuePair record;
    getClientRecord(key, record);
    bool available = true;
    record.get("AuthorizationUpgradeAvailable", available);
    record.set("AuthorizationUpgradeAvailable", false);
    setClientRecord(key, record);
    fClients->store();
    return available;
}

// Logs the URL and appends it to the process-wide list that openedPreferences reports.
void QJClientManager::openPreferences(const std::string& url) {
    PVLOG_DEFAULT(QJClientManagerLog(), "open preferences with url, %{public}s", url.c_str());
    std::lock_guard lock(gOpenedMutex);
    openedURLs().push_back(url);
}

// Returns a copy made under the lock, so the caller can walk it while further URLs are added.
std::vector<std::string> QJClientManager::openedPreferences() {
    std::lock_guard lock(gOpenedMutex);
    return openedURLs();
}
