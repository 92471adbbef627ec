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
#include <QTimer>

#include <functional>

using namespace NetworkTest;

namespace
{

// These texts are compared with the page's labels in full, so a change of wording on the page has
// to be repeated here. noWifiAdapter also appears as the last line of a summary, after a line
// feed.
const QString noWifiAdapter = QStringLiteral(
    "No Wi-Fi adapter detected. Wi-Fi requires a supported adapter connected to this computer.");
const QString noAdapter = QStringLiteral("No Ethernet or Wi-Fi adapter found. You can continue offline.");
const QString serviceUnavailable = QStringLiteral("Network service unavailable. You can continue offline.");
const QString noNetworks = QStringLiteral(
    "No Wi-Fi networks found. Enable Wi-Fi and refresh, or use More settings for a hidden network.");
const QString needsAuthentication = QStringLiteral(
    "This network needs additional authentication. Use More settings to configure it.");
const QString outOfRange = QStringLiteral(
    "The chosen Wi-Fi network is out of range. Choose a Wi-Fi network, then enter its password.");
const QString connectingMessage = QStringLiteral("Connecting\u2026");
const QString connected = QStringLiteral("Connected. This connection will be kept after installation.");
const QString notConnected = QStringLiteral(
    "Could not connect. Check the password or Ethernet cable, then try again. More settings offers additional "
    "options.");

// The four fields fix the shape of the sample lines in this file: "wlan0:wifi:connected:Home" is
// device, type, state and connection.
const QStringList deviceStatus{"--terse", "--escape", "yes", "--fields", "DEVICE,TYPE,STATE,CONNECTION",
                               "device",  "status"};

// commands() picks parts of this list by position: 5 to 7 hold "device wifi list" and 9 the
// adapter's name. An option added here shifts them.
QStringList wifiList(const QString& device)
{
    return {"--terse", "--escape", "yes",    "--fields", "SSID,BSSID,SIGNAL,SECURITY", "device",
            "wifi",    "list",     "ifname", device,     "--rescan",                   "auto"};
}

// Turns the record into short names, so a test can compare a whole sequence such as {"status",
// "scan wlan0"}. What is neither the exact status call nor a scan appears with its full arguments.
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

// Reads what the page stores behind the visible texts. For adapters Qt::UserRole holds the name
// and the next role the type, for networks the BSSID and the security.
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

    // The result is false when the step is not idle again within the time limit. Answers for the
    // first refresh have to be set before this call.
    bool activate()
    {
        step.onActivate();
        return waitUntilIdle(step);
    }
    ~Scene() { step.onCancel(); }
};

// The auto-refresh tick, as every 10 s while the password field lacks focus, and the
// scan that follows it.
bool tickAndWait(Scene& scene)
{
    // QTimer::timeout is a private signal that code outside QTimer cannot emit, so it is invoked
    // by name. Slots connected to it run just as on a real tick, without ten seconds of waiting.
    QMetaObject::invokeMethod(scene.page.refreshTimer(), "timeout");
    return waitUntilIdle(scene.step);
}

// Breaks the stand-in's answer to one command.
using NmcliChange = std::function<void(NmcliStandIn&)>;
// Chooses adapter and network, and sets up nmcli's answer.
using SceneChange = std::function<void(Scene&)>;

}  // namespace

// Makes the two function types usable as QTest columns, which store their values as meta types.
// The macro has to stand outside of any namespace, hence its place after the anonymous one.
Q_DECLARE_METATYPE(NmcliChange)
Q_DECLARE_METATYPE(SceneChange)

class NetworkOperationsTest : public QObject
{
    Q_OBJECT
private slots:
    // QTest calls the function with the _data suffix first and then runs the test of the same name
    // once per row. The pairs are matched by name alone, so both have to be renamed together.
    void adapterListAndSummary_data();
    void adapterListAndSummary();
    void adapterListFailure_data();
    void adapterListFailure();
    void adapterListWithoutNmcli();
    void chosenAdapterSurvivesRefresh();
    void wifiNetworkList_data();
    void wifiNetworkList();
    void chosenNetworkSurvivesRescan();
    void chosenNetworkMissingFromRefresh_data();
    void chosenNetworkMissingFromRefresh();
    void passwordTypedWhileNoNetworkIsCurrent_data();
    void passwordTypedWhileNoNetworkIsCurrent();
    void scanWithoutWifiAdapter();
    void connecting_data();
    void connecting();
    void connectWithoutAdapter();
    void enableWifi_data();
    void enableWifi();
};

