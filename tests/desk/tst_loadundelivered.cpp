/*
 * Checks desk::LoadUndelivered, which sends one UNDELIV request to the DeskServer test double and
 * refills a list widget from the key-and-text lines it gets back. Each data row seeds the list
 * with old items whose item data is the leading number of a key, and may select one of them. It
 * then compares the shown texts, the selected row and desk::HasSelection after the reload, so the
 * rule for keeping a selection is pinned case by case.
 */
#include "app/global.h"
#include "desk/neworders.h"
#include "shared/text.h"
#include "tests/desk/deskserver.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"
#include "ui/itemdata.h"

#include <QListWidget>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {
// Built from shared::FieldSeparator, so the data rows split a key from its text the same way the
// loader does.
const QString Sep = QString(shared::FieldSeparator);
}

class TestLoadUndelivered : public QObject
{
    Q_OBJECT

private slots:
    // Each row starts from a reset program state with logging off, so no row writes a log.
    void init() { testsupport::ResetProgramState().LogEnabled = false; }

    // The selected order stays selected across a reload where it can.
    void keepsTheSelection_data()
    {
        QTest::addColumn<QStringList>("before"); // keys of the rows before
        QTest::addColumn<int>("selected");       // row selected before, -1 none
        QTest::addColumn<QStringList>("reply");  // UNDELIV lines
        QTest::addColumn<QStringList>("texts");  // rows shown afterwards
        QTest::addColumn<int>("row");            // row selected afterwards
        const QStringList three = {u"10"_s + Sep + u"ten"_s, u"20"_s + Sep + u"twenty"_s,
                                   u"30"_s + Sep + u"thirty"_s};
        const QStringList shown = {u"ten"_s, u"twenty"_s, u"thirty"_s};
        // An empty reply clears the list, so even a selected old row leaves nothing selected and
        // the expected row is -1.
        QTest::newRow("empty reply")
            << QStringList{u"10"_s} << 0 << QStringList{} << QStringList{} << -1;
        QTest::newRow("nothing selected before") << QStringList{} << -1 << three << shown << 0;
        // The line starting with x has no leading number, so its key is 0. With nothing selected
        // before, the expected row 1 shows that the missing selection is matched as key 0.
        QTest::newRow("nothing selected, an order 0 in the list")
            << QStringList{} << -1
            << QStringList{u"10"_s + Sep + u"ten"_s, u"x"_s + Sep + u"no number"_s}
            << QStringList{u"ten"_s, u"no number"_s} << 1;
        // Old row 0 has key 30, which sits at row 2 of the new list, so row 2 is expected.
        QTest::newRow("moved to another row")
            << QStringList{u"30"_s, u"5"_s} << 0 << three << shown << 2;
        // Key 40 is absent from the reply, so the selection falls back to the first row.
        QTest::newRow("no longer listed") << QStringList{u"40"_s} << 0 << three << shown << 0;
        // Two lines share key 20, and the first one found, row 1, is the one selected.
        QTest::newRow("same key twice: the upper row")
            << QStringList{u"20"_s} << 0
            << QStringList{u"10"_s + Sep + u"a"_s, u"20"_s + Sep + u"b"_s, u"20"_s + Sep + u"c"_s}
            << QStringList{u"a"_s, u"b"_s, u"c"_s} << 1;
        // The line without a separator, the line with two separators and the empty string are all
        // dropped. That leaves one row, which is selected at 0.
        QTest::newRow("lines without or with two separators are not shown")
            << QStringList{} << -1
            << QStringList{u"10 no separator"_s, u"20"_s + Sep + u"b"_s + Sep + u"x"_s,
                           u"30"_s + Sep + u"c"_s, QString()}
            << QStringList{u"c"_s} << 0;
    }
    void keepsTheSelection()
    {
        QFETCH(QStringList, before);
        QFETCH(int, selected);
        QFETCH(QStringList, reply);
        QFETCH(QStringList, texts);
        QFETCH(int, row);
        desktest::DeskServer server;
        server.Attach();
        server.Undelivered = reply;
        QListWidget list;
        for (const QString &key : before) {
            // The text old marks each seeded item, so the reload must replace it. The item data is
            // the number the loader would derive from the key.
            auto *item = new QListWidgetItem(u"old "_s + key, &list);
            ui::SetItemData(item, shared::LeadingNumber(key));
        }
        if (selected >= 0)
            list.setCurrentRow(selected);

        desk::LoadUndelivered(&list);

        // Exactly one request goes out per load, whatever the reply holds.
        QCOMPARE(server.Texts(), QStringList{u"UNDELIV 17"_s});
        QStringList shownTexts;
        for (int i = 0; i < list.count(); ++i)
            shownTexts << list.item(i)->text();
        QCOMPARE(shownTexts, texts);
        const QList<QListWidgetItem *> sel = list.selectedItems();
        // -1 stands for no selected item, matching the data column; the row must be selected, not
        // only current.
        QCOMPARE(sel.isEmpty() ? -1 : list.row(sel.first()), row);
        QCOMPARE(desk::HasSelection(&list), row >= 0);
    }

    // Keys are rounded, not truncated: 12.6 becomes 13, and a key with no leading digits becomes
    // 0. Row 0 is selected after the load, so SelectedOrder yields its key, 0.
    void keyOfANonNumericLineIsZero()
    {
        desktest::DeskServer server;
        server.Attach();
        server.Undelivered = {u"abc"_s + Sep + u"text"_s, u"12.6"_s + Sep + u"rounded"_s};
        QListWidget list;
        desk::LoadUndelivered(&list);
        QCOMPARE(list.count(), 2);
        QCOMPARE(ui::ItemData(list.item(0)), 0.0);
        QCOMPARE(ui::ItemData(list.item(1)), 13.0);
        QCOMPARE(desk::SelectedOrder(&list), 0.0);
    }
};

KRV_TEST_MAIN(TestLoadUndelivered)
#include "tst_loadundelivered.moc"
