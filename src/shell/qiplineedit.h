#pragma once

#include <QLineEdit>
#include <QRegExp>

// An IPv4 address editor: a read-only line edit holding four number fields,
// with the dots painted between them. Typing moves between the fields.
class QIPLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit QIPLineEdit(QWidget* parent = nullptr);
    ~QIPLineEdit() override = default;

    // The four fields joined with "." ("..." when untouched).
    QString ipAddress() const;
    // Fills the fields when text is a full dotted IPv4 address; otherwise does nothing.
    void setIpAddress(const QString& text);
    static bool isValidIpAddress(const QString& text);
    // Position 0 to 3 of an inner field, or -1.
    int fieldIndex(QLineEdit* field) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void focusField(int index, bool selectAll, bool cursorAtEnd);

    QLineEdit* m_fields[4] = {};
};