// A row gives nmcli's raw output and the four things the page makes of it: visible entries, stored
// names, stored types and the summary text.
void NetworkOperationsTest::adapterListAndSummary_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<QString>("summary");

    // The connection's name follows a dash when there is one. The Ethernet line ends in an empty
    // fourth field, so its summary stops after the state.
    QTest::newRow("Wi-Fi and Ethernet") << QByteArray("wlan0:wifi:connected:Home\nenp3s0:ethernet:unavailable:\n")
                                        << QStringList{"Wi-Fi (wlan0)", "Ethernet (enp3s0)"}
                                        << QStringList{"wlan0", "enp3s0"} << QStringList{"wifi", "ethernet"}
                                        << QStringLiteral("wlan0: connected \u2014 Home\nenp3s0: unavailable");
    QTest::newRow("only Ethernet adds the no-Wi-Fi line")
        << QByteArray("eth0:ethernet:connected:Wired connection 1\n") << QStringList{"Ethernet (eth0)"}
        << QStringList{"eth0"} << QStringList{"ethernet"}
        << QStringLiteral("eth0: connected \u2014 Wired connection 1\n") + noWifiAdapter;
    QTest::newRow("escaped colon and backslash are literal")
        << QByteArray("wlan0:wifi:connected:Caf\\:e \\\\ Bar\n") << QStringList{"Wi-Fi (wlan0)"}
        << QStringList{"wlan0"} << QStringList{"wifi"} << QStringLiteral("wlan0: connected \u2014 Caf:e \\ Bar");
    QTest::newRow("a backslash keeps only the character after it")
        << QByteArray("wl\\an0:wifi:conn\\ected:\n") << QStringList{"Wi-Fi (wlan0)"} << QStringList{"wlan0"}
        << QStringList{"wifi"} << QStringLiteral("wlan0: connected");
    // The field ends in a single backslash right before the line feed. Lines are separated before
    // escapes are resolved, so the backslash has nothing to protect and disappears without joining
    // two lines.
    QTest::newRow("a trailing lone backslash is dropped")
        << QByteArray("eth0:ethernet:connected:Wired\\\n") << QStringList{"Ethernet (eth0)"} << QStringList{"eth0"}
        << QStringList{"ethernet"} << QStringLiteral("eth0: connected \u2014 Wired\n") + noWifiAdapter;
    // The type has to be exactly "wifi" or "ethernet". "WiFi" and "wifi-p2p" both come close and
    // are left out, and so are loopback and bridge.
    QTest::newRow("other types and letter cases are left out")
        << QByteArray("lo:loopback:unmanaged:\nwlan1:WiFi:disconnected:\nbr0:bridge:connected:br0\np2p-dev-wlan0:wifi-p2p:"
                      "disconnected:\nwlan0:wifi:disconnected:\n")
        << QStringList{"Wi-Fi (wlan0)"} << QStringList{"wlan0"} << QStringList{"wifi"}
        << QStringLiteral("wlan0: disconnected");
    // The lines have three fields, five fields, four empty ones, and a single field made of
    // escaped colons. What remains is eth2, the one line with four fields and a known type.
    QTest::newRow("wrong field counts are skipped")
        << QByteArray("eth0:ethernet:connected\neth1:ethernet:connected:a:b\n:::\n\\:\\:\\:\neth2:ethernet:connected:ok\n")
        << QStringList{"Ethernet (eth2)"} << QStringList{"eth2"} << QStringList{"ethernet"}
        << QStringLiteral("eth2: connected \u2014 ok\n") + noWifiAdapter;
    // A split at the escaped colon would give five fields and drop the line. Read correctly, the
    // adapter is called eth0:1.
    QTest::newRow("an escaped colon does not split a field")
        << QByteArray("eth0\\:1:ethernet:connected:\n") << QStringList{"Ethernet (eth0:1)"} << QStringList{"eth0:1"}
        << QStringList{"ethernet"} << QStringLiteral("eth0:1: connected\n") + noWifiAdapter;
    QTest::newRow("empty lines are dropped") << QByteArray("\n\nwlan0:wifi:disconnected:\n\n")
                                             << QStringList{"Wi-Fi (wlan0)"} << QStringList{"wlan0"}
                                             << QStringList{"wifi"} << QStringLiteral("wlan0: disconnected");
    // Values that look like QString::arg() markers must come through unchanged. Filling the
    // summary one arg() after another would replace the "%2" and "%3" that an earlier value
    // brought in.
    QTest::newRow("placeholders in values are shown as they are")
        << QByteArray("%2:wifi:%3:%1 %2\n") << QStringList{"Wi-Fi (%2)"} << QStringList{"%2"} << QStringList{"wifi"}
        << QStringLiteral("%2: %3 \u2014 %1 %2");
    // The literal is divided after \xff because a hexadecimal escape takes as many digits as
    // follow, and the "a" of "an0" is one. Each of the invalid bytes becomes one U+FFFD.
    QTest::newRow("invalid UTF-8 is replaced")
        << QByteArray("wl\xff" "an0:wifi:unavailable:\xe9t\xe9\n") << QStringList{"Wi-Fi (wl\ufffdan0)"}
        << QStringList{"wl\ufffdan0"} << QStringList{"wifi"}
        << QStringLiteral("wl\ufffdan0: unavailable \u2014 \ufffdt\ufffd");
    QTest::newRow("nothing listed") << QByteArray() << QStringList() << QStringList() << QStringList() << noAdapter;
    QTest::newRow("nothing usable") << QByteArray("lo:loopback:unmanaged:\n") << QStringList() << QStringList()
                                    << QStringList() << noAdapter;
}

void NetworkOperationsTest::adapterListAndSummary()
{
    QFETCH(QByteArray, output);
    QFETCH(QStringList, devices);
    QFETCH(QStringList, names);
    QFETCH(QStringList, types);
    QFETCH(QString, summary);
    Scene scene;
    scene.nmcli.setOutput("device-status", output);
    QVERIFY(scene.activate());
    const PageProbe& p = scene.page;
    QCOMPARE(p.deviceTexts(), devices);
    QCOMPARE(userData(p.device, Qt::UserRole), names);
    QCOMPARE(userData(p.device, Qt::UserRole + 1), types);
    QCOMPARE(p.status->text(), summary);
    // The first adapter is current after the first refresh. An empty list has index -1.
    QCOMPARE(p.device->currentIndex(), devices.isEmpty() ? -1 : 0);
    // The device list always goes on to the Wi-Fi list, which runs only for Wi-Fi.
    const QStringList expected =
        types.value(0) == "wifi" ? QStringList{"status", "scan " + names.value(0)} : QStringList{"status"};
    // For wlan0 before enp3s0 the sequence is status and then a scan of wlan0. value(0) yields an
    // empty string for an empty list, so rows without adapters expect the status call alone.
    QCOMPARE(commands(scene.nmcli), expected);
    QCOMPARE(NmcliStandIn::commandOf(scene.nmcli.calls()[0]), deviceStatus);
}

