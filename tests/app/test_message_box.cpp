// Message boxes: icon and button mappings, results, fixed captions, and the
// real QMessageBox presenter driven offscreen.
#include "app/uFmxMessageBox.h"
#include "support/RecordingMessageBox.h"
#include "support/WaitFor.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using testsupport::TRecordingMessageBox;
using SB = QMessageBox::StandardButton;

TEST(FmxMessageBox, IconFollowsDialogType)
{
    // mtCustom has no icon of its own and falls back to Information, the same as mtInformation.
    const std::pair<TMsgDlgType, QMessageBox::Icon> Cases[] = {
        {mtWarning, QMessageBox::Warning},         {mtError, QMessageBox::Critical},
        {mtInformation, QMessageBox::Information}, {mtConfirmation, QMessageBox::Question},
        {mtCustom, QMessageBox::Information},
    };
    // Constructing the recorder makes it the presenter until it is destroyed, as
    // PresentersNestAndRestore checks. It records each request, and Clear before each case makes
    // Last refer to that case.
    TRecordingMessageBox Boxes;
    for (const auto &[Type, Icon] : Cases) {
        SCOPED_TRACE(testing::Message() << "dialog type " << Type);
        Boxes.Clear();
        TFmxMessageBox::Show(QStringLiteral("T"), QStringLiteral("M"), Type, TMsgDlgButtons{mbOK}, 0);
        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_EQ(Boxes.Last().Icon, Icon);
    }
}

TEST(FmxMessageBox, OnlyThreeExactButtonSetsDifferFromOk)
{
    // Only these three exact sets keep their own buttons. Any other set, whether empty, a subset,
    // a superset such as OK+Cancel+Help, or unrelated buttons, shows OK alone.
    const std::pair<TMsgDlgButtons, QMessageBox::StandardButtons> Cases[] = {
        {{mbOK, mbCancel}, SB::Ok | SB::Cancel},
        {{mbYes, mbNo}, SB::Yes | SB::No},
        {{mbYes, mbNo, mbCancel}, SB::Yes | SB::No | SB::Cancel},
        {{}, SB::Ok},
        {{mbOK}, SB::Ok},
        {{mbYes}, SB::Ok},
        {{mbCancel}, SB::Ok},
        {{mbYes, mbCancel}, SB::Ok},
        {{mbNo, mbCancel}, SB::Ok},
        {{mbOK, mbCancel, mbHelp}, SB::Ok},
        {{mbYes, mbNo, mbAll}, SB::Ok},
        {{mbAbort, mbRetry, mbIgnore}, SB::Ok},
    };
    TRecordingMessageBox Boxes;
    int Row = 0;
    for (const auto &[Set, Shown] : Cases) {
        SCOPED_TRACE(testing::Message() << "row " << Row++);
        Boxes.Clear();
        TFmxMessageBox::Show(QStringLiteral("T"), QStringLiteral("M"), mtConfirmation, Set, 0);
        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_EQ(Boxes.Last().Buttons, Shown);
    }
}

TEST(FmxMessageBox, ShowReturnsTheIdentifierOfThePressedButton)
{
    struct Case {
        TMsgDlgButtons Set;
        SB Pressed;
        int Result;
    };
    // The results are 6 for Yes, 7 for No, 1 for OK and 2 for Cancel.
    const Case Cases[] = {
        {{mbYes, mbNo}, SB::Yes, 6},
        {{mbYes, mbNo}, SB::No, 7},
        {{mbOK, mbCancel}, SB::Ok, 1},
        {{mbOK, mbCancel}, SB::Cancel, 2},
        {{mbYes, mbNo, mbCancel}, SB::Yes, 6},
        {{mbYes, mbNo, mbCancel}, SB::No, 7},
        {{mbYes, mbNo, mbCancel}, SB::Cancel, 2},
        {{}, SB::Ok, 1},
        // Closed without one of the box's own buttons: never a Yes or an OK
        // that the user did not give, unless OK is the only way out.
        {{mbYes, mbNo}, SB::NoButton, 7},
        {{mbYes, mbNo}, SB::Ok, 7},
        {{mbYes, mbNo, mbCancel}, SB::Escape, 2},
        {{mbOK, mbCancel}, SB::NoButton, 2},
        {{mbOK, mbCancel}, SB::Yes, 2},
        {{mbOK}, SB::NoButton, 1},
        {{mbYes, mbCancel}, SB::Yes, 1},
    };
    TRecordingMessageBox Boxes;
    int Row = 0;
    for (const Case &C : Cases) {
        SCOPED_TRACE(testing::Message() << "row " << Row++);
        // Answer queues the button that the next presented box reports as pressed.
        Boxes.Answer(C.Pressed);
        EXPECT_EQ(TFmxMessageBox::Show(QStringLiteral("Question"), QStringLiteral("Go on?"), mtConfirmation, C.Set, 7),
                  C.Result);
    }
    // No answers left and one recorded box per case show that each Show call presented exactly
    // once and used exactly one answer.
    EXPECT_EQ(Boxes.PendingAnswers(), 0);
    EXPECT_EQ(Boxes.Count(), static_cast<int>(std::size(Cases)));
}

