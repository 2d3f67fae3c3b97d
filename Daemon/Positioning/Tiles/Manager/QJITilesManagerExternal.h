#pragma once
// QJITilesManagerExternal: what the tiles manager needs of the rest of the daemon, called on the
// manager's silo. The production implementation is QJTilesManagerExternal; tests give a double.
#include <optional>
#include <string>

class QJITilesManagerExternal {
public:
    virtual ~QJITilesManagerExternal() = default;
    // The application store's store front, or none.
    virtual std::optional<std::string> getStoreFront() = 0;
    // Protected data is not readable now (the device is locked or was not unlocked since boot).
    virtual bool isDataProtected() = 0;
    // The data connection counts as broadband.
    virtual bool isBroadConnection() = 0;
    // The suggested-action service runs; the default of the app tiles switch.
    virtual bool isSuggestedActionManagerEnabled() = 0;
    virtual bool areLocationServicesEnabled() = 0;
    // The current absolute time, seconds.
    virtual double getCurrentTime() = 0;
};
