/*
 * Exercises alerts at three levels: the pending table with a scripted responder or none, the line
 * protocol's encoders and decoders, and a running agent server reached through its Unix socket.
 * The pending table is shared by the whole process, so the fixture empties it after each of its
 * tests. Answers are delivered by the main run loop, so tests drain it before they look at what
 * was collected. Connecting to the socket returns before the server has counted the agent, so
 * tests that depend on the count poll for it.
 */
#include "Platform/Alerts/PVAlertProtocol.h"
#include "Platform/Alerts/PVAlertResponders.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Index 0 has no title, so an answer of 0 is delivered as 3, while 1 and 2 pass unchanged. The
// newline, tab and percent sign in the message are the characters that would upset the line
// protocol if they were sent as they stand.
PVAlerts::Alert twoButtons() {
    PVAlerts::Alert alert;
    alert.header = "Allow \"Maps\" to use your location?";
    alert.message = "line one\nline\ttwo 100%";
    alert.buttons = {"", "Don't Allow", "Allow"};
    alert.flags = PVAlerts::kFlagNoDefaultButton;
    return alert;
}

struct Answers {
    std::vector<std::pair<uint64_t, uint32_t>> got;
    // The handler captures this, so the object must outlive every alert posted with it; the
    // fixture sees to that by cancelling and draining before its members are destroyed.
    PVAlerts::ResponseHandler handler() {
        return [this](uint64_t id, uint32_t response) { got.push_back({id, response}); };
    }
};

class Alerts : public ::testing::Test {
protected:
    void TearDown() override {
        // The responder goes first, so the cancellations below are not passed on to it. pending()
        // returns a copy, which lets cancel() erase entries while the loop runs.
        PVAlerts::setResponder(nullptr);
        for (const auto& alert : PVAlerts::pending())
            PVAlerts::cancel(alert.id);
        // Runs the handlers that the cancellations queued while answers still exists.
        pvtest::drain();
    }
    pvtest::TemporaryRoot root;
    Answers answers;
};

TEST_F(Alerts, OnlyATitledButtonsIndexIsDeliveredEverythingElseIsDismissed) {
    const PVAlerts::Alert alert = twoButtons();
    struct Case {
        // 0 falls to its empty title, 3 and above to the range check. 0xFFFFFFFF would slip
        // through as -1 if the comparison were signed.
        uint32_t response, delivered;
    } cases[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {0xFFFFFFFF, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(PVAlerts::normalizedResponse(alert, c.response), c.delivered) << c.response;

    // Each refusal fails one condition alone: first a header without a titled button, then a
    // titled button without a header.
    PVAlerts::Alert untitled;
    untitled.header = "x";
    EXPECT_EQ(PVAlerts::post(untitled, answers.handler()), 0u);
    untitled.buttons[0] = "OK";
    untitled.header.clear();
    EXPECT_EQ(PVAlerts::post(untitled, answers.handler()), 0u);
}

TEST_F(Alerts, ANoticeHasNoButtonsAndAnyAnswerDismissesIt) {
    EXPECT_EQ(PVAlerts::postNotice("", "text"), 0u);
    uint64_t id = PVAlerts::postNotice("GPS TTFF", "1.000s with assistance 3/3/3");
    ASSERT_NE(id, 0u);
    auto pending = PVAlerts::pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].message, "1.000s with assistance 3/3/3");
    EXPECT_EQ(pending[0].buttons, (std::array<std::string, 3>{}));
    // All three titles of a notice are empty, so even index 0 becomes kResponseNone; the entry
    // leaves the table and there is no handler to call.
    PVAlerts::respond(id, 0);
    pvtest::drain();
    EXPECT_TRUE(PVAlerts::pending().empty());
}

