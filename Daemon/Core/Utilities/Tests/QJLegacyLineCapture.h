#pragma once
// For tests: stands in for the legacy log behind the common gate while it lives, keeping every line
// written through QJ_COMMON_LOG and the QJ_LEGACY_* macros (level, the writing function's signature and
// text, formatted as the legacy log formats them, private values shown). Installs the gate's hooks, so one
// capture at a time. With echo, each line also goes to stderr as "legacy <level>: <text>" (what a death test
// can match).
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class QJLegacyLineCapture {
public:
    struct Line {
        int level;
        std::string signature;
        std::string text;
    };

    explicit QJLegacyLineCapture(bool echo = false) {
        {
            std::lock_guard<std::mutex> hold(mutex());
            lines().clear();
            echoes() = echo;
        }
        static const QJCommonLegacyLogHooks hooks = {
            [](const char*, int) { return true; },
            nullptr,
            [](const char*, int, int level, const char* signature, const char* format, va_list args) {
                std::string text = PVLogFormatV(format, args, true);
                std::lock_guard<std::mutex> hold(mutex());
                if (echoes())
                    fprintf(stderr, "legacy %d: %s", level, text.c_str());
                lines().push_back({level, signature ? signature : "", std::move(text)});
            },
            nullptr,
            nullptr,
            nullptr,
        };
        QJCommonSetLegacyLogHooks(&hooks);
    }
    ~QJLegacyLineCapture() { QJCommonSetLegacyLogHooks(nullptr); }
    QJLegacyLineCapture(const QJLegacyLineCapture&) = delete;
    QJLegacyLineCapture& operator=(const QJLegacyLineCapture&) = delete;

    // The level of the first line that holds text, or -1 when none does.
    int levelOf(const std::string& text) const {
        std::lock_guard<std::mutex> hold(mutex());
        for (const Line& line : lines())
            if (line.text.find(text) != std::string::npos)
                return line.level;
        return -1;
    }
    bool contains(const std::string& text) const { return levelOf(text) >= 0; }
    // The signatures of the lines that hold text, in order.
    std::vector<std::string> signaturesOf(const std::string& text) const {
        std::lock_guard<std::mutex> hold(mutex());
        std::vector<std::string> out;
        for (const Line& line : lines())
            if (line.text.find(text) != std::string::npos)
                out.push_back(line.signature);
        return out;
    }

private:
    static std::mutex& mutex() {
        static std::mutex sMutex;
        return sMutex;
    }
    static bool& echoes() {
        static bool sEcho = false;
        return sEcho;
    }
    static std::vector<Line>& lines() {
        static std::vector<Line> sLines;
        return sLines;
    }
};
