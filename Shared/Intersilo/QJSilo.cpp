#include "Shared/Intersilo/QJSilo.h"

#include "Shared/Intersilo/QJDispatchSilo.h"

#include <mutex>

namespace {
// Set once at start-up on the main thread, but silos may be created on other threads meanwhile; a small
// lock keeps the read and the write from racing.
std::mutex gConfigurationLock;
std::shared_ptr<const QJSiloConfiguration> gConfiguration;
} // namespace

QJSilo::QJSilo(std::string identifier) : fIdentifier(std::move(identifier)) {}

QJSilo::~QJSilo() = default;

std::string QJSilo::description() const {
    return "QJSilo: " + fIdentifier;
}

std::shared_ptr<QJSilo> QJSilo::main() {
    static const std::shared_ptr<QJSilo> mainSilo = QJDispatchSilo::createMain();
    return mainSilo;
}

void QJSilo::setGlobalConfiguration(const QJSiloConfiguration& configuration) {
    auto stored = std::make_shared<QJSiloConfiguration>();
    stored->nameToCohortMap = QJSiloBuildNameToCohortMap(configuration);
    std::lock_guard<std::mutex> guard(gConfigurationLock);
    gConfiguration = std::move(stored);
}

std::shared_ptr<const QJSiloConfiguration> QJSilo::globalConfiguration() {
    std::lock_guard<std::mutex> guard(gConfigurationLock);
    return gConfiguration;
}
