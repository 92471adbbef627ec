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
    // A null string tells QCoreApplication that this translator has no entry, so the lookup ends
    // at the plain source text. "Refresh" looked up in the page's context comes back as
    // "[Refresh]"; the same word from another context stays "Refresh".
    QString translate(const char* context, const char* sourceText, const char* disambiguation, int n) const override
    {
        // A lookup with a disambiguation or a plural count (n other than -1) is left unmarked too,
        // so a bracketed text in a test also shows that it was looked up without either.
        if (qstrcmp(context, "NetworkViewStep") != 0 || disambiguation || n != -1)
            return QString();
        return QStringLiteral("[") + QString::fromUtf8(sourceText) + QStringLiteral("]");
    }
    // A QTranslator without a loaded file counts as empty, and installTranslator() returns false
    // for an empty one. The override lets the test check that return value.
    bool isEmpty() const override { return false; }
};

// Lays a directory of programs over /usr/bin for the test's main thread, in a mount
// namespace of its own (root only); a child the thread starts sees them too. The
// overlay goes when the object is destroyed.
class UsrBinOverlay
{
public:
    // The three system calls are chained with &&, so the first failure stops the rest and errno
    // still belongs to it when the text is taken. On failure nothing is thrown: the caller has to
    // look at `mounted` and can show `error`.
    explicit UsrBinOverlay(const QString& programs)
    {
        // The leftmost lower directory is on top, so a file in `programs` hides the one of the
        // same name in /usr/bin, and everything else there stays visible. The colon separates the
        // layers, so the path in `programs` must not contain one.
        const QByteArray options = "lowerdir=" + QFile::encodeName(programs) + ":/usr/bin";
        // Marking the whole tree private comes before the overlay mount: a new namespace may still
        // share mount events with the old one, and the overlay would then show up outside the
        // test.
        mounted = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("overlay", "/usr/bin", "overlay", MS_RDONLY, options.constData()) == 0;
        if (!mounted)
            error = QString::fromLocal8Bit(strerror(errno));
    }
    // A lazy detach works even while a program started from the overlay is still running, where a
    // plain unmount would report a busy target. Only the mount is undone; the thread stays in its
    // private namespace.
    ~UsrBinOverlay()
    {
        if (mounted)
            umount2("/usr/bin", MNT_DETACH);
    }
    // A copy would detach /usr/bin a second time on destruction, so the object cannot be copied.
    UsrBinOverlay(const UsrBinOverlay&) = delete;
    UsrBinOverlay& operator=(const UsrBinOverlay&) = delete;

    bool mounted = false;
    QString error;
};

// The enabled state of the seven widgets that the busy state and the chosen adapter govern. The
// field order matters: enabledOf() and the rows of enablingRules_data() fill the struct by
// position.
struct Enabled
{
    bool refresh, enableWifi, connect, moreSettings, device, wifi, password;
};

// Has to list the widgets in the order of the struct's fields; as all of them are bool, the
// compiler would not notice a swap.
Enabled enabledOf(const PageProbe& p)
{
    return {p.refresh->isEnabled(), p.enableWifi->isEnabled(), p.connect->isEnabled(), p.moreSettings->isEnabled(),
            p.device->isEnabled(),  p.wifi->isEnabled(),       p.password->isEnabled()};
}

// Turns the state into text so that a failed QCOMPARE names each widget with its value, instead of
// reporting only that two structs differ.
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

// A change made to the page after its first refresh.
using PageChange = std::function<void(NetworkViewStep&, PageProbe&)>;

}  // namespace

// Makes both types usable as test data columns. The macro specialises a Qt template, so it has to
// stand in the global namespace, after the unnamed one is closed.
Q_DECLARE_METATYPE(Enabled)
Q_DECLARE_METATYPE(PageChange)

class NetworkPageTest : public QObject
{
    Q_OBJECT
private slots:
    // QTest runs the private slots in the order of declaration. A slot whose name ends in _data is
    // not a test: it fills the table for its namesake, which then runs once for each row.
    void layoutAndTexts();
    void plainTextLabels_data();
    void plainTextLabels();
    void formRows_data();
    void formRows();
    void creationAndFocusOrder();
    void textsAreTranslatedInTheStepsContext();
    void enablingRules_data();
    void enablingRules();
    void showPassword();
    void choosingClearsThePassword();
    void moreSettingsWithoutXterm();
    void moreSettingsStartsXterm();
    void autoRefreshTick_data();
    void autoRefreshTick();
    void screenshotWithTwoNetworks();
};

