// Program entry: the main window, then the update window, then the message
// loop until the main window closes.
#include <QApplication>

#include <memory>

#include "app/uFrmCheckUpdate.h"
#include "app/uFrmMain.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);

    auto mainWindow = std::make_unique<TfrmMain>();
    frmMain = mainWindow.get();
    auto updateWindow = std::make_unique<TfrmCheckUpdate>();
    frmCheckUpdate = updateWindow.get();

    mainWindow->show();
    const int result = app.exec();

    mainWindow.reset();
    updateWindow.reset();
    return result;
}
