// The network page as the installer meets it: the built plug-in, loaded with
// QPluginLoader through the host layer, its metadata, its single factory, and a step
// created through the factory and driven like the installer does.

#include "installer/calamares/CalamaresPluginFactory.h"
#include "installer/calamares/ModuleLoader.h"
#include "installer/calamares/ViewStep.h"
#include "tests/network/NetworkTestSupport.h"

#include <QComboBox>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QLibrary>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

using namespace NetworkTest;

namespace
{

const QString plugin = QStringLiteral(NETWORK_PAGE_PLUGIN);

}  // namespace

class NetworkPluginTest : public QObject
{
    Q_OBJECT
private slots:
    void metadata();
    void oneFactoryPerProcess();
    void createAndDriveTheStep();
    void notAViewModule();
};

// Reads the metadata from the built file and compares it with the factory object that the loader
// hands out, so a renamed class or a changed interface identifier shows up here.
void NetworkPluginTest::metadata()
{
    Calamares::ModuleLoader loader(plugin);
    QVERIFY2(loader.load(), qPrintable(loader.errorString()));
    const QJsonObject meta = loader.metaData();
    QCOMPARE(meta.value("IID").toString(), QStringLiteral("io.calamares.PluginFactory"));
    QCOMPARE(meta.value("className").toString(), QStringLiteral("NetworkViewStepFactory"));
    QVERIFY2(!meta.contains("MetaData"), "the module carries no metadata document");
    // Qt records the major and minor version of the Qt the plug-in was built with.
    QCOMPARE(meta.value("version").toInteger(), qint64((QT_VERSION_MAJOR << 16) | (QT_VERSION_MINOR << 8)));

    CalamaresPluginFactory* factory = loader.factory();
    QVERIFY(factory);
    QCOMPARE(factory->metaObject()->className(), "NetworkViewStepFactory");
    // Qt casts to a plug-in interface by this string; if the class did not answer to it, the cast
    // to the factory would yield null.
    QVERIFY(factory->qt_metacast("io.calamares.PluginFactory") != nullptr);
    // Nothing of its own besides registering the step.
    QCOMPARE(factory->metaObject()->methodCount(), factory->metaObject()->methodOffset());
    // The base must be the host's factory itself, with no class in between.
    QCOMPARE(factory->metaObject()->superClass(), &CalamaresPluginFactory::staticMetaObject);
    QVERIFY(factory->parent() == nullptr);
}

void NetworkPluginTest::oneFactoryPerProcess()
{
    Calamares::ModuleLoader loader(plugin);
    QVERIFY2(loader.load(), qPrintable(loader.errorString()));
    // A second handle for the same file. The system loads a library once per process, so its entry
    // point shares its static data with the loader.
    QLibrary library(plugin);
    QVERIFY(library.load());
    using Instance = QObject* (*)();
    // The C function that Qt's plug-in macro exports; QPluginLoader gets its object through it as
    // well.
    auto instance = reinterpret_cast<Instance>(library.resolve("qt_plugin_instance"));
    QVERIFY(instance);

    QPointer<QObject> first = instance();
    QVERIFY(first);
    QCOMPARE(instance(), first.data());
    QCOMPARE(first.data(), static_cast<QObject*>(loader.factory()));

    // The library keeps only a guarded pointer to the factory. After the deletion the next call
    // finds it empty and builds a new object, which later calls return again.
    delete first.data();
    QVERIFY(first.isNull());
    QObject* second = instance();
    QVERIFY(second);
    QCOMPARE(instance(), second);
    QVERIFY(qobject_cast<CalamaresPluginFactory*>(second));
}

void NetworkPluginTest::createAndDriveTheStep()
{
    Calamares::ModuleLoader loader(plugin);
    QVERIFY2(loader.load(), qPrintable(loader.errorString()));
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    // The host widget becomes the step's parent and owner; the QPointer shows whether it still
    // exists.
    QPointer<Calamares::ViewStep> step = loader.createViewStep(&host);
    QVERIFY2(step, qPrintable(loader.errorString()));
    QCOMPARE(step->metaObject()->className(), "NetworkViewStep");
    QCOMPARE(step->parent(), &host);
    QCOMPARE(step->prettyName(), QStringLiteral("Network"));
    QVERIFY(step->jobs().isEmpty());

    PageProbe page(*step);
    QVERIFY(page.device && page.wifi && page.password && page.status && page.message);
    layout->addWidget(step->widget());
    host.show();

    step->onActivate();
    // The factory's step runs the system's nmcli.
    if (!QFile::exists(QStringLiteral("/usr/bin/nmcli"))) {
        QVERIFY(waitUntilIdle(*step));
        QCOMPARE(page.status->text(), QStringLiteral("Network service unavailable. You can continue offline."));
    } else {
        // The 45 s outlast the 40 s after which the runner kills a hanging command, so a slow
        // service still ends in a result. The text depends on the machine, so it only has to be
        // present.
        QVERIFY(waitUntilIdle(*step, 45000));
        QVERIFY(!page.status->text().isEmpty());
    }
    page.password->setText("typed");
    step->onLeave();
    QVERIFY(page.password->text().isEmpty());

    // The page now belongs to the host through its layout, so deleting the step must leave it
    // alone; a second deletion by the host would crash.
    QPointer<QWidget> pageWidget = step->widget();
    delete step.data();
    QVERIFY(!pageWidget.isNull());
}

void NetworkPluginTest::notAViewModule()
{
    // A plug-in of another interface: Qt's own offscreen platform plug-in.
    const QString other = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/libqoffscreen.so");
    if (!QFile::exists(other))
        QSKIP("no offscreen platform plug-in file found");
    Calamares::ModuleLoader loader(other);
    QVERIFY(!loader.load());
    QVERIFY(loader.errorString().contains(QStringLiteral("not a view module")));
    // After a failed load the loader returns null instead of creating a step.
    QVERIFY(loader.createViewStep(nullptr) == nullptr);
}

QTEST_MAIN(NetworkPluginTest)
#include "tst_network_plugin.moc"
