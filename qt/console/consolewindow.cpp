#include "consolewindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "argumentform.h"

namespace Tallowfen {

namespace {

// The log's filter: every level from the one chosen up.
const QList<LogLine::Level> k_levels{LogLine::Level::Trace, LogLine::Level::Debug, LogLine::Level::Info,
                                     LogLine::Level::Warn, LogLine::Level::Error};

QString formatLogLine(const LogLine& line) {
  if (!line.structured) return line.raw;
  return QStringLiteral("%1 %2 %3: %4")
      .arg(line.timeText.mid(11), LogLine::levelName(line.level).rightJustified(5), line.target, line.text);
}

}  // namespace

ConsoleWindow::ConsoleWindow(const QString& hostProgram, const QStringList& skillsDirs, QWidget* parent)
    : QMainWindow(parent), m_hostProgram(hostProgram) {
  setWindowTitle(tr("Skill Console"));
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);

  // Left: the skills folders, the tools, the failed skills.
  auto* dirsBox = new QGroupBox(tr("Skills folders"));
  m_dirs = new QListWidget;
  m_dirs->setObjectName(QStringLiteral("skillsDirs"));
  // Tall enough for a few folders; it grows with the window.
  m_dirs->setMinimumHeight(m_dirs->sizeHintForRow(0) > 0 ? m_dirs->sizeHintForRow(0) * 3 : 60);
  auto* addDir = new QPushButton(tr("Add..."));
  auto* removeDir = new QPushButton(tr("Remove"));
  auto* restart = new QPushButton(tr("Restart host"));
  restart->setObjectName(QStringLiteral("restartButton"));
  auto* dirButtons = new QHBoxLayout;
  dirButtons->addWidget(addDir);
  dirButtons->addWidget(removeDir);
  dirButtons->addStretch();
  dirButtons->addWidget(restart);
  auto* dirsLayout = new QVBoxLayout(dirsBox);
  dirsLayout->addWidget(m_dirs);
  dirsLayout->addLayout(dirButtons);

  auto* toolsBox = new QGroupBox(tr("Tools"));
  m_tools = new QListView;
  m_tools->setObjectName(QStringLiteral("tools"));
  m_tools->setModel(m_client.toolModel());
  m_toolDescription = new QLabel;
  m_toolDescription->setObjectName(QStringLiteral("toolDescription"));
  m_toolDescription->setWordWrap(true);
  auto* toolsLayout = new QVBoxLayout(toolsBox);
  toolsLayout->addWidget(m_tools, 1);
  toolsLayout->addWidget(m_toolDescription);

  auto* failuresBox = new QGroupBox(tr("Skills not available"));
  m_failures = new QTreeWidget;
  m_failures->setObjectName(QStringLiteral("failedSkills"));
  m_failures->setHeaderLabels({tr("Skill"), tr("Reason"), tr("Missing programs, or why")});
  m_failures->setRootIsDecorated(false);
  m_failures->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  auto* failuresLayout = new QVBoxLayout(failuresBox);
  failuresLayout->addWidget(m_failures);

  auto* left = new QWidget;
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->addWidget(dirsBox);
  leftLayout->addWidget(toolsBox, 1);
  leftLayout->addWidget(failuresBox);

  // Right: the call, the calls running, the last result, the reload.
  auto* callBox = new QGroupBox(tr("Call"));
  m_form = new ArgumentForm;
  m_form->setObjectName(QStringLiteral("argumentForm"));
  auto* formScroll = new QScrollArea;
  formScroll->setWidget(m_form);
  formScroll->setWidgetResizable(true);
  formScroll->setFrameShape(QFrame::NoFrame);
  formScroll->setMinimumHeight(90);
  m_runButton = new QPushButton(tr("Run"));
  m_runButton->setObjectName(QStringLiteral("runButton"));
  m_runButton->setEnabled(false);
  m_runButton->setDefault(true);
  m_elapsed = new QLabel;
  m_elapsed->setObjectName(QStringLiteral("elapsed"));
  auto* runRow = new QHBoxLayout;
  runRow->addWidget(m_runButton);
  runRow->addWidget(m_elapsed, 1);
  m_runningView = new QTreeWidget;
  m_runningView->setObjectName(QStringLiteral("runningCalls"));
  m_runningView->setHeaderLabels({tr("Running call"), tr("Time"), tr("Progress"), QString()});
  m_runningView->setRootIsDecorated(false);
  m_runningView->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  m_runningView->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  m_runningView->header()->setSectionResizeMode(2, QHeaderView::Stretch);
  m_runningView->header()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
  m_runningView->header()->setStretchLastSection(false);
  m_runningView->setMaximumHeight(110);
  m_resultSummary = new QLabel;
  m_resultSummary->setObjectName(QStringLiteral("resultSummary"));
  m_resultSummary->setWordWrap(true);
  m_resultSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // No line wrapping: wrapping a long result froze the window.
  m_result = new QPlainTextEdit;
  m_result->setObjectName(QStringLiteral("result"));
  m_result->setReadOnly(true);
  m_result->setFont(fixed);
  m_result->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_result->setPlaceholderText(tr("result (a command's standard output)"));
  m_stderr = new QPlainTextEdit;
  m_stderr->setObjectName(QStringLiteral("resultStderr"));
  m_stderr->setReadOnly(true);
  m_stderr->setFont(fixed);
  m_stderr->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_stderr->setPlaceholderText(tr("a command's standard error"));
  auto* outputs = new QSplitter(Qt::Vertical);
  outputs->addWidget(m_result);
  outputs->addWidget(m_stderr);
  outputs->setStretchFactor(0, 3);
  outputs->setStretchFactor(1, 1);
  auto* callLayout = new QVBoxLayout(callBox);
  callLayout->addWidget(formScroll);
  callLayout->addLayout(runRow);
  callLayout->addWidget(m_runningView);
  callLayout->addWidget(m_resultSummary);
  callLayout->addWidget(outputs, 1);