void NetworkPageTest::layoutAndTexts()
{
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    QVERIFY(p.page);
    // The page starts without a parent. A host that puts it into its own layout becomes its owner,
    // and from then on the page may live longer or shorter than the step.
    QVERIFY(p.page->parent() == nullptr);
    QVERIFY(p.intro && p.status && p.form && p.showPassword && p.message);
    QVERIFY(p.refresh && p.enableWifi && p.connect && p.moreSettings);
    QVERIFY(p.device && p.wifi && p.password);

    QCOMPARE(p.intro->text(), QStringLiteral("Plug in an Ethernet cable or choose a Wi-Fi network. Saved Wi-Fi "
                                             "connections will be kept after installation. You can also continue "
                                             "offline."));
    QVERIFY(p.intro->wordWrap());
    QCOMPARE(p.form->rowCount(), 3);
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
    // Item 6 comes right after the message label, which is item 5. spacerItem() is null for items
    // that hold a widget or a layout, so this pins both the place and the kind of the item.
    QVERIFY(box->itemAt(6)->spacerItem());
    QCOMPARE(box->stretch(6), 0);

    // Nothing runs and nothing is decided before the page is first shown.
    QVERIFY(step.isNextEnabled());
    // The auto-refresh timer exists from construction but starts with onActivate();
    // autoRefreshTick() checks the other half.
    QVERIFY(!p.refreshTimer()->isActive());
}

void NetworkPageTest::plainTextLabels_data()
{
    // The label's place in the page's layout.
    QTest::addColumn<int>("position");
    QTest::newRow("status") << 1;
    QTest::newRow("message") << 5;
}

// The status shows names reported by nmcli, such as that of a connection. With QLabel's default
// automatic format a name that contains HTML tags would be rendered as markup, so the format has
// to be plain text.
void NetworkPageTest::plainTextLabels()
{
    QFETCH(int, position);
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    auto* box = qobject_cast<QVBoxLayout*>(step.widget()->layout());
    QVERIFY(box);
    auto* label = qobject_cast<QLabel*>(box->itemAt(position)->widget());
    QVERIFY(label);
    QVERIFY(label->text().isEmpty());
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QVERIFY(label->wordWrap());
}

// Ties each row number to its label and to the object name of its field, so two fields swapped
// under unchanged labels are noticed.
void NetworkPageTest::formRows_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("field");
    QTest::newRow("connection") << 0 << QStringLiteral("Connection:") << QStringLiteral("networkDevice");
    QTest::newRow("network") << 1 << QStringLiteral("Wi-Fi network:") << QStringLiteral("wifiNetwork");
    QTest::newRow("password") << 2 << QStringLiteral("Password:") << QStringLiteral("wifiPassword");
}

void NetworkPageTest::formRows()
{
    QFETCH(int, row);
    QFETCH(QString, label);
    QFETCH(QString, field);
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    QVERIFY(p.form);
    auto* labelWidget = qobject_cast<QLabel*>(p.form->itemAt(row, QFormLayout::LabelRole)->widget());
    QVERIFY(labelWidget);
    QCOMPARE(labelWidget->text(), label);
    QWidget* fieldWidget = p.form->itemAt(row, QFormLayout::FieldRole)->widget();
    QVERIFY(fieldWidget);
    QCOMPARE(fieldWidget->objectName(), field);
}

// Compares two orders with fixed lists: the order in which the widgets became children of the
// page, and the order in which Tab visits them. By default Qt derives the second from the first,
// so moving a widget's creation in the page's constructor can change keyboard use.
void NetworkPageTest::creationAndFocusOrder()
{
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    const QList<QWidget*> expected{p.intro,      p.status,  p.device,     p.wifi,    p.password,    p.showPassword,
                                   p.refresh,    p.enableWifi, p.connect, p.moreSettings, p.message};
    QList<QWidget*> created;
    // children() also returns the layout and the form's labels. Only the probed widgets are kept,
    // so those may be created at any point in between.
    for (QObject* child : p.page->children()) {
        if (auto* w = qobject_cast<QWidget*>(child); w && expected.contains(w))
            created.append(w);
    }
    QCOMPARE(created, expected);

    QList<QWidget*> focusOrder;
    // The focus chain is a ring that holds every widget of the window, even those that take no
    // focus. The walk starts at the adapter list and ends when it is back there; a do loop is
    // needed because the end condition already holds at the start.
    QWidget* w = p.device;
    do {
        if (expected.contains(w) && !focusOrder.contains(w) && w->focusPolicy() != Qt::NoFocus)
            focusOrder.append(w);
        w = w->nextInFocusChain();
    } while (w != p.device);
    // The eleven widgets from above without intro, status and message, which are labels and take
    // no focus.
    const QList<QWidget*> focusable{p.device,  p.wifi,       p.password, p.showPassword,
                                    p.refresh, p.enableWifi, p.connect,  p.moreSettings};
    QCOMPARE(focusOrder, focusable);
}