// A caller raising notices faster than anyone answers them keeps the pending set bounded: the oldest
// notice goes, an alert with buttons never does.
TEST_F(Alerts, PastTheirBoundTheOldestNoticeIsCancelled) {
    auto responder = std::make_shared<PVScriptedAlertResponder>();
    PVAlerts::setResponder(responder);
    const uint64_t prompt = PVAlerts::post(twoButtons(), answers.handler());
    std::vector<uint64_t> notices;
    // 66 notices are posted: the 65th pushes out notices[0] and the 66th notices[1]. That leaves
    // 64 notices and the prompt, 65 entries in all.
    for (size_t i = 0; i < PVAlerts::kMaxPendingNotices + 2; ++i)
        notices.push_back(PVAlerts::postNotice("Location Stats", "text " + std::to_string(i)));
    EXPECT_EQ(PVAlerts::pending().size(), PVAlerts::kMaxPendingNotices + 1);
    EXPECT_EQ(responder->withdrawn(), (std::vector<uint64_t>{notices[0], notices[1]}));
    // pending() lists by id, and the prompt was posted first; it is the oldest entry of all and
    // still stays, because only notices are looked at.
    EXPECT_EQ(PVAlerts::pending().front().id, prompt);
    pvtest::drain();
    EXPECT_TRUE(answers.got.empty());
}

TEST_F(Alerts, ScriptedResponderRecordsTextsAndAnswersOnTheMainRunLoop) {
    auto responder = std::make_shared<PVScriptedAlertResponder>();
    responder->script(0); // no default button: dismissed
    responder->script(2);
    PVAlerts::setResponder(responder);
    const uint64_t first = PVAlerts::post(twoButtons(), answers.handler());
    const uint64_t second = PVAlerts::post(twoButtons(), answers.handler());
    const uint64_t third = PVAlerts::post(twoButtons(), answers.handler()); // nothing scripted: pending
    pvtest::drain();
    ASSERT_EQ(responder->shown().size(), 3u);
    EXPECT_EQ(responder->shown()[0].header, "Allow \"Maps\" to use your location?");
    // The scripted 0 meets the empty first title and arrives as 3; the scripted 2 arrives as it
    // is. The third alert found the script empty and has no answer yet.
    EXPECT_EQ(answers.got, (std::vector<std::pair<uint64_t, uint32_t>>{{first, 3}, {second, 2}}));
    ASSERT_EQ(PVAlerts::pending().size(), 1u);

    PVAlerts::cancel(third);
    // The second cancel finds no entry, so the handler is called once and the answers stop at
    // three.
    PVAlerts::cancel(third);
    pvtest::drain();
    EXPECT_EQ(answers.got.back(), (std::pair<uint64_t, uint32_t>{third, 3}));
    EXPECT_EQ(answers.got.size(), 3u);
    EXPECT_TRUE(PVAlerts::pending().empty());
}

TEST(AlertProtocol, TextsRoundTripAndCannotSplitFields) {
    PVAlerts::Alert alert = twoButtons();
    alert.id = 7;
    const std::string line = PVAlertProtocol::encodeAlert(alert);
    // A newline ends a line on the socket, so one left unescaped in the message would cut the
    // alert in two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = PVAlertProtocol::decodeAlert(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, 7u);
    EXPECT_EQ(back->message, alert.message);
    EXPECT_EQ(back->buttons, alert.buttons);
    EXPECT_EQ(back->flags, 32u);

    // Each line breaks one rule: a field missing, a field too many, a sign, a letter for a number,
    // an empty number, an id beyond 64 bits, a keyword in lower case, and nothing at all.
    for (const char* bad : {"ANSWER\t1", "ANSWER\t1\t2\t3", "ANSWER\t-1\t2", "ANSWER\t1\tx", "ANSWER\t\t1",
                            "ANSWER\t99999999999999999999999\t1", "answer\t1\t1", ""})
        EXPECT_FALSE(PVAlertProtocol::decodeAnswer(bad)) << bad;
    EXPECT_TRUE(PVAlertProtocol::decodeAnswer("ANSWER\t3\t1"));
    // Refused in turn for id 0, which post() returns when nothing was posted, for a percent sign
    // with no digits, with one digit and with digits that are not hexadecimal, and for missing
    // fields.
    for (const char* bad : {"ALERT\t0\t0\th\tm\ta\tb\tc", "ALERT\t1\t0\th%\tm\ta\tb\tc",
                            "ALERT\t1\t0\th%4\tm\ta\tb\tc", "ALERT\t1\t0\th%zz\tm\ta\tb\tc", "ALERT\t1\t0"})
        EXPECT_FALSE(PVAlertProtocol::decodeAlert(bad)) << bad;

    // One byte over the limit and no newline: takeLines() must report failure, or a peer that
    // never ends its line could make the buffer grow without bound.
    std::string buffer(PVAlertProtocol::kMaxLineBytes + 1, 'a');
    std::vector<std::string> lines;
    EXPECT_FALSE(PVAlertProtocol::takeLines(buffer, lines));
    // The finished line is handed out and the unfinished one stays in the buffer, ready for the
    // next read to complete it.
    buffer = "ANSWER\t1\t1\nANSWER\t2";
    EXPECT_TRUE(PVAlertProtocol::takeLines(buffer, lines));
    EXPECT_EQ(lines, std::vector<std::string>{"ANSWER\t1\t1"});
    EXPECT_EQ(buffer, "ANSWER\t2");
}