// A non-zero exit code and death by a signal reach the page in different ways, and both must be
// treated as a service that is not available.
void NetworkOperationsTest::adapterListFailure_data()
{
    QTest::addColumn<NmcliChange>("fail");
    QTest::newRow("non-zero exit") << NmcliChange([](NmcliStandIn& n) { n.setExitCode("device-status", 8); });
    QTest::newRow("killed by a signal") << NmcliChange([](NmcliStandIn& n) { n.setMode("device-status", "kill"); });
}

// A good refresh comes first, so there are lists to lose. The failing one must change the status
// text and leave the adapters and networks as they were.
void NetworkOperationsTest::adapterListFailure()
{
    QFETCH(NmcliChange, fail);
    Scene scene;
    scene.nmcli.setTwoAdaptersTwoNetworks();
    QVERIFY(scene.activate());
    const QStringList devices = scene.page.deviceTexts();
    const QStringList networks = scene.page.wifiTexts();
    fail(scene.nmcli);
    // Taken after the first refresh, so the comparison at the end counts the calls of the failing
    // one alone.
    const int before = scene.nmcli.callCount();
    scene.step.refresh();
    QVERIFY(waitUntilIdle(scene.step));
    QCOMPARE(scene.page.status->text(), serviceUnavailable);
    QCOMPARE(scene.page.deviceTexts(), devices);
    QCOMPARE(scene.page.wifiTexts(), networks);
    // No scan follows.
    QCOMPARE(scene.nmcli.callCount(), before + 1);
}

void NetworkOperationsTest::adapterListWithoutNmcli()
{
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
    // The key press changes the box as a user would. From wlan0 one step down leads to enp3s0.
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
    // The adapter that took the place of the missing one is a Wi-Fi adapter, so the same refresh
    // has to go on and scan with it.
    QCOMPARE(commands(scene.nmcli).last(), QStringLiteral("scan wlan0"));
}

// A row holds the output and exit code of the scan, the expected entries with their stored BSSID
// and security, and whether the page says that there are no networks.
void NetworkOperationsTest::wifiNetworkList_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("bssids");
    QTest::addColumn<QStringList>("security");
    QTest::addColumn<bool>("noNetworksMessage");

    // An empty security field is shown as "Open" but stored as an empty string, so the stored
    // value differs from the text on purpose.
    QTest::newRow("secured and open")
        << QByteArray("Home:AA\\:BB\\:CC\\:DD\\:EE\\:01:82:WPA2\nCafe Libre:AA\\:BB\\:CC\\:DD\\:EE\\:02:47:\n") << 0
        << QStringList{"Home (82%, WPA2)", "Cafe Libre (47%, Open)"}
        << QStringList{"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"} << QStringList{"WPA2", ""} << false;
    // A hidden network has an empty name field. It cannot be shown as a choice, and the message
    // for an empty list points to More settings for it.
    QTest::newRow("hidden networks are left out")
        << QByteArray(":AA\\:01:90:WPA2\nVisible:AA\\:02:50:WPA1 WPA2\n") << 0
        << QStringList{"Visible (50%, WPA1 WPA2)"} << QStringList{"AA:02"} << QStringList{"WPA1 WPA2"} << false;
    // Two access points of one network stay two entries. They look alike except for the signal,
    // and the stored BSSID tells them apart.
    QTest::newRow("one name, several access points")
        << QByteArray("Mesh:AA\\:01:70:WPA2\nMesh:AA\\:02:30:WPA2\n") << 0
        << QStringList{"Mesh (70%, WPA2)", "Mesh (30%, WPA2)"} << QStringList{"AA:01", "AA:02"}
        << QStringList{"WPA2", "WPA2"} << false;
    QTest::newRow("escapes and placeholders in names")
        << QByteArray("My\\:Net \\\\ %1:AA\\:01:60:WPA2 802.1X\n") << 0
        << QStringList{"My:Net \\ %1 (60%, WPA2 802.1X)"} << QStringList{"AA:01"} << QStringList{"WPA2 802.1X"}
        << false;
    // Three and five fields are skipped, and ":::" has the right count but no name. The last line
    // is kept: its security is a lone backslash, which is dropped, so the network counts as open.
    QTest::newRow("wrong field counts are skipped")
        << QByteArray("Short:AA\\:01:60\nLong:AA\\:02:60:WPA2:extra\n:::\nGood:AA\\:03:10:\\\n") << 0
        << QStringList{"Good (10%, Open)"} << QStringList{"AA:03"} << QStringList{""} << false;
    QTest::newRow("only hidden networks") << QByteArray(":AA\\:01:90:WPA2\n") << 0 << QStringList()
                                          << QStringList() << QStringList() << true;
    QTest::newRow("nothing listed") << QByteArray() << 0 << QStringList() << QStringList() << QStringList() << true;
    // The output is good, but the exit code is 10. What a failed scan printed must not be used.
    QTest::newRow("the scan fails") << QByteArray("Home:AA\\:01:82:WPA2\n") << 10 << QStringList() << QStringList()
                                    << QStringList() << true;
}

