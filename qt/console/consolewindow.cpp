#include "consolewindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFuture>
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
#include <QPromise>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QSplitter>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "argumentform.h"

namespace {

// Each tool's row names the skill that offers it, when the host says.
class ToolDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    const QString skill = index.data(Tallowfen::ToolListModel::SkillRole).toString();
    if (!skill.isEmpty()) {
      option->text = QCoreApplication::translate("Tallowfen::ConsoleWindow", "%1  (%2)").arg(option->text, skill);
    }
  }
};

}  // namespace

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
  m_tools->setItemDelegate(new ToolDelegate(m_tools));
  m_toolSkill = new QLabel;
  m_toolSkill->setObjectName(QStringLiteral("toolSkill"));
  m_toolDescription = new QLabel;
  m_toolDescription->setObjectName(QStringLiteral("toolDescription"));
  m_toolDescription->setWordWrap(true);
  auto* toolsLayout = new QVBoxLayout(toolsBox);
  toolsLayout->addWidget(m_tools, 1);
  toolsLayout->addWidget(m_toolSkill);
  toolsLayout->addWidget(m_toolDescription);

  auto* failuresBox = new QGroupBox(tr("Skills not available"));
  m_failures = new QTreeWidget;
  m_failures->setObjectName(QStringLiteral("failedSkills"));
  m_failures->setHeaderLabels({tr("Skill"), tr("Reason"), tr("Missing programs, or why")});
  m_failures->setRootIsDecorated(false);
  m_failures->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  auto* failuresLayout = new QVBoxLayout(failuresBox);
  failuresLayout->addWidget(m_failures);

  auto* left = new QSplitter(Qt::Vertical);
  left->setObjectName(QStringLiteral("leftSplitter"));
  left->addWidget(dirsBox);
  left->addWidget(toolsBox);
  left->addWidget(failuresBox);
  left->setChildrenCollapsible(false);
  left->setStretchFactor(0, 1);
  left->setStretchFactor(1, 2);
  left->setStretchFactor(2, 1);

  // Right: the call, the calls running, the last result, the reload.
  auto* callBox = new QGroupBox(tr("Call"));
  m_form = new ArgumentForm;
  m_form->setObjectName(QStringLiteral("argumentForm"));
  auto* formScroll = new QScrollArea;
  formScroll->setWidget(m_form);
  formScroll->setWidgetResizable(true);
  formScroll->setFrameShape(QFrame::NoFrame);
  formScroll->setMinimumHeight(150);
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
  m_runningView->setHeaderLabels({tr("Running call"), tr("Time"), tr("Progress"), tr("Cancel")});
  m_runningView->setRootIsDecorated(false);
  m_runningView->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  m_runningView->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  m_runningView->header()->setSectionResizeMode(2, QHeaderView::Stretch);
  m_runningView->header()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
  m_runningView->header()->setStretchLastSection(false);
  m_runningView->setMinimumHeight(80);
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
  // A result's images, each as a picture; hidden when it has none.
  m_images = new QWidget;
  m_images->setObjectName(QStringLiteral("resultImages"));
  m_imagesLayout = new QHBoxLayout(m_images);
  m_imagesLayout->setContentsMargins(0, 0, 0, 0);
  m_imagesArea = new QScrollArea;
  m_imagesArea->setObjectName(QStringLiteral("resultImagesArea"));
  m_imagesArea->setWidget(m_images);
  m_imagesArea->setWidgetResizable(true);
  m_imagesArea->setVisible(false);
  auto* outputs = new QSplitter(Qt::Vertical);
  outputs->addWidget(m_result);
  outputs->addWidget(m_imagesArea);
  outputs->addWidget(m_stderr);
  outputs->setStretchFactor(0, 3);
  outputs->setStretchFactor(1, 1);
  outputs->setStretchFactor(2, 1);
  m_saveResult = new QPushButton(tr("Save result..."));
  m_saveResult->setObjectName(QStringLiteral("saveResult"));
  m_saveResult->setEnabled(false);
  auto* summaryRow = new QHBoxLayout;
  summaryRow->addWidget(m_resultSummary, 1);
  summaryRow->addWidget(m_saveResult);
  // The form with its calls above, the result below: both grow.
  auto* callTop = new QWidget;
  auto* callTopLayout = new QVBoxLayout(callTop);
  callTopLayout->setContentsMargins(0, 0, 0, 0);
  callTopLayout->addWidget(formScroll, 2);
  callTopLayout->addLayout(runRow);
  callTopLayout->addWidget(m_runningView, 1);
  auto* callBottom = new QWidget;
  auto* callBottomLayout = new QVBoxLayout(callBottom);
  callBottomLayout->setContentsMargins(0, 0, 0, 0);
  callBottomLayout->addLayout(summaryRow);
  callBottomLayout->addWidget(outputs, 1);
  auto* callSplitter = new QSplitter(Qt::Vertical);
  callSplitter->setObjectName(QStringLiteral("callSplitter"));
  callSplitter->addWidget(callTop);
  callSplitter->addWidget(callBottom);
  callSplitter->setChildrenCollapsible(false);
  callSplitter->setStretchFactor(0, 1);
  callSplitter->setStretchFactor(1, 1);
  auto* callLayout = new QVBoxLayout(callBox);
  callLayout->addWidget(callSplitter);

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
  top->setObjectName(QStringLiteral("topSplitter"));
  top->addWidget(left);
  top->addWidget(right);
  top->setChildrenCollapsible(false);
  top->setStretchFactor(0, 1);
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
  main->setObjectName(QStringLiteral("mainSplitter"));
  main->addWidget(top);
  main->addWidget(logBox);
  main->setStretchFactor(0, 4);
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
  connect(m_saveResult, &QPushButton::clicked, this, &ConsoleWindow::saveResult);
  connect(&m_client, &HostClient::toolsChanged, this, &ConsoleWindow::restoreChosenTool);
  connect(&m_client, &HostClient::skillStatusReceived, this, &ConsoleWindow::showSkillStatus);
  connect(&m_client, &HostClient::errorOccurred, this, [this](const QString& message) {
    // Why the host could not start: in the log, the status bar and the
    // result line.
    m_startError = message;
    m_resultSummary->setText(tr("Error: %1").arg(message));
    appendLogLine(LogLine::parse(QStringLiteral("console: %1").arg(message).toUtf8()));
    updateStatus();
  });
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
  // The layout as it was left.
  const QSettings settings;
  if (const QByteArray geometry = settings.value(QStringLiteral("console/geometry")).toByteArray(); !geometry.isEmpty())
    restoreGeometry(geometry);
  const QList<QSplitter*> splitters = findChildren<QSplitter*>();
  for (QSplitter* splitter : splitters) {
    if (splitter->objectName().isEmpty()) continue;
    const QByteArray state = settings.value(QStringLiteral("console/") + splitter->objectName()).toByteArray();
    if (!state.isEmpty()) splitter->restoreState(state);
  }
  restartHost();
}

