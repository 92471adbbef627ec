// The network page: its widgets and their order, the translation of its texts, the
// enabling rules of the busy state, the password field, More settings, the
// auto-refresh tick, and a picture of the page.

#include "installer/network/NetworkViewStep.h"
#include "tests/network/NetworkTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include <functional>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

using namespace NetworkTest;

namespace
{

// Marks every text looked up in the page's own context, so that a text that is not
// translated, or translated in another context, shows up unmarked.
class MarkingTranslator : public QTranslator
{
public:
    QString translate(const char* context, const char* sourceText, const char* disambiguation, int n) const override
    {
        if (qstrcmp(context, "NetworkViewStep") != 0 || disambiguation || n != -1)
            return QString();
        return QStringLiteral("[") + QString::fromUtf8(sourceText) + QStringLiteral("]");
    }
    bool isEmpty() const override { return false; }
};

// Lays a directory of programs over /usr/bin for the test's main thread, in a mount
// namespace of its own (root only); a child the thread starts sees them too. The
// overlay goes when the object is destroyed.
class UsrBinOverlay
{
public:
    explicit UsrBinOverlay(const QString& programs)
    {
        const QByteArray options = "lowerdir=" + QFile::encodeName(programs) + ":/usr/bin";
        mounted = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("overlay", "/usr/bin", "overlay", MS_RDONLY, options.constData()) == 0;
        if (!mounted)
            error = QString::fromLocal8Bit(strerror(errno));
    }
    ~UsrBinOverlay()
    {
        if (mounted)
            umount2("/usr/bin", MNT_DETACH);
    }
    UsrBinOverlay(const UsrBinOverlay&) = delete;
    UsrBinOverlay& operator=(const UsrBinOverlay&) = delete;

    bool mounted = false;
    QString error;
};

struct Enabled
{
    bool refresh, enableWifi, connect, moreSettings, device, wifi, password;
};

Enabled enabledOf(const PageProbe& p)
{
    return {p.refresh->isEnabled(), p.enableWifi->isEnabled(), p.connect->isEnabled(), p.moreSettings->isEnabled(),
            p.device->isEnabled(),  p.wifi->isEnabled(),       p.password->isEnabled()};
}

QString describe(const Enabled& e)
{
    return QStringLiteral("refresh=%1 enableWifi=%2 connect=%3 more=%4 device=%5 wifi=%6 password=%7")
        .arg(e.refresh)
        .arg(e.enableWifi)
        .arg(e.connect)
        .arg(e.moreSettings)
        .arg(e.device)
        .arg(e.wifi)
        .arg(e.password);
}

}  // namespace

class NetworkPageTest : public QObject
{
    Q_OBJECT
private slots:
    void layoutAndTexts();
    void creationAndFocusOrder();
    void textsAreTranslatedInTheStepsContext();
    void enablingRules();
    void showPassword();
    void choosingClearsThePassword();
    void moreSettingsWithoutXterm();
    void moreSettingsStartsXterm();
    void autoRefreshTick();
    void screenshotWithTwoNetworks();
};