TEST(AlertProtocol, RandomInputNeverBreaksTheDecoders) {
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(18);
    // Starting from well-formed lines keeps many inputs nearly valid after a few edits, which
    // takes them deeper into the decoders than pure noise would.
    const std::string seeds[] = {"ALERT\t1\t32\th\tm\t\tb\tc\n", "ANSWER\t1\t2\n", "CANCEL\t4\n"};
    for (int round = 0; round < 20000; ++round) {
        std::string input = seeds[round % 3];
        // Zero to five edits; with zero the seed goes through unchanged.
        const int edits = int(random() % 6);
        for (int i = 0; i < edits; ++i) {
            // A remainder by zero is undefined, hence the test for an empty input.
            const size_t at = input.empty() ? 0 : random() % input.size();
            switch (random() % 3) {
            case 0:
                input.insert(at, 1, char(random() % 256));
                break;
            case 1:
                if (!input.empty())
                    input.erase(at, 1);
                break;
            default:
                if (!input.empty())
                    input[at] = char(random() % 256);
            }
        }
        std::vector<std::string> lines;
        PVAlertProtocol::takeLines(input, lines);
        lines.push_back(input);
        for (const auto& line : lines) {
            if (auto alert = PVAlertProtocol::decodeAlert(line)) {
                // A damaged line may still decode, to odd texts; what it decodes to must then
                // encode to a line that decodes to the same header.
                auto again = PVAlertProtocol::decodeAlert(PVAlertProtocol::encodeAlert(*alert));
                ASSERT_TRUE(again);
                EXPECT_EQ(again->header, alert->header);
            }
            PVAlertProtocol::decodeAnswer(line);
            PVAlertProtocol::decodeCancel(line);
        }
    }
}

// The agent's side of the socket.
class Agent {
public:
    // A failed connection is only noted in connected, for the test to assert. A successful one
    // means that the listening socket queued it, not that the server has accepted the agent or
    // will keep it.
    explicit Agent(const std::string& path) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Agent() { close(fd); }
    // Reads byte by byte so that nothing past the newline is taken from the next call. It blocks
    // until a line is complete; when the connection ends it returns what it has, so an empty
    // string usually means closed.
    std::string readLine() {
        std::string line;
        char c;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n')
            line += c;
        return line;
    }
    void send(const std::string& line) { (void)!::send(fd, (line + "\n").data(), line.size() + 1, 0); }
    int fd;
    bool connected = false;
};

