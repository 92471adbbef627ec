// The network operations of the page: the adapter list and its summary, the Wi-Fi
// network list, connecting, enabling Wi-Fi, and reading nmcli's terse output, each
// against a stand-in nmcli.

#include "installer/network/NetworkViewStep.h"
#include "tests/network/NetworkTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <functional>

using namespace NetworkTest;

namespace
{

const QString noWifiAdapter = QStringLiteral(
    "No Wi-Fi adapter detected. Wi-Fi requires a supported adapter connected to this computer.");
const QString noAdapter = QStringLiteral("No Ethernet or Wi-Fi adapter found. You can continue offline.");
const QString serviceUnavailable = QStringLiteral("Network service unavailable. You can continue offline.");
const QString noNetworks = QStringLiteral(
    "No Wi-Fi networks found. Enable Wi-Fi and refresh, or use More settings for a hidden network.");
const QString needsAuthentication = QStringLiteral(
    "This network needs additional authentication. Use More settings to configure it.");
const QString connectingMessage = QStringLiteral("Connecting\u2026");
const QString connected = QStringLiteral("Connected. This connection will be kept after installation.");
const QString notConnected = QStringLiteral(
    "Could not connect. Check the password or Ethernet cable, then try again. More settings offers additional "
    "options.");

const QStringList deviceStatus{"--terse", "--escape", "yes", "--fields", "DEVICE,TYPE,STATE,CONNECTION",
                               "device",  "status"};

QStringList wifiList(const QString& device)
{
    return {"--terse", "--escape", "yes",    "--fields", "SSID,BSSID,SIGNAL,SECURITY", "device",
            "wifi",    "list",     "ifname", device,     "--rescan",                   "auto"};
}

QStringList commands(const NmcliStandIn& nmcli)
{
    QStringList names;
    for (const NmcliCall& call : nmcli.calls()) {
        const QStringList command = NmcliStandIn::commandOf(call);
        if (command == deviceStatus)
            names.append("status");
        else if (command.mid(5, 3) == QStringList{"device", "wifi", "list"})
            names.append("scan " + command.value(9));
        else
            names.append(command.join(' '));
    }
    return names;
}

QStringList userData(const QComboBox* box, int role)
{
    QStringList values;
    for (int i = 0; i < box->count(); ++i)
        values.append(box->itemData(i, role).toString());
    return values;
}

// A step with a stand-in nmcli, refreshed once.
struct Scene
{
    NmcliStandIn nmcli;
    NetworkViewStep step{nullptr, NmcliStandIn::program()};
    PageProbe page{step};

    bool activate()
    {
        step.onActivate();
        return waitUntilIdle(step);
    }
    ~Scene() { step.onCancel(); }
};

}  // namespace

class NetworkOperationsTest : public QObject
{
    Q_OBJECT
private slots:
    void adapterListAndSummary();
    void adapterListFailure();
    void chosenAdapterSurvivesRefresh();
    void wifiNetworkList();
    void chosenNetworkSurvivesRescan();
    void scanWithoutWifiAdapter();
    void connecting();
    void enableWifi();
};