void NetworkPageTest::layoutAndTexts()
{
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    QVERIFY(p.page);
    QVERIFY(p.page->parent() == nullptr);
    QVERIFY(p.intro && p.status && p.form && p.showPassword && p.message);
    QVERIFY(p.refresh && p.enableWifi && p.connect && p.moreSettings);
    QVERIFY(p.device && p.wifi && p.password);

    QCOMPARE(p.intro->text(), QStringLiteral("Plug in an Ethernet cable or choose a Wi-Fi network. Saved Wi-Fi "
                                             "connections will be kept after installation. You can also continue "
                                             "offline."));
    QVERIFY(p.intro->wordWrap());
    for (QLabel* label : {p.status, p.message}) {
        QVERIFY(label->text().isEmpty());
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->wordWrap());
    }

    QCOMPARE(p.form->rowCount(), 3);
    const struct
    {
        QString label;
        QWidget* field;
    } rows[] = {{"Connection:", p.device}, {"Wi-Fi network:", p.wifi}, {"Password:", p.password}};
    for (int row = 0; row < 3; ++row) {
        auto* label = qobject_cast<QLabel*>(p.form->itemAt(row, QFormLayout::LabelRole)->widget());
        QVERIFY(label);
        QCOMPARE(label->text(), rows[row].label);
        QCOMPARE(p.form->itemAt(row, QFormLayout::FieldRole)->widget(), rows[row].field);
    }
    QCOMPARE(p.device->count(), 0);
    QCOMPARE(p.wifi->count(), 0);
    QCOMPARE(p.password->echoMode(), QLineEdit::Password);
    QCOMPARE(p.password->placeholderText(), QStringLiteral("Password for the selected Wi-Fi network"));
    QVERIFY(p.password->text().isEmpty());

    QCOMPARE(p.showPassword->text(), QStringLiteral("Show password"));
    QVERIFY(!p.showPassword->isChecked());
    QCOMPARE(p.refresh->text(), QStringLiteral("Refresh"));
    QCOMPARE(p.enableWifi->text(), QStringLiteral("Enable Wi-Fi"));
    QCOMPARE(p.connect->text(), QStringLiteral("Connect"));
    QCOMPARE(p.moreSettings->text(), QStringLiteral("More settings"));

    auto* box = qobject_cast<QVBoxLayout*>(p.page->layout());
    QVERIFY(box->itemAt(6)->spacerItem());
    QCOMPARE(box->stretch(6), 0);

    // Nothing runs and nothing is decided before the page is first shown.
    QVERIFY(step.isNextEnabled());
    QVERIFY(!p.refreshTimer()->isActive());
}

void NetworkPageTest::creationAndFocusOrder()
{
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    const QList<QWidget*> expected{p.intro,      p.status,  p.device,     p.wifi,    p.password,    p.showPassword,
                                   p.refresh,    p.enableWifi, p.connect, p.moreSettings, p.message};
    QList<QWidget*> created;
    for (QObject* child : p.page->children()) {
        if (auto* w = qobject_cast<QWidget*>(child); w && expected.contains(w))
            created.append(w);
    }
    QCOMPARE(created, expected);

    QList<QWidget*> focusOrder;
    QWidget* w = p.device;
    do {
        if (expected.contains(w) && !focusOrder.contains(w) && w->focusPolicy() != Qt::NoFocus)
            focusOrder.append(w);
        w = w->nextInFocusChain();
    } while (w != p.device);
    const QList<QWidget*> focusable{p.device,  p.wifi,       p.password, p.showPassword,
                                    p.refresh, p.enableWifi, p.connect,  p.moreSettings};
    QCOMPARE(focusOrder, focusable);
}

void NetworkPageTest::textsAreTranslatedInTheStepsContext()
{
    MarkingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    NmcliStandIn nmcli;
    nmcli.setOutput("device-status", "enp3s0:ethernet:connected:Wired 1\n");
    nmcli.setOutput("wifi-list", "");
    {
        NetworkViewStep step(nullptr, NmcliStandIn::program());
        PageProbe p(step);
        QCOMPARE(step.prettyName(), QStringLiteral("[Network]"));
        QCOMPARE(p.refresh->text(), QStringLiteral("[Refresh]"));
        QCOMPARE(p.showPassword->text(), QStringLiteral("[Show password]"));
        QCOMPARE(p.password->placeholderText(), QStringLiteral("[Password for the selected Wi-Fi network]"));
        QVERIFY(p.intro->text().startsWith(QStringLiteral("[Plug in")));
        auto* label = qobject_cast<QLabel*>(p.form->itemAt(1, QFormLayout::LabelRole)->widget());
        QCOMPARE(label->text(), QStringLiteral("[Wi-Fi network:]"));

        step.onActivate();
        QVERIFY(waitUntilIdle(step));
        QCOMPARE(p.deviceTexts(), QStringList{QStringLiteral("[Ethernet] (enp3s0)")});
        QCOMPARE(p.status->text(),
                 QStringLiteral("[enp3s0: connected \u2014 Wired 1]\n[No Wi-Fi adapter detected. Wi-Fi requires a "
                                "supported adapter connected to this computer.]"));
        step.connectNetwork();
        QCOMPARE(p.message->text(), QStringLiteral("[Connecting\u2026]"));
        QVERIFY(waitUntilIdle(step));
        QCOMPARE(p.message->text(), QStringLiteral("[Connected. This connection will be kept after installation.]"));
        step.onCancel();
    }
    QCoreApplication::removeTranslator(&translator);
}

