/*
 * Shows modal message boxes with AppName as title and no icon: information and error boxes with
 * one OK button, and a Yes/No question. Each box has plain-text content and an object name. Also
 * installs a Norwegian Qt translation once.
 */
#include "ui/msgbox.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>

namespace ui {
namespace {

QString Title()
{
    return AppName.toString();
}

void ShowOk(const QString &text, const char *objectName)
{
    QMessageBox box(QMessageBox::NoIcon, Title(), text, QMessageBox::Ok);
    box.setObjectName(QString::fromLatin1(objectName));
    // Server messages are shown as sent, even when they look like markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

void ShowInfo(const QString &text)
{
    ShowOk(text, "msgInfo");
}

void ShowError(const QString &text)
{
    ShowOk(text, "msgError");
}

bool AskYesNo(const QString &text, int defaultButton)
{
    QMessageBox box(QMessageBox::NoIcon, Title(), text, QMessageBox::Yes | QMessageBox::No);
    box.setObjectName(QStringLiteral("msgYesNo"));
    box.setTextFormat(Qt::PlainText);
    // Only 2 picks No; any other value, 0 included, makes Yes the default.
    box.setDefaultButton(defaultButton == 2 ? QMessageBox::No : QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

bool UseNorwegianToolkitTexts()
{
    // Remembers the translator once it is installed, so later calls return true without loading it
    // again.
    static QTranslator *installed = nullptr;
    if (installed)
        return true;
    auto *translator = new QTranslator(QCoreApplication::instance());
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Bokmål where the system has it; Nynorsk has the same "Ja" and "Nei".
    for (const char *name : {"qtbase_nb", "qtbase_no", "qtbase_nn"}) {
        if (translator->load(QString::fromLatin1(name), folder) &&
            QCoreApplication::installTranslator(translator)) {
            installed = translator;
            return true;
        }
    }
    // No candidate both loaded and installed, so the unused translator is freed.
    delete translator;
    return false;
}

} // namespace ui
