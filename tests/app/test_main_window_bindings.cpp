// The main window's bindings: edits in the Settings controls go through the
// record's setters into its change list; the record's values show in the
// Settings and System Info controls.
#include <gtest/gtest.h>

#include <QTest>

#include <memory>

#include "app/uFrmMain.h"
#include "app/uSwitch.h"
#include "app/uBindings.h"
#include "protocol/uHardwareType.h"
#include "protocol/uSharedData.h"
#include "support/WindowFixture.h"

namespace {

// Fixture that builds the main window through TWindowFixture, shows it and adds one record to the
// shared list; each test then calls Bind to attach that record to the controls, and values put
// into the record before Bind show in the controls once it runs.
class MainWindowBindingsTest : public testsupport::TWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        // A fatal failure in the base SetUp leaves no fixture state to build on, so the window is
        // not made.
        if (HasFatalFailure())
            return;
        MakeWindow();
        // The window is shown and exposed before any test, because the tests drive the controls
        // with focus, key clicks and mouse clicks, which need visible widgets.
        W->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(W.get()));
        ASSERT_NE(SharedDataList, nullptr);
        // The port name only keys the record; nothing in these tests opens it.
        Record = SharedDataList->Add(QStringLiteral("/dev/ttyACM0"));
        ASSERT_NE(Record, nullptr);
    }
    // What the connection code does once a port is open.
    void Bind()
    {
        // The tests rely on the record from SetUp being at index 0, so selecting it makes that
        // record the current item the bind source follows.
        SharedDataList->SetItemIndex(0);
        // The controls enter their connected state before the bind source is activated.
        W->EnterConnectedControlState();
        W->SharedDataBindSource->SetActive(true);
    }

    // The user types a value into a number box and leaves it with Enter.
    static void TypeInto(QAbstractSpinBox *Box, const QString &Text)
    {
        Box->setFocus();
        // Selecting all first makes the typed text replace the box's current value instead of
        // being inserted into it.
        Box->selectAll();
        QTest::keyClicks(Box, Text);
        // Enter completes the edit, and only then does the bound setter write the value.
        QTest::keyClick(Box, Qt::Key_Return);
    }

    // Set in SetUp to the record the list returned for the test port; tests read it and clear its
    // change list.
    TSharedData *Record = nullptr;
};

TEST_F(MainWindowBindingsTest, EditsReachTheChangeListThroughTheSetters)
{
    // Binding alone must add nothing to the change list, which the next check confirms before any
    // edit.
    Bind();
    ASSERT_TRUE(Record->ChangeList().isEmpty());

    TypeInto(W->txtCanId, QStringLiteral("42"));
    TypeInto(W->txtCurrentLimit, QStringLiteral("15"));
    TypeInto(W->txtEncoderResolution, QStringLiteral("732"));
    // Each kind of control is driven its own way: a mouse click on one switch, Space on a focused
    // switch, and arrow keys on the track bar.
    QTest::mouseClick(W->swiIdleMode, Qt::LeftButton);
    W->swiNormOCHigh->setFocus();
    QTest::keyClick(W->swiNormOCHigh, Qt::Key_Space);
    W->tbSCurve->setFocus();
    // Three Right presses take the track bar from 0 to 3, one step each.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(W->tbSCurve, Qt::Key_Right);

    EXPECT_EQ(Record->CAN_ID(), 42);
    EXPECT_EQ(Record->CURRENT_LIMIT(), 15);
    EXPECT_EQ(Record->ENCODER_RESOLUTION(), 732.0);
    EXPECT_TRUE(Record->IDLE_MODE());
    EXPECT_TRUE(Record->NORM_OC_HIGH());
    EXPECT_EQ(Record->S_CURVE_SENSITIVITY(), 3);
    // Entries follow the order of the edits, one NAME=value each, with booleans as 1 and 0 and the
    // resolution 732.0 written without decimals.
    EXPECT_EQ(Record->ChangeList(),
              (QStringList{"CAN_ID=42", "CURRENT_LIMIT=15", "ENCODER_RESOLUTION=732", "IDLE_MODE=1", "NORM_OC_HIGH=1",
                           "S_CURVE_SENSITIVITY=3"}));
    // The labels that describe the values follow them.
    EXPECT_EQ(W->lblIdleModeText->text(), QStringLiteral("Break"));
    EXPECT_EQ(W->lblSCurve->text(), QStringLiteral("3"));

    // Switching back rewrites the same entry in place.
    QTest::mouseClick(W->swiIdleMode, Qt::LeftButton);
    EXPECT_EQ(W->lblIdleModeText->text(), QStringLiteral("Coast"));
    // Index 3 is the IDLE_MODE entry. The second click replaces it with =0 instead of appending,
    // so each setting keeps at most one entry.
    EXPECT_EQ(Record->ChangeList().at(3), QStringLiteral("IDLE_MODE=0"));
}

