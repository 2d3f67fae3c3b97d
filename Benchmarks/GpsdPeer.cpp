/*
 * Runs an installed gpsd as a child process and reaches it from both ends: NMEA sentences go in
 * through the master side of a pseudo-terminal, and JSON reports come back over loopback TCP.
 * start finds the program, opens the terminal, picks a port and spawns the child; send then writes
 * the cycles that GpsdNmeaCycle builds, while GpsdWatch blocks its caller until the connection
 * ends. stop undoes whatever part of start was reached, so the failure paths and the destructor
 * share it.
 */
#include "Benchmarks/GpsdPeer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A loopback port nothing listens on now (gpsd takes it a moment later).
int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Port 0 lets the kernel choose, and getsockname reads the choice back. On failure port keeps
    // its 0, which start tests for.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// The checksum is the XOR of the characters between $ and *, as two hex digits: the body AB gives
// 0x41 ^ 0x42 = 0x03, so the tail is *03 and the line end.
std::string sentence(const std::string& body) {
    unsigned checksum = 0;
    for (unsigned char c : body)
        checksum ^= c;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", checksum & 0xff);
    return "$" + body + tail;
}

// Degrees as NMEA writes them: whole degrees (`width` digits), then minutes to six decimals.
std::string nmeaAngle(double degrees, int width) {
    // The sign is dropped here; the caller writes the hemisphere letter. 8.25 at width 3 becomes
    // 00815.000000.
    double magnitude = std::fabs(degrees);
    int whole = int(magnitude);
    double minutes = (magnitude - whole) * 60;
    // From here on six decimals would print as 60.000000, which is no valid minute, so it carries
    // into the degrees: 47.99999999999 becomes 4800.000000.
    if (minutes >= 59.9999995) {
        ++whole;
        minutes = 0;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%0*d%09.6f", width, whole, minutes);
    return text;
}

} // namespace

