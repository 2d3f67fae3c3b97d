#pragma once
// QJNoClientManager: the QMI client adapter of a device without the baseband QMI interface. Every request
// logs the fault "No Qmi Interface for service 0, No Service" and does nothing: no responses, no events
// but those of the base's emergency handling. Any context.
#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"

class QJNoClientManager final : public QJQmiClientAdapter {
public:
    QJNoClientManager(std::shared_ptr<QJIntersiloUniverse> universe, const std::string& name);

    void setIndHandler(uint16_t, MessageHandler) override { printErrorMessage(); }
    void setIndShouldWake(uint16_t, bool) override { printErrorMessage(); }
    void setAutoStart(bool) override { printErrorMessage(); }
    bool getAutoStart() override { return printErrorMessage(), false; }
    Service_t getServiceType() override { return printErrorMessage(), kServiceUnknown; }
    std::string getName() override { return printErrorMessage(), fServiceName; }
    void okToEnterLowPower() override { printErrorMessage(); }
    void connect() override { printErrorMessage(); }
    void disconnect() override { printErrorMessage(); }
    bool isConnected() override { return printErrorMessage(), false; }
    void startPing(unsigned) override { printErrorMessage(); }
    void stopPing() override { printErrorMessage(); }
    void handleError(const std::string& reason) override;
    bool isHandlingError() override { return printErrorMessage(), true; }
    void reservedOperation() override { printErrorMessage(); }
    void setDiag(std::shared_ptr<QJQmiDiag>) override {}
    void sendInternal(QMIServiceMsgRef, MessageHandler, unsigned) override { printErrorMessage(); }

    void printErrorMessage() const;

private:
    int fServiceNumber = 0;
    std::string fServiceName = "No Service";
};
