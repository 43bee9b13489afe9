/*
 * Edits an IPv4 address as four borderless fields of up to three characters inside a read-only
 * QLineEdit, which itself only draws the frame and, in paintEvent, three dots. Each field has a
 * regular-expression validator. An event filter on every field moves focus between them on period,
 * digit, Backspace and arrow keys, and always lets the key reach the field afterwards. ipAddress
 * joins the field texts, and setIpAddress fills them only from text matching the whole dotted
 * pattern.
 */
#include "shell/qiplineedit.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QRegExpValidator>

namespace {

// The pattern for one field of up to three digits, which the validator holds each field's text to.
const char* const kFieldPattern = "(2[0-5]{2}|2[0-4][0-9]|1?[0-9]{1,2})";
const char* const kAddressPattern =
    "\\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}"
    "(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\b";

}  // namespace

QIPLineEdit::QIPLineEdit(QWidget* parent) : QLineEdit(parent) {
    const QRegExp fieldPattern(QString::fromLatin1(kFieldPattern), Qt::CaseSensitive,
                               QRegExp::RegExp);
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(2, 2, 2, 2);
    // The reference lets the loop store each new field into m_fields.
    for (QLineEdit*& field : m_fields) {
        field = new QLineEdit(this);
        field->setFrame(false);
        field->setMaxLength(3);
        field->setAlignment(Qt::AlignCenter);
        // The outer widget sees the field's key presses before the field handles them.
        field->installEventFilter(this);
        // With input methods off, only key presses, which pass the filter, put text into a field.
        field->setAttribute(Qt::WA_InputMethodEnabled, false);
        field->setValidator(new QRegExpValidator(fieldPattern, field));
        field->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        layout->addWidget(field);
        field->setFont(QFont(QStringLiteral("黑体"), 18));
    }
    // The outer text is never edited; all typing goes into the fields.
    setReadOnly(true);
}

QString QIPLineEdit::ipAddress() const {
    QStringList parts;
    for (QLineEdit* field : m_fields) {
        parts << field->text();
    }
    return parts.join(QLatin1Char('.'));
}

void QIPLineEdit::setIpAddress(const QString& text) {
    if (!isValidIpAddress(text)) {
        return;
    }
    // A string that passed the pattern splits into exactly four parts, so all four fields are set.
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    for (int i = 0; i < parts.size() && i < 4; ++i) {
        m_fields[i]->setText(parts[i]);
    }
}

bool QIPLineEdit::isValidIpAddress(const QString& text) {
    const QRegExp pattern(QString::fromLatin1(kAddressPattern), Qt::CaseSensitive, QRegExp::RegExp);
    return pattern.exactMatch(text);
}

int QIPLineEdit::fieldIndex(QLineEdit* field) const {
    for (int i = 0; i < 4; ++i) {
        if (m_fields[i] == field) {
            return i;
        }
    }
    return -1;
}

void QIPLineEdit::focusField(int index, bool selectAll, bool cursorAtEnd) {
    QLineEdit* field = m_fields[index];
    field->setFocus(Qt::OtherFocusReason);
    if (cursorAtEnd) {
        field->setCursorPosition(field->text().size());
    } else {
        field->setCursorPosition(0);
    }
    if (selectAll) {
        field->selectAll();
    }
}

bool QIPLineEdit::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses sent to this widget's own children are handled; everything else passes on
    // untouched.
    if (!children().contains(watched) || event->type() != QEvent::KeyPress) {
        return false;
    }
    auto* field = qobject_cast<QLineEdit*>(watched);
    const int index = fieldIndex(field);
    if (index < 0) {
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    const QString text = field->text();
    const int cursor = field->cursorPosition();
    const bool last = index == 3;
    const bool first = index == 0;

    switch (key->key()) {
        case Qt::Key_Period:
            // A period at the end of a field moves to the next field with its text selected. The
            // period itself then reaches the old field, whose digit-only validator refuses it.
            if (cursor == text.size() && !last) {
                focusField(index + 1, true, false);
            }
            return false;
        case Qt::Key_0:
        case Qt::Key_1:
        case Qt::Key_2:
        case Qt::Key_3:
        case Qt::Key_4:
        case Qt::Key_5:
        case Qt::Key_6:
        case Qt::Key_7:
        case Qt::Key_8:
        case Qt::Key_9:
            // With text selected, the digit replaces the selection, so focus stays.
            if (field->hasSelectedText()) {
                return false;
            }
            // A full field, or one whose value times ten exceeds 255 (for example "26", since 260
            // > 255), moves focus to the next field with its text selected.
            if (text.size() == 3 || text.toInt() * 10 > 255) {
                if (!last) {
                    focusField(index + 1, true, false);
                }
            } else if (text.size() == 2 && text.toInt() != 0 && text.toInt() * 10 < 255 &&
                       key->key() == Qt::Key_0) {
                // Reached for a nonzero two-digit value under 26 and the key 0: a '0' is put in at
                // the cursor by setText, so "12" becomes "120", before the field itself receives
                // the key.
                QString filled = text;
                filled.insert(cursor, QLatin1Char('0'));
                field->setText(filled);
            }
            return false;
        case Qt::Key_Backspace:
            // Backspace in an empty field, or at its start, goes back to the previous field with
            // the cursor at its end and nothing selected.
            if ((text.isEmpty() || cursor == 0) && !first) {
                focusField(index - 1, false, true);
            }
            return false;
        case Qt::Key_Left:
            if (cursor == 0 && !first) {
                focusField(index - 1, false, true);
            }
            return false;
        case Qt::Key_Right:
            // Right at the end of a field moves to the start of the next one without selecting.
            if (cursor == text.size() && !last) {
                focusField(index + 1, false, false);
            }
            return false;
        default:
            return false;
    }
}

void QIPLineEdit::paintEvent(QPaintEvent* event) {
    QLineEdit::paintEvent(event);
    QPainter painter(this);
    painter.setBrush(QBrush(Qt::black, Qt::SolidPattern));
    // The dots are 4 by 4 pixels with their top at mid-height minus 2. The first sits at field 0's
    // width plus 3, and each later one moves on by the following field's width plus 10, the layout
    // spacing.
    const int y = height() / 2 - 2;
    int x = m_fields[0]->width() + 3;
    for (int i = 0; i < 3; ++i) {
        painter.drawEllipse(x, y, 4, 4);
        x += m_fields[i + 1]->width() + 10;
    }
}