// The translator has to be installed before the step is built, because the page's fixed texts are
// already looked up when the constructor returns.
void NetworkPageTest::textsAreTranslatedInTheStepsContext()
{
    MarkingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    NmcliStandIn nmcli;
    // The fields of a device line are name, type, state and connection, separated by colons. This
    // one gives adapter enp3s0 of type ethernet, connected through "Wired 1".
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
        // Only the word for the type is a translated text; the adapter's name is added outside the
        // brackets. In the status below, the names stand inside the brackets, as part of one
        // translated line.
        QCOMPARE(p.deviceTexts(), QStringList{QStringLiteral("[Ethernet] (enp3s0)")});
        QCOMPARE(p.status->text(),
                 QStringLiteral("[enp3s0: connected \u2014 Wired 1]\n[No Wi-Fi adapter detected. Wi-Fi requires a "
                                "supported adapter connected to this computer.]"));
        // The message is set before connectNetwork() returns, so "Connecting" can be compared
        // without running the event loop. The result replaces it once the command has ended.
        step.connectNetwork();
        QCOMPARE(p.message->text(), QStringLiteral("[Connecting\u2026]"));
        QVERIFY(waitUntilIdle(step));
        QCOMPARE(p.message->text(), QStringLiteral("[Connected. This connection will be kept after installation.]"));
        step.onCancel();
    }
    // Later tests compare the plain English texts, so the marking must end here. The step is
    // already gone when the block above closes, so no page sees the change of language.
    QCoreApplication::removeTranslator(&translator);
}

// Each row gives the answers of nmcli, an optional change made after the first refresh, and the
// state expected then. An empty PageChange means that the state right after activation is tested.
void NetworkPageTest::enablingRules_data()
{
    const QByteArray wifiAdapter = "wlan0:wifi:disconnected:\n";
    // nmcli puts a backslash before a colon inside a value. The first line therefore has the
    // fields Home, AA:01, 80 and WPA2; in the second the security field is empty, which marks an
    // open network.
    const QByteArray twoNetworks = "Home:AA\\:01:80:WPA2\nCafe:AA\\:02:40:\n";
    QTest::addColumn<QByteArray>("devices");
    QTest::addColumn<QByteArray>("networks");
    QTest::addColumn<PageChange>("then");
    QTest::addColumn<Enabled>("expected");

    QTest::newRow("busy") << wifiAdapter << twoNetworks
                          << PageChange([](NetworkViewStep& s, PageProbe&) { s.setBusy(true); })
                          << Enabled{false, false, false, false, false, false, false};
    // Without an adapter the list of adapters stays enabled although it is empty, while Connect
    // and both Wi-Fi fields are off.
    QTest::newRow("no adapter") << QByteArray() << QByteArray() << PageChange()
                                << Enabled{true, true, false, true, true, false, false};
    QTest::newRow("Ethernet chosen") << QByteArray("enp3s0:ethernet:connected:Wired\n") << QByteArray() << PageChange()
                                     << Enabled{true, true, true, true, true, false, false};
    // With a Wi-Fi adapter but no network, the network list and the password stay usable; only
    // Connect is off, as there is nothing to connect to.
    QTest::newRow("Wi-Fi chosen, no network") << wifiAdapter << QByteArray() << PageChange()
                                              << Enabled{true, true, false, true, true, true, true};
    QTest::newRow("Wi-Fi chosen, networks listed") << wifiAdapter << twoNetworks << PageChange()
                                                   << Enabled{true, true, true, true, true, true, true};
    QTest::newRow("busy, then idle again") << wifiAdapter << twoNetworks
                                           << PageChange([](NetworkViewStep& s, PageProbe&) {
                                                  s.setBusy(true);
                                                  s.setBusy(false);
                                              })
                                           << Enabled{true, true, true, true, true, true, true};
    // The adapter's type is kept in the item data under Qt::UserRole + 1 and compared exactly. The
    // item goes into an empty list, so it becomes current at index 0; "WiFi" is not "wifi", and
    // the adapter is handled like a wired one. setBusy(false) makes the page apply its rules
    // again, since adding an item from code does not.
    QTest::newRow("type differs from wifi in letter case")
        << QByteArray() << QByteArray() << PageChange([](NetworkViewStep& s, PageProbe& p) {
               p.device->addItem("odd (wlan9)", "wlan9");
               p.device->setItemData(0, "WiFi", Qt::UserRole + 1);
               s.setBusy(false);
           })
        << Enabled{true, true, true, true, true, false, false};
    // Ethernet comes first here, so index 1 is the Wi-Fi adapter. setCurrentIndex() does not emit
    // activated(), which is left to user actions, so the scan has to be started by hand and
    // awaited; until it ends the page is busy and all seven widgets are off.
    QTest::newRow("Wi-Fi current among an Ethernet adapter")
        << "enp3s0:ethernet:connected:Wired\n" + wifiAdapter << twoNetworks
        << PageChange([](NetworkViewStep& s, PageProbe& p) {
               p.device->setCurrentIndex(1);
               s.scanWifi();
               waitUntilIdle(s);
           })
        << Enabled{true, true, true, true, true, true, true};
}