void NetworkOperationsTest::wifiNetworkList()
{
    QFETCH(QByteArray, output);
    QFETCH(int, exitCode);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, bssids);
    QFETCH(QStringList, security);
    QFETCH(bool, noNetworksMessage);
    Scene scene;
    scene.nmcli.setOutput("device-status", "wlp2s0:wifi:disconnected:\n");
    scene.nmcli.setOutput("wifi-list", output);
    scene.nmcli.setExitCode("wifi-list", exitCode);
    QVERIFY(scene.activate());
    const PageProbe& p = scene.page;
    // The scan is the second call, after the status. value(1) gives an empty record when there was
    // none, and commandOf() then returns its marker, so the comparison fails without reading past
    // the end.
    QCOMPARE(NmcliStandIn::commandOf(scene.nmcli.calls().value(1)), wifiList("wlp2s0"));
    QCOMPARE(p.wifiTexts(), texts);
    QCOMPARE(userData(p.wifi, Qt::UserRole), bssids);
    QCOMPARE(userData(p.wifi, Qt::UserRole + 1), security);
    // Compares two truth values, so a row with networks also fails if the message appears without
    // need.
    QCOMPARE(p.message->text() == noNetworks, noNetworksMessage);
    QCOMPARE(p.connect->isEnabled(), !texts.isEmpty());
    // Network box and password field stay usable with an empty list as well. A user may type a
    // password before a network appears, which passwordTypedWhileNoNetworkIsCurrent() builds on.
    QVERIFY(p.wifi->isEnabled());
    QVERIFY(p.password->isEnabled());
}

// C is chosen at the third place and comes back at the first with a new signal strength. The
// choice has to follow the network and not the index, and its text has to show the new 45%.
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

    // Gone: no other network is chosen in its place.
    scene.nmcli.setOutput("wifi-list", "A:AA\\:01:80:WPA2\nB:AA\\:02:60:WPA2\n");
    scene.step.scanWifi();
    QVERIFY(waitUntilIdle(scene.step));
    // The choice is empty although two networks are listed. Connect would otherwise act on a
    // network that the user did not pick.
    QCOMPARE(scene.page.wifi->currentIndex(), -1);
}

// In each row Cafe with BSSID AA:02 has been chosen and "s3cret" typed. The row changes what later
// scans list. If Cafe is still there, the password goes to AA:02. If not, the password is gone and
// the user picks Home, which gets an empty line.
void NetworkOperationsTest::chosenNetworkMissingFromRefresh_data()
{
    const QByteArray adapters = "wlan0:wifi:disconnected:\nenp3s0:ethernet:disconnected:\n";
    QTest::addColumn<SceneChange>("refreshes");
    QTest::addColumn<QString>("message");
    // -1: no network is current, the user has to choose one.
    QTest::addColumn<int>("current");
    // The Wi-Fi connect call after the refreshes (and after the user's choice, if any).
    QTest::addColumn<QString>("bssid");
    QTest::addColumn<QByteArray>("input");

    QTest::newRow("still listed, at another place")
        << SceneChange([](Scene& s) {
               s.nmcli.setOutput("wifi-list", "Cafe:AA\\:02:55:WPA2\nHome:AA\\:01:80:WPA2\n");
               QVERIFY(tickAndWait(s));
           })
        << QString() << 0 << QStringLiteral("AA:02") << QByteArray("s3cret\n");
    // Home is the one network left and still does not become current. The expected AA:01 comes
    // from the key press later in the test.
    QTest::newRow("the access point moved out of range")
        << SceneChange([](Scene& s) {
               s.nmcli.setOutput("wifi-list", "Home:AA\\:01:80:WPA2\n");
               QVERIFY(tickAndWait(s));
           })
        << outOfRange << -1 << QStringLiteral("AA:01") << QByteArray("\n");
    // The name Cafe is still listed, but with AA:09. Name and BSSID no longer match together, so
    // the choice is lost just as if the network had gone.
    QTest::newRow("a mesh network changed its BSSID")
        << SceneChange([](Scene& s) {
               s.nmcli.setOutput("wifi-list", "Cafe:AA\\:09:61:WPA2\nHome:AA\\:01:80:WPA2\n");
               QVERIFY(tickAndWait(s));
           })
        << outOfRange << -1 << QStringLiteral("AA:01") << QByteArray("\n");
    // The chosen network is its name and its BSSID together: another name on the same
    // access point is another network.
    QTest::newRow("the chosen BSSID under another name")
        << SceneChange([](Scene& s) {
               s.nmcli.setOutput("wifi-list", "Home:AA\\:01:80:WPA2\nFreeWifi:AA\\:02:60:\n");
               QVERIFY(tickAndWait(s));
           })
        << outOfRange << -1 << QStringLiteral("AA:01") << QByteArray("\n");
    // The first entry with the right BSSID has the wrong name. The search must go on to the second
    // one, so the expected index is 1 and the password stays.
    QTest::newRow("the chosen BSSID under another name, then under its own")
        << SceneChange([](Scene& s) {
               s.nmcli.setOutput("wifi-list", "FreeWifi:AA\\:02:60:\nCafe:AA\\:02:58:WPA2\nHome:AA\\:01:80:WPA2\n");
               QVERIFY(tickAndWait(s));
           })
        << QString() << 1 << QStringLiteral("AA:02") << QByteArray("s3cret\n");
    // Cafe is back after the second tick and is still not chosen again. The choice ended with the
    // empty list in between, and the message from that scan remains.
    QTest::newRow("no network listed, then all of them again")
        << SceneChange([](Scene& s) {
               s.nmcli.setOutput("wifi-list", "");
               QVERIFY(tickAndWait(s));
               QCOMPARE(s.page.message->text(), noNetworks);
               s.nmcli.setOutput("wifi-list", "Home:AA\\:01:80:WPA2\nCafe:AA\\:02:60:WPA2\n");
               QVERIFY(tickAndWait(s));
           })
        << noNetworks << -1 << QStringLiteral("AA:01") << QByteArray("\n");
    // A failed scan counts like an empty list and ends the choice. The exit code is set back
    // afterwards so that the scans later in the test work again.
    QTest::newRow("the scan fails")
        << SceneChange([](Scene& s) {
               s.nmcli.setExitCode("wifi-list", 10);
               QVERIFY(tickAndWait(s));
               s.nmcli.setExitCode("wifi-list", 0);
           })
        << noNetworks << -1 << QStringLiteral("AA:01") << QByteArray("\n");
    // While no Wi-Fi adapter is listed there is no network list at all; when one comes
    // back, its first network is current as on the first scan, without the password.
    QTest::newRow("the Wi-Fi adapter went away and came back")
        << SceneChange([adapters](Scene& s) {
               s.nmcli.setOutput("device-status", "enp3s0:ethernet:disconnected:\n");
               QVERIFY(tickAndWait(s));
               QCOMPARE(s.page.wifi->count(), 0);
               // wlan0 comes back alone. If enp3s0 were still listed, it would stay current as the
               // chosen adapter and there would be no scan. The full list is restored at the end
               // for the refresh that follows connecting.
               s.nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\n");
               s.nmcli.setOutput("wifi-list", "Home:AA\\:01:80:WPA2\n");
               QVERIFY(tickAndWait(s));
               s.nmcli.setOutput("device-status", adapters);
           })
        << QString() << 0 << QStringLiteral("AA:01") << QByteArray("\n");
}

