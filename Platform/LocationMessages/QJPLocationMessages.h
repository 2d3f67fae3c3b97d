#pragma once
// The location message library's messages (namespace qjp, generated from QJPLocationMessages.proto by
// protoc) and the conversion of the daemon's plain location record (QJPLocation.h) into its message.
#include "Platform/LocationMessages/QJPLocation.h"
#include "Platform/LocationMessages/QJPLocationMessages.pb.h"

void QJPLocationToMessage(const QJPLocation& location, qjp::QJPLocation& message);
qjp::QJPLocation QJPLocationMessage(const QJPLocation& location);
