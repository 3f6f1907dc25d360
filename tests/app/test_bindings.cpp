// Widgets bound to the current configuration record: real Qt controls,
// driven by keys and clicks, with the record list as the bind source's
// adapter.
#include "app/uBindings.h"
#include "protocol/uHardwareType.h"
#include "protocol/uSharedData.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure messages for Qt strings.
inline void PrintTo(const QString &Text, std::ostream *Out)
{
    *Out << '"' << Text.toStdString() << '"';
}
// Prints a list as {"a", "b"} so a failed ChangeList comparison shows each entry; only the first
// entry has no leading comma.
inline void PrintTo(const QStringList &List, std::ostream *Out)
{
    *Out << '{';
    for (qsizetype i = 0; i < List.size(); ++i)
        *Out << (i ? ", \"" : "\"") << List.at(i).toStdString() << '"';
    *Out << '}';
}

namespace {

// Each test starts with one record, /dev/ttyACM0, filled as if read from a controller and with an
// empty change list. Seven widgets are bound to it, and the bind source is still inactive until
// the test activates it.
class Bindings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With auto-post on, edits reach the record as they happen;
        // WithoutAutoPostEditsWaitForPost turns it off to see them held back.
        FList.SetAutoPost(true);
        FRecord = FList.Add("/dev/ttyACM0");
        FList.SetItemIndex(0);
        // The list is handed to the source as its adapter only when the source is activated.
        FSource.OnCreateAdapter = [this](TBindSource *) { return &FList; };

        // Codes for the HARDWARE_TYPE lookup: a known code is shown as its name, and
        // HardwareTypeLookup checks the unknown ones.
        FTypes.Add("1", "Morak Quad");
        FTypes.Add("2", "Morak Small");

        FCanId = new QSpinBox(&FForm);
        // The 0..63 range lets ValueOutsideTheBoxRangeIsNotWrittenBack store 70, which the box
        // cannot show.
        FCanId->setRange(0, 63);
        FEncoder = new QDoubleSpinBox(&FForm);
        FEncoder->setRange(0, 100000);
        // Three decimals, so a stored 0.12345 cannot be shown exactly.
        FEncoder->setDecimals(3);
        FIdle = new QCheckBox(&FForm);
        FSCurve = new QSlider(Qt::Horizontal, &FForm);
        FSCurve->setRange(0, 8);
        FSCurveText = new QLabel(&FForm);
        FUniqueId = new QLineEdit(&FForm);
        FHardwareType = new QLineEdit(&FForm);

        // The fourth argument turns tracking off for this box, so it writes only when an edit is
        // completed; no lookup list is given.
        FBindings.Add(FCanId, "CAN_ID", TBindDirection::BothWays, false, nullptr);
        FBindings.Add(FEncoder, "ENCODER_RESOLUTION");
        FBindings.Add(FIdle, "IDLE_MODE", TBindDirection::BothWays, true);
        FBindings.Add(FSCurve, "S_CURVE_SENSITIVITY");
        // The label shares the slider's property but only displays it, so it binds SourceToControl
        // and follows every slider move.
        FBindings.Add(FSCurveText, "S_CURVE_SENSITIVITY", TBindDirection::SourceToControl);
        FBindings.Add(FUniqueId, "UNIQUE_ID", TBindDirection::SourceToControl);
        // FTypes turns the stored code into the text shown.
        FBindings.Add(FHardwareType, "HARDWARE_TYPE", TBindDirection::SourceToControl, false, &FTypes);

        // As read from a controller: the reply fills the record, its end
        // clears the change list.
        const std::pair<const char *, const char *> reply[] = {{"CAN_ID", "42"},       {"ENCODER_RESOLUTION", "732.5"},
                                                               {"IDLE_MODE", "1"},     {"S_CURVE_SENSITIVITY", "3"},
                                                               {"UNIQUE_ID", "0042A"}, {"HARDWARE_TYPE", "1"}};
        for (const auto &[name, value] : reply)
            FRecord->ParseResponse(name, value);
        // Clears what the reply recorded, so each test sees only its own edits in the change list.
        FRecord->ResetChanges();