// A password typed for one access point must never reach another: a network the list
// no longer holds takes the password with it, and the page leaves the next choice to
// the user.
void NetworkOperationsTest::chosenNetworkMissingFromRefresh()
{
    QFETCH(SceneChange, refreshes);
    QFETCH(QString, message);
    QFETCH(int, current);
    QFETCH(QString, bssid);
    QFETCH(QByteArray, input);
    const QString password = QStringLiteral("s3cret");
    Scene scene;
    PageProbe& p = scene.page;
    scene.nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\nenp3s0:ethernet:disconnected:\n");
    scene.nmcli.setOutput("wifi-list", "Home:AA\\:01:80:WPA2\nCafe:AA\\:02:60:WPA2\n");
    QVERIFY(scene.activate());
    // The first scan makes Home current, and one step down chooses Cafe with AA:02. That is the
    // network the typed password belongs to.
    QTest::keyClick(p.wifi, Qt::Key_Down);
    QCOMPARE(p.wifi->currentData().toString(), QStringLiteral("AA:02"));
    p.password->setText(password);
    // Ticking the box takes the focus from the field, so the auto-refresh runs.
    QTest::mouseClick(p.showPassword, Qt::LeftButton);

    refreshes(scene);
    // QVERIFY inside the row's function returns from that function alone. Without this check the
    // test would go on with a scene that is in the wrong state.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(p.message->text(), message);
    QCOMPARE(p.wifi->currentIndex(), current);
    QCOMPARE(p.connect->isEnabled(), current >= 0);
    // The expected input tells whether the password survives: "s3cret\n" starts with it, a bare
    // line feed does not.
    if (input.startsWith(password.toUtf8())) {
        QCOMPARE(p.password->text(), password);
    } else {
        QVERIFY(p.password->text().isEmpty());
        // An empty field is not enough. If the undo history still held the password, one key press
        // would bring it back for the next network.
        QVERIFY(!p.password->isUndoAvailable());
    }

    if (current < 0) {
        const int before = scene.nmcli.callCount();
        // Called directly, past the disabled button. The step itself has to refuse as well when no
        // network is chosen.
        scene.step.connectNetwork();
        QCOMPARE(scene.nmcli.callCount(), before);
        // Listed again, or not: the choice stays the user's.
        scene.nmcli.setOutput("wifi-list", "Home:AA\\:01:80:WPA2\nCafe:AA\\:02:60:WPA2\n");
        QVERIFY(tickAndWait(scene));
        QCOMPARE(p.wifi->currentIndex(), -1);
        QVERIFY(!p.connect->isEnabled());
        // From no selection, one step down leads to the first entry, Home. This is the user's own
        // choice, and it enables Connect again.
        QTest::keyClick(p.wifi, Qt::Key_Down);
        QCOMPARE(p.wifi->currentIndex(), 0);
        QVERIFY(p.connect->isEnabled());
    }
    QTest::mouseClick(p.connect, Qt::LeftButton);
    QVERIFY(waitUntilIdle(scene.step));

    QList<NmcliCall> connects;
    for (const NmcliCall& call : scene.nmcli.calls()) {
        // Looks at every recorded call, scans and status calls included. The password may appear
        // on the input of one kind of call only, whose fifth argument is the BSSID it was typed
        // for.
        QVERIFY2(!call.input.contains(password.toUtf8()) || NmcliStandIn::commandOf(call).value(4) == "AA:02",
                 qPrintable(NmcliStandIn::commandOf(call).join(' ')));
        if (NmcliStandIn::commandOf(call).mid(0, 4) == QStringList{"--ask", "device", "wifi", "connect"})
            connects.append(call);
    }
    QCOMPARE(connects.size(), 1);
    // The extra parentheses keep the commas of the braced list from being read as further macro
    // arguments.
    QCOMPARE(NmcliStandIn::commandOf(connects[0]),
             (QStringList{"--ask", "device", "wifi", "connect", bssid, "ifname", "wlan0"}));
    QCOMPARE(connects[0].input, input);
}

