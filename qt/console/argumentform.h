#pragma once
// A form for a tool's arguments, built from its input schema: a field per
// property (a choice for an "enum" or a "boolean", text for "string", whole
// numbers for "integer", numbers for "number", JSON text for anything
// else), required ones marked with "*" and first, each with its description
// below it and its default shown. No choice is made for the user: a
// required boolean or enum starts unchosen. A schema without properties
// gets one JSON field for the whole arguments object. Return in a text
// field submits the form.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QWidget>

class QFormLayout;

namespace Tallowfen {

class ArgumentForm : public QWidget {
  Q_OBJECT

 public:
  explicit ArgumentForm(QWidget* parent = nullptr);

  void setSchema(const QJsonObject& schema);
  // The arguments as the form holds them; on a fault (a required field
  // left empty, a number or JSON text that does not read) `error` says
  // which field and why and the result is empty.
  QJsonObject arguments(QString* error) const;
  // The field widget for property `name` (a QLineEdit or a QComboBox), for
  // tests and for focus.
  QWidget* field(const QString& name) const;
  // The fields' texts (a choice's text), by property name, to keep them
  // while another tool is shown; setValues() puts back those that fit.
  QMap<QString, QString> values() const;
  // The fields' names in the form's order.
  QStringList fieldNames() const;
  void setValues(const QMap<QString, QString>& values);

 signals:
  void submitted();

 private:
  enum class Kind { String, Integer, Number, Boolean, Enum, Json, WholeObject };
  struct Field {
    QString name;
    Kind kind;
    bool required;
    QWidget* widget;
    QJsonArray choices;  // Enum: the values, in the combo box's order after the unset item
  };

  void clear();

  QFormLayout* m_layout;
  QList<Field> m_fields;
};

}  // namespace Tallowfen
