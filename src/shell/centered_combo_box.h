#pragma once

#include <QComboBox>

// A combo box whose closed form shows the current text and icon centred over
// the whole control, painted as a push-button label; an editable one paints
// its label as the style does.
class CenteredComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit CenteredComboBox(QWidget* parent = nullptr) : QComboBox(parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
};
