#pragma once
// A label that acts on the mouse: one signal per click and one per double
// click (a double click thus gives Click, then DblClick). With the keyboard
// focus, Enter, Return or Space count as a click.
#include <QLabel>

class TLinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLinkLabel(QWidget *AParent = nullptr);

signals:
    void Click();
    void DblClick();

protected:
    void mousePressEvent(QMouseEvent *Event) override;
    void mouseReleaseEvent(QMouseEvent *Event) override;
    void mouseDoubleClickEvent(QMouseEvent *Event) override;
    void keyPressEvent(QKeyEvent *Event) override;

private:
    bool FPressed = false;
};
