#pragma once

#include "desk/drivers.h"
#include "ui/keydialog.h"

#include <QList>

class QLabel;
class QListWidget;
class QPushButton;

namespace desk {

// "Leveringsoppgjør": the orders a returning driver has out, an extra
// discount on one of them, and the settlement of all of them.
class frmDrivBack : public ui::FunctionKeyDialog
{
    Q_OBJECT
public:
    explicit frmDrivBack(Employee driver, QWidget *parent = nullptr);

    QLabel *lblHead;
    QListWidget *lstList;
    QPushButton *cmdXDiscount;
    QPushButton *cmdOK;
    QPushButton *cmdCancel;

    void LoadList();

private:
    void Form_Load();
    void Form_Activate() override;
    void cmdXDiscount_Click();
    void cmdOK_Click();
    void cmdCancel_Click();

    const Employee m_driver;
};

// The order numbers of every row, first to last.
QList<double> RowKeys(const QListWidget *list);

} // namespace desk
