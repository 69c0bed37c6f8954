// The Qt client against the real host (with vexil-cmd and the scripted MCP
// server as skill servers) and against a host stand-in that misbehaves.

#include <signal.h>
#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "qt_test_support.h"
#include "tallowfen_qt/hostclient.h"
#include "tallowfen_qt/logline.h"

using Tallowfen::HostClient;
using Tallowfen::HostReply;
using Tallowfen::LogLine;
using namespace QtTestSupport;

// An application's own category of this name links beside the client's.
Q_LOGGING_CATEGORY(lcHostClient, "tallowfen.test")

namespace {

// How often each reply finished, and that the client's finished(HostReply*)
// followed each.
struct FinishCounter {
  std::map<HostReply*, int> replies;
  std::map<HostReply*, int> client;
  void watch(HostClient& owner, HostReply* reply) {
    replies[reply];
    QObject::connect(reply, &HostReply::finished, reply, [this, reply] { ++replies[reply]; });
    QObject::connect(&owner, &HostClient::finished, reply, [this, reply](HostReply* done) {
      if (done == reply) ++client[reply];
    });
  }
  bool eachOnce() const {
    for (const auto& [reply, count] : replies) {
      if (count != 1 || client.count(reply) == 0 || client.at(reply) != 1) return false;
    }
    return true;
  }
};

QStringList toolNames(const QJsonArray& tools) {
  QStringList names;
  for (const QJsonValue& tool : tools) names << tool.toObject().value(QLatin1String("name")).toString();
  return names;
}

QStringList modelNames(const HostClient& client) { return toolNames(client.toolModel()->tools()); }

// Args nested `levels` deep: {"a":{"a":...{}}}.
QJsonObject nested(int levels) {
  QJsonObject object;
  for (int i = 1; i < levels; ++i) object = QJsonObject{{QStringLiteral("a"), object}};
  return object;
}

}  // namespace

class HostClientTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir m_skills;

  std::unique_ptr<HostClient> makeClient(const QStringList& dirs, const QString& program = hostPath()) {
    auto client = std::make_unique<HostClient>();
    client->setProgram(program);
    client->setSkillsDirs(dirs);
    client->setStopTimeout(20000);
    return client;
  }

  // On the command line of every stand-in host this test starts (which
  // ignores its arguments), so that its hosts are told from those of a test
  // running beside it.
  const QString m_fakeHostMark = QStringLiteral("host-client-test-%1").arg(QCoreApplication::applicationPid());

  std::unique_ptr<HostClient> fakeHost(const QString& mode) {
    auto client = makeClient({m_fakeHostMark}, binPath(QStringLiteral("qt_fake_host")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FAKE_HOST_MODE"), mode);
    client->setProcessEnvironment(environment);
    return client;
  }

 private slots:
  void initTestCase() {
    QVERIFY(m_skills.isValid());
    makeFakeSkill(m_skills.path(), "alpha", {"echo", "error_reply", "no_content", "sleep"});
    makeNeedySkill(m_skills.path(), "needy");
    makeFakeSkill(m_skills.path(), "broken", {"x"}, "init_error");
  }

  void firstReport() {
    auto client = makeClient({repoSkills(), m_skills.path()});
    QSignalSpy ready(client.get(), &HostClient::capabilitiesReady);
    QSignalSpy failed(client.get(), &HostClient::skillLoadFailed);
    client->start();
    QVERIFY(ready.wait(60000));
    QStringList names = toolNames(ready.at(0).at(0).toJsonArray());
    names.sort();
    QCOMPARE(names, QStringList({"echo", "error_reply", "no_content", "run_command", "sleep"}));
    QStringList shown = modelNames(*client);
    shown.sort();
    QCOMPARE(shown, names);
    const QModelIndex first = client->toolModel()->index(client->toolModel()->rowOf(QStringLiteral("run_command")));
    QVERIFY(first.data(Tallowfen::ToolListModel::DescriptionRole).toString().contains(QLatin1String("shell command")));
    QVERIFY(first.data(Tallowfen::ToolListModel::InputSchemaRole)
                .toJsonObject()
                .value(QLatin1String("properties"))
                .toObject()
                .contains(QLatin1String("command")));
    // The failures follow the first line at once, in the order of the scan.
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 2, 10000);
    QMap<QString, QStringList> missing;
    QMap<QString, QString> reasons;
    for (const auto& signal : failed) {
      reasons[signal.at(0).toString()] = signal.at(1).toString();
      missing[signal.at(0).toString()] = signal.at(2).toStringList();
    }
    QCOMPARE(reasons.value(QStringLiteral("needy")), QStringLiteral("missing_deps"));
    QCOMPARE(missing.value(QStringLiteral("needy")), QStringList({"no-such-prog-1", "no-such-prog-2"}));
    QCOMPARE(reasons.value(QStringLiteral("broken")), QStringLiteral("start_failed"));
    QCOMPARE(missing.value(QStringLiteral("broken")), QStringList());
    QCOMPARE(client->skillFailures().size(), 2);
  }

  void replies_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("error");      // expected error, or null for success
    QTest::addColumn<QJsonValue>("result");  // expected result when it is checked whole
    const QJsonValue unchecked(QJsonValue::Undefined);

    QTest::newRow("vexil-cmd runs a command")
        << "toolCall"
        << "run_command" << QJsonObject{{"command", "echo hello"}} << QString() << unchecked;
    // The fake server's echo returns its args as compact text: exactly what
    // the host got, so numbers and text must come through unchanged.
    const QJsonObject args{{"big", qint64(9007199254740993LL)},
                           {"least", std::numeric_limits<qint64>::min()},
                           {"tenth", 0.1},
                           {"huge", 1e300},
                           {"text", QString::fromUtf8("ünïcödé \xF0\x9F\x8C\x8A \"q\" \\ \n")}};
    QTest::newRow("arguments round-trip") << "toolCall"
                                          << "echo" << args << QString() << unchecked;
    QTest::newRow("a result without content is the whole object")
        << "toolCall"
        << "no_content" << QJsonObject() << QString()
        << QJsonValue(QJsonObject{{"content", "not an array"}, {"value", 42}});
    QTest::newRow("the server's error") << "toolCall"
                                        << "error_reply" << QJsonObject()
                                        << R"(MCP error: {"code":-32000,"message":"tool exploded"})" << unchecked;
    QTest::newRow("a tool nobody offers") << "toolCall"
                                          << "nope" << QJsonObject() << "unknown tool: nope" << unchecked;
    QTest::newRow("a type the host does not know")
        << "bogusType"
        << "" << QJsonObject() << "unknown message type: bogusType" << unchecked;
    QTest::newRow("a skill no folder holds") << "reloadSkill"
                                             << "ghost" << QJsonObject() << "skill 'ghost' not found" << unchecked;
  }

  void replies() {
    QFETCH(QString, type);
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(QString, error);
    QFETCH(QJsonValue, result);
    auto client = makeClient({repoSkills(), m_skills.path()});
    client->start();
    HostReply* reply = type == QLatin1String("toolCall")      ? client->callTool(tool, args)
                       : type == QLatin1String("reloadSkill") ? client->reloadSkill(tool)
                                                              : client->sendRequest(type);
    QVERIFY(!reply->isFinished());
    QVERIFY(waitFor(reply));
    QCOMPARE(reply->errorString(), error);
    QCOMPARE(reply->hasError(), !error.isNull());
    if (!result.isUndefined()) QCOMPARE(reply->result(), result);
    if (tool == QLatin1String("echo")) {
      QCOMPARE(QJsonDocument::fromJson(reply->result().toString().toUtf8()).object(), args);
    }
    if (tool == QLatin1String("run_command")) {
      const QJsonObject output = QJsonDocument::fromJson(reply->resultText().toUtf8()).object();
      QCOMPARE(output.value(QLatin1String("stdout")).toString(), QStringLiteral("hello\n"));
      QCOMPARE(output.value(QLatin1String("exit_code")).toInt(-1), 0);
    }
  }

  void listToolsAnswersWithTheDescriptors() {
    auto client = makeClient({m_skills.path()});
    client->start();
    HostReply* reply = client->listTools();
    QVERIFY(waitFor(reply));
    QVERIFY(!reply->hasError());
    QCOMPARE(reply->tools(), client->toolModel()->tools());
    QCOMPARE(reply->tools().size(), 4);
  }

  void reloadThatChangesTheTools() {
    QTemporaryDir dir;
    makeFakeSkill(dir.path(), "gamma", {"g1", "g2"});
    auto client = makeClient({dir.path()});
    std::vector<QString> events;
    connect(client.get(), &HostClient::skillLoadFailed, this,
            [&](const QString& skill, const QString& reason) { events.push_back("failed " + skill + " " + reason); });
    QSignalSpy changed(client.get(), &HostClient::capabilitiesChanged);
    client->start();
    QVERIFY(waitReady(*client));
    QCOMPARE(modelNames(*client), QStringList({"g1", "g2"}));

    makeFakeSkill(dir.path(), "gamma", {"g2", "g3"});
    HostReply* reply = client->reloadSkill(QStringLiteral("gamma"));
    QVERIFY(waitFor(reply));
    QCOMPARE(reply->result(), QJsonValue(QStringLiteral("ok")));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 10000);
    QCOMPARE(toolNames(changed.at(0).at(0).toJsonArray()), QStringList({"g3"}));
    QCOMPARE(toolNames(changed.at(0).at(1).toJsonArray()), QStringList({"g1"}));
    QCOMPARE(modelNames(*client), QStringList({"g2", "g3"}));

    // Now its server cannot start: toolError, then the failure record, and
    // its tools are gone from the model.
    makeFakeSkill(dir.path(), "gamma", {"g2", "g3"}, "init_error");
    reply = client->reloadSkill(QStringLiteral("gamma"));
    connect(reply, &HostReply::finished, this, [&, reply] { events.push_back("reply " + reply->errorString()); });
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 10000);
    QCOMPARE(events, std::vector<QString>({R"(reply MCP error: {"code":-32603,"message":"cannot initialize"})",
                                           "failed gamma start_failed"}));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).toJsonArray(), QJsonArray());
    QCOMPARE(toolNames(changed.at(1).at(1).toJsonArray()), QStringList({"g2", "g3"}));
    QCOMPARE(client->toolModel()->rowCount(), 0);
  }

  void aThousandPipelinedCalls() {
    auto client = makeClient({m_skills.path()});
    // In serial mode the host answers in request order.
    client->setConcurrent(false);
    client->start();
    std::vector<HostReply*> replies;
    std::vector<qint64> order;
    for (int i = 0; i < 1000; ++i) {
      HostReply* reply = client->callTool(QStringLiteral("echo"), QJsonObject{{"i", i}});
      connect(reply, &HostReply::finished, this, [&order, reply] { order.push_back(reply->id()); });
      replies.push_back(reply);
    }
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), std::size_t{1000}, 120000);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      QCOMPARE(order[i], replies[i]->id());
      QVERIFY2(!replies[i]->hasError(), qPrintable(replies[i]->errorString()));
      QCOMPARE(replies[i]->result().toString(), QStringLiteral("{\"i\":%1}").arg(i));
    }
  }

  void hostEndsWithRequestsPending_data() {
    QTest::addColumn<QString>("mode");  // a stand-in's mode, or "kill" for the real host
    QTest::addColumn<int>("answered");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<int>("exitCode");  // -1: not checked
    QTest::newRow("the host crashes") << "crash_after" << 1 << int(QProcess::CrashExit) << -1;
    QTest::newRow("the host exits") << "exit_after" << 1 << int(QProcess::NormalExit) << 7;
    QTest::newRow("the real host is killed in a call") << "kill" << 0 << int(QProcess::CrashExit) << -1;
  }

  void hostEndsWithRequestsPending() {
    QFETCH(QString, mode);
    QFETCH(int, answered);
    QFETCH(int, exitStatus);
    QFETCH(int, exitCode);
    auto client = mode == QLatin1String("kill") ? makeClient({m_skills.path()}) : fakeHost(mode);
    // In serial mode the real host reads nothing more while the call runs,
    // so every later request is still pending when it is killed.
    if (mode == QLatin1String("kill")) client->setConcurrent(false);
    QSignalSpy ended(client.get(), &HostClient::hostFinished);
    client->start();
    QVERIFY(waitReady(*client));
    std::vector<HostReply*> replies;
    if (mode == QLatin1String("kill")) {
      replies.push_back(client->callTool(QStringLiteral("sleep"), QJsonObject{{"ms", 5000}}));
    } else {
      replies.push_back(client->callTool(QStringLiteral("first")));
    }
    replies.push_back(client->callTool(QStringLiteral("second")));
    replies.push_back(client->listTools());
    if (mode == QLatin1String("kill")) {
      QTest::qWait(300);
      QCOMPARE(
          QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-KILL"), QString::number(client->processId())}),
          0);
    }
    QVERIFY(ended.wait(30000));
    QCOMPARE(ended.at(0).at(1).toInt(), exitStatus);
    if (exitCode >= 0) QCOMPARE(ended.at(0).at(0).toInt(), exitCode);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      QVERIFY(replies[i]->isFinished());
      if (static_cast<int>(i) < answered) {
        QCOMPARE(replies[i]->result(), QJsonValue(QStringLiteral("first")));
      } else {
        QCOMPARE(replies[i]->errorString(), HostReply::hostEndedError());
      }
    }
    QCOMPARE(client->state(), HostClient::State::NotRunning);
    // A request after the end fails too, after the call returned.
    HostReply* late = client->listTools();
    QVERIFY(!late->isFinished());
    QVERIFY(waitFor(late, 5000));
    QCOMPARE(late->errorString(), QStringLiteral("host not running"));
  }

  void linesTheClientCannotReadAreDropped() {
    auto client = fakeHost(QStringLiteral("garbage"));
    QSignalSpy problems(client.get(), &HostClient::protocolError);
    client->start();
    HostReply* first = client->callTool(QStringLiteral("one"));
    HostReply* second = client->callTool(QStringLiteral("two"));
    QVERIFY(waitFor(second));
    // The line with id 1 and bad bytes was not taken for the first reply,
    // nor the reply to an id never asked for either of them.
    QCOMPARE(first->result(), QJsonValue(QStringLiteral("one")));
    QCOMPARE(second->result(), QJsonValue(QStringLiteral("two")));
    QCOMPARE(problems.count(), 8);
    const QStringList expected{"not UTF-8", "not a JSON object", "reply out of order", "message of unknown type"};
    for (int i = 0; i < problems.count(); ++i) {
      const QString problem = problems.at(i).at(0).toString();
      QVERIFY2(problem.contains(expected.at(i % 4)), qPrintable(problem));
    }
  }

  void requestsBeforeTheFirstLineWait_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("the real host") << "";
    QTest::newRow("a host slow to start") << "slow_start";
  }

  void requestsBeforeTheFirstLineWait() {
    QFETCH(QString, mode);
    auto client = mode.isEmpty() ? makeClient({m_skills.path()}) : fakeHost(mode);
    bool ready = false;
    connect(client.get(), &HostClient::capabilitiesReady, this, [&] { ready = true; });
    client->start();
    HostReply* call = client->callTool(QStringLiteral("echo"), QJsonObject{{"early", true}});
    HostReply* list = client->listTools();
    QVERIFY(waitFor(list));
    QVERIFY(ready);
    // A host in concurrent mode may answer the list before the call.
    QVERIFY(waitFor(call));
    QVERIFY2(!call->hasError(), qPrintable(call->errorString()));
    // The stand-in answers "written early" when input came before its
    // first line.
    QCOMPARE(call->result().toString(), mode.isEmpty() ? QStringLiteral("{\"early\":true}") : QStringLiteral("echo"));
    QVERIFY(!list->hasError());
  }

  void requestsTheHostCouldNotReadAreRefused_data() {
    QTest::addColumn<QJsonValue>("args");
    QTest::addColumn<QString>("error");
    QTest::newRow("a lone surrogate") << QJsonValue(QJsonObject{{"s", QString(QChar(0xD800))}})
                                      << "request not sent: it holds text that is not valid Unicode";
    QTest::newRow("a lone surrogate in a key") << QJsonValue(QJsonObject{{QString(QChar(0xDC00)), 1}})
                                               << "request not sent: it holds a key that is not valid Unicode";
    QTest::newRow("not a number") << QJsonValue(QJsonArray{std::nan("")})
                                  << "request not sent: it holds a number JSON cannot hold";
    QTest::newRow("infinity") << QJsonValue(QJsonObject{{"x", std::numeric_limits<double>::infinity()}})
                              << "request not sent: it holds a number JSON cannot hold";
    QTest::newRow("128 levels") << QJsonValue(nested(127))
                                << "request not sent: it holds nesting deeper than 127 levels";
    // Read by the host, which answers that no skill offers the tool.
    QTest::newRow("127 levels") << QJsonValue(nested(126)) << "unknown tool: nope";
  }

  void requestsTheHostCouldNotReadAreRefused() {
    QFETCH(QJsonValue, args);
    QFETCH(QString, error);
    auto client = makeClient({m_skills.path()});
    client->start();
    HostReply* refused = client->callTool(QStringLiteral("nope"), args);
    HostReply* after = client->callTool(QStringLiteral("echo"), QJsonObject{{"after", 1}});
    QVERIFY(!refused->isFinished());
    QVERIFY(waitFor(after));
    QVERIFY(refused->isFinished());
    QCOMPARE(refused->errorString(), error);
    // The session stays in step: the next call gets its own answer.
    QCOMPARE(after->result().toString(), QStringLiteral("{\"after\":1}"));
  }

  void aHostThatCannotStart_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no such program") << QStringLiteral(TEST_BIN_DIR "/no-such-host") << "No such file or directory";
    QTest::newRow("not executable") << QStringLiteral(TEST_SOURCE_DIR "/README.md") << "Permission denied";
  }

  void aHostThatCannotStart() {
    QFETCH(QString, program);
    QFETCH(QString, reason);
    auto client = makeClient({}, program);
    QSignalSpy errors(client.get(), &HostClient::errorOccurred);
    HostReply* early = client->listTools();
    client->start();
    HostReply* reply = client->listTools();
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 10000);
    const QString message = errors.at(0).at(0).toString();
    QVERIFY2(message.contains(program) && message.contains(reason), qPrintable(message));
    QVERIFY(waitFor(reply, 5000));
    QCOMPARE(reply->errorString(), message);
    QCOMPARE(client->state(), HostClient::State::NotRunning);
    QVERIFY(waitFor(early, 5000));
    QCOMPARE(early->errorString(), QStringLiteral("host not running"));
  }

  void stopClosesTheInput_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<int>("stopTimeout");
    // Time enough for a loaded machine: the host is not killed.
    QTest::newRow("the host ends at end of input") << "" << int(QProcess::NormalExit) << 20000;
    QTest::newRow("a host that ignores it is killed after the time-out")
        << "ignore_eof" << int(QProcess::CrashExit) << 500;
  }

  void stopClosesTheInput() {
    QFETCH(QString, mode);
    QFETCH(int, exitStatus);
    QFETCH(int, stopTimeout);
    auto client = mode.isEmpty() ? makeClient({m_skills.path()}) : fakeHost(mode);
    client->setStopTimeout(stopTimeout);
    QSignalSpy ended(client.get(), &HostClient::hostFinished);
    QSignalSpy log(client.get(), &HostClient::logLineReceived);
    client->start();
    QVERIFY(waitReady(*client));
    // A call in hand is still answered before the host ends.
    HostReply* call = client->callTool(QStringLiteral("echo"), QJsonObject{{"last", 1}});
    client->stop();
    QCOMPARE(client->state(), HostClient::State::Stopping);
    QVERIFY(ended.wait(30000));
    QCOMPARE(ended.at(0).at(1).toInt(), exitStatus);
    QVERIFY(call->isFinished());
    if (mode.isEmpty()) {
      QCOMPARE(ended.at(0).at(0).toInt(), 0);
      QCOMPARE(call->result().toString(), QStringLiteral("{\"last\":1}"));
      bool sawExitLine = false;
      for (const auto& signal : log) {
        const auto line = signal.at(0).value<LogLine>();
        sawExitLine = sawExitLine || (line.structured && line.level == LogLine::Level::Info &&
                                      line.text == QLatin1String("tallowfen-skill-host stdin closed, exiting"));
      }
      QVERIFY(sawExitLine);
    }
  }

  void logLines_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("structured");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("raw");
    QTest::newRow("info") << QByteArray("2026-03-04T05:06:07.123456Z  INFO tallowfen_skill_host: Loaded skill: a")
                          << true << int(LogLine::Level::Info) << "tallowfen_skill_host"
                          << "Loaded skill: a"
                          << "2026-03-04T05:06:07.123456Z  INFO tallowfen_skill_host: Loaded skill: a";
    QTest::newRow("a target with a path and a colon in the text")
        << QByteArray("2026-03-04T05:06:07.000001Z  WARN tallowfen_skill_host::mcp_client: skipped: x: y") << true
        << int(LogLine::Level::Warn) << "tallowfen_skill_host::mcp_client"
        << "skipped: x: y"
        << "2026-03-04T05:06:07.000001Z  WARN tallowfen_skill_host::mcp_client: skipped: x: y";
    QTest::newRow("coloured") << QByteArray(
                                     "\x1b[2m2026-03-04T05:06:07.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
                                     "\x1b[2mvexil_cmd:\x1b[0m it broke")
                              << true << int(LogLine::Level::Error) << "vexil_cmd"
                              << "it broke"
                              << "2026-03-04T05:06:07.123456Z ERROR vexil_cmd: it broke";
    QTest::newRow("trace and debug") << QByteArray("2026-03-04T05:06:07.123456Z TRACE t: a") << true
                                     << int(LogLine::Level::Trace) << "t"
                                     << "a"
                                     << "2026-03-04T05:06:07.123456Z TRACE t: a";
    QTest::newRow("the final error line")
        << QByteArray("Error: stdin is not UTF-8") << false << int(LogLine::Level::Error) << ""
        << ""
        << "Error: stdin is not UTF-8";
    QTest::newRow("a level of the wrong width")
        << QByteArray("2026-03-04T05:06:07.123456Z INFO t: a") << false << int(LogLine::Level::Error) << ""
        << ""
        << "2026-03-04T05:06:07.123456Z INFO t: a";
  }

  void logLines() {
    QFETCH(QByteArray, line);
    QFETCH(bool, structured);
    QFETCH(int, level);
    QFETCH(QString, target);
    QFETCH(QString, text);
    QFETCH(QString, raw);
    const LogLine parsed = LogLine::parse(line);
    QCOMPARE(parsed.structured, structured);
    QCOMPARE(parsed.raw, raw);
    if (!structured) return;
    QCOMPARE(int(parsed.level), level);
    QCOMPARE(parsed.target, target);
    QCOMPARE(parsed.text, text);
    QCOMPARE(parsed.time.date(), QDate(2026, 3, 4));
    QCOMPARE(parsed.time.timeSpec(), Qt::UTC);
  }

  void theHostsLogLinesArrive() {
    auto client = makeClient({repoSkills()});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TALLOWFEN_LOG"), QStringLiteral("debug"));
    environment.remove(QStringLiteral("NO_COLOR"));
    client->setProcessEnvironment(environment);
    QSignalSpy log(client.get(), &HostClient::logLineReceived);
    client->start();
    QVERIFY(waitReady(*client));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          for (const auto& signal : log) {
            const auto line = signal.at(0).value<LogLine>();
            if (line.structured && line.level == LogLine::Level::Info &&
                line.target.startsWith(QLatin1String("tallowfen_skill_host")) &&
                line.text == QLatin1String("Loaded skill: vexil-cmd"))
              return true;
          }
          return false;
        }(),
        10000);
  }

  // Re-entry: a slot of each of the client's signals stops, waits for or
  // restarts the host. Every reply finishes once, no line is handled twice,
  // and a restarted host is used.
  void reentryFromEverySignal_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("action");  // "wait": stopAndWait(); "restart": and start(); "stopStart": stop(); start()
    const QStringList actions{"wait", "restart", "stopStart"};
    for (const QString& action : actions) {
      QTest::addRow("capabilitiesReady, %s", qPrintable(action)) << ""
                                                                 << "capabilitiesReady" << action;
      QTest::addRow("stateChanged to Ready, %s", qPrintable(action)) << ""
                                                                     << "stateChanged" << action;
      QTest::addRow("a reply's finished, %s", qPrintable(action)) << ""
                                                                  << "replyFinished" << action;
      QTest::addRow("the client's finished, %s", qPrintable(action)) << ""
                                                                     << "finished" << action;
      QTest::addRow("protocolError, %s", qPrintable(action)) << "garbage"
                                                             << "protocolError" << action;
      QTest::addRow("logLineReceived, %s", qPrintable(action)) << ""
                                                               << "logLineReceived" << action;
      QTest::addRow("capabilitiesChanged, %s", qPrintable(action)) << ""
                                                                   << "capabilitiesChanged" << action;
      QTest::addRow("hostFinished, %s", qPrintable(action)) << "exit_after"
                                                            << "hostFinished" << action;
      QTest::addRow("a reply failed by the host's end, %s", qPrintable(action)) << "exit_after"
                                                                                << "replyFinished" << action;
    }
  }

  void reentryFromEverySignal() {
    QFETCH(QString, mode);
    QFETCH(QString, signal);
    QFETCH(QString, action);
    auto client = fakeHost(mode);
    client->setStopTimeout(5000);
    HostClient* raw = client.get();
    int fired = 0;
    auto act = [raw, &fired, action] {
      if (fired > 0) return;
      ++fired;
      if (action == QLatin1String("stopStart")) {
        raw->stop();
        raw->start();
        return;
      }
      raw->stopAndWait();
      if (action == QLatin1String("restart")) raw->start();
    };
    QSignalSpy ready(raw, &HostClient::capabilitiesReady);
    QSignalSpy problems(raw, &HostClient::protocolError);
    FinishCounter counter;
    std::vector<HostReply*> replies;
    if (signal == QLatin1String("capabilitiesReady")) connect(raw, &HostClient::capabilitiesReady, this, act);
    if (signal == QLatin1String("stateChanged")) {
      connect(raw, &HostClient::stateChanged, this, [act](HostClient::State state) {
        if (state == HostClient::State::Ready) act();
      });
    }
    if (signal == QLatin1String("finished")) connect(raw, &HostClient::finished, this, act);
    if (signal == QLatin1String("protocolError")) connect(raw, &HostClient::protocolError, this, act);
    if (signal == QLatin1String("logLineReceived")) connect(raw, &HostClient::logLineReceived, this, act);
    if (signal == QLatin1String("capabilitiesChanged")) connect(raw, &HostClient::capabilitiesChanged, this, act);
    if (signal == QLatin1String("hostFinished")) connect(raw, &HostClient::hostFinished, this, act);
    raw->start();
    // Written together once the first line came, answered together: the
    // replies come in one read.
    for (const char* name : {"one", "two", "three"}) {
      replies.push_back(raw->callTool(QString::fromLatin1(name)));
      counter.watch(*raw, replies.back());
    }
    if (signal == QLatin1String("replyFinished")) connect(replies.back(), &HostReply::finished, this, act);
    if (signal == QLatin1String("capabilitiesChanged")) {
      replies.push_back(raw->reloadSkill(QStringLiteral("x")));
      counter.watch(*raw, replies.back());
    }
    const bool restarts = action != QLatin1String("wait");
    if (signal == QLatin1String("replyFinished") && mode == QLatin1String("exit_after")) {
      // The slot sits on the reply the host's end fails.
      QTRY_VERIFY_WITH_TIMEOUT(fired > 0, 20000);
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(fired > 0, 20000);
    }
    // One report per host at most (a host stopped in a slot before its
    // report was told may give none).
    if (restarts) {
      QTRY_COMPARE_WITH_TIMEOUT(raw->state(), HostClient::State::Ready, 20000);
      QVERIFY(ready.count() >= 1 && ready.count() <= 2);
      HostReply* after = raw->callTool(QStringLiteral("after"));
      QVERIFY(waitFor(after, 20000));
      QVERIFY2(!after->hasError(), qPrintable(after->errorString()));
      QCOMPARE(after->result().toString(), QStringLiteral("after"));
    } else {
      QTRY_COMPARE_WITH_TIMEOUT(raw->state(), HostClient::State::NotRunning, 20000);
      QVERIFY(ready.count() <= 1);
    }
    for (HostReply* reply : replies) QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
    QVERIFY(counter.eachOnce());
    QCOMPARE(fired, 1);
    // The garbage stand-in writes four bad lines before each reply: none is
    // reported twice.
    const qsizetype answered = qsizetype(replies.size()) + (restarts ? 1 : 0);
    if (mode == QLatin1String("garbage")) {
      QVERIFY2(problems.count() <= 4 * answered, qPrintable(QString::number(problems.count())));
    }
  }

  // stop() and start() in sequences: each one does what it says, with no
  // line taken for a protocol error.
  void stopStartSequences_data() {
    QTest::addColumn<QString>("sequence");  // s: start, p: stop, r: wait until ready, e: wait until ended
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("readyCount");
    QTest::addColumn<int>("finalState");
    QTest::newRow("stop while starting") << "sp"
                                         << "slow_start" << 1 << int(HostClient::State::NotRunning);
    QTest::newRow("start while stopping starts again") << "srps"
                                                       << "" << 2 << int(HostClient::State::Ready);
    QTest::newRow("start while stopping, then stop, stays stopped") << "srpsp"
                                                                    << "" << 1 << int(HostClient::State::NotRunning);
    QTest::newRow("start twice is one host") << "ssr"
                                             << "" << 1 << int(HostClient::State::Ready);
    QTest::newRow("stop twice, start after the end") << "srppes"
                                                     << "" << 2 << int(HostClient::State::Ready);
  }

  void stopStartSequences() {
    QFETCH(QString, sequence);
    QFETCH(QString, mode);
    QFETCH(int, readyCount);
    QFETCH(int, finalState);
    auto client = fakeHost(mode);
    QSignalSpy ready(client.get(), &HostClient::capabilitiesReady);
    QSignalSpy problems(client.get(), &HostClient::protocolError);
    QSignalSpy ended(client.get(), &HostClient::hostFinished);
    for (const QChar step : sequence) {
      if (step == QLatin1Char('s')) client->start();
      if (step == QLatin1Char('p')) client->stop();
      if (step == QLatin1Char('r')) QVERIFY(waitReady(*client, 20000));
      if (step == QLatin1Char('e')) QTRY_COMPARE_WITH_TIMEOUT(client->state(), HostClient::State::NotRunning, 20000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(int(client->state()), finalState, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), readyCount, 20000);
    QTest::qWait(100);
    QCOMPARE(ready.count(), readyCount);
    QCOMPARE(int(client->state()), finalState);
    QCOMPARE(problems.count(), 0);
    for (const auto& end : ended) QCOMPARE(end.at(1).toInt(), int(QProcess::NormalExit));
  }

  // Stopping in a call: stop() returns at once, and after the stop time-out
  // the host ends with its skill servers and the command they run.
  void stopDuringACallEndsTheProcessTree() {
    const QString marker = QStringLiteral("61.%1").arg(QCoreApplication::applicationPid());
    auto client = makeClient({repoSkills(), m_skills.path()});
    client->setStopTimeout(500);
    QSignalSpy ended(client.get(), &HostClient::hostFinished);
    client->start();
    QVERIFY(waitReady(*client));
    HostReply* call = client->callTool(QStringLiteral("run_command"), QJsonObject{{"command", "sleep " + marker}});
    QTRY_VERIFY_WITH_TIMEOUT(!processesWith(QStringLiteral("sleep ") + marker).isEmpty(), 20000);
    QVERIFY(!processesWith(m_skills.path()).isEmpty());
    client->stop();
    QCOMPARE(client->state(), HostClient::State::Stopping);
    QVERIFY(ended.wait(20000));
    // Whatever the host made of it (it may answer a call it abandons), the
    // call is over.
    QVERIFY(call->isFinished());
    QVERIFY(call->hasError());
    QTRY_COMPARE_WITH_TIMEOUT(processesWith(QStringLiteral("sleep ") + marker), QStringList(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(processesWith(m_skills.path()), QStringList(), 10000);
  }

  // The host's answers that do not fit: every request still finishes once.
  void misfitAnswers_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("concurrent");
    QTest::addColumn<QStringList>("errors");  // per call, "" for success
    QTest::addColumn<QString>("problem");     // in a protocolError
    QTest::newRow("a reply with a wrong id, serial")
        << "wrong_id" << false << QStringList{"ProtocolError", ""} << "reply out of order";
    QTest::newRow("a first line that is not capabilitiesReady")
        << "not_a_host" << true << QStringList{"ProtocolError", "ProtocolError"} << "expected capabilitiesReady first";
  }

  void misfitAnswers() {
    QFETCH(QString, mode);
    QFETCH(bool, concurrent);
    QFETCH(QStringList, errors);
    QFETCH(QString, problem);
    auto client = fakeHost(mode);
    client->setConcurrent(concurrent);
    QSignalSpy problems(client.get(), &HostClient::protocolError);
    FinishCounter counter;
    client->start();
    std::vector<HostReply*> replies;
    for (int i = 0; i < errors.size(); ++i) {
      replies.push_back(client->callTool(QStringLiteral("c%1").arg(i)));
      counter.watch(*client, replies.back());
    }
    for (HostReply* reply : replies) QVERIFY(waitFor(reply, 20000));
    for (int i = 0; i < errors.size(); ++i) {
      const QString name =
          QString::fromLatin1(QMetaEnum::fromType<HostReply::Error>().valueToKey(int(replies[i]->error())));
      QCOMPARE(name, errors[i].isEmpty() ? QStringLiteral("NoError") : errors[i]);
      if (errors[i].isEmpty()) QCOMPARE(replies[i]->result().toString(), QStringLiteral("c%1").arg(i));
    }
    QVERIFY(!problems.isEmpty());
    QVERIFY2(problems.at(0).at(0).toString().contains(problem), qPrintable(problems.at(0).at(0).toString()));
    if (mode == QLatin1String("not_a_host"))
      QTRY_COMPARE_WITH_TIMEOUT(client->state(), HostClient::State::NotRunning, 20000);
    QTest::qWait(50);
    QVERIFY(counter.eachOnce());
  }

  // The kill timer moves with the client: a host that ignores the end of
  // its input is still ended from the client's new thread.
  void stopInAnotherThread() {
    QTest::failOnWarning(QRegularExpression(QStringLiteral("Timers cannot")));
    QThread thread;
    auto* client = fakeHost(QStringLiteral("ignore_eof")).release();
    client->setStopTimeout(300);
    std::atomic<bool> ready = false;
    std::atomic<int> ended = -1;
    connect(client, &HostClient::capabilitiesReady, client, [&] { ready = true; });
    connect(client, &HostClient::hostFinished, client, [&](int, QProcess::ExitStatus status) { ended = int(status); });
    client->moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(client, [client] { client->start(); });
    QTRY_VERIFY_WITH_TIMEOUT(ready.load(), 20000);
    QMetaObject::invokeMethod(client, [client] { client->stop(); });
    QTRY_COMPARE_WITH_TIMEOUT(ended.load(), int(QProcess::CrashExit), 10000);
    QMetaObject::invokeMethod(
        client, [client] { delete client; }, Qt::BlockingQueuedConnection);
    thread.quit();
    QVERIFY(thread.wait(10000));
  }

  // Lines with no end in sight are dropped at the limit; log lines are cut,
  // and progress written with carriage returns makes lines.
  void longAndUnendedLines() {
    auto client = fakeHost(QStringLiteral("long_lines"));
    QSignalSpy problems(client.get(), &HostClient::protocolError);
    QStringList log;
    connect(client.get(), &HostClient::logLineReceived, this, [&](const LogLine& line) { log << line.raw; });
    client->start();
    HostReply* reply = client->callTool(QStringLiteral("one"));
    HostReply* big = client->callTool(QStringLiteral("big"));
    QVERIFY(waitFor(big, 60000));
    QCOMPARE(reply->result().toString(), QStringLiteral("one"));
    QCOMPARE(big->result().toString().size(), 64000000);
    QCOMPARE(big->result().toString().count(QLatin1Char('x')), 64000000);
    QCOMPARE(problems.count(), 1);
    QVERIFY2(
        problems.at(0).at(0).toString().startsWith(
            QStringLiteral("line from the host longer than %1 bytes, dropped: yyy").arg(HostClient::k_maxLineBytes)),
        qPrintable(problems.at(0).at(0).toString().left(100)));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("step 3")), 10000);
    QVERIFY(log.contains(QStringLiteral("step 1")));
    QVERIFY(log.contains(QStringLiteral("step 2")));
    QVERIFY(log.contains(QString(HostClient::k_maxLogLineBytes, QLatin1Char('z'))));
  }

  // A reload whose skill still lacks its programs: the host says "ok", the
  // failure stays.
  void reloadWithProgramsStillMissing() {
    auto client = makeClient({m_skills.path()});
    QSignalSpy failuresChanged(client.get(), &HostClient::skillFailuresChanged);
    client->start();
    QVERIFY(waitReady(*client));
    QTRY_COMPARE_WITH_TIMEOUT(client->skillFailures().size(), 2, 10000);
    HostReply* reply = client->reloadSkill(QStringLiteral("needy"));
    QVERIFY(waitFor(reply));
    QCOMPARE(reply->result(), QJsonValue(QStringLiteral("ok")));
    HostReply* after = client->listTools();  // the client's own list came before it
    QVERIFY(waitFor(after));
    QStringList failed;
    for (const auto& failure : client->skillFailures()) failed << failure.skill;
    QVERIFY2(failed.contains(QStringLiteral("needy")), qPrintable(failed.join(',')));
    QVERIFY(!failuresChanged.isEmpty());
  }

  // The tools follow each change in the host's order, with row signals a
  // model tester accepts; a reload sent as a custom request counts too.
  void toolsFollowInTheHostsOrder_data() {
    QTest::addColumn<bool>("concurrent");
    QTest::addColumn<QString>("how");
    QTest::newRow("reloadSkill(), serial") << false << "reload";
    QTest::newRow("reloadSkill(), concurrent") << true << "reload";
    QTest::newRow("sendRequest(\"reloadSkill\"), serial") << false << "custom";
    QTest::newRow("sendRequest(\"reloadSkill\"), concurrent") << true << "custom";
    QTest::newRow("the host's capabilitiesChanged, concurrent") << true << "change";
  }

  void toolsFollowInTheHostsOrder() {
    QFETCH(bool, concurrent);
    QFETCH(QString, how);
    auto client = fakeHost(QString());
    client->setConcurrent(concurrent);
    QAbstractItemModelTester tester(client->toolModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy changed(client.get(), &HostClient::capabilitiesChanged);
    QSignalSpy toolsChanged(client.get(), &HostClient::toolsChanged);
    QSignalSpy inserted(client->toolModel(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(client->toolModel(), &QAbstractItemModel::rowsRemoved);
    client->start();
    QVERIFY(waitReady(*client));
    QCOMPARE(modelNames(*client), QStringList({"t"}));
    const QList<QStringList> lists{{"s", "t", "u"}, {"s", "u"}, {"t"}};
    for (int step = 0; step < lists.size(); ++step) {
      HostReply* reply = how == QLatin1String("reload") ? client->reloadSkill(QStringLiteral("x"))
                         : how == QLatin1String("custom")
                             ? client->sendRequest(QStringLiteral("reloadSkill"), QJsonObject{{"skill", "x"}})
                             : client->callTool(QStringLiteral("change"));
      QVERIFY(waitFor(reply));
      QVERIFY2(!reply->hasError(), qPrintable(reply->errorString()));
      QTRY_COMPARE_WITH_TIMEOUT(changed.count(), step + 1, 10000);
      QCOMPARE(modelNames(*client), lists[step]);
      QCOMPARE(client->tools(), client->toolModel()->tools());
    }
    QCOMPARE(toolNames(changed.at(0).at(0).toJsonArray()), QStringList({"s", "u"}));
    QCOMPARE(toolNames(changed.at(1).at(1).toJsonArray()), QStringList({"t"}));
    QCOMPARE(toolsChanged.count(), 1 + 3);  // the first report, then each change
    // Rows came and went one by one, never by a reset.
    QCOMPARE(inserted.count(), 3);
    QCOMPARE(removed.count(), 3);
  }

  void roleNamesExtendTheStandardOnes() {
    Tallowfen::ToolListModel model;
    const QHash<int, QByteArray> names = model.roleNames();
    QCOMPARE(names.value(Qt::DisplayRole), QByteArray("display"));
    QCOMPARE(names.value(Qt::ToolTipRole), QByteArray("toolTip"));
    QCOMPARE(names.value(Qt::DecorationRole), QByteArray("decoration"));
    QCOMPARE(names.value(Tallowfen::ToolListModel::NameRole), QByteArray("name"));
    QCOMPARE(names.value(Tallowfen::ToolListModel::DescriptorRole), QByteArray("descriptor"));
    model.setTools(QJsonArray{QJsonObject{{"name", "a"}}, QJsonObject{{"name", "b"}}});
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.follow(QJsonArray{QJsonObject{{"name", "b"}}, QJsonObject{{"name", "c"}}, QJsonObject{{"name", "a"}}});
    QCOMPARE(toolNames(model.tools()), QStringList({"b", "c", "a"}));
  }

  // Concurrent mode: replies matched by id in any order, abort() cancels at
  // the host, progress comes before finished().
  void concurrentCalls() {
    auto client = fakeHost(QString());
    QVERIFY(client->isConcurrent());
    QSignalSpy problems(client.get(), &HostClient::protocolError);
    FinishCounter counter;
    client->start();
    QVERIFY(waitReady(*client));
    HostReply* held = client->callTool(QStringLiteral("hold"));
    HostReply* cancelled = client->callTool(QStringLiteral("hold"));
    HostReply* progressed = client->callTool(QStringLiteral("p"), QJsonObject(), true);
    for (HostReply* reply : {held, cancelled, progressed}) counter.watch(*client, reply);
    std::vector<QString> events;
    connect(progressed, &HostReply::progress, this, [&](double progress, double total, const QString& message) {
      events.push_back(QStringLiteral("progress %1/%2 %3").arg(progress).arg(total).arg(message));
    });
    connect(progressed, &HostReply::finished, this, [&] { events.push_back(QStringLiteral("finished")); });
    QVERIFY(waitFor(progressed));
    QCOMPARE(events, std::vector<QString>({"progress 1/2 half", "progress 2/-1 ", "finished"}));
    QVERIFY(!held->isFinished());

    QSignalSpy errors(cancelled, &HostReply::errorOccurred);
    cancelled->abort();
    QVERIFY(cancelled->isFinished());
    QCOMPARE(cancelled->error(), HostReply::Error::CancelledError);
    QCOMPARE(cancelled->errorString(), QStringLiteral("tool call cancelled"));
    QCOMPARE(errors.count(), 1);
    cancelled->abort();  // nothing more

    HostReply* release = client->callTool(QStringLiteral("release"));
    counter.watch(*client, release);
    QVERIFY(waitFor(held));
    QVERIFY(release->isFinished());
    QCOMPARE(held->result().toString(), QStringLiteral("hold"));
    QCOMPARE(release->result().toString(), QStringLiteral("release"));
    // The host's answer to the cancelled call was its toolError, taken
    // quietly: no reply to it came after the release.
    QTest::qWait(100);
    QCOMPARE(problems.count(), 0);
    QVERIFY(counter.eachOnce());
  }

  // Concurrent mode: a tool call's whole result (content items, isError,
  // structuredContent) and each tool's skill, through the real host with
  // two scripted skills that both offer a tool named "shared". A host in
  // serial mode gives neither, and a call naming a skill is refused.
  void wholeResultsAndOwners() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const char* name : {"a", "b"}) {
      test_support::make_program_skill(fsPath(dir.path()), name, name,
                                       {"--prefix", std::string(name) + "_", "--result-tools", "1"});
    }
    const QJsonObject caption{{"text", "caption"}, {"type", "text"}};
    const QJsonObject image{{"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}, {"type", "image"}};
    const QJsonObject unknown{{"type", "hologram"}};
    const QJsonObject structured{{"n", 1}};
    const QJsonObject sent{
        {"content", QJsonArray{caption, image, unknown}}, {"isError", true}, {"structuredContent", structured}};
    for (const bool concurrent : {true, false}) {
      auto client = makeClient({dir.path()});
      client->setConcurrent(concurrent);
      client->start();
      QVERIFY(waitReady(*client));
      Tallowfen::ToolListModel* model = client->toolModel();

      HostReply* whole = client->callTool(QStringLiteral("a_reply_with"), QJsonObject{{"result", sent}});
      QVERIFY(waitFor(whole));
      QVERIFY(!whole->hasError());
      QCOMPARE(whole->result(), QJsonValue(QStringLiteral("caption")));
      QCOMPARE(whole->content(), concurrent ? (QJsonArray{caption, image, unknown}) : QJsonArray());
      QCOMPARE(whole->isError(), concurrent);
      QCOMPARE(whole->structuredContent(), concurrent ? QJsonValue(structured) : QJsonValue(QJsonValue::Undefined));
      QCOMPARE(whole->property("isError").toBool(), concurrent);
      HostReply* plain = client->callTool(QStringLiteral("b_echo"), QJsonObject{{"k", 1}});
      QVERIFY(waitFor(plain));
      QVERIFY(!plain->isError());
      QVERIFY(plain->structuredContent().isUndefined());
      QCOMPARE(plain->content().size(), concurrent ? 1 : 0);

      HostReply* first = client->callTool(QStringLiteral("shared"));
      HostReply* named = client->callSkillTool(QStringLiteral("b"), QStringLiteral("shared"));
      HostReply* nobody = client->callSkillTool(QStringLiteral("nobody"), QStringLiteral("shared"));
      for (HostReply* reply : {first, named, nobody}) QVERIFY(waitFor(reply));
      QCOMPARE(first->result().toString(), QStringLiteral("shared from a_"));
      if (!concurrent) {
        QVERIFY(client->owners().isEmpty());
        QVERIFY(model->skill(0).isEmpty());
        QCOMPARE(named->error(), HostReply::Error::InvalidRequestError);
        QCOMPARE(nobody->error(), HostReply::Error::InvalidRequestError);
        continue;
      }
      QCOMPARE(named->result().toString(), QStringLiteral("shared from b_"));
      QCOMPARE(nobody->error(), HostReply::Error::ToolError);
      QCOMPARE(nobody->errorString(), QStringLiteral("skill 'nobody' not found"));

      QCOMPARE(client->skillsOfTool(QStringLiteral("shared")), QStringList({"a", "b"}));
      QCOMPARE(client->skillsOfTool(QStringLiteral("a_echo")), QStringList({"a"}));
      QCOMPARE(client->owners().size(), model->rowCount() - 1);  // "shared" twice
      const int shared = model->rowOf(QStringLiteral("shared"));
      const int sharedOfB = model->rowOf(QStringLiteral("shared"), QStringLiteral("b"));
      QVERIFY(shared >= 0 && sharedOfB > shared);
      QCOMPARE(model->skill(shared), QStringLiteral("a"));
      QCOMPARE(model->index(sharedOfB).data(Tallowfen::ToolListModel::SkillRole).toString(), QStringLiteral("b"));
      QCOMPARE(model->skill(model->rowOf(QStringLiteral("b_echo"))), QStringLiteral("b"));
      QCOMPARE(model->roleNames().value(Tallowfen::ToolListModel::SkillRole), QByteArray("skill"));

      // Skill b reloaded without its shared tool: the skills follow.
      test_support::make_program_skill(fsPath(dir.path()), "b", "b", {"--prefix", "b_"});
      QSignalSpy changed(client.get(), &HostClient::capabilitiesChanged);
      HostReply* reload = client->reloadSkill(QStringLiteral("b"));
      QVERIFY(waitFor(reload));
      QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 30000);
      QCOMPARE(client->skillsOfTool(QStringLiteral("shared")), QStringList({"a"}));
      QCOMPARE(model->rowOf(QStringLiteral("shared"), QStringLiteral("b")), -1);
      QCOMPARE(model->skill(model->rowOf(QStringLiteral("b_echo"))), QStringLiteral("b"));
      test_support::make_program_skill(fsPath(dir.path()), "b", "b", {"--prefix", "b_", "--result-tools", "1"});
    }
  }

  void replyErrors_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("error");
    QTest::newRow("not started") << "not started" << int(HostReply::Error::HostNotRunningError);
    QTest::newRow("stopping") << "stopping" << int(HostReply::Error::HostNotRunningError);
    QTest::newRow("the host ends") << "ends" << int(HostReply::Error::HostEndedError);
    QTest::newRow("unsendable") << "unsendable" << int(HostReply::Error::InvalidRequestError);
    QTest::newRow("aborted before it was written") << "abort early" << int(HostReply::Error::CancelledError);
    QTest::newRow("aborted in serial mode") << "abort serial" << int(HostReply::Error::CancelledError);
  }

  void replyErrors() {
    QFETCH(QString, how);
    QFETCH(int, error);
    auto client = fakeHost(how == QLatin1String("ends") ? QStringLiteral("exit_after") : QStringLiteral("slow_start"));
    if (how == QLatin1String("abort serial")) client->setConcurrent(false);
    if (how != QLatin1String("not started")) client->start();
    if (how == QLatin1String("stopping")) client->stop();
    if (how == QLatin1String("ends")) QVERIFY(waitFor(client->callTool(QStringLiteral("first"))));
    if (how == QLatin1String("abort serial")) QVERIFY(waitReady(*client));
    HostReply* reply =
        client->callTool(QStringLiteral("x"), how == QLatin1String("unsendable") ? QJsonValue(QJsonArray{std::nan("")})
                                                                                 : QJsonValue(QJsonObject()));
    HostReply* next = client->callTool(QStringLiteral("next"));
    FinishCounter counter;
    counter.watch(*client, reply);
    QSignalSpy errors(reply, &HostReply::errorOccurred);
    if (how.startsWith(QLatin1String("abort"))) reply->abort();
    QVERIFY(waitFor(reply, 20000));
    QCOMPARE(int(reply->error()), error);
    QVERIFY(!reply->errorString().isEmpty());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<HostReply::Error>(), reply->error());
    if (how.startsWith(QLatin1String("abort"))) {
      // The next call is answered as its own.
      QVERIFY(waitFor(next, 20000));
      QCOMPARE(next->result().toString(), QStringLiteral("next"));
    }
    QTest::qWait(50);
    QVERIFY(counter.eachOnce());
  }

  // A 64 MB result: read without holding the client's thread (it was
  // seconds; the bound leaves a loaded machine room), and whole.
  void aLargeResultKeepsTheEventLoopRunning() {
    auto client = fakeHost(QString());
    client->start();
    QVERIFY(waitReady(*client));
    StallMeter meter;
    meter.start();
    HostReply* big = client->callTool(QStringLiteral("big"));
    HostReply* after = client->callTool(QStringLiteral("after"));
    QVERIFY(waitFor(big, 60000));
    QTest::qWait(200);
    meter.stop();
    qInfo() << "longest gap" << meter.longestCpuMs() << "ms of the client's thread," << meter.longestWallMs()
            << "ms on the clock";
    QVERIFY2(meter.longestCpuMs() <= StallMeter::boundMs(200), qPrintable(QString::number(meter.longestCpuMs())));
    QCOMPARE(big->result().toString().size(), 64000000);
    // The lines after it wait for it: answered in the host's order.
    QVERIFY(waitFor(after));
    QCOMPARE(after->result().toString(), QStringLiteral("after"));
  }

  // Deleting the client in a slot of each of its signals, and of its
  // replies' signals, in both modes: nothing touches freed memory, the
  // deletion returns, and the host ends without the client.
  void deleteTheClientInASlot_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<bool>("concurrent");
    const struct {
      const char* signal;
      const char* mode;
    } rows[] = {
        {"stateChanged to Starting", ""},
        {"stateChanged to Ready", ""},
        {"stateChanged to NotRunning", "exit_after"},
        {"capabilitiesReady", ""},
        {"toolsChanged", ""},
        {"skillLoadFailed", ""},
        {"skillFailuresChanged", ""},
        {"logLineReceived", ""},
        {"protocolError", "garbage"},
        {"capabilitiesChanged", ""},
        {"hostFinished", "exit_after"},
        {"errorOccurred", "cannot start"},
        {"finished", ""},
        {"a reply's finished", ""},
        {"a reply's errorOccurred", ""},
        {"a reply failed by the host's end", "exit_after"},
        {"a reply's progress", ""},
    };
    for (const bool concurrent : {false, true}) {
      for (const auto& row : rows) {
        if (!concurrent && QByteArray(row.signal) == "a reply's progress") continue;
        QTest::addRow("%s, %s", row.signal, concurrent ? "concurrent" : "serial")
            << QString::fromLatin1(row.mode) << QString::fromLatin1(row.signal) << concurrent;
      }
    }
  }

  void deleteTheClientInASlot() {
    QFETCH(QString, mode);
    QFETCH(QString, signal);
    QFETCH(bool, concurrent);
    HostClient* client = fakeHost(mode).release();
    if (mode == QLatin1String("cannot start")) client->setProgram(QStringLiteral("/nonexistent/host"));
    client->setConcurrent(concurrent);
    client->setStopTimeout(1000);
    const QPointer<HostClient> alive(client);
    int deletions = 0;
    auto erase = [&] {
      if (!alive) return;
      ++deletions;
      delete alive.data();
    };
    auto on = [&](const char* name) { return signal == QLatin1String(name); };
    connect(client, &HostClient::stateChanged, this, [&](HostClient::State state) {
      if ((on("stateChanged to Starting") && state == HostClient::State::Starting) ||
          (on("stateChanged to Ready") && state == HostClient::State::Ready) ||
          (on("stateChanged to NotRunning") && state == HostClient::State::NotRunning))
        erase();
    });
    if (on("capabilitiesReady")) connect(client, &HostClient::capabilitiesReady, this, erase);
    if (on("toolsChanged")) connect(client, &HostClient::toolsChanged, this, erase);
    if (on("skillLoadFailed")) connect(client, &HostClient::skillLoadFailed, this, erase);
    if (on("skillFailuresChanged")) connect(client, &HostClient::skillFailuresChanged, this, erase);
    if (on("logLineReceived")) connect(client, &HostClient::logLineReceived, this, erase);
    if (on("protocolError")) connect(client, &HostClient::protocolError, this, erase);
    if (on("capabilitiesChanged")) connect(client, &HostClient::capabilitiesChanged, this, erase);
    if (on("hostFinished")) connect(client, &HostClient::hostFinished, this, erase);
    if (on("errorOccurred")) connect(client, &HostClient::errorOccurred, this, erase);
    if (on("finished")) connect(client, &HostClient::finished, this, erase);
    client->start();
    if (alive) {
      // Several replies in one read, so that lines are left after the slot.
      const QList<HostReply*> replies{
          client->callTool(QStringLiteral("one"), QJsonObject(), true), client->callTool(QStringLiteral("fail")),
          client->reloadSkill(QStringLiteral("x")), client->callTool(QStringLiteral("two"), QJsonObject(), true),
          client->callTool(QStringLiteral("bad"), QJsonArray{std::nan("")})};
      if (on("a reply's finished") || on("a reply failed by the host's end"))
        connect(replies.at(3), &HostReply::finished, this, erase);
      if (on("a reply's errorOccurred")) connect(replies.at(4), &HostReply::errorOccurred, this, erase);
      if (on("a reply's progress")) connect(replies.at(0), &HostReply::progress, this, erase);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!alive, 20000);
    QCOMPARE(deletions, 1);
    // The host ends without its client.
    QTRY_COMPARE_WITH_TIMEOUT(processesWith(m_fakeHostMark), QStringList(), 20000);
  }

  // A reply deleted in its own slot (against Qt's rules, which say
  // deleteLater()) does not corrupt memory, and the client goes on.
  void deleteAReplyInItsOwnSlot_data() {
    QTest::addColumn<QString>("signal");
    QTest::newRow("finished") << "finished";
    QTest::newRow("errorOccurred") << "errorOccurred";
    QTest::newRow("progress") << "progress";
  }

  void deleteAReplyInItsOwnSlot() {
    QFETCH(QString, signal);
    auto client = fakeHost(QString());
    QSignalSpy done(client.get(), &HostClient::finished);
    client->start();
    HostReply* reply = signal == QLatin1String("errorOccurred")
                           ? client->callTool(QStringLiteral("bad"), QJsonArray{std::nan("")})
                           : client->callTool(QStringLiteral("one"), QJsonObject(), true);
    const QPointer<HostReply> alive(reply);
    if (signal == QLatin1String("finished")) connect(reply, &HostReply::finished, this, [reply] { delete reply; });
    if (signal == QLatin1String("errorOccurred"))
      connect(reply, &HostReply::errorOccurred, this, [reply] { delete reply; });
    if (signal == QLatin1String("progress")) connect(reply, &HostReply::progress, this, [reply] { delete reply; });
    QTRY_VERIFY_WITH_TIMEOUT(!alive, 20000);
    // The client never hands on a reply that is gone.
    for (const QList<QVariant>& args : std::as_const(done)) QVERIFY(args.at(0).value<HostReply*>() != reply);
    HostReply* after = client->callTool(QStringLiteral("after"));
    QVERIFY(waitFor(after, 20000));
    QCOMPARE(after->result().toString(), QStringLiteral("after"));
  }

  // A reply deleted before it finished cancels its call at the host, as a
  // network reply aborts on delete.
  void deletingAnUnfinishedReplyCancelsItsCall() {
    auto client = fakeHost(QString());
    QStringList log;
    connect(client.get(), &HostClient::logLineReceived, this, [&](const LogLine& line) { log << line.raw; });
    client->start();
    QVERIFY(waitReady(*client));
    HostReply* held = client->callTool(QStringLiteral("hold"));
    const qint64 id = held->id();
    HostReply* other = client->callTool(QStringLiteral("other"));
    QVERIFY(waitFor(other));
    QVERIFY(!held->isFinished());
    delete held;
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("cancelled %1").arg(id)), 10000);
  }

  // setConcurrent() while a host runs takes effect at the next start: the
  // calls in flight are still matched by id.
  void modeSwitchWhileRunning() {
    auto client = fakeHost(QString());
    QSignalSpy problems(client.get(), &HostClient::protocolError);
    client->start();
    QVERIFY(waitReady(*client));
    HostReply* held = client->callTool(QStringLiteral("hold"));
    HostReply* cancelled = client->callTool(QStringLiteral("hold"));
    QStringList log;
    connect(client.get(), &HostClient::logLineReceived, this, [&](const LogLine& line) { log << line.raw; });
    client->setConcurrent(false);
    QVERIFY(!client->isConcurrent());
    cancelled->abort();
    // Answered before the held call, which is earlier.
    HostReply* release = client->callTool(QStringLiteral("release"));
    QVERIFY(waitFor(held));
    QVERIFY2(!held->hasError(), qPrintable(held->errorString()));
    QCOMPARE(held->result().toString(), QStringLiteral("hold"));
    QCOMPARE(release->result().toString(), QStringLiteral("release"));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("cancelled %1").arg(cancelled->id())), 10000);
    QCOMPARE(problems.count(), 0);
  }

  // A reply too long to keep fails its request instead of leaving it
  // waiting for ever.
  void anOverlongReplyFailsItsRequest_data() {
    QTest::addColumn<bool>("concurrent");
    QTest::newRow("serial") << false;
    QTest::newRow("concurrent") << true;
  }

  void anOverlongReplyFailsItsRequest() {
    QFETCH(bool, concurrent);
    auto client = fakeHost(QString());
    client->setConcurrent(concurrent);
    QSignalSpy problems(client.get(), &HostClient::protocolError);
    client->start();
    HostReply* huge = client->callTool(QStringLiteral("huge"));
    QVERIFY(waitFor(huge, 60000));
    QCOMPARE(huge->error(), HostReply::Error::ProtocolError);
    QCOMPARE(huge->errorString(),
             QStringLiteral("reply longer than %1 bytes, dropped").arg(HostClient::k_maxLineBytes));
    QCOMPARE(problems.count(), 1);
    HostReply* after = client->callTool(QStringLiteral("after"));
    QVERIFY(waitFor(after, 20000));
    QCOMPARE(after->result().toString(), QStringLiteral("after"));
  }

  // Deleting the client never waits for the host, not even for one that
  // keeps running after its input has closed; it is ended after the stop
  // time-out all the same.
  void deletingTheClientDoesNotWait() {
    auto client = fakeHost(QStringLiteral("ignore_eof"));
    client->setStopTimeout(1500);
    client->start();
    QVERIFY(waitReady(*client));
    const qint64 pid = client->processId();
    QVERIFY(pid > 0);
    QElapsedTimer timer;
    timer.start();
    client.reset();
    QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(QFile::exists(QStringLiteral("/proc/%1").arg(pid)));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1").arg(pid)), 10000);
  }

  // An application that lets go of its client and ends at once does not
  // wait out the stop time-out, and leaves neither the host nor (checked
  // in sanitizer builds) anything the client made behind.
  void theApplicationEndingEndsAHostLeftEnding() {
    QProcess application;
    QElapsedTimer timer;
    timer.start();
    application.start(binPath(QStringLiteral("qt_client_at_exit")), {binPath(QStringLiteral("qt_fake_host"))});
    QVERIFY(application.waitForStarted(10000));
    QVERIFY(application.waitForFinished(60000));
    const QByteArray errors = application.readAllStandardError();
    QVERIFY2(application.exitStatus() == QProcess::NormalExit && application.exitCode() == 0, errors.constData());
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(!errors.contains("Destroyed while process"), errors.constData());
    bool numeric = false;
    const qint64 host = application.readAllStandardOutput().trimmed().toLongLong(&numeric);
    QVERIFY(numeric && host > 1);
    QVERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(host)));
  }

  // Whatever way the host ends, what it started ends with it within 2 s:
  // the commands vexil-cmd runs in groups of their own included.
  void nothingOutlivesTheHost_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("calls");
    for (int calls = 1; calls <= 3; ++calls) {
      QTest::addRow("host crashes, %d call(s)", calls) << "crash" << calls;
      QTest::addRow("client deleted, %d call(s)", calls) << "delete" << calls;
    }
  }

  void nothingOutlivesTheHost() {
    QFETCH(QString, how);
    QFETCH(int, calls);
    const QString marker = QStringLiteral("62.%1").arg(QCoreApplication::applicationPid());
    auto client = makeClient({repoSkills()});
    client->start();
    QVERIFY(waitReady(*client));
    // vexil-cmd runs one at a time: the others wait in it.
    for (int i = 0; i < calls; ++i) {
      client->callTool(QStringLiteral("run_command"),
                       QJsonObject{{"command", QStringLiteral("sleep %1%2").arg(marker).arg(i)}});
    }
    QTRY_VERIFY_WITH_TIMEOUT(!processesWith(QStringLiteral("sleep ") + marker).isEmpty(), 20000);
    QVERIFY(!processesWith(QStringLiteral("vexil-cmd")).isEmpty());
    const qint64 host = client->processId();
    QElapsedTimer timer;
    if (how == QLatin1String("crash")) {
      QSignalSpy ended(client.get(), &HostClient::hostFinished);
      QVERIFY(::kill(pid_t(host), SIGKILL) == 0);
      timer.start();
      QVERIFY(ended.wait(10000));
    } else {
      timer.start();
      client.reset();
    }
    // A deleted client leaves the host its own clean end (its input closed,
    // its calls cancelled), which may take it a moment more.
    const int bound = how == QLatin1String("crash") ? 2000 : 5000;
    QTRY_COMPARE_WITH_TIMEOUT(processesWith(QStringLiteral("sleep ") + marker), QStringList(), bound);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1").arg(host)), bound);
    qInfo() << how << calls << "tree gone after" << timer.elapsed() << "ms";
  }
};

QTEST_GUILESS_MAIN(HostClientTest)
#include "host_client_test.moc"
