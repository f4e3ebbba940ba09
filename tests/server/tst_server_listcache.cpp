// The kept lists: never an older version over a newer one, never more bytes
// than the capacity, the oldest stored going first.
#include "server/protocol/listcache.h"

#include <QTest>

class ListCacheTest : public QObject
{
    Q_OBJECT
private slots:
    void versions()
    {
        server::ListCache lists;
        lists.Keep(1, 5, "five");
        QCOMPARE(lists.Find(1, 5).value_or("none"), QByteArray("five"));
        QVERIFY(!lists.Find(1, 4));
        QVERIFY(!lists.Find(1, 6));
        QVERIFY(!lists.Find(2, 5));
        // A slow request's older list does not push out the newer one.
        lists.Keep(1, 4, "four");
        QCOMPARE(lists.Find(1, 5).value_or("none"), QByteArray("five"));
        QVERIFY(!lists.Find(1, 4));
        lists.Keep(1, 6, "six");
        QCOMPARE(lists.Find(1, 6).value_or("none"), QByteArray("six"));
        QVERIFY(!lists.Find(1, 5));
    }

    void capacity()
    {
        server::ListCache lists(40);
        lists.Keep(1, 1, QByteArray(10, 'a'));
        lists.Keep(2, 1, QByteArray(10, 'b'));
        lists.Keep(3, 1, QByteArray(10, 'c'));
        lists.Keep(1, 2, QByteArray(10, 'A')); // replaces 1, now the newest
        lists.Keep(4, 1, QByteArray(10, 'd'));
        QVERIFY(lists.Find(2, 1) && lists.Find(3, 1) && lists.Find(1, 2) && lists.Find(4, 1));
        // Full: the oldest stored (department 2) goes.
        lists.Keep(5, 1, QByteArray(10, 'e'));
        QVERIFY(!lists.Find(2, 1));
        QVERIFY(lists.Find(3, 1) && lists.Find(1, 2) && lists.Find(4, 1) && lists.Find(5, 1));
        // A list larger than a quarter of the room is not kept, and an older
        // one of that department is dropped all the same.
        lists.Keep(3, 2, QByteArray(11, 'C'));
        QVERIFY(!lists.Find(3, 1) && !lists.Find(3, 2));
        QVERIFY(lists.Find(1, 2) && lists.Find(4, 1) && lists.Find(5, 1));
    }
};

QTEST_APPLESS_MAIN(ListCacheTest)
#include "tst_server_listcache.moc"