void ConsoleWindow::saveLayout() {
  QSettings settings;
  settings.setValue(QStringLiteral("console/geometry"), saveGeometry());
  const QList<QSplitter*> splitters = findChildren<QSplitter*>();
  for (QSplitter* splitter : splitters) {
    if (!splitter->objectName().isEmpty())
      settings.setValue(QStringLiteral("console/") + splitter->objectName(), splitter->saveState());
  }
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
    // The calls running are cancelled, so the host can end at once.
    const QList<RunningCall> running = m_running;
    for (const RunningCall& call : running) call.reply->abort();
    m_client.stop();
  }
  m_startError.clear();
  m_skillStates.clear();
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
  if (!name.isEmpty()) m_chosenTool = name;
  m_runButton->setEnabled(!tool.isEmpty());
  m_toolDescription->setText(tool.value(QLatin1String("description")).toString());
  const QString skill = m_client.toolModel()->skill(index.isValid() ? index.row() : -1);
  m_toolSkill->setText(skill.isEmpty() ? QString() : tr("Skill: %1").arg(skill));
  m_form->setSchema(tool.value(QLatin1String("inputSchema")).toObject());
  m_form->setValues(m_values.value(name));
}

void ConsoleWindow::restoreChosenTool() {
  // After a restart or a reload the tool chosen before is chosen again.
  if (m_tools->currentIndex().isValid() || m_chosenTool.isEmpty()) return;
  selectTool(m_chosenTool);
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
  // The skill of the row chosen: another skill may offer a tool of the
  // same name.
  const QString skill = index.data(ToolListModel::SkillRole).toString();
  HostReply* reply =
      skill.isEmpty() ? m_client.callTool(name, arguments, true) : m_client.callSkillTool(skill, name, arguments, true);
  // Named by its tool and its first argument, as the form orders them.
  QString label = name;
  const QStringList order = m_form->fieldNames();
  for (const QString& field : order) {
    const QJsonValue value = arguments.value(field);
    if (value.isUndefined() || value.isNull()) continue;
    QString text =
        value.isString()
            ? value.toString()
            : QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (text.size() > 60) text = text.left(59) + QChar(0x2026);
    label = QStringLiteral("%1: %2").arg(name, text);
    break;
  }
  auto* item = new QTreeWidgetItem(m_runningView, {label, QStringLiteral("0.0 s")});
  item->setToolTip(0, label);
  auto* bar = new QProgressBar;
  bar->setRange(0, 0);  // busy until a progress report comes
  bar->setMaximumHeight(16);
  bar->setTextVisible(true);
  m_runningView->setItemWidget(item, 2, bar);
  auto* cancel = new QPushButton(tr("Cancel"));
  cancel->setObjectName(QStringLiteral("cancelCall"));
  m_runningView->setItemWidget(item, 3, cancel);
  RunningCall call{reply, name, {}, item, bar, label};
  call.timer.start();
  m_running.append(call);
  m_ticker.start();
  tick();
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
  // A skill's server takes one request at a time unless it says otherwise:
  // a call to a tool with an earlier call still running waits for it.
  QSet<QString> busy;
  for (const RunningCall& call : std::as_const(m_running)) {
    const QString time = QStringLiteral("%1 s").arg(double(call.timer.elapsed()) / 1000.0, 0, 'f', 1);
    const bool waiting = busy.contains(call.tool);
    busy.insert(call.tool);
    call.item->setText(1, waiting ? tr("waiting %1").arg(time) : time);
    call.item->setData(1, Qt::UserRole, waiting ? QStringLiteral("waiting") : QStringLiteral("running"));
  }
}

