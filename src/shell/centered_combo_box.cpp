/*
 * Paints the closed combo box: the style draws its whole control, then a non-editable box draws
 * its current text and icon as a push-button label centred over the frame rectangle.
 */
#include "shell/centered_combo_box.h"

#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>

void CenteredComboBox::paintEvent(QPaintEvent* /*event*/) {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));

    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);

    // An editable box keeps the style's own label drawing, since its line edit shows the text.
    if (isEditable()) {
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
        return;
    }
    QStyleOptionButton button;
    button.initFrom(this);
    button.rect =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxFrame, this);
    button.text = option.currentText;
    button.icon = option.currentIcon;
    button.iconSize = option.iconSize;
    painter.drawControl(QStyle::CE_PushButtonLabel, button);
}