void NetworkOperationsTest::adapterListAndSummary()
{
    const struct
    {
        const char* name;
        QByteArray output;
        QStringList devices;
        QStringList names;
        QStringList types;
        QString summary;
    } rows[] = {
        {"Wi-Fi and Ethernet",
         "wlan0:wifi:connected:Home\nenp3s0:ethernet:unavailable:\n",
         {"Wi-Fi (wlan0)", "Ethernet (enp3s0)"},
         {"wlan0", "enp3s0"},
         {"wifi", "ethernet"},
         "wlan0: connected \u2014 Home\nenp3s0: unavailable"},
        {"only Ethernet adds the no-Wi-Fi line",
         "eth0:ethernet:connected:Wired connection 1\n",
         {"Ethernet (eth0)"},
         {"eth0"},
         {"ethernet"},
         "eth0: connected \u2014 Wired connection 1\n" + noWifiAdapter},
        {"escaped colon and backslash are literal",
         "wlan0:wifi:connected:Caf\\:e \\\\ Bar\n",
         {"Wi-Fi (wlan0)"},
         {"wlan0"},
         {"wifi"},
         "wlan0: connected \u2014 Caf:e \\ Bar"},
        {"a backslash keeps only the character after it",
         "wl\\an0:wifi:conn\\ected:\n",
         {"Wi-Fi (wlan0)"},
         {"wlan0"},
         {"wifi"},
         "wlan0: connected"},
        {"a trailing lone backslash is dropped",
         "eth0:ethernet:connected:Wired\\\n",
         {"Ethernet (eth0)"},
         {"eth0"},
         {"ethernet"},
         "eth0: connected \u2014 Wired\n" + noWifiAdapter},
        {"other types and letter cases are left out",
         "lo:loopback:unmanaged:\nwlan1:WiFi:disconnected:\nbr0:bridge:connected:br0\np2p-dev-wlan0:wifi-p2p:"
         "disconnected:\nwlan0:wifi:disconnected:\n",
         {"Wi-Fi (wlan0)"},
         {"wlan0"},
         {"wifi"},
         "wlan0: disconnected"},
        {"wrong field counts are skipped",
         "eth0:ethernet:connected\neth1:ethernet:connected:a:b\n:::\n\\:\\:\\:\neth2:ethernet:connected:ok\n",
         {"Ethernet (eth2)"},
         {"eth2"},
         {"ethernet"},
         "eth2: connected \u2014 ok\n" + noWifiAdapter},
        {"an escaped colon does not split a field",
         "eth0\\:1:ethernet:connected:\n",
         {"Ethernet (eth0:1)"},
         {"eth0:1"},
         {"ethernet"},
         "eth0:1: connected\n" + noWifiAdapter},
        {"empty lines are dropped", "\n\nwlan0:wifi:disconnected:\n\n", {"Wi-Fi (wlan0)"}, {"wlan0"}, {"wifi"},
         "wlan0: disconnected"},
        {"placeholders in values are shown as they are",
         "%2:wifi:%3:%1 %2\n",
         {"Wi-Fi (%2)"},
         {"%2"},
         {"wifi"},
         "%2: %3 \u2014 %1 %2"},
        {"invalid UTF-8 is replaced", "wl\xff" "an0:wifi:unavailable:\xe9t\xe9\n", {"Wi-Fi (wl\ufffdan0)"},
         {"wl\ufffdan0"}, {"wifi"}, "wl\ufffdan0: unavailable \u2014 \ufffdt\ufffd"},
        {"nothing listed", "", {}, {}, {}, noAdapter},
        {"nothing usable", "lo:loopback:unmanaged:\n", {}, {}, {}, noAdapter},
    };
    for (const auto& row : rows) {
        Scene scene;
        scene.nmcli.setOutput("device-status", row.output);
        QVERIFY2(scene.activate(), row.name);
        const PageProbe& p = scene.page;
        QVERIFY2(p.deviceTexts() == row.devices, qPrintable(QStringLiteral("%1: %2").arg(row.name, p.deviceTexts().join('|'))));
        QVERIFY2(userData(p.device, Qt::UserRole) == row.names, row.name);
        QVERIFY2(userData(p.device, Qt::UserRole + 1) == row.types, row.name);
        QVERIFY2(p.status->text() == row.summary, qPrintable(QStringLiteral("%1: %2").arg(row.name, p.status->text())));
        QVERIFY2(p.device->currentIndex() == (row.devices.isEmpty() ? -1 : 0), row.name);
        // The device list always goes on to the Wi-Fi list, which runs only for Wi-Fi.
        const QStringList expected = row.types.value(0) == "wifi"
                                         ? QStringList{"status", "scan " + row.names.value(0)}
                                         : QStringList{"status"};
        QVERIFY2(commands(scene.nmcli) == expected, qPrintable(QStringLiteral("%1: %2").arg(row.name, commands(scene.nmcli).join('|'))));
        QVERIFY2(NmcliStandIn::commandOf(scene.nmcli.calls()[0]) == deviceStatus, row.name);
    }
}

