// A minimal installer host: loads one view module, creates its step, shows the page
// inside a window of its own, enters the page, waits until Next may be pressed, then
// leaves and tears the step down. It prints what the host sees, one fact a line, and
// exits with 0 when every step of this worked.

#include "installer/calamares/ModuleLoader.h"
#include "installer/calamares/ViewStep.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QPointer>
#include <QTextStream>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace
{

QString yesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        err << "usage: calamares-test-host MODULE-LIBRARY\n";
        return 2;
    }

    Calamares::ModuleLoader loader(QFileInfo(arguments.at(1)).absoluteFilePath());
    if (!loader.load()) {
        err << "error: " << loader.errorString() << "\n";
        return 1;
    }
    out << "interface: " << loader.metaData().value(QStringLiteral("IID")).toString() << "\n";
    out << "factory: " << loader.metaData().value(QStringLiteral("className")).toString() << "\n";

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    QPointer<Calamares::ViewStep> step = loader.createViewStep(&window);
    if (!step) {
        err << "error: " << loader.errorString() << "\n";
        return 1;
    }
    out << "step: " << step->metaObject()->className() << "\n";
    out << "name: " << step->prettyName() << "\n";
    QWidget* page = step->widget();
    if (!page) {
        err << "error: the step has no page\n";
        return 1;
    }
    layout->addWidget(page);
    window.show();

    bool nextEnabled = step->isNextEnabled();
    QObject::connect(step, &Calamares::ViewStep::nextStatusChanged, [&](bool enabled) { nextEnabled = enabled; });

    step->onActivate();
    // nmcli itself gives up after its own 30 s wait; give it a little longer.
    const QDeadlineTimer deadline(45000);
    while (!nextEnabled && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    out << "next enabled after activation: " << yesNo(nextEnabled) << "\n";
    out << "back enabled: " << yesNo(step->isBackEnabled()) << "\n";
    out << "at beginning: " << yesNo(step->isAtBeginning()) << "\n";
    out << "at end: " << yesNo(step->isAtEnd()) << "\n";
    out << "jobs: " << step->jobs().size() << "\n";
    step->onLeave();

    delete step;
    // The page was placed into the host's window and so belongs to the host.
    out << "page kept by the host: " << yesNo(layout->count() == 1 && layout->itemAt(0)->widget() == page) << "\n";
    out.flush();
    return nextEnabled ? 0 : 1;
}
