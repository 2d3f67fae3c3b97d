#pragma once
// QJDiagnosticManager ("QJDiagnosticManager", on "QJDiagnosticManagerSilo"): the registry of files that
// components want in a diagnostic collection, and the privileged service "com.veltrix.vantaged.diagnostic"
// through which an entitled collection tool has every registered file copied into a fresh dated folder of
// the crash-report directory ("<home of mobile>/Library/Logs/CrashReporter/yyyy-MM-dd_HH-mm-ss"). The
// registry lives in memory only. Only files inside the daemon's cache directory are ever copied: paths are
// compared component by component after resolving, and a symbolic link (the file or a folder below the
// cache directory) is refused. The dated folder is 0700 and each copy 0600, never written through a link.
//
// The tool sends the message "copyRegisteredFilesWithHandler:" with a reply; the reply's dictionary holds
// "destinations" (the copies' paths, in the order of copying) and, when a copy failed, "error" (the last
// failure's text). Everything runs on the manager's silo.
#include "Daemon/Analytics/QJDiagnosticManagerProtocol.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

class QJConnectionServer;

class QJDiagnosticManager : public QJIntersiloService, public virtual QJDiagnosticManagerServiceProtocol {
public:
    static constexpr const char* kServiceName = "com.veltrix.vantaged.diagnostic";
    static constexpr const char* kEntitlement = "com.veltrix.vantaged.diagnostic";
    static constexpr const char* kCopyMessage = "copyRegisteredFilesWithHandler:";

    struct CopyResult {
        std::vector<std::string> destinations;
        std::string error; // the last failed copy's; empty when every copy succeeded
    };

    QJDiagnosticManager();
    ~QJDiagnosticManager() override;

    static bool isSupported() { return true; }
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    void registerFileForCollection(std::string path) override;
    void unregisterFileForCollection(std::string path) override;

    // "<home of mobile>/Library/Logs/CrashReporter".
    static std::string crashLogDirectory();
    // basePath with one more component: the date (absolute time) as "yyyy-MM-dd_HH-mm-ss", local time.
    static std::string pathForDate(double date, const std::string& basePath);
    // Whether source may be copied: a regular file inside the daemon's cache directory, reached through
    // no symbolic link, "." or "..".
    static bool shouldCopyItem(const std::string& source, const std::string& destination);
    // Copies every registered file into a new dated folder of the crash-report directory.
    CopyResult copyRegisteredFiles();

    // ---- tests ----
    const std::set<std::string>& registeredFiles() const { return fRegisteredFiles; }
    bool isListening() const;

private:
    void accept(QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first);
    void handleMessage(const std::shared_ptr<QJConnectionMessage>& message);
    void drop();

    std::set<std::string> fRegisteredFiles;
    std::unique_ptr<QJConnectionServer> fListener;
    QJConnectionPtr fConnection; // the one client served, the latest accepted
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
