#pragma once
// The health-data store's study-message wrapping: a configuration (subject, study, channel, payload
// type, the study's certificate, the batch's dates, key-value pairs and the payload's identifier) and the
// payload's bytes, appended in order, are finalized into one file: CMS enveloped data (AES-256-CBC, the
// content key encrypted for the certificate) of a binary property list {"subject", "study", "channel",
// "payloadType", "startDate", "endDate", "keyValuePairs", "payloadIdentifier", "payload"}. The file is
// created 0600, exclusively and without following a link, under its payload identifier in the given
// directory; on any failure no file is left. Payloads are capped at kMaxPayload bytes. One thread at a time.
#include "Platform/Core/PVDictionary.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PVHealthStudy {

constexpr size_t kMaxPayload = size_t(64) << 20;

struct Configuration {
    std::string subject; // UUID text
    std::string study;   // UUID text
    std::string channel;
    std::string payloadType;
    std::string certificate; // base64 of a DER certificate
    double startDate = 0, endDate = 0;
    PVDictionaryRef keyValuePairs;
    std::string payloadIdentifier; // the file's name: one path component
};

class Message {
public:
    explicit Message(Configuration configuration) : fConfiguration(std::move(configuration)) {}
    // False (with the reason) when the certificate cannot be read.
    bool start(std::string* error = nullptr);
    bool append(const uint8_t* bytes, size_t length, std::string* error = nullptr);
    // The finished file's full path, or "" with the reason.
    std::string finalize(const std::string& directory, std::string* error = nullptr);
    void reset();

private:
    Configuration fConfiguration;
    std::vector<uint8_t> fPayload;
    std::vector<uint8_t> fCertificate;
    bool fStarted = false;
};

} // namespace PVHealthStudy
