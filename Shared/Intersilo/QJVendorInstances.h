#pragma once
// QJVendorInstances<T>: a component the daemon has once, while each test world has its own: one instance
// per service vendor (a test's own vendor gets its own), and for a component that keeps files also one
// per root (under a test's temporary root its files lie below that root). The first caller of a key makes
// it, over a universe of the caller's silo and vendor: never the caller itself, which may hold the
// instance. The instance last asked for is kept while nobody holds it; the others live while they are
// used. Any thread; make runs under the table's lock.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJServiceVendor;

class QJVendorInstancesBase {
public:
    enum class Key { kVendor, kVendorAndRoot };
    QJVendorInstancesBase(const QJVendorInstancesBase&) = delete;
    QJVendorInstancesBase& operator=(const QJVendorInstancesBase&) = delete;

    // Lets go of the instance kept for the last caller; it lives on while others hold it.
    void releaseKept();

protected:
    using Make = std::function<std::shared_ptr<void>(const std::shared_ptr<QJIntersiloUniverse>& own)>;
    explicit QJVendorInstancesBase(Key key) : fKey(key) {}
    ~QJVendorInstancesBase();
    std::shared_ptr<void> find(const std::shared_ptr<QJIntersiloUniverse>& universe, const Make& make);

private:
    struct Entry {
        std::weak_ptr<QJServiceVendor> vendor; // empty: no universe, or one without a vendor
        std::string root;
        std::weak_ptr<void> instance;
    };
    const Key fKey;
    std::mutex fMutex;
    std::vector<Entry> fEntries;
    std::shared_ptr<void> fKept;
};

template <class T> class QJVendorInstances : public QJVendorInstancesBase {
public:
    using MakeT = std::function<std::shared_ptr<T>(const std::shared_ptr<QJIntersiloUniverse>& own)>;
    explicit QJVendorInstances(Key key) : QJVendorInstancesBase(key) {}

    // universe may be null (a process without services): that is a key of its own.
    std::shared_ptr<T> instance(const std::shared_ptr<QJIntersiloUniverse>& universe, const MakeT& make) {
        return std::static_pointer_cast<T>(
            find(universe, [&make](const std::shared_ptr<QJIntersiloUniverse>& own) -> std::shared_ptr<void> {
                return make(own);
            }));
    }
};
