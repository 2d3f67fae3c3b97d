#pragma once
// Renders messages as indented text, one "name: value" line per value and "name {" ... "}" per object:
//   item {
//     cftime: 1.5
//     accel {
//       x: 0.25
//     }
//   }
// Strings are quoted with C escapes, byte buffers shown as quoted hex, doubles and floats with the
// shortest form that reads back the same value.
#include "Platform/PB/PBBase.h"

#include <string>

namespace PB {

class TextFormatter {
public:
    void beginObject(const char* name);
    void endObject();
    void format(const char* name, bool value);
    void format(const char* name, double value);
    void format(const char* name, float value);
    void format(const char* name, int value);
    void format(const char* name, unsigned int value);
    void format(const char* name, unsigned long long value);
    void format(const char* name, const std::string& value);
    void format(const char* name, const Data& value);

    const std::string& text() const { return fText; }

private:
    void line(const char* name, const char* separator, const std::string& value);

    std::string fText;
    int fDepth = 0;
};

} // namespace PB
