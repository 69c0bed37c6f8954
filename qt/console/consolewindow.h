#pragma once
// The Skill Console: a window on one HostClient in concurrent mode. It
// shows the tools and their descriptions, the skills that failed and why,
// the host's log lines (filtered by level, following new ones), a form for
// the chosen tool's arguments (its values kept per tool), the calls running
// (each with its time, its progress and a Cancel button), the last result
// as readable text (a command's standard output and error in panes of their
// own, a result the tool marked as an error as an error, its images as
// pictures) with how long the call took, and reloads a skill by name. Each
// tool is listed with the skill that offers it, and a call goes to that
// skill's tool, also when another skill has a tool of the same name. Closing
// the window or restarting the host never waits for the host.

#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QStringList>
#include <QTimer>

#include "tallowfen_qt/hostclient.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QListView;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTreeWidget;
class QTreeWidgetItem;

namespace Tallowfen {

class ArgumentForm;

class ConsoleWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `hostProgram`: the host to start; `skillsDirs`: the folders it scans.
  ConsoleWindow(const QString& hostProgram, const QStringList& skillsDirs, QWidget* parent = nullptr);
  ~ConsoleWindow() override;

  HostClient* client() { return &m_client; }
  QStringList skillsDirs() const;
  void addSkillsDir(const QString& dir);
  // (Re)starts the host on the folders listed.
  void restartHost();
  // Selects the tool named `name` in the list, which builds its form.
  bool selectTool(const QString& name);
  // The calls running, in the order they were made.
  int runningCallCount() const { return static_cast<int>(m_running.size()); }
  // Results longer than this many characters are shown in part (the first
  // k_partChars) and can be saved whole: laying out a long text, above all
  // one long line, holds the window.
  static constexpr qsizetype k_shownChars = qsizetype{1} << 19;
  static constexpr qsizetype k_partChars = qsizetype{1} << 16;

 signals:
  // A call's result or error, or why it was not made, is shown.
  void resultShown();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void chooseSkillsDir();
  void removeSkillsDir();
  void toolSelected();
  void run();
  void showResult(HostReply* reply, const QString& name, qint64 ms);
  void callEnded(HostReply* reply);
  void tick();
  void setHostLogLevel();
  void reload();
  void refreshFailures();
  void refreshSkillNames();
  void appendLogLine(const LogLine& line);
  void refilterLog();
  bool passesFilter(const LogLine& line) const;
  void updateStatus();
  void showSkillStatus(const QString& skill, const QString& state, int exitCode, const QString& stderrTail);
  void restoreChosenTool();
  void saveResult();
  struct ShownResult {
    QString name;
    qint64 ms = 0;
    QString error;           // the call's error, or empty
    bool toolError = false;  // the tool marked its result as an error
    QList<QImage> images;    // the result's image items that could be read
    int unreadableImages = 0;
    bool command = false;  // a command's output: its streams apart
    QString text;          // what the result pane shows (at most k_shownChars)
    QString stderrText;
    QString whole;  // the whole text when `text` is its first part
    QString rest;   // a command's other members in one line
  };
  static ShownResult prepareResult(const QJsonValue& result, const QJsonArray& content, bool toolError);
  void display();
  void showImages(const ShownResult& shown);
  void saveLayout();

  HostClient m_client;
  QString m_hostProgram;
  QListWidget* m_dirs;
  QListView* m_tools;
  QLabel* m_toolDescription;
  QLabel* m_toolSkill;
  QTreeWidget* m_failures;
  ArgumentForm* m_form;
  QPushButton* m_runButton;
  QPlainTextEdit* m_result;
  QPlainTextEdit* m_stderr;
  QScrollArea* m_imagesArea;
  QWidget* m_images;
  QHBoxLayout* m_imagesLayout;
  QLabel* m_resultSummary;
  QLabel* m_elapsed;
  QTreeWidget* m_runningView;
  QComboBox* m_hostLogLevel;
  QComboBox* m_reloadSkill;
  QPushButton* m_reloadButton;
  QLabel* m_reloadStatus;
  QComboBox* m_logLevel;
  QPlainTextEdit* m_log;
  QLabel* m_status;
  QPushButton* m_saveResult;
  QString m_wholeResult;  // the last result's text when it is shown in part
  // Results are made readable on another thread, and shown in the order
  // their calls ended.
  quint64 m_resultsEnded = 0;
  quint64 m_resultsShown = 0;
  QMap<quint64, ShownResult> m_readyResults;
  QString m_chosenTool;  // the tool last chosen, chosen again when it comes back
  QString m_startError;  // why the host could not start
  struct SkillState {
    QString state;
    QString detail;
  };
  QMap<QString, SkillState> m_skillStates;  // the host's last word on each skill's server
  QList<LogLine> m_logLines;
  struct RunningCall {
    HostReply* reply;
    QString tool;
    QElapsedTimer timer;
    QTreeWidgetItem* item;
    QProgressBar* bar;
    QString label;
  };
  QList<RunningCall> m_running;
  QTimer m_ticker;                                  // updates the running calls' times
  QString m_shownTool;                              // the tool whose form is shown
  QHash<QString, QMap<QString, QString>> m_values;  // the form's values per tool
  QHash<QString, QString> m_startFailures;          // why a skill's server did not start, by folder name
  bool m_stopRequested = false;                     // the host's end was asked for, not a crash
};

}  // namespace Tallowfen
