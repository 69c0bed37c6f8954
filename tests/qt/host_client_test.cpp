// The Qt client against the real host (with vexil-cmd and the scripted MCP
// server as skill servers) and against a host stand-in that misbehaves.

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "qt_test_support.h"
#include "tallowfen_qt/hostclient.h"
#include "tallowfen_qt/logline.h"

using Tallowfen::HostClient;
using Tallowfen::HostReply;
using Tallowfen::LogLine;
using namespace QtTestSupport;

namespace {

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

  std::unique_ptr<HostClient> fakeHost(const QString& mode) {
    auto client = makeClient({}, binPath(QStringLiteral("qt_fake_host")));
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
      client->process()->kill();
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
    bool writtenEarly = false;
    connect(client.get(), &HostClient::capabilitiesReady, this, [&] { ready = true; });
    client->start();
    connect(client->process(), &QProcess::bytesWritten, this, [&] { writtenEarly = writtenEarly || !ready; });
    HostReply* call = client->callTool(QStringLiteral("echo"), QJsonObject{{"early", true}});
    HostReply* list = client->listTools();
    QVERIFY(waitFor(list));
    QVERIFY(ready);
    QVERIFY(!writtenEarly);
    QVERIFY(call->isFinished());
    QVERIFY2(!call->hasError(), qPrintable(call->errorString()));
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
};

QTEST_GUILESS_MAIN(HostClientTest)
#include "host_client_test.moc"
