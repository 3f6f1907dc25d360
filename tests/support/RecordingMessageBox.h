#pragma once
// A message box presenter for tests: installs itself for its lifetime, records
// every box that would have been shown and answers from a queue.
//
//   testsupport::TRecordingMessageBox Boxes;
//   Boxes.Answer(QMessageBox::Yes);          // the next box answers Yes
//   ... drive the code ...
//   ASSERT_EQ(Boxes.Count(), 1);
//   EXPECT_EQ(Boxes.Last().Title, "Warning!");
//
// With the queue empty a box is closed without a choice (QMessageBox::NoButton),
// which reads as OK, Cancel or No, depending on the buttons shown.
#include "app/uFmxMessageBox.h"

#include <QList>
#include <QQueue>
#include <functional>

namespace testsupport {

class TRecordingMessageBox : public TMessageBoxPresenter {
public:
    TRecordingMessageBox() : FPrevious(TFmxMessageBox::SetPresenter(this)) { }
    ~TRecordingMessageBox() override { TFmxMessageBox::SetPresenter(FPrevious); }
    TRecordingMessageBox(const TRecordingMessageBox &) = delete;
    TRecordingMessageBox &operator=(const TRecordingMessageBox &) = delete;

    // Queues the button pressed on the next unanswered box.
    void Answer(QMessageBox::StandardButton Button) { FAnswers.enqueue(Button); }
    int PendingAnswers() const { return static_cast<int>(FAnswers.size()); }

    const QList<TMessageBoxRequest> &Requests() const { return FRequests; }
    int Count() const { return static_cast<int>(FRequests.size()); }
    const TMessageBoxRequest &Last() const { return FRequests.constLast(); }
    void Clear() { FRequests.clear(); }

    // Runs while a box is "open", before it is answered: lets a test look at
    // the application in that moment (or run nested code like a real box).
    std::function<void(const TMessageBoxRequest &)> OnPresent;

    QMessageBox::StandardButton Present(const TMessageBoxRequest &Request) override
    {
        FRequests.append(Request);
        if (OnPresent)
            OnPresent(Request);
        return FAnswers.isEmpty() ? QMessageBox::NoButton : FAnswers.dequeue();
    }

private:
    TMessageBoxPresenter *FPrevious;
    QQueue<QMessageBox::StandardButton> FAnswers;
    QList<TMessageBoxRequest> FRequests;
};

} // namespace testsupport
