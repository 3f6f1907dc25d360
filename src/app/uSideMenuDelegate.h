#pragma once
// Draws the side menu's items. An item without a picture keeps the picture's
// place (and so the same height and text indent as the others) while its icon
// stays empty.
#include <QStyledItemDelegate>

class TSideMenuItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Public so that the layout of an item can be worked out outside painting.
    void initStyleOption(QStyleOptionViewItem *Option, const QModelIndex &Index) const override;
};