void NetworkPageTest::enablingRules()
{
    const QByteArray wifiAdapter = "wlan0:wifi:disconnected:\n";
    const QByteArray twoNetworks = "Home:AA\\:01:80:WPA2\nCafe:AA\\:02:40:\n";
    const struct
    {
        const char* name;
        QByteArray devices;
        QByteArray networks;
        // Runs after the first refresh.
        std::function<void(NetworkViewStep&, PageProbe&)> then;
        Enabled expected;
    } rows[] = {
        {"busy", wifiAdapter, twoNetworks, [](NetworkViewStep& s, PageProbe&) { s.setBusy(true); },
         {false, false, false, false, false, false, false}},
        {"no adapter", {}, {}, {}, {true, true, false, true, true, false, false}},
        {"Ethernet chosen", "enp3s0:ethernet:connected:Wired\n", {}, {}, {true, true, true, true, true, false, false}},
        {"Wi-Fi chosen, no network", wifiAdapter, {}, {}, {true, true, false, true, true, true, true}},
        {"Wi-Fi chosen, networks listed", wifiAdapter, twoNetworks, {}, {true, true, true, true, true, true, true}},
        {"busy, then idle again", wifiAdapter, twoNetworks,
         [](NetworkViewStep& s, PageProbe&) {
             s.setBusy(true);
             s.setBusy(false);
         },
         {true, true, true, true, true, true, true}},
        {"type differs from wifi in letter case", {}, {},
         [](NetworkViewStep& s, PageProbe& p) {
             p.device->addItem("odd (wlan9)", "wlan9");
             p.device->setItemData(0, "WiFi", Qt::UserRole + 1);
             s.setBusy(false);
         },
         {true, true, true, true, true, false, false}},
        {"Wi-Fi current among an Ethernet adapter", "enp3s0:ethernet:connected:Wired\n" + wifiAdapter, twoNetworks,
         [](NetworkViewStep& s, PageProbe& p) {
             p.device->setCurrentIndex(1);
             s.scanWifi();
             waitUntilIdle(s);
         },
         {true, true, true, true, true, true, true}},
    };
    for (const auto& row : rows) {
        NmcliStandIn nmcli;
        nmcli.setOutput("device-status", row.devices);
        nmcli.setOutput("wifi-list", row.networks);
        NetworkViewStep step(nullptr, NmcliStandIn::program());
        PageProbe p(step);
        step.onActivate();
        QVERIFY2(waitUntilIdle(step), row.name);
        QSignalSpy nextStatus(&step, &Calamares::ViewStep::nextStatusChanged);
        if (row.then)
            row.then(step, p);
        const Enabled actual = enabledOf(p);
        QVERIFY2(describe(actual) == describe(row.expected),
                 qPrintable(QStringLiteral("%1: %2").arg(row.name, describe(actual))));
        QVERIFY2(p.showPassword->isEnabled() && p.status->isEnabled() && p.message->isEnabled() && p.page->isEnabled(),
                 row.name);
        QVERIFY2(step.isNextEnabled() == row.expected.refresh, row.name);
        if (row.then)
            QVERIFY2(!nextStatus.isEmpty() && nextStatus.last()[0].toBool() == step.isNextEnabled(), row.name);
        step.onCancel();
    }
}

void NetworkPageTest::showPassword()
{
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    p.password->setText("s3cret");
    p.showPassword->setChecked(true);
    QCOMPARE(p.password->echoMode(), QLineEdit::Normal);
    QCOMPARE(p.password->displayText(), QStringLiteral("s3cret"));
    p.showPassword->setChecked(false);
    QCOMPARE(p.password->echoMode(), QLineEdit::Password);
    QVERIFY(p.password->displayText() != QStringLiteral("s3cret"));
    QCOMPARE(p.password->text(), QStringLiteral("s3cret"));

    // Still usable while a command runs.
    step.setBusy(true);
    QVERIFY(p.showPassword->isEnabled());
    QTest::mouseClick(p.showPassword, Qt::LeftButton);
    QCOMPARE(p.password->echoMode(), QLineEdit::Normal);
}

