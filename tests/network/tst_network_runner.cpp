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
#include <QTemporaryDir>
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
    // True if the page was already idle when the callback ran. The runner has to end its busy
    // state first, or a callback could not start the next command.
    bool nextEnabledInside = false;
};

// The returned callback holds references, so both the outcome and the step must live until the run
// has ended or has been cancelled.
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
    // QTest calls initTestCase() once before everything else and init() before each test, and
    // again for each data row.
    void initTestCase();
    void init();
    void commandLineAndEnvironment();
    void standardInput_data();
    void standardInput();
    void howNmcliEnded_data();
    void howNmcliEnded();
    void missingProgram_data();
    void missingProgram();
    void startFailsBeforeAnyChild();
    void secondCommandIsRefused();
    void killTimerEndsAHangingCommand();
    void exitCodeZeroWithCrashIsFailure();
    void callbackMayStartTheNextCommand();
    void cancelDuringRun();
    void destroyDuringRun();
    void hostDeletesPageDuringRun();

private:
    // Holds programs that cannot run.
    QTemporaryDir programs;
};

// "plain" is a valid script without execute permission, so the missing permission is the only
// reason why it cannot be started.
void NetworkRunnerTest::initTestCase()
{
    QVERIFY(programs.isValid());
    QFile plain(programs.filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("#!/bin/sh\nexit 0\n");
}

// The pattern matches every message that is not empty. The expectation holds for one test only, so
// it is set anew each time.
void NetworkRunnerTest::init()
{
    // The page logs nothing: no run may leave a warning in the installer's log.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
}

void NetworkRunnerTest::commandLineAndEnvironment()
{
    NmcliStandIn nmcli;
    // Set in the test's own environment to prove that the runner replaces it with "C" for nmcli,
    // while the probe variable is handed on unchanged.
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
    // The runner puts four words before the given command, and the empty argument survives as an
    // argument of its own. nmcli is told to give up after 30 s, before the kill timer fires at 40
    // s, so a slow command can normally report its own error.
    QCOMPARE(calls[0].args, (QStringList{"--wait", "30", "--colors", "no", "radio", "two words", "--fields", ""}));
    QCOMPARE(calls[0].lcAll, QStringLiteral("C"));
    QCOMPARE(calls[0].probe, QStringLiteral("passed through"));
    QCOMPARE(outcome.calls, 1);
    QVERIFY(outcome.ok);
}

void NetworkRunnerTest::standardInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("no input") << QByteArray();
    QTest::newRow("one line") << QByteArray("hunter2\n");
    QTest::newRow("UTF-8 and blanks") << QStringLiteral("p\u00e4ss w\u00f6rd\n").toUtf8();
    // Has an empty line and no newline at the end; the bytes must arrive exactly as given, with
    // nothing added.
    QTest::newRow("several lines") << QByteArray("a\nb\n\nc");
}

void NetworkRunnerTest::standardInput()
{
    QFETCH(QByteArray, input);
    NmcliStandIn nmcli;
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    Outcome outcome;
    step.run(radioOn, record(outcome, step), input);
    // The stand-in reads to the end of its input: it only ends when the input is closed.
    QVERIFY(waitUntilIdle(step));
    const QList<NmcliCall> calls = nmcli.calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].input, input);
    // commandOf() drops the options that the runner puts in front, so the rest equals the list
    // passed to run().
    QCOMPARE(NmcliStandIn::commandOf(calls[0]), QStringList(radioOn));
    QCOMPARE(outcome.calls, 1);
    QVERIFY(outcome.ok);
}

void NetworkRunnerTest::howNmcliEnded_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("output");
    QTest::newRow("success") << 0 << QString() << QByteArray("line one\nline two\n") << QByteArray() << true
                             << QStringLiteral("line one\nline two\n");
    // A failed command still hands over what it wrote to standard output; the error text is
    // dropped.
    QTest::newRow("non-zero exit keeps the output") << 4 << QString() << QByteArray("partial\n")
                                                    << QByteArray("Error: oops\n") << false
                                                    << QStringLiteral("partial\n");
    QTest::newRow("standard error only") << 0 << QString() << QByteArray() << QByteArray("Warning: something\n")
                                         << true << QString();
    QTest::newRow("standard error is not mixed in") << 0 << QString() << QByteArray("out\n") << QByteArray("err\n")
                                                    << true << QStringLiteral("out\n");
    // The exit code is set to 0 here, but the process dies by a signal, so success must not be
    // judged by the code alone.
    QTest::newRow("death by signal") << 0 << QStringLiteral("kill") << QByteArray("half") << QByteArray() << false
                                     << QStringLiteral("half");
    // None of the bytes e9, ff and fe forms valid UTF-8 here. Each becomes one replacement
    // character, three in all, and the text around them is kept.
    QTest::newRow("invalid UTF-8 is replaced") << 0 << QString() << QByteArray("caf\xe9:\xff\xfe\n") << QByteArray()
                                               << true << QStringLiteral("caf\ufffd:\ufffd\ufffd\n");
}