// The number boxes and the track bar are bound without tracking: a value is
// written once the edit is completed, not on every key or drag step.
TEST_F(MainWindowBindingsTest, NumberBoxesAndTrackBarWriteWhenTheEditIsCompleted)
{
    Bind();
    const struct {
        QAbstractSpinBox *Box;
        const char *Typed;
        const char *Recorded;
    } boxes[] = {
        {W->txtCanId, "12", "CAN_ID=12"},
        {W->txtCurrentLimit, "15", "CURRENT_LIMIT=15"},
        {W->txtEncoderResolution, "1024", "ENCODER_RESOLUTION=1024"},
    };
    for (const auto &b : boxes) {
        SCOPED_TRACE(b.Recorded);
        // Clearing the list before each box means the comparison below sees only that box's write.
        Record->ResetChanges();
        b.Box->setFocus();
        b.Box->selectAll();
        QTest::keyClicks(b.Box, QLatin1String(b.Typed));
        // Typed digits without Enter must not reach the record yet.
        EXPECT_TRUE(Record->ChangeList().isEmpty()) << "written before the edit was completed";
        QTest::keyClick(b.Box, Qt::Key_Return);
        EXPECT_EQ(Record->ChangeList(), QStringList{QLatin1String(b.Recorded)});
    }

    // Dragging the track bar: nothing is written until it is released.
    Record->ResetChanges();
    // A slider held down stands for a drag in progress, and its intermediate positions 2 and 5 are
    // not written.
    W->tbSCurve->setSliderDown(true);
    W->tbSCurve->setSliderPosition(2);
    W->tbSCurve->setSliderPosition(5);
    EXPECT_TRUE(Record->ChangeList().isEmpty());
    // The release writes only the final position, 5, as a single entry, and the label follows it.
    W->tbSCurve->setSliderDown(false);
    EXPECT_EQ(Record->ChangeList(), QStringList{QStringLiteral("S_CURVE_SENSITIVITY=5")});
    EXPECT_EQ(W->lblSCurve->text(), QStringLiteral("5"));
}

TEST_F(MainWindowBindingsTest, EverySwitchWritesItsOwnSetting)
{
    const struct {
        TSwitch *Switch;
        const char *Property;
    } switches[] = {
        {W->swiIdleMode, "IDLE_MODE"},
        {W->swiLimitSwitchLow, "LIMIT_SWITCH_LOW"},
        {W->swiAutoBounceLow, "AUTO_BOUNCE_LOW"},
        {W->swiNormOCLow, "NORM_OC_LOW"},
        {W->swiLimitSwitchHigh, "LIMIT_SWITCH_HIGH"},
        {W->swiAutoBounceHigh, "AUTO_BOUNCE_HIGH"},
        {W->swiNormOCHigh, "NORM_OC_HIGH"},
    };
    // The switches exist from SetUp, so the table can be filled before Bind.
    Bind();
    for (const auto &s : switches) {
        SCOPED_TRACE(s.Property);
        Record->ResetChanges();
        QTest::mouseClick(s.Switch, Qt::LeftButton);
        // Each switch starts off, so one click turns it on and writes NAME=1.
        EXPECT_EQ(Record->ChangeList(), QStringList{QLatin1String(s.Property) + QStringLiteral("=1")});
        // This reads the record's property under the same name as the change-list key, so the key
        // and the property name must match.
        EXPECT_TRUE(Record->property(s.Property).toBool());
    }
}

