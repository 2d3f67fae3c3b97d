#pragma once
// The positioning-engine (Heron) controller as the location controller drives it: made when the
// platform has the engine ("EnableHeron"), turned on at full granularity and off otherwise.
// CreateHeronController builds the data collector (QJHeronDataCollector) unless a factory was installed
// (tests).
#include <functional>
#include <memory>

class QJIntersiloUniverse;

class QJHeronController {
public:
    virtual ~QJHeronController() = default;
    virtual void EnableHeronBestEffort() = 0;
    virtual void DisableHeron() = 0;

    static void CreateHeronController(std::unique_ptr<QJHeronController>& out,
                                      const std::shared_ptr<QJIntersiloUniverse>& universe);
    using Factory =
        std::function<std::unique_ptr<QJHeronController>(const std::shared_ptr<QJIntersiloUniverse>&)>;
    static void setFactory(Factory factory);
};
