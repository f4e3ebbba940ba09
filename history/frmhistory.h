#pragma once

#include "ui/keydialog.h"

#include <QAbstractButton>

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace history {

// "Historikk": the latest orders or one day's, from the server; view, copy
// print and cancellation (a discount for one company) of the selected one.
class frmHistory : public ui::FunctionKeyDialog
{
    Q_OBJECT
public:
    explicit frmHistory(QWidget *parent = nullptr);

    QLabel *lblHead;
    QListWidget *lstList;
    QPushButton *cmdShow;
    QPushButton *cmdPrint;
    QPushButton *cmdExit;
    QLabel *lblFilter;
    QComboBox *cmbFilter;
    QPushButton *cmdCancel;

    bool HistoryActivated() const { return m_activated; }

private:
    void Form_Load();
    void Form_Activate() override;
    void cmbFilter_Click();
    void LoadHistory();
    void cmdShow_Click();
    void cmdPrint_Click();
    void cmdExit_Click();
    void cmdCancel_Click();

    bool m_activated = false;
};

// What the main menu's "Historikk (F3)" opens after the login: the notice,
// then the history.
void OpenHistory(QWidget *parent = nullptr);

} // namespace history
