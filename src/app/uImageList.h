#pragma once
// A numbered list of same-sized pictures, drawn from SVG files (usually Qt
// resources). Pictures are rendered with QSvgRenderer so they show even where
// no SVG icon engine plugin is installed.
#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QSize>
#include <QString>

class TImageList {
public:
    explicit TImageList(QSize ASize) : FSize(ASize) { }

    // Renders the file at the list's size (and at twice that for dense
    // screens); returns the new picture's index, or -1 when the file is not a
    // readable SVG.
    int Add(const QString &SvgPath);

    int Count() const { return static_cast<int>(FIcons.size()); }
    QSize Size() const { return FSize; }
    // An empty icon / pixmap for an index outside the list.
    QIcon Icon(int Index) const;
    QPixmap Pixmap(int Index) const;

private:
    QSize FSize;
    QList<QIcon> FIcons;
    QList<QPixmap> FPixmaps;
};