void ConsoleWindow::showResult(HostReply* reply, const QString& name, qint64 ms) {
  const quint64 serial = m_resultsEnded++;
  if (reply->hasError()) {
    ShownResult shown;
    shown.name = name;
    shown.ms = ms;
    shown.error = reply->errorString();
    m_readyResults.insert(serial, shown);
    display();
    return;
  }
  // Reading a large result (a command's output is JSON in a string) would
  // hold the window: it is done on another thread.
  auto promise = std::make_shared<QPromise<ShownResult>>();
  QFuture<ShownResult> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start(
      [promise, result = reply->result(), content = reply->content(), toolError = reply->isError()] {
        promise->addResult(prepareResult(result, content, toolError));
        promise->finish();
      });
  future.then(this, [this, serial, name, ms](ShownResult shown) {
    shown.name = name;
    shown.ms = ms;
    m_readyResults.insert(serial, shown);
    display();
  });
}

ConsoleWindow::ShownResult ConsoleWindow::prepareResult(const QJsonValue& result, const QJsonArray& content,
                                                        bool toolError) {
  ShownResult shown;
  shown.toolError = toolError;
  // Images are read here, off the window's thread, as the text is.
  for (const QJsonValue item : content) {
    const QJsonObject object = item.toObject();
    if (object.value(QLatin1String("type")).toString() != QLatin1String("image")) continue;
    QImage image;
    const QByteArray data = QByteArray::fromBase64(object.value(QLatin1String("data")).toString().toLatin1());
    if (image.loadFromData(data)) {
      shown.images.append(image);
    } else {
      ++shown.unreadableImages;
    }
  }
  // The first part of a large text: laying out the whole would hold the
  // window.
  auto cut = [&shown](const QString& text) {
    if (text.size() <= k_shownChars) return text;
    shown.whole = text;
    return text.left(k_partChars);
  };
  // run_command's text is its output object as JSON.
  const QJsonObject object =
      result.isString() ? QJsonDocument::fromJson(result.toString().toUtf8()).object() : result.toObject();
  if (object.value(QLatin1String("stdout")).isString()) {
    // A command's output: its streams as text, the rest in one line.
    shown.command = true;
    shown.text = cut(object.value(QLatin1String("stdout")).toString());
    const QString errors = object.value(QLatin1String("stderr")).toString();
    shown.stderrText = errors.size() <= k_shownChars ? errors : errors.left(k_partChars);
    QStringList rest;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (it.key() == QLatin1String("stdout") || it.key() == QLatin1String("stderr")) continue;
      const QByteArray text = QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact);
      rest << QStringLiteral("%1: %2").arg(it.key(), QString::fromUtf8(text.mid(1, text.size() - 2)));
    }
    shown.rest = rest.join(QStringLiteral(", "));
    return shown;
  }
  QString text;
  if (result.isString()) {
    text = result.toString();
  } else if (result.isObject()) {
    text = QString::fromUtf8(QJsonDocument(result.toObject()).toJson(QJsonDocument::Indented));
  } else if (result.isArray()) {
    text = QString::fromUtf8(QJsonDocument(result.toArray()).toJson(QJsonDocument::Indented));
  } else if (!result.isUndefined()) {
    const QByteArray wrapped = QJsonDocument(QJsonArray{result}).toJson(QJsonDocument::Compact);
    text = QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
  }
  shown.text = cut(text);
  return shown;
}

