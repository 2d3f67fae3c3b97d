#pragma once
// What the code generated from .silo files needs: the selector table, invocations and replies, the
// proxies and the base protocols. A service or client includes its generated <Service>Protocol.h.
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInvocation.h"
#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
