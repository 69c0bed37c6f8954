#include "tallowfen_qt/toollistmodel.h"

namespace Tallowfen {

ToolListModel::ToolListModel(QObject* parent) : QAbstractListModel(parent) {}

int ToolListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_tools.size());
}

QVariant ToolListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= m_tools.size()) return {};
  const QJsonObject& tool = m_tools.at(index.row());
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
    default:
      return {};
  }
}

QHash<int, QByteArray> ToolListModel::roleNames() const {
  return {{Qt::DisplayRole, "display"},
          {NameRole, "name"},
          {DescriptionRole, "description"},
          {InputSchemaRole, "inputSchema"},
          {DescriptorRole, "descriptor"}};
}

QJsonArray ToolListModel::tools() const {
  QJsonArray array;
  for (const QJsonObject& tool : m_tools) array.append(tool);
  return array;
}

int ToolListModel::rowOf(const QString& name) const {
  for (qsizetype row = 0; row < m_tools.size(); ++row) {
    if (m_tools.at(row).value(QLatin1String("name")).toString() == name) return static_cast<int>(row);
  }
  return -1;
}

void ToolListModel::setTools(const QJsonArray& tools) {
  beginResetModel();
  m_tools.clear();
  for (const QJsonValue tool : tools) m_tools.append(tool.toObject());
  endResetModel();
}

void ToolListModel::applyChange(const QJsonArray& added, const QJsonArray& removed) {
  for (const QJsonValue gone : removed) {
    const qsizetype row = m_tools.indexOf(gone.toObject());
    if (row < 0) continue;
    beginRemoveRows(QModelIndex(), static_cast<int>(row), static_cast<int>(row));
    m_tools.removeAt(row);
    endRemoveRows();
  }
  if (added.isEmpty()) return;
  const int first = static_cast<int>(m_tools.size());
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(added.size()) - 1);
  for (const QJsonValue tool : added) m_tools.append(tool.toObject());
  endInsertRows();
}

}  // namespace Tallowfen
