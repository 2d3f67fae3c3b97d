#pragma once
// The fake location server (Tools/fake-location-server) as a child process of a test: HTTPS on
// 127.0.0.1 with a port of its own choosing and the test authority made in the test's root. It ends
// with the test object, and also when the test process dies (its standard input is the lifeline).
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qjtest {

class FakeLocationServer {
public:
    FakeLocationServer(const std::string& certificates, std::vector<std::string> switches,
                       const std::string& journal = "") {
        std::vector<std::string> argv = {
            "/usr/bin/python3", QJ_FAKE_LOCATION_SERVER,  "--certificates", certificates,
            "--fixture",        QJ_FAKE_LOCATION_FIXTURE, "--lifeline"};
        if (!journal.empty())
            argv.insert(argv.end(), {"--journal", journal});
        argv.insert(argv.end(), switches.begin(), switches.end());
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]), close(out[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&fPid, args[0], &actions, nullptr, args.data(), environ) != 0)
            fPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        fLifeline = in[1];
        // The first line, "port N", comes once the server listens.
        std::string line;
        char c;
        while (fPid > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        std::sscanf(line.c_str(), "port %d", &fPort);
    }
    ~FakeLocationServer() {
        if (fLifeline >= 0)
            close(fLifeline);
        if (fPid > 0) {
            kill(fPid, SIGTERM);
            int status = 0;
            waitpid(fPid, &status, 0);
        }
    }
    FakeLocationServer(const FakeLocationServer&) = delete;
    FakeLocationServer& operator=(const FakeLocationServer&) = delete;

    int port() const { return fPort; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(fPort) + "/qjls/wloc"; }

private:
    pid_t fPid = -1;
    int fPort = 0;
    int fLifeline = -1;
};

} // namespace qjtest
