#pragma once
// How the paired-phone sync managers run a step of the client manager: synchronously on its silo, with
// the client manager that manager() answers (nothing when there is none).
#include "Shared/Intersilo/QJSilo.h"

#include <functional>

class QJClientManager;

using QJClientManagerStepRunner = std::function<void(const std::function<void(QJClientManager&)>& step)>;

inline QJClientManagerStepRunner QJMakeClientManagerStepRunner(QJSiloRef silo,
                                                               std::function<QJClientManager*()> manager) {
    return [silo = std::move(silo),
            manager = std::move(manager)](const std::function<void(QJClientManager&)>& step) {
        silo->sync([&] {
            if (auto* m = manager())
                step(*m);
        });
    };
}
