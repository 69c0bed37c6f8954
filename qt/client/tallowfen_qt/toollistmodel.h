#pragma once
// The host's current tools as a list model: one row per tool descriptor, in
// the host's order. HostClient keeps it up to date; views show it directly.

#include <QAbstractListModel>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QScopedPointer>

namespace Tallowfen {

class ToolListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    NameRole = Qt::UserRole + 1,  // QString
    DescriptionRole,              // QString
    InputSchemaRole,              // QJsonObject
    DescriptorRole,               // QJsonObject, the whole descriptor
    SkillRole,                    // QString, the skill that offers it; empty when not known
  };
  Q_ENUM(Role)

  explicit ToolListModel(QObject* parent = nullptr);
  ~ToolListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  // DisplayRole is the name, ToolTipRole the description.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  // The standard roles' names and the five below.
  QHash<int, QByteArray> roleNames() const override;

  QJsonArray tools() const;
  // The descriptor in `row`, or an empty object.
  QJsonObject tool(int row) const;
  // The row of the first tool named `name`, or -1.
  int rowOf(const QString& name) const;
  // The skill that offers the tool in `row` (from the host in concurrent
  // mode), or empty. Two skills may offer tools of one name: their rows
  // stand in the order in which the first answers calls that name no skill.
  QString skill(int row) const;
  // The row of `skill`'s tool named `name`, or -1.
  int rowOf(const QString& name, const QString& skill) const;
  // For each tool name, the skills that offer it, the one that answers
  // calls naming no skill first: {"name": ["skill", ...]}.
  QJsonObject owners() const;
  // Sets the owners the rows' skills are read from.
  void setOwners(const QJsonObject& owners);

  // Replaces the whole list (a model reset).
  void setTools(const QJsonArray& tools);
  // Makes the rows `tools`, in its order, with row removals, insertions and
  // moves rather than a reset: rows whose descriptor stays are kept
  // (descriptors compared as whole values, each counted once).
  void follow(const QJsonArray& tools);

 private:
  class Private;
  QScopedPointer<Private> d;
};

}  // namespace Tallowfen
