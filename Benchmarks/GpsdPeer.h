#pragma once
// gpsd, run as the peer that delivery_bench times a fix's delivery against: the installed binary (Debian's
// gpsd), unprivileged, in the foreground, reading NMEA from a pseudo-terminal of its own (read-only, no
// hotplug, no system service), its control socket in a directory of the benchmark's and its clients on a
// free loopback port. Nothing of gpsd is used but the program and its JSON reports on the socket.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class GpsdPeer {
public:
    GpsdPeer() = default;
    GpsdPeer(const GpsdPeer&) = delete;
    GpsdPeer& operator=(const GpsdPeer&) = delete;
    ~GpsdPeer() { stop(); }

    // The installed gpsd; empty when there is none.
    static std::string program();

    // Starts gpsd on a new pseudo-terminal with its control socket in `directory`; false, with why, when it
    // cannot. gpsd ends with this thread (and so with the process).
    bool start(const std::string& directory, std::string& why);
    void stop();

    int port() const { return fPort; }
    // Writes one cycle of sentences at once, as a receiver sends them; false when the write failed.
    bool send(const std::string& cycle) const;
    // gpsd's CPU time so far, seconds.
    double cpuSeconds() const;

private:
    pid_t fPid = -1;
    int fMaster = -1;
    int fSlave = -1; // held open, so that the terminal stays up between gpsd's reads
    int fPort = 0;
};

// One NMEA cycle for a fix at the place (degrees), timed at `unixTime` (UTC): GGA and RMC.
std::string GpsdNmeaCycle(double latitude, double longitude, double unixTime);

// gpsd's client: connects to the port on loopback, asks for JSON reports, calls `watching` once gpsd has
// answered the watch and `fix` for every TPV report with its latitude and the clock's reading at its
// arrival. Returns when the connection ends (0) or cannot be made (1).
int GpsdWatch(int port, double (*clock)(), const std::function<void()>& watching,
              const std::function<void(double received, double latitude)>& fix);

// Starts the program argv[0] with argv in a process that ends with the calling thread (so a benchmark that
// dies leaves no peer behind); -1 when it cannot. Of the descriptors it keeps the standard ones and `keep`.
pid_t SpawnTiedToThread(const std::vector<std::string>& argv, int keep = -1);
