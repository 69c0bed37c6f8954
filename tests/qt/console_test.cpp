// The Skill Console driven through its widgets, against the real host with
// vexil-cmd and scripted skills; ends with a screenshot of a session.

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <memory>
#include <vector>

#include "argumentform.h"
#include "consolewindow.h"
#include "qt_test_support.h"
#include "test_support.h"

using Tallowfen::ArgumentForm;
using Tallowfen::ConsoleWindow;
using Tallowfen::HostClient;
using namespace QtTestSupport;

// A widget subclass with state of its own, which its destructor ends.
class Owner : public QWidget {
 public:
  explicit Owner(std::shared_ptr<bool> gone) : m_gone(std::move(gone)) {}
  ~Owner() override { *m_gone = true; }

 private:
  std::shared_ptr<bool> m_gone;
};

class ConsoleTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir m_skills;
  // This run's own settings, so that neither a layout left by an earlier
  // run nor one written by a run beside it changes what the window opens with.
  QTemporaryDir m_settings;

  template <typename T>
  static T* child(QWidget& window, const QString& name) {
    T* found = window.findChild<T*>(name);
    if (!found) qFatal("no widget %s", qPrintable(name));
    return found;
  }

  std::unique_ptr<ConsoleWindow> openWindow() {
    auto window = std::make_unique<ConsoleWindow>(hostPath(), QStringList{repoSkills(), m_skills.path()});
    window->show();
    if (!waitReady(*window->client())) qFatal("the host did not report its tools");
    // The failures follow the first line.
    QDeadlineTimer deadline(10000);
    while (child<QTreeWidget>(*window, "failedSkills")->topLevelItemCount() != 1 && !deadline.hasExpired()) {
      QTest::qWait(20);
    }
    return window;
  }

  static void clickTool(ConsoleWindow& window, const QString& name) {
    auto* view = child<QListView>(window, "tools");
    const int row = window.client()->toolModel()->rowOf(name);
    QVERIFY(row >= 0);
    const QRect rect = view->visualRect(window.client()->toolModel()->index(row));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    QCOMPARE(view->currentIndex().row(), row);
  }

  // Runs the tool shown and waits until its result (or why it was not
  // run) is shown.
  static void runAndWait(ConsoleWindow& window) {
    auto* run = child<QPushButton>(window, "runButton");
    QVERIFY(run->isEnabled());
    QSignalSpy shown(&window, &ConsoleWindow::resultShown);
    QTest::mouseClick(run, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
  }

  static void reloadAndWait(ConsoleWindow& window, const QString& skill, const QString& status) {
    auto* name = child<QComboBox>(window, "reloadSkill");
    name->setCurrentText(QString());
    QTest::keyClicks(name, skill);
    QTest::mouseClick(child<QPushButton>(window, "reloadButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(window, "reloadStatus")->text(), status, 60000);
  }

 private slots:
  void initTestCase() {
    QVERIFY(m_skills.isValid());
    // The window's layout is remembered in the test's own settings, in a
    // folder of this run's.
    QVERIFY(m_settings.isValid());
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settings.path());
    QVERIFY(QSettings().allKeys().isEmpty());
    makeNeedySkill(m_skills.path(), "needy");
    makeFakeSkill(m_skills.path(), "delta", {"d1"});
    qputenv("TALLOWFEN_LOG", "debug");
  }

  void runCommandThroughTheForm() {
    auto window = openWindow();
    clickTool(*window, "run_command");
    QVERIFY(child<QLabel>(*window, "toolDescription")->text().contains(QLatin1String("shell command")));
    // Required fields are marked; integers take digits only.
    QCOMPARE(child<QLabel>(*window, "label:command")->text(), QStringLiteral("command *"));
    QCOMPARE(child<QLabel>(*window, "label:timeout_secs")->text(), QStringLiteral("timeout_secs"));
    auto* timeout = child<QLineEdit>(*window, "field:timeout_secs");
    QTest::keyClicks(timeout, "3x0");
    QCOMPARE(timeout->text(), QStringLiteral("30"));

    runAndWait(*window);
    QCOMPARE(child<QPlainTextEdit>(*window, "result")->toPlainText(), QStringLiteral("Not run: command is required"));

    QTest::keyClicks(child<QLineEdit>(*window, "field:command"), "echo typed into the form; echo to stderr >&2");
    runAndWait(*window);
    // The command's streams as text, the rest of its result in one line.
    QCOMPARE(child<QPlainTextEdit>(*window, "result")->toPlainText(), QStringLiteral("typed into the form\n"));
    QCOMPARE(child<QPlainTextEdit>(*window, "resultStderr")->toPlainText(), QStringLiteral("to stderr\n"));
    const QString summary = child<QLabel>(*window, "resultSummary")->text();
    QVERIFY2(summary.startsWith(QLatin1String("run_command: ")) && summary.contains(QLatin1String("exit_code: 0")),
             qPrintable(summary));
    QVERIFY(
        QRegularExpression("^run_command took \\d+ ms$").match(child<QLabel>(*window, "elapsed")->text()).hasMatch());

    // A failing command is a result too; Return in a field runs it.
    auto* command = child<QLineEdit>(*window, "field:command");
    command->clear();
    QTest::keyClicks(command, "exit 3");
    QSignalSpy shown(window.get(), &ConsoleWindow::resultShown);
    QTest::keyClick(command, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
    QVERIFY(child<QLabel>(*window, "resultSummary")->text().contains(QLatin1String("exit_code: 3")));
  }

  // Two calls at once: each has its row and time, the first's result is not
  // taken by the second, and a large result does not hold the window.
  void twoCallsAndALargeResult() {
    auto window = openWindow();
    clickTool(*window, "run_command");
    auto* command = child<QLineEdit>(*window, "field:command");
    QTest::keyClicks(command, "sleep 1; echo first");
    QSignalSpy shown(window.get(), &ConsoleWindow::resultShown);
    QStringList results;
    connect(window.get(), &ConsoleWindow::resultShown, this, [&] {
      results << child<QLabel>(*window, "elapsed")->text().section(QLatin1Char(' '), 0, 0) + QLatin1Char(' ') +
                     QString::number(child<QPlainTextEdit>(*window, "result")->toPlainText().size());
    });
    QTest::mouseClick(child<QPushButton>(*window, "runButton"), Qt::LeftButton);
    command->clear();
    // 256 KiB of output in 4096 lines of 64 bytes (the last unended).
    QTest::keyClicks(command, "head -c 262144 /dev/zero | tr '\\0' x | fold -w 64");
    QTest::mouseClick(child<QPushButton>(*window, "runButton"), Qt::LeftButton);
    auto* running = child<QTreeWidget>(*window, "runningCalls");
    QCOMPARE(running->topLevelItemCount(), 2);
    QCOMPARE(window->runningCallCount(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 2, 60000);
    QCOMPARE(running->topLevelItemCount(), 0);
    // Each call's own result was shown whole when it ended (in whichever
    // order the host answered).
    results.sort();
    QCOMPARE(results, QStringList({"run_command 266239", "run_command 6"}));
  }

  void aLargeResultIsShownWhole() {
    auto window = openWindow();
    clickTool(*window, "run_command");
    QTest::keyClicks(child<QLineEdit>(*window, "field:command"), "head -c 524288 /dev/zero | tr '\\0' x");
    runAndWait(*window);
    auto* result = child<QPlainTextEdit>(*window, "result");
    QCOMPARE(result->toPlainText().size(), 524288);
    QCOMPARE(result->lineWrapMode(), QPlainTextEdit::NoWrap);
  }

  // The form keeps each tool's values while another tool is shown.
  void valuesAreKeptPerTool() {
    QTemporaryDir dir;
    makeFakeSkill(dir.path(), "zeta", {"z1", "z2"});
    auto window = std::make_unique<ConsoleWindow>(hostPath(), QStringList{repoSkills(), dir.path()});
    window->show();
    QVERIFY(waitReady(*window->client()));
    clickTool(*window, "run_command");
    QTest::keyClicks(child<QLineEdit>(*window, "field:command"), "echo kept");
    clickTool(*window, "z1");
    clickTool(*window, "run_command");
    QCOMPARE(child<QLineEdit>(*window, "field:command")->text(), QStringLiteral("echo kept"));
  }

  // A result's images are shown as pictures, a result the tool marks as an
  // error as an error, and each tool with its skill: a call goes to the
  // skill of the row chosen, also when another skill has a tool of that
  // name.
  void wholeResultsAndSkills() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    test_support::make_program_skill(fsPath(dir.path()), "pics", "pics", {"--prefix", "p_", "--result-tools", "1"});
    test_support::make_program_skill(fsPath(dir.path()), "other", "other", {"--prefix", "o_", "--result-tools", "1"});
    auto window = std::make_unique<ConsoleWindow>(hostPath(), QStringList{dir.path()});
    window->show();
    QVERIFY(waitReady(*window->client()));
    clickTool(*window, "p_reply_with");
    QCOMPARE(child<QLabel>(*window, "toolSkill")->text(), QStringLiteral("Skill: pics"));
    auto* arguments = child<QLineEdit>(*window, "field:");
    auto* result = child<QPlainTextEdit>(*window, "result");
    auto* summary = child<QLabel>(*window, "resultSummary");
    auto* images = child<QWidget>(*window, "resultImagesArea");
    const QString pixel =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

    QTest::keyClicks(arguments, R"({"result":{"content":[{"type":"text","text":"a picture"},)"
                                R"({"type":"image","mimeType":"image/png","data":")" +
                                    pixel +
                                    R"("},{"type":"image","mimeType":"image/png","data":"bm90IGFuIGltYWdl"}]}})");
    runAndWait(*window);
    QCOMPARE(summary->text(), QStringLiteral("p_reply_with: result"));
    QCOMPARE(result->toPlainText(), QStringLiteral("a picture"));
    QVERIFY(images->isVisible());
    const QList<QLabel*> pictures = window->findChildren<QLabel*>(QStringLiteral("resultImage"));
    QCOMPARE(pictures.size(), 1);
    QCOMPARE(pictures.at(0)->pixmap().size(), QSize(1, 1));
    QCOMPARE(child<QLabel>(*window, "unreadableImages")->text(), QStringLiteral("1 image(s) that cannot be shown"));

    arguments->clear();
    QTest::keyClicks(arguments, R"({"result":{"content":[{"type":"text","text":"it broke"}],"isError":true}})");
    runAndWait(*window);
    QCOMPARE(summary->text(), QStringLiteral("p_reply_with: error reported by the tool"));
    QCOMPARE(result->toPlainText(), QStringLiteral("Error: it broke"));
    QVERIFY(!images->isVisible());
    QVERIFY(window->findChildren<QLabel*>(QStringLiteral("resultImage")).isEmpty());

    // "shared" is offered by both: "other" answers calls that name no
    // skill, but the row of "pics" calls that of "pics".
    Tallowfen::ToolListModel* model = window->client()->toolModel();
    const int row = model->rowOf(QStringLiteral("shared"), QStringLiteral("pics"));
    QVERIFY(row >= 0);
    QVERIFY(row != model->rowOf(QStringLiteral("shared")));
    auto* view = child<QListView>(*window, "tools");
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(model->index(row)).center());
    QCOMPARE(view->currentIndex().row(), row);
    QCOMPARE(child<QLabel>(*window, "toolSkill")->text(), QStringLiteral("Skill: pics"));
    runAndWait(*window);
    QCOMPARE(result->toPlainText(), QStringLiteral("shared from p_"));
  }

  void aFailedSkillShowsItsMissingPrograms() {
    auto window = openWindow();
    QTreeWidgetItem* row = child<QTreeWidget>(*window, "failedSkills")->topLevelItem(0);
    QCOMPARE(row->text(0), QStringLiteral("needy"));
    QCOMPARE(row->text(1), QStringLiteral("missing_deps"));
    QCOMPARE(row->text(2), QStringLiteral("no-such-prog-1, no-such-prog-2"));
  }

  // A skill whose server did not start shows why, as the host logged it.
  void aSkillThatDidNotStartShowsWhy() {
    QTemporaryDir dir;
    makeFakeSkill(dir.path(), "eta", {"x"}, "init_error");
    auto window = std::make_unique<ConsoleWindow>(hostPath(), QStringList{dir.path()});
    window->show();
    QVERIFY(waitReady(*window->client()));
    auto* failures = child<QTreeWidget>(*window, "failedSkills");
    QTRY_COMPARE_WITH_TIMEOUT(failures->topLevelItemCount(), 1, 10000);
    QCOMPARE(failures->topLevelItem(0)->text(1), QStringLiteral("start_failed"));
    QTRY_VERIFY2_WITH_TIMEOUT(failures->topLevelItem(0)->text(2).contains(QLatin1String("cannot initialize")),
                              qPrintable(failures->topLevelItem(0)->text(2)), 10000);
  }

  void reloadFromTheWindow() {
    QTemporaryDir dir;
    makeFakeSkill(dir.path(), "epsilon", {"e1"});
    auto window = std::make_unique<ConsoleWindow>(hostPath(), QStringList{dir.path()});
    window->show();
    QVERIFY(waitReady(*window->client()));
    auto* names = child<QComboBox>(*window, "reloadSkill");
    QCOMPARE(names->itemText(0), QStringLiteral("epsilon"));

    makeFakeSkill(dir.path(), "epsilon", {"e2"});
    reloadAndWait(*window, "epsilon", "epsilon reloaded");
    QTRY_COMPARE_WITH_TIMEOUT(window->client()->toolModel()->rowOf("e2"), 0, 10000);
    QCOMPARE(window->client()->toolModel()->rowCount(), 1);
    clickTool(*window, "e2");

    makeFakeSkill(dir.path(), "epsilon", {"e2"}, "init_error");
    reloadAndWait(*window, "epsilon", R"(epsilon: MCP error: {"code":-32603,"message":"cannot initialize"})");
    auto* failures = child<QTreeWidget>(*window, "failedSkills");
    QCOMPARE(failures->topLevelItemCount(), 1);
    QCOMPARE(failures->topLevelItem(0)->text(0), QStringLiteral("epsilon"));
    QCOMPARE(failures->topLevelItem(0)->text(1), QStringLiteral("start_failed"));
    QTRY_COMPARE_WITH_TIMEOUT(window->client()->toolModel()->rowCount(), 0, 10000);
    QVERIFY(!child<QPushButton>(*window, "runButton")->isEnabled());
  }

  void theLogFiltersByLevel() {
    auto window = openWindow();
    auto* log = child<QPlainTextEdit>(*window, "log");
    auto* level = child<QComboBox>(*window, "logLevel");
    QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().contains(QLatin1String("Loaded skill: vexil-cmd")), 10000);
    level->setCurrentIndex(3);  // WARN and above
    const QStringList lines = log->toPlainText().split('\n', Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    for (const QString& line : lines) {
      QVERIFY2(line.contains(QLatin1String(" WARN ")) || line.contains(QLatin1String("ERROR ")), qPrintable(line));
    }
    QVERIFY(log->toPlainText().contains(QLatin1String("Skill 'needy' missing dependencies")));
    QVERIFY(!log->toPlainText().contains(QLatin1String("Loaded skill")));
    level->setCurrentIndex(0);
    QVERIFY(log->toPlainText().contains(QLatin1String("Loaded skill: vexil-cmd")));
  }

  void closingTheWindowEndsTheHostThroughItsInput() {
    auto window = openWindow();
    const qint64 pid = window->client()->processId();
    QVERIFY(pid > 0);
    QVERIFY(test_support::process_alive(static_cast<long>(pid)));
    QSignalSpy ended(window->client(), &HostClient::hostFinished);
    QVERIFY(window->close());
    // Closing does not wait for the host.
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 30000);
    QCOMPARE(ended.at(0).at(1).toInt(), int(QProcess::NormalExit));
    QCOMPARE(ended.at(0).at(0).toInt(), 0);
    QVERIFY(!test_support::process_alive(static_cast<long>(pid)));
  }

  // A widget that owns its client, as Qt code does: deleting it emits
  // nothing into it (its slots would run on a half-destroyed object), and
  // the host ends.
  void widgetOwnedClientIsDeletedQuietly() {
    auto late = std::make_shared<std::vector<QString>>();
    auto gone = std::make_shared<bool>(false);
    auto* owner = new Owner(gone);
    auto* client = new HostClient(owner);
    client->setProgram(binPath(QStringLiteral("qt_fake_host")));
    client->setStopTimeout(20000);
    auto note = [late, gone](const QString& what) {
      if (*gone) late->push_back(what);
    };
    connect(client, &HostClient::stateChanged, owner, [note] { note(QStringLiteral("stateChanged")); });
    connect(client, &HostClient::hostFinished, owner, [note] { note(QStringLiteral("hostFinished")); });
    connect(client, &HostClient::finished, owner, [note] { note(QStringLiteral("finished")); });
    client->start();
    QVERIFY(waitReady(*client));
    // The stand-in never answers it in concurrent mode.
    Tallowfen::HostReply* held = client->callTool(QStringLiteral("hold"));
    connect(held, &Tallowfen::HostReply::finished, owner, [note] { note(QStringLiteral("reply finished")); });
    QTest::qWait(100);
    const qint64 pid = client->processId();
    QVERIFY(pid > 0);
    QElapsedTimer timer;
    timer.start();
    delete owner;
    // Deleting never waits for the host; the host ends after it.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(*late, std::vector<QString>());
    QTRY_VERIFY_WITH_TIMEOUT(!test_support::process_alive(static_cast<long>(pid)), 10000);
    QCOMPARE(*late, std::vector<QString>());
  }

  // Restart in a call: the window does not wait; the host is ended after
  // the stop time-out with the command it runs, and starts again.
  void restartDuringACallDoesNotWait() {
    auto window = openWindow();
    HostClient* client = window->client();
    client->setStopTimeout(500);
    const QString marker = QStringLiteral("sleep 62.%1").arg(QCoreApplication::applicationPid());
    clickTool(*window, "run_command");
    QTest::keyClicks(child<QLineEdit>(*window, "field:command"), marker);
    QTest::mouseClick(child<QPushButton>(*window, "runButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!processesWith(marker).isEmpty(), 20000);
    QSignalSpy ready(client, &HostClient::capabilitiesReady);
    QTest::mouseClick(child<QPushButton>(*window, "restartButton"), Qt::LeftButton);
    QCOMPARE(client->state(), HostClient::State::Stopping);
    QVERIFY(ready.wait(30000));
    QTRY_COMPARE_WITH_TIMEOUT(processesWith(marker), QStringList(), 10000);
    const QString log = child<QPlainTextEdit>(*window, "log")->toPlainText();
    QVERIFY2(!log.contains(QLatin1String("crashed")), qPrintable(log.right(2000)));
    // A serial host is still in the call when the time-out comes; one in
    // concurrent mode may end before it.
    QVERIFY(log.contains(QLatin1String("console: the host was ended after its stop time-out")) ||
            log.contains(QLatin1String("console: the host stopped")));
  }

  void argumentForm_data() {
    QTest::addColumn<QByteArray>("schema");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("input");         // text typed, or the choice made
    QTest::addColumn<QByteArray>("arguments");  // expected, or empty when `error` is expected
    QTest::addColumn<QString>("error");
    const QByteArray all = R"({"properties":{"s":{"type":"string"},"i":{"type":"integer"},"n":{"type":"number"},
        "b":{"type":"boolean"},"j":{"type":"array"},"r":{"type":"string"}},"required":["r"],"type":"object"})";
    QTest::newRow("a required field left empty") << all << "s"
                                                 << "x" << QByteArray() << "r is required";
    QTest::newRow("text") << all << "r"
                          << "a b" << QByteArray(R"({"r":"a b"})") << QString();
    QTest::newRow("a large integer stays exact")
        << all << "i"
        << "9007199254740993" << QByteArray(R"({"i":9007199254740993,"r":"x"})") << QString();
    QTest::newRow("a number") << all << "n"
                              << "1.5" << QByteArray(R"({"n":1.5,"r":"x"})") << QString();
    QTest::newRow("not a number") << all << "n"
                                  << "abc" << QByteArray() << "n: a number is expected";
    QTest::newRow("true") << all << "b"
                          << "true" << QByteArray(R"({"b":true,"r":"x"})") << QString();
    QTest::newRow("false") << all << "b"
                           << "false" << QByteArray(R"({"b":false,"r":"x"})") << QString();
    QTest::newRow("JSON for the rest") << all << "j"
                                       << R"([1,{"k":null}])" << QByteArray(R"({"j":[1,{"k":null}],"r":"x"})")
                                       << QString();
    QTest::newRow("JSON that does not read") << all << "j"
                                             << "[1," << QByteArray() << "j: ";
    const QByteArray choices = R"({"properties":{"b":{"type":"boolean"},"e":{"enum":["low","high",3]},
        "r":{"type":"string"}},"required":["b","r"],"type":"object"})";
    QTest::newRow("a required boolean is not chosen for the user") << choices << "r"
                                                                   << "x" << QByteArray() << "b is required";
    QTest::newRow("a required boolean chosen") << choices << "b"
                                               << "false" << QByteArray(R"({"b":false,"r":"x"})") << QString();
    QTest::newRow("an enum's choice") << choices << "e"
                                      << "\"high\"" << QByteArray() << "b is required";
    const QByteArray none = R"({"type":"object"})";
    QTest::newRow("no properties: the whole object") << none << ""
                                                     << R"({"k":1})" << QByteArray(R"({"k":1})") << QString();
    QTest::newRow("no properties: not an object") << none << ""
                                                  << "[1]" << QByteArray() << "arguments: a JSON object is expected";
  }

  void argumentForm() {
    QFETCH(QByteArray, schema);
    QFETCH(QString, field);
    QFETCH(QString, input);
    QFETCH(QByteArray, arguments);
    QFETCH(QString, error);
    ArgumentForm form;
    form.setSchema(QJsonDocument::fromJson(schema).object());
    if (auto* required = qobject_cast<QLineEdit*>(form.field("r")); required && field != QLatin1String("r")) {
      if (!error.endsWith(QLatin1String("is required"))) required->setText("x");
    }
    QWidget* widget = form.field(field);
    QVERIFY(widget);
    if (auto* choice = qobject_cast<QComboBox*>(widget)) {
      QCOMPARE(choice->currentIndex(), 0);
      QVERIFY(choice->currentText() == QLatin1String("(not set)") ||
              choice->currentText() == QLatin1String("(choose)"));
      choice->setCurrentText(input);
      QCOMPARE(choice->currentText(), input);
    } else {
      qobject_cast<QLineEdit*>(widget)->setText(input);
    }
    QString problem;
    const QJsonObject result = form.arguments(&problem);
    if (arguments.isEmpty()) {
      QVERIFY2(problem.startsWith(error) && !problem.isEmpty(), qPrintable(problem));
      QVERIFY(result.isEmpty());
    } else {
      QCOMPARE(problem, QString());
      QCOMPARE(compact(result), arguments);
    }
  }

  std::unique_ptr<ConsoleWindow> openOnTheStandIn() {
    qputenv("FAKE_HOST_MODE", "console");
    auto window =
        std::make_unique<ConsoleWindow>(binPath(QStringLiteral("qt_fake_host")), QStringList{m_skills.path()});
    qunsetenv("FAKE_HOST_MODE");
    window->show();
    if (!waitReady(*window->client())) qFatal("the stand-in did not report its tools");
    return window;
  }

  // Closing the window with calls running: nothing the host started is
  // left 2 s after the window has gone, the commands that vexil-cmd runs in
  // groups of their own included. Running calls are named by their tool
  // and first argument.
  void closingWithCallsRunningLeavesNothing_data() {
    QTest::addColumn<int>("calls");
    QTest::newRow("one call") << 1;
    QTest::newRow("two calls") << 2;
    QTest::newRow("three calls") << 3;
  }

  void closingWithCallsRunningLeavesNothing() {
    QFETCH(int, calls);
    const QString marker = QStringLiteral("sleep 63.%1").arg(QCoreApplication::applicationPid());
    auto window = openWindow();
    clickTool(*window, "run_command");
    auto* command = child<QLineEdit>(*window, "field:command");
    for (int i = 0; i < calls; ++i) {
      command->setText(marker + QString::number(i));
      QTest::mouseClick(child<QPushButton>(*window, "runButton"), Qt::LeftButton);
    }
    auto* running = child<QTreeWidget>(*window, "runningCalls");
    QCOMPARE(running->topLevelItem(0)->text(0), QStringLiteral("run_command: %1").arg(marker + QLatin1Char('0')));
    // vexil-cmd takes one request at a time: the later calls wait.
    for (int i = 1; i < calls; ++i) {
      QCOMPARE(running->topLevelItem(i)->data(1, Qt::UserRole).toString(), QStringLiteral("waiting"));
      QVERIFY(running->topLevelItem(i)->text(1).startsWith(QLatin1String("waiting")));
    }
    QCOMPARE(running->topLevelItem(0)->data(1, Qt::UserRole).toString(), QStringLiteral("running"));
    QTRY_VERIFY_WITH_TIMEOUT(!processesWith(marker).isEmpty(), 20000);
    const qint64 host = window->client()->processId();
    QVERIFY(window->close());
    window.reset();
    QElapsedTimer timer;
    timer.start();
    QTRY_COMPARE_WITH_TIMEOUT(processesWith(marker), QStringList(), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(!test_support::process_alive(static_cast<long>(host)), 2000);
    qInfo() << calls << "call(s): tree gone after" << timer.elapsed() << "ms";
  }

  // A 20 MiB result in one line: the window keeps answering (no gap over
  // 200 ms between timer ticks), shows the first part, says the size and
  // can save the whole.
  void aHugeResultNeverFreezesTheWindow() {
    auto window = openOnTheStandIn();
    clickTool(*window, "run_command");
    const int size = 20 << 20;
    QTest::keyClicks(child<QLineEdit>(*window, "field:command"), QStringLiteral("xline %1").arg(size));
    StallMeter meter;
    QSignalSpy shown(window.get(), &ConsoleWindow::resultShown);
    meter.start();
    QTest::mouseClick(child<QPushButton>(*window, "runButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 60000);
    QTest::qWait(300);
    meter.stop();
    qInfo() << "longest gap" << meter.longestCpuMs() << "ms of the window's thread," << meter.longestWallMs()
            << "ms on the clock";
    QVERIFY2(meter.longestCpuMs() <= StallMeter::boundMs(200), qPrintable(QString::number(meter.longestCpuMs())));
    QCOMPARE(child<QPlainTextEdit>(*window, "result")->toPlainText(), QString(ConsoleWindow::k_partChars, u'x'));
    QVERIFY2(child<QLabel>(*window, "resultSummary")->text().contains(QString::number(size)),
             qPrintable(child<QLabel>(*window, "resultSummary")->text()));
    QVERIFY(child<QPushButton>(*window, "saveResult")->isEnabled());
  }

  // The host's word on a skill's server shows in the skill's row, with
  // what it wrote last to standard error.
  void aSkillsStatusIsShown() {
    auto window = openOnTheStandIn();
    QVERIFY(waitFor(window->client()->callTool(QStringLiteral("status")), 20000));
    auto* skills = child<QTreeWidget>(*window, "failedSkills");
    QTRY_COMPARE_WITH_TIMEOUT(skills->topLevelItemCount(), 1, 10000);
    QCOMPARE(skills->topLevelItem(0)->text(0), QStringLiteral("files"));
    QCOMPARE(skills->topLevelItem(0)->text(1), QStringLiteral("restarting"));
    QCOMPARE(skills->topLevelItem(0)->text(2), QStringLiteral("boom"));
  }

  // Restart cancels the calls running and chooses the same tool again.
  void restartCancelsCallsAndKeepsTheTool() {
    auto window = openOnTheStandIn();
    clickTool(*window, "wait_for_lock");
    QTest::mouseClick(child<QPushButton>(*window, "runButton"), Qt::LeftButton);
    QCOMPARE(window->runningCallCount(), 1);
    QSignalSpy ready(window->client(), &HostClient::capabilitiesReady);
    QTest::mouseClick(child<QPushButton>(*window, "restartButton"), Qt::LeftButton);
    QCOMPARE(window->runningCallCount(), 0);
    QVERIFY(ready.wait(20000));
    auto* view = child<QListView>(*window, "tools");
    QTRY_COMPARE_WITH_TIMEOUT(view->currentIndex().data(Tallowfen::ToolListModel::NameRole).toString(),
                              QStringLiteral("wait_for_lock"), 10000);
    QVERIFY(child<QPushButton>(*window, "runButton")->isEnabled());
  }

  // A host that cannot start says why in the log and the status bar.
  void aHostThatCannotStartSaysWhy() {
    ConsoleWindow window(QStringLiteral("/nonexistent/host"), {});
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>(window, "status")
                                 ->text()
                                 .startsWith(QLatin1String("host not running: cannot start /nonexistent/host")),
                             10000);
    QVERIFY(child<QPlainTextEdit>(window, "log")
                ->toPlainText()
                .contains(QLatin1String("console: cannot start /nonexistent/host")));
  }

  // A reload that leaves a skill without its programs says so.
  void aReloadThatLeavesTheSkillUnavailableSaysSo() {
    auto window = openWindow();
    reloadAndWait(*window, "needy", "needy reloaded, still not available");
  }

  // Required fields in the order of the schema's "required" array, then
  // the optional ones.
  void formFieldOrder_data() {
    QTest::addColumn<QByteArray>("schema");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("required as listed, not by name")
        << QByteArray(R"({"properties":{"a":{},"b":{},"m":{},"z":{}},"required":["z","a"]})")
        << QStringList{"z", "a", "b", "m"};
    QTest::newRow("a required name with no property is left out")
        << QByteArray(R"({"properties":{"a":{},"b":{}},"required":["x","b"]})") << QStringList{"b", "a"};
  }

  void formFieldOrder() {
    QFETCH(QByteArray, schema);
    QFETCH(QStringList, order);
    ArgumentForm form;
    form.setSchema(QJsonDocument::fromJson(schema).object());
    QCOMPARE(form.fieldNames(), order);
  }

  // The running calls' columns all have headers, the Cancel one too; the
  // splitters' positions are kept for the next window.
  void headersAndARememberedLayout() {
    QList<int> moved;
    {
      auto window = openOnTheStandIn();
      auto* running = child<QTreeWidget>(*window, "runningCalls");
      QCOMPARE(running->headerItem()->text(3), QStringLiteral("Cancel"));
      auto* top = child<QSplitter>(*window, "topSplitter");
      QVERIFY(top->sizes().at(1) > 2 * top->sizes().at(0));
      moved = {top->sizes().at(0) + 100, top->sizes().at(1) - 100};
      top->setSizes(moved);
      moved = top->sizes();
      QVERIFY(window->close());
    }
    auto window = openOnTheStandIn();
    QCOMPARE(child<QSplitter>(*window, "topSplitter")->sizes(), moved);
    QSettings().remove(QStringLiteral("console"));
  }

  // Last: the window after a short session, for a reviewer to look at: a
  // command's readable result and two calls running, one with progress. On
  // the host stand-in, which speaks the concurrent mode.
  void screenshot() {
    qputenv("FAKE_HOST_MODE", "console");
    auto window =
        std::make_unique<ConsoleWindow>(binPath(QStringLiteral("qt_fake_host")), QStringList{m_skills.path()});
    qunsetenv("FAKE_HOST_MODE");
    window->show();
    QVERIFY(waitReady(*window->client()));
    clickTool(*window, "run_command");
    QTest::keyClicks(child<QLineEdit>(*window, "field:command"), "echo hello from the Skill Console");
    runAndWait(*window);
    QCOMPARE(child<QPlainTextEdit>(*window, "result")->toPlainText(), QStringLiteral("hello from the Skill Console\n"));
    for (const char* tool : {"index_files", "wait_for_lock"}) {
      clickTool(*window, QString::fromLatin1(tool));
      QTest::mouseClick(child<QPushButton>(*window, "runButton"), Qt::LeftButton);
    }
    QCOMPARE(window->runningCallCount(), 2);
    auto* running = child<QTreeWidget>(*window, "runningCalls");
    auto* bar = qobject_cast<QProgressBar*>(running->itemWidget(running->topLevelItem(0), 2));
    QVERIFY(bar);
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 300, 10000);
    QTest::qWait(600);                                          // the running times tick
    child<QComboBox>(*window, "logLevel")->setCurrentIndex(2);  // INFO and above
    const QString path = QStringLiteral(TEST_BUILD_DIR "/qt-console-screenshot.png");
    QFile::remove(path);
    QVERIFY(window->grab().save(path));
    QImage saved(path);
    QCOMPARE(saved.size(), window->size());
    // Cancel ends a running call.
    QSignalSpy shown(window.get(), &ConsoleWindow::resultShown);
    QTest::mouseClick(qobject_cast<QPushButton*>(running->itemWidget(running->topLevelItem(1), 3)), Qt::LeftButton);
    QCOMPARE(window->runningCallCount(), 1);
    QCOMPARE(child<QPlainTextEdit>(*window, "result")->toPlainText(), QStringLiteral("Error: tool call cancelled"));
  }
};

QTEST_MAIN(ConsoleTest)
#include "console_test.moc"