// Stranger is listed first in each row, so it becomes current by itself. A password that was kept
// would go straight to a network the user has not looked at.
void NetworkOperationsTest::passwordTypedWhileNoNetworkIsCurrent_data()
{
    // How the Wi-Fi adapter lists no network at first, and what happens after the
    // password was typed, up to the scan that lists Stranger first and Home second.
    QTest::addColumn<NmcliChange>("firstScan");
    QTest::addColumn<SceneChange>("untilNetworksAppear");
    const QByteArray strangerAndHome = "Stranger:AA\\:BB\\:CC\\:00\\:00\\:09:90:WPA2\n"
                                       "Home:AA\\:BB\\:CC\\:00\\:00\\:01:80:WPA2\n";

    QTest::newRow("nothing in range, then the next scan lists networks")
        << NmcliChange([](NmcliStandIn& n) { n.setOutput("wifi-list", ""); })
        << SceneChange([strangerAndHome](Scene& s) {
               s.nmcli.setOutput("wifi-list", strangerAndHome);
               QVERIFY(tickAndWait(s));
           });
    // Here the exit code causes the empty list, so it has to be reset along with the new output.
    // The networks arrive through the Refresh button and not through the timer.
    QTest::newRow("the scan failed, then Refresh")
        << NmcliChange([](NmcliStandIn& n) { n.setExitCode("wifi-list", 10); })
        << SceneChange([strangerAndHome](Scene& s) {
               s.nmcli.setExitCode("wifi-list", 0);
               s.nmcli.setOutput("wifi-list", strangerAndHome);
               QTest::mouseClick(s.page.refresh, Qt::LeftButton);
               QVERIFY(waitUntilIdle(s.step));
           });
    // The scene has no output for the scan yet, so the first one lists nothing. The click leads
    // through the radio command and then a refresh, a third path to the same network list.
    QTest::newRow("the radio was off, then Enable Wi-Fi")
        << NmcliChange([](NmcliStandIn& n) { n.setOutput("device-status", "wlan0:wifi:unavailable:\n"); })
        << SceneChange([strangerAndHome](Scene& s) {
               s.nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\n");
               s.nmcli.setOutput("wifi-list", strangerAndHome);
               QTest::mouseClick(s.page.enableWifi, Qt::LeftButton);
               QVERIFY(waitUntilIdle(s.step));
           });
    // While enp3s0 is the current adapter there are no Wi-Fi networks to list. The change of
    // adapter must not carry the typed password past this point.
    QTest::newRow("nothing in range, then the adapter changes to Ethernet and back")
        << NmcliChange([](NmcliStandIn& n) { n.setOutput("wifi-list", ""); })
        << SceneChange([strangerAndHome](Scene& s) {
               s.nmcli.setOutput("device-status", "enp3s0:ethernet:disconnected:\n");
               QVERIFY(tickAndWait(s));
               QCOMPARE(s.page.device->currentData().toString(), QStringLiteral("enp3s0"));
               s.nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\n");
               s.nmcli.setOutput("wifi-list", strangerAndHome);
               QVERIFY(tickAndWait(s));
           });
}

// A password typed while no network is current belongs to none: the network a later
// scan makes current must not inherit it, whatever brought the networks into view.
void NetworkOperationsTest::passwordTypedWhileNoNetworkIsCurrent()
{
    QFETCH(NmcliChange, firstScan);
    QFETCH(SceneChange, untilNetworksAppear);
    const QString password = QStringLiteral("s3cret");
    Scene scene;
    PageProbe& p = scene.page;
    scene.nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\n");
    // Has to come after the default adapter list, since the radio row replaces that list with one
    // of its own, and before activate(), which makes the first scan.
    firstScan(scene.nmcli);
    QVERIFY(scene.activate());
    QCOMPARE(p.message->text(), noNetworks);
    QCOMPARE(p.wifi->currentIndex(), -1);
    QVERIFY(p.password->isEnabled());
    // Typed key by key, which gives the field an undo history. setText() would clear that history
    // and the checks for undo below would test nothing.
    QTest::keyClicks(p.password, password);
    QCOMPARE(p.password->text(), password);
    // Ticking the box takes the focus from the field, so the auto-refresh runs.
    QTest::mouseClick(p.showPassword, Qt::LeftButton);

    untilNetworksAppear(scene);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(p.wifi->count(), 2);
    // Stranger is current because no choice of the user existed that the scan could have kept.
    QCOMPARE(p.wifi->currentData().toString(), QStringLiteral("AA:BB:CC:00:00:09"));
    QVERIFY(p.password->text().isEmpty());
    QVERIFY(!p.password->isUndoAvailable());
    // Tries the undo itself in addition to asking whether it is available.
    p.password->undo();
    QVERIFY(p.password->text().isEmpty());

    QTest::mouseClick(p.connect, Qt::LeftButton);
    QVERIFY(waitUntilIdle(scene.step));
    QList<NmcliCall> connects;
    for (const NmcliCall& call : scene.nmcli.calls()) {
        // Stricter than in the test above: here the password belongs to no network, so no call at
        // all may carry it.
        QVERIFY2(!call.input.contains(password.toUtf8()), qPrintable(NmcliStandIn::commandOf(call).join(' ')));
        if (NmcliStandIn::commandOf(call).mid(0, 4) == QStringList{"--ask", "device", "wifi", "connect"})
            connects.append(call);
    }
    QCOMPARE(connects.size(), 1);
    QCOMPARE(NmcliStandIn::commandOf(connects[0]),
             (QStringList{"--ask", "device", "wifi", "connect", "AA:BB:CC:00:00:09", "ifname", "wlan0"}));
    // A single line feed is an empty answer to nmcli's question for the password.
    QCOMPARE(connects[0].input, QByteArray("\n"));
}

