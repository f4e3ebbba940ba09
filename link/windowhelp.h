#pragma once

#include <QFont>

class QWidget;

// Window helpers the link's three windows need until the shared ones in ui/
// are available; same behaviour, to be replaced by them.
namespace comm::win {

void CenterForm(QWidget *window);
QFont DefaultFont(qreal pointSize = 9.75, bool bold = false);

} // namespace comm::win
