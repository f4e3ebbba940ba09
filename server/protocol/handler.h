#pragma once

#include "server/net/http.h"
#include "server/store/storage.h"
#include "shared/clock.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>

#include <optional>

// The order protocol over one storage: checks who is asking, runs the
// command and lays out the reply. Free of sockets, so tests and the fuzz
// target drive it directly.
namespace server {

class CheckGate;
class GuessThrottle;
class ListCache;

class Handler
{
public:
    // A request either answered, or to be asked again later: its client is
    // held back after wrong passwords, or the database was locked.
    struct Attempt
    {
        std::optional<Reply> Answer;
        qint64 RetryInMs = 0; // when there is no answer yet
        bool Locked = false;  // held back by a database lock, not the throttle
    };

    // Without a clock of its own the handler follows shared::Now().
    explicit Handler(Storage &storage, const shared::Clock *clock = nullptr);

    // Whole request bytes in, whole response bytes out (the connection is
    // closed after it). Bytes without the end of the headers yet count as
    // malformed here; the network side waits for more first.
    QByteArray Respond(QByteArrayView request);
    // One decoded envelope. A locked database gives the server's fault.
    Reply Handle(const QString &envelope);
    // One decoded envelope from the client at peer (an address, for the
    // throttle and the log), its database work done by deadlineMs
    // (SteadyNowMs; 0 for no limit); waitedMs is how long it has been held
    // back so far, as a hold has its limit.
    Attempt Try(const QString &envelope, const QString &peer, qint64 deadlineMs = 0,
                qint64 waitedMs = 0);
    // The answer to a request that met a locked database until its time ran out.
    static Reply ServerFault();
    // Whether the protocol has this command under this call number.
    static bool KnowsCommand(int callNo, const QString &name);

    // Wrong passwords then slow down the next login or cancellation of the
    // client and of what it guessed at. Not owned; shared by the workers.
    // With a throttle the wrong passwords are also counted per department
    // in the database, for every server of a chain together.
    void SetThrottle(GuessThrottle *throttle) { throttle_ = throttle; }
    // Bounds the password checks of clients not known as desks. Not owned;
    // shared by the workers.
    void SetCheckGate(CheckGate *checks) { checks_ = checks; }
    // Undelivered lists already laid out, per department and version. Not
    // owned; shared by the workers of one database.
    void SetListCache(ListCache *lists) { lists_ = lists; }

    // A poll that took an order keeps it from other desks this long; after
    // that an order that was never confirmed is offered again.
    static constexpr int ClaimSeconds = 90;

private:
    Attempt TryOnce(const QString &envelope, const QString &peer, qint64 waitedMs);
    QDateTime Now() const;
    const shared::Clock &Clock() const;

    Storage &storage_;
    const shared::Clock *clock_;
    GuessThrottle *throttle_ = nullptr;
    CheckGate *checks_ = nullptr;
    ListCache *lists_ = nullptr;
    // The request met a connection the database had dropped, which is open
    // again, and left nothing behind: it may run once more.
    bool runAgain_ = false;
};

} // namespace server
