#pragma once

#include "server/http.h"
#include "server/storage.h"
#include "shared/clock.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>

// The order protocol over one storage: checks who is asking, runs the
// command and lays out the reply. Free of sockets, so tests and the fuzz
// target drive it directly.
namespace server {

class Handler
{
public:
    // Without a clock of its own the handler follows shared::Now().
    explicit Handler(Storage &storage, const shared::Clock *clock = nullptr);

    // Whole request bytes in, whole response bytes out (the connection is
    // closed after it). Bytes without the end of the headers yet count as
    // malformed here; the network side waits for more first.
    QByteArray Respond(QByteArrayView request);
    // One decoded envelope.
    Reply Handle(const QString &envelope);

    // A poll that took an order keeps it from other desks this long; after
    // that an order that was never confirmed is offered again.
    static constexpr int ClaimSeconds = 90;

private:
    QDateTime Now() const;

    Storage &storage_;
    const shared::Clock *clock_;
};

} // namespace server
