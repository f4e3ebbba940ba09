/*
 * Tests the message boxes of ui::msgbox by arming a modal answerer before each call. Once the box
 * is shown, the answerer may record its title, text, icon, text format and buttons into a Seen,
 * and then presses a key so the blocking call returns. Each test then checks the call's result,
 * what was recorded, and that the answerer really ran.
 */
#include "tests/support/modal.h"
#include "tests/support/testmain.h"
#include "ui/msgbox.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Filled in by the answerer. The defaults stay when the shown widget is not a QMessageBox, and the
// icon default differs from the expected NoIcon, so such a case fails a comparison rather than
// passing.
struct Seen
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::Information;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::StandardButtons buttons;
};

// Records what the box looks like, then presses key on it.
std::unique_ptr<testsupport::ModalAnswer> Inspect(Seen &seen, int key)
{
    // The lambda holds seen by reference, so the Seen must outlive the answer; every test keeps it
    // on its stack until after Answered is checked.
    return testsupport::AnswerModal([&seen, key](QWidget *w) {
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            seen.format = box->textFormat();
            seen.buttons = box->standardButtons();
        }
        // The key is pressed even when the widget is not a message box, so the modal call still
        // returns.
        QTest::keyClick(w, Qt::Key(key));
    });
}

} // namespace

class TestMsgBox : public QObject
{
    Q_OBJECT
private slots:
    // Enter answers with the default button: No only when 2 is asked for.
    void askYesNoEnter_data()
    {
        // Only the value 2 makes No the default; 0, 1, 3 and leaving the argument out all answer
        // Yes to Enter.
        QTest::addColumn<int>("defaultButton");
        QTest::addColumn<bool>("passDefault");
        QTest::addColumn<bool>("answer");
        QTest::newRow("absent") << 0 << false << true;
        QTest::newRow("0") << 0 << true << true;
        QTest::newRow("1") << 1 << true << true;
        QTest::newRow("2") << 2 << true << false;
        QTest::newRow("3") << 3 << true << true;
    }
    void askYesNoEnter()
    {
        QFETCH(int, defaultButton);
        QFETCH(bool, passDefault);
        QFETCH(bool, answer);
        Seen seen;
        auto answerer = Inspect(seen, Qt::Key_Return);
        const QString question = u"Vil du avslutte programmet ?"_s;
        // The two branches test leaving the argument out separately from passing 0 for it.
        const bool result =
            passDefault ? ui::AskYesNo(question, defaultButton) : ui::AskYesNo(question);
        QVERIFY(answerer->Answered());
        QCOMPARE(result, answer);
        QCOMPARE(seen.title, u"KRVMini"_s);
        QCOMPARE(seen.text, question);
        QCOMPARE(seen.icon, QMessageBox::NoIcon);
        QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
    }

    // Escape answers No, whichever button is the default.
    void askYesNoEscapeIsNo()
    {
        auto answerer = testsupport::PressOnModal(Qt::Key_Escape);
        QCOMPARE(ui::AskYesNo(u"Vil du avbryte ?"_s), false);
        QVERIFY(answerer->Answered());
    }

    void infoAndErrorLookAlike_data()
    {
        QTest::addColumn<bool>("error");
        QTest::newRow("info") << false;
        QTest::newRow("error") << true;
    }
    void infoAndErrorLookAlike()
    {
        QFETCH(bool, error);
        Seen seen;
        auto answerer = Inspect(seen, Qt::Key_Return);
        // A server message that happens to look like markup is shown as sent.
        const QString text = u"<b>Print er av !</b> æøå"_s;
        if (error)
            ui::ShowError(text);
        else
            ui::ShowInfo(text);
        QVERIFY(answerer->Answered());
        QCOMPARE(seen.title, u"KRVMini"_s);
        QCOMPARE(seen.text, text);
        QCOMPARE(seen.icon, QMessageBox::NoIcon);
        // PlainText rather than AutoText is what keeps the markup-like text from being rendered as
        // bold.
        QCOMPARE(seen.format, Qt::PlainText);
        // Wrapped in StandardButtons so that both sides of QCOMPARE have the same type.
        QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    // The toolkit's own captions of the question box are Norwegian once the
    // program has loaded Qt's translation, as the start-up does.
    void yesNoCaptionsInNorwegian()
    {
        // A false return fails here, before the box is made, rather than later at the caption
        // comparison.
        QVERIFY(ui::UseNorwegianToolkitTexts());
        QStringList captions;
        auto answer = testsupport::AnswerModal([&captions](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            // The ampersand of the mnemonic is dropped, so the comparison does not depend on which
            // letter is marked.
            captions << box->button(QMessageBox::Yes)->text().remove(u'&')
                     << box->button(QMessageBox::No)->text().remove(u'&');
            QTest::keyClick(w, Qt::Key_Escape);
        });
        // The result is ignored; Escape only closes the box after the captions are read.
        ui::AskYesNo(u"Spørsmål"_s);
        QVERIFY(answer->Answered());
        QCOMPARE(captions, (QStringList{u"Ja"_s, u"Nei"_s}));
    }
};

// The main also creates the QApplication that message boxes need.
KRV_TEST_MAIN(TestMsgBox)
#include "tst_msgbox.moc"