std::string GpsdPeer::program() {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    // gpsd usually sits in a system directory that an ordinary user's PATH may lack, so these are
    // searched last.
    path += ":/usr/sbin:/sbin:/usr/local/sbin";
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(':', start);
        const std::string directory = path.substr(start, end == std::string::npos ? end : end - start);
        if (!directory.empty()) {
            const std::string candidate = directory + "/gpsd";
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

bool GpsdPeer::start(const std::string& directory, std::string& why) {
    const std::string gpsd = program();
    if (gpsd.empty()) {
        why = "gpsd is not installed";
        return false;
    }
    char name[128];
    fMaster = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fMaster < 0 || grantpt(fMaster) != 0 || unlockpt(fMaster) != 0 ||
        ptsname_r(fMaster, name, sizeof name) != 0 ||
        (fSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        // The message is built before stop(), whose own calls could overwrite errno.
        why = std::string("no pseudo-terminal for gpsd: ") + std::strerror(errno);
        stop();
        return false;
    }
    // Without raw mode the terminal would echo the sentences back to the master, which is not read
    // here, and would translate their carriage returns.
    termios raw{};
    if (tcgetattr(fSlave, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(fSlave, TCSANOW, &raw);
    }
    fPort = freeLoopbackPort();
    if (fPort == 0) {
        why = "no free loopback port for gpsd";
        stop();
        return false;
    }
    // -N foreground, -n read the device without waiting for a client, -b read-only, -S its port, -F its
    // control socket; no hotplug: the one device is named here.
    fPid = SpawnTiedToThread(
        {gpsd, "-N", "-n", "-b", "-S", std::to_string(fPort), "-F", directory + "/gpsd.sock", name});
    // Only a failed fork is seen here; a failed exec shows as the child exiting with 127.
    if (fPid < 0) {
        why = std::string("cannot start gpsd: ") + std::strerror(errno);
        stop();
        return false;
    }
    return true;
}

void GpsdPeer::stop() {
    if (fPid > 0) {
        kill(fPid, SIGTERM);
        // gpsd may miss the signal (it came before its select call, which then waits for good): after
        // two seconds it is killed, so that the run ends.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        pid_t ended = 0;
        // waitpid gives 0 while the child still runs, so ended stays 0 only when the two seconds
        // ran out. Any other result means there is nothing left to kill.
        while ((ended = waitpid(fPid, nullptr, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended == 0) {
            kill(fPid, SIGKILL);
            while (waitpid(fPid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        // Resetting the pid, like the descriptors below, makes a second stop() do nothing, as when
        // the destructor follows an explicit call.
        fPid = -1;
    }
    for (int* fd : {&fMaster, &fSlave})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

bool GpsdPeer::send(const std::string& cycle) const {
    size_t done = 0;
    while (fMaster >= 0 && done < cycle.size()) {
        // A terminal may take only part of the cycle, so the rest is written from where the last
        // write ended.
        const ssize_t n = write(fMaster, cycle.data() + done, cycle.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return done == cycle.size();
}

double GpsdPeer::cpuSeconds() const {
    clockid_t clock;
    timespec time{};
    // Reads the CPU clock of the child, which exists only until it is reaped: take the figure
    // before stop(), after which this returns 0.
    if (fPid <= 0 || clock_getcpuclockid(fPid, &clock) != 0 || clock_gettime(clock, &time) != 0)
        return 0;
    return double(time.tv_sec) + double(time.tv_nsec) * 1e-9;
}

std::string GpsdNmeaCycle(double latitude, double longitude, double unixTime) {
    const time_t whole = time_t(std::floor(unixTime));
    tm utc{};
    gmtime_r(&whole, &utc);
    char time[48], date[40];
    // Hundredths are cut, not rounded, so they never carry into the seconds: 19.256 s is written
    // 19.25.
    std::snprintf(time, sizeof time, "%02d%02d%02d.%02d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  std::min(99, int((unixTime - double(whole)) * 100)));
    std::snprintf(date, sizeof date, "%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);
    const std::string place = nmeaAngle(latitude, 2) + (latitude < 0 ? ",S," : ",N,") +
                              nmeaAngle(longitude, 3) + (longitude < 0 ? ",W" : ",E");
    // Both sentences carry the same time and place; RMC adds the date, which GGA has no field for.
    return sentence(std::string("GPGGA,") + time + "," + place + ",1,08,0.9,30.0,M,-32.0,M,,") +
           sentence(std::string("GPRMC,") + time + ",A," + place + ",0.0,0.0," + date + ",,,A");
}

int GpsdWatch(int port, double (*clock)(), const std::function<void()>& watching,
              const std::function<void(double received, double latitude)>& fix) {
    int fd = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // gpsd opens its port some time after the spawn, so refused connections are retried for ten
    // seconds, each on a new socket.
    while (fd < 0 && std::chrono::steady_clock::now() < end) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (fd < 0)
        return 1;
    static const char kWatch[] = "?WATCH={\"enable\":true,\"json\":true}\n";
    if (::send(fd, kWatch, sizeof kWatch - 1, MSG_NOSIGNAL) != ssize_t(sizeof kWatch - 1)) {
        close(fd);
        return 1;
    }
    std::string buffer;
    char chunk[8192];
    bool watched = false;
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // The clock is read before parsing, so parsing adds nothing to the arrival time. Reports
        // that came in one chunk share one reading.
        const double received = clock();
        if (n <= 0)
            break;
        buffer.append(chunk, size_t(n));
        // Only whole lines are handled; a partial one stays in the buffer until the next recv
        // completes it.
        for (size_t newline; (newline = buffer.find('\n')) != std::string::npos;
             buffer.erase(0, newline + 1)) {
            const std::string line = buffer.substr(0, newline);
            if (!watched && line.find("\"class\":\"WATCH\"") != std::string::npos) {
                watched = true;
                watching();
            } else if (line.find("\"class\":\"TPV\"") != std::string::npos) {
                // A report without a latitude, as before the first fix, is skipped. The 6 below is
                // the length of the searched key with its quotes and colon.
                const size_t at = line.find("\"lat\":");
                if (at != std::string::npos)
                    fix(received, std::strtod(line.c_str() + at + 6, nullptr));
            }
        }
    }
    close(fd);
    return 0;
}

pid_t SpawnTiedToThread(const std::vector<std::string>& argv, int keep) {
    // The argument array is built before the fork, because the child must not allocate memory.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Between fork and exec only what is safe in a copy of a process with threads.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come; the changed parent
    // pid reveals that.
    if (getppid() != parent)
        _exit(127);
    if (keep > STDERR_FILENO) {
        fcntl(keep, F_SETFD, 0);
        // With keep at 7 this closes 3 to 6 and then 8 upwards. With keep at 3 the first range is
        // empty and the call is refused, closing nothing.
        close_range(STDERR_FILENO + 1, unsigned(keep) - 1, 0);
        close_range(unsigned(keep) + 1, ~0U, 0);
    } else {
        close_range(STDERR_FILENO + 1, ~0U, 0);
    }
    execv(args[0], args.data());
    // _exit leaves out the exit handlers and buffered output copied from the parent.
    _exit(127);
}