        // Focus changes and key clicks below act on a shown window.
        FForm.show();
    }

    // Types a new value into a number box and completes the edit with Enter.
    static void TypeInto(QAbstractSpinBox *Box, const QString &Text, bool Complete = true)
    {
        Box->setFocus();
        // Ctrl+A selects the whole text, so the typed text replaces the old value instead of being
        // inserted into it.
        QTest::keyClick(Box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(Box, Text);
        // Complete = false leaves the edit open, so a test can check that a box without tracking
        // has written nothing yet.
        if (Complete)
            QTest::keyClick(Box, Qt::Key_Return);
    }

    QWidget FForm;
    TSharedDataList FList;
    TSharedData *FRecord = nullptr;
    THardwareTypeList FTypes;
    TBindSource FSource;
    TBindingsList FBindings{&FSource};
    QSpinBox *FCanId = nullptr;
    QDoubleSpinBox *FEncoder = nullptr;
    QCheckBox *FIdle = nullptr;
    QSlider *FSCurve = nullptr;
    QLabel *FSCurveText = nullptr;
    QLineEdit *FUniqueId = nullptr;
    QLineEdit *FHardwareType = nullptr;
};

} // namespace

// Filling the controls on activation must not echo back as edits, so the change list stays empty
// throughout.
TEST_F(Bindings, ActivationFillsControlsWithoutRecordingChanges)
{
    // Nothing is shown before activation.
    EXPECT_EQ(FCanId->value(), 0);
    EXPECT_TRUE(FUniqueId->text().isEmpty());

    QSignalSpy active(&FSource, &TBindSource::ActiveChanged);
    FSource.SetActive(true);
    EXPECT_EQ(active.count(), 1);
    EXPECT_EQ(FSource.Current(), FRecord);

    EXPECT_EQ(FCanId->value(), 42);
    EXPECT_DOUBLE_EQ(FEncoder->value(), 732.5);
    EXPECT_TRUE(FIdle->isChecked());
    EXPECT_EQ(FSCurve->value(), 3);
    EXPECT_EQ(FSCurveText->text(), "3");
    EXPECT_EQ(FUniqueId->text(), "0042A");
    // Code "1" is shown through the lookup list as its name.
    EXPECT_EQ(FHardwareType->text(), "Morak Quad");
    EXPECT_TRUE(FRecord->ChangeList().isEmpty());
}

TEST_F(Bindings, EditsAreWrittenThroughTheSetters)
{
    FSource.SetActive(true);

    // A number box without tracking writes when the edit is completed.
    TypeInto(FCanId, "7", false);
    EXPECT_TRUE(FRecord->ChangeList().isEmpty());
    QTest::keyClick(FCanId, Qt::Key_Return);
    EXPECT_EQ(FRecord->CAN_ID(), 7);

    // Enter completes the edit; 1024.25 fits within the box's three decimals.
    TypeInto(FEncoder, "1024.25");
    FIdle->click(); // a switch writes at once
    FSCurve->setFocus();
    // Right arrow moves the slider one step, from 3 to 4.
    QTest::keyClick(FSCurve, Qt::Key_Right);

    // Entries keep the order of the first edits, each as NAME=value; the click turned IDLE_MODE
    // from 1 to 0.
    EXPECT_EQ(FRecord->ChangeList(),
              QStringList({"CAN_ID=7", "ENCODER_RESOLUTION=1024.25", "IDLE_MODE=0", "S_CURVE_SENSITIVITY=4"}));
    // The label bound to the same property follows the track bar.
    EXPECT_EQ(FSCurveText->text(), "4");

    // A second edit replaces the entry in place.
    FIdle->click();
    // Index 2 is still IDLE_MODE: the second click updated that entry in place rather than
    // appending a new one.
    EXPECT_EQ(FRecord->ChangeList().at(2), "IDLE_MODE=1");
}

TEST_F(Bindings, TrackingNumberBoxWritesEveryChange)
{
    TBindingsList tracked(&FSource);
    auto *box = new QSpinBox(&FForm);
    box->setRange(0, 100);
    tracked.Add(box, "CURRENT_LIMIT", TBindDirection::BothWays, true);
    FSource.SetActive(true);

    // With tracking on, each keystroke writes: "1" and then "12" both land in the same single
    // entry.
    TypeInto(box, "1", false);
    EXPECT_EQ(FRecord->ChangeList(), QStringList({"CURRENT_LIMIT=1"}));
    QTest::keyClicks(box, "2");
    EXPECT_EQ(FRecord->ChangeList(), QStringList({"CURRENT_LIMIT=12"}));
}