  auto* reloadBox = new QGroupBox(tr("Reload a skill"));
  m_reloadSkill = new QComboBox;
  m_reloadSkill->setObjectName(QStringLiteral("reloadSkill"));
  m_reloadSkill->setEditable(true);
  m_reloadButton = new QPushButton(tr("Reload"));
  m_reloadButton->setObjectName(QStringLiteral("reloadButton"));
  m_reloadStatus = new QLabel;
  m_reloadStatus->setObjectName(QStringLiteral("reloadStatus"));
  auto* reloadLayout = new QHBoxLayout(reloadBox);
  reloadLayout->addWidget(m_reloadSkill, 1);
  reloadLayout->addWidget(m_reloadButton);
  reloadLayout->addWidget(m_reloadStatus, 2);

  auto* right = new QWidget;
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->addWidget(callBox, 1);
  rightLayout->addWidget(reloadBox);

  auto* top = new QSplitter(Qt::Horizontal);
  top->addWidget(left);
  top->addWidget(right);
  top->setStretchFactor(0, 2);
  top->setStretchFactor(1, 3);

  // Bottom: the host's log.
  auto* logBox = new QGroupBox(tr("Host log"));
  m_logLevel = new QComboBox;
  m_logLevel->setObjectName(QStringLiteral("logLevel"));
  for (LogLine::Level level : k_levels) m_logLevel->addItem(LogLine::levelName(level) + tr(" and above"));
  m_logLevel->setCurrentIndex(0);
  m_log = new QPlainTextEdit;
  m_log->setObjectName(QStringLiteral("log"));
  m_log->setReadOnly(true);
  m_log->setFont(fixed);
  m_log->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_log->setMaximumBlockCount(5000);
  m_hostLogLevel = new QComboBox;
  m_hostLogLevel->setObjectName(QStringLiteral("hostLogLevel"));
  m_hostLogLevel->addItems({QStringLiteral("trace"), QStringLiteral("debug"), QStringLiteral("info"),
                            QStringLiteral("warn"), QStringLiteral("error")});
  const QString hostLevel =
      m_client.processEnvironment().value(QStringLiteral("TALLOWFEN_LOG"), QStringLiteral("info"));
  m_hostLogLevel->setCurrentIndex(std::max(0, m_hostLogLevel->findText(hostLevel)));
  auto* logTop = new QHBoxLayout;
  logTop->addWidget(new QLabel(tr("Show")));
  logTop->addWidget(m_logLevel);
  logTop->addStretch();
  logTop->addWidget(new QLabel(tr("Host writes (restarts it)")));
  logTop->addWidget(m_hostLogLevel);
  auto* logLayout = new QVBoxLayout(logBox);
  logLayout->addLayout(logTop);
  logLayout->addWidget(m_log);

  auto* main = new QSplitter(Qt::Vertical);
  main->addWidget(top);
  main->addWidget(logBox);
  main->setStretchFactor(0, 3);
  main->setStretchFactor(1, 1);
  main->setChildrenCollapsible(false);
  setCentralWidget(main);
  QMenu* file = menuBar()->addMenu(tr("&File"));
  QAction* quit = file->addAction(tr("&Quit"), this, &QWidget::close);
  quit->setObjectName(QStringLiteral("quitAction"));
  quit->setShortcut(QKeySequence::Quit);
  m_status = new QLabel;
  m_status->setObjectName(QStringLiteral("status"));
  statusBar()->addWidget(m_status, 1);

