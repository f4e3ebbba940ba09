/*
 * A small modal wait dialog that runs the login once it is shown and then accepts itself.
 * ShowLogin keeps it on the stack, so the caller waits until the login has ended.
 */
#include "link/frmlogin.h"

#include "app/global.h"
#include "link/comm.h"
#include "ui/window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace comm {

frmLogin::frmLogin(QWidget *parent) : QDialog(parent)
{
    Form_Load();
}

void frmLogin::Form_Load()
{
    setObjectName(u"frmLogin"_s);
    setWindowTitle(QString());
    // Closes by itself; test helpers that answer modal windows pass it over.
    setProperty("krvPassiveModal", true);
    Label1 = new QLabel(u"VENT  -  Logger inn"_s, this);
    Label1->setObjectName(u"Label1"_s);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setFont(ui::DefaultFont(13.5, true));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    resize(320, 90);
    ui::CenterForm(this);
}

void frmLogin::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The flag stops a second show from starting another login. The zero-delay timer lets exec's
    // modal loop begin before the login runs.
    if (!m_activated) {
        m_activated = true;
        QTimer::singleShot(0, this, &frmLogin::Form_Activate);
    }
}

void frmLogin::Form_Activate()
{
    LogInAndSave();
    // Accepting ends exec, so ShowLogin returns only after LogInAndSave has returned.
    done(QDialog::Accepted);
}

void ShowLogin()
{
    frmLogin window;
    window.exec();
}

} // namespace comm
