/*
 * ListBox sets single selection, uniform row heights and the list font, and filters selection
 * commands. PlainLabel makes a label that shows its text as plain text.
 */
#include "ui/listbox.h"

#include "ui/window.h"

#include <QLabel>

namespace ui {

ListBox::ListBox(QWidget *parent) : QListWidget(parent)
{
    setFont(ListFont());
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
}

QItemSelectionModel::SelectionFlags ListBox::selectionCommand(const QModelIndex &index,
                                                              const QEvent *event) const
{
    const QItemSelectionModel::SelectionFlags command = QListWidget::selectionCommand(index, event);
    // Any command that would deselect or toggle, such as a Ctrl+click on the selected row, is
    // turned into no change.
    if (command.testFlag(QItemSelectionModel::Deselect) ||
        command.testFlag(QItemSelectionModel::Toggle))
        return QItemSelectionModel::NoUpdate;
    return command;
}

QLabel *PlainLabel(QWidget *parent, const QString &objectName)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace ui
