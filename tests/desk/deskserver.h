#pragma once

#include "shared/clock.h"
#include "tests/support/scriptedserver.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

// A department on the scripted test server: it understands the desk's
// requests, records each one with the time of the desk's clock, and answers
// from a small model of waiting orders, undelivered rows and order texts.
namespace desktest {

struct Seen
{
    int CallNo = 0;
    QString Command;
    QString Params;
    double Clock = 0; // shared::SecondsSinceMidnight() on arrival
    QString Text() const { return Params.isEmpty() ? Command : Command + u' ' + Params; }
};

class DeskServer
{
public:
    DeskServer();

    testsupport::ScriptedServer Server;
    QList<Seen> Requests;

    // Login reply fields; Accept false refuses.
    bool Accept = true;
    QString CompanyName = QStringLiteral("Pizza Nord AS");
    QString DepartmentName = QStringLiteral("Avd. Sentrum");
    double DepartmentKey = 17;

    // Orders not yet confirmed with PDPRINTED, reported one at a time.
    QList<double> Waiting;
    // Result2 "T" on the next DEPASTATUS (then cleared).
    bool Changed = false;
    // Rows of UNDELIV: "key¹text" lines as sent.
    QStringList Undelivered;
    // Lines of PRINTORD per order, for both modes; an order not listed here
    // prints as the one line "Ordre N", as a real server always sends some.
    QHash<double, QStringList> OrderText;
    // Driver key per order, and name and mobile per driver key.
    QHash<double, double> DriverOf;
    QHash<double, QPair<QString, QString>> Drivers;

    // Overrides the model for one command: gives the tags of the reply
    // (between "<1>" and the end marker). Empty function: the model answers.
    QHash<QString, std::function<QByteArray(const Seen &)>> Override;
    // Whole replies (HTTP and all) for the next requests of a command, one
    // each, sent as they are instead of the model's answer.
    QHash<QString, QList<testsupport::ScriptedReply>> Raw;
    // Milliseconds before the reply to a command goes out.
    QHash<QString, int> DelayMs;
    // When set, every request goes on to a real server on this loopback port
    // and its reply comes back unchanged; the model is not used.
    quint16 ForwardTo = 0;
    // Runs before a request goes on to the real server.
    std::function<void(const Seen &)> BeforeForward;

    // Commands (with parameters) in order of arrival, login as "LOGIN".
    QStringList Texts() const;
    int Count(const QString &command) const;

    // Points the desk at this server, logged in as the model's department.
    void Attach(bool loggedIn = true);

private:
    QByteArray Answer(const Seen &seen);
};

// A clock for the print pauses: every look at it moves it on by one step,
// but only between server exchanges, so a wait of n seconds takes n / step
// looks and the pauses can be read off the times the requests arrive.
class SteppingClock : public shared::Clock
{
public:
    explicit SteppingClock(qint64 stepMs = 250);
    ~SteppingClock() override;
    QDateTime Now() const override;
    // The time without moving it on.
    QDateTime Peek() const { return m_now; }

private:
    mutable QDateTime m_now;
    qint64 m_stepMs;
};

// Reads a recorded HTTP request back into call number, command and params.
Seen ParseRequest(const QByteArray &request);

} // namespace desktest
