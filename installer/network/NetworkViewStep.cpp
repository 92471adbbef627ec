#include "installer/network/NetworkViewStep.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace
{

const QString wifiType = QStringLiteral("wifi");
const QString ethernetType = QStringLiteral("ethernet");
constexpr int typeRole = Qt::UserRole + 1;
// A Wi-Fi network is its name and its access point together: the same BSSID under
// another name is another network.
constexpr int ssidRole = Qt::UserRole + 2;
constexpr int refreshIntervalMs = 10000;
constexpr int killAfterMs = 40000;
constexpr int cancelWaitMs = 1000;

// Empties the password field for good: a plain clear() stays on the field's undo
// stack, so the next person at the installer could bring the password back.
void forgetPassword(QLineEdit* field)
{
    field->setText(QString());
}

// Splits one line of nmcli's terse output (--terse --escape yes) into its fields: an
// unescaped colon separates fields, a backslash makes the next character literal.
QStringList fields(const QString& line)
{
    QStringList result;
    QString current;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('\\')) {
            // A lone backslash at the end of the line escapes nothing and is dropped.
            if (i + 1 < line.size())
                current.append(line.at(++i));
        } else if (c == QLatin1Char(':')) {
            result.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    result.append(current);
    return result;
}

QStringList outputLines(const QString& output)
{
    return output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

NetworkViewStep::NetworkViewStep(QObject* parent, const QString& nmcli)
    : Calamares::ViewStep(parent)
    , nmcliPath(nmcli)
{
    pageWidget = new QWidget;
    process = new QProcess(this);
    refreshTimer = new QTimer(this);
    busy = false;

    auto* box = new QVBoxLayout(pageWidget);

    auto* intro = new QLabel(tr("Plug in an Ethernet cable or choose a Wi-Fi network. Saved Wi-Fi connections will be "
                                "kept after installation. You can also continue offline."),
                             pageWidget);
    intro->setWordWrap(true);
    box->addWidget(intro);

    statusLabel = new QLabel(pageWidget);
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    box->addWidget(statusLabel);

    networkDevice = new QComboBox(pageWidget);
    networkDevice->setObjectName(QStringLiteral("networkDevice"));
    wifiNetwork = new QComboBox(pageWidget);
    wifiNetwork->setObjectName(QStringLiteral("wifiNetwork"));
    wifiPassword = new QLineEdit(pageWidget);
    wifiPassword->setObjectName(QStringLiteral("wifiPassword"));
    wifiPassword->setEchoMode(QLineEdit::Password);
    wifiPassword->setPlaceholderText(tr("Password for the selected Wi-Fi network"));
    auto* form = new QFormLayout;
    form->addRow(tr("Connection:"), networkDevice);
    form->addRow(tr("Wi-Fi network:"), wifiNetwork);
    form->addRow(tr("Password:"), wifiPassword);
    box->addLayout(form);

    auto* showPassword = new QCheckBox(tr("Show password"), pageWidget);
    // The page may outlive the step in the host's tree: the box works on the field alone.
    connect(showPassword, &QCheckBox::toggled, wifiPassword, [password = wifiPassword](bool shown) {
        password->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    box->addWidget(showPassword);

    refreshButton = new QPushButton(tr("Refresh"), pageWidget);
    enableWifiButton = new QPushButton(tr("Enable Wi-Fi"), pageWidget);
    connectButton = new QPushButton(tr("Connect"), pageWidget);
    moreSettingsButton = new QPushButton(tr("More settings"), pageWidget);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(refreshButton);
    buttons->addWidget(enableWifiButton);
    buttons->addWidget(connectButton);
    buttons->addWidget(moreSettingsButton);
    box->addLayout(buttons);

    messageLabel = new QLabel(pageWidget);
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setWordWrap(true);
    box->addWidget(messageLabel);
    box->addStretch(0);

    connect(refreshButton, &QPushButton::clicked, this, [this] { refresh(); });
    connect(enableWifiButton, &QPushButton::clicked, this, [this] {
        run({QStringLiteral("radio"), QStringLiteral("wifi"), QStringLiteral("on")}, [this](bool ok, const QString&) {
            messageLabel->setText(ok ? tr("Wi-Fi enabled.") : tr("Cannot enable Wi-Fi. Check the hardware wireless switch."));
            refresh();
        });
    });
    connect(networkDevice, &QComboBox::activated, this, [this] {
        forgetPassword(wifiPassword);
        scanWifi();
    });
    connect(wifiNetwork, &QComboBox::activated, wifiPassword, [field = wifiPassword] { forgetPassword(field); });
    connect(wifiNetwork, &QComboBox::activated, this, [this] {
        if (awaitingNetworkChoice) {
            awaitingNetworkChoice = false;
            // Connect follows the user's choice.
            if (!busy)
                setBusy(false);
        }
    });
    connect(connectButton, &QPushButton::clicked, this, [this] { connectNetwork(); });
    connect(moreSettingsButton, &QPushButton::clicked, this, [this] {
        const bool started = QProcess::startDetached(
            QStringLiteral("/usr/bin/xterm"),
            {QStringLiteral("-T"), QStringLiteral("Network Settings"), QStringLiteral("-fa"),
             QStringLiteral("Liberation Mono"), QStringLiteral("-fs"), QStringLiteral("16"), QStringLiteral("-e"),
             QStringLiteral("/usr/bin/nmtui")});
        messageLabel->setText(started ? tr("Close Network Settings, then click Refresh to see the connection.")
                                      : tr("Could not open Network Settings."));
    });

    refreshTimer->setInterval(refreshIntervalMs);
    connect(refreshTimer, &QTimer::timeout, this, [this] {
        // Never refresh under the user's fingers while they type the password; a page the
        // host has deleted has no field to ask.
        if (pageWidget && !busy && !wifiPassword->hasFocus())
            refresh();
    });

    // A host may delete its widget tree, and with it the page, before the step: from
    // then on there is nothing to show results on, so nothing may run any more.
    connect(pageWidget, &QObject::destroyed, this, [this] {
        refreshTimer->stop();
        killProcess();
    });
}

NetworkViewStep::~NetworkViewStep()
{
    onCancel();
    if (pageWidget) {
        disconnect(pageWidget, nullptr, this, nullptr);
        if (!pageWidget->parent())
            delete pageWidget;
    }
}

QString NetworkViewStep::prettyName() const
{
    return tr("Network");
}

QWidget* NetworkViewStep::widget()
{
    return pageWidget;
}

bool NetworkViewStep::isNextEnabled() const
{
    return !busy;
}

bool NetworkViewStep::isBackEnabled() const
{
    return true;
}

bool NetworkViewStep::isAtBeginning() const
{
    return true;
}

bool NetworkViewStep::isAtEnd() const
{
    return true;
}

void NetworkViewStep::onActivate()
{
    refresh();
    refreshTimer->start();
}

void NetworkViewStep::onLeave()
{
    refreshTimer->stop();
    if (pageWidget)
        forgetPassword(wifiPassword);
}

Calamares::JobList NetworkViewStep::jobs() const
{
    return {};
}

void NetworkViewStep::onCancel()
{
    refreshTimer->stop();
    if (pageWidget)
        forgetPassword(wifiPassword);
    killProcess();
}

void NetworkViewStep::killProcess()
{
    // Without the connections no result handler and no callback runs any more.
    disconnect(process, nullptr, this, nullptr);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(cancelWaitMs);
    }
}

void NetworkViewStep::setBusy(bool b)
{
    busy = b;
    refreshButton->setEnabled(!b);
    enableWifiButton->setEnabled(!b);
    connectButton->setEnabled(!b);
    moreSettingsButton->setEnabled(!b);
    networkDevice->setEnabled(!b);
    if (b) {
        wifiNetwork->setEnabled(false);
        wifiPassword->setEnabled(wifiNetwork->isEnabled());
        connectButton->setEnabled(false);
    } else {
        const QString type = networkDevice->currentData(typeRole).toString();
        wifiNetwork->setEnabled(type == wifiType);
        wifiPassword->setEnabled(wifiNetwork->isEnabled());
        connectButton->setEnabled(networkDevice->count() > 0 && (type != wifiType || wifiNetwork->currentIndex() >= 0));
    }
    emit nextStatusChanged(!b);
}

void NetworkViewStep::run(const QList<QString>& arguments, std::function<void(bool, const QString&)> callback,
                          const QByteArray& input)
{
    if (busy || !pageWidget)
        return;
    setBusy(true);
    disconnect(process, nullptr, this, nullptr);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process->setProcessEnvironment(environment);

    auto* killTimer = new QTimer(process);
    killTimer->setSingleShot(true);
    connect(killTimer, &QTimer::timeout, process, &QProcess::kill);

    // A start can fail inside start() itself (no program, no descriptors left for the
    // pipes), and QProcess still tidies up after reporting it. Such a run ends only once
    // start() has returned, so that a callback starting the next command finds the
    // process free and nothing of this run reaches the next one.
    auto inStart = std::make_shared<bool>(true);
    auto failedInStart = std::make_shared<bool>(false);
    auto finish = [this, killTimer](bool ok, const std::function<void(bool, const QString&)>& done) {
        killTimer->stop();
        killTimer->deleteLater();
        // A start refused before any child existed leaves nothing open to read, and
        // reading it anyway would only put a warning into the installer's log.
        QString output;
        if (process->isOpen()) {
            output = QString::fromUtf8(process->readAllStandardOutput());
            process->readAllStandardError();
        }
        disconnect(process, nullptr, this, nullptr);
        setBusy(false);
        if (done)
            done(ok, output);
    };
    connect(process, &QProcess::finished, this,
            [finish, callback](int exitCode, QProcess::ExitStatus exitStatus) {
                finish(exitCode == 0 && exitStatus == QProcess::NormalExit, callback);
            });
    connect(process, &QProcess::errorOccurred, this,
            [finish, callback, inStart, failedInStart](QProcess::ProcessError error) {
                // Every other error still ends in finished.
                if (error != QProcess::FailedToStart)
                    return;
                if (*inStart)
                    *failedInStart = true;
                else
                    finish(false, callback);
            });

    QStringList commandLine{QStringLiteral("--wait"), QStringLiteral("30"), QStringLiteral("--colors"),
                            QStringLiteral("no")};
    commandLine.append(arguments);
    process->start(nmcliPath, commandLine, QIODevice::ReadWrite);
    *inStart = false;
    if (*failedInStart) {
        finish(false, callback);
        return;
    }
    if (!input.isEmpty())
        process->write(input);
    process->closeWriteChannel();
    killTimer->start(killAfterMs);
}

void NetworkViewStep::refresh()
{
    if (busy)
        return;
    run({QStringLiteral("--terse"), QStringLiteral("--escape"), QStringLiteral("yes"), QStringLiteral("--fields"),
         QStringLiteral("DEVICE,TYPE,STATE,CONNECTION"), QStringLiteral("device"), QStringLiteral("status")},
        [this](bool ok, const QString& output) {
            if (!ok) {
                statusLabel->setText(tr("Network service unavailable. You can continue offline."));
                return;
            }
            const QString chosen = networkDevice->currentData(Qt::UserRole).toString();
            networkDevice->clear();
            QStringList summary;
            for (const QString& line : outputLines(output)) {
                const QStringList f = fields(line);
                if (f.size() != 4 || (f.at(1) != wifiType && f.at(1) != ethernetType))
                    continue;
                const QString& device = f.at(0);
                const QString& type = f.at(1);
                const QString kind = type == wifiType ? tr("Wi-Fi") : tr("Ethernet");
                networkDevice->addItem(kind + QStringLiteral(" (") + device + QStringLiteral(")"));
                const int index = networkDevice->count() - 1;
                networkDevice->setItemData(index, device, Qt::UserRole);
                networkDevice->setItemData(index, type, typeRole);
                const QString connection = f.at(3).isEmpty() ? QString() : QStringLiteral(" \u2014 ") + f.at(3);
                summary.append(tr("%1: %2%3").arg(device, f.at(2), connection));
            }
            const int again = networkDevice->findData(chosen, Qt::UserRole, Qt::MatchExactly);
            if (again >= 0)
                networkDevice->setCurrentIndex(again);
            if (!summary.isEmpty()) {
                if (networkDevice->findData(wifiType, typeRole, Qt::MatchExactly) < 0)
                    summary.append(tr("No Wi-Fi adapter detected. Wi-Fi requires a supported adapter connected to "
                                      "this computer."));
                statusLabel->setText(summary.join(QLatin1Char('\n')));
            } else {
                statusLabel->setText(tr("No Ethernet or Wi-Fi adapter found. You can continue offline."));
            }
            scanWifi();
        });
}

void NetworkViewStep::scanWifi()
{
    if (busy)
        return;
    if (networkDevice->currentData(typeRole).toString() != wifiType) {
        // The network the password was typed for is no longer listed.
        if (wifiNetwork->currentIndex() >= 0)
            forgetPassword(wifiPassword);
        wifiNetwork->clear();
        setBusy(false);
        return;
    }
    const QString device = networkDevice->currentData(Qt::UserRole).toString();
    run({QStringLiteral("--terse"), QStringLiteral("--escape"), QStringLiteral("yes"), QStringLiteral("--fields"),
         QStringLiteral("SSID,BSSID,SIGNAL,SECURITY"), QStringLiteral("device"), QStringLiteral("wifi"),
         QStringLiteral("list"), QStringLiteral("ifname"), device, QStringLiteral("--rescan"), QStringLiteral("auto")},
        [this](bool ok, const QString& output) {
            const bool hadChoice = wifiNetwork->currentIndex() >= 0;
            const QString chosen = wifiNetwork->currentData(Qt::UserRole).toString();
            const QString chosenName = wifiNetwork->currentData(ssidRole).toString();
            wifiNetwork->clear();
            if (ok) {
                for (const QString& line : outputLines(output)) {
                    const QStringList f = fields(line);
                    // Hidden networks have no name to show; More settings handles them.
                    if (f.size() != 4 || f.at(0).isEmpty())
                        continue;
                    const QString& security = f.at(3);
                    wifiNetwork->addItem(
                        tr("%1 (%2%, %3)").arg(f.at(0), f.at(2), security.isEmpty() ? tr("Open") : security));
                    const int index = wifiNetwork->count() - 1;
                    wifiNetwork->setItemData(index, f.at(1), Qt::UserRole);
                    wifiNetwork->setItemData(index, security, typeRole);
                    wifiNetwork->setItemData(index, f.at(0), ssidRole);
                }
            }
            int again = -1;
            for (int i = 0; hadChoice && again < 0 && i < wifiNetwork->count(); ++i) {
                if (wifiNetwork->itemData(i, Qt::UserRole).toString() == chosen &&
                    wifiNetwork->itemData(i, ssidRole).toString() == chosenName)
                    again = i;
            }
            if (again >= 0) {
                wifiNetwork->setCurrentIndex(again);
            } else if (!hadChoice && !awaitingNetworkChoice) {
                // The first network listed becomes current by itself; a password typed
                // while none was current was typed for no network, so it is not this
                // one's.
                if (wifiNetwork->currentIndex() >= 0)
                    forgetPassword(wifiPassword);
            } else {
                // The chosen network is gone (out of range, a mesh network moved to another
                // BSSID, or its BSSID now names another network). Another network listed
                // now may be anyone's: it is not chosen for the user, and the password
                // typed for the one that went never reaches it.
                if (hadChoice) {
                    forgetPassword(wifiPassword);
                    awaitingNetworkChoice = true;
                    if (wifiNetwork->count() > 0)
                        messageLabel->setText(tr("The chosen Wi-Fi network is out of range. Choose a Wi-Fi network, "
                                                 "then enter its password."));
                }
                wifiNetwork->setCurrentIndex(-1);
            }
            if (!ok || wifiNetwork->count() == 0)
                messageLabel->setText(
                    tr("No Wi-Fi networks found. Enable Wi-Fi and refresh, or use More settings for a hidden network."));
            setBusy(false);
        });
}

void NetworkViewStep::connectNetwork()
{
    if (busy || networkDevice->count() == 0)
        return;
    const QString device = networkDevice->currentData(Qt::UserRole).toString();
    const QString type = networkDevice->currentData(typeRole).toString();
    QList<QString> arguments;
    QByteArray input;
    if (type != wifiType) {
        arguments = {QStringLiteral("device"), QStringLiteral("connect"), device};
    } else {
        // No network listed, or none chosen since the chosen one went out of range.
        if (wifiNetwork->currentIndex() < 0)
            return;
        if (wifiNetwork->currentData(typeRole).toString().contains(QStringLiteral("802.1X"), Qt::CaseSensitive)) {
            messageLabel->setText(tr("This network needs additional authentication. Use More settings to configure it."));
            return;
        }
        arguments = {QStringLiteral("--ask"),
                     QStringLiteral("device"),
                     QStringLiteral("wifi"),
                     QStringLiteral("connect"),
                     wifiNetwork->currentData(Qt::UserRole).toString(),
                     QStringLiteral("ifname"),
                     device};
        // The password goes to nmcli's standard input only, never onto its command line.
        input = wifiPassword->text().toUtf8() + '\n';
    }
    forgetPassword(wifiPassword);
    messageLabel->setText(tr("Connecting\u2026"));
    run(arguments, [this](bool ok, const QString&) {
        messageLabel->setText(ok ? tr("Connected. This connection will be kept after installation.")
                                 : tr("Could not connect. Check the password or Ethernet cable, then try again. More "
                                      "settings offers additional options."));
        refresh();
    }, input);
}
