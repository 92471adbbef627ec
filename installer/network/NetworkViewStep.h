#pragma once

#include "installer/calamares/ViewStep.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QProcess;
class QPushButton;
class QTimer;
class QWidget;

// The installer's network page. It owns the page widget until the host places it into
// its own widget tree, the one nmcli process object through which every
// NetworkManager command runs (one at a time), and the auto-refresh timer. Its only
// effect is the live NetworkManager state its commands change: no jobs, no files, no
// configuration, no log.
class NetworkViewStep : public Calamares::ViewStep
{
    Q_OBJECT
public:
    explicit NetworkViewStep(QObject* parent = nullptr, const QString& nmcli = QStringLiteral("/usr/bin/nmcli"));
    ~NetworkViewStep() override;

    QString prettyName() const override;
    QWidget* widget() override;
    bool isNextEnabled() const override;
    bool isBackEnabled() const override;
    bool isAtBeginning() const override;
    bool isAtEnd() const override;
    void onActivate() override;
    void onLeave() override;
    Calamares::JobList jobs() const override;
    void onCancel() override;

    // Applies the enabling rules of the controls for the busy state `b` and the
    // current choices, and tells the host whether Next may be pressed.
    void setBusy(bool b);

    // Runs nmcli with `arguments` after its fixed leading options, feeding it `input`.
    // Refused (the callback never runs) while another command runs. The callback gets
    // (ok, standard output) on the GUI thread, after the page is no longer busy.
    void run(const QList<QString>& arguments, std::function<void(bool, const QString&)> callback,
             const QByteArray& input = QByteArray());

    // Lists the adapters, then scans the Wi-Fi networks of the chosen one.
    void refresh();
    // Lists the Wi-Fi networks the chosen Wi-Fi adapter sees.
    void scanWifi();
    // Connects the chosen adapter, or the chosen Wi-Fi network with the typed password.
    void connectNetwork();

private:
    void killProcess();

    QString nmcliPath;
    // Guarded: once the host has placed the page into its own tree, the host may
    // delete it before the step.
    QPointer<QWidget> pageWidget;
    QLabel* statusLabel = nullptr;
    QLabel* messageLabel = nullptr;
    QComboBox* networkDevice = nullptr;
    QComboBox* wifiNetwork = nullptr;
    QLineEdit* wifiPassword = nullptr;
    QPushButton* refreshButton = nullptr;
    QPushButton* connectButton = nullptr;
    QPushButton* enableWifiButton = nullptr;
    QPushButton* moreSettingsButton = nullptr;
    QProcess* process = nullptr;
    QTimer* refreshTimer = nullptr;
    bool busy = false;
    // Set when the network chosen in the list was missing from a scan: from then on no
    // scan makes a network current until the user chooses one.
    bool awaitingNetworkChoice = false;
};
