// The Skill Console driven through its widgets, against the real host with
// vexil-cmd and scripted skills; ends with a screenshot of a session.

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <memory>

#include "argumentform.h"
#include "consolewindow.h"
#include "qt_test_support.h"
#include "test_support.h"

using Tallowfen::ArgumentForm;
using Tallowfen::ConsoleWindow;
using Tallowfen::HostClient;
using namespace QtTestSupport;

class ConsoleTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir m_skills;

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

  static void runAndWait(ConsoleWindow& window) {
    auto* run = child<QPushButton>(window, "runButton");
    QVERIFY(run->isEnabled());
    QTest::mouseClick(run, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(run->isEnabled(), 60000);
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

    QTest::keyClicks(child<QLineEdit>(*window, "field:command"), "echo typed into the form");
    runAndWait(*window);
    const QString result = child<QPlainTextEdit>(*window, "result")->toPlainText();
    const QJsonObject output = QJsonDocument::fromJson(result.toUtf8()).object();
    QVERIFY2(!output.isEmpty(), qPrintable(result));
    QCOMPARE(output.value("stdout").toString(), QStringLiteral("typed into the form\n"));
    QCOMPARE(output.value("exit_code").toInt(-1), 0);
    QVERIFY(
        QRegularExpression("^run_command took \\d+ ms$").match(child<QLabel>(*window, "elapsed")->text()).hasMatch());

    // A failing command is a result too; an unknown tool name is an error.
    auto* command = child<QLineEdit>(*window, "field:command");
    command->clear();
    QTest::keyClicks(command, "exit 3");
    runAndWait(*window);
    const QJsonObject failed =
        QJsonDocument::fromJson(child<QPlainTextEdit>(*window, "result")->toPlainText().toUtf8()).object();
    QCOMPARE(failed.value("exit_code").toInt(-1), 3);
  }

  void aFailedSkillShowsItsMissingPrograms() {
    auto window = openWindow();
    QTreeWidgetItem* row = child<QTreeWidget>(*window, "failedSkills")->topLevelItem(0);
    QCOMPARE(row->text(0), QStringLiteral("needy"));
    QCOMPARE(row->text(1), QStringLiteral("missing_deps"));
    QCOMPARE(row->text(2), QStringLiteral("no-such-prog-1, no-such-prog-2"));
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
    const qint64 pid = window->client()->process()->processId();
    QVERIFY(pid > 0);
    QVERIFY(test_support::process_alive(static_cast<long>(pid)));
    QSignalSpy ended(window->client(), &HostClient::hostFinished);
    QVERIFY(window->close());
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(1).toInt(), int(QProcess::NormalExit));
    QCOMPARE(ended.at(0).at(0).toInt(), 0);
    QVERIFY(!test_support::process_alive(static_cast<long>(pid)));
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
      QCOMPARE(choice->currentText(), QStringLiteral("(not set)"));
      choice->setCurrentText(input);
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

  // Last: the window after a short session, for a reviewer to look at.
  void screenshot() {
    auto window = openWindow();
    clickTool(*window, "run_command");
    QTest::keyClicks(child<QLineEdit>(*window, "field:command"), "echo hello from the Skill Console; uname -s");
    QTest::keyClicks(child<QLineEdit>(*window, "field:timeout_secs"), "10");
    runAndWait(*window);
    QVERIFY(child<QPlainTextEdit>(*window, "result")->toPlainText().contains(QLatin1String("hello from the")));
    child<QComboBox>(*window, "logLevel")->setCurrentIndex(2);  // INFO and above
    const QString path = QStringLiteral(TEST_BUILD_DIR "/qt-console-screenshot.png");
    QFile::remove(path);
    QVERIFY(window->grab().save(path));
    QImage saved(path);
    QCOMPARE(saved.size(), window->size());
  }
};

QTEST_MAIN(ConsoleTest)
#include "console_test.moc"
