/*
 * Starts a Qt application with a 420 by 720 main window whose central widget comes from
 * nolvaraCreateRoot, and shows the window unless the arguments include --hidden; the event loop
 * runs either way.
 */
#include <QApplication>
#include <QMainWindow>

extern "C" QWidget* nolvaraCreateRoot(QWidget* parent);

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Nolvara VPN"));
    window.resize(420, 720);
    window.setCentralWidget(nolvaraCreateRoot(&window));
    if (!QCoreApplication::arguments().contains(QStringLiteral("--hidden"))) {
        window.show();
    }
    return QApplication::exec();
}
