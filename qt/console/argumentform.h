#pragma once
// A form for a tool's arguments, built from its input schema: a field per
// property (text for "string", whole numbers for "integer", numbers for
// "number", a choice for "boolean", JSON text for anything else), required
// ones marked with "*". A schema without properties gets one JSON field for
// the whole arguments object.

#include <QJsonObject>
#include <QList>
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

 private:
  enum class Kind { String, Integer, Number, Boolean, Json, WholeObject };
  struct Field {
    QString name;
    Kind kind;
    bool required;
    QWidget* widget;
  };

  void clear();

  QFormLayout* m_layout;
  QList<Field> m_fields;
};

}  // namespace Tallowfen