  connect(addDir, &QPushButton::clicked, this, &ConsoleWindow::chooseSkillsDir);
  connect(removeDir, &QPushButton::clicked, this, &ConsoleWindow::removeSkillsDir);
  connect(restart, &QPushButton::clicked, this, &ConsoleWindow::restartHost);
  connect(m_tools->selectionModel(), &QItemSelectionModel::currentChanged, this, &ConsoleWindow::toolSelected);
  connect(m_client.toolModel(), &QAbstractItemModel::modelReset, this, &ConsoleWindow::toolSelected);
  connect(m_runButton, &QPushButton::clicked, this, &ConsoleWindow::run);
  connect(m_form, &ArgumentForm::submitted, this, &ConsoleWindow::run);
  connect(m_hostLogLevel, &QComboBox::currentIndexChanged, this, &ConsoleWindow::setHostLogLevel);
  m_ticker.setInterval(250);
  connect(&m_ticker, &QTimer::timeout, this, &ConsoleWindow::tick);
  connect(m_reloadButton, &QPushButton::clicked, this, &ConsoleWindow::reload);
  connect(m_logLevel, &QComboBox::currentIndexChanged, this, &ConsoleWindow::refilterLog);
  connect(&m_client, &HostClient::logLineReceived, this, &ConsoleWindow::appendLogLine);
  connect(&m_client, &HostClient::skillFailuresChanged, this, &ConsoleWindow::refreshFailures);
  connect(&m_client, &HostClient::stateChanged, this, &ConsoleWindow::updateStatus);
  connect(&m_client, &HostClient::capabilitiesChanged, this, &ConsoleWindow::updateStatus);
  connect(&m_client, &HostClient::errorOccurred, this,
          [this](const QString& message) { m_resultSummary->setText(tr("Error: %1").arg(message)); });
  connect(&m_client, &HostClient::protocolError, this, [this](const QString& message) {
    appendLogLine(LogLine::parse(QStringLiteral("console: %1").arg(message).toUtf8()));
  });
  connect(&m_client, &HostClient::hostFinished, this, [this](int code, QProcess::ExitStatus status) {
    QByteArray line;
    if (std::exchange(m_stopRequested, false)) {
      line = status == QProcess::CrashExit ? QByteArrayLiteral("console: the host was ended after its stop time-out")
                                           : QByteArrayLiteral("console: the host stopped");
    } else {
      line = status == QProcess::CrashExit
                 ? QByteArrayLiteral("console: the host crashed or was killed")
                 : QStringLiteral("console: the host ended with status %1").arg(code).toUtf8();
    }
    appendLogLine(LogLine::parse(line));
  });

  for (const QString& dir : skillsDirs) addSkillsDir(dir);
  resize(1100, 760);
  restartHost();
}

// The client ends the host as it goes, without a word to the window.
ConsoleWindow::~ConsoleWindow() = default;

QStringList ConsoleWindow::skillsDirs() const {
  QStringList dirs;
  for (int row = 0; row < m_dirs->count(); ++row) dirs << m_dirs->item(row)->text();
  return dirs;
}

void ConsoleWindow::addSkillsDir(const QString& dir) {
  m_dirs->addItem(QDir::cleanPath(QDir(dir).absolutePath()));
  refreshSkillNames();
}

void ConsoleWindow::chooseSkillsDir() {
  const QString dir = QFileDialog::getExistingDirectory(this, tr("Skills folder"));
  if (dir.isEmpty()) return;
  addSkillsDir(dir);
  restartHost();
}

void ConsoleWindow::removeSkillsDir() {
  delete m_dirs->currentItem();
  refreshSkillNames();
  restartHost();
}

void ConsoleWindow::restartHost() {
  // Never waits: a host still running is stopped, and started again by the
  // client once it has ended.
  if (m_client.state() != HostClient::State::NotRunning) {
    m_stopRequested = true;
    m_client.stop();
  }
  m_failures->clear();
  m_client.setProgram(m_hostProgram);
  m_client.setSkillsDirs(skillsDirs());
  m_client.start();
  updateStatus();
}

bool ConsoleWindow::selectTool(const QString& name) {
  const int row = m_client.toolModel()->rowOf(name);
  if (row < 0) return false;
  m_tools->setCurrentIndex(m_client.toolModel()->index(row));
  return true;
}