void NetworkPageTest::choosingClearsThePassword()
{
    NmcliStandIn nmcli;
    nmcli.setTwoAdaptersTwoNetworks();
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    step.onActivate();
    QVERIFY(waitUntilIdle(step));
    const int afterActivation = nmcli.callCount();
    QCOMPARE(afterActivation, 2);

    // The network already current, chosen again.
    p.password->setText("one");
    emit p.wifi->activated(p.wifi->currentIndex());
    QVERIFY(p.password->text().isEmpty());
    QCOMPARE(nmcli.callCount(), afterActivation);

    // A change of network by keyboard is a user's choice as well.
    p.password->setText("two");
    QTest::keyClick(p.wifi, Qt::Key_Down);
    QCOMPARE(p.wifi->currentIndex(), 1);
    QVERIFY(p.password->text().isEmpty());

    // The adapter already current, chosen again: cleared and rescanned.
    p.password->setText("three");
    emit p.device->activated(p.device->currentIndex());
    QVERIFY(p.password->text().isEmpty());
    QVERIFY(waitUntilIdle(step));
    QCOMPARE(nmcli.callCount(), afterActivation + 1);
    QCOMPARE(NmcliStandIn::commandOf(nmcli.calls().last()).mid(5, 5),
             (QStringList{"device", "wifi", "list", "ifname", "wlan0"}));

    // The Ethernet adapter chosen: no scan, the network list is emptied.
    p.password->setText("four");
    QTest::keyClick(p.device, Qt::Key_Down);
    QCOMPARE(p.device->currentIndex(), 1);
    QVERIFY(p.password->text().isEmpty());
    QCOMPARE(nmcli.callCount(), afterActivation + 1);
    QCOMPARE(p.wifi->count(), 0);
    QVERIFY(!p.wifi->isEnabled());
    QVERIFY(p.connect->isEnabled());
}

void NetworkPageTest::moreSettingsWithoutXterm()
{
    if (QFile::exists(QStringLiteral("/usr/bin/xterm")))
        QSKIP("xterm is installed here; starting it would open a real window");
    NmcliStandIn nmcli;
    nmcli.setTwoAdaptersTwoNetworks();
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    step.onActivate();
    QVERIFY(waitUntilIdle(step));
    const QString status = p.status->text();
    const QStringList networks = p.wifiTexts();

    QTest::mouseClick(p.moreSettings, Qt::LeftButton);
    QCOMPARE(p.message->text(), QStringLiteral("Could not open Network Settings."));
    QCOMPARE(p.status->text(), status);
    QCOMPARE(p.wifiTexts(), networks);
    QCOMPARE(nmcli.callCount(), 2);
    QVERIFY(step.isNextEnabled());
}

void NetworkPageTest::moreSettingsStartsXterm()
{
    QTemporaryDir programs;
    const QString xterm = programs.filePath(QStringLiteral("xterm"));
    QVERIFY(QFile::copy(QStringLiteral(NETWORK_TEST_DATA_DIR "/xterm-stand-in"), xterm));
    QVERIFY(QFile::setPermissions(xterm, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    UsrBinOverlay overlay(programs.path());
    if (!overlay.mounted)
        QSKIP(qPrintable(QStringLiteral("cannot lay a stand-in xterm over /usr/bin: ") + overlay.error));
    QTemporaryDir record;
    qputenv("XTERM_STAND_IN_DIR", record.path().toLocal8Bit());
    // The nmcli locale override is no business of xterm's.
    qputenv("LC_ALL", "C.UTF-8");
    NmcliStandIn nmcli;
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);

    QTest::mouseClick(p.moreSettings, Qt::LeftButton);
    qunsetenv("LC_ALL");
    qunsetenv("XTERM_STAND_IN_DIR");
    QCOMPARE(p.message->text(), QStringLiteral("Close Network Settings, then click Refresh to see the connection."));
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(record.filePath(QStringLiteral("args"))); }, 20000));
    QFile args(record.filePath(QStringLiteral("args")));
    QVERIFY(args.open(QIODevice::ReadOnly));
    QByteArray expected;
    for (const char* word : {"-T", "Network Settings", "-fa", "Liberation Mono", "-fs", "16", "-e", "/usr/bin/nmtui"})
        expected.append(word).append('\0');
    QCOMPARE(args.readAll(), expected);
    QFile lcAll(record.filePath(QStringLiteral("lc_all")));
    QVERIFY(lcAll.open(QIODevice::ReadOnly));
    QCOMPARE(lcAll.readAll(), QByteArray("C.UTF-8"));
    // The page neither refreshes nor waits for the settings window.
    QCOMPARE(nmcli.callCount(), 0);
    QVERIFY(step.isNextEnabled());
}

