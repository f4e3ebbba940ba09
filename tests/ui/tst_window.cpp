/*
 * Tests the window helpers of the ui layer: list selection by item data, twip conversion,
 * centring, fonts, function-key binding, the cancel button, tab order, select-on-focus and ListBox
 * selection. KeyWindow is a small FunctionKeyDialog whose counters show which bound keys and
 * clicks reached it. MakeList fills a QListWidget whose rows carry numeric keys as item data.
 * Tests that send keys first show their window and wait for it to be active, because key events go
 * to the focus widget of the active window.
 */
#include "tests/support/modal.h"
#include "tests/support/testmain.h"
#include "ui/itemdata.h"
#include "ui/keydialog.h"
#include "ui/listbox.h"
#include "ui/msgbox.h"
#include "ui/window.h"

#include <QComboBox>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// A window with a field, a combo box and two buttons, counting its keys.
class KeyWindow : public ui::FunctionKeyDialog
{
public:
    // Every child is parented to the window, so it is freed with it. F12 and F4 are bound here,
    // while the cancel button only counts clicks until a test passes it to SetCancelButton.
    KeyWindow()
    {
        setObjectName(u"frmKeys"_s);
        auto *layout = new QVBoxLayout(this);
        txtField = new QLineEdit(this);
        txtField->setObjectName(u"txtField"_s);
        cmbBox = new QComboBox(this);
        cmbBox->setObjectName(u"cmbBox"_s);
        cmbBox->addItems({u"a"_s, u"b"_s});
        cmdOK = new QPushButton(u"OK (F12)"_s, this);
        cmdOK->setObjectName(u"cmdOK"_s);
        cmdCancel = new QPushButton(u"Avbryt (Esc)"_s, this);
        cmdCancel->setObjectName(u"cmdCancel"_s);
        layout->addWidget(txtField);
        layout->addWidget(cmbBox);
        layout->addWidget(cmdOK);
        layout->addWidget(cmdCancel);
        connect(cmdCancel, &QPushButton::clicked, this, [this] { ++cancelClicks; });
        BindKey(ui::vk::F12, [this] { ++f12; });
        BindKey(ui::vk::F4, [this] { ++f4; });
    }

    // Public so that tests can focus these controls and send keys to them directly.
    QLineEdit *txtField;
    QComboBox *cmbBox;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;
    int f12 = 0;
    int f4 = 0;
    int cancelClicks = 0;
};