void ConsoleWindow::toolSelected() {
  const QModelIndex index = m_tools->currentIndex();
  const QJsonObject tool = m_client.toolModel()->tool(index.isValid() ? index.row() : -1);
  const QString name = tool.value(QLatin1String("name")).toString();
  if (!m_shownTool.isEmpty()) m_values.insert(m_shownTool, m_form->values());
  m_shownTool = name;
  m_runButton->setEnabled(!tool.isEmpty());
  m_toolDescription->setText(tool.value(QLatin1String("description")).toString());
  m_form->setSchema(tool.value(QLatin1String("inputSchema")).toObject());
  m_form->setValues(m_values.value(name));
}

void ConsoleWindow::run() {
  const QModelIndex index = m_tools->currentIndex();
  if (!index.isValid()) return;
  const QString name = index.data(ToolListModel::NameRole).toString();
  QString error;
  const QJsonObject arguments = m_form->arguments(&error);
  if (!error.isEmpty()) {
    m_result->setPlainText(tr("Not run: %1").arg(error));
    m_stderr->clear();
    m_resultSummary->clear();
    m_elapsed->clear();
    emit resultShown();
    return;
  }
  // Each call has its own row, time and result: a second call never
  // touches the first's.
  HostReply* reply = m_client.callTool(name, arguments, true);
  auto* item = new QTreeWidgetItem(m_runningView, {name, QStringLiteral("0.0 s")});
  auto* bar = new QProgressBar;
  bar->setRange(0, 0);  // busy until a progress report comes
  bar->setMaximumHeight(16);
  bar->setTextVisible(true);
  m_runningView->setItemWidget(item, 2, bar);
  auto* cancel = new QPushButton(tr("Cancel"));
  cancel->setObjectName(QStringLiteral("cancelCall"));
  m_runningView->setItemWidget(item, 3, cancel);
  RunningCall call{reply, name, {}, item, bar};
  call.timer.start();
  m_running.append(call);
  m_ticker.start();
  connect(cancel, &QPushButton::clicked, reply, &HostReply::abort);
  connect(reply, &HostReply::progress, bar, [bar](double progress, double total, const QString& message) {
    if (total > 0) {
      bar->setRange(0, 1000);
      bar->setValue(static_cast<int>(std::clamp(progress / total, 0.0, 1.0) * 1000));
      bar->setFormat(message.isEmpty() ? QStringLiteral("%p%") : message + QStringLiteral(" %p%"));
    } else {
      bar->setFormat(message.isEmpty() ? QString::number(progress) : message);
    }
    bar->setToolTip(message);
  });
  connect(reply, &HostReply::finished, this, [this, reply] { callEnded(reply); });
}

void ConsoleWindow::callEnded(HostReply* reply) {
  for (qsizetype i = 0; i < m_running.size(); ++i) {
    if (m_running.at(i).reply != reply) continue;
    const RunningCall call = m_running.takeAt(i);
    delete call.item;
    showResult(reply, call.tool, call.timer.elapsed());
    break;
  }
  if (m_running.isEmpty()) m_ticker.stop();
  reply->deleteLater();
}

void ConsoleWindow::tick() {
  for (const RunningCall& call : std::as_const(m_running)) {
    call.item->setText(1, QStringLiteral("%1 s").arg(double(call.timer.elapsed()) / 1000.0, 0, 'f', 1));
  }
}

void ConsoleWindow::showResult(HostReply* reply, const QString& name, qint64 ms) {
  m_elapsed->setText(tr("%1 took %2 ms").arg(name).arg(ms));
  m_stderr->clear();
  if (reply->hasError()) {
    m_resultSummary->setText(tr("%1: error").arg(name));
    m_result->setPlainText(tr("Error: %1").arg(reply->errorString()));
    emit resultShown();
    return;
  }
  const QJsonValue result = reply->result();
  // run_command's text is its output object as JSON.
  const QJsonObject object =
      result.isString() ? QJsonDocument::fromJson(result.toString().toUtf8()).object() : result.toObject();
  if (object.value(QLatin1String("stdout")).isString()) {
    // A command's output: its streams as text, the rest in one line.
    m_result->setPlainText(object.value(QLatin1String("stdout")).toString());
    m_stderr->setPlainText(object.value(QLatin1String("stderr")).toString());
    QStringList rest;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (it.key() == QLatin1String("stdout") || it.key() == QLatin1String("stderr")) continue;
      const QByteArray text = QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact);
      rest << QStringLiteral("%1: %2").arg(it.key(), QString::fromUtf8(text.mid(1, text.size() - 2)));
    }
    m_resultSummary->setText(tr("%1: %2").arg(name, rest.join(QStringLiteral(", "))));
  } else {
    m_result->setPlainText(reply->resultText());
    m_resultSummary->setText(tr("%1: result").arg(name));
  }
  emit resultShown();
}