void NetworkRunnerTest::howNmcliEnded()
{
    QFETCH(int, exitCode);
    QFETCH(QString, mode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(bool, ok);
    QFETCH(QString, output);
    NmcliStandIn nmcli;
    nmcli.setExitCode("radio", exitCode);
    nmcli.setMode("radio", mode);
    nmcli.setOutput("radio", out);
    nmcli.setErrorOutput("radio", err);
    NetworkViewStep step(nullptr, NmcliStandIn::program());
    QSignalSpy nextStatus(&step, &Calamares::ViewStep::nextStatusChanged);
    Outcome outcome;
    step.run(radioOn, record(outcome, step));
    // The page is busy as soon as run() returns, before the event loop has turned.
    QVERIFY(!step.isNextEnabled());
    QVERIFY(waitUntilIdle(step));
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.ok, ok);
    QCOMPARE(outcome.output, output);
    QVERIFY(outcome.nextEnabledInside);
    // Exactly one signal when the run starts (false) and one when it ends (true); a repeated one
    // would be counted here.
    QCOMPARE(nextStatus.size(), 2);
    QCOMPARE(nextStatus[0][0].toBool(), false);
    QCOMPARE(nextStatus[1][0].toBool(), true);
}

// The rows use the directory filled by initTestCase(), which QTest runs before any data function.
void NetworkRunnerTest::missingProgram_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("no such file") << programs.filePath("nmcli");
    QTest::newRow("not executable") << programs.filePath("plain");
    QTest::newRow("a directory") << programs.path();
    // Refused inside the start itself, before any child exists.
    QTest::newRow("no program at all") << QString();
}

void NetworkRunnerTest::missingProgram()
{
    QFETCH(QString, path);
    NetworkViewStep step(nullptr, path);
    Outcome outcome;
    // Input is passed although no process will read it; handling it must not log a warning, since
    // init() turns that into a failure.
    step.run(radioOn, record(outcome, step), "secret\n");
    QVERIFY(waitUntilIdle(step));
    QCOMPARE(outcome.calls, 1);
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.output.isEmpty());
    QVERIFY(outcome.nextEnabledInside);
    // Nothing more arrives later.
    QTest::qWait(100);
    QCOMPARE(outcome.calls, 1);
    // The runner is usable again.
    Outcome again;
    // The path is still wrong, so this run fails too; what counts is that it is accepted and calls
    // back once.
    step.run(radioOn, record(again, step));
    QVERIFY(waitUntilIdle(step));
    QCOMPARE(again.calls, 1);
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
    // QVERIFY returns from the function on failure, so the limit has to be restored by a guard;
    // otherwise every later test would run without descriptors.
    const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_NOFILE, &normal); });
    rlimit none = normal;
    // Only the soft limit drops to zero. Open descriptors keep working, new ones are refused, and
    // the untouched hard limit allows raising it again.
    none.rlim_cur = 0;
    // Qt's own report of the refused pipe, not the page's.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Cannot create pipe")));
    Outcome first;
    Outcome second;
    QVERIFY(setrlimit(RLIMIT_NOFILE, &none) == 0);
    step.run(
        radioOn,
        [&](bool ok, const QString& output) {
            // Has to come first: the nested run below needs pipes of its own and would fail like
            // the first.
            setrlimit(RLIMIT_NOFILE, &normal);
            record(first, step)(ok, output);
            step.run({QStringLiteral("device"), QStringLiteral("status")}, record(second, step), "more\n");
        },
        "secret\n");
    // Covers the case that the callback has not run within run(); setting the limit twice does no
    // harm.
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
    // Ensures that the first command has really started, so that the refusals below meet a running
    // process.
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

    // Ends the hanging command without waiting 40 s. Only the first callback runs: a refused
    // command is dropped without calling back.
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
    // Watches the timer's lifetime, since the plain pointer cannot tell whether the object has
    // been deleted.
    QPointer<QTimer> guard(killTimer);
    // Stands for the 40 s passing.
    QMetaObject::invokeMethod(killTimer, "timeout");
    QVERIFY(waitUntilIdle(step));
    QCOMPARE(outcome.calls, 1);
    QVERIFY(!outcome.ok);
    // The callback may only report the end once the process is really gone, not merely signalled.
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
    // Compared without running the event loop: the callback runs directly within the emitted
    // signal.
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
    // The second run() is called while the first callback is still on the stack. The runner must
    // have finished with the first run by then, or its cleanup would hit the new process.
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
    // The first command got no input and the second its own, so the two runs do not share any.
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
    // Checked right after onCancel() without a wait, so the call itself has to block until the
    // process has ended.
    QVERIFY(!processAlive(pid));
    QCOMPARE(probe.process()->state(), QProcess::NotRunning);
    QVERIFY(!probe.refreshTimer()->isActive());
    QVERIFY(probe.password->text().isEmpty());
    // Gives late signals of the killed process a chance to arrive, which must no longer reach a
    // callback.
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
    // The host's layout takes over the page, so the probe's widget pointers stay valid after the
    // step is destroyed and the labels can still be read.
    layout->addWidget(step->widget());
    Outcome outcome;
    step->run(radioOn, record(outcome, *step));
    QVERIFY(waitForCalls(nmcli, 1));
    const qint64 pid = nmcli.calls()[0].pid;

    // The destructor has to end the process and drop the callback, which refers to the step that
    // is being destroyed.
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
    // Activation without an adapter made one call, so the hanging command is the second.
    QVERIFY(waitForCalls(nmcli, 2));
    const qint64 pid = nmcli.calls().last().pid;

    // The host deletes the page while a command runs. The step must notice: widget() becomes null,
    // the process is ended and the callback is dropped.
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
