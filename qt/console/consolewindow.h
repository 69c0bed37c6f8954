#pragma once
// The Skill Console: a window on one HostClient. It shows the tools and
// their descriptions, the skills that failed and why, the host's log lines
// (filtered by level), a form for the chosen tool's arguments with the
// result and how long the call took, and reloads a skill by name.
// Closing the window ends the host through its input.

#include <QElapsedTimer>
#include <QList>
#include <QMainWindow>
#include <QStringList>

#include "tallowfen_qt/hostclient.h"

class QComboBox;
class QLabel;
class QListView;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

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

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void chooseSkillsDir();
  void removeSkillsDir();
  void toolSelected();
  void run();
  void reload();
  void refreshFailures();
  void refreshSkillNames();
  void appendLogLine(const LogLine& line);
  void refilterLog();
  bool passesFilter(const LogLine& line) const;
  void updateStatus();

  HostClient m_client;
  QString m_hostProgram;
  QListWidget* m_dirs;
  QListView* m_tools;
  QLabel* m_toolDescription;
  QTreeWidget* m_failures;
  ArgumentForm* m_form;
  QPushButton* m_runButton;
  QPlainTextEdit* m_result;
  QLabel* m_elapsed;
  QComboBox* m_reloadSkill;
  QPushButton* m_reloadButton;
  QLabel* m_reloadStatus;
  QComboBox* m_logLevel;
  QPlainTextEdit* m_log;
  QLabel* m_status;
  QList<LogLine> m_logLines;
  QElapsedTimer m_callTimer;
};

}  // namespace Tallowfen