void NetworkPageTest::enablingRules()
{
    QFETCH(QByteArray, devices);
    QFETCH(QByteArray, networks);
    QFETCH(PageChange, then);
    QFETCH(Enabled, expected);
    NmcliStandIn nmcli;
    nmcli.setOutput("device-status", devices);
    nmcli.setOutput("wifi-list", networks);
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    step.onActivate();
    QVERIFY(waitUntilIdle(step));
    // The spy is created after the first refresh, so it records only the signals caused by the
    // row's change.
    QSignalSpy nextStatus(&step, &Calamares::ViewStep::nextStatusChanged);
    if (then)
        then(step, p);
    QCOMPARE(describe(enabledOf(p)), describe(expected));
    // The password check box, both labels and the page itself stay enabled in every row, busy or
    // not.
    QVERIFY(p.showPassword->isEnabled() && p.status->isEnabled() && p.message->isEnabled() && p.page->isEnabled());
    // Next follows the busy state alone, just like Refresh; no adapter or network is needed to go
    // on, so the user can continue offline.
    QCOMPARE(step.isNextEnabled(), expected.refresh);
    if (then) {
        // The signal is expected even when the state stays the same: the letter case row calls
        // setBusy(false) on a page that is already idle.
        QVERIFY(!nextStatus.isEmpty());
        QCOMPARE(nextStatus.last()[0].toBool(), step.isNextEnabled());
    }
    step.onCancel();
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
    // displayText() is what the user sees, here the mask characters; text() keeps the real
    // password in both modes.
    QVERIFY(p.password->displayText() != QStringLiteral("s3cret"));
    QCOMPARE(p.password->text(), QStringLiteral("s3cret"));

    // Still usable while a command runs.
    step.setBusy(true);
    QVERIFY(p.showPassword->isEnabled());
    // A disabled check box would ignore the click, so the change of echo mode proves that it
    // really works while the page is busy.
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
    // One call for the list of adapters and one for the scan with the current adapter wlan0. The
    // counts below build on this number.
    QCOMPARE(afterActivation, 2);

    // The network already current, chosen again.
    p.password->setText("one");
    // activated() is also sent when the user picks the entry that is already current, where
    // currentIndexChanged() stays silent. The page has to react to the former, or the old password
    // would remain.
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
    // Only the scan runs again, not the query for the adapters, hence one more call and not two.
    QCOMPARE(nmcli.callCount(), afterActivation + 1);
    // The five words before the subcommand are output options; the next five name the subcommand
    // and the adapter.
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
    // A wired connection needs neither a network nor a password, so Connect stays on with an empty
    // network list.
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

    // A program that cannot be started is reported within the click, so the message is compared at
    // once. The failure leaves status and networks as they were, and the two calls counted below
    // are those of the activation.
    QTest::mouseClick(p.moreSettings, Qt::LeftButton);
    QCOMPARE(p.message->text(), QStringLiteral("Could not open Network Settings."));
    QCOMPARE(p.status->text(), status);
    QCOMPARE(p.wifiTexts(), networks);
    QCOMPARE(nmcli.callCount(), 2);
    QVERIFY(step.isNextEnabled());
}