void ConsoleWindow::showImages(const ShownResult& shown) {
  while (QLayoutItem* item = m_imagesLayout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const QImage& image : shown.images) {
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("resultImage"));
    label->setPixmap(QPixmap::fromImage(image));
    label->setToolTip(tr("%1 x %2").arg(image.width()).arg(image.height()));
    m_imagesLayout->addWidget(label);
  }
  if (shown.unreadableImages > 0) {
    auto* label = new QLabel(tr("%n image(s) that cannot be shown", nullptr, shown.unreadableImages));
    label->setObjectName(QStringLiteral("unreadableImages"));
    m_imagesLayout->addWidget(label);
  }
  m_imagesLayout->addStretch(1);
  m_imagesArea->setVisible(!shown.images.isEmpty() || shown.unreadableImages > 0);
}

void ConsoleWindow::display() {
  // In the order the calls ended.
  while (m_readyResults.contains(m_resultsShown)) {
    const ShownResult shown = m_readyResults.take(m_resultsShown++);
    m_elapsed->setText(tr("%1 took %2 ms").arg(shown.name).arg(shown.ms));
    m_stderr->setPlainText(shown.stderrText);
    m_wholeResult = shown.whole;
    m_saveResult->setEnabled(!shown.whole.isEmpty());
    showImages(shown);
    if (!shown.error.isEmpty()) {
      m_resultSummary->setText(tr("%1: error").arg(shown.name));
      m_result->setPlainText(tr("Error: %1").arg(shown.error));
    } else if (shown.toolError) {
      // The call went through; the tool says what went wrong.
      m_resultSummary->setText(tr("%1: error reported by the tool").arg(shown.name));
      m_result->setPlainText(tr("Error: %1").arg(shown.text));
    } else {
      m_result->setPlainText(shown.text);
      m_resultSummary->setText(shown.command ? tr("%1: %2").arg(shown.name, shown.rest)
                                             : tr("%1: result").arg(shown.name));
      if (!shown.whole.isEmpty()) {
        m_resultSummary->setText(m_resultSummary->text() + QLatin1Char('\n') +
                                 tr("%1 characters; the first %2 are shown, Save result... keeps the whole")
                                     .arg(shown.whole.size())
                                     .arg(k_partChars));
      }
    }
    emit resultShown();
  }
}

void ConsoleWindow::saveResult() {
  const QString path = QFileDialog::getSaveFileName(this, tr("Save result"));
  if (path.isEmpty()) return;
  QSaveFile file(path);
  const QByteArray bytes = m_wholeResult.toUtf8();
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    statusBar()->showMessage(tr("Cannot save %1: %2").arg(path, file.errorString()), 10000);
  }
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
    // A reload that left the skill without its programs is answered "ok"
    // too: the skill is still listed as not available.
    const QList<SkillFailure> failures = m_client.skillFailures();
    const bool stillFailed = std::any_of(failures.begin(), failures.end(),
                                         [&](const SkillFailure& failure) { return failure.skill == skill; });
    if (reply->hasError()) {
      m_reloadStatus->setText(tr("%1: %2").arg(skill, reply->errorString()));
    } else if (stillFailed) {
      m_reloadStatus->setText(tr("%1 reloaded, still not available").arg(skill));
    } else {
      m_reloadStatus->setText(tr("%1 reloaded").arg(skill));
    }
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
  // What the host said of the skills' servers since they started.
  for (auto it = m_skillStates.cbegin(); it != m_skillStates.cend(); ++it) {
    QString detail = it->detail.trimmed();
    const QString last = detail.section(QLatin1Char('\n'), -1);
    auto* item = new QTreeWidgetItem(m_failures, {it.key(), it->state, last});
    item->setToolTip(2, detail);
  }
}

void ConsoleWindow::showSkillStatus(const QString& skill, const QString& state, int exitCode,
                                    const QString& stderrTail) {
  if (state == QLatin1String("ready")) {
    m_skillStates.remove(skill);
  } else {
    SkillState& known = m_skillStates[skill];
    // The exit's reason stays with the restart or failure that follows.
    if (!stderrTail.isEmpty()) known.detail = stderrTail;
    known.state = state == QLatin1String("exited") && exitCode >= 0 ? tr("exited (%1)").arg(exitCode) : state;
  }
  refreshFailures();
  appendLogLine(LogLine::parse(QStringLiteral("console: skill %1: %2").arg(skill, state).toUtf8()));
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
  if (m_client.state() == HostClient::State::NotRunning && !m_startError.isEmpty())
    state = tr("host not running: %1").arg(m_startError);
  m_status->setText(state + QStringLiteral(" — ") + m_hostProgram);
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
  saveLayout();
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