void NetworkOperationsTest::adapterListFailure()
{
    const struct
    {
        const char* name;
        std::function<void(NmcliStandIn&)> fail;
    } rows[] = {
        {"non-zero exit", [](NmcliStandIn& n) { n.setExitCode("device-status", 8); }},
        {"killed by a signal", [](NmcliStandIn& n) { n.setMode("device-status", "kill"); }},
    };
    for (const auto& row : rows) {
        Scene scene;
        scene.nmcli.setTwoAdaptersTwoNetworks();
        QVERIFY2(scene.activate(), row.name);
        const QStringList devices = scene.page.deviceTexts();
        const QStringList networks = scene.page.wifiTexts();
        row.fail(scene.nmcli);
        const int before = scene.nmcli.callCount();
        scene.step.refresh();
        QVERIFY2(waitUntilIdle(scene.step), row.name);
        QVERIFY2(scene.page.status->text() == serviceUnavailable, row.name);
        QVERIFY2(scene.page.deviceTexts() == devices, row.name);
        QVERIFY2(scene.page.wifiTexts() == networks, row.name);
        // No scan follows.
        QVERIFY2(scene.nmcli.callCount() == before + 1, row.name);
    }

    // nmcli missing altogether.
    NetworkViewStep step(nullptr, QStringLiteral("/nonexistent/nmcli"));
    PageProbe p(step);
    step.onActivate();
    QVERIFY(waitUntilIdle(step));
    QCOMPARE(p.status->text(), serviceUnavailable);
    QCOMPARE(p.device->count(), 0);
    step.onCancel();
}

void NetworkOperationsTest::chosenAdapterSurvivesRefresh()
{
    Scene scene;
    scene.nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\nenp3s0:ethernet:connected:Wired\n"
                                           "enp4s0:ethernet:unavailable:\n");
    QVERIFY(scene.activate());
    QTest::keyClick(scene.page.device, Qt::Key_Down);
    QVERIFY(waitUntilIdle(scene.step));
    QCOMPARE(scene.page.device->currentData().toString(), QStringLiteral("enp3s0"));

    // Listed again, at another place: still chosen.
    scene.nmcli.setOutput("device-status", "enp4s0:ethernet:unavailable:\nenp3s0:ethernet:connected:Wired\n");
    scene.step.refresh();
    QVERIFY(waitUntilIdle(scene.step));
    QCOMPARE(scene.page.device->currentData().toString(), QStringLiteral("enp3s0"));

    // Gone: the first adapter is current.
    scene.nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\nenp4s0:ethernet:unavailable:\n");
    scene.step.refresh();
    QVERIFY(waitUntilIdle(scene.step));
    QCOMPARE(scene.page.device->currentIndex(), 0);
    QCOMPARE(scene.page.device->currentData().toString(), QStringLiteral("wlan0"));
    QCOMPARE(commands(scene.nmcli).last(), QStringLiteral("scan wlan0"));
}