TEST_F(Bindings, InactiveSourceNeitherReadsNorWrites)
{
    FSource.SetActive(true);
    // Activated and then deactivated: the adapter is known, but neither direction binds any more.
    FSource.SetActive(false);

    TypeInto(FCanId, "9");
    FIdle->click();
    FSCurve->setFocus();
    QTest::keyClick(FSCurve, Qt::Key_Right);
    // A record change while inactive must leave the label showing the old text.
    FRecord->ParseResponse("UNIQUE_ID", "other");

    EXPECT_TRUE(FRecord->ChangeList().isEmpty());
    EXPECT_EQ(FRecord->CAN_ID(), 42);
    EXPECT_TRUE(FRecord->IDLE_MODE());
    EXPECT_EQ(FRecord->S_CURVE_SENSITIVITY(), 3);
    EXPECT_EQ(FUniqueId->text(), "0042A");
}

TEST_F(Bindings, RecordChangesRefreshTheControls)
{
    FSource.SetActive(true);
    // These changes are not reset, so they stay in the change list, and the last expectation
    // counts only them.
    FRecord->ParseResponse("CAN_ID", "12");
    FRecord->ParseResponse("IDLE_MODE", "0");
    FRecord->ParseResponse("S_CURVE_SENSITIVITY", "6");
    FRecord->ParseResponse("HARDWARE_TYPE", "2");

    EXPECT_EQ(FCanId->value(), 12);
    EXPECT_FALSE(FIdle->isChecked());
    EXPECT_EQ(FSCurve->value(), 6);
    EXPECT_EQ(FSCurveText->text(), "6");
    EXPECT_EQ(FHardwareType->text(), "Morak Small");
    // Only the reply's own changes: refreshing wrote nothing back.
    EXPECT_EQ(FRecord->ChangeList(), QStringList({"CAN_ID=12", "IDLE_MODE=0", "S_CURVE_SENSITIVITY=6"}));
}

TEST_F(Bindings, HardwareTypeLookup)
{
    // An unknown code, an empty code and "01" are shown as they stand, so the lookup matches the
    // exact text and "01" is not "1".
    const std::pair<const char *, const char *> cases[]
        = {{"1", "Morak Quad"}, {"2", "Morak Small"}, {"3", "3"}, {"", ""}, {"01", "01"}};
    FSource.SetActive(true);
    for (const auto &[code, shown] : cases) {
        FRecord->SetHARDWARE_TYPE(code);
        EXPECT_EQ(FHardwareType->text(), shown) << code;
    }
}

TEST_F(Bindings, ValueOutsideTheBoxRangeIsNotWrittenBack)
{
    // Stored before activation, so the boxes first see values they cannot hold.
    FRecord->ParseResponse("CAN_ID", "70"); // beyond the box's 0..63
    FRecord->ParseResponse("ENCODER_RESOLUTION", "0.12345"); // more decimals than the box
    FRecord->ResetChanges();
    FSource.SetActive(true);
    // 70 is clamped to the box's maximum only for display.
    EXPECT_EQ(FCanId->value(), 63);

    // Focus in and out, Enter without an edit: nothing is recorded.
    FCanId->setFocus();
    // Enter without typing must not write back the clamped 63 or the rounded encoder value.
    QTest::keyClick(FCanId, Qt::Key_Return);
    FEncoder->setFocus();
    QTest::keyClick(FEncoder, Qt::Key_Return);
    FIdle->setFocus();
    EXPECT_TRUE(FRecord->ChangeList().isEmpty());
    EXPECT_EQ(FRecord->CAN_ID(), 70);
    // Exact comparison: the record keeps the unrounded value.
    EXPECT_EQ(FRecord->ENCODER_RESOLUTION(), 0.12345);

    // A real edit is written.
    TypeInto(FCanId, "10");
    EXPECT_EQ(FRecord->ChangeList(), QStringList({"CAN_ID=10"}));
}

