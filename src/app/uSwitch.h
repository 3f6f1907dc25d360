#pragma once
// An on/off switch: a checkable button drawn as a sliding toggle. Space or a
// click toggles it; toggled(bool) reports a change made by the user or by code.
// OnSwitch is called whenever the state is set, by the user or by code, also while the
// switch's signals are blocked (as when a binding fills it from a record), so
// a caption that describes the state never goes stale.
#include <QAbstractButton>

#include <functional>

class TSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit TSwitch(QWidget *AParent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    std::function<void(TSwitch *Sender)> OnSwitch;

protected:
    void paintEvent(QPaintEvent *Event) override;
    bool hitButton(const QPoint &Pos) const override;
    void checkStateSet() override;
    void nextCheckState() override;
};