// Puts a recording script in the place of /usr/bin/xterm and compares the arguments and the locale
// that it received.
void NetworkPageTest::moreSettingsStartsXterm()
{
    QTemporaryDir programs;
    const QString xterm = programs.filePath(QStringLiteral("xterm"));
    QVERIFY(QFile::copy(QStringLiteral(NETWORK_TEST_DATA_DIR "/xterm-stand-in"), xterm));
    // The copy needs execute permission whatever the source file has; without it the start would
    // fail and the page would show its error message.
    QVERIFY(QFile::setPermissions(xterm, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    // Declared after `programs`, so it is destroyed first: the mount is gone before the directory
    // below it is removed.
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
    // The program has been started within the click and has its own copy of the environment, so
    // both variables can be unset before it has written anything. They must not leak into later
    // tests.
    qunsetenv("LC_ALL");
    qunsetenv("XTERM_STAND_IN_DIR");
    QCOMPARE(p.message->text(), QStringLiteral("Close Network Settings, then click Refresh to see the connection."));
    // The page does not follow the program it started, so the test polls for the recorded file,
    // for up to 20 s.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(record.filePath(QStringLiteral("args"))); }, 20000));
    QFile args(record.filePath(QStringLiteral("args")));
    QVERIFY(args.open(QIODevice::ReadOnly));
    QByteArray expected;
    // Each argument ends with a zero byte. That keeps "Network Settings" apart from two separate
    // words, which a record joined by blanks would not show.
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

void NetworkPageTest::autoRefreshTick_data()
{
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("passwordFocused");
    QTest::addColumn<bool>("refreshes");
    QTest::newRow("idle, focus elsewhere") << false << false << true;
    QTest::newRow("a command runs") << true << false << false;
    QTest::newRow("the user types the password") << false << true << false;
}

void NetworkPageTest::autoRefreshTick()
{
    QFETCH(bool, busy);
    QFETCH(bool, passwordFocused);
    QFETCH(bool, refreshes);
    NmcliStandIn nmcli;
    nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\n");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe p(step);
    p.page->show();
    p.page->activateWindow();
    // hasFocus() is true only in the active window, so without this wait the row with the password
    // field would depend on timing.
    QVERIFY(QTest::qWaitForWindowActive(p.page));
    step.onActivate();
    QVERIFY(waitUntilIdle(step));
    QTimer* timer = p.refreshTimer();
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 10000);
    QVERIFY(!timer->isSingleShot());
    const int before = nmcli.callCount();

    if (passwordFocused) {
        p.password->setFocus();
        QVERIFY(p.password->hasFocus());
    } else {
        p.refresh->setFocus();
    }
    if (busy) {
        nmcli.setMode("device-status", "hang");
        step.refresh();
        QVERIFY(waitForCalls(nmcli, before + 1));
    }
    // The number of calls before the tick is also the index of the first call after it. timeout()
    // is a private signal of QTimer that cannot be emitted from outside, so it is invoked by name.
    const int atTick = nmcli.callCount();
    // Stands for the 10 s passing.
    QMetaObject::invokeMethod(timer, "timeout");
    if (refreshes) {
        QVERIFY(waitForCalls(nmcli, atTick + 1));
        QCOMPARE(NmcliStandIn::commandOf(nmcli.calls()[atTick]).mid(5), QStringList({"device", "status"}));
        QVERIFY(waitUntilIdle(step));
    } else {
        // That nothing happens can only be shown by waiting; the event loop runs for 300 ms, in
        // which a wrongly started command would be recorded.
        QTest::qWait(300);
        QCOMPARE(nmcli.callCount(), atTick);
    }
    // Stops the timer and, in the busy row, ends the command that still hangs.
    step.onCancel();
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
    // The dash and the connection's name appear only where nmcli reports a connection; the
    // unavailable adapter shows its state alone.
    QCOMPARE(p.status->text(), QStringLiteral("wlan0: connected \u2014 Home\nenp3s0: unavailable"));
    // Filled in so that the picture shows the masked field instead of the placeholder.
    p.password->setText("not shown");

    const QString file = QStringLiteral(NETWORK_TEST_OUTPUT_DIR "/network-page.png");
    // A picture left from an earlier run would make the last check pass even if nothing was
    // written.
    QFile::remove(file);
    const QPixmap picture = p.page->grab();
    QVERIFY(!picture.isNull());
    QVERIFY(picture.save(file));
    QVERIFY(QFile::exists(file));
    step.onCancel();
}

// The test class is defined in a .cpp file, so the output of moc has to be included at the end,
// after the class is complete.
QTEST_MAIN(NetworkPageTest)
#include "tst_network_page.moc"
