#pragma once

#include <QListWidget>

class QLabel;

namespace ui {

// The list box of every window: one row selected at a time, rows of one
// height (so thousands of orders refill fast) in the list font. Once a row
// is selected, a Ctrl+click on it does not leave the list without a
// selection, as the actions all work on the selected row.
class ListBox : public QListWidget
{
    Q_OBJECT
public:
    explicit ListBox(QWidget *parent = nullptr);

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index,
                                                         const QEvent *event) const override;
};

// A label for a text that comes from the server or a file: shown as it
// stands, never read as markup.
QLabel *PlainLabel(QWidget *parent, const QString &objectName);

} // namespace ui
