// The nmcli runner of the network page: command line, environment, standard input,
// one command at a time, the judgement of how nmcli ended, the kill timer, and
// cancelling a run.

#include "installer/network/NetworkViewStep.h"
#include "tests/network/NetworkTestSupport.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <optional>

#include <sys/resource.h>

using namespace NetworkTest;

namespace
{

const QList<QString> radioOn{QStringLiteral("radio"), QStringLiteral("wifi"), QStringLiteral("on")};

// What a callback saw; `calls` counts how often it ran.
struct Outcome
{
    int calls = 0;
    bool ok = false;
    QString output;
    bool nextEnabledInside = false;
};

std::function<void(bool, const QString&)> record(Outcome& outcome, const NetworkViewStep& step)
{
    return [&outcome, &step](bool ok, const QString& output) {
        ++outcome.calls;
        outcome.ok = ok;
        outcome.output = output;
        outcome.nextEnabledInside = step.isNextEnabled();
    };
}

}  // namespace

class NetworkRunnerTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void commandLineAndEnvironment();
    void standardInput();
    void howNmcliEnded();
    void missingProgram();
    void startFailsBeforeAnyChild();
    void secondCommandIsRefused();
    void killTimerEndsAHangingCommand();
    void exitCodeZeroWithCrashIsFailure();
    void callbackMayStartTheNextCommand();
    void cancelDuringRun();
    void destroyDuringRun();
    void hostDeletesPageDuringRun();
};

void NetworkRunnerTest::init()
{
    // The page logs nothing: no run may leave a warning in the installer's log.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

void NetworkRunnerTest::commandLineAndEnvironment()
{
    NmcliStandIn nmcli;
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("NMCLI_STAND_IN_PROBE", "passed through");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    Outcome outcome;
    // A value with blanks and one that looks like an option stay single arguments.
    step.run({QStringLiteral("radio"), QStringLiteral("two words"), QStringLiteral("--fields"), QString()},
             record(outcome, step));
    QVERIFY(waitUntilIdle(step));
    qunsetenv("LC_ALL");
    qunsetenv("NMCLI_STAND_IN_PROBE");

    const QList<NmcliCall> calls = nmcli.calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].args, (QStringList{"--wait", "30", "--colors", "no", "radio", "two words", "--fields", ""}));
    QCOMPARE(calls[0].lcAll, QStringLiteral("C"));
    QCOMPARE(calls[0].probe, QStringLiteral("passed through"));
    QCOMPARE(outcome.calls, 1);
    QVERIFY(outcome.ok);
}

void NetworkRunnerTest::standardInput()
{
    const struct
    {
        const char* name;
        QByteArray input;
    } rows[] = {
        {"no input", QByteArray()},
        {"one line", QByteArray("hunter2\n")},
        {"UTF-8 and blanks", QStringLiteral("p\u00e4ss w\u00f6rd\n").toUtf8()},
        {"several lines", QByteArray("a\nb\n\nc")},
    };
    for (const auto& row : rows) {
        NmcliStandIn nmcli;
        NetworkViewStep step(nullptr, NmcliStandIn::program());
        Outcome outcome;
        step.run(radioOn, record(outcome, step), row.input);
        // The stand-in reads to the end of its input: it only ends when the input is closed.
        QVERIFY2(waitUntilIdle(step), row.name);
        const QList<NmcliCall> calls = nmcli.calls();
        QVERIFY2(calls.size() == 1, row.name);
        QVERIFY2(calls[0].input == row.input, row.name);
        QVERIFY2(NmcliStandIn::commandOf(calls[0]) == QStringList(radioOn), row.name);
        QVERIFY2(outcome.calls == 1 && outcome.ok, row.name);
    }
}

void NetworkRunnerTest::howNmcliEnded()
{
    const struct
    {
        const char* name;
        int exitCode;
        QString mode;
        QByteArray out;
        QByteArray err;
        bool ok;
        QString output;
    } rows[] = {
        {"success", 0, {}, "line one\nline two\n", {}, true, "line one\nline two\n"},
        {"non-zero exit keeps the output", 4, {}, "partial\n", "Error: oops\n", false, "partial\n"},
        {"standard error only", 0, {}, {}, "Warning: something\n", true, {}},
        {"standard error is not mixed in", 0, {}, "out\n", "err\n", true, "out\n"},
        {"death by signal", 0, "kill", "half", {}, false, "half"},
        {"invalid UTF-8 is replaced", 0, {}, "caf\xe9:\xff\xfe\n", {}, true, QStringLiteral("caf\ufffd:\ufffd\ufffd\n")},
    };
    for (const auto& row : rows) {
        NmcliStandIn nmcli;
        nmcli.setExitCode("radio", row.exitCode);
        nmcli.setMode("radio", row.mode);
        nmcli.setOutput("radio", row.out);
        nmcli.setErrorOutput("radio", row.err);
        NetworkViewStep step(nullptr, NmcliStandIn::program());
        QSignalSpy nextStatus(&step, &Calamares::ViewStep::nextStatusChanged);
        Outcome outcome;
        step.run(radioOn, record(outcome, step));
        QVERIFY2(!step.isNextEnabled(), row.name);
        QVERIFY2(waitUntilIdle(step), row.name);
        QVERIFY2(outcome.calls == 1, row.name);
        QVERIFY2(outcome.ok == row.ok, row.name);
        QVERIFY2(outcome.output == row.output, qPrintable(QStringLiteral("%1: %2").arg(row.name, outcome.output)));
        QVERIFY2(outcome.nextEnabledInside, row.name);
        QVERIFY2(nextStatus.size() == 2 && nextStatus[0][0] == false && nextStatus[1][0] == true, row.name);
    }
}