TEST_F(MainWindowBindingsTest, RecordValuesShowInTheControls)
{
    const struct {
        const char *Name;
        const char *Value;
    } reply[] = {
        {"CAN_ID", "17"},
        {"IDLE_MODE", "1"},
        {"CURRENT_LIMIT", "12"},
        {"ENCODER_RESOLUTION", "4096"},
        {"S_CURVE_SENSITIVITY", "6"},
        {"LIMIT_SWITCH_HIGH", "1"},
        {"UNIQUE_ID", "0039002B3137510F"},
        {"FIRMWARE_VERSION", "1.2.0"},
        {"HARDWARE_VERSION", "3"},
        {"HARDWARE_TYPE", "2"},
        {"PROTOCOL_VERSION", "1"},
    };
    for (const auto &r : reply)
        ASSERT_TRUE(Record->ParseResponse(QLatin1String(r.Name), QLatin1String(r.Value))) << r.Name;
    // Whatever the parsing recorded is cleared, so any entry present at the end can only come from
    // the binding.
    Record->ResetChanges();

    Bind();
    EXPECT_EQ(W->txtCanId->value(), 17);
    EXPECT_EQ(W->txtCurrentLimit->value(), 12);
    EXPECT_EQ(W->txtEncoderResolution->value(), 4096.0);
    EXPECT_TRUE(W->swiIdleMode->isChecked());
    EXPECT_EQ(W->lblIdleModeText->text(), QStringLiteral("Break"));
    EXPECT_TRUE(W->swiLimitSwitchHigh->isChecked());
    EXPECT_FALSE(W->swiLimitSwitchLow->isChecked());
    EXPECT_EQ(W->tbSCurve->value(), 6);
    EXPECT_EQ(W->lblSCurve->text(), QStringLiteral("6"));
    EXPECT_EQ(W->txtUniqueID->text(), QStringLiteral("0039002B3137510F"));
    EXPECT_EQ(W->txtFirmwareVersion->text(), QStringLiteral("1.2.0"));
    EXPECT_EQ(W->txtHardwareVersion->text(), QStringLiteral("3"));
    // Hardware type "2" is shown as the lookup's value for that key, the second entry checked in
    // HardwareTypeLookupHoldsBothModels.
    EXPECT_EQ(W->txtHardwareType->text(), QStringLiteral("Morak Small"));
    EXPECT_EQ(W->txtProtocolVersion->text(), QStringLiteral("1"));
    // Showing values writes nothing back.
    EXPECT_TRUE(Record->ChangeList().isEmpty());

    // A later reply updates the controls, the hardware type through its lookup.
    ASSERT_TRUE(Record->ParseResponse(QStringLiteral("HARDWARE_TYPE"), QStringLiteral("1")));
    ASSERT_TRUE(Record->ParseResponse(QStringLiteral("IDLE_MODE"), QStringLiteral("0")));
    // Hardware type "1" maps to the first lookup entry.
    EXPECT_EQ(W->txtHardwareType->text(), QStringLiteral("Morak Quad"));
    EXPECT_FALSE(W->swiIdleMode->isChecked());
    EXPECT_EQ(W->lblIdleModeText->text(), QStringLiteral("Coast"));

    // Disconnected: the controls are cleared and edits reach no record.
    W->EnterDisconnectedState();
    EXPECT_TRUE(W->txtUniqueID->text().isEmpty());
    // The cleared number box shows -1.
    EXPECT_EQ(W->txtCanId->value(), -1);
    Record->ResetChanges();
    // A click on a switch of the disconnected window, and another after it is force-enabled, must
    // both fail to reach the record.
    QTest::mouseClick(W->swiLimitSwitchLow, Qt::LeftButton);
    W->swiLimitSwitchLow->setEnabled(true);
    QTest::mouseClick(W->swiLimitSwitchLow, Qt::LeftButton);
    EXPECT_TRUE(Record->ChangeList().isEmpty());
    // CAN_ID keeps 17 even though the box shows -1, so clearing the controls writes nothing back.
    EXPECT_EQ(Record->CAN_ID(), 17);
}

TEST_F(MainWindowBindingsTest, HardwareTypeLookupHoldsBothModels)
{
    ASSERT_NE(W->HardwareTypeSource, nullptr);
    ASSERT_EQ(W->HardwareTypeSource->Count(), 2);
    // The keys are the strings "1" and "2" in that order, matched against the record's
    // HARDWARE_TYPE text.
    EXPECT_EQ(W->HardwareTypeSource->Item(0)->Key(), QStringLiteral("1"));
    EXPECT_EQ(W->HardwareTypeSource->Item(0)->Value(), QStringLiteral("Morak Quad"));
    EXPECT_EQ(W->HardwareTypeSource->Item(1)->Key(), QStringLiteral("2"));
    EXPECT_EQ(W->HardwareTypeSource->Item(1)->Value(), QStringLiteral("Morak Small"));
}

} // namespace