TEST(FmxMessageBox, ShortFormsUseFixedCaptionsIconsAndOk)
{
    struct Case {
        std::function<void()> Call;
        QString Title;
        QMessageBox::Icon Icon;
    };
    // ShowWarning and ShowError use the fixed titles "Warning!" and "Error!". ShowMessage with
    // text alone has an empty title and the Information icon, while its longer forms take the
    // given title and dialog type.
    const Case Cases[] = {
        {[] { TFmxMessageBox::ShowWarning(QStringLiteral("the text")); }, QStringLiteral("Warning!"),
         QMessageBox::Warning},
        {[] { TFmxMessageBox::ShowError(QStringLiteral("the text")); }, QStringLiteral("Error!"),
         QMessageBox::Critical},
        {[] { TFmxMessageBox::ShowMessage(QStringLiteral("the text")); }, QString(), QMessageBox::Information},
        {[] { TFmxMessageBox::ShowMessage(QStringLiteral("Saved"), QStringLiteral("the text")); },
         QStringLiteral("Saved"), QMessageBox::Information},
        {[] { TFmxMessageBox::ShowMessage(QStringLiteral("Sure"), QStringLiteral("the text"), mtConfirmation); },
         QStringLiteral("Sure"), QMessageBox::Question},
        {[] { TFmxMessageBox::ShowMessage(QStringLiteral("Oops"), QStringLiteral("the text"), mtError); },
         QStringLiteral("Oops"), QMessageBox::Critical},
    };
    TRecordingMessageBox Boxes;
    int Row = 0;
    for (const Case &C : Cases) {
        SCOPED_TRACE(testing::Message() << "row " << Row++);
        Boxes.Clear();
        // Queuing Ok for each row and checking that it was used confirms that each short form
        // calls the presenter once.
        Boxes.Answer(SB::Ok);
        C.Call();
        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_EQ(Boxes.Last().Title, C.Title);
        EXPECT_EQ(Boxes.Last().Text, "the text");
        EXPECT_EQ(Boxes.Last().Icon, C.Icon);
        EXPECT_EQ(Boxes.Last().Buttons, QMessageBox::StandardButtons(SB::Ok));
        EXPECT_EQ(Boxes.PendingAnswers(), 0);
    }
}

TEST(FmxMessageBox, PresentersNestAndRestore)
{
    TMessageBoxPresenter *const Default = TFmxMessageBox::Presenter();
    // With no recorder alive, the installed presenter is the real Qt one.
    ASSERT_NE(dynamic_cast<TQtMessageBoxPresenter *>(Default), nullptr);
    {
        TRecordingMessageBox Outer;
        {
            TRecordingMessageBox Inner;
            TFmxMessageBox::ShowWarning(QStringLiteral("to the inner one"));
            EXPECT_EQ(Inner.Count(), 1);
        }
        // Presenters stack: when the inner recorder is destroyed, the outer one becomes current
        // again rather than the default.
        EXPECT_EQ(TFmxMessageBox::Presenter(), &Outer);
        TFmxMessageBox::ShowError(QStringLiteral("to the outer one"));
        ASSERT_EQ(Outer.Count(), 1);
        EXPECT_EQ(Outer.Last().Text, "to the outer one");
    }
    // Once both recorders are gone, the presenter is the same default object as at the start.
    EXPECT_EQ(TFmxMessageBox::Presenter(), Default);
}

namespace {

// Returns the first visible top-level QMessageBox, or null, skipping hidden ones.
QMessageBox *OpenMessageBox()
{
    for (QWidget *W : QApplication::topLevelWidgets())
        if (auto *Box = qobject_cast<QMessageBox *>(W); Box && Box->isVisible())
            return Box;
    return nullptr;
}

} // namespace

