#pragma once
// QJPersistentStore: a QJNameValuePair that lives in one property-list file. It loads the file when it
// is made, remembers whether its contents changed since the last write, and writes them back (atomically,
// binary, 0600) on request, on its store timer, or when it is destroyed. The file lies in one of four
// well-known directories under the root; the path operations here are shared with the preferences and
// other components.
//
// A store belongs to its owner's silo: every operation, the store timer and the destructor run there.
// The timer is a timer of that silo, so an owner's callback always runs where the store lives.
// QJDaemonCache (QJDaemonCache.h) is the shared store "cache", which guards itself for every silo.
#include "Daemon/Core/Utilities/QJNameValuePair.h"

#include <memory>
#include <string>

class QJIntersiloUniverse;
class QJTimer;

enum QJPersistentStoreType : int {
    kQJPersistentStoreTypeDefault = 0,
};

// The protection of the written file, as QJNameValuePair::QJNVPDataProtection of the same value; any other
// value counts as none.
enum QJPersistentStoreDataProtection : int {
    kQJPersistentStoreDataProtectionComplete = 0,
    kQJPersistentStoreDataProtectionUntilFirstUnlock = 1,
    kQJPersistentStoreDataProtectionNone = 2,
};

class QJPersistentStore : public QJNameValuePair {
public:
    enum Domain : int {
        kDomainSupport = 0,     // read-only: "<root>/System/Library/Frameworks/Ubiqor.framework/Support/"
        kDomainMutable = 1,     // the mutable store path of the store type
        kDomainUserLibrary = 2, // "<home of mobile>/Library/vantaged/"
        kDomainCurrentDirectory = 3, // the working directory
    };

    // Runs on the owner's silo with the context given to setStoreInterval (or the store).
    using StoreTimerCallback = void (*)(void* context);

    QJPersistentStore(std::shared_ptr<QJIntersiloUniverse> universe, const char* name, Domain domain,
                      QJPersistentStoreType type, QJPersistentStoreDataProtection protection);
    // A store of domain 1, 2 or 3 is written first (its answer ignored); domain 0 is never written.
    ~QJPersistentStore() override;

    QJPersistentStore(const QJPersistentStore&) = delete;
    QJPersistentStore& operator=(const QJPersistentStore&) = delete;

    // The directory, answered as the domain name of type-error messages.
    std::string getDomainName() const override;
    std::string getPath() const { return fDirectory; }
    const std::string& getName() const { return fName; }
    const std::string& getFilePath() const { return fFilePath; }
    bool isDirty() const { return fDirty; }
    double getStoreInterval() const { return fStoreInterval; }

    // Reloads the file, dropping unsaved changes (with a warning when there were some).
    virtual bool refresh();
    // Writes the contents when they changed since the last load or write.
    virtual bool store();
    // For an owner that found the file neither usable nor able to be kept aside: the store holds
    // nothing and writes nothing (every store() answers false) until a refresh reads the file.
    void refuseFile();
    // interval > 0: write every interval seconds through callback (required), first after interval;
    // 0: write on every change; < 0: only on request. The timer is made once: later calls change the
    // interval but keep the first callback and context.
    virtual void setStoreInterval(double interval, StoreTimerCallback callback, void* context);
    virtual void cancelStoreInterval();
    // What an owner's timer callback runs: store, then re-arm at now + interval.
    void onStoreTimer();

    // ---- paths (each with its trailing slash where the directory is meant) ----
    // The home directory of the account (the current one when empty); empty when unknown.
    static std::string getHomeDirectory(const std::string& user);
    static std::string getManagedPreferencesDirectory(const std::string& user);
    // The root prefix of the platform's absolute paths (empty when the root is "/").
    static std::string getSystemRootDirectory();
    static std::string getMutableStorePath(QJPersistentStoreType type);
    static std::string getSupportDirectory();
    static std::string getFrameworkDirectory();
    static std::string getUserLibraryDirectory();
    static std::string getCurrentDirectory();

protected:
    void valuesChanged() override;
    // The write itself, without the checks of store(); subclasses call it under their lock.
    bool storeUnlocked();
    std::shared_ptr<QJIntersiloUniverse> universe() const { return fUniverse; }
    // The interval alone, for an owner that changes it off its silo and arms the timer there later.
    void setStoreIntervalValue(double interval) { fStoreInterval = interval; }

private:
    bool loadFile();
    void keepUnreadableFileAside();
    void armTimer();

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    bool fDirty = false;
    Domain fDomain;
    double fStoreInterval = -1;
    std::shared_ptr<QJTimer> fStoreTimer;
    std::string fName;
    std::string fDirectory;
    std::string fFilePath;
    QJPersistentStoreDataProtection fDataProtection;
    // Set while the file could not be read because its protection class was locked: writing then would
    // replace what is on disk with what little is in memory.
    bool fLoadRefused = false;
    // Set while the file is being loaded, so that the load itself counts as no change.
    bool fLoading = false;
};
