#include "argumentform.h"

#include <QComboBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace Tallowfen {

namespace {

const QString k_unset = QStringLiteral("(not set)");
const QString k_choose = QStringLiteral("(choose)");

// A JSON value as it is written: a string in quotes, a number as a number.
QString jsonText(const QJsonValue& value) {
  const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(text.mid(1, text.size() - 2));
}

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

QStringList ArgumentForm::fieldNames() const {
  QStringList names;
  for (const Field& field : m_fields) names << field.name;
  return names;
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
    connect(edit, &QLineEdit::returnPressed, this, &ArgumentForm::submitted);
    m_fields.append(Field{QString(), Kind::WholeObject, false, edit, {}});
    return;
  }
  // Required properties first, in the order of the schema's "required"
  // array (an array keeps its order; the host writes an object's members
  // sorted by name, so that order is all there is), then the optional ones
  // by name.
  QStringList names;
  for (const QString& name : std::as_const(required)) {
    if (properties.contains(name) && !names.contains(name)) names << name;
  }
  const QStringList keys = properties.keys();
  for (const QString& name : keys) {
    if (!names.contains(name)) names << name;
  }
  for (const QString& name : names) {
    const QJsonObject property = properties.value(name).toObject();
    const QString type = property.value(QLatin1String("type")).toString();
    const bool isRequired = required.contains(name);
    Kind kind = Kind::Json;
    if (type == QLatin1String("string")) kind = Kind::String;
    if (type == QLatin1String("integer")) kind = Kind::Integer;
    if (type == QLatin1String("number")) kind = Kind::Number;
    if (type == QLatin1String("boolean")) kind = Kind::Boolean;
    const QJsonArray choices = property.value(QLatin1String("enum")).toArray();
    if (!choices.isEmpty()) kind = Kind::Enum;

    QWidget* widget = nullptr;
    const QJsonValue defaultValue = property.value(QLatin1String("default"));
    if (kind == Kind::Boolean || kind == Kind::Enum) {
      // Unset first, required or not: nothing is chosen for the user.
      auto* choice = new QComboBox(this);
      choice->addItem(isRequired ? k_choose : k_unset);
      if (kind == Kind::Boolean) {
        choice->addItems({QStringLiteral("true"), QStringLiteral("false")});
      } else {
        for (const QJsonValue value : choices) choice->addItem(jsonText(value));
      }
      if (!defaultValue.isUndefined()) choice->setToolTip(tr("default %1").arg(jsonText(defaultValue)));
      widget = choice;
    } else {
      auto* edit = new QLineEdit(this);
      if (kind == Kind::Integer) {
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?[0-9]*")), edit));
      }
      connect(edit, &QLineEdit::returnPressed, this, &ArgumentForm::submitted);
      if (!defaultValue.isUndefined()) {
        edit->setPlaceholderText(tr("default %1").arg(jsonText(defaultValue)));
      } else if (kind == Kind::Json) {
        edit->setPlaceholderText(tr("JSON (%1)").arg(type.isEmpty() ? tr("any") : type));
      }
      widget = edit;
    }
    widget->setObjectName(QStringLiteral("field:") + name);
    const QString description = property.value(QLatin1String("description")).toString();
    if (widget->toolTip().isEmpty()) widget->setToolTip(description);
    auto* label = new QLabel(isRequired ? name + QStringLiteral(" *") : name, this);
    label->setToolTip(description);
    label->setObjectName(QStringLiteral("label:") + name);
    if (description.isEmpty()) {
      m_layout->addRow(label, widget);
    } else {
      auto* cell = new QWidget(this);
      auto* cellLayout = new QVBoxLayout(cell);
      cellLayout->setContentsMargins(0, 0, 0, 0);
      cellLayout->setSpacing(1);
      cellLayout->addWidget(widget);
      auto* note = new QLabel(description, cell);
      note->setObjectName(QStringLiteral("description:") + name);
      note->setWordWrap(true);
      note->setForegroundRole(QPalette::PlaceholderText);
      cellLayout->addWidget(note);
      m_layout->addRow(label, cell);
    }
    m_fields.append(Field{name, kind, isRequired, widget, choices});
  }
}

QWidget* ArgumentForm::field(const QString& name) const {
  for (const Field& field : m_fields) {
    if (field.name == name) return field.widget;
  }
  return nullptr;
}

QMap<QString, QString> ArgumentForm::values() const {
  QMap<QString, QString> values;
  for (const Field& field : m_fields) {
    if (auto* choice = qobject_cast<QComboBox*>(field.widget)) {
      values.insert(field.name, choice->currentText());
    } else {
      values.insert(field.name, static_cast<QLineEdit*>(field.widget)->text());
    }
  }
  return values;
}

void ArgumentForm::setValues(const QMap<QString, QString>& values) {
  for (const Field& field : m_fields) {
    if (!values.contains(field.name)) continue;
    if (auto* choice = qobject_cast<QComboBox*>(field.widget)) {
      const int index = choice->findText(values.value(field.name));
      if (index >= 0) choice->setCurrentIndex(index);
    } else {
      static_cast<QLineEdit*>(field.widget)->setText(values.value(field.name));
    }
  }
}

QJsonObject ArgumentForm::arguments(QString* error) const {
  QJsonObject arguments;
  for (const Field& field : m_fields) {
    if (field.kind == Kind::Boolean || field.kind == Kind::Enum) {
      const int index = static_cast<QComboBox*>(field.widget)->currentIndex();
      if (index <= 0) {
        if (field.required) {
          *error = tr("%1 is required").arg(field.name);
          return {};
        }
        continue;
      }
      if (field.kind == Kind::Boolean) {
        arguments.insert(field.name, index == 1);
      } else {
        arguments.insert(field.name, field.choices.at(index - 1));
      }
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
      case Kind::Enum:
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