// Each row is labelled with its key and carries it through SetItemData. The list is owned by
// parent, so the test's stack widget frees it.
QListWidget *MakeList(QWidget *parent, const QList<double> &keys)
{
    auto *list = new QListWidget(parent);
    for (double key : keys) {
        auto *item = new QListWidgetItem(u"row "_s + QString::number(key), list);
        ui::SetItemData(item, key);
    }
    return list;
}

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT
private slots:
    void selectByItemData_data()
    {
        QTest::addColumn<QList<double>>("keys");
        QTest::addColumn<double>("key");
        QTest::addColumn<bool>("selectFirst");
        QTest::addColumn<int>("row");
        // 17 appears at rows 1 and 3, so the duplicate row shows the search order.
        const QList<double> keys{5, 17, 42, 17};
        QTest::newRow("found") << keys << 42.0 << false << 2;
        QTest::newRow("found, flag ignored") << keys << 42.0 << true << 2;
        QTest::newRow("duplicate key takes the upper row") << keys << 17.0 << false << 1;
        QTest::newRow("gone, no flag") << keys << 99.0 << false << -1;
        QTest::newRow("gone, select first") << keys << 99.0 << true << 0;
        // 1 and 10 share a leading digit but differ as numbers; row 1 is expected for 10.
        QTest::newRow("numeric, not textual") << QList<double>{1, 10.0} << 10.0 << false << 1;
        // 4294967301 is 2^32 + 5, so a key cut to 32 bits would read as 5 and miss.
        QTest::newRow("key beyond 32 bits")
            << QList<double>{1, 4294967301.0} << 4294967301.0 << false << 1;
        // With no rows, selectFirst has nothing to select, and SelectedItemData then gives 0.0.
        QTest::newRow("empty list, select first") << QList<double>{} << 1.0 << true << -1;
    }
    void selectByItemData()
    {
        QFETCH(QList<double>, keys);
        QFETCH(double, key);
        QFETCH(bool, selectFirst);
        QFETCH(int, row);
        QWidget parent;
        QListWidget *list = MakeList(&parent, keys);
        if (list->count() > 3)
            list->setCurrentRow(3); // an old selection must not survive
        // In the rows that expect -1, this call must also clear the row-3 selection made just
        // above.
        ui::SelectByItemData(list, key, selectFirst);
        const auto selected = list->selectedItems();
        if (row < 0) {
            QVERIFY(selected.isEmpty());
            QCOMPARE(ui::SelectedItemData(list), 0.0);
        } else {
            QCOMPARE(selected.size(), 1);
            QCOMPARE(list->row(selected.first()), row);
            // The current row follows the selection, so keyboard navigation starts from the chosen
            // row.
            QCOMPARE(list->currentRow(), row);
            QCOMPARE(ui::SelectedItemData(list), keys.at(row));
        }
    }

    // The rows imply 15 twips per pixel, rounded to the nearest: 22/15 ≈ 1.47 gives 1, 23/15 ≈
    // 1.53 gives 2, 9600/15 = 640, and -30 gives -2.
    void twips_data()
    {
        QTest::addColumn<int>("twips");
        QTest::addColumn<int>("pixels");
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("one pixel") << 15 << 1;
        QTest::newRow("rounds down") << 22 << 1;
        QTest::newRow("rounds up") << 23 << 2;
        QTest::newRow("form width") << 9600 << 640;
        QTest::newRow("negative") << -30 << -2;
    }
    void twips()
    {
        QFETCH(int, twips);
        QFETCH(int, pixels);
        QCOMPARE(ui::Twips(twips), pixels);
    }

    // The odd sizes leave a remainder when the free space is halved, and the oversized row makes
    // that space negative.
    void centerForm_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("maximised");
        QTest::newRow("small") << QSize(301, 201) << false;
        QTest::newRow("larger than the screen") << QSize(5001, 4001) << false;
        QTest::newRow("maximised stays") << QSize(300, 200) << true;
    }
    void centerForm()
    {
        QFETCH(QSize, size);
        QFETCH(bool, maximised);
        QWidget w;
        w.resize(size);
        w.move(3, 4);
        if (maximised)
            w.setWindowState(Qt::WindowMaximized);
        const QPoint before = w.pos();
        ui::CenterForm(&w);
        const QRect screen = w.screen()->geometry();
        if (maximised) {
            // A maximised window is not moved.
            QCOMPARE(w.pos(), before);
            return;
        }
        const QRect frame = w.frameGeometry();
        // Halves while rounding toward minus infinity: -3 gives -2, where -3 / 2 in C++ gives -1.
        // The expected position therefore floors in both directions.
        auto floorHalf = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
        QCOMPARE(frame.left(), screen.left() + floorHalf(screen.width() - frame.width()));
        QCOMPARE(frame.top(), screen.top() + floorHalf(screen.height() - frame.height()));
        // Centring never resizes, even when the window is larger than the screen.
        QCOMPARE(w.size(), size);
    }

    // The columns of a list and its header only line up in a fixed-pitch font.
    void listFontIsFixedPitch()
    {
        const QFont font = ui::ListFont();
        QVERIFY(QFontInfo(font).fixedPitch());
        QCOMPARE(font.pointSizeF(), 9.75);
        const QFontMetricsF metrics(font);
        // Equal advances for narrow and wide letters check the pitch in practice, beyond the flag
        // QFontInfo reports.
        QCOMPARE(metrics.horizontalAdvance(u"iiiiiiiiii"_s),
                 metrics.horizontalAdvance(u"WWWWWWWWWW"_s));
    }

    void defaultFont()
    {
        // With no arguments the font is 9.75 points; size and bold are taken as given.
        QCOMPARE(ui::DefaultFont().pointSizeF(), 9.75);
        const QFont big = ui::DefaultFont(18, true);
        QCOMPARE(big.pointSizeF(), 18.0);
        QVERIFY(big.bold());
    }

    // Function keys reach the window before the control with the focus, even
    // one that has a use of its own for the key (F4 opens a combo box).
    void functionKeysBeforeControls()
    {
        KeyWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.cmbBox->setFocus();
        // The key goes to the combo box with the focus; the closed popup shows that the binding
        // took the key from it.
        QTest::keyClick(w.cmbBox, Qt::Key_F4);
        QCOMPARE(w.f4, 1);
        QVERIFY(!w.cmbBox->view()->isVisible());
        w.txtField->setFocus();
        QTest::keyClick(w.txtField, Qt::Key_F12);
        QCOMPARE(w.f12, 1);
        QTest::keyClick(w.txtField, Qt::Key_F7); // unbound: nothing happens
        // The total still being 2 shows that F7 triggered neither binding.
        QCOMPARE(w.f4 + w.f12, 2);
    }

    void keyCodes_data()
    {
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<int>("code");
        // Both Enter keys give the same code, and a key with no code gives 0.
        QTest::newRow("F2") << int(Qt::Key_F2) << 113;
        QTest::newRow("F12") << int(Qt::Key_F12) << 123;
        QTest::newRow("Esc") << int(Qt::Key_Escape) << 27;
        QTest::newRow("Enter") << int(Qt::Key_Return) << 13;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << 13;
        QTest::newRow("letter") << int(Qt::Key_A) << 65;
        QTest::newRow("digit") << int(Qt::Key_7) << 55;
        QTest::newRow("down") << int(Qt::Key_Down) << 40;
        QTest::newRow("delete") << int(Qt::Key_Delete) << 46;
        QTest::newRow("other") << int(Qt::Key_Print) << 0;
    }
    void keyCodes()
    {
        QFETCH(int, qtKey);
        QFETCH(int, code);
        QCOMPARE(ui::KeyCode(qtKey), code);
    }

    // Keys the window does not bind reach the controls as usual.
    void unboundKeysReachTheControls()
    {
        KeyWindow w;
        int okClicks = 0;
        connect(w.cmdOK, &QPushButton::clicked, &w, [&] { ++okClicks; });
        // Without a binding for Return, Return in the field reaches the default button as in any
        // dialog.
        w.cmdOK->setDefault(true);
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.txtField->setFocus();
        QTest::keyClicks(w.txtField, u"Ab7"_s);
        QCOMPARE(w.txtField->text(), u"Ab7"_s);
        QTest::keyClick(w.txtField, Qt::Key_Return);
        QCOMPARE(okClicks, 1);

        int enters = 0;
        // A binding added after the window is shown works at once and takes Return from the
        // default button.
        w.BindKey(ui::vk::Return, [&] { ++enters; });
        QTest::keyClick(w.txtField, Qt::Key_Return);
        QCOMPARE(enters, 1);
        QCOMPARE(okClicks, 1);
    }

    void escapeClicksTheCancelButton()
    {
        KeyWindow w;
        w.SetCancelButton(w.cmdCancel);
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.txtField->setFocus();
        QTest::keyClick(w.txtField, Qt::Key_Escape);
        QCOMPARE(w.cancelClicks, 1);
        // Escape only clicks the button; the button's own handler decides whether anything closes.
        QVERIFY(w.isVisible()); // the button decides, not the dialog
        // A disabled cancel button makes Escape do nothing.
        w.cmdCancel->setEnabled(false);
        QTest::keyClick(w.txtField, Qt::Key_Escape);
        QCOMPARE(w.cancelClicks, 1);
    }

    void escapeWithoutCancelButtonKeepsTheWindow()
    {
        KeyWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTest::keyClick(&w, Qt::Key_Escape);
        // Without SetCancelButton, Escape neither clicks a button nor closes the window.
        QVERIFY(w.isVisible());
        QCOMPARE(w.result(), 0);
    }

    // A message box opened from the window gets its own keys.
    void keysOfAnotherWindowAreLeftAlone()
    {
        KeyWindow w;
        w.SetCancelButton(w.cmdCancel);
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // Both keys are pressed on the box: F12 is not bound there, and Escape answers No. The
        // window's counters then show that it saw neither key.
        auto answerer = testsupport::AnswerModal([](QWidget *box) {
            QTest::keyClick(box, Qt::Key_F12);
            QTest::keyClick(box, Qt::Key_Escape);
        });
        const bool yes = ui::AskYesNo(u"Vil du avbryte ?"_s);
        QVERIFY(answerer->Answered());
        QVERIFY(!yes);
        QCOMPARE(w.f12, 0);
        QCOMPARE(w.cancelClicks, 0);
    }

    void buttonsOutOfTabOrder()
    {
        QWidget w;
        auto *layout = new QVBoxLayout(&w);
        QListWidget *list = MakeList(&w, {1, 2});
        auto *button = new QPushButton(u"Kjørt (F3)"_s, &w);
        layout->addWidget(list);
        layout->addWidget(button);
        // Called after the button is added; with the button out of the tab order, Tab has no other
        // place to go and the focus stays on the list.
        ui::TakeButtonsOutOfTabOrder(&w);
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Tab);
        QVERIFY(list->hasFocus());
        // A click on the button does not take the focus from the list either.
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(list->hasFocus());
    }

    void selectAllOnFocus()
    {
        QWidget w;
        auto *layout = new QVBoxLayout(&w);
        auto *other = new QLineEdit(u"x"_s, &w);
        auto *field = new QLineEdit(u"12345"_s, &w);
        layout->addWidget(other);
        layout->addWidget(field);
        // Tab focus and a click near the left edge both select all, so typing replaces the old
        // value. QTRY_COMPARE allows the selection to arrive after the focus event.
        ui::SelectAllOnFocus(field);
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        other->setFocus();
        QTest::keyClick(other, Qt::Key_Tab);
        QTRY_COMPARE(field->selectedText(), u"12345"_s);
        QTest::keyClicks(field, u"77"_s);
        QCOMPARE(field->text(), u"77"_s);

        other->setFocus();
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(3, field->height() / 2));
        QTRY_COMPARE(field->selectedText(), u"77"_s);

        // A refused entry: the old value is selected again and typing replaces it.
        field->deselect();
        // Puts the focus back and selects from position 0, so the next keystroke replaces the
        // refused value.
        ui::SelectAllAgain(field);
        QVERIFY(field->hasFocus());
        QCOMPARE(field->selectionStart(), 0);
        QCOMPARE(field->selectedText(), u"77"_s);
        QTest::keyClicks(field, u"5"_s);
        QCOMPARE(field->text(), u"5"_s);
    }

    // Ctrl+click on the selected row leaves it selected; on another row it
    // selects that one. Keys then still act on a selected row.
    void listKeepsItsSelection_data()
    {
        // In every row exactly one row stays selected after the click.
        QTest::addColumn<int>("clicked");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<int>("selected");
        QTest::newRow("ctrl on the selected row")
            << 1 << Qt::KeyboardModifiers(Qt::ControlModifier) << 1;
        QTest::newRow("ctrl on another row")
            << 2 << Qt::KeyboardModifiers(Qt::ControlModifier) << 2;
        QTest::newRow("plain click") << 0 << Qt::KeyboardModifiers() << 0;
    }
    void listKeepsItsSelection()
    {
        QFETCH(int, clicked);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(int, selected);
        ui::ListBox list;
        list.addItems({u"a"_s, u"b"_s, u"c"_s});
        list.resize(200, 200);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // Row 1 is selected before each click.
        list.setCurrentRow(1);
        const QRect rect = list.visualItemRect(list.item(clicked));
        // Clicks go to the viewport, which is where an item view handles the mouse, at the centre
        // of the item's rectangle.
        QTest::mouseClick(list.viewport(), Qt::LeftButton, modifiers, rect.center());
        QCOMPARE(list.selectedItems().size(), 1);
        QCOMPARE(list.row(list.selectedItems().first()), selected);
    }
};

// The same main as in the other widget tests, with a guard against EndProgram.
KRV_TEST_MAIN(TestWindow)
#include "tst_window.moc"
