#pragma once
// QJSwimDataInterface: the swim data store as lap detection sees it. While the turn flag is set, each swim
// entry the store builds counts one lap more than the last one it holds.
class QJSwimDataInterface {
public:
    virtual ~QJSwimDataInterface() = default;
    virtual void setTurnDetected(bool detected) = 0;
};