TEST_F(Alerts, AnAlertStaysPendingUntilTheAgentConnectsAndAnswers) {
    auto server = PVAlertAgentServer::start();
    ASSERT_TRUE(server);
    struct stat st {};
    ASSERT_EQ(stat(PVAlertAgentServer::socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const uint64_t id = PVAlerts::post(twoButtons(), answers.handler());
    pvtest::drain();
    EXPECT_TRUE(answers.got.empty());
    {
        // The alert was posted before this agent existed, so the server must send it on
        // connecting.
        Agent agent(PVAlertAgentServer::socketPath());
        ASSERT_TRUE(agent.connected);
        auto alert = PVAlertProtocol::decodeAlert(agent.readLine());
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->id, id);
        EXPECT_EQ(alert->message, "line one\nline\ttwo 100%");
        // An unknown line must cost the agent neither its connection nor the answer that follows.
        agent.send("garbage");
        agent.send(PVAlertProtocol::encodeAnswer(id, 2));
        // finish() queues the answer before it withdraws the alert, so once this line has been
        // read the drain below is sure to find the answer.
        EXPECT_EQ(agent.readLine(), PVAlertProtocol::encodeCancel(id)); // answered: withdrawn
    }
    pvtest::drain();
    EXPECT_EQ(answers.got, (std::vector<std::pair<uint64_t, uint32_t>>{{id, 2}}));
    server->stop();
}

// Processes that hold every place they may (4 of them, 4 places each, more than their user may hold)
// keep no newcomer out: one of them gives up a silent place to the person's own agent, which is then
// shown the alerts.
TEST_F(Alerts, EveryPlaceHeldByOthersLeavesRoomForTheNewcomer) {
    pvtest::LogCapture log;
    auto server = PVAlertAgentServer::start();
    ASSERT_TRUE(server);
    std::vector<pid_t> holders;
    // Kills and collects the children however the test ends, including an assertion that returns
    // early; otherwise they would sit in pause() for good. It refers to holders, so children added
    // later are covered.
    struct Reap {
        std::vector<pid_t>& children;
        ~Reap() {
            for (pid_t child : children) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
        }
    } reap{holders};
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    for (int p = 0; p < 4; ++p) {
        const pid_t child = fork();
        // The child keeps its four agents open and stays in pause() until it is killed, so it
        // never returns into the test framework.
        if (child == 0) {
            std::vector<std::unique_ptr<Agent>> agents;
            for (size_t i = 0; i < PVAlertAgentServer::kMaxAgentsPerProcess; ++i)
                agents.push_back(std::make_unique<Agent>(PVAlertAgentServer::socketPath()));
            (void)!write(ready[1], "x", 1);
            pause();
            _exit(0);
        }
        holders.push_back(child);
    }
    // With the parent's write end closed, read() returns 0 should all the children die, and the
    // assertion fails instead of hanging.
    close(ready[1]);
    char byte;
    for (int p = 0; p < 4; ++p)
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // Four processes ask for 4 places each, 16 in all, but their user may hold 12, so the count
    // settles there.
    ASSERT_TRUE(pvtest::pollUntil([&] { return server->agentCount() == PVAlertAgentServer::kMaxAgentsPerUser; }));
    Agent person(PVAlertAgentServer::socketPath());
    ASSERT_TRUE(person.connected);
    // The count is 12 both before and after the exchange, so it cannot show that one took place;
    // the log line can.
    ASSERT_TRUE(pvtest::pollUntil(
        [&] { return log.contains("gives one up to pid " + std::to_string(getpid())); }));
    EXPECT_EQ(server->agentCount(), PVAlertAgentServer::kMaxAgentsPerUser);
    // Posted only after the newcomer has its place, so this alert is the first line it reads.
    const uint64_t id = PVAlerts::post(twoButtons(), answers.handler());
    auto shown = PVAlertProtocol::decodeAlert(person.readLine());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->id, id);
    server->stop();
}

// The socket is its server's alone: a second server (a second daemon on the root) does not take a socket
// another listens on, and a server that stops removes only the socket it made, not one made there since.
TEST_F(Alerts, AServerNeverTakesOrRemovesAnotherServersSocket) {
    auto first = PVAlertAgentServer::start();
    ASSERT_TRUE(first);
    EXPECT_FALSE(PVAlertAgentServer::start());
    EXPECT_TRUE(Agent(PVAlertAgentServer::socketPath()).connected) << "the first still listens";

    // The socket replaced under the first (its file removed, another listener's made there).
    ASSERT_EQ(unlink(PVAlertAgentServer::socketPath().c_str()), 0);
    // Unlinking removed only the name: the first server still listens on its unnamed socket, and
    // the second can make a new file at the same path.
    auto second = PVAlertAgentServer::start();
    ASSERT_TRUE(second);
    // The path now leads to a file the first server did not make, so stopping it must leave that
    // file alone.
    first->stop();
    EXPECT_TRUE(Agent(PVAlertAgentServer::socketPath()).connected) << "the second's socket stays";
    second->stop();
    struct stat st {};
    EXPECT_NE(lstat(PVAlertAgentServer::socketPath().c_str(), &st), 0) << "its own socket goes";
}