void NetworkRunnerTest::missingProgram()
{
    QTemporaryDir dir;
    QFile plain(dir.filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("#!/bin/sh\nexit 0\n");
    plain.close();
    const struct
    {
        const char* name;
        QString path;
    } rows[] = {
        {"no such file", dir.filePath("nmcli")},
        {"not executable", plain.fileName()},
        {"a directory", dir.path()},
        // Refused inside the start itself, before any child exists.
        {"no program at all", QString()},
    };
    for (const auto& row : rows) {
        NetworkViewStep step(nullptr, row.path);
        Outcome outcome;
        step.run(radioOn, record(outcome, step), "secret\n");
        QVERIFY2(waitUntilIdle(step), row.name);
        QVERIFY2(outcome.calls == 1 && !outcome.ok && outcome.output.isEmpty(), row.name);
        QVERIFY2(outcome.nextEnabledInside, row.name);
        // Nothing more arrives later.
        QTest::qWait(100);
        QVERIFY2(outcome.calls == 1, row.name);
        // The runner is usable again.
        Outcome again;
        step.run(radioOn, record(again, step));
        QVERIFY2(waitUntilIdle(step) && again.calls == 1, row.name);
    }
}

// With no descriptor left for its pipes the start fails inside QProcess::start itself;
// a callback that starts the next command once descriptors are back must get a run
// that works.
void NetworkRunnerTest::startFailsBeforeAnyChild()
{
    NmcliStandIn nmcli;
    nmcli.setOutput("device-status", "second\n");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    rlimit normal{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &normal) == 0);
    const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_NOFILE, &normal); });
    rlimit none = normal;
    none.rlim_cur = 0;
    // Qt's own report of the refused pipe, not the page's.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Cannot create pipe")));
    Outcome first;
    Outcome second;
    QVERIFY(setrlimit(RLIMIT_NOFILE, &none) == 0);
    step.run(
        radioOn,
        [&](bool ok, const QString& output) {
            setrlimit(RLIMIT_NOFILE, &normal);
            record(first, step)(ok, output);
            step.run({QStringLiteral("device"), QStringLiteral("status")}, record(second, step), "more\n");
        },
        "secret\n");
    setrlimit(RLIMIT_NOFILE, &normal);

    QVERIFY(QTest::qWaitFor([&] { return second.calls > 0; }, 20000));
    QCOMPARE(first.calls, 1);
    QVERIFY(!first.ok);
    QVERIFY(first.output.isEmpty());
    QCOMPARE(second.calls, 1);
    QVERIFY(second.ok);
    QCOMPARE(second.output, QStringLiteral("second\n"));
    const QList<NmcliCall> calls = nmcli.calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].input, QByteArray("more\n"));
    QVERIFY(step.isNextEnabled());
}

void NetworkRunnerTest::secondCommandIsRefused()
{
    NmcliStandIn nmcli;
    nmcli.setMode("radio", "hang");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe probe(step);
    Outcome first;
    Outcome second;
    step.run(radioOn, record(first, step));
    QVERIFY(waitForCalls(nmcli, 1));

    step.run({QStringLiteral("device"), QStringLiteral("status")}, record(second, step));
    // The Enable Wi-Fi button is disabled, but its handler leaves the refusal to the runner.
    emit probe.enableWifi->clicked();
    step.refresh();
    step.connectNetwork();
    QTest::qWait(300);
    QCOMPARE(nmcli.callCount(), 1);
    QVERIFY(!step.isNextEnabled());
    QCOMPARE(probe.process()->state(), QProcess::Running);

    QTimer* killTimer = probe.killTimer();
    QVERIFY(killTimer);
    QMetaObject::invokeMethod(killTimer, "timeout");
    QVERIFY(waitUntilIdle(step));
    QCOMPARE(first.calls, 1);
    QCOMPARE(second.calls, 0);
    QCOMPARE(nmcli.callCount(), 1);
}