// Asks for a scan while Ethernet is current. No command may run, and the networks of the other
// adapter have to leave the list.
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
    // Ethernet needs no network from the list, so Connect stays available although the Wi-Fi box
    // is empty and disabled.
    QVERIFY(scene.page.connect->isEnabled());

    // A refresh that lists no adapter at all leaves no network either.
    scene.nmcli.setOutput("device-status", "");
    // Goes back to the Wi-Fi adapter first, so the refresh has to deal with a current adapter that
    // vanishes together with the rest.
    scene.page.device->setCurrentIndex(0);
    scene.step.refresh();
    QVERIFY(waitUntilIdle(scene.step));
    QCOMPARE(scene.page.status->text(), noAdapter);
    QCOMPARE(scene.page.wifi->count(), 0);
    QVERIFY(!scene.page.connect->isEnabled());
}

// A row gives the scan's output, the user's choice, the typed password, the expected command with
// its input, and the last message. For Wi-Fi the password travels on standard input, which is what
// --ask is for.
void NetworkOperationsTest::connecting_data()
{
    const QStringList wifiConnect{"--ask", "device", "wifi", "connect"};
    QTest::addColumn<QByteArray>("networks");
    QTest::addColumn<SceneChange>("choose");
    QTest::addColumn<QString>("password");
    // Empty: no command must run.
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("finalMessage");

    // A password typed while Ethernet is chosen is of no use to the command. It must not be sent,
    // so the input stays empty.
    QTest::newRow("Ethernet") << QByteArray("Home:AA\\:01:80:WPA2\n")
                              << SceneChange([](Scene& s) { QTest::keyClick(s.page.device, Qt::Key_Down); })
                              << QStringLiteral("typed anyway") << QStringList{"device", "connect", "enp3s0"}
                              << QByteArray() << connected;
    // The password holds a colon, a backslash, non-ASCII letters and something that looks like an
    // option. It goes out as UTF-8 with a line feed and without escapes, which belong to nmcli's
    // terse output.
    QTest::newRow("Wi-Fi with a password")
        << QByteArray("Home:AA\\:01:80:WPA2\nWork:AA\\:02:70:WPA2\n")
        << SceneChange([](Scene& s) { s.page.wifi->setCurrentIndex(1); })
        << QStringLiteral("p\u00e4ss:w\u00f6rd \\ --x") << wifiConnect + QStringList{"AA:02", "ifname", "wlan0"}
        << QStringLiteral("p\u00e4ss:w\u00f6rd \\ --x\n").toUtf8() << connected;
    // The default-constructed SceneChange is an empty function, which means that the user leaves
    // everything as it is.
    QTest::newRow("open network sends only a line feed")
        << QByteArray("Cafe:AA\\:03:40:\n") << SceneChange() << QString()
        << wifiConnect + QStringList{"AA:03", "ifname", "wlan0"} << QByteArray("\n") << connected;
    QTest::newRow("connecting fails") << QByteArray("Home:AA\\:01:80:WPA2\n")
                                      << SceneChange([](Scene& s) { s.nmcli.setExitCode("wifi-connect", 4); })
                                      << QStringLiteral("wrong") << wifiConnect + QStringList{"AA:01", "ifname", "wlan0"}
                                      << QByteArray("wrong\n") << notConnected;
    QTest::newRow("Ethernet fails") << QByteArray()
                                    << SceneChange([](Scene& s) {
                                           QTest::keyClick(s.page.device, Qt::Key_Down);
                                           s.nmcli.setExitCode("device-connect", 1);
                                       })
                                    << QString() << QStringList{"device", "connect", "enp3s0"} << QByteArray()
                                    << notConnected;
    // The check for 802.1X distinguishes upper and lower case, and this row fixes that. The
    // network is tried like any other WPA2 network.
    QTest::newRow("lower-case 802.1x is not refused")
        << QByteArray("Lab:AA\\:04:40:WPA2 802.1x\n") << SceneChange() << QStringLiteral("pw")
        << wifiConnect + QStringList{"AA:04", "ifname", "wlan0"} << QByteArray("pw\n") << connected;
    // Such a network needs more than a password, so the page points to More settings. The password
    // stays in the field because nothing was sent.
    QTest::newRow("802.1X is refused") << QByteArray("Corp:AA\\:05:90:WPA2 802.1X\n") << SceneChange()
                                       << QStringLiteral("kept") << QStringList() << QByteArray()
                                       << needsAuthentication;
    QTest::newRow("Wi-Fi without networks does nothing") << QByteArray() << SceneChange() << QStringLiteral("kept")
                                                         << QStringList() << QByteArray() << noNetworks;
}

