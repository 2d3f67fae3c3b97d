// vantaged-prompt: connects to the daemon's alert socket ("<root>/run/vantaged-alerts.socket"), shows
// each alert in the terminal and sends back the chosen button.
//
//   vantaged-prompt [--answer allow|deny|dismiss|0|1|2|3] [--count N] [--app NAME] [--parent PID]
//
// Without --answer it asks on the terminal: a button's number, or an empty line to dismiss. "allow" picks
// the last titled button (the allowing one of the daemon's prompts), "deny" the first, "dismiss" none.
// --count N exits after N answers. --app NAME shows and answers only the alerts whose header names the app
// NAME (its display name, quoted as the daemon's prompts quote it: “NAME”) and leaves every other alert to
// the other agents, or to the person; --count counts only those. --parent PID (the process that starts
// it, an app answering its own prompt) ends it when that process ends, however it ends: a kill -9 of the
// app leaves no agent behind to answer the app's later prompts. The root is VANTAGED_ROOT, as for the
// daemon.
//
// Exit status: 0 done (N answers); 1 an error line "vantaged-prompt: ...": no daemon running below the
// root, or the daemon closed the connection (it stopped, or sixteen other prompt agents are connected),
// or the --parent had ended already; ended by SIGTERM when the --parent ends;
// 2 bad usage (an unknown option, an --answer or --count it does not take), with a line. --help prints the
// usage and exits 0.
#include "Platform/Alerts/PVAlertProtocol.h"
#include "Platform/Alerts/PVAlertResponders.h"
#include "Platform/Root/PVRoot.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

uint32_t choose(const PVAlerts::Alert& alert, const std::string& mode) {
    if (mode == "dismiss")
        return PVAlerts::kResponseNone;
    if (mode == "allow" || mode == "deny") {
        for (int i = 0; i < 3; ++i) {
            const int index = mode == "allow" ? 2 - i : i;
            if (!alert.buttons[size_t(index)].empty())
                return uint32_t(index);
        }
        return PVAlerts::kResponseNone;
    }
    if (!mode.empty())
        return uint32_t(std::strtoul(mode.c_str(), nullptr, 10));
    std::cout << "Answer (button number, empty line to dismiss): " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line) || line.empty())
        return PVAlerts::kResponseNone;
    return uint32_t(std::strtoul(line.c_str(), nullptr, 10));
}

// What --answer takes: a mode, or a button's number (3 is none of the buttons, as a dismissal).
bool validAnswer(const std::string& mode) {
    return mode == "allow" || mode == "deny" || mode == "dismiss" ||
           (mode.size() == 1 && mode[0] >= '0' && mode[0] <= '3');
}

// Whether an alert is one --app takes: the daemon's prompts name the app in their header, quoted.
bool namesApp(const PVAlerts::Alert& alert, const std::string& app) {
    return app.empty() || alert.header.find("\u201c" + app + "\u201d") != std::string::npos;
}

// A whole number from the start to the end of text, in [minimum, maximum].
bool wholeNumber(const char* text, long minimum, long maximum, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && errno != ERANGE && value >= minimum && value <= maximum;
}

void usage(FILE* to, const char* program) {
    fprintf(to,
            "usage: %s [--answer allow|deny|dismiss|0|1|2|3] [--count N] [--app NAME] [--parent PID]\n"
            "  Shows the daemon's alerts (VANTAGED_ROOT's) and sends back the chosen button.\n"
            "  --answer   answer every alert so: allow (the last titled button), deny (the first), dismiss\n"
            "             (none) or a button's number; without it, ask on the terminal\n"
            "  --count N  end after N answers\n"
            "  --app NAME show and answer only the alerts that name the app NAME\n"
            "  --parent PID  end when the process PID, which started this one, ends\n",
            program);
}