void NetworkOperationsTest::wifiNetworkList()
{
    const struct
    {
        const char* name;
        QByteArray output;
        int exitCode;
        QStringList texts;
        QStringList bssids;
        QStringList security;
        bool noNetworksMessage;
    } rows[] = {
        {"secured and open",
         "Home:AA\\:BB\\:CC\\:DD\\:EE\\:01:82:WPA2\nCafe Libre:AA\\:BB\\:CC\\:DD\\:EE\\:02:47:\n",
         0,
         {"Home (82%, WPA2)", "Cafe Libre (47%, Open)"},
         {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"},
         {"WPA2", ""},
         false},
        {"hidden networks are left out",
         ":AA\\:01:90:WPA2\nVisible:AA\\:02:50:WPA1 WPA2\n",
         0,
         {"Visible (50%, WPA1 WPA2)"},
         {"AA:02"},
         {"WPA1 WPA2"},
         false},
        {"one name, several access points",
         "Mesh:AA\\:01:70:WPA2\nMesh:AA\\:02:30:WPA2\n",
         0,
         {"Mesh (70%, WPA2)", "Mesh (30%, WPA2)"},
         {"AA:01", "AA:02"},
         {"WPA2", "WPA2"},
         false},
        {"escapes and placeholders in names",
         "My\\:Net \\\\ %1:AA\\:01:60:WPA2 802.1X\n",
         0,
         {"My:Net \\ %1 (60%, WPA2 802.1X)"},
         {"AA:01"},
         {"WPA2 802.1X"},
         false},
        {"wrong field counts are skipped",
         "Short:AA\\:01:60\nLong:AA\\:02:60:WPA2:extra\n:::\nGood:AA\\:03:10:\\\n",
         0,
         {"Good (10%, Open)"},
         {"AA:03"},
         {""},
         false},
        {"only hidden networks", ":AA\\:01:90:WPA2\n", 0, {}, {}, {}, true},
        {"nothing listed", "", 0, {}, {}, {}, true},
        {"the scan fails", "Home:AA\\:01:82:WPA2\n", 10, {}, {}, {}, true},
    };
    for (const auto& row : rows) {
        Scene scene;
        scene.nmcli.setOutput("device-status", "wlp2s0:wifi:disconnected:\n");
        scene.nmcli.setOutput("wifi-list", row.output);
        scene.nmcli.setExitCode("wifi-list", row.exitCode);
        QVERIFY2(scene.activate(), row.name);
        const PageProbe& p = scene.page;
        QVERIFY2(NmcliStandIn::commandOf(scene.nmcli.calls().value(1)) == wifiList("wlp2s0"), row.name);
        QVERIFY2(p.wifiTexts() == row.texts, qPrintable(QStringLiteral("%1: %2").arg(row.name, p.wifiTexts().join('|'))));
        QVERIFY2(userData(p.wifi, Qt::UserRole) == row.bssids, row.name);
        QVERIFY2(userData(p.wifi, Qt::UserRole + 1) == row.security, row.name);
        QVERIFY2((p.message->text() == noNetworks) == row.noNetworksMessage, row.name);
        QVERIFY2(p.connect->isEnabled() == !row.texts.isEmpty(), row.name);
        QVERIFY2(p.wifi->isEnabled() && p.password->isEnabled(), row.name);
    }
}

void NetworkOperationsTest::chosenNetworkSurvivesRescan()
{
    Scene scene;
    scene.nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\n");
    scene.nmcli.setOutput("wifi-list", "A:AA\\:01:80:WPA2\nB:AA\\:02:60:WPA2\nC:AA\\:03:40:\n");
    QVERIFY(scene.activate());
    scene.page.wifi->setCurrentIndex(2);

    scene.nmcli.setOutput("wifi-list", "C:AA\\:03:45:\nA:AA\\:01:80:WPA2\n");
    scene.step.scanWifi();
    QVERIFY(waitUntilIdle(scene.step));
    QCOMPARE(scene.page.wifi->currentData().toString(), QStringLiteral("AA:03"));
    QCOMPARE(scene.page.wifi->currentText(), QStringLiteral("C (45%, Open)"));

    scene.nmcli.setOutput("wifi-list", "A:AA\\:01:80:WPA2\nB:AA\\:02:60:WPA2\n");
    scene.step.scanWifi();
    QVERIFY(waitUntilIdle(scene.step));
    QCOMPARE(scene.page.wifi->currentIndex(), 0);
}

void NetworkOperationsTest::scanWithoutWifiAdapter()
{
    Scene scene;
    scene.nmcli.setTwoAdaptersTwoNetworks();
    QVERIFY(scene.activate());
    QCOMPARE(scene.page.wifi->count(), 2);
    scene.page.device->setCurrentIndex(1);
    const int before = scene.nmcli.callCount();
    scene.step.scanWifi();
    QCOMPARE(scene.nmcli.callCount(), before);
    QCOMPARE(scene.page.wifi->count(), 0);
    QVERIFY(!scene.page.wifi->isEnabled());
    QVERIFY(scene.page.connect->isEnabled());

    // A refresh that lists no adapter at all leaves no network either.
    scene.nmcli.setOutput("device-status", "");
    scene.page.device->setCurrentIndex(0);
    scene.step.refresh();
    QVERIFY(waitUntilIdle(scene.step));
    QCOMPARE(scene.page.status->text(), noAdapter);
    QCOMPARE(scene.page.wifi->count(), 0);
    QVERIFY(!scene.page.connect->isEnabled());
}

void NetworkOperationsTest::connecting()
{
    const QByteArray twoAdapters = "wlan0:wifi:disconnected:\nenp3s0:ethernet:disconnected:\n";
    const struct
    {
        const char* name;
        QByteArray networks;
        // Chooses adapter and network, sets up nmcli's answer.
        std::function<void(Scene&)> choose;
        QString password;
        // Empty: no command must run.
        QStringList command;
        QByteArray input;
        QString finalMessage;
        bool passwordKept;
    } rows[] = {
        {"Ethernet", "Home:AA\\:01:80:WPA2\n", [](Scene& s) { QTest::keyClick(s.page.device, Qt::Key_Down); }, "typed anyway",
         {"device", "connect", "enp3s0"}, {}, connected, false},
        {"Wi-Fi with a password", "Home:AA\\:01:80:WPA2\nWork:AA\\:02:70:WPA2\n",
         [](Scene& s) { s.page.wifi->setCurrentIndex(1); }, QStringLiteral("p\u00e4ss:w\u00f6rd \\ --x"),
         {"--ask", "device", "wifi", "connect", "AA:02", "ifname", "wlan0"},
         QStringLiteral("p\u00e4ss:w\u00f6rd \\ --x\n").toUtf8(), connected, false},
        {"open network sends only a line feed", "Cafe:AA\\:03:40:\n", {}, {},
         {"--ask", "device", "wifi", "connect", "AA:03", "ifname", "wlan0"}, "\n", connected, false},
        {"connecting fails", "Home:AA\\:01:80:WPA2\n",
         [](Scene& s) { s.nmcli.setExitCode("wifi-connect", 4); }, "wrong",
         {"--ask", "device", "wifi", "connect", "AA:01", "ifname", "wlan0"}, "wrong\n", notConnected, false},
        {"Ethernet fails", {}, [](Scene& s) {
             QTest::keyClick(s.page.device, Qt::Key_Down);
             s.nmcli.setExitCode("device-connect", 1);
         },
         {}, {"device", "connect", "enp3s0"}, {}, notConnected, false},
        {"lower-case 802.1x is not refused", "Lab:AA\\:04:40:WPA2 802.1x\n", {}, "pw",
         {"--ask", "device", "wifi", "connect", "AA:04", "ifname", "wlan0"}, "pw\n", connected, false},
        {"802.1X is refused", "Corp:AA\\:05:90:WPA2 802.1X\n", {}, "kept", {}, {}, needsAuthentication, true},
        {"Wi-Fi without networks does nothing", {}, {}, "kept", {}, {}, noNetworks, true},
    };
    for (const auto& row : rows) {
        Scene scene;
        scene.nmcli.setOutput("device-status", twoAdapters);
        scene.nmcli.setOutput("wifi-list", row.networks);
        QVERIFY2(scene.activate(), row.name);
        if (row.choose)
            row.choose(scene);
        // Shown in the clear, the field keeps an undo history; clearing must not leave the
        // password on it.
        scene.page.showPassword->setChecked(true);
        scene.page.password->setText(row.password);
        const int before = scene.nmcli.callCount();

        QTest::mouseClick(scene.page.connect, Qt::LeftButton);
        if (row.command.isEmpty()) {
            // Refused before any command.
            QVERIFY2(scene.nmcli.callCount() == before, row.name);
            QVERIFY2(scene.step.isNextEnabled(), row.name);
            QVERIFY2(scene.page.message->text() == row.finalMessage, row.name);
            QVERIFY2(scene.page.password->text() == row.password, row.name);
            continue;
        }
        // Cleared before nmcli starts, beyond the reach of undo, and the page says so.
        QVERIFY2(scene.page.password->text().isEmpty(), row.name);
        QVERIFY2(!scene.page.password->isUndoAvailable(), row.name);
        QVERIFY2(scene.page.message->text() == connectingMessage, row.name);
        QVERIFY2(!scene.step.isNextEnabled(), row.name);
        QVERIFY2(waitUntilIdle(scene.step), row.name);
        QVERIFY2(scene.page.message->text() == row.finalMessage, row.name);

        const QList<NmcliCall> calls = scene.nmcli.calls();
        QVERIFY2(calls.size() > before, row.name);
        QVERIFY2(NmcliStandIn::commandOf(calls[before]) == row.command,
                 qPrintable(QStringLiteral("%1: %2").arg(row.name, NmcliStandIn::commandOf(calls[before]).join('|'))));
        QVERIFY2(calls[before].input == row.input, row.name);
        // Connecting always ends with a fresh adapter list.
        QVERIFY2(commands(scene.nmcli).mid(before + 1, 1) == QStringList{"status"}, row.name);
        // The password shows up nowhere but on nmcli's standard input.
        if (!row.password.isEmpty()) {
            for (const NmcliCall& call : calls)
                QVERIFY2(!call.args.join(' ').contains(row.password), row.name);
            QVERIFY2(!scene.page.status->text().contains(row.password), row.name);
            QVERIFY2(!scene.page.message->text().contains(row.password), row.name);
        }
        QVERIFY2(scene.page.password->text().isEmpty(), row.name);
    }

    // No adapter at all: nothing happens.
    Scene empty;
    QVERIFY(empty.activate());
    empty.step.connectNetwork();
    QCOMPARE(empty.nmcli.callCount(), 1);
    QVERIFY(empty.page.message->text().isEmpty());
}

void NetworkOperationsTest::enableWifi()
{
    const struct
    {
        const char* name;
        int exitCode;
        QString message;
    } rows[] = {
        {"radio switched on", 0, QStringLiteral("Wi-Fi enabled.")},
        {"radio blocked", 1, QStringLiteral("Cannot enable Wi-Fi. Check the hardware wireless switch.")},
    };
    for (const auto& row : rows) {
        Scene scene;
        scene.nmcli.setOutput("device-status", "wlan0:wifi:unavailable:\n");
        scene.nmcli.setExitCode("radio", row.exitCode);
        QVERIFY2(scene.activate(), row.name);
        QVERIFY2(scene.page.message->text() == noNetworks, row.name);
        scene.nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\n");
        scene.nmcli.setOutput("wifi-list", "Home:AA\\:01:80:WPA2\n");

        QTest::mouseClick(scene.page.enableWifi, Qt::LeftButton);
        QVERIFY2(waitUntilIdle(scene.step), row.name);
        QVERIFY2(scene.page.message->text() == row.message, row.name);
        QVERIFY2(commands(scene.nmcli) == (QStringList{"status", "scan wlan0", "radio wifi on", "status", "scan wlan0"}),
                 qPrintable(QStringLiteral("%1: %2").arg(row.name, commands(scene.nmcli).join('|'))));
        QVERIFY2(scene.page.status->text() == QStringLiteral("wlan0: disconnected"), row.name);
        QVERIFY2(scene.page.wifiTexts() == QStringList{"Home (80%, WPA2)"}, row.name);
    }
}

QTEST_MAIN(NetworkOperationsTest)
#include "tst_network_operations.moc"
