// The network page as a view step: what it answers the host, its meta-object, its
// visits (activate and leave), cancelling, and who owns the page when it goes.

#include "installer/network/NetworkViewStep.h"
#include "tests/network/NetworkTestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMetaType>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

using namespace NetworkTest;

class NetworkStepTest : public QObject
{
    Q_OBJECT
private slots:
    void answersToTheHost();
    void metaObject();
    void defaultConstructionThroughTheMetaType();
    void visits();
    void cancelKeepsBusy_data();
    void cancelKeepsBusy();
    void pageOwnership();
};

void NetworkStepTest::answersToTheHost()
{
    NmcliStandIn nmcli;
    nmcli.setMode("device-status", "hang");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    QSignalSpy nextStatus(&step, &Calamares::ViewStep::nextStatusChanged);
    const auto fixedAnswers = [&](const char* state) {
        QVERIFY2(step.prettyName() == QStringLiteral("Network"), state);
        QVERIFY2(step.isBackEnabled(), state);
        QVERIFY2(step.isAtBeginning(), state);
        QVERIFY2(step.isAtEnd(), state);
        QVERIFY2(step.jobs().isEmpty(), state);
        QVERIFY2(step.widget() != nullptr, state);
    };

    fixedAnswers("idle");
    QVERIFY(step.isNextEnabled());

    step.onActivate();
    QVERIFY(waitForCalls(nmcli, 1));
    fixedAnswers("while nmcli runs");
    QVERIFY(!step.isNextEnabled());
    QCOMPARE(nextStatus.size(), 1);
    QCOMPARE(nextStatus[0][0].toBool(), false);

    PageProbe probe(step);
    QMetaObject::invokeMethod(probe.killTimer(), "timeout");
    QVERIFY(waitUntilIdle(step));
    fixedAnswers("after a failed command");
    QCOMPARE(nextStatus.last()[0].toBool(), true);

    // Every call tells the host again, also when nothing changed.
    const qsizetype before = nextStatus.size();
    step.setBusy(false);
    QCOMPARE(nextStatus.size(), before + 1);
    QCOMPARE(nextStatus.last()[0].toBool(), true);
    step.onCancel();
}

void NetworkStepTest::metaObject()
{
    const QMetaObject& meta = NetworkViewStep::staticMetaObject;
    QCOMPARE(meta.className(), "NetworkViewStep");
    QCOMPARE(meta.superClass(), &Calamares::ViewStep::staticMetaObject);
    // The step adds no signals, slots or properties of its own.
    QCOMPARE(meta.methodCount(), meta.methodOffset());
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QVERIFY(Calamares::ViewStep::staticMetaObject.indexOfSignal("nextStatusChanged(bool)") >= 0);
}

void NetworkStepTest::defaultConstructionThroughTheMetaType()
{
    const QMetaType type = NetworkViewStep::staticMetaObject.metaType();
    QVERIFY(type.isValid());
    void* made = type.create();
    QVERIFY(made);
    auto* step = static_cast<NetworkViewStep*>(made);
    QCOMPARE(step->metaObject()->className(), "NetworkViewStep");
    QVERIFY(step->parent() == nullptr);
    QCOMPARE(step->prettyName(), QStringLiteral("Network"));
    QVERIFY(step->widget());
    QVERIFY(step->isNextEnabled());
    type.destroy(made);
}

void NetworkStepTest::visits()
{
    NmcliStandIn nmcli;
    nmcli.setOutput("device-status", "enp3s0:ethernet:connected:Wired\n");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    QTimer* timer = p.refreshTimer();
    QVERIFY(!timer->isActive());

    for (int visit = 1; visit <= 2; ++visit) {
        const int before = nmcli.callCount();
        step.onActivate();
        // The refresh starts at once, not at the first tick.
        QVERIFY(!step.isNextEnabled());
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 10000);
        QVERIFY(waitUntilIdle(step));
        QCOMPARE(nmcli.callCount(), before + 1);
        QCOMPARE(p.status->text(), QStringLiteral("enp3s0: connected \u2014 Wired\nNo Wi-Fi adapter detected. Wi-Fi "
                                                  "requires a supported adapter connected to this computer."));

        p.password->setText("typed");
        step.onLeave();
        QVERIFY(!timer->isActive());
        QVERIFY(p.password->text().isEmpty());
    }
}

void NetworkStepTest::cancelKeepsBusy_data()
{
    QTest::addColumn<bool>("running");
    QTest::newRow("while nmcli runs") << true;
    QTest::newRow("while idle") << false;
}

void NetworkStepTest::cancelKeepsBusy()
{
    QFETCH(bool, running);
    NmcliStandIn nmcli;
    nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\n");
    if (running)
        nmcli.setMode("wifi-list", "hang");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    step.onActivate();
    QVERIFY(waitForCalls(nmcli, running ? 2 : 1));
    if (!running)
        QVERIFY(waitUntilIdle(step));
    p.password->setText("secret");
    const QString message = p.message->text();

    step.onCancel();
    QVERIFY(!p.refreshTimer()->isActive());
    QVERIFY(p.password->text().isEmpty());
    QCOMPARE(p.process()->state(), QProcess::NotRunning);
    QCOMPARE(step.isNextEnabled(), !running);
    QTest::qWait(200);
    QCOMPARE(p.message->text(), message);
    QCOMPARE(step.isNextEnabled(), !running);
}

void NetworkStepTest::pageOwnership()
{
    {
        auto step = std::make_unique<NetworkViewStep>(nullptr, NmcliStandIn::program());
        QPointer<QWidget> page = step->widget();
        step.reset();
        QVERIFY2(page.isNull(), "a page without parent goes with the step");
    }
    {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto step = std::make_unique<NetworkViewStep>(nullptr, NmcliStandIn::program());
        QPointer<QWidget> page = step->widget();
        layout->addWidget(page);
        step.reset();
        QVERIFY2(!page.isNull(), "a page in the host's tree stays with the host");
        QCOMPARE(page->parentWidget(), &host);
        // The page the host kept still works without the step.
        auto* password = page->findChild<QLineEdit*>(QStringLiteral("wifiPassword"));
        auto* showPassword = page->findChild<QCheckBox*>();
        QVERIFY(password && showPassword);
        showPassword->setChecked(true);
        QCOMPARE(password->echoMode(), QLineEdit::Normal);
    }
    {
        // The host tears its widgets down first, then the step.
        NmcliStandIn nmcli;
        auto host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        auto step = std::make_unique<NetworkViewStep>(nullptr, NmcliStandIn::program());
        layout->addWidget(step->widget());
        step->onActivate();
        QVERIFY(waitUntilIdle(*step));
        host.reset();
        QVERIFY(step->widget() == nullptr);
        step->onActivate();
        // Neither the visit nor a tick of the auto-refresh reaches the deleted page.
        QMetaObject::invokeMethod(step->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly), "timeout");
        QCOMPARE(nmcli.callCount(), 1);
        step.reset();
    }
    {
        // The step as a child of the host's window that also holds the page.
        NmcliStandIn nmcli;
        auto host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        QPointer<NetworkViewStep> step = new NetworkViewStep(host.get(), NmcliStandIn::program());
        QPointer<QWidget> page = step->widget();
        layout->addWidget(page);
        step->onActivate();
        QVERIFY(waitUntilIdle(*step));
        host.reset();
        QVERIFY(step.isNull());
        QVERIFY(page.isNull());
    }
}

QTEST_MAIN(NetworkStepTest)
#include "tst_network_step.moc"