// The real presenter: a parentless box that blocks the caller, leaves other
// windows usable and answers with the button clicked.
TEST(FmxMessageBox, RealBoxIsParentlessAndLeavesOtherWindowsUsable)
{
    ASSERT_NE(dynamic_cast<TQtMessageBoxPresenter *>(TFmxMessageBox::Presenter()), nullptr);
    // A separate top-level button plays the other window whose clicks must still arrive while the
    // box is open.
    QPushButton MainWindowButton(QStringLiteral("Connect"));
    MainWindowButton.resize(120, 40);
    MainWindowButton.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&MainWindowButton));
    int OtherClicks = 0;
    QObject::connect(&MainWindowButton, &QPushButton::clicked, [&] { ++OtherClicks; });

    struct Seen {
        bool Found = false;
        // Parent starts non-null, so the check for a null parent fails unless the lambda actually
        // read the box's parent.
        QWidget *Parent = reinterpret_cast<QWidget *>(1);
        QString Title, Text;
        QMessageBox::Icon Icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons Buttons;
        int ClicksWhileOpen = 0;
    } S;

    // The zero-delay timer fires inside the event loop that the blocking box runs, so this lambda
    // inspects and answers the box before Show returns.
    QTimer::singleShot(0, [&] {
        QMessageBox *Box = nullptr;
        // If no box appears, the lambda returns without answering, and the Found check reports the
        // failure.
        S.Found = testsupport::waitFor([&] { return (Box = OpenMessageBox()) != nullptr; });
        if (!S.Found)
            return;
        S.Parent = Box->parentWidget();
        S.Title = Box->windowTitle();
        S.Text = Box->text();
        S.Icon = Box->icon();
        S.Buttons = Box->standardButtons();
        // A click on another window arrives through the window system, where
        // an application-modal box would swallow it.
        QTest::mouseClick(MainWindowButton.windowHandle(), Qt::LeftButton, {}, QPoint(60, 20));
        // Waits up to 2000 ms for the click to be delivered. A count of 1 then shows the other
        // window received input while the box was open.
        testsupport::waitFor([&] { return OtherClicks > 0; }, 2000);
        S.ClicksWhileOpen = OtherClicks;
        // Clicking No closes the box, and Show then returns 7.
        QTest::mouseClick(Box->button(SB::No), Qt::LeftButton);
    });

    const int Result = TFmxMessageBox::Show(QStringLiteral("Firmware"), QStringLiteral("Download the update?"),
                                            mtConfirmation, TMsgDlgButtons{mbYes, mbNo}, 0);
    ASSERT_TRUE(S.Found) << "no message box appeared";
    EXPECT_EQ(S.Parent, nullptr);
    EXPECT_EQ(S.Title, "Firmware");
    EXPECT_EQ(S.Text, "Download the update?");
    EXPECT_EQ(S.Icon, QMessageBox::Question);
    EXPECT_EQ(S.Buttons, SB::Yes | SB::No);
    EXPECT_EQ(S.ClicksWhileOpen, 1);
    EXPECT_EQ(Result, 7);
    // After Show returns, no visible message box remains.
    EXPECT_EQ(OpenMessageBox(), nullptr);
}

TEST(FmxMessageBox, RealBoxAnswersYesAndOk)
{
    const struct {
        TMsgDlgButtons Set;
        SB Click;
        int Result;
    } Cases[] = {{{mbYes, mbNo}, SB::Yes, 6}, {{}, SB::Ok, 1}, {{mbOK, mbCancel}, SB::Cancel, 2}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(testing::Message() << "expecting " << C.Result);
        bool Clicked = false;
        QTimer::singleShot(0, [&] {
            QMessageBox *Box = nullptr;
            // If the expected button is missing, the box is rejected so that Show returns instead
            // of blocking the test. Clicked then stays false and the case fails.
            if (testsupport::waitFor([&] { return (Box = OpenMessageBox()) != nullptr; }) && Box->button(C.Click)) {
                Clicked = true;
                QTest::mouseClick(Box->button(C.Click), Qt::LeftButton);
            } else if (Box) {
                Box->reject();
            }
        });
        EXPECT_EQ(TFmxMessageBox::Show(QStringLiteral("T"), QStringLiteral("M"), mtInformation, C.Set, 0), C.Result);
        EXPECT_TRUE(Clicked);
    }
}