// Each client tool brings its own agent: a second one is served beside the first, both are shown the
// alert, the first answer decides and the alert is withdrawn from both.
TEST_F(Alerts, EveryConnectedAgentIsShownTheAlertAndTheFirstAnswerDecides) {
    auto server = PVAlertAgentServer::start();
    ASSERT_TRUE(server);
    Agent first(PVAlertAgentServer::socketPath());
    Agent second(PVAlertAgentServer::socketPath());
    ASSERT_TRUE(first.connected && second.connected);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits ten seconds at most; if an agent is still not counted by then, the assertion on the
    // count below reports it.
    while (server->agentCount() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t id = PVAlerts::post(twoButtons(), answers.handler());
    ASSERT_EQ(server->agentCount(), 2u);
    auto shownFirst = PVAlertProtocol::decodeAlert(first.readLine());
    auto shownSecond = PVAlertProtocol::decodeAlert(second.readLine());
    ASSERT_TRUE(shownFirst && shownSecond);
    EXPECT_EQ(shownFirst->id, id);
    EXPECT_EQ(shownSecond->id, id);
    second.send(PVAlertProtocol::encodeAnswer(id, 1));
    // The agent that answered is sent the withdrawal like the other one, so every agent can treat
    // it as the end of the alert.
    EXPECT_EQ(second.readLine(), PVAlertProtocol::encodeCancel(id));
    EXPECT_EQ(first.readLine(), PVAlertProtocol::encodeCancel(id));
    // Sent after the withdrawal was read, so the id has already left the pending table and this 2
    // is ignored; only the 1 is delivered.
    first.send(PVAlertProtocol::encodeAnswer(id, 2)); // too late: the alert is answered
    pvtest::drain();
    EXPECT_EQ(answers.got, (std::vector<std::pair<uint64_t, uint32_t>>{{id, 1}}));
    server->stop();
}

// One process holds at most kMaxAgentsPerProcess places: its next agent is refused with a line, and a
// place it gives up is free again.
TEST_F(Alerts, OneProcessHoldsAtMostItsShareOfTheAgentsPlaces) {
    pvtest::LogCapture log;
    auto server = PVAlertAgentServer::start();
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Agent>> held;
    for (size_t i = 0; i < PVAlertAgentServer::kMaxAgentsPerProcess; ++i) {
        held.push_back(std::make_unique<Agent>(PVAlertAgentServer::socketPath()));
        ASSERT_TRUE(held.back()->connected);
        // Waiting for each agent to be counted makes sure that the next one meets a known number
        // of places, and that the refusal below falls on the fifth.
        ASSERT_TRUE(pvtest::pollUntil([&] { return server->agentCount() == i + 1; }));
    }
    Agent refused(PVAlertAgentServer::socketPath());
    ASSERT_TRUE(pvtest::pollUntil([&] { return log.contains("holds 4 places already; refusing another"); }));
    // No alert is pending, so the server has nothing to send; the empty line can only come from
    // the connection being closed.
    EXPECT_EQ(refused.readLine(), "") << "closed";
    EXPECT_EQ(server->agentCount(), PVAlertAgentServer::kMaxAgentsPerProcess);
    // Destroying the agent closes its socket. The process is then down to 3 places, and the next
    // agent fits as the fourth.
    held.pop_back();
    ASSERT_TRUE(pvtest::pollUntil([&] { return server->agentCount() == held.size(); }));
    Agent again(PVAlertAgentServer::socketPath());
    EXPECT_TRUE(pvtest::pollUntil([&] { return server->agentCount() == held.size() + 1; }));
    server->stop();
}

// An agent that reads nothing. A text long enough that a few hundred alerts pass the queue's bound.
PVAlerts::Alert longAlert() {
    PVAlerts::Alert alert = twoButtons();
    // Exactly the longest text that post() keeps uncut, 2048 bytes.
    alert.message.assign(PVAlerts::kMaxTextBytes, 'x');
    return alert;
}

bool waitForAgents(const PVAlertAgentServer& server, size_t count) {
    return pvtest::pollUntil([&] { return server.agentCount() == count; });
}

// Posting never waits for an agent: one that reads nothing is dropped, with a line, past its queue's
// bound, while the agent beside it is shown every alert.
TEST_F(Alerts, AnAgentThatReadsNothingHoldsUpNoOneAndIsDroppedPastItsBound) {
    pvtest::LogCapture log;
    auto server = PVAlertAgentServer::start();
    ASSERT_TRUE(server);
    Agent lazy(PVAlertAgentServer::socketPath());
    Agent reader(PVAlertAgentServer::socketPath());
    ASSERT_TRUE(lazy.connected && reader.connected);
    ASSERT_TRUE(waitForAgents(*server, 2));
    // 2 * 1048576 / 2048 = 1024 alerts, about 2 MiB of text. That is twice the queue's bound,
    // which leaves room for what the socket itself takes in before the queue starts to fill.
    const size_t count = 2 * PVAlertAgentServer::kMaxQueuedBytes / PVAlerts::kMaxTextBytes;
    // Written by the reading thread and polled by the posting one, hence atomic.
    std::atomic<size_t> shown{0};
    std::thread reading([&] {
        // Ends after the last alert, or early when the connection closes and the empty line does
        // not decode.
        while (shown < count && PVAlertProtocol::decodeAlert(reader.readLine()))
            ++shown;
    });
    // The reader is shown each alert before the next comes: it keeps up, the lazy one does not.
    for (size_t i = 0; i < count; ++i) {
        ASSERT_NE(PVAlerts::post(longAlert(), answers.handler()), 0u);
        // Without this wait the reader could fall behind as well and be dropped along with the
        // lazy agent.
        ASSERT_TRUE(pvtest::pollUntil([&] { return shown > i; }));
    }
    EXPECT_TRUE(waitForAgents(*server, 1));
    reading.join();
    EXPECT_TRUE(log.contains("is not reading"));
    server->stop();
}

// An alert answered while it still waits in a slow agent's queue is taken out of it: the agent sees
// neither it nor its withdrawal, and every alert it was shown is withdrawn.
TEST_F(Alerts, AnAlertWithdrawnBeforeAnAgentReadItLeavesItsQueue) {
    auto server = PVAlertAgentServer::start();
    ASSERT_TRUE(server);
    Agent slow(PVAlertAgentServer::socketPath());
    ASSERT_TRUE(slow.connected);
    ASSERT_TRUE(waitForAgents(*server, 1));
    // More than the socket holds, well under the queue's bound.
    const size_t count = PVAlertAgentServer::kMaxQueuedBytes / (4 * PVAlerts::kMaxTextBytes);
    std::vector<uint64_t> ids;
    // 1048576 / (4 * 2048) = 128 alerts, about 256 KiB of text: a quarter of the bound, so the
    // agent is not dropped while it reads nothing.
    for (size_t i = 0; i < count; ++i)
        ids.push_back(PVAlerts::post(longAlert(), answers.handler()));
    for (uint64_t id : ids)
        PVAlerts::cancel(id);
    // Serves as an end mark: lines arrive in order, so once this alert is read, every earlier
    // alert and withdrawal has been read too.
    const uint64_t last = PVAlerts::post(twoButtons(), answers.handler());
    std::set<uint64_t> shown, withdrawn;
    while (true) {
        const std::string line = slow.readLine();
        if (auto alert = PVAlertProtocol::decodeAlert(line)) {
            if (alert->id == last)
                break;
            shown.insert(alert->id);
        } else if (auto id = PVAlertProtocol::decodeCancel(line)) {
            withdrawn.insert(*id);
        } else {
            FAIL() << "the connection ended before the last alert";
        }
    }
    // Shows that some alerts did leave the queue unseen; had the socket taken all 128, the
    // comparison below would prove nothing about the queue.
    EXPECT_LT(shown.size(), count);
    // Equal sets rule out both mistakes: a withdrawal for an alert the agent never saw, and a
    // shown alert that was never withdrawn.
    EXPECT_EQ(shown, withdrawn);
    EXPECT_EQ(server->agentCount(), 1u);
    server->stop();
}

} // namespace
