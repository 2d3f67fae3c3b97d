#pragma once
// QJCampOnlyHelper: the votes of the location clients of the baseband for its camp-only mode (the modem
// camps on a cell without registering while only the GNSS engine needs it). Each client (a small
// number; the GPS controller is client 1) votes for (1) or against (0); camping is wanted while any vote
// is for it. It keeps the votes for whoever applies the mode; nothing applies it yet. Any thread.
#include <map>
#include <memory>
#include <mutex>

class QJIntersiloUniverse;

class QJCampOnlyHelper {
public:
    explicit QJCampOnlyHelper(std::shared_ptr<QJIntersiloUniverse> universe);

    static void voteForCamping(QJCampOnlyHelper* helper, int client, int vote);
    bool isCampingWanted() const;
    // The client's last vote, or -1 before its first.
    int voteOf(int client) const;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    mutable std::mutex fMutex;
    std::map<int, bool> fVotes;
};