void NetworkPageTest::autoRefreshTick()
{
    const struct
    {
        const char* name;
        bool busy;
        bool passwordFocused;
        bool refreshes;
    } rows[] = {
        {"idle, focus elsewhere", false, false, true},
        {"a command runs", true, false, false},
        {"the user types the password", false, true, false},
    };
    for (const auto& row : rows) {
        NmcliStandIn nmcli;
        nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\n");
        NetworkViewStep step(nullptr, NmcliStandIn::program());
        PageProbe p(step);
        p.page->show();
        p.page->activateWindow();
        QVERIFY2(QTest::qWaitForWindowActive(p.page), row.name);
        step.onActivate();
        QVERIFY2(waitUntilIdle(step), row.name);
        QTimer* timer = p.refreshTimer();
        QVERIFY2(timer->isActive() && timer->interval() == 10000 && !timer->isSingleShot(), row.name);
        const int before = nmcli.callCount();

        if (row.passwordFocused) {
            p.password->setFocus();
            QVERIFY2(p.password->hasFocus(), row.name);
        } else {
            p.refresh->setFocus();
        }
        if (row.busy)
            nmcli.setMode("device-status", "hang");
        if (row.busy) {
            step.refresh();
            QVERIFY2(waitForCalls(nmcli, before + 1), row.name);
        }
        const int atTick = nmcli.callCount();
        // Stands for the 10 s passing.
        QMetaObject::invokeMethod(timer, "timeout");
        if (row.refreshes) {
            QVERIFY2(waitForCalls(nmcli, atTick + 1), row.name);
            QVERIFY2(NmcliStandIn::commandOf(nmcli.calls()[atTick]).mid(5) == QStringList({"device", "status"}), row.name);
            QVERIFY2(waitUntilIdle(step), row.name);
        } else {
            QTest::qWait(300);
            QVERIFY2(nmcli.callCount() == atTick, row.name);
        }
        step.onCancel();
    }
}

void NetworkPageTest::screenshotWithTwoNetworks()
{
    NmcliStandIn nmcli;
    nmcli.setTwoAdaptersTwoNetworks();
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    p.page->resize(720, 420);
    p.page->show();
    step.onActivate();
    QVERIFY(waitUntilIdle(step));

    QCOMPARE(p.deviceTexts(), (QStringList{"Wi-Fi (wlan0)", "Ethernet (enp3s0)"}));
    QCOMPARE(p.wifiTexts(), (QStringList{"Home (82%, WPA2)", "Cafe Libre (47%, Open)"}));
    QCOMPARE(p.status->text(), QStringLiteral("wlan0: connected \u2014 Home\nenp3s0: unavailable"));
    p.password->setText("not shown");

    const QString file = QStringLiteral(NETWORK_TEST_OUTPUT_DIR "/network-page.png");
    QFile::remove(file);
    const QPixmap picture = p.page->grab();
    QVERIFY(!picture.isNull());
    QVERIFY(picture.save(file));
    QVERIFY(QFile::exists(file));
    step.onCancel();
}

QTEST_MAIN(NetworkPageTest)
#include "tst_network_page.moc"
