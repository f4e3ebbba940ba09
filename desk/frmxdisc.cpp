/*
 * Edits the extra discount of one order. The field opens with the discount the server holds for
 * the order, and OK checks the entry and sends it with the ExtraDiscount command. The dialog
 * closes only when the server answers Yes. A refused entry or any other answer keeps it open with
 * the text selected again.
 */
#include "desk/frmxdisc.h"

#include "desk/drivers.h"
#include "link/comm.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "ui/formparts.h"
#include "ui/msgbox.h"
#include "ui/window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace desk {

frmXDisc::frmXDisc(double order, QWidget *parent) : FunctionKeyDialog(parent), m_order(order)
{
    setObjectName(u"frmXDisc"_s);
    setWindowTitle(u"X-Rabatt"_s);
    setFixedSize(ui::Twips(3840), ui::Twips(2400));

    Label1 = ui::Label(this, "Label1", u"X-Rabatt"_s, 840, 360, 1215, 375);
    Label1->setFont(ui::DefaultFont(12));
    txtXDisc = ui::Field(this, "txtXDisc", 2160, 360, 735, 375);
    txtXDisc->setFont(ui::DefaultFont());
    // Not the default button: Enter alone must not store a discount.
    cmdOK = ui::Button(this, "cmdOK", u"OK (F12)"_s, 240, 1560, 1455, 495);
    cmdCancel = ui::Button(this, "cmdCancel", u"Avbryt (Esc)"_s, 2040, 1560, 1455, 495);

    connect(cmdOK, &QPushButton::clicked, this, &frmXDisc::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmXDisc::cmdCancel_Click);
    SetCancelButton(cmdCancel);
    BindKey(ui::vk::F12, [this] { cmdOK_Click(); });
    Form_Load();
}

void frmXDisc::Form_Load()
{
    ui::CenterForm(this);
    ui::TakeButtonsOutOfTabOrder(this);
    // At most four characters can be typed.
    txtXDisc->setMaxLength(4);
    txtXDisc->setText(shared::FormatNumber(
        comm::GetDblField(shared::fields::Orders, shared::fields::ExtraDiscount, m_order)));
    // Focusing the field selects its text, so typing replaces the loaded discount.
    ui::SelectAllOnFocus(txtXDisc);
    txtXDisc->setFocus(Qt::OtherFocusReason);
}

void frmXDisc::cmdOK_Click()
{
    const double discount = DiscountEntry(txtXDisc->text());
    // DiscountRefused decides which values are allowed, and nothing is sent for a refused value.
    if (DiscountRefused(discount)) {
        ui::ShowError(u"Ugyldig rabatt !"_s);
    } else {
        const comm::CallResult r = comm::ServerCall(
            shared::commands::ExtraDiscount.Name,
            comm::Params({shared::FormatNumber(m_order), shared::FormatNumber(discount)}));
        // Any answer other than Yes leaves the dialog open without a message from this dialog.
        if (r.Result1 == shared::Yes) {
            accept();
            return;
        }
    }
    ui::SelectAllAgain(txtXDisc);
}

void frmXDisc::cmdCancel_Click()
{
    reject();
}

} // namespace desk
