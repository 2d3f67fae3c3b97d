#pragma once
// A yes-or-no answer of the platform (is this service supported here, which hardware is this) that tests
// may replace: the replacement is asked instead while it is set; null gives the platform's answer back.
// Any thread.
#include <functional>
#include <mutex>
#include <utility>

class QJPlatformAnswerOverride {
public:
    explicit QJPlatformAnswerOverride(std::function<bool()> platform) : fPlatform(std::move(platform)) {}

    bool operator()() const {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            if (fOverride)
                return fOverride();
        }
        return fPlatform();
    }
    void set(std::function<bool()> answer) {
        std::lock_guard<std::mutex> lock(fMutex);
        fOverride = std::move(answer);
    }

private:
    mutable std::mutex fMutex;
    std::function<bool()> fOverride;
    std::function<bool()> fPlatform;
};