void ConsoleWindow::setHostLogLevel() {
  QProcessEnvironment environment = m_client.processEnvironment();
  environment.insert(QStringLiteral("TALLOWFEN_LOG"), m_hostLogLevel->currentText());
  m_client.setProcessEnvironment(environment);
  restartHost();
}

void ConsoleWindow::reload() {
  const QString skill = m_reloadSkill->currentText().trimmed();
  if (skill.isEmpty()) return;
  m_reloadStatus->setText(tr("reloading %1...").arg(skill));
  HostReply* reply = m_client.reloadSkill(skill);
  connect(reply, &HostReply::finished, this, [this, reply, skill] {
    m_reloadStatus->setText(reply->hasError() ? tr("%1: %2").arg(skill, reply->errorString())
                                              : tr("%1 reloaded").arg(skill));
    refreshFailures();
    reply->deleteLater();
  });
}

void ConsoleWindow::refreshFailures() {
  m_failures->clear();
  for (const SkillFailure& failure : m_client.skillFailures()) {
    // A server that did not start: why, as the host logged it.
    const QString details =
        failure.missing.isEmpty() ? m_startFailures.value(failure.skill) : failure.missing.join(", ");
    auto* item = new QTreeWidgetItem(m_failures, {failure.skill, failure.reason, details});
    item->setToolTip(2, failure.missing.isEmpty() ? details : failure.missing.join("\n"));
  }
}

void ConsoleWindow::refreshSkillNames() {
  const QString current = m_reloadSkill->currentText();
  m_reloadSkill->clear();
  QStringList names;
  for (const QString& dir : skillsDirs()) {
    for (const QFileInfo& entry : QDir(dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
      if (QFileInfo::exists(entry.filePath() + QStringLiteral("/SKILL.md"))) names << entry.fileName();
    }
  }
  names.removeDuplicates();
  m_reloadSkill->addItems(names);
  if (!current.isEmpty()) m_reloadSkill->setCurrentText(current);
}

bool ConsoleWindow::passesFilter(const LogLine& line) const {
  // Lines without the log format (a skill server's own output) always show.
  if (!line.structured) return true;
  return k_levels.indexOf(line.level) >= m_logLevel->currentIndex();
}

void ConsoleWindow::appendLogLine(const LogLine& line) {
  // The host's word on a skill that could not be loaded, for its row.
  static const QRegularExpression loadFailure(QStringLiteral("^Failed to load skill at (.+?): (.*)$"));
  if (const QRegularExpressionMatch match = loadFailure.match(line.text); line.structured && match.hasMatch()) {
    QString folder = match.captured(1);
    if (folder.size() > 1 && folder.startsWith(QLatin1Char('"')) && folder.endsWith(QLatin1Char('"'))) {
      folder = folder.mid(1, folder.size() - 2);
    }
    m_startFailures.insert(QFileInfo(folder).fileName(), match.captured(2));
    refreshFailures();
  }
  m_logLines.append(line);
  if (m_logLines.size() > 5000) m_logLines.removeFirst();
  if (!passesFilter(line)) return;
  m_log->appendPlainText(formatLogLine(line));
  // The newest line stays in view.
  m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
}

void ConsoleWindow::refilterLog() {
  m_log->clear();
  for (const LogLine& line : std::as_const(m_logLines)) {
    if (passesFilter(line)) m_log->appendPlainText(formatLogLine(line));
  }
}

void ConsoleWindow::updateStatus() {
  QString state;
  switch (m_client.state()) {
    case HostClient::State::NotRunning:
      state = tr("host not running");
      break;
    case HostClient::State::Starting:
      state = tr("host starting...");
      break;
    case HostClient::State::Ready:
      state = tr("host ready: %n tool(s)", nullptr, m_client.toolModel()->rowCount());
      break;
    case HostClient::State::Stopping:
      state = tr("host stopping...");
      break;
  }
  m_status->setText(state + QStringLiteral(" — ") + m_hostProgram);
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
  // The host ends through its input, or with what it started after the
  // client's stop time-out; the window does not wait for it.
  if (m_client.state() != HostClient::State::NotRunning) {
    m_stopRequested = true;
    // Calls running are cancelled, so the host can end at once.
    const QList<RunningCall> running = m_running;
    for (const RunningCall& call : running) call.reply->abort();
    m_client.stop();
  }
  event->accept();
}

}  // namespace Tallowfen
