#include "app/uSideMenuDelegate.h"

#include <QIcon>

void TSideMenuItemDelegate::initStyleOption(QStyleOptionViewItem *Option, const QModelIndex &Index) const
{
    // The view hands in its icon size; the base class shrinks it to the size
    // of the item's icon, which for an empty icon is no size at all.
    const QSize viewIconSize = Option->decorationSize;
    QStyledItemDelegate::initStyleOption(Option, Index);
    if (Option->icon.isNull()) {
        // An empty decoration of the view's icon size: nothing is drawn, but
        // the row is as high as the others and its text starts where theirs do.
        Option->features |= QStyleOptionViewItem::HasDecoration;
        Option->decorationSize = viewIconSize;
    }
}
