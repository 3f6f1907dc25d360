/*
 * Renders SVG files into icons and pixmaps held in two parallel lists under one shared index;
 * lookups outside the list give empty results.
 */
#include "app/uImageList.h"

#include <QPainter>
#include <QSvgRenderer>

namespace {

QPixmap Render(QSvgRenderer &Renderer, QSize Size)
{
    QPixmap pixmap(Size);
    // Filled transparent first, since a new pixmap's contents are undefined.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    Renderer.render(&painter);
    return pixmap;
}

} // namespace

int TImageList::Add(const QString &SvgPath)
{
    QSvgRenderer renderer(SvgPath);
    if (!renderer.isValid())
        return -1;
    QIcon icon;
    const QPixmap normal = Render(renderer, FSize);
    icon.addPixmap(normal);
    icon.addPixmap(Render(renderer, FSize * 2));
    // Both lists grow together, so an index returned by Add is valid in each.
    FIcons.append(icon);
    FPixmaps.append(normal);
    return Count() - 1;
}

QIcon TImageList::Icon(int Index) const
{
    return Index >= 0 && Index < Count() ? FIcons.at(Index) : QIcon();
}

QPixmap TImageList::Pixmap(int Index) const
{
    return Index >= 0 && Index < Count() ? FPixmaps.at(Index) : QPixmap();
}