void NetworkOperationsTest::connecting()
{
    QFETCH(QByteArray, networks);
    QFETCH(SceneChange, choose);
    QFETCH(QString, password);
    QFETCH(QStringList, command);
    QFETCH(QByteArray, input);
    QFETCH(QString, finalMessage);
    Scene scene;
    scene.nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\nenp3s0:ethernet:disconnected:\n");
    scene.nmcli.setOutput("wifi-list", networks);
    QVERIFY(scene.activate());
    // Calling an empty std::function would throw std::bad_function_call, so rows without a choice
    // are skipped here.
    if (choose)
        choose(scene);
    // Shown in the clear, the field keeps an undo history; clearing must not leave the
    // password on it.
    scene.page.showPassword->setChecked(true);
    scene.page.password->setText(password);
    // Counted after the first refresh and the user's choice, so calls[before] below is the first
    // call that Connect causes.
    const int before = scene.nmcli.callCount();

    // No events are processed between this click and the checks up to waitUntilIdle(), so they see
    // what the page does at once and not what nmcli's answer brings.
    QTest::mouseClick(scene.page.connect, Qt::LeftButton);
    // The refusals end here, with the step idle the whole time. The rest of the test expects a
    // running command.
    if (command.isEmpty()) {
        // Refused before any command; the password stays.
        QCOMPARE(scene.nmcli.callCount(), before);
        QVERIFY(scene.step.isNextEnabled());
        QCOMPARE(scene.page.message->text(), finalMessage);
        QCOMPARE(scene.page.password->text(), password);
        return;
    }
    // Cleared before nmcli starts, beyond the reach of undo, and the page says so.
    QVERIFY(scene.page.password->text().isEmpty());
    QVERIFY(!scene.page.password->isUndoAvailable());
    QCOMPARE(scene.page.message->text(), connectingMessage);
    QVERIFY(!scene.step.isNextEnabled());
    QVERIFY(waitUntilIdle(scene.step));
    QCOMPARE(scene.page.message->text(), finalMessage);

    const QList<NmcliCall> calls = scene.nmcli.calls();
    // Guards the index in the following lines: without a new call calls[before] would lie past the
    // end.
    QVERIFY(calls.size() > before);
    QCOMPARE(NmcliStandIn::commandOf(calls[before]), command);
    QCOMPARE(calls[before].input, input);
    // Connecting always ends with a fresh adapter list.
    QCOMPARE(commands(scene.nmcli).mid(before + 1, 1), QStringList{"status"});
    // The password shows up nowhere but on nmcli's standard input.
    if (!password.isEmpty()) {
        // Arguments can be read by other users in the process list, so the password is searched
        // for in the arguments of every recorded call.
        for (const NmcliCall& call : calls)
            QVERIFY(!call.args.join(' ').contains(password));
        QVERIFY(!scene.page.status->text().contains(password));
        QVERIFY(!scene.page.message->text().contains(password));
    }
    // Checked again at the end because a failed connection must not put the password back either.
    QVERIFY(scene.page.password->text().isEmpty());
}

// A scene without any answers prints nothing, so there is no adapter. The one recorded call is the
// status call of the activation, and connecting adds neither a call nor a message.
void NetworkOperationsTest::connectWithoutAdapter()
{
    Scene empty;
    QVERIFY(empty.activate());
    empty.step.connectNetwork();
    QCOMPARE(empty.nmcli.callCount(), 1);
    QVERIFY(empty.page.message->text().isEmpty());
}

void NetworkOperationsTest::enableWifi_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("radio switched on") << 0 << QStringLiteral("Wi-Fi enabled.");
    QTest::newRow("radio blocked") << 1 << QStringLiteral("Cannot enable Wi-Fi. Check the hardware wireless switch.");
}

// Starts with an adapter that is unavailable and a scan that finds nothing. The better answers are
// in place before the click, so the refresh after the radio command already sees them.
void NetworkOperationsTest::enableWifi()
{
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    Scene scene;
    scene.nmcli.setOutput("device-status", "wlan0:wifi:unavailable:\n");
    scene.nmcli.setExitCode("radio", exitCode);
    QVERIFY(scene.activate());
    QCOMPARE(scene.page.message->text(), noNetworks);
    scene.nmcli.setOutput("device-status", "wlan0:wifi:disconnected:\n");
    scene.nmcli.setOutput("wifi-list", "Home:AA\\:01:80:WPA2\n");

    QTest::mouseClick(scene.page.enableWifi, Qt::LeftButton);
    QVERIFY(waitUntilIdle(scene.step));
    // The message of the radio command has to outlast the refresh and the scan that run after it.
    QCOMPARE(scene.page.message->text(), message);
    // The sequence is the same for both rows. Even when the radio command fails, the adapter list
    // and the networks are read again.
    QCOMPARE(commands(scene.nmcli), (QStringList{"status", "scan wlan0", "radio wifi on", "status", "scan wlan0"}));
    QCOMPARE(scene.page.status->text(), QStringLiteral("wlan0: disconnected"));
    QCOMPARE(scene.page.wifiTexts(), QStringList{"Home (80%, WPA2)"});
}

// The macro's main() creates the QApplication that the page's widgets need. The test class is
// declared in a .cpp file, so the code moc generates for its Q_OBJECT is included below it, where
// the class is known.
QTEST_MAIN(NetworkOperationsTest)
#include "tst_network_operations.moc"
