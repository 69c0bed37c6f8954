#include "tallowfen_qt/toollistmodel.h"

#include <algorithm>

namespace Tallowfen {

class ToolListModel::Private {
 public:
  QList<QJsonObject> tools;
  QJsonObject owners;

  // The k-th row of a name is the k-th skill that offers it.
  QString skillOf(qsizetype row) const {
    const QString name = tools.at(row).value(QLatin1String("name")).toString();
    const QJsonArray skills = owners.value(name).toArray();
    if (skills.isEmpty()) return {};
    qsizetype before = 0;
    for (qsizetype i = 0; i < row; ++i) {
      if (tools.at(i).value(QLatin1String("name")).toString() == name) ++before;
    }
    return skills.at(std::min(before, skills.size() - 1)).toString();
  }
};

ToolListModel::ToolListModel(QObject* parent) : QAbstractListModel(parent), d(new Private) {}

ToolListModel::~ToolListModel() = default;

QJsonObject ToolListModel::tool(int row) const { return d->tools.value(row); }

int ToolListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(d->tools.size());
}

QVariant ToolListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= d->tools.size()) return {};
  const QJsonObject& tool = d->tools.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      return tool.value(QLatin1String("name")).toString();
    case Qt::ToolTipRole:
    case DescriptionRole:
      return tool.value(QLatin1String("description")).toString();
    case InputSchemaRole:
      return tool.value(QLatin1String("inputSchema")).toObject();
    case DescriptorRole:
      return tool;
    case SkillRole:
      return d->skillOf(index.row());
    default:
      return {};
  }
}

QHash<int, QByteArray> ToolListModel::roleNames() const {
  QHash<int, QByteArray> names = QAbstractListModel::roleNames();
  names.insert(NameRole, "name");
  names.insert(DescriptionRole, "description");
  names.insert(InputSchemaRole, "inputSchema");
  names.insert(DescriptorRole, "descriptor");
  names.insert(SkillRole, "skill");
  return names;
}

QJsonArray ToolListModel::tools() const {
  QJsonArray array;
  for (const QJsonObject& tool : d->tools) array.append(tool);
  return array;
}

int ToolListModel::rowOf(const QString& name) const {
  for (qsizetype row = 0; row < d->tools.size(); ++row) {
    if (d->tools.at(row).value(QLatin1String("name")).toString() == name) return static_cast<int>(row);
  }
  return -1;
}

QString ToolListModel::skill(int row) const {
  if (row < 0 || row >= d->tools.size()) return {};
  return d->skillOf(row);
}

int ToolListModel::rowOf(const QString& name, const QString& skill) const {
  for (qsizetype row = 0; row < d->tools.size(); ++row) {
    if (d->tools.at(row).value(QLatin1String("name")).toString() == name && d->skillOf(row) == skill) {
      return static_cast<int>(row);
    }
  }
  return -1;
}

QJsonObject ToolListModel::owners() const { return d->owners; }

void ToolListModel::setOwners(const QJsonObject& owners) {
  if (d->owners == owners) return;
  d->owners = owners;
  if (!d->tools.isEmpty()) emit dataChanged(index(0), index(static_cast<int>(d->tools.size()) - 1), {SkillRole});
}

void ToolListModel::setTools(const QJsonArray& tools) {
  beginResetModel();
  d->tools.clear();
  for (const QJsonValue tool : tools) d->tools.append(tool.toObject());
  endResetModel();
}

void ToolListModel::follow(const QJsonArray& tools) {
  QList<QJsonObject> wanted;
  for (const QJsonValue tool : tools) wanted.append(tool.toObject());
  // The rows that go: those the new list does not hold (as often as it
  // does not).
  QList<QJsonObject> unmatched = wanted;
  for (qsizetype row = 0; row < d->tools.size();) {
    const qsizetype at = unmatched.indexOf(d->tools.at(row));
    if (at >= 0) {
      unmatched.removeAt(at);
      ++row;
      continue;
    }
    beginRemoveRows(QModelIndex(), static_cast<int>(row), static_cast<int>(row));
    d->tools.removeAt(row);
    endRemoveRows();
  }
  // Then each position in turn: kept, moved up from further down, or new.
  for (qsizetype row = 0; row < wanted.size(); ++row) {
    if (row < d->tools.size() && d->tools.at(row) == wanted.at(row)) continue;
    const qsizetype from = d->tools.indexOf(wanted.at(row), row);
    const int to = static_cast<int>(row);
    if (from >= 0) {
      beginMoveRows(QModelIndex(), static_cast<int>(from), static_cast<int>(from), QModelIndex(), to);
      d->tools.move(from, row);
      endMoveRows();
    } else {
      beginInsertRows(QModelIndex(), to, to);
      d->tools.insert(row, wanted.at(row));
      endInsertRows();
    }
  }
}

}  // namespace Tallowfen
