/*
 * Lets tests script a fake nmcli and look into the network page that calls it. The scene is a
 * temporary directory of small files: the setters write what a command prints, how it ends and how
 * it behaves, the program finds the directory through an environment variable, and calls() reads
 * back one numbered record per run. PageProbe looks the page's widgets up once, when it is built,
 * but searches for processes and timers at the time of the question. The wait functions keep the
 * event loop running, so a test starts an action first and then waits for its effect.
 */
#include "tests/network/NetworkTestSupport.h"

#include "installer/calamares/ViewStep.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

namespace NetworkTest
{

NmcliStandIn::NmcliStandIn()
{
    qputenv("NMCLI_STAND_IN_DIR", m_dir.path().toLocal8Bit());
}

NmcliStandIn::~NmcliStandIn()
{
    qunsetenv("NMCLI_STAND_IN_DIR");
}

QString NmcliStandIn::program()
{
    return QStringLiteral(NETWORK_TEST_DATA_DIR "/nmcli-stand-in");
}

// Truncates, so a setter called again replaces the earlier answer for later runs. A failed write
// ends the test program at once, because a scene that is half set up would give misleading
// results.
void NmcliStandIn::writeFile(const QString& name, const QByteArray& content)
{
    QFile file(m_dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
}

void NmcliStandIn::setOutput(const QString& command, const QByteArray& output)
{
    writeFile(command + QStringLiteral(".out"), output);
}

void NmcliStandIn::setErrorOutput(const QString& command, const QByteArray& output)
{
    writeFile(command + QStringLiteral(".err"), output);
}

void NmcliStandIn::setExitCode(const QString& command, int code)
{
    writeFile(command + QStringLiteral(".rc"), QByteArray::number(code));
}

void NmcliStandIn::setMode(const QString& command, const QString& mode)
{
    writeFile(command + QStringLiteral(".mode"), mode.toUtf8());
}

// Reads call.0, call.1 and so on up to the first number without a directory. The list is in the
// order of the numbers, and a gap would hide what comes after it.
QList<NmcliCall> NmcliStandIn::calls() const
{
    QList<NmcliCall> result;
    // A record file that is missing or unreadable yields empty bytes, so an incomplete record
    // looks like one with empty values.
    const auto read = [](const QDir& record, const QString& name) {
        QFile file(record.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    for (int n = 0;; ++n) {
        const QDir record(m_dir.filePath(QStringLiteral("call.%1").arg(n)));
        if (!record.exists())
            break;
        NmcliCall call;
        const QByteArray args = read(record, QStringLiteral("args"));
        qsizetype begin = 0;
        // Each argument ends with a NUL byte: "a\0\0b\0" gives "a", an empty argument and "b".
        // Bytes after the last NUL are not taken.
        for (qsizetype end = args.indexOf('\0'); end >= 0; begin = end + 1, end = args.indexOf('\0', begin))
            call.args.append(QString::fromUtf8(args.mid(begin, end - begin)));
        call.input = read(record, QStringLiteral("stdin"));
        call.lcAll = QString::fromUtf8(read(record, QStringLiteral("lc_all")));
        call.probe = QString::fromUtf8(read(record, QStringLiteral("probe")));
        call.pid = read(record, QStringLiteral("pid")).toLongLong();
        result.append(call);
    }
    return result;
}

// If the leading options differ, the result begins with a marker that no expected command
// contains. Comparisons then fail and print the full arguments.
QStringList NmcliStandIn::commandOf(const NmcliCall& call)
{
    const QStringList leading{QStringLiteral("--wait"), QStringLiteral("30"), QStringLiteral("--colors"),
                              QStringLiteral("no")};
    if (call.args.mid(0, leading.size()) != leading)
        return QStringList{QStringLiteral("<leading options missing>")} + call.args;
    return call.args.mid(leading.size());
}

void NmcliStandIn::setTwoAdaptersTwoNetworks()
{
    setOutput(QStringLiteral("device-status"),
              "wlan0:wifi:connected:Home\n"
              "enp3s0:ethernet:unavailable:\n"
              "lo:loopback:unmanaged:\n");
    setOutput(QStringLiteral("wifi-list"),
              "Home:AA\\:BB\\:CC\\:DD\\:EE\\:01:82:WPA2\n"
              "Cafe Libre:AA\\:BB\\:CC\\:DD\\:EE\\:02:47:\n");
}

// Every pointer the layout does not provide stays nullptr. The lookup depends on seven items in
// the box and four in the button row, so a change to the page's layout has to be followed here.
PageProbe::PageProbe(Calamares::ViewStep& s)
    : step(s)
    , page(s.widget())
{
    if (!page)
        return;
    auto* box = qobject_cast<QVBoxLayout*>(page->layout());
    if (!box || box->count() != 7)
        return;
    intro = qobject_cast<QLabel*>(box->itemAt(0)->widget());
    status = qobject_cast<QLabel*>(box->itemAt(1)->widget());
    form = qobject_cast<QFormLayout*>(box->itemAt(2)->layout());
    showPassword = qobject_cast<QCheckBox*>(box->itemAt(3)->widget());
    if (auto* buttons = qobject_cast<QHBoxLayout*>(box->itemAt(4)->layout()); buttons && buttons->count() == 4) {
        refresh = qobject_cast<QPushButton*>(buttons->itemAt(0)->widget());
        enableWifi = qobject_cast<QPushButton*>(buttons->itemAt(1)->widget());
        connect = qobject_cast<QPushButton*>(buttons->itemAt(2)->widget());
        moreSettings = qobject_cast<QPushButton*>(buttons->itemAt(3)->widget());
    }
    message = qobject_cast<QLabel*>(box->itemAt(5)->widget());
    device = page->findChild<QComboBox*>(QStringLiteral("networkDevice"));
    wifi = page->findChild<QComboBox*>(QStringLiteral("wifiNetwork"));
    password = page->findChild<QLineEdit*>(QStringLiteral("wifiPassword"));
}

// Restricted to direct children of the step. The result is nullptr while the step owns no process.
QProcess* PageProbe::process() const
{
    return step.findChild<QProcess*>(QString(), Qt::FindDirectChildrenOnly);
}

// The direct-children limit keeps kill timers out, since killTimer() looks for those one level
// down, below the process.
QTimer* PageProbe::refreshTimer() const
{
    return step.findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
}

QTimer* PageProbe::killTimer() const
{
    QProcess* p = process();
    if (!p)
        return nullptr;
    // A timer that is not running does not count, so the result also tells whether a time limit is
    // in force right now.
    for (QTimer* timer : p->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (timer->isActive())
            return timer;
    }
    return nullptr;
}

QStringList PageProbe::deviceTexts() const
{
    QStringList texts;
    for (int i = 0; i < device->count(); ++i)
        texts.append(device->itemText(i));
    return texts;
}

QStringList PageProbe::wifiTexts() const
{
    QStringList texts;
    for (int i = 0; i < wifi->count(); ++i)
        texts.append(wifi->itemText(i));
    return texts;
}

// Next being enabled is the sign of an idle step. When nothing has been started yet this returns
// true at once.
bool waitUntilIdle(const Calamares::ViewStep& step, int timeoutMs)
{
    return QTest::qWaitFor([&] { return step.isNextEnabled(); }, timeoutMs);
}

bool waitForCalls(const NmcliStandIn& nmcli, int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return nmcli.callCount() >= count; }, timeoutMs);
}

bool processAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The process name stands in parentheses and may contain one itself, so the last ")" is the
    // one that counts. In "42 (a) b) Z 1" the state is the "Z" two characters after it.
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

}  // namespace NetworkTest
