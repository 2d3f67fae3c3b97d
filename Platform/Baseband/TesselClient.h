#pragma once
// The baseband positioning client library (tessel::Client, tessel::SendProxy), the radio-interface
// library's log hook and transaction release (Brx::LogConfig, BrxHost::ExitTrx) and the telephony
// utility library's log server (LogServer, LogWriter). On this platform the far end is the simulated
// baseband positioning interface, pvsim::BasebandPositioning (PVBasebandPositioningSim.h): nothing
// reaches a modem.
//
// A client is made on a queue; every event block, indication block and response block it was given
// runs on that queue, with the delivered frame's bytes (BrxMsg(data, length) reads them back). start
// connects: the up event (kBasebandUp) follows while the baseband is up. Thread-safe.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BrxMsg;

namespace Brx {
// The radio-interface library's log mask and the function that receives its texts (null: none).
void LogConfig(uint32_t mask, void (*log)(uint32_t level, const char* text));
} // namespace Brx

namespace BrxHost {
// Releases the transaction of a delivered response.
void ExitTrx(const BrxMsg& response, bool keep);
} // namespace BrxHost

struct LogMessage {
    std::string text;
};

class LogWriter {
public:
    virtual ~LogWriter() = default;
    virtual void configure() {}
    virtual void write(const LogMessage& message) = 0;
    virtual void write(std::shared_ptr<LogMessage> message) {
        if (message)
            write(*message);
    }
    virtual void flush() {}
    // The writer's settings, in one line and in full, as the library's diagnostics ask for them. A writer
    // with no settings of its own answers these: its kind, and nothing more in full.
    virtual std::string getSimpleConfig() const { return "LogWriter"; }
    virtual std::string getFullConfig() const { return getSimpleConfig(); }
};

class LogServer {
public:
    // A shared log server, or null (when the simulation refuses it).
    static std::shared_ptr<LogServer> create(const std::string& name);
    explicit LogServer(std::string name) : fName(std::move(name)) {}
    const std::string& name() const { return fName; }
    void addWriter(std::shared_ptr<LogWriter> writer);
    // Hands a text to every writer.
    void log(const std::string& text);

private:
    std::string fName;
    std::vector<std::shared_ptr<LogWriter>> fWriters;
};

namespace tessel {

class Client : public std::enable_shared_from_this<Client> {
public:
    enum Event : int { kBasebandUp = 0, kBasebandDown = 1, kEnterLowPower = 2, kExitLowPower = 3 };
    using EventBlock = std::function<int(uint32_t group)>;
    using DataBlock = std::function<int(const uint8_t* data, uint32_t length)>;

    // A client, or null when the simulation's creation switch is set or the queue is null.
    static std::shared_ptr<Client> create(PVDispatchQueueRef queue, const std::string& name,
                                          std::shared_ptr<LogServer> logServer);
    ~Client();

    void start();
    void regEventHandlerInternal(Event event, EventBlock block);
    void regIndicationInternal(uint32_t gmid, DataBlock block);
    void setIndShouldWake(uint32_t gmid, bool wake);
    std::shared_ptr<Client> shared() { return shared_from_this(); }

    struct Impl;
    Impl& impl() const { return *fImpl; }
    explicit Client(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> fImpl;
};

// One request: callback sends the message and runs the block once, on the client's queue, with the
// response's frame (unless the baseband gives no answer).
class SendProxy {
public:
    SendProxy(std::shared_ptr<Client> client, BrxMsg& msg);
    void callback(Client::DataBlock block);

private:
    std::shared_ptr<Client> fClient;
    BrxMsg& fMsg;
};

} // namespace tessel
