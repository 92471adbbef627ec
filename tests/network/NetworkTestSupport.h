#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QProcess;
class QPushButton;
class QTimer;
class QWidget;

namespace Calamares
{
class ViewStep;
}

namespace NetworkTest
{

// One call of the stand-in nmcli as it recorded it.
struct NmcliCall
{
    QStringList args;
    QByteArray input;
    QString lcAll;
    QString probe;
    qint64 pid = 0;
};

// A scene directory for the stand-in nmcli: what each command prints, how it ends,
// and the record of every call. The stand-in finds the scene through the environment,
// which the page passes on to nmcli.
class NmcliStandIn
{
public:
    NmcliStandIn();
    ~NmcliStandIn();

    NmcliStandIn(const NmcliStandIn&) = delete;
    NmcliStandIn& operator=(const NmcliStandIn&) = delete;

    static QString program();

    // command: "device-status", "wifi-list", "device-connect", "wifi-connect", "radio"
    void setOutput(const QString& command, const QByteArray& output);
    void setErrorOutput(const QString& command, const QByteArray& output);
    void setExitCode(const QString& command, int code);
    // "hang", "sleep SECONDS", "kill" or empty for a plain run
    void setMode(const QString& command, const QString& mode);

    QList<NmcliCall> calls() const;
    int callCount() const { return int(calls().size()); }
    // The arguments of a call after the leading options every call must carry.
    static QStringList commandOf(const NmcliCall& call);

    // One Wi-Fi and one Ethernet adapter; the Wi-Fi adapter sees two networks.
    void setTwoAdaptersTwoNetworks();

private:
    void writeFile(const QString& name, const QByteArray& content);

    QTemporaryDir m_dir;
};

// The page's parts, found the way a user sees them: the three named controls by
// object name, the rest by their place in the page's layout.
struct PageProbe
{
    explicit PageProbe(Calamares::ViewStep& step);

    Calamares::ViewStep& step;
    QWidget* page = nullptr;
    QLabel* intro = nullptr;
    QLabel* status = nullptr;
    QFormLayout* form = nullptr;
    QComboBox* device = nullptr;
    QComboBox* wifi = nullptr;
    QLineEdit* password = nullptr;
    QCheckBox* showPassword = nullptr;
    QPushButton* refresh = nullptr;
    QPushButton* enableWifi = nullptr;
    QPushButton* connect = nullptr;
    QPushButton* moreSettings = nullptr;
    QLabel* message = nullptr;

    QProcess* process() const;
    QTimer* refreshTimer() const;
    // The kill timer of the run in progress, or nullptr.
    QTimer* killTimer() const;
    QStringList deviceTexts() const;
    QStringList wifiTexts() const;
};

// Processes events until the step lets Next be pressed again.
bool waitUntilIdle(const Calamares::ViewStep& step, int timeoutMs = 20000);
// Processes events until the stand-in has recorded at least `count` calls.
bool waitForCalls(const NmcliStandIn& nmcli, int count, int timeoutMs = 20000);
// True while a process with this id exists (a zombie counts as gone).
bool processAlive(qint64 pid);

}  // namespace NetworkTest
