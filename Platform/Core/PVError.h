#pragma once
// An error of the platform layer: a numeric code in a domain, and a text for log lines.
#include <string>

struct PVError {
    long code = 0;
    std::string domain;
    std::string description;
};

constexpr const char* kPVPOSIXErrorDomain = "com.veltrix.platform.posix";
constexpr const char* kPVPropertyListErrorDomain = "com.veltrix.platform.propertylist";
constexpr const char* kPVJSONErrorDomain = "com.veltrix.platform.json";

inline void PVErrorSet(PVError* error, long code, const char* domain, std::string description) {
    if (error)
        *error = PVError{code, domain, std::move(description)};
}
