// Leaks on purpose from a paint event, so its allocation stack runs through
// Qt's GUI and widget libraries: the sanitizer run must report it with the
// project's suppression file in force. A suppression broad enough to hide it
// would hide the same kind of leak in the desk's windows.

#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace {

// Written through a volatile, so the allocation cannot be optimised away.
char *volatile Lost = nullptr;

class LeakyWindow : public QWidget
{
protected:
    void paintEvent(QPaintEvent *) override
    {
        Lost = new char[77];
        Lost = nullptr;
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    LeakyWindow window;
    window.setObjectName(QStringLiteral("LeakyWindow"));
    window.show();
    // Never painted: ends without the leak, which fails the check too.
    QTimer::singleShot(30000, &app, &QCoreApplication::quit);
    return app.exec();
}
