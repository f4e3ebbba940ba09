#include "app/startup.h"

#include <QApplication>
#include <QDialog>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    return app::StartUp([] {
        QDialog placeholder;
        placeholder.setObjectName(QStringLiteral("frmPlaceholder"));
        placeholder.exec();
    });
}
