#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace history {

// The notice before the history: no new orders arrive while it is open.
class frmHistWarn : public QDialog
{
    Q_OBJECT
public:
    explicit frmHistWarn(QWidget *parent = nullptr);

    QLabel *Label1;
    QLabel *Label2;
    QPushButton *cmdOK;

private:
    void Form_Load();
    void cmdOK_Click();
};

} // namespace history
