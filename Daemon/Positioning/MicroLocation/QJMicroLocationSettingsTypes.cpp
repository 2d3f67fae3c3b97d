/*
 * Turns a JSON text into a dictionary of named parameters at construction and gives that
 * dictionary its domain name.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettingsTypes.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVJSON.h"

QJMicroDavezadaZictionary::QJMicroDavezadaZictionary(std::string_view json) {
    const auto dictionary = PVCast<PVDictionary>(PVJSONCreateWithText(json));
    if (!dictionary) {
        PVLOG_WITH_TYPE(QJMicroLocationLog(), kPVLogTypeFault, "json string is invalid");
        PVLOG_WITH_TYPE(QJMicroLocationLog(), kPVLogTypeError, "json string is invalid");
        return;
    }
    // Only the base part is assigned; after the early return above it stays as its default
    // constructor left it.
    QJNameValuePair::operator=(QJNameValuePair(QJNameValuePair(dictionary)));
}

QJMicroDavezadaZictionary::~QJMicroDavezadaZictionary() = default;

std::string QJMicroDavezadaZictionary::getDomainName() const {
    return "MicroLocationSettings";
}
