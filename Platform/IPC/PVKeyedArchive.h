#pragma once
// The keyed archive of message payloads: a binary property list that carries one root object, in which
// every object of a class other than the plain property-list kinds names its class under "$class".
// Decoding is always secure: the caller names the classes it accepts, and one object of any other class
// (or of an unknown one, or a malformed archive) rejects the whole archive. Pure functions, any thread.
//
// In memory an archived object is a property-list value. The class of a value is:
//   string "PVString", number and boolean "PVNumber", data "PVData", date "PVDate", array "PVArray",
//   dictionary "PVDictionary", and a dictionary that holds a string under "$class" is an object of that
//   class whose other entries are its fields (how record classes of other frameworks travel).
// The fields of such an object that are plain scalars (string, number, boolean, data, date) are its own
// encoding and are not checked against the allowed set; every container and every object inside it is.
//
// Archive layout:
//   {"$archiver": "PVKeyedArchiver", "$version": 1, "$top": {"root": <node>}}
//   node: a scalar as itself; an array as an array of nodes;
//         {"$class": "PVDictionary", "$entries": {key: node, ...}} for a dictionary;
//         {"$class": <name>, "$fields": {key: node, ...}} for an object of class <name>.
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVError.h"
#include "Platform/Core/PVType.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

using PVKeyedArchiveClassSet = std::set<std::string, std::less<>>;

constexpr const char* kPVArchiveClassArray = "PVArray";
constexpr const char* kPVArchiveClassDictionary = "PVDictionary";
constexpr const char* kPVArchiveClassString = "PVString";
constexpr const char* kPVArchiveClassData = "PVData";
constexpr const char* kPVArchiveClassDate = "PVDate";
constexpr const char* kPVArchiveClassNumber = "PVNumber";
constexpr const char* kPVKeyedArchiveClassKey = "$class";

// Archives nest no deeper and hold no more than this (checked before decoding).
constexpr unsigned kPVKeyedArchiveMaxDepth = 64;
constexpr size_t kPVKeyedArchiveMaxElements = 65536;
constexpr size_t kPVKeyedArchiveMaxBytes = size_t(4) << 20;

// Error codes in kPVKeyedArchiveErrorDomain.
constexpr const char* kPVKeyedArchiveErrorDomain = "com.veltrix.platform.keyedarchive";
enum : long {
    kPVKeyedArchiveCorruptError = 4864,
    kPVKeyedArchiveClassNotAllowedError = 4865,
    kPVKeyedArchiveInvalidObjectError = 4866,
};

// The default set: array, dictionary, string, data, date, number (built once).
const PVKeyedArchiveClassSet& PVKeyedArchiveDefaultClasses();

// The class name of an in-memory value (see above); "" for null or a "$class" that is not a usable name.
std::string PVKeyedArchiveClassName(const PVTypeRef& value);

// Null, with the reason, for no object or an object that cannot be archived (a "$class" that is not a
// string, is empty, or names one of the plain kinds).
PVDataRef PVKeyedArchiveCreateData(const PVTypeRef& rootObject, PVError* error = nullptr);

// An archive whose top level holds the given fields themselves (each encoded as a node) instead of one
// root object: what an object that encodes itself straight into the archiver leaves. Null, with the
// reason, when a field cannot be archived.
PVDataRef PVKeyedArchiveCreateDataWithTopLevelFields(const PVDictionaryRef& fields, PVError* error = nullptr);

// The root object, or null with the reason: a corrupt archive, or any object of a class outside allowed.
PVTypeRef PVKeyedArchiveCopyRootObject(const uint8_t* bytes, size_t length,
                                       const PVKeyedArchiveClassSet& allowed, PVError* error = nullptr);
PVTypeRef PVKeyedArchiveCopyRootObject(const PVDataRef& data, const PVKeyedArchiveClassSet& allowed,
                                       PVError* error = nullptr);