void NetworkRunnerTest::killTimerEndsAHangingCommand()
{
    NmcliStandIn nmcli;
    nmcli.setMode("radio", "hang");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe probe(step);
    Outcome outcome;
    step.run(radioOn, record(outcome, step));
    QVERIFY(waitForCalls(nmcli, 1));

    QTimer* killTimer = probe.killTimer();
    QVERIFY(killTimer);
    QCOMPARE(killTimer->interval(), 40000);
    QVERIFY(killTimer->isSingleShot());
    QPointer<QTimer> guard(killTimer);
    // Stands for the 40 s passing.
    QMetaObject::invokeMethod(killTimer, "timeout");
    QVERIFY(waitUntilIdle(step));
    QCOMPARE(outcome.calls, 1);
    QVERIFY(!outcome.ok);
    QVERIFY(!processAlive(nmcli.calls()[0].pid));
    // The run's timer goes with the run.
    QVERIFY(QTest::qWaitFor([&] { return guard.isNull(); }, 5000));
}

void NetworkRunnerTest::exitCodeZeroWithCrashIsFailure()
{
    NmcliStandIn nmcli;
    nmcli.setMode("radio", "hang");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe probe(step);
    Outcome outcome;
    step.run(radioOn, record(outcome, step));
    QVERIFY(waitForCalls(nmcli, 1));
    // A real process cannot end like this; the process object reports it as it would.
    emit probe.process()->finished(0, QProcess::CrashExit);
    QCOMPARE(outcome.calls, 1);
    QVERIFY(!outcome.ok);
    QVERIFY(step.isNextEnabled());
    step.onCancel();
}

void NetworkRunnerTest::callbackMayStartTheNextCommand()
{
    NmcliStandIn nmcli;
    nmcli.setOutput("radio", "first\n");
    nmcli.setOutput("device-status", "second\n");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    Outcome second;
    Outcome first;
    step.run(radioOn, [&](bool ok, const QString& output) {
        record(first, step)(ok, output);
        step.run({QStringLiteral("device"), QStringLiteral("status")}, record(second, step), "more\n");
    });
    QVERIFY(QTest::qWaitFor([&] { return second.calls > 0; }, 20000));
    QCOMPARE(first.calls, 1);
    QVERIFY(first.nextEnabledInside);
    QCOMPARE(first.output, QStringLiteral("first\n"));
    QCOMPARE(second.calls, 1);
    QCOMPARE(second.output, QStringLiteral("second\n"));
    const QList<NmcliCall> calls = nmcli.calls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls[0].input, QByteArray());
    QCOMPARE(calls[1].input, QByteArray("more\n"));
    QVERIFY(step.isNextEnabled());
}

void NetworkRunnerTest::cancelDuringRun()
{
    NmcliStandIn nmcli;
    nmcli.setMode("device-status", "hang");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    PageProbe probe(step);
    probe.password->setText("secret");
    step.onActivate();
    QVERIFY(waitForCalls(nmcli, 1));
    const qint64 pid = nmcli.calls()[0].pid;
    QVERIFY(processAlive(pid));

    step.onCancel();
    QVERIFY(!processAlive(pid));
    QCOMPARE(probe.process()->state(), QProcess::NotRunning);
    QVERIFY(!probe.refreshTimer()->isActive());
    QVERIFY(probe.password->text().isEmpty());
    QTest::qWait(300);
    // No callback ran: the status stays empty, and the page stays busy.
    QVERIFY(probe.status->text().isEmpty());
    QVERIFY(!step.isNextEnabled());
    QCOMPARE(nmcli.callCount(), 1);
}

void NetworkRunnerTest::destroyDuringRun()
{
    NmcliStandIn nmcli;
    nmcli.setMode("radio", "hang");
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto step = std::make_unique<NetworkViewStep>(nullptr, NmcliStandIn::program());
    PageProbe probe(*step);
    layout->addWidget(step->widget());
    Outcome outcome;
    step->run(radioOn, record(outcome, *step));
    QVERIFY(waitForCalls(nmcli, 1));
    const qint64 pid = nmcli.calls()[0].pid;

    step.reset();
    QVERIFY(!processAlive(pid));
    QTest::qWait(300);
    QCOMPARE(outcome.calls, 0);
    QVERIFY(probe.message->text().isEmpty());
    QVERIFY(probe.status->text().isEmpty());
}

void NetworkRunnerTest::hostDeletesPageDuringRun()
{
    NmcliStandIn nmcli;
    nmcli.setMode("radio", "hang");
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    auto host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    layout->addWidget(step.widget());
    step.onActivate();
    QVERIFY(waitUntilIdle(step));
    Outcome outcome;
    step.run(radioOn, record(outcome, step));
    QVERIFY(waitForCalls(nmcli, 2));
    const qint64 pid = nmcli.calls().last().pid;

    host.reset();
    QVERIFY(step.widget() == nullptr);
    QVERIFY(!processAlive(pid));
    QTest::qWait(300);
    QCOMPARE(outcome.calls, 0);
    // Nothing runs without a page, and leaving or cancelling has nothing to clear.
    const int before = nmcli.callCount();
    step.refresh();
    step.onLeave();
    step.onCancel();
    QCOMPARE(nmcli.callCount(), before);
}

QTEST_MAIN(NetworkRunnerTest)
#include "tst_network_runner.moc"
