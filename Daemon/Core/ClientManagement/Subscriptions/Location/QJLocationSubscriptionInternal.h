#pragma once
// What the location subscription's parts share: reading one key of a client message (a missing key or one
// of another type is logged as the fault "Couldn't get value for key ..." and gives false).
#include "Shared/IPC/QJConnectionMessage.h"

bool QJLocationSubscriptionReadKey(const QJConnectionMessage& message, const char* key, bool& out);
bool QJLocationSubscriptionReadKey(const QJConnectionMessage& message, const char* key, int& out);
bool QJLocationSubscriptionReadKey(const QJConnectionMessage& message, const char* key, double& out);