TEST_F(Bindings, FollowsTheCurrentRecord)
{
    // A second record, not yet current; its change list is cleared like the first one's.
    TSharedData *second = FList.Add("/dev/ttyACM1");
    second->ParseResponse("CAN_ID", "5");
    second->ParseResponse("HARDWARE_TYPE", "2");
    second->ResetChanges();
    FSource.SetActive(true);
    QSignalSpy current(&FSource, &TBindSource::CurrentChanged);

    // Moving the list's item index moves the source to the second record and emits CurrentChanged
    // once.
    FList.SetItemIndex(1);
    EXPECT_EQ(current.count(), 1);
    EXPECT_EQ(FCanId->value(), 5);
    EXPECT_EQ(FHardwareType->text(), "Morak Small");
    EXPECT_FALSE(FIdle->isChecked());

    FIdle->click();
    EXPECT_EQ(second->ChangeList(), QStringList({"IDLE_MODE=1"}));
    EXPECT_TRUE(FRecord->ChangeList().isEmpty());
    // The previous record no longer drives the controls.
    FRecord->ParseResponse("CAN_ID", "33");
    EXPECT_EQ(FCanId->value(), 5);

    // The current record goes away: edits reach no record, nothing breaks.
    FList.Delete("/dev/ttyACM1");
    // With no current record, the click and the typing that follow must reach neither record.
    EXPECT_EQ(FSource.Current(), nullptr);
    FIdle->click();
    TypeInto(FCanId, "1");
    EXPECT_EQ(FRecord->CAN_ID(), 33);
    // FRecord's list holds only the ParseResponse of 33 from above.
    EXPECT_EQ(FRecord->ChangeList(), QStringList({"CAN_ID=33"}));
}

TEST_F(Bindings, WithoutAutoPostEditsWaitForPost)
{
    FList.SetAutoPost(false);
    FSource.SetActive(true);
    FIdle->click();
    TypeInto(FCanId, "8");
    // Without auto-post, the click and the typed value are held in the controls, and the record
    // keeps IDLE_MODE on.
    EXPECT_TRUE(FRecord->ChangeList().isEmpty());
    EXPECT_TRUE(FRecord->IDLE_MODE());

    // Post writes the held values in edit order.
    FSource.Post();
    EXPECT_EQ(FRecord->ChangeList(), QStringList({"IDLE_MODE=0", "CAN_ID=8"}));
    FSource.Post(); // nothing left to write
    // The second Post adds nothing because nothing is held any more.
    EXPECT_EQ(FRecord->ChangeList().size(), 2);
}

TEST(BindingsAdd, RejectsWhatCannotBeBound)
{
    TBindSource source;
    TBindingsList bindings(&source);
    QSpinBox box;
    QPushButton plainButton;
    QLabel label;
    QWidget bare;
    // Each rejected Add throws std::invalid_argument and leaves no binding behind. The cases are a
    // name in the wrong case, a name the record lacks, a widget with no bindable value, a
    // display-only label asked to bind both ways, and null.
    EXPECT_THROW(bindings.Add(&box, "can_id"), std::invalid_argument);
    EXPECT_THROW(bindings.Add(&box, "objectName"), std::invalid_argument);
    EXPECT_THROW(bindings.Add(&plainButton, "IDLE_MODE"), std::invalid_argument);
    EXPECT_THROW(bindings.Add(&label, "UNIQUE_ID", TBindDirection::BothWays), std::invalid_argument);
    EXPECT_THROW(bindings.Add(&bare, "CAN_ID"), std::invalid_argument);
    EXPECT_THROW(bindings.Add(nullptr, "CAN_ID"), std::invalid_argument);
    EXPECT_EQ(bindings.Count(), 0);

    // Without an adapter the source activates but shows nothing.
    bindings.Add(&box, "CAN_ID");
    // No OnCreateAdapter is set, so activation succeeds but Current stays null and the box keeps
    // 0.
    source.SetActive(true);
    EXPECT_EQ(source.Current(), nullptr);
    EXPECT_EQ(box.value(), 0);
}

TEST(BindSource, AdapterIsRequestedOnceAndMayGoAway)
{
    TBindSource source;
    int requests = 0;
    // Heap-allocated so it can be deleted while the source still exists.
    auto *list = new TSharedDataList;
    source.OnCreateAdapter = [&](TBindSource *sender) {
        EXPECT_EQ(sender, &source);
        ++requests;
        return list;
    };
    source.SetActive(true);
    source.SetActive(false);
    // OnCreateAdapter runs only on the first activation; later activations reuse the adapter it
    // returned.
    source.SetActive(true);
    EXPECT_EQ(source.Adapter(), list);
    EXPECT_EQ(requests, 1);

    list->Add("A");
    list->SetItemIndex(0);
    EXPECT_NE(source.Current(), nullptr);
    delete list; // freed before the bind source, as the window does
    EXPECT_EQ(source.Adapter(), nullptr);
    EXPECT_EQ(source.Current(), nullptr);
}
