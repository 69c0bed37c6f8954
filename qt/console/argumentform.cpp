#include "argumentform.h"

#include <QComboBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <algorithm>
#include <cmath>

namespace Tallowfen {

namespace {

const QString k_unset = QStringLiteral("(not set)");

// One JSON value from its text, or an error.
QJsonValue readJson(const QString& text, QString* error) {
  QJsonParseError parseError;
  // Wrapped in an array, so that a bare number or string reads too.
  const QJsonDocument document = QJsonDocument::fromJson("[" + text.toUtf8() + "]", &parseError);
  if (parseError.error != QJsonParseError::NoError || document.array().size() != 1) {
    *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                          : QStringLiteral("one JSON value expected");
    return {};
  }
  return document.array().at(0);
}

}  // namespace

ArgumentForm::ArgumentForm(QWidget* parent) : QWidget(parent), m_layout(new QFormLayout(this)) {
  m_layout->setContentsMargins(0, 0, 0, 0);
}

void ArgumentForm::clear() {
  while (m_layout->rowCount() > 0) m_layout->removeRow(0);
  m_fields.clear();
}

void ArgumentForm::setSchema(const QJsonObject& schema) {
  clear();
  const QJsonObject properties = schema.value(QLatin1String("properties")).toObject();
  QStringList required;
  const QJsonArray requiredNames = schema.value(QLatin1String("required")).toArray();
  for (const QJsonValue name : requiredNames) required << name.toString();

  if (properties.isEmpty()) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QStringLiteral("field:"));
    edit->setPlaceholderText(QStringLiteral("{} (arguments as a JSON object)"));
    m_layout->addRow(tr("arguments (JSON)"), edit);
    m_fields.append(Field{QString(), Kind::WholeObject, false, edit});
    return;
  }
  // Required properties first, each group in the schema's key order.
  QStringList names = properties.keys();
  std::stable_sort(names.begin(), names.end(),
                   [&](const QString& a, const QString& b) { return required.contains(a) && !required.contains(b); });
  for (const QString& name : names) {
    const QJsonObject property = properties.value(name).toObject();
    const QString type = property.value(QLatin1String("type")).toString();
    const bool isRequired = required.contains(name);
    Kind kind = Kind::Json;
    if (type == QLatin1String("string")) kind = Kind::String;
    if (type == QLatin1String("integer")) kind = Kind::Integer;
    if (type == QLatin1String("number")) kind = Kind::Number;
    if (type == QLatin1String("boolean")) kind = Kind::Boolean;

    QWidget* widget = nullptr;
    const QJsonValue defaultValue = property.value(QLatin1String("default"));
    if (kind == Kind::Boolean) {
      auto* choice = new QComboBox(this);
      if (!isRequired) choice->addItem(k_unset);
      choice->addItems({QStringLiteral("true"), QStringLiteral("false")});
      widget = choice;
    } else {
      auto* edit = new QLineEdit(this);
      if (kind == Kind::Integer) {
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?[0-9]*")), edit));
      }
      if (!defaultValue.isUndefined()) {
        const QByteArray text = QJsonDocument(QJsonArray{defaultValue}).toJson(QJsonDocument::Compact);
        edit->setPlaceholderText(tr("default %1").arg(QString::fromUtf8(text.mid(1, text.size() - 2))));
      } else if (kind == Kind::Json) {
        edit->setPlaceholderText(tr("JSON (%1)").arg(type.isEmpty() ? tr("any") : type));
      }
      widget = edit;
    }
    widget->setObjectName(QStringLiteral("field:") + name);
    widget->setToolTip(property.value(QLatin1String("description")).toString());
    auto* label = new QLabel(isRequired ? name + QStringLiteral(" *") : name, this);
    label->setToolTip(widget->toolTip());
    label->setObjectName(QStringLiteral("label:") + name);
    m_layout->addRow(label, widget);
    m_fields.append(Field{name, kind, isRequired, widget});
  }
}

QWidget* ArgumentForm::field(const QString& name) const {
  for (const Field& field : m_fields) {
    if (field.name == name) return field.widget;
  }
  return nullptr;
}

QJsonObject ArgumentForm::arguments(QString* error) const {
  QJsonObject arguments;
  for (const Field& field : m_fields) {
    if (field.kind == Kind::Boolean) {
      const QString choice = static_cast<QComboBox*>(field.widget)->currentText();
      if (choice != k_unset) arguments.insert(field.name, choice == QLatin1String("true"));
      continue;
    }
    const QString text = static_cast<QLineEdit*>(field.widget)->text();
    if (text.trimmed().isEmpty()) {
      if (field.required) {
        *error = tr("%1 is required").arg(field.name);
        return {};
      }
      continue;
    }
    bool ok = true;
    QString problem;
    switch (field.kind) {
      case Kind::String:
        arguments.insert(field.name, text);
        break;
      case Kind::Integer: {
        const qint64 value = text.trimmed().toLongLong(&ok);
        if (ok) arguments.insert(field.name, value);
        problem = tr("a whole number is expected");
        break;
      }
      case Kind::Number: {
        const double value = text.trimmed().toDouble(&ok);
        ok = ok && std::isfinite(value);
        if (ok) arguments.insert(field.name, value);
        problem = tr("a number is expected");
        break;
      }
      case Kind::Json: {
        const QJsonValue value = readJson(text, &problem);
        ok = problem.isEmpty();
        if (ok) arguments.insert(field.name, value);
        break;
      }
      case Kind::WholeObject: {
        const QJsonValue value = readJson(text, &problem);
        ok = problem.isEmpty() && value.isObject();
        if (ok) return value.toObject();
        if (problem.isEmpty()) problem = tr("a JSON object is expected");
        break;
      }
      case Kind::Boolean:
        break;
    }
    if (!ok) {
      *error = field.name.isEmpty() ? tr("arguments: %1").arg(problem) : tr("%1: %2").arg(field.name, problem);
      return {};
    }
  }
  return arguments;
}

}  // namespace Tallowfen