void show(const PVAlerts::Alert& alert) {
    std::cout << "\n== " << alert.header << "\n";
    if (!alert.message.empty())
        std::cout << alert.message << "\n";
    for (size_t i = 0; i < alert.buttons.size(); ++i)
        if (!alert.buttons[i].empty())
            std::cout << "  [" << i << "] " << alert.buttons[i] << "\n";
    std::cout << std::flush;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode;
    std::string app;
    long count = -1;
    pid_t parent = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--answer") && i + 1 < argc) {
            mode = argv[++i];
            if (!validAnswer(mode)) {
                fprintf(stderr,
                        "vantaged-prompt: --answer takes allow, deny, dismiss or a button 0 to 3, not '%s'\n",
                        mode.c_str());
                return 2;
            }
        } else if (!strcmp(argv[i], "--count") && i + 1 < argc) {
            const char* text = argv[++i];
            if (!wholeNumber(text, 1, LONG_MAX, count)) {
                fprintf(stderr, "vantaged-prompt: --count takes a whole number above 0, not '%s'\n", text);
                return 2;
            }
        } else if (!strcmp(argv[i], "--app") && i + 1 < argc) {
            app = argv[++i];
            if (app.empty()) {
                fprintf(stderr, "vantaged-prompt: --app takes an app's display name, not an empty one\n");
                return 2;
            }
        } else if (!strcmp(argv[i], "--parent") && i + 1 < argc) {
            const char* text = argv[++i];
            long pid = 0;
            if (!wholeNumber(text, 2, INT_MAX, pid)) {
                fprintf(stderr, "vantaged-prompt: --parent takes a process id above 1, not '%s'\n", text);
                return 2;
            }
            parent = pid_t(pid);
        } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            usage(stdout, argv[0]);
            return 0;
        } else {
            usage(stderr, argv[0]);
            return 2;
        }
    }
    if (parent) {
        // The signal comes when the parent ends from here on; one that ended before left this process to
        // another parent, which the check after it sees.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            fprintf(stderr, "vantaged-prompt: the process %d that started it has ended\n", int(parent));
            return 1;
        }
    }
    const std::string path = PVAlertAgentServer::socketPath();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof(address.sun_path)) {
        fprintf(stderr, "vantaged-prompt: cannot use %s\n", path.c_str());
        return 1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ECONNREFUSED)
            fprintf(stderr,
                    "vantaged-prompt: vantaged is not running below %s (cannot connect to %s: %s; set "
                    "VANTAGED_ROOT to its root)\n",
                    PVRoot::directory().c_str(), path.c_str(), strerror(error));
        else
            fprintf(stderr, "vantaged-prompt: cannot connect to %s: %s\n", path.c_str(), strerror(error));
        return 1;
    }
    std::cout << "vantaged-prompt: waiting for alerts on " << path << std::endl;
    std::string buffer;
    std::set<uint64_t> taken; // the alerts shown (with --app, only those that name the app)
    char chunk[4096];
    while (count != 0) {
        const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            fprintf(stderr,
                    "vantaged-prompt: the daemon closed the connection (it stopped, or sixteen other "
                    "prompt agents are connected)\n");
            close(fd);
            return 1;
        }
        buffer.append(chunk, size_t(got));
        std::vector<std::string> lines;
        if (!PVAlertProtocol::takeLines(buffer, lines)) {
            fprintf(stderr, "vantaged-prompt: overlong line from the daemon\n");
            return 1;
        }
        for (const auto& line : lines) {
            if (auto id = PVAlertProtocol::decodeCancel(line)) {
                if (!app.empty() && !taken.count(*id))
                    continue;
                std::cout << "(alert " << *id << " withdrawn)" << std::endl;
                continue;
            }
            auto alert = PVAlertProtocol::decodeAlert(line);
            if (!alert) {
                fprintf(stderr, "vantaged-prompt: unreadable line from the daemon\n");
                continue;
            }
            if (!namesApp(*alert, app))
                continue;
            taken.insert(alert->id);
            show(*alert);
            const std::string answer = PVAlertProtocol::encodeAnswer(alert->id, choose(*alert, mode)) + "\n";
            if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size())) {
                fprintf(stderr, "vantaged-prompt: the daemon closed the connection before the answer\n");
                return 1;
            }
            if (count > 0 && --count == 0)
                break;
        }
    }
    close(fd);
    return 0;
}
