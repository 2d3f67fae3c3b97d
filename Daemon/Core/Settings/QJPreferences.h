#pragma once
// QJPreferences: one preferences domain of one user seen as a QJNameValuePair. Typed gets, sets,
// removals and counts go straight to the platform's preferences store (Platform/Prefs); values pushed by
// a management profile (the managed values) are read first and win over the user's values. Writes never
// touch the managed values: a managed value keeps hiding a written one until synchronize() finds its
// file gone.
//
// QJSettings is the writable flavour the daemon uses for its own domains (every set is synchronized at
// once) and carries a fallback layer of defaults, used only for keys the domain does not hold and never
// written to disk. QJDaemonSettings (QJDaemonSettings.h) is the process-wide settings object.
//
// Reads and writes may come from any silo or thread: the store serializes them, the managed values are
// swapped whole under a lock, and the fallback layer guards itself. Short-lived read-only objects on
// foreign domains are made, asked and dropped on the caller's silo.
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVString.h"

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

class QJPreferences : public QJNameValuePair {
public:
    // The managed values: a plain pair whose type-error messages name it "OtherPref".
    class OtherPrefs : public QJNameValuePair {
    public:
        using QJNameValuePair::QJNameValuePair;
        std::string getDomainName() const override { return "OtherPref"; }
    };

    QJPreferences(const PVStringRef& domain, bool readOnly, const PVStringRef& user);
    QJPreferences(const char* domain, bool readOnly, const char* user);
    // The copy reads and writes the same domain; the managed values are copied one level deep.
    QJPreferences(const QJPreferences& other);
    QJPreferences& operator=(const QJPreferences&) = delete;
    ~QJPreferences() override;

    // Reloads the managed values, synchronizes the domain with the store and, in a process running as
    // root, repairs the settings file's attributes. The store's answer.
    bool synchronize();
    // Makes the settings file the user's, mode 0600 (see the implementation for the checks).
    void setFileAttributes(bool check);

    const std::string& domain() const { return fDomain; }
    const std::string& user() const { return fUser; }
    // The files under the current root (a test's new root is taken up by the next read).
    std::string settingsFilePath() const;
    std::string managedFilePath() const;
    bool isReadOnly() const { return fReadOnly; }
    bool isRootProcess() const { return fIsRoot; }

    std::string getDomainName() const override { return fDomain; }
    void print() const override;

    // Not offered on a preferences domain: each logs "***not supported***" and answers false.
    bool serialize(PVDataRef& out) const override;
    bool serializeBinary(PVDataRef& out) const override;
    bool deserialize(const PVDataRef& data) override;
    bool loadFromFile(const char* path) override;
    bool saveToFile(const char* path) override;
    bool saveToBinaryFile(const char* path, QJNVPDataProtection protection) override;
    using QJNameValuePair::merge;
    virtual bool merge(const QJPreferences& other, bool replace);
    virtual bool saveToBinaryFile(const char* path);

protected:
    long countInternal() const override;
    long countInternal(const PVStringRef& key) const override;
    void clearAllInternal() override;
    void removeInternal(const PVStringRef& key) override;
    bool setInternal(const PVStringRef& key, const PVTypeRef& value) override;
    bool lookupInternal(const PVStringRef& key, PVTypeRef& out) const override;
    bool containsInternal(const PVStringRef& key) const override;

    // The managed values as they are now (swapped whole by synchronize).
    std::shared_ptr<const OtherPrefs> managedValues() const;

private:
    // What synchronize replaces at once, so that a reader on another thread sees all old or all new.
    struct Files {
        std::string root; // the root these were read under
        std::string settingsFile;
        std::string managedFile;
        std::shared_ptr<const OtherPrefs> managed;
    };

    void initialize();
    bool refuseReadOnly(const char* what, const PVStringRef& key) const;
    // The files and managed values under the current root; the last ones kept while the root is theirs.
    std::shared_ptr<const Files> files() const;
    std::shared_ptr<const Files> readFiles() const;

    bool fIsRoot = false;
    std::string fDomain;
    std::string fUser;
    uid_t fUid = uid_t(-1);
    gid_t fGid = gid_t(-1);
    bool fReadOnly = false;
    mutable std::mutex fFilesMutex;
    mutable std::shared_ptr<const Files> fFiles; // replaced by files() when the root has changed
};

class QJSettings : public QJPreferences {
public:
    // Over domain for the user "mobile"; in a process running as root, the settings file's attributes are
    // checked and repaired at once.
    QJSettings(const PVStringRef& domain, bool readOnly);
    QJSettings(const char* domain, bool readOnly);
    QJSettings(const QJSettings& other); // keeps the fallback layer
    ~QJSettings() override;

    void print() const override;

    // The fallback layer: defaults answered only for keys the domain (and its managed values) do not
    // hold. Never persisted; a null value removes the key's default.
    void setFallbackValue(const char* key, const PVTypeRef& value);
    void setFallbackValues(const PVDictionaryRef& values);
    PVDictionaryRef fallbackValues() const;

protected:
    // The store's set, then synchronize, so that every set reaches the store at once.
    bool setInternal(const PVStringRef& key, const PVTypeRef& value) override;
    bool lookupInternal(const PVStringRef& key, PVTypeRef& out) const override;

private:
    mutable std::mutex fFallbackMutex;
    PVDictionaryRef fFallback;
};
